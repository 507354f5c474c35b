// pool.h - worker threads that run one task on each piece of work handed to
// them, in any order, while the caller takes the results back in its own
// order. With no threads, submit runs the task at once.
#ifndef ZORHOST_CLI_POOL_H
#define ZORHOST_CLI_POOL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zorhost::cli {

// Work is a type with an exception_ptr failure, where the task's exception
// lands, and a std::atomic<bool> done.
//
// A thread that runs out of work, and the caller waiting for a piece, look
// again for a while before they sleep: a block comes every few tens of
// microseconds, and waking a sleeping thread costs about as much as that.
// Between looks they give their core to any thread waiting for one: where
// the workers and the caller outnumber the cores (two workers on two cores),
// a look that takes a core from a worker held up every block, and two
// cores took longer than one.
template <class Work>
class WorkerPool {
public:
    WorkerPool(std::size_t threads, std::function<void(Work&)> task) : task_(std::move(task)) {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
    }
    ~WorkerPool() {
        {
            const std::lock_guard lock(mutex_);
            stopping_.store(true);
            queue_.clear();
        }
        ready_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(Work& work) {
        work.done.store(false, std::memory_order_relaxed);
        if (threads_.empty()) {
            runTask(work);
            work.done.store(true, std::memory_order_relaxed);
            return;
        }
        {
            const std::lock_guard lock(mutex_);
            queue_.push_back(&work);
            queued_.store(queue_.size(), std::memory_order_relaxed);
        }
        ready_.notify_one();
    }

    void wait(const Work& work) {
        const auto isDone = [&] { return work.done.load(std::memory_order_acquire); };
        if (spinUntil(isDone)) return;
        std::unique_lock lock(mutex_);
        awaited_ = &work;
        finished_.wait(lock, isDone);
        awaited_ = nullptr;
    }

private:
    static constexpr std::chrono::microseconds kSpin{200};

    // Whether ready() came true within kSpin.
    template <class Ready>
    static bool spinUntil(const Ready& ready) {
        const auto until = std::chrono::steady_clock::now() + kSpin;
        do {
            for (int i = 0; i < 64; ++i)
                if (ready()) return true;
            std::this_thread::yield();
        } while (std::chrono::steady_clock::now() < until);
        return ready();
    }

    void runTask(Work& work) {
        try {
            task_(work);
        } catch (...) {
            work.failure = std::current_exception();
        }
    }

    // The next piece of work, or null when the pool stops.
    Work* take() {
        spinUntil([&] {
            return queued_.load(std::memory_order_relaxed) != 0 ||
                   stopping_.load(std::memory_order_relaxed);
        });
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_.load() || !queue_.empty(); });
        if (stopping_.load()) return nullptr;
        Work* const work = queue_.front();
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_relaxed);
        return work;
    }

    void serve() {
        while (Work* const work = take()) {
            runTask(*work);
            work->done.store(true, std::memory_order_release);
            // Only the piece the caller waits for wakes it.
            const std::lock_guard lock(mutex_);
            if (awaited_ == work) finished_.notify_one();
        }
    }

    std::function<void(Work&)> task_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable finished_;
    std::deque<Work*> queue_;
    std::atomic<std::size_t> queued_{0};  // queue_.size(), for a look without the lock
    std::atomic<bool> stopping_{false};
    const Work* awaited_ = nullptr;
    std::vector<std::thread> threads_;
};

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_POOL_H
