// literal.cpp - reading host literals into host arrays.

#include "literal.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace zorhost::cli {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kMaxElements = std::numeric_limits<int>::max();

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool equalsIgnoringCase(std::string_view text, std::string_view lowerWord) {
    if (text.size() != lowerWord.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? char(text[i] - 'A' + 'a') : text[i];
        if (c != lowerWord[i]) return false;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// from_chars leaves its value alone when a well-formed decimal lies beyond
// the finite doubles or below half the smallest subnormal. Rounding to
// nearest makes the first Inf and the second 0, and at those two extremes the
// power of ten of the leading digit alone tells them apart.
double beyondRange(std::string_view decimal) {
    const std::size_t ePos = decimal.find_first_of("eE");
    const std::string_view mantissa = decimal.substr(0, ePos);
    long long exponent = 0;
    if (ePos != std::string_view::npos) {
        std::string_view digits = decimal.substr(ePos + 1);
        const bool negative = digits.front() == '-';
        if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
        if (ec == std::errc::result_out_of_range) return negative ? 0.0 : kInf;
        if (negative) exponent = -exponent;
    }
    const std::size_t point = mantissa.find('.');
    const std::size_t integerDigits = point == std::string_view::npos ? mantissa.size() : point;
    // A zero mantissa is never out of range, so there is a leading digit.
    const std::size_t lead = mantissa.find_first_of("123456789");
    const long long leadPower = lead < integerDigits
                                    ? static_cast<long long>(integerDigits - 1 - lead)
                                    : -static_cast<long long>(lead - integerDigits);
    return exponent >= -leadPower ? kInf : 0.0;
}

// Matrices: the text between the brackets, one row at a time.

void readRow(std::string_view row, std::vector<double>& values, std::string_view literal) {
    bool commaPending = false;
    bool anyElement = false;
    std::size_t i = 0;
    while (i < row.size()) {
        if (isSpace(row[i])) {
            ++i;
        } else if (row[i] == ',') {
            if (!anyElement || commaPending)
                throw LiteralError("a comma must stand between two elements: " + quoted(literal));
            commaPending = true;
            ++i;
        } else {
            const std::size_t start = i;
            while (i < row.size() && !isSpace(row[i]) && row[i] != ',') ++i;
            const std::string_view element = row.substr(start, i - start);
            const std::optional<double> value = parseNumber(element);
            if (!value)
                throw LiteralError("matrix element " + quoted(element) + " is not a number: " +
                                   quoted(literal));
            values.push_back(*value);
            anyElement = true;
            commaPending = false;
        }
    }
    if (commaPending)
        throw LiteralError("a comma must stand between two elements: " + quoted(literal));
}

kw::Array parseMatrix(std::string_view literal) {
    if (literal.size() < 2 || literal.back() != ']')
        throw LiteralError("matrix has no closing ']': " + quoted(literal));
    const std::string_view inside = literal.substr(1, literal.size() - 2);
    if (trim(inside).empty()) return kw::makeDouble(0, 0);

    std::vector<double> byRow;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(inside.find(';', start), inside.size());
        const std::size_t before = byRow.size();
        readRow(inside.substr(start, end - start), byRow, literal);
        const std::size_t length = byRow.size() - before;
        ++rows;
        if (length == 0)
            throw LiteralError("matrix row " + std::to_string(rows) + " is empty: " +
                               quoted(literal));
        if (rows == 1) cols = length;
        if (length != cols)
            throw LiteralError("matrix row " + std::to_string(rows) + " has " +
                               std::to_string(length) + " elements but row 1 has " +
                               std::to_string(cols) + ": " + quoted(literal));
        if (end == inside.size()) break;
        start = end + 1;
    }
    if (byRow.size() > kMaxElements)
        throw LiteralError("matrix has more elements than a host array holds");

    // Host arrays keep their elements column-major.
    std::vector<double> byColumn(byRow.size());
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) byColumn[r + c * rows] = byRow[r * cols + c];
    return kw::makeDouble(static_cast<int>(rows), static_cast<int>(cols), byColumn);
}

kw::Array parseText(std::string_view literal) {
    if (literal.size() < 2 || literal.back() != '\'')
        throw LiteralError("text has no closing quote: " + quoted(literal));
    const std::string_view inside = literal.substr(1, literal.size() - 2);
    std::string text;
    text.reserve(inside.size());
    for (std::size_t i = 0; i < inside.size(); ++i) {
        if (inside[i] == '\'') {
            if (i + 1 == inside.size() || inside[i + 1] != '\'')
                throw LiteralError("a quote inside text is written twice (''): " + quoted(literal));
            ++i;
        }
        text.push_back(inside[i]);
    }
    return kw::makeText(text);
}

}  // namespace

std::string quoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "'";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::optional<double> parseNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars would also take "infinity", "nan(...)" and a second sign
    // after ours, so it only sees text that starts like a decimal.
    double magnitude = 0.0;
    if (!text.empty() && (isDigit(text.front()) || text.front() == '.')) {
        const char* last = text.data() + text.size();
        const auto [end, ec] =
            std::from_chars(text.data(), last, magnitude, std::chars_format::general);
        if (end != last) return std::nullopt;
        if (ec == std::errc::result_out_of_range)
            magnitude = beyondRange(text);
        else if (ec != std::errc())
            return std::nullopt;
    } else if (equalsIgnoringCase(text, "inf")) {
        magnitude = kInf;
    } else if (equalsIgnoringCase(text, "nan")) {
        magnitude = kNaN;
    } else {
        return std::nullopt;
    }
    return negative ? -magnitude : magnitude;
}

kw::Array parseLiteral(std::string_view text) {
    const std::string_view literal = trim(text);
    if (literal.empty())
        throw LiteralError("empty argument; the empty matrix is [] and the empty text ''");
    if (literal.front() == '[') return parseMatrix(literal);
    if (literal.front() == '\'') return parseText(literal);
    if (const std::optional<double> value = parseNumber(literal)) return kw::makeScalar(*value);
    throw LiteralError("not a number, matrix or text: " + quoted(literal));
}

}  // namespace zorhost::cli
