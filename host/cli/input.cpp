// input.cpp - reading a CSV's text a block of whole lines at a time.

#include "input.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#if defined(_WIN32)
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "csv.h"

namespace zorhost::cli {

namespace {

#if defined(_WIN32)
// Bytes as they are, without CRLF translation; kept from child processes.
constexpr int kReadFlags = O_RDONLY | O_BINARY | O_NOINHERIT;
#else
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC;
#endif

// Past the last newline in text from from on; 0 when there is none.
std::size_t endOfWholeLines(std::string_view text, std::size_t from) {
    const std::size_t newline = text.substr(from).rfind('\n');
    return newline == std::string_view::npos ? 0 : from + newline + 1;
}

}  // namespace

#if defined(_WIN32)
// What the reading thread has read and not yet handed over: at most a
// block, so that a fast pipe does not fill memory. The thread lives as long
// as the pipe gives; at the reader's end it is left to finish alone (it may
// wait on a pipe that never ends), holding only this.
struct InputReader::Feed {
    std::mutex mutex;
    std::condition_variable changed;
    std::string read;
    bool ended = false;
    int error = 0;

    void serve(int fd) {
        std::string chunk(kBlockBytes, '\0');
        for (;;) {
            const int got = ::_read(fd, chunk.data(), static_cast<unsigned>(chunk.size()));
            const int error = got < 0 ? errno : 0;
            std::unique_lock lock(mutex);
            if (got <= 0) {
                ended = true;
                this->error = error;
                changed.notify_all();
                return;
            }
            changed.wait(lock, [&] { return read.size() < kBlockBytes; });
            read.append(chunk, 0, static_cast<std::size_t>(got));
            changed.notify_all();
        }
    }
};
#endif

InputReader::InputReader(const std::string& path) : name_(inputName(path)) {
    standardInput_ = path == "-";
    const auto directory = [&] { return InputError("cannot read " + name_ + ": it is a directory"); };
    fd_ = standardInput_ ? 0 : ::open(path.c_str(), kReadFlags);
    struct stat facts {};
    if (fd_ < 0) {
        // Windows will not open a directory at all.
        const int error = errno;
        if (::stat(path.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode)) throw directory();
        throw InputError("cannot open " + name_ + ": " + systemMessage(error));
    }
    if (::fstat(fd_, &facts) == 0 && S_ISDIR(facts.st_mode)) {
        if (!standardInput_) ::close(fd_);
        throw directory();
    }
    size_ = regularFileSize(fd_);
    identity_ = identityOf(fd_);
#if defined(_WIN32)
    if (!size_) {
        feed_ = std::make_shared<Feed>();
        std::thread([feed = feed_, fd = fd_] { feed->serve(fd); }).detach();
    }
#endif
}

InputReader::~InputReader() {
    // A pipe's reading thread may still use its descriptor.
    if (!standardInput_ && size_) ::close(fd_);
}

bool InputReader::readableWithin(std::chrono::milliseconds wait) {
#if defined(_WIN32)
    std::unique_lock lock(feed_->mutex);
    return feed_->changed.wait_for(lock, wait, [&] { return !feed_->read.empty() || feed_->ended; });
#else
    return cli::readableWithin(fd_, wait);
#endif
}

// What one read gives, as ::read does: a count, 0 at the end, -1 with errno.
long InputReader::readSome(char* into, std::size_t most) {
#if defined(_WIN32)
    if (feed_) {
        std::unique_lock lock(feed_->mutex);
        feed_->changed.wait(lock, [&] { return !feed_->read.empty() || feed_->ended; });
        if (feed_->read.empty()) {
            errno = feed_->error;
            return feed_->error != 0 ? -1 : 0;
        }
        const std::size_t taken = std::min(most, feed_->read.size());
        std::memcpy(into, feed_->read.data(), taken);
        feed_->read.erase(0, taken);
        feed_->changed.notify_all();
        return static_cast<long>(taken);
    }
#endif
    for (;;) {
        const auto got = ::read(fd_, into, static_cast<unsigned>(most));
        if (got < 0 && errno == EINTR) continue;
        return static_cast<long>(got);
    }
}

bool InputReader::next(std::string& text, bool quietEvenIfNone) {
    text.swap(carry_);
    carry_.clear();
    quiet_ = false;
    // A file is read in whole blocks; a pipe is asked before each read
    // whether it has more, once there is something to hand out.
    const bool mayGoQuiet = !size_.has_value();
    std::size_t whole = endOfWholeLines(text, 0);
    while (!ended_ && (text.size() < kBlockBytes || whole == 0)) {
        // Until a newline comes, text is the start of one line.
        if (whole == 0 && text.size() > kLongestLine) throw LongLine{};
        if (mayGoQuiet && (whole > 0 || quietEvenIfNone) && !readableWithin(kQuietInput)) {
            quiet_ = true;
            break;
        }
        const std::size_t before = text.size();
        readMore(text, whole == 0 ? kLongestLine + 1 - text.size() : kBlockBytes);
        if (const std::size_t more = endOfWholeLines(text, before); more != 0) whole = more;
    }
    if (ended_) {
        if (whole == 0 && text.size() > kLongestLine) throw LongLine{};
    } else if (whole == 0) {
        // Quiet inside a line: all of it waits, without a copy.
        carry_.swap(text);
    } else {
        carry_.assign(text, whole);
        text.resize(whole);
    }
    handedOut_ += text.size();
    return !text.empty() || quiet_;
}

void InputReader::readMore(std::string& text, std::size_t most) {
    const std::size_t used = text.size();
    const std::size_t chunk = std::min(kBlockBytes, most);
    // Grown by hand: doubling could hold twice the longest line.
    if (text.capacity() < used + chunk)
        text.reserve(std::min(std::max(text.capacity() * 2, used + chunk), kLongestLine + 1));
    text.resize(used + chunk);
    const long got = readSome(text.data() + used, chunk);
    if (got < 0) {
        text.resize(used);
        throw InputError("cannot read " + name_ + ": " + systemMessage(errno));
    }
    text.resize(used + static_cast<std::size_t>(got));
    ended_ = got == 0;
}

}  // namespace zorhost::cli
