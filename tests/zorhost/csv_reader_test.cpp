// csv_reader_test.cpp - zorhost's CSV reader on its own: data lines into
// one column-major matrix, each bad line named by line, character and
// field, and lines counted and cut where a line ends.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "csv.h"
#include "whole_csv.h"
#include "support/module/expect.h"

namespace {

namespace cli = zorhost::cli;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Marks a value the reader could not fill because a field was missing. NaN is unequal to itself
// under ==, so tables holding it are checked through expectDoubleArray and not by comparing
// vectors.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes the expected values column by column: all of column 0 from the top, then column 1, and so
// on, rows * cols in number. The check is an EXPECT, so a mismatch is reported and the caller's
// loop goes on to its next case.
void expectDoubleArray(const kwHandle* array, int rows, int cols,
                       const std::vector<double>& columnMajor) {
    EXPECT_TRUE(tembrax::testing::gives(array, tembrax::testing::Expected::result(rows, cols, columnMajor)));
}

// CSV

TEST(CliCsv, DataLinesBecomeOneColumnMajorMatrix) {
    struct Row {
        const char* name;
        std::string_view text;
        // Given apart from values because an empty list cannot tell the shape: a text with no data
        // lines must still give 0 rows by 3 columns.
        int rows, cols;
        std::vector<double> values;
        cli::CsvOptions options = {};
    };
    // Values read down the columns: 2000,1,1 over 2001,2,3 is {2000, 2001, 1, 2, 1, 3}. One
    // missing field blanks its whole date, so "2000, ,1" is three NaN. With two dates the columns
    // stand side by side: ordered_at takes 3, shipped_on takes 6 because one of its fields has a
    // time, 9 in all, and the empty shipped_on of the first line is NaN in all six. A zone is
    // taken off the hour: 10:00 +0100 gives 9. Rows of numbers that are no calendar dates need
    // roll.
    const Row rows[] = {
        {"two dates", "2000,1,1\n2001,2,3\n", 2, 3, {2000, 2001, 1, 2, 1, 3}},
        {"CRLF", "2000,1,1\r\n2001,2,3\r\n", 2, 3, {2000, 2001, 1, 2, 1, 3}},
        {"no final newline", "2000,1,1\n2001,2,3", 2, 3, {2000, 2001, 1, 2, 1, 3}},
        {"blanks around fields", " 2000 ,\t1,1 \r\n2001, 2 ,3\t\n", 2, 3,
         {2000, 2001, 1, 2, 1, 3}},
        {"blank lines", "\n2000,1,1\n\n \t\r\n2001,2,3\n\n", 2, 3, {2000, 2001, 1, 2, 1, 3}},
        {"six fields", "2000,1,1,12,0,0\n", 1, 6, {2000, 1, 1, 12, 0, 0}},
        {"host numbers, rolled", "-1e3,+2.5,.5\nInf,-Inf,1e-3\n", 2, 3,
         {-1000, kInf, 2.5, -kInf, 0.5, 0.001}, {.roll = true}},
        {"long numbers, rolled", "12345678,123456789012345678,0.000001\n", 1, 3,
         {12345678, 123456789012345678.0, 0.000001}, {.roll = true}},
        {"missing values", "2000,1,1\n2000, ,1\n2000,1,\nNA,1,1\n,,\n", 5, 3,
         {2000, kNaN, kNaN, kNaN, kNaN, 1, kNaN, kNaN, kNaN, kNaN, 1, kNaN, kNaN, kNaN, kNaN}},
        {"missing values of one's own", "2000,1,1\n2000,?,1\n", 2, 3,
         {2000, kNaN, 1, kNaN, 1, kNaN}, {.missing = {"?"}}},
        {"a delimiter after every field", "y,m,d,\n2000,1,1,\n2001,2,3,,\n", 2, 3,
         {2000, 2001, 1, 2, 1, 3}},
        {"names in another order", "D;M;Y\n5;1;2024\n", 1, 3, {2024, 1, 5}},
        {"one date among measurements", "date,temp,humidity,wind\n2024-01-05,3,80,12\n", 1, 3,
         {2024, 1, 5}},
        {"two dates", "ordered_at,shipped_on\n2024-01-05,\n2024-01-06,2024-01-09T12\n", 2, 9,
         {2024, 2024, 1, 1, 5, 6, kNaN, 2024, kNaN, 1, kNaN, 9, kNaN, 12, kNaN, 0, kNaN, 0},
         {.dates = {{"ordered_at"}, {"shipped_on"}}}},
        {"comments", "# logger 7\nyear,month,day\n#2000,1,1\n2001,2,3\n", 1, 3, {2001, 2, 3},
         {.comment = '#'}},
        {"a units row", "date,temp\niso,C\n2001-02-03,4\n", 1, 3, {2001, 2, 3}, {.skipRows = 1}},
        {"zones after a space", "2000-01-01 10:00:00 UTC\n2000-01-01 10:00 +0100\n", 2, 6,
         {2000, 2000, 1, 1, 1, 1, 10, 9, 0, 0, 0, 0}},
        {"empty", "", 0, 3, {}},
        {"only blank lines", "\n\r\n  \n", 0, 3, {}},
        {"byte-order mark", "\xef\xbb\xbf" "2000,1,1\n", 1, 3, {2000, 1, 1}},
        {"semicolons", "2000;1;1\n2001;2;3\n", 2, 3, {2000, 2001, 1, 2, 1, 3}},
        {"tabs", "2000\t1\t1\n", 1, 3, {2000, 1, 1}},
        {"a header", "\xef\xbb\xbfyear,month,day\r\n2000,1,1\r\n", 1, 3, {2000, 1, 1}},
        {"header only", "year,month,day\n", 0, 3, {}},
        {"ISO dates", "2000-01-01\n2000-02-29\n", 2, 3, {2000, 2000, 1, 2, 1, 29}},
        {"ISO date-times", "Time\n2000-01-01T12:30:00\n2000-01-02 06:00\n2000-01-03\n", 3, 6,
         {2000, 2000, 2000, 1, 1, 1, 1, 2, 3, 12, 6, 0, 30, 0, 0, 0, 0, 0}},
        {"date and time apart", "2000-01-01,06:30\n", 1, 6, {2000, 1, 1, 6, 30, 0}},
        {"columns by name", "id,day,month,year,note\n7,5,3,2000,x\n8,6,4,2001,y\n", 2, 3,
         {2000, 2001, 3, 4, 5, 6}, {.dates = {{"year", "month", "day"}}}},
        {"columns by number", "7,5,3,2000,x\n", 1, 3, {2000, 3, 5}, {.dates = {{"4", "3", "2"}}}},
        {"a date column", "id,\"when\"\n1,2000-01-01T06:00:00\n", 1, 6, {2000, 1, 1, 6, 0, 0},
         {.dates = {{"when"}}}},
        {"a given delimiter", "2000|1|1\n", 1, 3, {2000, 1, 1}, {.delimiter = '|'}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Nothing here catches InputError, so a text that is wrongly refused ends the whole test
        // at that row, and the rows after it are not run.
        kw::Array matrix = cli::parseCsv(row.text, "data.csv", row.options);
        expectDoubleArray(matrix.get(), row.rows, row.cols, row.values);
    }
}

TEST(CliCsv, BadLinesAreNamedByLineCharacterAndField) {
    struct Row {
        // An owning string, not a view as in the table above: one row has a NUL inside and must be
        // built with its length of 7, and a view of that temporary would dangle once the table is
        // built.
        std::string text;
        // The start of the expected message, not always all of it. A row may stop early where the
        // rest of the wording is not its concern.
        std::string message;
        cli::CsvOptions options = {};
    };
    // Most messages read file:line:character: reason, counted from 1. In "2000,abc,1" the text abc
    // starts at character 6; in "2000,1,1,, 5" the extra field is named at 12, where the 5 stands,
    // past the empty field and the blank. After a two-byte letter at each end of a three-letter
    // word, x is character 10, though byte 12. Only one carriage return belongs to the line end,
    // so a second stays in the field and is shown as \x0d. Mistakes in --columns that no single
    // line causes name the file alone.
    const Row rows[] = {
        {"2000,1,1\n2000,abc,1\n", "data.csv:2:6: field 2: not a number: 'abc'"},
        {"2000,1,x\r\n", "data.csv:1:8: field 3: not a number or a date: 'x'"},
        {"2000,  1 1,1\n", "data.csv:1:8: field 2: not a number or a date: '1 1'"},
        {std::string("1,2,3\0\n", 7), "data.csv:1:5: field 3: not a number or a date: '3\\x00'"},
        {"\n2000,1,1\n\n2000,1\n", "data.csv:4:7: 2 fields where line 2 has 3"},
        {"2000,1,1\n2000,1,1,5\n", "data.csv:2:10: 4 fields where line 1 has 3"},
        // An extra field is named where its text starts, past empty fields
        // and blanks, in a file without quotes as in one with them.
        {"2000,1,1\n2000,1,1,, 5\n", "data.csv:2:12: 5 fields where line 1 has 3"},
        {"\"2000\",1,1\n2000,1,1,\t5\n", "data.csv:2:11: 4 fields where line 1 has 3"},
        {"2000,1,1\n2000,1,1\r\r\n", "data.csv:2:8: field 3: not a number: '1\\x0d'"},
        // The column counts characters, not bytes; the byte-order mark not at all.
        {"\xef\xbb\xbf" "note,year,month,day\n\xc3\xa9t\xc3\xa9,2000,x,1\n",
         "data.csv:2:10: field 3: not a number or a date: 'x'"},
        {"year,month,day\n2000,1,1\n2000,\xc3\xa9t\xc3\xa9,1\n",
         "data.csv:3:6: field 2: not a number: '\xc3\xa9t\xc3\xa9'"},
        // Dates.
        {"2000-01-01\n2000-02-30\n", "data.csv:2:1: field 1: no such date: '2000-02-30'"},
        {"2000-01-01,06:00\n2000-01-02T12:00,06:00\n",
         "data.csv:2:1: field 1: a time where line 1 has a date alone: '2000-01-02T12:00'"},
        {"2000-01-01\n2000\n", "data.csv:2:1: field 1: not a date: '2000'"},
        {"2000,1,1\n2000-01-01,1,1\n", "data.csv:2:1: field 1: not a number: '2000-01-01'"},
        // Shapes that are not a date, with the file and the line.
        {"1,2,3,4\n", "data.csv:1:1: 4 fields, where a date is 3 values (year, month, day) or 6 "
                      "(and hour, minute, second); --columns picks them from a wider line"},
        {"\n5\n", "data.csv:2:1: 1 field, where a date is 3 values"},
        {"2000-01-01,5\n",
         "data.csv:1:1: field 1 is a date, and a date's values do not come from other fields"},
        {"2000-01-01,2000-01-01\n",
         "data.csv:1:12: field 2 is a date, and so is field 1: a date a --columns, as in "
         "--columns 1 --columns 2"},
        {"1,2000-01-01T00:00,1\n",
         "data.csv:1:3: field 2 is a date, and a date's values do not come from other fields"},
        {"a,b\n1,2\n", "data.csv:2:1: --columns picks 2 fields, where a date is 3 values",
         {.dates = {{"a", "b"}}}},
        // Columns that are not there.
        {"year,month,day\n2000,1,1\n",
         "data.csv:1:1: no column 'yaer' in the header: 'year', 'month', 'day'",
         {.dates = {{"yaer", "month", "day"}}}},
        {"2000,1,1\n", "data.csv: --columns names column 'year', but the file has no header line",
         {.dates = {{"year", "month", "day"}}}},
        {"2000,1,1\n", "data.csv:1:1: --columns picks column 4, but the line has 3 fields",
         {.dates = {{"1", "2", "4"}}}},
        {"2000,1,1\n", "data.csv: --columns picks field 1 twice", {.dates = {{"1", "2", "1"}}}},
        {"2000,1,1\n", "data.csv: --columns picks field 1 twice", {.dates = {{"1", "2", "3"}, {"1"}}}},
        // A silent wrong number is refused, with what would read the file.
        {"Tag;Monat;Jahr\n5;1;2024\n",
         "data.csv:1:1: the header names no date column: 'Tag', 'Monat', 'Jahr'; if 'Jahr' is the "
         "year"},
        {"2024-01-05,3,80,12\n", "data.csv:1:1: field 1 is a date, and a date's values do not "
                                   "come from other fields: --columns picks a date field alone, "
                                   "with a time field, or 3 or 6 numbers; --columns 1 picks the "
                                   "date alone"},
        {"ordered_at,shipped_on\n2024-01-05,\n2024-01-06,2024-01-09\n",
         "data.csv:1:1: the header names no date column: 'ordered_at', 'shipped_on'; to read its "
         "dates, give --columns ordered_at --columns shipped_on"},
        {"year,month\n2024,1\n", "data.csv:1:1: the header names the year and month but no day"},
        {"# exported\n2024,1,5\n", "data.csv:1:1: the line starts with '#': if it is a comment, "
                                    "--comment '#' passes over such lines"},
        {"time,temp\nyyyy-mm-dd,C\n2024-01-05 10:00:00,3\n",
         "data.csv:2:1: field 1: not a number or a date: 'yyyy-mm-dd'; if line 2 is not data "
         "(units, say), --skip-rows 1 passes over it"},
        {"y,m,d\n2024,1,5,6\n", "data.csv:2:10: 4 fields where the header (line 1) has 3 names, "
                                  "with ',' as the delimiter"},
        {"2024,2,30\n", "data.csv:1:8: field 3: no day 30 in month 2 of 2024: it has days 1 to 29"},
        {"2023,2,29\n", "data.csv:1:8: field 3: no day 29 in month 2 of 2023: it has days 1 to 28"},
        {"2024,13,1\n", "data.csv:1:6: field 2: 13 is not a month: months are 1 to 12 (--roll"},
        {"2024,1,1.5\n", "data.csv:1:8: field 3: no day 1.5 in month 1 of 2024"},
        {"2024.5,1,1\n", "data.csv:1:1: field 1: 2024.5 is not a year"},
        {"2024,1,1,24,0,1\n", "data.csv:1:10: field 4: 24 is not an hour"},
        {"2024,1,1,0,60,0\n", "data.csv:1:12: field 5: 60 is not a minute"},
        {"2024,1,1,0,0,60\n", "data.csv:1:14: field 6: 60 is not a second"},
        {"2024,1,1,-1,0,0\n", "data.csv:1:10: field 4: -1 is not an hour"},
        {"2000,1,1\n2024,0,1\n", "data.csv:2:6: field 2: 0 is not a month"},
        {"2000,1,1\nNA,1,1\n", "data.csv:2:1: field 1: not a number: 'NA'", {.missing = {"?"}}},
    };
    for (const Row& row : rows) {
        // The message doubles as the row's name, cut to 80 characters to keep the trace short.
        SCOPED_TRACE(row.message.substr(0, 80));
        try {
            // The matrix is dropped on purpose: the call has to throw, and reaching the next line
            // is the failure.
            cli::parseCsv(row.text, "data.csv", row.options);
            ADD_FAILURE() << "accepted";
        } catch (const cli::InputError& error) {
            // Cuts the real message to the length of the expected one, so this is a prefix check.
            // A real message shorter than expected stays whole and still compares unequal.
            EXPECT_EQ(std::string(error.what()).substr(0, row.message.size()), row.message);
        }
    }
}

TEST(CliCsv, AnOddLineAmongManyReadsAsItDoesAlone) {
    // Long runs of plain lines are read from where their digits stop, most
    // dates four lines at once; a line among them that is not so, or only
    // looks so, must read, or be refused, as it is on its own (two lines
    // are too few to be read either way), wherever it falls against the
    // 64-byte scans, their lists and the groups of four, and at the end of
    // the text. Then the same with the day first (--columns 3,2,1), whose
    // calendar is checked with the fields in another order, and with
    // --roll, which checks none.
    struct Row {
        const char* line;
        // In the order year, month, day, even where the line is written day first, since the
        // matrix has its columns in that order either way.
        std::vector<double> values;  // empty: refused
        // Left null for lines whose point is their spelling and not their calendar date; the
        // day-first pass skips those.
        const char* dayFirst = nullptr;  // the line with the day first, where it has one
    };
    // Accepted and refused lines stand close to each other: 2000,2,29 against 1900,2,29, or a bare
    // trailing delimiter against a fourth value. "2000;1;1" is refused only because the lines
    // around it use commas; a file wholly in semicolons is read. A new row that is refused needs
    // an empty values list, and a day-first spelling if the reason is its calendar.
    const Row rows[] = {
        {"2000,01,0001", {2000, 1, 1}},   {"+2000,1,1", {2000, 1, 1}},
        {"-5,1,1", {-5, 1, 1}},           {"1234567,1,1", {1234567, 1, 1}},
        {"12345678,1,1", {12345678, 1, 1}}, {"123456789,1,1", {123456789, 1, 1}},
        {" 2000,1,1", {2000, 1, 1}},      {"2000,1,1 ", {2000, 1, 1}},
        {"2000,1,1,", {2000, 1, 1}},      {"2000,2,29", {2000, 2, 29}, "29,2,2000"},
        {"2000.0,1,1", {2000, 1, 1}},     {"\"2000\",1,1", {2000, 1, 1}},
        {"2000,1,\"1\"", {2000, 1, 1}},   {"2000,+1,1", {2000, 1, 1}},
        {"20000,12,31", {20000, 12, 31}, "31,12,20000"}, {"0,1,1", {0, 1, 1}, "1,1,0"},
        {"2000,001,01", {2000, 1, 1}},    {"0002000,0000001,0000001", {2000, 1, 1}},
        {"2004,2,29", {2004, 2, 29}},     {"2000,12,31", {2000, 12, 31}, "31,12,2000"},
        {"1900,2,29", {}, "29,2,1900"},   {"2001,2,29", {}, "29,2,2001"},
        {"2000,2,30", {}, "30,2,2000"},   {"2000,13,1", {}, "1,13,2000"},
        {"2000,0,1", {}, "1,0,2000"},     {"2000,4,31", {}, "31,4,2000"},
        {"2000,1,0", {}, "0,1,2000"},     {"2000,1,32", {}, "32,1,2000"},
        {"2000,99,99", {}, "99,99,2000"}, {"2000,19,1", {}, "1,19,2000"},
        {"2000,1,-1", {}},
        {"2000,1,1.5", {}},               {"2000,1", {}},
        {"2000,1,1,2", {}},
        {"2000;1;1", {}},                 {"2000,1,1\r\r", {}},
        {"2000,1,x", {}},                 {"2000,1,1x", {}},
    };
    enum class Mode { inOrder, dayFirst, rolled };
    // A fixed seed, and a generator whose sequence the standard lays down, so a failure comes back
    // on the next run. All the cases draw from this one generator, so adding a case changes the
    // plain lines of those after it.
    std::mt19937 random(32);
    for (const Mode mode : {Mode::inOrder, Mode::dayFirst, Mode::rolled}) {
        const bool dayFirst = mode == Mode::dayFirst;
        cli::CsvOptions options;
        // Names the fields to take as year, month and day, in that order: the third, the second,
        // the first.
        if (dayFirst) options.dates = {{"3", "2", "1"}};
        options.roll = mode == Mode::rolled;
        for (const bool crlf : {false, true}) {
            const std::string end = crlf ? "\r\n" : "\n";
            for (const Row& row : rows) {
                if (dayFirst && row.dayFirst == nullptr) continue;
                const std::string odd = dayFirst ? row.dayFirst : row.line;
                // The line on its own, after one plain line: the values it
                // gives, or the message.
                std::vector<double> values;
                std::string alone;
                try {
                    const kw::Array matrix = cli::parseCsv(
                        (dayFirst ? "1,1,2000" : "2000,1,1") + end + odd + end, "data.csv", options);
                    const double* v = kwGetPr(matrix.get());
                    // Two rows by three columns, stored by column: v[0] and v[1] are the two
                    // years, so the odd line, being the second row, is at 1, 3 and 5. They are
                    // copied out because the matrix ends with this block.
                    values = {v[1], v[3], v[5]};
                } catch (const cli::InputError& error) {
                    // Either values or alone gets filled, not both; an empty values is what later
                    // tells a refused line from an accepted one.
                    alone = error.what();
                }
                // The table holds results for the checked calendar. With roll, a line such as
                // 2000,13,1 need not be refused, so there the reading on its own is the only
                // reference for the long texts.
                if (mode != Mode::rolled) {
                    SCOPED_TRACE(odd);
                    // An ASSERT, as values is the reference for all the long texts below: if it is
                    // wrong, comparing against it would say nothing.
                    ASSERT_EQ(values, row.values);
                    if (values.empty()) {
                        ASSERT_EQ(alone.substr(0, 11), "data.csv:2:");
                    }
                }
                for (const std::size_t before : {1, 2, 3, 4, 5, 40, 400, 401, 402}) {
                    // With 0 the odd line is the last of the text; with 2 there are too few lines
                    // behind it to fill a group of four.
                    for (const std::size_t after : {0, 2, 300}) {
                        SCOPED_TRACE(odd + (crlf ? " CRLF" : " LF") + ", after " +
                                     std::to_string(before) + ", before " + std::to_string(after));
                        std::string text;
                        std::vector<double> columns[3];
                        // Appends to the text and to the expected columns together, so the two
                        // cannot drift apart. Expected values go in as year, month, day, whatever
                        // the order in the line.
                        const auto add = [&](const std::string& line, const std::vector<double>& v) {
                            text += line + end;
                            for (std::size_t c = 0; c < 3; ++c) columns[c].push_back(v[c]);
                        };
                        // Adds a date that is valid in every mode: years 1900 to 2100, and days no
                        // higher than 28, which every month has. So if a text is refused, the odd
                        // line must be the cause.
                        const auto plain = [&] {
                            const int year = 1900 + int(random() % 201), month = 1 + int(random() % 12),
                                      day = 1 + int(random() % 28);
                            const std::string y = std::to_string(year), d = std::to_string(day);
                            add((dayFirst ? d : y) + "," + std::to_string(month) + "," +
                                    (dayFirst ? y : d),
                                {double(year), double(month), double(day)});
                        };
                        for (std::size_t i = 0; i < before; ++i) plain();
                        const std::size_t line = before + 1;
                        if (values.empty()) {
                            // Goes into the text alone, past add, since a refused line has no
                            // values to expect.
                            text += odd + end;
                        } else {
                            add(odd, values);
                        }
                        for (std::size_t i = 0; i < after; ++i) plain();
                        if (!values.empty()) {
                            // Joining the year, month and day columns end to end gives the
                            // column-major order that expectDoubleArray takes.
                            std::vector<double> all;
                            for (const auto& column : columns)
                                all.insert(all.end(), column.begin(), column.end());
                            const kw::Array matrix = cli::parseCsv(text, "data.csv", options);
                            expectDoubleArray(matrix.get(), int(columns[0].size()), 3, all);
                            continue;
                        }
                        try {
                            cli::parseCsv(text, "data.csv", options);
                            ADD_FAILURE() << "accepted";
                        } catch (const cli::InputError& error) {
                            // The message must be the one given alone, but for the line number. In
                            // "data.csv:2:8: ..." index 10 is the colon after the 2, so with 40
                            // lines before, the expected text is "data.csv:41" followed by ":8:
                            // ...".
                            EXPECT_EQ(error.what(), "data.csv:" + std::to_string(line) + alone.substr(10));
                        }
                    }
                }
            }
        }
    }
}

TEST(CliCsv, RunsOfLfAndCrlfLinesReadAsEitherAlone) {
    // The lines read four at a time expect one line end, switching when a
    // line has the other: runs of each, from single lines to long ones,
    // with dates of every count of digits, read as each kind alone.
    std::mt19937 random(34);
    // The longest run drawn. With 1 the line end changes at every line; with 400 it mostly holds
    // for long stretches.
    for (const unsigned longest : {1u, 5u, 64u, 400u}) {
        SCOPED_TRACE("runs up to " + std::to_string(longest) + " lines");
        std::string text;
        std::vector<double> columns[3];
        bool crlf = random() % 2 != 0;
        // The count is looked at between runs only, so the last run may go past 3000; the row
        // count is therefore taken from the columns.
        while (columns[0].size() < 3000) {
            const unsigned run = 1 + unsigned(random() % longest);
            for (unsigned i = 0; i < run; ++i) {
                // Years 0 to 9999 have one to four digits, and months and days one or two, so line
                // lengths vary. Day 28 as the limit keeps every date valid.
                const int year = int(random() % 10000), month = 1 + int(random() % 12),
                          day = 1 + int(random() % 28);
                text += std::to_string(year) + "," + std::to_string(month) + "," +
                        std::to_string(day) + (crlf ? "\r\n" : "\n");
                columns[0].push_back(year);
                columns[1].push_back(month);
                columns[2].push_back(day);
            }
            // Flipped after each run and not drawn afresh, so two runs of the same kind never join
            // into a longer one.
            crlf = !crlf;
        }
        std::vector<double> all;
        for (const auto& column : columns) all.insert(all.end(), column.begin(), column.end());
        const kw::Array matrix = cli::parseCsv(text, "data.csv", {});
        expectDoubleArray(matrix.get(), int(columns[0].size()), 3, all);
    }
}

TEST(CliCsv, ACommentWhoseQuoteIsLeftOpenIsRefusedWhereverItStands) {
    // Its quote would take in the lines after it; near the top the layout
    // sees it, further on the block's reader.
    for (const int before : {1, 6000}) {
        SCOPED_TRACE(before);
        std::string text = "year,month,day\n";
        for (int i = 0; i < before; ++i) text += "2024,1,5\n";
        // The quote opens in the middle of the comment and nothing after it closes it, though the
        // two lines that follow would be good dates by themselves.
        text += "# said \"hi\n2024,1,6\n2024,1,7\n";
        cli::CsvOptions options;
        options.comment = '#';
        try {
            cli::parseCsv(text, "data.csv", options);
            ADD_FAILURE() << "accepted";
        } catch (const cli::InputError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "data.csv:" + std::to_string(before + 2) +
                          ":1: a comment with a quote that is not closed, which takes in the lines "
                          "after it: write the quote twice, or quote the comment whole");
        }
    }
}

TEST(CliCsv, WideLinesAreNamedWithTheirFieldCount) {
    std::string wide = "1";
    // Starts at 1 because the string already holds the first field: 499999 more make 500000 fields
    // in a single line.
    for (int i = 1; i < 500000; ++i) wide += ",1";
    try {
        cli::parseCsv(wide + "\n", "wide.csv");
        ADD_FAILURE() << "accepted";
    } catch (const cli::InputError& error) {
        // 27 characters reach exactly to the end of "fields"; the advice that may follow is left
        // out of the check.
        EXPECT_EQ(std::string(error.what()).substr(0, 27), "wide.csv:1:1: 500000 fields");
    }
}

TEST(CliCsv, LinesAreCountedAndCutWhereALineEnds) {
    // Long enough for several words folded at once, with newlines thick and
    // thin, and every cut against a count a byte at a time.
    std::mt19937 random(7);
    // Takes in the empty text, both sides of 8 and of 2040 bytes, and sizes well beyond.
    for (const std::size_t size : {0u, 1u, 7u, 8u, 2039u, 2040u, 2041u, 5000u, 70000u}) {
        // One byte in this many becomes a newline on average. With 1 every byte does, giving a
        // text of empty lines only.
        for (const unsigned every : {1u, 3u, 50u}) {
            std::string text(size, 'x');
            for (char& c : text)
                if (random() % every == 0) c = '\n';
            // At 0 nothing may be counted and the end stays 0; the largest value sets no limit, so
            // the end must be the size of the text.
            for (const std::size_t most : {std::size_t{0}, std::size_t{1}, std::size_t{255},
                                           std::size_t{2041}, std::numeric_limits<std::size_t>::max()}) {
                SCOPED_TRACE(std::to_string(size) + " bytes, 1 newline in " + std::to_string(every) +
                             ", at most " + std::to_string(most));
                std::size_t count = 0;
                std::size_t end = 0;
                while (end < text.size() && count < most) {
                    // When no newline is left, find gives npos and min turns it into the last
                    // byte, so a tail without a newline counts as a line. For "x\nx" the ends are
                    // 2 and then 3, a count of 2. The loop's condition keeps an empty text away
                    // from size() - 1, which would wrap around.
                    const std::size_t newline = std::min(text.find('\n', end), text.size() - 1);
                    end = newline + 1;
                    ++count;
                }
                const cli::Lines lines = cli::firstLines(text, most);
                EXPECT_EQ(lines.count, count);
                // The end is the offset just past the last line counted, newline included. In 5000
                // newlines with at most 255 lines it is 255.
                EXPECT_EQ(lines.end, end);
            }
        }
    }
}

}  // namespace
