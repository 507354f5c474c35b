// input.cpp - reading a CSV's text a block of whole lines at a time.

#include "input.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "csv.h"
#include "record.h"

#if defined(ZORHOST_HAVE_ZLIB)
#include <zlib.h>
#endif

namespace zorhost::cli {

namespace {

constexpr std::string_view kGzipMagic = "\x1f\x8b";

}  // namespace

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
    fd_ = standardInput_ ? 0 : openToRead(path);
    struct stat facts {};
    if (fd_ < 0) {
        // Windows will not open a directory at all.
        const int error = errno;
        if (::stat(path.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode)) throw directory();
        throw InputError("cannot open " + name_ + ": " + systemMessage(error));
    }
    if (::fstat(fd_, &facts) == 0 && S_ISDIR(facts.st_mode)) {
        if (!standardInput_) closeDescriptor(fd_);
        throw directory();
    }
    size_ = regularFileSize(fd_);
    identity_ = identityOf(fd_);
    opened_ = regularFileState(fd_);
    // Standard input may be a file part read already; only the rest is.
    const std::int64_t offset = size_ ? offsetOf(fd_) : 0;
    if (offset > 0) startOffset_ = static_cast<std::uint64_t>(offset);
    if (!size_) pipe_.emplace(fd_, kBlockBytes);
}

InputReader::~InputReader() {
    // A pipe's reading thread may still use its descriptor.
    if (!standardInput_ && size_) closeDescriptor(fd_);
}

bool InputReader::readableWithin(std::chrono::milliseconds wait) {
#if defined(ZORHOST_HAVE_ZLIB)
    if (gunzip_ && (gunzip_->stream.avail_in > 0 || gunzip_->rawEnded)) return true;
#endif
    // A regular file always has.
    return !pipe_ || pipe_->readableWithin(wait);
}

// What one read gives, as ::read does: a count, 0 at the end, -1 with errno.
long InputReader::readSome(char* into, std::size_t most) {
    return pipe_ ? pipe_->readSome(into, most) : cli::readSome(fd_, into, most);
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
    return readsAtOffsets() && size_.has_value() && !gunzip_ && startOffset_ == 0;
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

std::size_t InputReader::readAt(std::uint64_t offset, std::size_t count, Buffer& text) const {
    text.resize(count);
    const std::size_t got = cli::readAt(fd_, offset, text.data(), count);
    text.resize(got);
    return got;
}

void InputReader::skipTo(std::uint64_t offset) {
    // Read in order, a block stands here when the file has been read to
    // where the block before it was, the bytes from offset on carried.
    const std::uint64_t read = blockReach(offset).carriedTo;
    readAt(offset, std::size_t(read - offset), carry_);
    if (!seekTo(fd_, read)) throw InputError("cannot read " + name_ + ": " + systemMessage(errno));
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
