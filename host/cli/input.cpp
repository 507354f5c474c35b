// input.cpp - reading a CSV's text a block of whole lines at a time.

#include "input.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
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
#include "fields.h"

#if defined(ZORHOST_HAVE_ZLIB)
#include <zlib.h>
#endif

namespace zorhost::cli {

namespace {

#if defined(_WIN32)
// Bytes as they are, without CRLF translation; kept from child processes.
constexpr int kReadFlags = O_RDONLY | O_BINARY | O_NOINHERIT;
#else
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC;
#endif

constexpr std::string_view kGzipMagic = "\x1f\x8b";

// Where the whole records of a text end, found a part at a time as the
// text grows: at the last newline after which the quotes are as many as at
// the end of the text, odd or even, as the quotes before it say.
struct RecordScan {
    std::size_t scanned = 0;  // bytes looked at
    std::size_t whole = 0;    // past the last record that ended; where the scan began for none
    bool inQuotes = false;    // at the end of what was looked at

    void advance(std::string_view text) {
        const char* const first = text.data() + scanned;
        const char* const last = text.data() + text.size();
        const bool before = inQuotes;
        const bool quotes = std::memchr(first, '"', std::size_t(last - first)) != nullptr;
        if (quotes) inQuotes ^= oddQuotes(first, last);
        scanned = text.size();
        if (!before && !quotes) {
            const std::size_t newline = text.substr(std::size_t(first - text.data())).rfind('\n');
            if (newline != std::string_view::npos)
                whole = std::size_t(first - text.data()) + newline + 1;
            return;
        }
        // Back from the end, the quotes passed say whether a newline is
        // inside a quoted field; a record ends at most lines back.
        bool quotedHere = inQuotes;
        for (const char* p = last; p != first;) {
            const char c = *--p;
            if (c == '"') quotedHere = !quotedHere;
            else if (c == '\n' && !quotedHere) {
                whole = std::size_t(p - text.data()) + 1;
                return;
            }
        }
    }
};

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

#if defined(ZORHOST_HAVE_ZLIB)
// The gzip stream: what has been read of it and not yet inflated, and
// whether the last member read has ended (a file may hold several, one
// after another, as cat makes them).
struct InputReader::Gunzip {
    z_stream stream{};
    std::string in = std::string(kBlockBytes, '\0');
    std::uint64_t read = 0;
    bool rawEnded = false;
    bool memberEnded = false;

    Gunzip() {
        if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
    }
    ~Gunzip() { inflateEnd(&stream); }
};

namespace {

InputError cutGzip(const std::string& name) {
    return InputError(name + ": its gzip stream ends early: the file is cut short");
}

}  // namespace

#else
struct InputReader::Gunzip {};
#endif

InputReader::InputReader(const std::string& path) : path_(path), name_(inputName(path)) {
    standardInput_ = path == "-";
    // The null device that holds the place of a descriptor the process was
    // started without reads as empty: by any name, as for "-".
    if (!standardInput_) {
        const std::optional<int> named = followLinks(path).descriptor;
        if (named && closedAtStart(*named))
            throw InputError("cannot read " + standardStreamName(*named) + ": it is closed");
    }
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
    opened_ = regularFileState(fd_);
    // Standard input may be a file part read already; only the rest is.
#if defined(_WIN32)
    const auto offset = size_ ? ::_lseeki64(fd_, 0, SEEK_CUR) : 0;
#else
    const auto offset = size_ ? ::lseek(fd_, 0, SEEK_CUR) : 0;
#endif
    if (offset > 0) startOffset_ = static_cast<std::uint64_t>(offset);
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
#if defined(ZORHOST_HAVE_ZLIB)
    if (gunzip_ && (gunzip_->stream.avail_in > 0 || gunzip_->rawEnded)) return true;
#endif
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

bool InputReader::next(Buffer& text, bool quietEvenIfNone) {
    text.swap(carry_);
    carry_.clear();
    // The room of a long line goes back rather than waiting for another.
    if (carry_.capacity() > 2 * kBlockBytes) carry_.release();
    return take(text, 0, quietEvenIfNone);
}

bool InputReader::nextAfter(Buffer& text) {
    const std::size_t start = text.size();
    text.append(carry_);
    carry_.clear();
    return take(text, start, false);
}

bool InputReader::take(Buffer& text, std::size_t start, bool quietEvenIfNone) {
    quiet_ = false;
    // A file is read in whole blocks, where blockReach says they end. A
    // pipe gives what whole lines it has once it has been quiet for
    // kQuietInput, or once the first of them has waited that long: rows
    // written one at a time go out as they come, and rows written steadily
    // go out at least that often.
    using Clock = std::chrono::steady_clock;
    const bool mayGoQuiet = !size_.has_value();
    std::optional<Clock::time_point> due;
    if (quietEvenIfNone) due = Clock::now() + kQuietInput;
    // Past the last record that ended so far; start while none has, and
    // then all from start on is the beginning of one record.
    RecordScan scan{start, start, false};
    scan.advance(text);
    const auto longLine = [&] {
        return LongLine{std::memchr(text.data() + start, '\r', text.size() - start) != nullptr,
                        scan.inQuotes};
    };
    while (!ended_ && (text.size() - start < kBlockBytes || scan.whole == start)) {
        if (scan.whole == start && text.size() - start > kLongestLine) throw longLine();
        if (mayGoQuiet && (scan.whole > start || quietEvenIfNone)) {
            if (!due) due = Clock::now() + kQuietInput;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
            if (left.count() <= 0 || !readableWithin(left)) {
                quiet_ = true;
                break;
            }
        }
        const std::size_t before = text.size();
        const std::size_t most =
            scan.whole == start ? kLongestLine + 1 - (before - start) : kBlockBytes;
        readMore(text, most, start + kLongestLine + 1);
        scan.advance(text);
    }
    const std::size_t whole = scan.whole;
    if (ended_) {
        if (whole == start && text.size() - start > kLongestLine) throw longLine();
    } else if (whole == start && start == 0) {
        // Quiet inside a line: all of it waits, without a copy.
        carry_.swap(text);
    } else {
        carry_.assign(text.view().substr(whole));
        text.resize(whole);
    }
    handedOut_ += text.size() - start;
    return text.size() > start || quiet_;
}

bool InputReader::canReadAt() const {
#if defined(_WIN32)
    return false;
#else
    return size_.has_value() && !gunzip_ && startOffset_ == 0;
#endif
}

void InputReader::checkUnchanged() const {
    if (!opened_) return;
    if (regularFileState(fd_) != opened_ ||
        (!standardInput_ && identityOfPath(path_) != opened_->identity))
        throw InputError(name_ + " changed while it was read: it was cut, written or replaced "
                                 "meanwhile");
}

void InputReader::checkReadAsItWas() const {
    checkUnchanged();
    if (!opened_) return;
#if defined(ZORHOST_HAVE_ZLIB)
    const std::uint64_t read = gunzip_ ? gunzip_->read : handedOut_;
#else
    const std::uint64_t read = handedOut_;
#endif
    if (startOffset_ + read != opened_->size)
        throw InputError(name_ + " changed while it was read: it gave " + std::to_string(read) +
                         " bytes where it held " + std::to_string(opened_->size - startOffset_));
}

std::size_t InputReader::readAt([[maybe_unused]] std::uint64_t offset, std::size_t count,
                                Buffer& text) const {
    text.resize(count);
    std::size_t got = 0;
#if !defined(_WIN32)
    // Where off_t is 32 bits, no further than it reaches.
    if (offset + count > std::uint64_t(std::numeric_limits<off_t>::max())) count = 0;
    while (got < count) {
        const auto some = ::pread(fd_, text.data() + got, count - got, off_t(offset + got));
        if (some < 0 && errno == EINTR) continue;
        if (some <= 0) break;
        got += std::size_t(some);
    }
#endif
    text.resize(got);
    return got;
}

void InputReader::skipTo(std::uint64_t offset) {
    // Read in order, a block stands here when the file has been read to
    // where the block before it was, the bytes from offset on carried.
    const std::uint64_t read = blockReach(offset).carriedTo;
    readAt(offset, std::size_t(read - offset), carry_);
#if !defined(_WIN32)
    if (::lseek(fd_, off_t(read), SEEK_SET) < 0)
        throw InputError("cannot read " + name_ + ": " + systemMessage(errno));
#endif
    ended_ = false;
    handedOut_ = offset;
}

void InputReader::readMore(Buffer& text, std::size_t most, std::size_t ceiling) {
    const std::size_t used = text.size();
    const std::size_t chunk = std::min(kBlockBytes, most);
    // Grown by hand: doubling could hold twice the longest line. A block
    // with the line cut short before it takes more than a block, and
    // blocks pass their room on to others: each gets two blocks' room at
    // once rather than moving its bytes twice on the way there.
    if (text.capacity() < used + chunk)
        text.reserve(std::max(std::min(std::max(text.capacity() * 2, 2 * kBlockBytes), ceiling),
                              used + chunk));
    text.resize(used + chunk);
    const long got = gunzip_ ? readDecoded(text.data() + used, chunk)
                             : readSome(text.data() + used, chunk);
    if (got < 0) {
        text.resize(used);
        throw InputError("cannot read " + name_ + ": " + systemMessage(errno));
    }
    text.resize(used + static_cast<std::size_t>(got));
    ended_ = got == 0;
    if (!started_ && !ended_) startDecoding(text, used);
}

#if defined(ZORHOST_HAVE_ZLIB)
void InputReader::startDecoding(Buffer& text, std::size_t used) {
    started_ = true;
    // A pipe may give the first byte alone.
    if (text.size() - used == 1 && text.data()[used] == kGzipMagic[0]) {
        text.resize(used + 2);
        const long got = readSome(text.data() + used + 1, 1);
        text.resize(used + 1 + std::size_t(std::max(got, 0L)));
    }
    // No text starts with this control byte: a gzip stream cut after it.
    if (text.size() - used == 1 && text.data()[used] == kGzipMagic[0]) throw cutGzip(name_);
    if (text.view().substr(used, 2) != kGzipMagic) return;
    gunzip_ = std::make_unique<Gunzip>();
    gunzip_->in.replace(0, text.size() - used, text.view().substr(used));
    gunzip_->read = text.size() - used;
    gunzip_->stream.next_in = reinterpret_cast<Bytef*>(gunzip_->in.data());
    gunzip_->stream.avail_in = static_cast<uInt>(text.size() - used);
    text.resize(used + kBlockBytes);
    const long got = readDecoded(text.data() + used, kBlockBytes);
    text.resize(used + static_cast<std::size_t>(got));
    ended_ = got == 0;
}

long InputReader::readDecoded(char* into, std::size_t most) {
    z_stream& z = gunzip_->stream;
    for (;;) {
        if (z.avail_in == 0 && !gunzip_->rawEnded) {
            const long got = readSome(gunzip_->in.data(), gunzip_->in.size());
            if (got < 0) return -1;
            gunzip_->rawEnded = got == 0;
            gunzip_->read += static_cast<std::uint64_t>(got);
            z.next_in = reinterpret_cast<Bytef*>(gunzip_->in.data());
            z.avail_in = static_cast<uInt>(got);
        }
        if (z.avail_in == 0 && gunzip_->rawEnded) {
            if (!gunzip_->memberEnded) throw cutGzip(name_);
            return 0;
        }
        z.next_out = reinterpret_cast<Bytef*>(into);
        z.avail_out = static_cast<uInt>(most);
        const int status = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = most - z.avail_out;
        if (status == Z_STREAM_END) {
            gunzip_->memberEnded = true;
            inflateReset(&z);
        } else if (status == Z_OK) {
            gunzip_->memberEnded = false;
        } else if (status != Z_BUF_ERROR) {
            throw InputError(name_ + ": its gzip stream is damaged" +
                             (z.msg != nullptr ? std::string(" (") + z.msg + ")" : std::string()));
        }
        if (produced > 0) return static_cast<long>(produced);
    }
}

std::uint64_t InputReader::consumed() const {
    return gunzip_ ? gunzip_->read - gunzip_->stream.avail_in : handedOut_;
}
#else
void InputReader::startDecoding(Buffer& text, std::size_t used) {
    started_ = true;
    const std::string_view start = text.view().substr(used, 2);
    if (start == kGzipMagic || start == kGzipMagic.substr(0, 1))
        throw InputError(name_ + " is compressed with gzip, and this zorhost was built without "
                                 "zlib: decompress it first, e.g. gzip -dc FILE | zorhost MODULE "
                                 "--csv -");
}

long InputReader::readDecoded(char*, std::size_t) { return 0; }

std::uint64_t InputReader::consumed() const { return handedOut_; }
#endif

}  // namespace zorhost::cli
