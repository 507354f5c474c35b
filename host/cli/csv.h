// csv.h - a CSV file of dates as host matrices, a block of records at a time.
//
// Each data record is one date: 3 fields (year, month, day) or 6 (and hour,
// minute, second), or fewer fields that are ISO 8601 dates (2000-01-01 is
// three values, 2000-01-01T12:00:00 six) and times (a date field, then a
// time field), or such fields picked by --columns from a wider record.
// Records and quoted fields are as in fields.h. Fields are apart by a
// comma, a semicolon, a tab or a bar, whichever the first record has most
// of outside quotes, or by the delimiter given (kWhitespace: runs of blanks);
// records end in LF or CRLF, and blank lines do not count. A UTF-8
// byte-order mark at the start is passed over; UTF-16 and line ends of CR
// alone are refused by name. A first record that neither holds nor starts
// a number or a date is the header, which names the columns (HeaderRule);
// names match in any letter case, an exact match first.
//
// Every data record has as many fields as the first, and each picked field
// is what the first record has there: a number, a date, a date with a time
// (where a date alone stands for its midnight) or a time. Where the header
// names the fields year, month, day (and hour, minute, second), those are
// the values, in that order; a picked field named year, month or day in the
// place of another value is refused.
#ifndef ZORHOST_CLI_CSV_H
#define ZORHOST_CLI_CSV_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fields.h"
#include "kw_host.h"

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

// Whether the first line that is not blank names the columns. Found, it is
// a header only when no field of it reads as a number or a date or starts
// the way one does (a digit, or a sign or a quote before one): such a line
// is data, and an error when it does not parse.
enum class HeaderRule : std::uint8_t { found, present, absent };

// Most fields a line may have: the first lines' fields are held one by one.
inline constexpr std::size_t kMostFields = std::size_t{1} << 20;

struct CsvOptions {
    HeaderRule header = HeaderRule::found;
    char delimiter = 0;                // 0: found from the first record; kWhitespace: blanks
    std::vector<std::string> columns;  // header names or 1-based numbers; empty: every field
    bool nanOnError = false;           // a bad line is a row of NaN, not the end
};

enum class FieldKind : std::uint8_t { skipped, number, date, dateTime, time };

// What the first lines say about the rest of the file.
struct Layout {
    char delimiter = ',';
    std::size_t headerLine = 0;     // 1-based, where it starts; 0 when there is no header
    std::size_t headerRecord = 0;   // the header's record, from 0 (blank ones counted)
    std::size_t firstDataLine = 0;  // 1-based, where it starts; 0 when there is no data record
    std::size_t fields = 0;         // the fields of every data line
    std::vector<FieldKind> kinds;   // one a field
    std::vector<std::size_t> firstValue;  // one a field: its first matrix column
    std::size_t width = 3;          // the matrix's columns: 3 or 6
};

// The byte-order mark, if text starts with one.
std::string_view withoutByteOrderMark(std::string_view text);

// The layout of a file whose first lines are head (the byte-order mark off),
// or nullopt when head ends before the first data line does and more of the
// file is to come (whole is false). Throws InputError when the first lines
// give no date of 3 or 6 values, or name a column that is not there.
std::optional<Layout> findLayout(std::string_view head, bool whole, std::string_view name,
                                 const CsvOptions& options);

// The whole lines at the start of text, up to most of them (a last line
// without its newline counts too), and where they end.
struct Lines {
    std::size_t count;
    std::size_t end;
};
Lines firstLines(std::string_view text, std::size_t most);

// Most bad lines a block keeps the messages of.
inline constexpr std::size_t kKeptFaults = 5;

struct LineFault {
    std::size_t line;    // from 0, in the block: the line of the text where the fault is
    std::size_t column;  // 1-based character position
    std::string what;    // the message after FILE:LINE:COLUMN:
};

// A block of whole records read into a matrix of one row a record, lines x
// width; rows of records with no date (blank, the header, and bad ones)
// hold NaN. A block whose dates first come alone and then with a time is
// read with the time: its width is 6 where the layout's is 3.
struct Block {
    kw::Array matrix;
    std::size_t lines = 0;             // records
    std::size_t textLines = 0;         // lines of text, more where a quoted field holds a line break
    std::size_t width = 3;
    std::vector<std::size_t> skipped;  // records that are blank or the header, ascending
    std::size_t faultCount = 0;        // bad lines; without nanOnError at most 1
    std::vector<LineFault> faults;     // the first kKeptFaults of them
};

// Reads text, whole records of the file, into a block. headerIndex is the
// header's record in text (from 0), if text has it. Without nanOnError it
// stops at the first bad line. textLines, when the caller has counted them,
// is firstLines(text, any most).count.
Block readBlock(std::string_view text, const Layout& layout, std::optional<std::size_t> headerIndex,
                bool nanOnError, std::optional<std::size_t> textLines = std::nullopt);

// "FILE:LINE:COLUMN: what".
std::string placed(std::string_view name, std::size_t line, std::size_t column,
                   std::string_view what);

// The whole of text as one matrix, data lines only; without a data line,
// 0 x 3. Throws InputError at the first bad line.
kw::Array parseCsv(std::string_view text, std::string_view name, const CsvOptions& options = {});

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_CSV_H
