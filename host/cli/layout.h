// layout.h - what the first records of a CSV file say about the rest: the
// delimiter, the header, the fields that hold each date and the kind of
// value each holds.
//
// Nothing here is guessed where a guess could be wrong without a word:
//
//   - A first record is the header only when it looks like one: no field of
//     it is, or starts like, a number or a date, and at least one is a name
//     rather than a missing value. Alone in the file, it is a header only
//     when it names date or time columns or the columns --columns picks.
//   - With a header, the fields of a date are picked by their names alone:
//     year, month, day (hour, minute, second) and their short forms, or a
//     date, time or timestamp column. A header that names no date is
//     refused with the --columns that would pick one.
//   - Without a header, the fields of the record are the date, by position.
//   - The kind of each picked field (a number, a date, a date and time, a
//     time) is that of its first value that is present.
//
//   id,date,temp        picks date: each record's date column, one date
//   D;M;Y  5;1;2024     the year from Y, the month from M, the day from D
//   2024,1,5            no header: year, month and day by position
#ifndef ZORHOST_CLI_LAYOUT_H
#define ZORHOST_CLI_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record.h"

namespace zorhost::cli {

// Whether the first record that is not blank names the columns: found by
// the rules above, or said outright (--header, --no-header).
enum class HeaderRule : std::uint8_t { found, present, absent };

// Most fields a line may have: the first lines' fields are held one by one.
inline constexpr std::size_t kMostFields = std::size_t{1} << 20;
// Most dates one record may give, each its own column of results.
inline constexpr std::size_t kMostDates = 64;

// What a field holds where a value is missing, beside an empty field.
inline const std::vector<std::string> kMissingTokens = {"NA", "N/A", "NULL", "null",
                                                        "NaN", "nan", "-"};

struct CsvOptions {
    HeaderRule header = HeaderRule::found;
    char delimiter = 0;  // 0: found from the first record; kWhitespace: blanks
    // The fields of each date, by header name or 1-based number; empty: the
    // header's date columns, or without a header every field.
    std::vector<std::vector<std::string>> dates{};
    bool nanOnError = false;  // a value that cannot be read is NaN, not the end
    bool roll = false;        // numbers go to the module unchecked, to roll over
    std::vector<std::string> missing = kMissingTokens;
    char comment = 0;          // a record that starts with it is passed over
    std::size_t skipRows = 0;  // records after the header that are not data
};

enum class FieldKind : std::uint8_t { skipped, number, date, dateTime, time };

// One date of a record: where its values go in a block's matrix.
struct DateLayout {
    std::vector<std::size_t> fields;  // picked, in the order of the values
    std::size_t firstColumn = 0;      // of the block's matrix
    std::size_t width = 3;            // 3 or 6 values
    bool numbers = false;             // given as numbers, which a calendar checks
    std::string source;               // how the header names it, for the column added
};

struct Layout {
    char delimiter = ',';
    std::size_t headerLine = 0;     // 1-based, where it starts; 0 when there is no header
    std::size_t headerRecord = 0;   // the header's record, from 0 (blank ones counted)
    std::size_t dataRecord = 0;     // the first data record, from 0: those before it are not data
    std::size_t firstDataLine = 0;  // 1-based, where it starts; 0 when there is no data record
    std::size_t fields = 0;         // the fields of every data record (more only if empty)
    std::vector<FieldKind> kinds;   // one a field
    std::vector<std::size_t> firstValue;  // one a field: its first matrix column
    std::vector<std::uint8_t> dateOf;     // one a field: the date it is part of
    std::vector<DateLayout> dates;
    std::size_t width = 3;  // the matrix's columns: every date's values
    bool roll = false;
    char comment = 0;
    std::vector<std::string> missing;

    Dialect dialect() const { return {delimiter, '"', comment}; }
};

// The byte-order mark, if text starts with one.
std::string_view withoutByteOrderMark(std::string_view text);

// The layout of a file whose first lines are head (the byte-order mark off),
// or nullopt when more of the file is to come (whole is false) and head
// ends before the first data record does, or, while lookFurther, before a
// value of every picked field is present. Throws InputError when the first
// lines give no date, or name a column that is not there.
std::optional<Layout> findLayout(std::string_view head, bool whole, std::string_view name,
                                 const CsvOptions& options, bool lookFurther = false);

// The same layout with date d given its time: a date alone read as one
// with a time, 6 values where it had 3.
Layout withTime(const Layout& layout, std::size_t d);

// Whether a field's text, blanks and quotes off, is a missing value.
bool isMissing(std::string_view token, const std::vector<std::string>& missing);

// The closest of names to name, for "did you mean": within two edits, in
// any letter case; empty when none is.
std::string_view nearestName(std::string_view name, const std::vector<std::string_view>& names);

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_LAYOUT_H
