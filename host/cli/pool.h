// pool.h - worker threads that run one task on each piece of work handed to
// them, in any order, while the caller takes the results back in its own
// order. With no threads, submit runs the task at once.
#ifndef ZORHOST_CLI_POOL_H
#define ZORHOST_CLI_POOL_H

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
// lands, and a bool done.
template <class Work>
class WorkerPool {
public:
    WorkerPool(std::size_t threads, std::function<void(Work&)> task) : task_(std::move(task)) {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
    }
    ~WorkerPool() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
            queue_.clear();
        }
        ready_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(Work& work) {
        work.done = false;
        if (threads_.empty()) {
            runTask(work);
            work.done = true;
            return;
        }
        {
            const std::lock_guard lock(mutex_);
            queue_.push_back(&work);
        }
        ready_.notify_one();
    }

    void wait(const Work& work) {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return work.done; });
    }

private:
    void runTask(Work& work) {
        try {
            task_(work);
        } catch (...) {
            work.failure = std::current_exception();
        }
    }

    void serve() {
        for (;;) {
            Work* work = nullptr;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                work = queue_.front();
                queue_.pop_front();
            }
            runTask(*work);
            {
                const std::lock_guard lock(mutex_);
                work->done = true;
            }
            finished_.notify_all();
        }
    }

    std::function<void(Work&)> task_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable finished_;
    std::deque<Work*> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_POOL_H
