// csv_dialect_test.cpp - the CSV files people have: the record reader
// on its own, then files of every dialect through the zorhost
// program, each number checked against <chrono>'s calendar.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "number.h"
#include "record.h"
#include "support/process/child_process.h"
#include "zorhost_run.h"

namespace {

namespace cli = zorhost::cli;
using namespace std::chrono;

// The record reader

TEST(CsvFields, QuotingFollowsTheRules) {
    using E = cli::FieldError;
    // With a good record, fields lists every field and errorAt goes unchecked. With a bad one,
    // fields holds what was handed out before the fault: in 1,x" the field 1 is read, then the
    // quote at byte 3 stops the reader.
    struct Row {
        std::string record;
        char delimiter;
        // Fields are compared after unquoting, so a doubled quote counts as one and blanks around
        // a quoted field are gone.
        std::vector<std::string> fields;  // as they read; with an error, those before it
        E error;
        std::size_t errorAt;  // byte offset in the record
    };
    // For textAfterQuote the offset is that of the first stray character, past any blanks: in "ab"
    // c,1 the closing quote is byte 3 and the c is byte 5. For unclosedQuote it is the opening
    // quote, byte 2 in 1,"open.
    const Row rows[] = {
        {"2000,1,1", ',', {"2000", "1", "1"}, E::none, 0},
        {"\"2000\",\"1\",\"1\"", ',', {"2000", "1", "1"}, E::none, 0},
        {"\"with, comma\",2000", ',', {"with, comma", "2000"}, E::none, 0},
        {"\"say \"\"hi\"\"\",x", ',', {"say \"hi\"", "x"}, E::none, 0},
        {"\"\"\"\"", ',', {"\""}, E::none, 0},
        {"\"two\nlines\";2000", ';', {"two\nlines", "2000"}, E::none, 0},
        {"\"a\r\nb\"\t1", '\t', {"a\r\nb", "1"}, E::none, 0},
        {"  \"padded\"  , 1 ", ',', {"padded", "1"}, E::none, 0},
        {"a,,\"\",", ',', {"a", "", "", ""}, E::none, 0},
        {"", ',', {""}, E::none, 0},
        {"\t2000  1\t \"a b\"  ", cli::kWhitespace, {"2000", "1", "a b"}, E::none, 0},
        {"a\tb", '\t', {"a", "b"}, E::none, 0},
        {" a \t b ", '\t', {"a", "b"}, E::none, 0},
        {"ab\"c,1", ',', {}, E::quoteInField, 2},
        {"1,x\"", ',', {"1"}, E::quoteInField, 3},
        {"\"ab\"c,1", ',', {}, E::textAfterQuote, 4},
        {"\"ab\" c,1", ',', {}, E::textAfterQuote, 5},
        {"\"ab\"\"", ',', {}, E::unclosedQuote, 0},
        {"1,\"open", ',', {"1"}, E::unclosedQuote, 2},
        {"\"a\"\"b", cli::kWhitespace, {}, E::unclosedQuote, 0},
        {"\"a\"b c", cli::kWhitespace, {}, E::textAfterQuote, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.record);
        cli::RecordReader splitter(row.record, cli::Dialect{row.delimiter});
        std::vector<std::string> fields;
        // The reader returns false both at the end of the record and at a fault, so the loop alone
        // can't tell them apart; error() is checked after it for that reason.
        for (cli::Field field{}; splitter.next(field);) {
            // A field's bytes are the record's own.
            ASSERT_GE(field.text.data(), row.record.data());
            // The end may equal the record's end, as it does for the last field, but may not pass
            // it. Together with the check above this shows that a field is a view into the record,
            // so the record must outlive it.
            ASSERT_LE(field.text.data() + field.text.size(), row.record.data() + row.record.size());
            // The view still has its doubled quotes; unquoted() makes the separate string in which
            // each pair becomes one.
            fields.push_back(cli::unquoted(field));
        }
        EXPECT_EQ(fields, row.fields);
        EXPECT_EQ(splitter.error(), row.error);
        if (row.error != E::none) {
            // errorAt() is a pointer into the record, so subtracting the record's start gives the
            // byte offset. It is compared only when there is an error to point at.
            EXPECT_EQ(std::size_t(splitter.errorAt() - row.record.data()), row.errorAt);
        }
    }
}

TEST(CsvFields, RecordsEndAtNewlinesOutsideQuotes) {
    // The same value that recordEnd() returns when it finds no newline outside quotes, so the
    // table can be compared with its result directly.
    constexpr std::size_t kOpen = std::string_view::npos;
    struct Row {
        // Each row starts at pos and expects end just past the line ending: a,b then a newline is
        // bytes 0 to 3, so end is 4 and the next record would start there.
        std::string text;
        std::size_t pos;
        std::size_t end;  // kOpen: the text ends before the record does
        std::string_view ending;
        // The default lets most rows leave it out; a zero character turns quoting off, so a
        // newline after an opening quote then ends the record.
        char quote = '"';
    };
    // Only the last CR before a newline belongs to the ending. In a, CR, b, CR, CR, LF the newline
    // is byte 5 and end is 6, the ending is the final CR LF, and the CR at byte 3 stays in the
    // record.
    const Row rows[] = {
        {"a,b\nc", 0, 4, "\n"},
        {"a,b\nc", 4, kOpen, ""},
        {"\"a\nb\",c\nd", 0, 8, "\n"},
        {"\"a\"\"\nb\"\n", 0, 8, "\n"},
        {"\"a\n", 0, kOpen, "\n"},  // open quotes: the last newline is still the line end
        {"\"\"\n", 0, 3, "\n"},
        {"x\r\n\"y\"\r\n", 3, 8, "\r\n"},
        {"a\rb\r\r\n", 0, 6, "\r\n"},  // a CR alone is text
        {"a,\"b\"\r", 0, kOpen, "\r"},  // but at the very end a CRLF cut short
        {"ab\"c\nd\"\ne", 0, 8, "\n"},  // a bad record ends by its quotes
        {"\"a\nb\"\n", 0, 3, "\n", '\0'},  // without a quote, lines
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text + " from " + std::to_string(row.pos));
        // recordEnd() reports an unfinished record as npos, while takeRecord() and the reader stop
        // at the size of the text. This turns the first form into the second so one row can check
        // all three.
        const std::size_t end = row.end == kOpen ? row.text.size() : row.end;
        EXPECT_EQ(cli::recordEnd(row.text, row.pos, row.quote), row.end);
        std::size_t pos = row.pos;
        std::string_view ending;
        const std::string_view record = cli::takeRecord(row.text, pos, ending, row.quote);
        EXPECT_EQ(pos, end);
        EXPECT_EQ(ending, row.ending);
        // The record and its ending must cover the bytes passed over with no gap or overlap. From
        // position 3 of the row with "y", three bytes of record and two of CR LF make 5, which is
        // 8 - 3.
        EXPECT_EQ(record.size() + ending.size(), pos - row.pos);
        // The state machine that defines them, reading the record's fields
        // on the way.
        cli::RecordReader machine(row.text, row.pos, cli::Dialect{',', row.quote});
        // These must agree with the two functions above on every row, so a change to how records
        // end has to be made in both ways of finding it. The end is asked for without a single
        // call to next().
        EXPECT_EQ(machine.end(), end);
        EXPECT_EQ(machine.ending(), row.ending);
        EXPECT_EQ(machine.record(), record);
        // whole() is false when the text ran out first, even where a last newline was taken as the
        // line ending inside open quotes.
        EXPECT_EQ(machine.whole(), row.end != kOpen);
    }
}

TEST(CsvDates, OffsetsAreTakenOffExactly) {
    // Every offset across a range of instants, against <chrono>.
    const int offsets[] = {-23 * 60 - 59, -12 * 60, -90, -1, 0, 30, 5 * 60 + 30, 14 * 60, 23 * 60 + 59};
    // Days at the edges of months, years and leap years, so that taking off an offset carries
    // across them. 1900 has no 29 February while 2000 and the year -4 have one, and the last day
    // of 10000 can move into a year later still.
    const year_month_day days[] = {year{2000} / 1 / 1, year{1999} / 12 / 31, year{2000} / 2 / 28, year{2000} / 2 / 29,
                                   year{1900} / 2 / 28, year{2100} / 3 / 1, year{-1} / 1 / 1, year{-4} / 2 / 29,
                                   year{10000} / 12 / 31};
    for (const year_month_day day : days) {
        for (const int offset : offsets) {
            for (const int minuteOfDay : {0, 59, 12 * 60, 23 * 60 + 59}) {
                const int y = int(day.year()), m = int(unsigned(day.month())), d = int(unsigned(day.day()));
                char text[64];
                const int hour = minuteOfDay / 60, minute = minuteOfDay % 60;
                // The sign is printed apart from the digits, because -1 / 60 is 0 and would lose
                // it: an offset of -1 has to read -00:01.
                const int magnitude = std::abs(offset);
                // Years outside 0 to 9999 get a sign in front of at least four digits. Year -1 at
                // midnight with an offset of -90 gives -0001-01-01T00:00:07-01:30, and year 10000
                // starts with +10000.
                std::snprintf(text, sizeof text, "%s%04d-%02d-%02dT%02d:%02d:07%c%02d:%02d",
                              y < 0 || y > 9999 ? (y < 0 ? "-" : "+") : "", std::abs(y), m, d, hour,
                              minute, offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
                SCOPED_TRACE(text);
                double fields[6];
                bool hasTime = false;
                ASSERT_EQ(cli::readDate(text, fields, hasTime), cli::DateStatus::ok);
                // The text gives local time, so an offset east of UTC is subtracted: 2000-01-01
                // 00:00:07 at +00:30 is 1999-12-31 23:30:07 in UTC.
                const sys_seconds utc = sys_days(day) + hours(hour) + minutes(minute) +
                                        seconds(7) - minutes(offset);
                // floor rounds towards the past, which instants before 1970 need: a cast would cut
                // towards zero and give the following day. The name is written out in full because
                // the local array days hides the duration type.
                const sys_days utcDay = floor<std::chrono::days>(utc);
                const year_month_day expected(utcDay);
                const hh_mm_ss time(utc - utcDay);
                EXPECT_EQ(fields[0], int(expected.year()));
                EXPECT_EQ(fields[1], unsigned(expected.month()));
                EXPECT_EQ(fields[2], unsigned(expected.day()));
                EXPECT_EQ(fields[3], time.hours().count());
                EXPECT_EQ(fields[4], time.minutes().count());
                // Offsets are whole minutes, so the seconds must come through untouched.
                EXPECT_EQ(fields[5], 7);
            }
        }
    }
}

// The program

// A date and time as a file writes it, with the offset east of UTC that it
// gives (0 for none); <chrono> says which instant that is.
struct Instant {
    // The order of the members matters, since the tables fill them by position: {2000, 1, 1, 12,
    // 0, 0, 60} is noon at +01:00. What a row leaves out is midnight with no offset.
    int year, month, day;
    int hour = 0, minute = 0;
    // A double so that rows can hold fractions such as 0.5; serialDay() adds it apart from the
    // whole minutes.
    double second = 0;
    int offsetMinutes = 0;
};

// The serial day number of an instant: days from the civil calendar's
// 0000-12-31 (1970-01-01 is day 719529), the time of day as a fraction.
double serialDay(const Instant& t) {
    // 2000-01-01 is 10957 days after 1970-01-01, so its serial day is 719529 + 10957 = 730486.
    constexpr double kUnixEpochDay = 719529;
    const sys_days day = sys_days(year{t.year} / t.month / t.day);
    // Seconds stay out of this sum because sys_seconds counts whole ones and would lose a
    // fraction. The offset is taken off before the day is found, so 2000-01-01 01:00 at +02:00
    // falls on 1999-12-31 at 23:00.
    const sys_seconds utc =
        day + hours(t.hour) + minutes(t.minute) - minutes(t.offsetMinutes);
    const sys_days utcDay = floor<std::chrono::days>(utc);
    // For 2000-01-01 12:00 at +01:00 this is 730486 + 39600 / 86400, about 730486.4583.
    return double(utcDay.time_since_epoch().count()) + kUnixEpochDay +
           (double((utc - utcDay).count()) + t.second) / 86400;
}

// The fixture shared by the program's tests: its base supplies file() and dir_, and run() turns a
// file's text and some options into one finished run, whose status, output and error text the
// tests then judge.
class CsvDialect : public zorhost_run::CliProgram {
protected:
    // zorhost on a file of contents.
    zorhost_run::Outcome run(std::string_view contents, std::vector<std::string> options) {
        // The module comes first, then the input, then the row's options, so the tables only list
        // what differs from a plain run on one file.
        std::vector<std::string> args = {zorhost_run::kModule, "--csv", file("in.csv", contents)};
        args.insert(args.end(), options.begin(), options.end());
        return zorhost_run::runHost(args);
    }
};

// Reads output of one number a line, for runs that pick a single date. A line that is no number
// makes stod throw and fails the test, but NaN is accepted, which the count of records in the gzip
// test depends on.
std::vector<double> valuesOf(const std::string& out) {
    std::vector<double> values;
    for (std::size_t pos = 0; pos < out.size();) {
        // find gives npos when the last line has no newline; the smaller of the two then ends the
        // line at the end of the text.
        const std::size_t end = std::min(out.find('\n', pos), out.size());
        values.push_back(std::stod(out.substr(pos, end - pos)));
        pos = end + 1;
    }
    return values;
}

// gzip -9n of "year,month,day\n2000,1,1\n1999,12,31\n".
constexpr char kGzippedBytes[] = {
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x4c\x4d\x2c\xd2\xc9\xcd\xcf\x2b\xc9\xd0\x49\x49"
    "\xac\xe4\x32\x32\x30\x30\xd0\x31\xd4\x31\xe4\x32\xb4\xb4\xb4\xd4\x31\x34\xd2\x31\x36\xe4\x02"
    "\x00\xb2\x20\xcc\x61\x23\x00\x00\x00"};
// The length is given because the bytes hold zeros, and a string made from the pointer alone would
// stop at the first. The 1 taken off is the zero that ends the literal.
const std::string kGzipped(kGzippedBytes, sizeof kGzippedBytes - 1);

TEST_F(CsvDialect, EveryDialectGivesTheCalendarsDays) {
    // Each row is one input file with the instants its records stand for, in order. With empty
    // options zorhost has to find the header, the delimiter and the form of the date by itself.
    struct Row {
        const char* name;
        std::string file;
        std::vector<std::string> options;
        std::vector<Instant> dates;
    };
    // The names decide the parts even when columns are picked by number: under the header
    // day,month,year, 1,2,2000 with --columns 1,2,3 is 1 February 2000. Offsets carry across
    // edges: 2000-02-28T23:30-01:00 is 00:30 on the leap day, and 1999-12-31T23:00-02 is 01:00 in
    // the new year.
    const Row rows[] = {
        {"quoted fields and header, CRLF, no last newline",
         "\"Year\",\"Month\",\"Day\"\r\n\"2000\",\"1\",\"1\"\r\n\"2000\",\"2\",\"29\"", {},
         {{2000, 1, 1}, {2000, 2, 29}}},
        {"a delimiter and quotes inside quotes, in another column",
         "name,y,m,d\n\"with, comma\",2000,1,1\n\"say \"\"hi\"\"\",2001,12,31\n",
         {"--columns", "y,m,d"}, {{2000, 1, 1}, {2001, 12, 31}}},
        {"a line break inside quotes, the delimiter found outside them",
         "note;y;m;d\n\"two\nlines, one field\";2000;3;1\nplain;1999;12;31\n",
         {"--columns", "Y,M,D"}, {{2000, 3, 1}, {1999, 12, 31}}},
        {"quoted dates and a quoted time", "\"when\",\"at\"\n\"2000-01-01\",\"12:00\"\n",
         {"--columns", "when,at"}, {{2000, 1, 1, 12, 0}}},
        {"expanded years", "-0001-01-01\n+10000-01-01\n+002000-03-01\n-10000-12-31\n", {},
         {{-1, 1, 1}, {10000, 1, 1}, {2000, 3, 1}, {-10000, 12, 31}}},
        {"the basic form, a date alone first", "20000101\n20000229T123015\n-00010301T0000\n", {},
         {{2000, 1, 1}, {2000, 2, 29, 12, 30, 15}, {-1, 3, 1}}},
        {"fractions of a second, of any length",
         "2000-01-01T00:00:00.5\n\"2000-01-01 00:00:01,25\"\n"
         "2000-01-01T00:00:00.123456789012345678901234567890\n",
         {}, {{2000, 1, 1, 0, 0, 0.5}, {2000, 1, 1, 0, 0, 1.25}, {2000, 1, 1, 0, 0, 0.123456789012345678901234567890}}},
        {"offsets to UTC, across midnight, a leap day and year ends",
         "2000-01-01T12:00:00Z\n2000-01-01T12:00:00+01:00\n2000-01-01T00:30-0130\n"
         "2000-03-01T02:00+05:30\n1999-12-31T23:00-02\n2000-02-28T23:30-01:00\n"
         "\"2000-12-31T22:00:00,5-03\"\n2000-01-01T01:00+02:00\n20000101T0100+0200\n",
         {},
         {{2000, 1, 1, 12, 0, 0, 0},
          {2000, 1, 1, 12, 0, 0, 60},
          {2000, 1, 1, 0, 30, 0, -90},
          {2000, 3, 1, 2, 0, 0, 330},
          {1999, 12, 31, 23, 0, 0, -120},
          {2000, 2, 28, 23, 30, 0, -60},
          {2000, 12, 31, 22, 0, 0.5, -180},
          {2000, 1, 1, 1, 0, 0, 120},
          {2000, 1, 1, 1, 0, 0, 120}}},
        {"a date alone, then with a time", "date\n2000-01-01\n2000-01-01T18:00\n", {},
         {{2000, 1, 1}, {2000, 1, 1, 18, 0}}},
        {"a date with a time, then alone", "Date\n2000-01-01T06:00\n2000-01-02\n", {},
         {{2000, 1, 1, 6, 0}, {2000, 1, 2}}},
        {"a date column and a time column, the time with an offset",
         "date,time,note\n2000-01-01,12:00,a\n2001-01-01,00:30:30+01:00,b\n",
         {"--columns", "date,time"},
         {{2000, 1, 1, 12, 0}, {2001, 1, 1, 0, 30, 30, 60}}},
        {"blanks as the delimiter", "2000 1  1\n  2000\t2 3  \n\"2000\" 12 31\n",
         {"--delimiter", " "}, {{2000, 1, 1}, {2000, 2, 3}, {2000, 12, 31}}},
        {"blanks, by the word", "2000 1 1 6 30 0\n", {"--delimiter", "space"},
         {{2000, 1, 1, 6, 30}}},
        {"bars, found", "2000|1|1\n2000|1|2\n", {}, {{2000, 1, 1}, {2000, 1, 2}}},
        {"names in another case", "Year,Month,Day\n2000,1,1\n", {"--columns", "year,month,day"},
         {{2000, 1, 1}}},
        {"an exact name first", "year,Year,month,day\n1999,2000,1,1\n",
         {"--columns", "Year,month,day"}, {{2000, 1, 1}}},
        {"names in another order, by name", "Day,Month,Year\n1,2,2000\n",
         {"--columns", "Day,Month,Year"}, {{2000, 2, 1}}},
        {"names in another order, found", "id,DAY,month,YEAR,Second,minute,hour\n7,1,2,2000,30,15,6\n",
         {}, {{2000, 2, 1, 6, 15, 30}}},
        {"names in another order, by number", "day,month,year\n1,2,2000\n",
         {"--columns", "1,2,3"}, {{2000, 2, 1}}},
        {"short names", "yr;mo;dy;hh;mm;ss\n2000;2;1;6;15;30\n", {}, {{2000, 2, 1, 6, 15, 30}}},
        {"zones after a space", "2000-01-01 12:00:00 UTC\n2000-01-01 12:00 +01:00\n", {},
         {{2000, 1, 1, 12, 0, 0, 0}, {2000, 1, 1, 12, 0, 0, 60}}},
        // With --roll numbers are the module's to roll over; a date string is checked.
        {"numbers that roll over", "2001,2,29\n2000,13,1\n", {"--roll"}, {{2001, 3, 1}, {2001, 1, 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const tembrax::testing::ChildRun result = run(row.file, row.options);
        // An ASSERT leaves the whole test, so the rows after a failing one don't run; without a
        // good exit there is no output worth parsing.
        ASSERT_EQ(result.status, 0) << result.err;
        const std::vector<double> values = valuesOf(result.out);
        ASSERT_EQ(values.size(), row.dates.size()) << result.out;
        // The tolerance of 1e-9 day is about 86 microseconds. Doubles near 730000 lie about
        // 1.2e-10 apart, so it leaves room for a few steps of rounding while half a second, about
        // 5.8e-6 day, would still show.
        for (std::size_t i = 0; i < values.size(); ++i)
            EXPECT_NEAR(values[i], serialDay(row.dates[i]), 1e-9) << "row " << i + 1;
    }
}

TEST_F(CsvDialect, GzipIsReadByItsFirstBytes) {
    // Run before the branch because both kinds of build are judged on this same result. The input
    // is still named in.csv, so nothing but its content marks it as gzip.
    const tembrax::testing::ChildRun result = run(kGzipped, {});
#if defined(ZORHOST_HAVE_ZLIB)
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(valuesOf(result.out),
              (std::vector<double>{serialDay({2000, 1, 1}), serialDay({1999, 12, 31})}));
    // Two members, one after another, are the text of both.
    const tembrax::testing::ChildRun twice = run(kGzipped + kGzipped, {"--no-header", "--nan-on-error"});
    EXPECT_EQ(twice.status, 0);
    EXPECT_EQ(valuesOf(twice.out).size(), 6u);
    // Thirty bytes reach past gzip's ten-byte header but stop inside the compressed data, so the
    // stream starts well and then runs out.
    const tembrax::testing::ChildRun cut = run(kGzipped.substr(0, 30), {});
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("gzip stream ends early"), std::string::npos) << cut.err;
    // The header and the first two bytes of data stay, the next 20 bytes are overwritten, and the
    // rest follows from byte 32. The length is unchanged, so the fault is damage and not an early
    // end.
    const tembrax::testing::ChildRun damaged =
        run(kGzipped.substr(0, 12) + std::string(20, '\xff') + kGzipped.substr(32), {});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_NE(damaged.err.find("gzip stream is damaged"), std::string::npos) << damaged.err;
#else
    // A build without zlib must still recognise the file and refuse it with a reason, not try to
    // read the bytes as CSV.
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("built without zlib"), std::string::npos) << result.err;
#endif
}

TEST_F(CsvDialect, FilesItCannotReadAreRefusedSayingWhy) {
    struct Row {
        const char* name;
        std::string file;
        std::vector<std::string> options;
        // Only a part of the error text, since what stands before it, such as the file's path,
        // differs from run to run. Where it starts with a colon it gives the line and the column,
        // both counted from 1.
        std::string message;  // what standard error holds
    };
    const Row rows[] = {
        {"a date string is a calendar date", "2000-02-29\n2001-02-29\n", {},
         ":2:1: field 1: no such date: '2001-02-29'"},
        {"UTF-16 with its mark", std::string("\xff\xfe" "2\0000\0", 6), {}, "is UTF-16 text"},
        {"UTF-16 without one", std::string("2\0000\0,\0", 6), {}, "as UTF-16 text does"},
        {"CR alone", "2000,1,1\r2000,1,2\r", {}, "its lines end in CR alone"},
        {"column 0", "2000,1,1,5,6\n", {"--columns", "0,5,6"}, "column numbers start at 1"},
        {"a quote never closed", "n,y,m,d\n\"open,2000,1,1\n2000,1,1\n", {"--columns", "2,3,4"},
         ":2:1: a quoted field without its closing quote"},
        {"a quote inside a field", "n,y,m,d\nab\"c,2000,1,1\n", {"--columns", "2,3,4"},
         ":2:3: a quote inside a field that does not start with one"},
        {"text after a closing quote", "n,y,m,d\n\"a\nb\"c,2000,1,1\n", {"--columns", "2,3,4"},
         ":3:3: text after the closing quote of a field"},
        {"a name in the place of another value", "day,b,c\n1,2,2000\n", {"--columns", "day,b,c"},
         "column 'day' (field 1) is picked where the year goes"},
        {"a header of no date, never read by place", "first,second,third\n2000,1,1\n", {},
         ":1:1: the header names no date column: 'first', 'second', 'third'"},
        {"numbers that are not a calendar date", "2001,2,29\n", {},
         ":1:8: field 3: no day 29 in month 2 of 2001: it has days 1 to 28 (--roll"},
        {"a time named in part", "year,month,day,hour\n2000,1,1,6\n", {}, "but no minute or second"},
        {"two columns of one name but for case", "year,Year,month,day\n1999,2000,1,1\n",
         {"--columns", "YEAR,month,day"}, "'year' and 'Year': write the name exactly"},
        {"a time before its date", "t,date\n12:00,2000-01-01\n", {"--columns", "t,date"},
         "field 1: a time of day, which only a date alone comes before"},
        {"blanks without the option", "2000 1 1\n", {}, "--delimiter space parts fields at blanks"},
        {"fewer fields than the header names", "year,month,day\n2000,1\n", {},
         ":2:1: 2 fields where the header (line 1) has 3 names, with ',' as the delimiter"},
        {"a bad field between tabs", "2000\t1\t1\n2000\tx\t1\n", {},
         ":2:6: field 2: not a number: 'x'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const tembrax::testing::ChildRun result = run(row.file, row.options);
        EXPECT_EQ(result.status, 1);
        // Nothing may be printed before the refusal, even when earlier records were good: in the
        // first row 2000-02-29 is a real date, yet the bad second line leaves the output empty.
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(row.message), std::string::npos) << result.err;
    }
}

TEST_F(CsvDialect, AppendKeepsTheByteOrderMarkAndLineEnds) {
    // Both days are at midnight, so their serial numbers are whole and the cast loses nothing:
    // 730486 and 730487.
    const std::string day1 = std::to_string(int(serialDay({2000, 1, 1})));
    const std::string day2 = std::to_string(int(serialDay({2000, 1, 2})));
    struct Row {
        const char* name;
        std::string file;
        std::string out;
    };
    // The new column uses the file's own delimiter and line ending. In the second row the CR LF
    // lies inside quotes, so it is kept as text while the records go on ending in LF.
    const Row rows[] = {
        {"a mark, CRLF and no last line end", "\xef\xbb\xbfy,m,d\r\n2000,1,1\r\n\"2000\",1,2",
         "\xef\xbb\xbfy,m,d,serial_day\r\n2000,1,1," + day1 + "\r\n\"2000\",1,2," + day2},
        {"LF, and a record of two lines", "n;y;m;d\n\"a\r\nb\";2000;1;1\n",
         "n;y;m;d;serial_day\n\"a\r\nb\";2000;1;1;" + day1 + "\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const tembrax::testing::ChildRun result = run(row.file, {"--append", "--columns", "y,m,d"});
        EXPECT_EQ(result.status, 0) << result.err;
        // Compared byte for byte, so the mark, the quotes as written and a missing last line end
        // must all come through unchanged.
        EXPECT_EQ(result.out, row.out);
    }
}


// The values of each output line, apart by commas: NaN as nullopt.
std::vector<std::optional<double>> cellsOf(const std::string& out) {
    // Several dates a record come out side by side, so the cells run along each line and then on
    // to the next, the order in which the tables list their dates.
    std::vector<std::optional<double>> cells;
    std::string cell;
    // A cell is stored when the comma or newline after it is met, so the output has to end in a
    // newline for its last value to count. An empty cell would make stod throw.
    for (const char c : out) {
        if (c != ',' && c != '\n') {
            cell += c;
            continue;
        }
        // Only this exact spelling is a missing value here; anything else must parse as a number.
        if (cell == "NaN")
            cells.push_back(std::nullopt);
        else
            cells.push_back(std::stod(cell));
        cell.clear();
    }
    return cells;
}

// The exports people have, each with its verdict: its dates (nullopt for a
// missing one, written as NaN and counted), or a refusal that names the fix.
TEST_F(CsvDialect, ExportsAreReadRightOrRefusedNamingTheFix) {
    using Dates = std::vector<std::optional<Instant>>;
    // Empty dates mean that the file must be refused and err is part of the reason. Otherwise it
    // must be read, and an empty err then means that nothing at all may be written to standard
    // error.
    struct Row {
        const char* name;
        std::string file;
        std::vector<std::string> options;
        Dates dates;      // when it is read
        std::string err;  // what standard error holds (with dates, the count of missing ones)
    };
    const Instant jan5{2024, 1, 5};
    // With two --columns options each record gives two values: the row of orders and shipments
    // expects 5 January and a missing date, then 6 and 9 January. In the row of zones 10:00:00
    // +0100 is 09:00 UTC, and 24:00:00 on 4 January is midnight on the 5th.
    const Row rows[] = {
        // Measurements are never hour, minute and second; names pick the fields.
        {"one date among measurements", "date,temp,humidity,wind\n2024-01-05,3,80,12\n", {}, {jan5}, ""},
        {"short names in another order", "D,M,Y\n5,1,2024\n", {}, {jan5}, ""},
        {"names of its own language", "Tag;Monat;Jahr\n5;1;2024\n", {}, {},
         "the header names no date column: 'Tag', 'Monat', 'Jahr'; if 'Jahr' is the year"},
        {"names of its own language, picked", "Tag;Monat;Jahr\n5;1;2024\n",
         {"--columns", "Jahr,Monat,Tag"}, {jan5}, ""},
        {"a date beside numbers, no header", "2024-01-05,3,80,12\n", {}, {},
         "--columns 1 picks the date alone"},
        // A first record with no data is data, whatever its field count.
        {"a first record of commas", ",,\n2024,1,5\n", {}, {std::nullopt, jan5}, "1 missing date"},
        {"a first record of NA", "NA,NA,NA\n2024,1,5\n", {}, {std::nullopt, jan5}, "1 missing date"},
        {"a first record of null", "null,null,null\n2024,1,5\n", {}, {std::nullopt, jan5},
         "1 missing date"},
        {"a first record of empty quotes", "\"\",\"\",\"\"\n2024,1,5\n", {}, {std::nullopt, jan5},
         "1 missing date"},
        {"a first record of fewer commas", ",\n2024,1,5\n", {}, {std::nullopt, jan5}, "1 missing date"},
        {"a first value NA, no header", "NA\n2024-01-05\n", {}, {std::nullopt, jan5}, "1 missing date"},
        // Missing values anywhere: NaN, counted, exit 0.
        {"an order not yet shipped first",
         "ordered_at,shipped_on\n2024-01-05,\n2024-01-06,2024-01-09\n",
         {"--columns", "ordered_at", "--columns", "shipped_on"},
         {jan5, std::nullopt, Instant{2024, 1, 6}, Instant{2024, 1, 9}}, "1 missing date"},
        {"two dates in one list", "ordered_at,shipped_on\n2024-01-05,N/A\n",
         {"--columns", "ordered_at;shipped_on"}, {jan5, std::nullopt}, "1 missing date"},
        {"blanks and NA further on", "year,month,day\n2024,1,5\n2024,,5\nNA,1,5\n2024,1,-\n", {},
         {jan5, std::nullopt, std::nullopt, std::nullopt}, "3 missing dates"},
        {"a missing value of one's own", "year,month,day\n2024,1,5\n2024,?,5\n",
         {"--missing", "?"}, {jan5, std::nullopt}, "1 missing date"},
        {"two date columns, found", "ordered_at,shipped_on\n2024-01-05,\n2024-01-06,2024-01-09\n", {}, {},
         "give --columns ordered_at --columns shipped_on"},
        // What spreadsheets, loggers and databases write.
        {"a last line of commas", "year,month,day\n2024,1,5\n,,\n", {}, {jan5, std::nullopt},
         "1 missing date"},
        {"a delimiter after every field", "year,month,day,\n2024,1,5,\n", {}, {jan5}, ""},
        {"comments, refused", "# logger 7\nyear,month,day\n2024,1,5\n", {}, {},
         "--comment '#' passes over such lines"},
        {"comments", "# logger 7\nyear,month,day\n# paused\n2024,1,5\n", {"--comment", "#"}, {jan5}, ""},
        {"a units row, refused", "time,temp\nISO 8601,C\n2024-01-05T10:00,3\n", {}, {},
         "--skip-rows 1 passes over it"},
        {"a units row", "time,temp\nISO 8601,C\n2024-01-05T10:00,3\n", {"--skip-rows", "1"},
         {Instant{2024, 1, 5, 10}}, ""},
        {"a zone after a space", "ts\n2024-01-05 10:00:00 UTC\n2024-01-05 10:00:00 +0100\n"
                                 "2024-01-05 10:00:00 -01:30\n2024-01-05 10:00:00 Z\n",
         {"--columns", "ts"},
         {Instant{2024, 1, 5, 10}, Instant{2024, 1, 5, 10, 0, 0, 60}, Instant{2024, 1, 5, 10, 0, 0, -90},
          Instant{2024, 1, 5, 10}},
         ""},
        // Numbers are a calendar date, unless the module is to roll them.
        {"a day past the month's end", "2023,2,29\n", {}, {}, "no day 29 in month 2 of 2023"},
        {"a day past the month's end, rolled", "2023,2,29\n", {"--roll"}, {Instant{2023, 3, 1}}, ""},
        {"24:00:00", "2024,1,4,24,0,0\n", {}, {Instant{2024, 1, 5}}, ""},
        {"a measurement as a minute", "2024,1,5,3,80,12\n", {}, {}, "80 is not a minute"},
        // Messages that say what to do.
        {"a misspelt column", "year,month,day\n2024,1,5\n", {"--columns", "yaer,month,day"}, {},
         "no column 'yaer' in the header: 'year', 'month', 'day'; did you mean 'year'?"},
        {"the delimiter named", "year;month;day\n2024;1\n", {}, {}, "with ';' as the delimiter"},
        {"a date a --columns", "a,b\n2024-01-05,2024-01-06\n", {"--columns", "a,b"}, {},
         "a date a --columns, as in --columns a --columns b"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const tembrax::testing::ChildRun result = run(row.file, row.options);
        // An empty err is found in any text, so this says nothing for rows that should be silent;
        // the stricter check further down covers them.
        EXPECT_NE(result.err.find(row.err), std::string::npos) << result.err;
        if (row.dates.empty()) {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "");
            continue;
        }
        ASSERT_EQ(result.status, 0) << result.err;
        if (row.err.empty()) {
            EXPECT_EQ(result.err, "");
        }
        const std::vector<std::optional<double>> cells = cellsOf(result.out);
        ASSERT_EQ(cells.size(), row.dates.size()) << result.out;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            // Missing values must stand in the same places, not only be equal in number. Being an
            // ASSERT, it also guards the dereference of the expected date below, which is made
            // only when the cell has a value.
            ASSERT_EQ(cells[i].has_value(), row.dates[i].has_value()) << "value " << i + 1;
            if (cells[i]) {
                EXPECT_NEAR(*cells[i], serialDay(*row.dates[i]), 1e-9) << "value " << i + 1;
            }
        }
    }
}

TEST_F(CsvDialect, ACommandLineSlipIsAnsweredWithTheFix) {
    const std::filesystem::path orders = dir_ / "orders.csv";
    // The stream is a temporary, closed and flushed at the end of this statement, so the file is
    // complete before the program opens it.
    std::ofstream(orders) << "year,month,day\n2024,1,5\n";
    struct Row {
        // The whole command line, module included. These rows don't go through run(), which adds
        // --csv by itself and would hide the slip in the first one.
        std::vector<std::string> args;
        std::string err;
    };
    const Row rows[] = {
        {{zorhost_run::kModule, orders.string()}, "did you mean --csv " + orders.string() + "?"},
        {{zorhost_run::kModule, "--csv", orders.string(), "--colums", "year,month,day"},
         "unknown option '--colums'; did you mean --columns?"},
        {{zorhost_run::kModule, "--csv", orders.string(), "--names", "a,b"},
         "--names gives 2 names for 1 date"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.err);
        const tembrax::testing::ChildRun result = zorhost_run::runHost(row.args);
        // Any failing status will do here, where the tests of file contents ask for exactly 1.
        EXPECT_NE(result.status, 0);
        EXPECT_NE(result.err.find(row.err), std::string::npos) << result.err;
    }
}

// Files made at random of what exports mix: headers of every kind, columns
// that are not dates, blanks, missing values, zones, delimiters, numbers
// that are no calendar date. Whatever zorhost makes of one, it never exits
// 0 with a number other than the one its maker meant.
TEST_F(CsvDialect, NeverExitsZeroWithAWrongNumber) {
    // ZORHOST_PROPERTY_SEED runs 2000 files from that seed instead.
    const char* const seed = std::getenv("ZORHOST_PROPERTY_SEED");
    // With a fixed seed each run makes the same files, so a failing trial can be repeated. How
    // std::shuffle uses the generator is left to the library, so another standard library may make
    // other files from one seed.
    std::mt19937 random(seed != nullptr ? unsigned(std::atoi(seed)) : 2027u);
    // Gives 0 to n - 1; n must be above zero, as it is the divisor. Each call moves the one
    // generator on, so adding or removing a draw changes every file made after it.
    const auto pick = [&](int n) { return int(random() % unsigned(n)); };
    const char delimiters[] = {',', ';', '\t', '|'};
    // Its eight entries, like the four delimiters above, are matched by the numbers given to
    // pick() further down; an entry added here is never drawn until that number grows too.
    const char* const missing[] = {"", "NA", "N/A", "NULL", "null", "NaN", "nan", "-"};
    // Counts the files that were read with exit 0. A refusal always passes the property, so
    // without a lower bound at the end a program that refused everything would pass too.
    int read = 0;
    for (int trial = 0; trial < (seed != nullptr ? 2000 : 160); ++trial) {
        SCOPED_TRACE(trial);
        const char delimiter = delimiters[pick(4)];
        // The date's form: numbers (3 or 6), an ISO date, a date and time, or a
        // date column and a time column; and how the header names it.
        const int form = pick(5);
        const int naming = pick(4);  // 0 no header, 1 long names, 2 short names, 3 unknown names
        std::vector<std::string> names;
        // The names are filled in even when no header is written, because their number is also the
        // number of values in the date.
        if (form == 0) names = naming == 2 ? std::vector<std::string>{"Y", "M", "D"}
                                           : std::vector<std::string>{"year", "month", "day"};
        if (form == 1) names = naming == 2 ? std::vector<std::string>{"yr", "mo", "dy", "hh", "mm", "ss"}
                                           : std::vector<std::string>{"Year", "Month", "Day", "Hour", "Minute", "Second"};
        if (form == 2 || form == 3) names = {naming == 2 ? "date" : "timestamp"};
        if (form == 4) names = {"date", "time"};
        // Names such as c0 and c1 say nothing of a date, so a file that has them must be refused
        // however good its data is.
        if (naming == 3)
            for (std::size_t i = 0; i < names.size(); ++i) names[i] = "c" + std::to_string(i);
        // Measurement columns around the date's, in a header alone.
        const int extra = naming == 0 ? 0 : pick(3);
        // Holds, for each column of the file, the index of the date value that goes there. The
        // header and the records are both built from it, so names and values stay in step.
        std::vector<int> order;  // -1 for a measurement
        for (std::size_t i = 0; i < names.size(); ++i) order.push_back(int(i));
        // A position from 0 up to the size, so a measurement can also come last. Putting one at
        // position 1 of 0, 1, 2 gives 0, -1, 1, 2 and the header year, temp, month, day.
        for (int i = 0; i < extra; ++i) order.insert(order.begin() + pick(int(order.size()) + 1), -1);
        // Only separate numbers under known names are shuffled, since there the names tell the
        // parts. A date and a time column keep their order, as a time before its date is refused.
        if (naming != 0 && naming != 3 && form <= 1 && pick(2) == 0)
            std::shuffle(order.begin(), order.end(), random);
        // A delimiter after each record, header included, so both have the same number of fields.
        const bool trailing = pick(4) == 0;
        const bool quoted = pick(4) == 0;

        std::string file;
        // Quotes inside the text aren't doubled, which holds as long as no name, value or missing
        // mark made here contains one.
        const auto field = [&](const std::string& text) {
            return quoted ? "\"" + text + "\"" : text;
        };
        const auto record = [&](const std::vector<std::string>& fields) {
            std::string line;
            for (std::size_t i = 0; i < fields.size(); ++i)
                line += (i > 0 ? std::string(1, delimiter) : "") + field(fields[i]);
            if (trailing) line += delimiter;
            return line + "\n";
        };
        if (naming != 0) {
            std::vector<std::string> header;
            for (const int i : order) header.push_back(i < 0 ? "temp" : names[std::size_t(i)]);
            file += record(header);
        }
        // What the output should hold, value by value. Every line written below has to add to it
        // exactly when zorhost is expected to give a value for that line.
        std::vector<std::optional<Instant>> truth;
        // Set once a record with all its values present names a day that doesn't exist; exit 0 is
        // then wrong for the whole file.
        bool calendarFault = false;
        const int records = 1 + pick(12);
        for (int r = 0; r < records; ++r) {
            if (pick(8) == 0) {
                // A blank line; among the data of one column, a missing value.
                file += "\n";
                // With several columns a blank line adds nothing. With a single one it is an empty
                // value, but only once a header or an earlier record has started the data.
                if (names.size() + std::size_t(extra) == 1 && (naming != 0 || !truth.empty()))
                    truth.push_back(std::nullopt);
            }
            // Years run from 1900 to 2149, and days stop at 28 so the date exists in every month.
            // Braces evaluate the draws from left to right, which keeps the files the same for one
            // seed.
            Instant t{1900 + pick(250), 1 + pick(12), 1 + pick(28), pick(24), pick(60), double(pick(60))};
            // These forms write no time, so the expected instant has to be midnight.
            if (form == 0 || form == 2) t.hour = t.minute = 0, t.second = 0;
            std::vector<std::string> values;
            bool noSuchDate = false;
            char text[64];
            switch (form) {
                case 0:
                case 1: {
                    // One record in ten gets a day from 29 to 32. Some of these exist, such as 29
                    // January, and are then expected as they stand; 32 never does.
                    const int day = pick(10) == 0 ? 29 + pick(4) : t.day;  // perhaps no such day
                    const bool exists = (year{t.year} / t.month / day).ok();
                    // A day that doesn't exist is still written to the file, but the expected
                    // instant keeps its valid one, so serialDay() is never given an impossible
                    // date.
                    if (exists) t.day = day;
                    noSuchDate = !exists;
                    const int parts[6] = {t.year, t.month, day, t.hour, t.minute, int(t.second)};
                    for (int v = 0; v < (form == 0 ? 3 : 6); ++v) values.push_back(std::to_string(parts[v]));
                    break;
                }
                case 2:
                    std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.year, t.month, t.day);
                    values.push_back(text);
                    break;
                case 3: {
                    const int zone = pick(4);
                    // Whole hours from -12 to 14. The other three kinds, no zone, UTC and Z, all
                    // mean an offset of 0.
                    t.offsetMinutes = zone == 2 ? 60 * (pick(27) - 12) : 0;
                    std::snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d%s", t.year, t.month,
                                  t.day, pick(2) ? 'T' : ' ', t.hour, t.minute, int(t.second),
                                  zone == 0 ? "" : zone == 1 ? " UTC" : zone == 3 ? "Z" : "");
                    // Copied out before the buffer is used again for the offset, which is then
                    // added after a blank, as in 2024-01-05 10:00:00 -05:00.
                    std::string stamp = text;
                    if (zone == 2) {
                        std::snprintf(text, sizeof text, " %c%02d:00", t.offsetMinutes < 0 ? '-' : '+',
                                      std::abs(t.offsetMinutes) / 60);
                        stamp += text;
                    }
                    values.push_back(stamp);
                    break;
                }
                case 4:
                    std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.year, t.month, t.day);
                    values.push_back(text);
                    std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.hour, t.minute, int(t.second));
                    values.push_back(text);
                    break;
            }
            bool gone = false;
            if (pick(6) == 0) {
                // Only one of the date's own values is replaced, never a measurement, so the
                // expected result is a missing date whichever part it hits.
                values[std::size_t(pick(int(values.size())))] = missing[pick(8)];
                gone = true;
            }
            std::vector<std::string> fields;
            // Puts the values into the columns' order and fills each measurement with a number
            // from 0 to 99, many of which could pass for a month, a day or an hour.
            for (const int i : order) fields.push_back(i < 0 ? std::to_string(pick(100)) : values[std::size_t(i)]);
            file += record(fields);
            // A date with a value missing is NaN, whatever the others say.
            calendarFault = calendarFault || (noSuchDate && !gone);
            // A file of one column without a header starts with its first
            // line that is not blank: an empty value before it is no record.
            const bool blankLine = fields.size() == 1 && fields[0].empty() && !quoted && !trailing;
            // The line is already in the file; only the expected value is left out. Quotes or a
            // trailing delimiter would make the line more than blank, and it would count.
            if (blankLine && naming == 0 && truth.empty()) continue;
            truth.push_back(gone ? std::nullopt : std::optional<Instant>(t));
        }
        // A file with no value at all says nothing of its dates.
        if (std::none_of(truth.begin(), truth.end(), [](const auto& t) { return t.has_value(); }))
            continue;
        // No options, so header, delimiter and columns all have to be worked out from the file.
        const tembrax::testing::ChildRun result = run(file, {});
        if (result.status != 0) {
            // Refusing is allowed for any file, even a good one, but never without a reason on
            // standard error. The file's text is added to the failure so it can be tried by hand.
            EXPECT_NE(result.err, "") << result.status << "\n" << file;
            continue;
        }
        ++read;
        // Read: every value is the one meant, and nothing that was no
        // calendar date got through.
        EXPECT_FALSE(calendarFault) << file;
        EXPECT_NE(naming, 3) << file;
        const std::vector<std::optional<double>> cells = cellsOf(result.out);
        // Sizes are compared first, since one record dropped or added would set every later value
        // against the wrong date.
        ASSERT_EQ(cells.size(), truth.size()) << file << result.out;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            ASSERT_EQ(cells[i].has_value(), truth[i].has_value()) << file << "value " << i + 1;
            if (cells[i]) {
                EXPECT_NEAR(*cells[i], serialDay(*truth[i]), 1e-9) << file << "value " << i + 1;
            }
        }
    }
    // The files are mostly of the kinds that read: the property was tried.
    EXPECT_GT(read, 60);
}

}  // namespace
