// stream.cpp - a CSV of dates through a module, a block at a time.
//
// The main thread reads blocks of whole lines and writes finished blocks
// out in order; worker threads parse, convert and format. At most
// kBlocksPerThread blocks a thread are under way at once, so memory stays
// fixed whatever the file's size: about kBlockBytes of text a block, its
// matrix while it is converted, and its output text. Rows are independent
// in the one-matrix form, so one call a block gives what one call for the
// whole file would.

#include "stream.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "output.h"
#include "text.h"
#include "zor_host.h"

namespace zorhost::cli {

namespace {

constexpr std::size_t kBlockBytes = std::size_t{256} << 10;
constexpr std::size_t kBlocksPerThread = 2;
// No date takes this much room, and a line is held whole: a longer one is
// refused, and so is a file whose first data line comes later than this.
constexpr std::size_t kLongestLine = std::size_t{64} << 20;
constexpr const char* kLongestLineText = "64 MiB";
constexpr std::string_view kResultName = "serial_day";  // the header of the added field
#if defined(_WIN32)
// Bytes as they are, without CRLF translation; kept from child processes.
constexpr int kReadFlags = O_RDONLY | O_BINARY | O_NOINHERIT;
constexpr int kWriteFlags = O_WRONLY | O_CREAT | O_BINARY | O_NOINHERIT;
#else
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC;
constexpr int kWriteFlags = O_WRONLY | O_CREAT | O_CLOEXEC;
#endif

std::string systemMessage(int error) { return std::system_category().message(error); }

// Which file an open descriptor is, for telling whether two are the same;
// nullopt when the system does not say.
struct FileIdentity {
    std::uint64_t device;
    std::uint64_t index;
    bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identityOf(int fd) {
#if defined(_WIN32)
    BY_HANDLE_FILE_INFORMATION facts{};
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &facts))
        return std::nullopt;
    return FileIdentity{facts.dwVolumeSerialNumber,
                        (std::uint64_t(facts.nFileIndexHigh) << 32) | facts.nFileIndexLow};
#else
    struct stat facts {};
    if (::fstat(fd, &facts) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(facts.st_dev),
                        static_cast<std::uint64_t>(facts.st_ino)};
#endif
}

std::size_t usableCores() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
#endif
    return std::max(std::thread::hardware_concurrency(), 1u);
}

// A line longer than kLongestLine, at the start of the next block.
struct LongLine {};

// The input, handed out a block of whole lines at a time.
class Reader {
public:
    explicit Reader(const std::string& path) : name_(inputName(path)) {
        standardInput_ = path == "-";
        fd_ = standardInput_ ? 0 : ::open(path.c_str(), kReadFlags);
        if (fd_ < 0) throw InputError("cannot open " + name_ + ": " + systemMessage(errno));
        struct stat facts {};
        if (::fstat(fd_, &facts) == 0 && S_ISREG(facts.st_mode))
            size_ = static_cast<std::uint64_t>(facts.st_size);
        identity_ = identityOf(fd_);
    }
    ~Reader() {
        if (!standardInput_) ::close(fd_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Whole lines into text, about kBlockBytes of them or one longer line;
    // the last line of the input may lack its newline. False at the end;
    // throws LongLine.
    bool next(std::string& text) {
        text.swap(carry_);
        carry_.clear();
        while (!ended_ && text.size() < kBlockBytes) readMore(text);
        std::size_t searched = 0;
        for (;;) {
            const std::size_t newline = std::string_view(text).substr(searched).rfind('\n');
            if (newline != std::string::npos) {
                carry_.assign(text, searched + newline + 1);
                text.resize(searched + newline + 1);
                break;
            }
            if (ended_) break;
            // A line longer than a block: only what comes next can end it.
            if (text.size() > kLongestLine) {
                carry_.clear();
                throw LongLine{};
            }
            searched = text.size();
            readMore(text);
        }
        handedOut_ += text.size();
        return !text.empty();
    }

    bool atEnd() const { return ended_ && carry_.empty(); }
    std::uint64_t handedOut() const { return handedOut_; }
    std::optional<std::uint64_t> size() const { return size_; }
    std::optional<FileIdentity> identity() const { return identity_; }

private:
    void readMore(std::string& text) {
        const std::size_t used = text.size();
        text.resize(used + kBlockBytes);
        for (;;) {
            const auto got = ::read(fd_, text.data() + used, static_cast<unsigned>(kBlockBytes));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw InputError("cannot read " + name_ + ": " + systemMessage(errno));
            text.resize(used + static_cast<std::size_t>(got));
            ended_ = got == 0;
            return;
        }
    }

    std::string name_;
    bool standardInput_ = false;
    int fd_ = -1;
    std::optional<FileIdentity> identity_;
    std::optional<std::uint64_t> size_;
    std::string carry_;  // read past the last whole line
    bool ended_ = false;
    std::uint64_t handedOut_ = 0;
};

// Where the results go: standard output, or a file made or emptied for them.
class Output {
public:
    Output(const std::string& path, std::optional<FileIdentity> input)
        : name_(path.empty() ? "standard output" : path), owned_(!path.empty()) {
        fd_ = owned_ ? ::open(path.c_str(), kWriteFlags, 0666) : 1;
        if (fd_ < 0) throw InputError("cannot open " + name_ + ": " + systemMessage(errno));
        // Emptying the file being read would lose it before it is read.
        struct stat facts {};
        const bool regular = ::fstat(fd_, &facts) == 0 && S_ISREG(facts.st_mode);
        if (regular && input && identityOf(fd_) == input)
            throw InputError(name_ + " is the input itself; write the output to another file");
        if (owned_ && regular && ::ftruncate(fd_, 0) != 0)
            throw InputError("cannot empty " + name_ + ": " + systemMessage(errno));
    }
    ~Output() {
        if (owned_ && fd_ >= 0) ::close(fd_);
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void write(std::string_view text) {
        while (!text.empty()) {
            const auto put = ::write(fd_, text.data(), static_cast<unsigned>(text.size()));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) throw InputError("cannot write to " + name_ + ": " + systemMessage(errno));
            text.remove_prefix(static_cast<std::size_t>(put));
        }
    }

    void close() {
        if (!owned_) return;
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0)
            throw InputError("cannot write to " + name_ + ": " + systemMessage(errno));
    }

private:
    std::string name_;
    bool owned_;
    int fd_ = -1;
};

// A line on a terminal's standard error while a long job runs: rows, bytes
// of the total, rate. Nothing when standard error is not a terminal.
class Progress {
public:
    using Clock = std::chrono::steady_clock;

    // outputOnTerminal: the results go to the same screen, so the line is
    // cleared before each block of them.
    Progress(std::optional<std::uint64_t> total, bool outputOnTerminal)
        : enabled_(::isatty(2) != 0),
          outputOnTerminal_(outputOnTerminal),
          total_(total),
          start_(Clock::now()) {}
    ~Progress() { clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void show(std::uint64_t rows, std::uint64_t bytes) {
        if (!enabled_) return;
        const Clock::time_point now = Clock::now();
        if (now - start_ < kQuiet || now - shownAt_ < kEvery) return;
        shownAt_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        constexpr double kMiB = 1024.0 * 1024.0;
        char line[160];
        int length = 0;
        if (total_ && *total_ > 0)
            length = std::snprintf(line, sizeof line,
                                   "\rzorhost: %llu rows, %.1f of %.1f MiB (%.0f%%), %.2f million "
                                   "rows/s\x1b[K",
                                   static_cast<unsigned long long>(rows), double(bytes) / kMiB,
                                   double(*total_) / kMiB, 100.0 * double(bytes) / double(*total_),
                                   double(rows) / seconds / 1e6);
        else
            length = std::snprintf(line, sizeof line,
                                   "\rzorhost: %llu rows, %.1f MiB, %.2f million rows/s\x1b[K",
                                   static_cast<unsigned long long>(rows), double(bytes) / kMiB,
                                   double(rows) / seconds / 1e6);
        put({line, static_cast<std::size_t>(std::max(length, 0))});
        shown_ = true;
    }

    void clear() {
        if (shown_) put("\r\x1b[K");
        shown_ = false;
    }

    void beforeOutput() {
        if (outputOnTerminal_) clear();
    }

private:
    static constexpr std::chrono::seconds kQuiet{1};
    static constexpr std::chrono::milliseconds kEvery{200};

    static void put(std::string_view text) {
        // Progress is a courtesy: a terminal that refuses it changes nothing.
        [[maybe_unused]] const auto put = ::write(2, text.data(), static_cast<unsigned>(text.size()));
    }

    bool enabled_;
    bool outputOnTerminal_;
    std::optional<std::uint64_t> total_;
    Clock::time_point start_;
    Clock::time_point shownAt_{};
    bool shown_ = false;
};

// An output buffer that is not cleared before it is written.
class Text {
public:
    char* reserve(std::size_t bytes) {
        if (bytes > capacity_) {
            data_ = std::make_unique_for_overwrite<char[]>(bytes);
            capacity_ = bytes;
        }
        return data_.get();
    }
    const char* data() const { return data_.get(); }

private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
};

// One block on its way through: its text in, its output text out.
struct Work {
    std::string text;
    std::optional<std::size_t> headerIndex;
    Text out;
    std::size_t outSize = 0;
    std::size_t lines = 0;
    std::size_t rows = 0;  // values written
    std::size_t faultCount = 0;
    std::vector<LineFault> faults;
    std::optional<std::string> moduleError;
    std::exception_ptr failure;
    bool done = false;
};

// Worker threads that run a task on each block handed to them; with no
// threads, submit runs it at once.
class Pool {
public:
    Pool(std::size_t threads, std::function<void(Work&)> task) : task_(std::move(task)) {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
    }
    ~Pool() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
            queue_.clear();
        }
        ready_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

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

// The block's matrix through the module, the result in an array made here
// without zeros: the host hands it to the module's kwCreateDoubleMatrix.
// Gives the result's values, or nullopt with the module's error in work.
const double* convert(const Module& module, const Block& block, kw::Array& result,
                      kw::CreationLog& created, Work& work) {
    result = kw::makeUnsetDouble(static_cast<int>(block.lines), 1);
    kwHandle* slot = nullptr;
    const kwHandle* argument = block.matrix.get();
    {
        const kw::ResultReuse reuse(result.get());
        work.moduleError = zor::invoke(module.entry(), 1, &slot, 1, &argument);
    }
    if (work.moduleError) return nullptr;
    if (slot == nullptr) throw std::runtime_error("module '" + module.path() + "' gave no result");
    if (slot != result.get() && !created.contains(slot))
        throw std::runtime_error("module '" + module.path() +
                                 "' returned an array it did not create");
    if (!kwIsDouble(slot) || std::size_t(kwGetNumberOfElements(slot)) != block.lines)
        throw std::runtime_error("module '" + module.path() + "' gave " +
                                 std::to_string(kwGetNumberOfElements(slot)) +
                                 " values for a block of " + std::to_string(block.lines) +
                                 " rows, not one a row");
    return kwGetPr(slot);
}

// The next line of text at pos, without its ending; ending gets "\n" or
// "\r\n".
std::string_view takeLine(std::string_view text, std::size_t& pos, std::string_view& ending) {
    const std::size_t newline = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, newline - pos);
    pos = newline + 1;
    ending = "\n";
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
        ending = "\r\n";
    }
    return line;
}

char* put(char* out, std::string_view text) { return std::copy(text.begin(), text.end(), out); }

void formatBlock(const Block& block, const double* values, std::string_view text,
                 std::optional<std::size_t> headerIndex, char delimiter, bool append, Work& work) {
    const std::size_t room =
        block.lines * (kNumberChars + 3) + (append ? text.size() + kResultName.size() : 0);
    char* const first = work.out.reserve(room);
    char* out = first;
    auto skip = block.skipped.begin();
    std::size_t pos = 0;
    for (std::size_t line = 0; line < block.lines; ++line) {
        const bool skipped = skip != block.skipped.end() && *skip == line;
        skip += skipped;
        if (!append) {
            if (skipped) continue;
            out = formatNumber(values[line], out);
            *out++ = '\n';
            ++work.rows;
            continue;
        }
        std::string_view ending;
        out = put(out, takeLine(text, pos, ending));
        if (line == headerIndex) {
            *out++ = delimiter;
            out = put(out, kResultName);
        } else if (!skipped) {
            *out++ = delimiter;
            out = formatNumber(values[line], out);
            ++work.rows;
        }
        out = put(out, ending);
    }
    work.outSize = std::size_t(out - first);
}

}  // namespace

std::size_t runCsv(const Module& module, const CsvJob& job) {
    const std::string name = inputName(job.input);
    Reader reader(job.input);
    Output output(job.output, reader.identity());
    Progress progress(reader.size(), job.output.empty() && ::isatty(1) != 0);

    // The first lines, up to the first data line, fix the layout.
    std::string first;
    std::optional<Layout> found;
    const auto tooLong = [&](std::size_t line) {
        return InputError(placed(name, line, 1,
                                 std::string("a line longer than ") + kLongestLineText));
    };
    try {
        for (std::string more; !found && reader.next(more);) {
            first += more;
            found = findLayout(withoutByteOrderMark(first), reader.atEnd(), name, job.options);
            if (!found && first.size() > kLongestLine)
                throw InputError(name + ": no data line in the first " + kLongestLineText);
        }
    } catch (const LongLine&) {
        throw tooLong(std::size_t(std::count(first.begin(), first.end(), '\n')) + 1);
    }
    if (!found) return 0;
    const Layout layout = *found;
    first.erase(0, first.size() - withoutByteOrderMark(first).size());

    const bool nanOnError = job.options.nanOnError;
    const auto task = [&](Work& work) {
        work.rows = 0;
        work.outSize = 0;
        work.moduleError.reset();
        work.failure = nullptr;
        const Block block = readBlock(work.text, layout, work.headerIndex, nanOnError);
        work.lines = block.lines;
        work.faultCount = block.faultCount;
        work.faults = block.faults;
        if (block.faultCount > 0 && !nanOnError) return;
        kw::CreationLog created;
        kw::Array result;
        const double* values = convert(module, block, result, created, work);
        if (values != nullptr)
            formatBlock(block, values, work.text, work.headerIndex, layout.delimiter, job.append,
                        work);
    };

    const std::size_t threads = job.threads != 0 ? job.threads : usableCores();
    const std::size_t window = threads == 1 ? 1 : kBlocksPerThread * threads;
    // The blocks outlive the pool, whose threads may hold them.
    std::deque<std::unique_ptr<Work>> underWay;
    std::vector<std::unique_ptr<Work>> spare;
    Pool pool(threads == 1 ? 0 : threads, task);

    std::uint64_t linesBefore = 0;
    std::uint64_t rows = 0;
    std::size_t faultCount = 0;
    std::vector<std::string> faults;
    bool more = true;
    bool longLine = false;  // after the blocks under way
    for (;;) {
        while (more && underWay.size() < window) {
            std::unique_ptr<Work> work;
            if (spare.empty()) {
                work = std::make_unique<Work>();
            } else {
                work = std::move(spare.back());
                spare.pop_back();
            }
            work->headerIndex.reset();
            if (!first.empty()) {
                work->text = std::move(first);
                first.clear();
                if (layout.headerLine != 0) work->headerIndex = layout.headerLine - 1;
            } else {
                try {
                    more = reader.next(work->text);
                } catch (const LongLine&) {
                    more = false;
                    longLine = true;
                }
                if (!more) break;
            }
            pool.submit(*work);
            underWay.push_back(std::move(work));
        }
        if (underWay.empty()) break;

        Work& work = *underWay.front();
        pool.wait(work);
        if (work.failure) std::rethrow_exception(work.failure);
        for (const LineFault& fault : work.faults)
            if (faults.size() < kKeptFaults)
                faults.push_back(placed(name, linesBefore + fault.line + 1, fault.column, fault.what));
        faultCount += work.faultCount;
        // The progress line goes with progress, before a message is printed.
        if (work.faultCount > 0 && !nanOnError) throw InputError(faults.front());
        if (work.moduleError) throw ModuleError(*work.moduleError);
        progress.beforeOutput();
        output.write({work.out.data(), work.outSize});
        linesBefore += work.lines;
        rows += work.rows;
        progress.show(rows, reader.handedOut());
        spare.push_back(std::move(underWay.front()));
        underWay.pop_front();
    }
    if (longLine) throw tooLong(linesBefore + 1);
    output.close();
    progress.clear();

    if (faultCount > 0) {
        std::string report = "zorhost: " + name + ": " + counted(faultCount, "bad line") +
                             " written as NaN; the first:\n";
        for (const std::string& fault : faults) report += "  " + fault + "\n";
        std::fwrite(report.data(), 1, report.size(), stderr);
    }
    return faultCount;
}

}  // namespace zorhost::cli
