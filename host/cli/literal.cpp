// literal.cpp - reading host literals into host arrays.

#include "literal.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "number.h"
#include "text.h"

namespace zorhost::cli {

namespace {

// Turns one command-line literal into a host array. parseLiteral trims the text and picks the form
// by its first character: '[' goes to parseMatrix, a single quote to parseText, and anything else
// has to be a number. parseMatrix cuts the inside at ';' and has readRow append each row's values
// to one shared vector, which it then reorders by column. Bad input leaves as a LiteralError whose
// text is meant to be shown to the user.
constexpr std::size_t kMaxElements = std::numeric_limits<int>::max();
// Inf and 0 have literals of their own, so a decimal beyond the doubles is a
// slip, not a way to write them.
constexpr const char* kBeyondDoubles = " is beyond the range of a double (use Inf or 0)";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// Matrices: the text between the brackets, one row at a time.

void readRow(std::string_view row, std::vector<double>& values, std::string_view literal) {
    // Set from a comma until the next element. That catches a leading comma, a doubled one as in
    // "1,,2" and, after the loop, a trailing one, while spaces alone may still separate elements.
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
            // An element runs up to a space or comma, so "1-2" is one element and is refused, not
            // split into 1 and -2.
            const std::size_t start = i;
            while (i < row.size() && !isSpace(row[i]) && row[i] != ',') ++i;
            const std::string_view element = row.substr(start, i - start);
            double value = 0;
            const NumberStatus status = readNumber(element, value);
            if (status == NumberStatus::outOfRange)
                throw LiteralError("matrix element " + quoted(element) + kBeyondDoubles + ": " +
                                   quoted(literal));
            if (status != NumberStatus::ok)
                throw LiteralError("matrix element " + quoted(element) + " is not a number: " +
                                   quoted(literal));
            values.push_back(value);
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
    // Caught before the loop, which would refuse "[]" or "[ ]" as an empty row 1.
    if (trim(inside).empty()) return kw::makeDouble(0, 0);

    std::vector<double> byRow;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::size_t start = 0;
    for (;;) {
        // Without a further ';' find gives npos, and min turns that into the end of the text.
        // "[1;]" therefore has an empty second row and is refused.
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
                               counted(length, "element") + " but row 1 has " +
                               std::to_string(cols) + ": " + quoted(literal));
        if (end == inside.size()) break;
        start = end + 1;
    }
    // Since no row is empty, this bound also keeps rows and cols each within int for the casts
    // below.
    if (byRow.size() > kMaxElements)
        throw LiteralError("matrix has more elements than a host array holds");

    // Host arrays keep their elements column-major.
    std::vector<double> byColumn(byRow.size());
    // For [1 2; 3 4] byRow holds 1 2 3 4; the 3 (r 1, c 0) moves from index 2 to index 1, giving 1
    // 3 2 4.
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) byColumn[r + c * rows] = byRow[r * cols + c];
    return kw::makeDouble(static_cast<int>(rows), static_cast<int>(cols), byColumn);
}

kw::Array parseText(std::string_view literal) {
    // A lone quote is its own first and last character; without the size test, size() - 2 would
    // wrap around.
    if (literal.size() < 2 || literal.back() != '\'')
        throw LiteralError("text has no closing quote: " + quoted(literal));
    const std::string_view inside = literal.substr(1, literal.size() - 2);
    std::string text;
    text.reserve(inside.size());
    for (std::size_t i = 0; i < inside.size(); ++i) {
        if (inside[i] == '\'') {
            // A quote must be followed by its twin: of the pair in 'it''s' the first is skipped
            // and the second is kept.
            if (i + 1 == inside.size() || inside[i + 1] != '\'')
                throw LiteralError("a quote inside text is written twice (''): " + quoted(literal));
            ++i;
        }
        text.push_back(inside[i]);
    }
    return kw::makeText(text);
}

}  // namespace

kw::Array parseLiteral(std::string_view text) {
    const std::string_view literal = trim(text);
    if (literal.empty())
        throw LiteralError("empty argument; the empty matrix is [] and the empty text ''");
    if (literal.front() == '[') return parseMatrix(literal);
    if (literal.front() == '\'') return parseText(literal);
    double value = 0;
    const NumberStatus status = readNumber(literal, value);
    if (status == NumberStatus::ok) return kw::makeScalar(value);
    if (status == NumberStatus::outOfRange)
        throw LiteralError("number " + quoted(literal) + kBeyondDoubles);
    throw LiteralError("not a number, matrix or text: " + quoted(literal));
}

}  // namespace zorhost::cli
