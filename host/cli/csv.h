// csv.h - a CSV file of dates as host matrices, a block of records at a time.
//
// Each data record gives one date or several (layout.h says which fields):
// 3 numbers (year, month, day) or 6 (and hour, minute, second), an ISO 8601
// date or date and time, or a date and a time field. Records and quoted
// fields are as in record.h; records end in LF or CRLF, and blank lines and
// comments do not count. A UTF-8 byte-order mark at the start is passed
// over; UTF-16 and line ends of CR alone are refused by name.
//
// Every data record has as many fields as the layout, or more that are
// empty (a delimiter at the end of each line). A field that is empty or a
// missing value (NA, NULL, ...) makes its date NaN, counted, and is not an
// error. Numbers are checked as a calendar date and time of day, unless the
// layout rolls them (the module's rules); ISO dates always are.
#ifndef ZORHOST_CLI_CSV_H
#define ZORHOST_CLI_CSV_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "record.h"
#include "kw_host.h"
#include "layout.h"

namespace zorhost::cli {

// A file that cannot be read or written, or text that is not such a CSV.
// The message starts with the file's name, and with the line and column
// where the text goes wrong.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How messages name the file at path; "-" is standard input.
std::string inputName(const std::string& path);

// Most bad values a block keeps the messages of.
inline constexpr std::size_t kKeptFaults = 5;

struct LineFault {
    std::size_t record;  // from 0, in the block: the record where the fault is
    std::size_t line;    // from 0, in the block: the line of the text where the fault is
    std::size_t column;  // 1-based character position
    std::string what;    // the message after FILE:LINE:COLUMN:
};

// A block of whole records read into a matrix of one row a record, lines x
// width; rows of records with no date (blank, the header, and bad ones)
// hold NaN, and so do the values of a date with a value missing. A block
// whose dates first come alone and then with a time is read with the time:
// its layout then gives that date 6 values where the file's has 3.
struct Block {
    kw::Array matrix;
    Layout layout;                     // as read
    std::size_t lines = 0;             // records
    std::size_t textLines = 0;         // lines of text, more where a quoted field holds a line break
    std::size_t width = 3;
    std::vector<std::size_t> skipped;  // records that are blank or not data, ascending
    std::size_t faultCount = 0;        // bad values; without nanOnError at most 1
    std::vector<LineFault> faults;     // the first kKeptFaults of them
    std::size_t missing = 0;           // dates with a value missing, written as NaN
};

// Reads text, whole records of the file, into a block. Its first prelude
// records are not data (the header, rows passed over). Without nanOnError
// it stops at the first bad value. lines, when the caller has counted
// them, is firstLines(text, any most).
Block readBlock(std::string_view text, const Layout& layout, std::size_t prelude, bool nanOnError,
                std::optional<Lines> lines = std::nullopt);

// The values of date d of the block, as a matrix of their own when the
// block holds more than one date; null when the block's matrix is it.
kw::Array dateMatrix(const Block& block, std::size_t d);

// "FILE:LINE:COLUMN: what".
std::string placed(std::string_view name, std::size_t line, std::size_t column,
                   std::string_view what);

// What the layout finder and the block reader share.

// Where a byte of a record stands: the line and the character column an
// editor shows, the record's first line being line.
struct Place {
    std::size_t line;
    std::size_t column;
};
Place placeIn(std::string_view record, const char* at, std::size_t line);

// What is said of a comment whose quotes do not pair up.
inline constexpr std::string_view kOpenComment =
    "a comment with a quote that is not closed, which takes in the lines after it: write the "
    "quote twice, or quote the comment whole";
// The fields of one of the first records, blanks around them off, which are
// held one by one: their number is capped. Throws at a quote out of place.
std::vector<Field> fieldsOf(std::string_view record, char delimiter, std::string_view name,
                            std::size_t line);
// How a message names the delimiter: ',' or tab or blanks.
std::string delimiterName(char delimiter);

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_CSV_H
