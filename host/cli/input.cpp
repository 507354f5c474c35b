// input.cpp - reading a CSV's text a block of whole lines at a time.

#include "input.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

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

InputReader::InputReader(const std::string& path) : name_(inputName(path)) {
    standardInput_ = path == "-";
    fd_ = standardInput_ ? 0 : ::open(path.c_str(), kReadFlags);
    if (fd_ < 0) throw InputError("cannot open " + name_ + ": " + systemMessage(errno));
    struct stat facts {};
    if (::fstat(fd_, &facts) == 0 && S_ISDIR(facts.st_mode)) {
        if (!standardInput_) ::close(fd_);
        throw InputError("cannot read " + name_ + ": it is a directory");
    }
    size_ = regularFileSize(fd_);
    identity_ = identityOf(fd_);
}

InputReader::~InputReader() {
    if (!standardInput_) ::close(fd_);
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
        if (mayGoQuiet && (whole > 0 || quietEvenIfNone) &&
            !readableWithin(fd_, kQuietInput)) {
            quiet_ = true;
            break;
        }
        const std::size_t before = text.size();
        readMore(text, whole == 0 ? kLongestLine + 1 - text.size() : kBlockBytes);
        if (const std::size_t more = endOfWholeLines(text, before); more != 0) whole = more;
    }
    if (ended_) {
        if (whole == 0 && text.size() > kLongestLine) throw LongLine{};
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
    for (;;) {
        const auto got = ::read(fd_, text.data() + used, static_cast<unsigned>(chunk));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            text.resize(used);
            throw InputError("cannot read " + name_ + ": " + systemMessage(errno));
        }
        text.resize(used + static_cast<std::size_t>(got));
        ended_ = got == 0;
        return;
    }
}

}  // namespace zorhost::cli
