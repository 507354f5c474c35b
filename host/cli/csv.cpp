// csv.cpp - reading a numeric CSV into one host matrix.
//
// Files of ten million dates are expected, so the text is read in one piece
// and walked twice: once for the shape, which lets the host array be made at
// its final size, and once to parse every field straight into its place.
// Host arrays are column-major, so line r, field c lands at r + c * lines.

#include "csv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include "literal.h"

namespace zorhost::cli {

namespace {

constexpr std::size_t kReadChunk = std::size_t{1} << 20;
constexpr std::size_t kMaxElements = std::numeric_limits<int>::max();
#if defined(_WIN32)
// Bytes as they are, without CRLF translation; kept from child processes.
constexpr int kOpenFlags = O_RDONLY | O_BINARY | O_NOINHERIT;
#else
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC;
#endif

// Walks text a line at a time, numbering lines from 1 and leaving off the LF
// or CRLF that ends each.
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {}

    bool next(std::string_view& line) {
        if (pos_ >= text_.size()) return false;
        const char* start = text_.data() + pos_;
        const std::size_t left = text_.size() - pos_;
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', left));
        const std::size_t length = newline != nullptr ? std::size_t(newline - start) : left;
        pos_ += length + 1;
        ++number_;
        line = {start, length};
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return true;
    }

    std::size_t number() const { return number_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t number_ = 0;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isBlankLine(std::string_view line) { return std::all_of(line.begin(), line.end(), isBlank); }

std::string_view trimBlanks(std::string_view field) {
    while (!field.empty() && isBlank(field.front())) field.remove_prefix(1);
    while (!field.empty() && isBlank(field.back())) field.remove_suffix(1);
    return field;
}

std::size_t fieldsOf(std::string_view line) {
    return std::size_t(std::count(line.begin(), line.end(), ',')) + 1;
}

std::string systemMessage(int error) { return std::system_category().message(error); }

// What every message about the text starts with.
struct Place {
    std::string_view name;
    std::size_t firstLine;  // the first data line, whose field count rules
    std::size_t fields;

    std::string at(std::size_t line, std::size_t column) const {
        return std::string(name) + ":" + std::to_string(line) + ":" + std::to_string(column) + ": ";
    }
};

void readLine(std::string_view line, std::size_t lineNumber, const Place& place, double* out,
              std::size_t stride) {
    const std::size_t fields = fieldsOf(line);
    if (fields != place.fields)
        throw InputError(place.at(lineNumber, std::min(fields, place.fields) + 1) +
                         std::to_string(fields) + " fields where line " +
                         std::to_string(place.firstLine) + " has " + std::to_string(place.fields));
    std::size_t start = 0;
    for (std::size_t column = 0; column < fields; ++column) {
        const std::size_t end = std::min(line.find(',', start), line.size());
        const std::string_view field = trimBlanks(line.substr(start, end - start));
        if (field.empty()) throw InputError(place.at(lineNumber, column + 1) + "empty field");
        const std::optional<double> value = parseNumber(field);
        if (!value)
            throw InputError(place.at(lineNumber, column + 1) + "not a number: " + quoted(field));
        out[column * stride] = *value;
        start = end + 1;
    }
}

}  // namespace

std::string inputName(const std::string& path) { return path == "-" ? "<stdin>" : path; }

std::string readInput(const std::string& path) {
    const bool standardInput = path == "-";
    const int fd = standardInput ? STDIN_FILENO : ::open(path.c_str(), kOpenFlags);
    if (fd < 0) throw InputError("cannot open " + inputName(path) + ": " + systemMessage(errno));
    struct Closer {
        int fd;
        bool owned;
        ~Closer() {
            if (owned) ::close(fd);
        }
    } closer{fd, !standardInput};

    // A regular file says its size, so it usually comes in one read; the
    // spare byte lets that read see the end without growing the buffer.
    std::string data;
    struct stat facts {};
    if (::fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode))
        data.resize(static_cast<std::size_t>(facts.st_size) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == data.size()) data.resize(std::max(kReadChunk, 2 * data.size()));
        const ssize_t got = ::read(fd, data.data() + used, data.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw InputError("cannot read " + inputName(path) + ": " + systemMessage(errno));
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    data.resize(used);
    return data;
}

kw::Array parseCsv(std::string_view text, std::string_view name) {
    Place place{name, 0, 0};
    std::size_t rows = 0;
    std::string_view line;
    for (Lines lines(text); lines.next(line);) {
        if (isBlankLine(line)) continue;
        if (rows == 0) place = {name, lines.number(), fieldsOf(line)};
        ++rows;
    }
    if (rows == 0) return kw::makeDouble(0, 3);
    if (rows > kMaxElements / place.fields)
        throw InputError(std::string(name) + ": " + std::to_string(rows) + " lines of " +
                         std::to_string(place.fields) +
                         " fields are more values than a host array holds");

    kw::Array matrix = kw::makeDouble(static_cast<int>(rows), static_cast<int>(place.fields));
    double* out = kwGetPr(matrix.get());
    std::size_t row = 0;
    for (Lines lines(text); lines.next(line);) {
        if (isBlankLine(line)) continue;
        readLine(line, lines.number(), place, out + row, rows);
        ++row;
    }
    return matrix;
}

}  // namespace zorhost::cli
