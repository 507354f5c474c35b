// cli_test.cpp - the command-line host: its literal and CSV readers and its
// number printing directly, then the built zorhost program end to end.

#if defined(_WIN32)
#include <process.h>
#define getpid _getpid
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "csv.h"
#include "whole_csv.h"
#include "literal.h"
#include "number.h"
#include "output.h"
#include "program_runner.h"
#include "progress.h"
#include "support/module/bits.h"
#include "support/module/expect.h"
#include "support/process/child_process.h"
#include "text.h"

namespace {

namespace cli = zorhost::cli;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using tembrax::testing::sameBits;

void expectDoubleArray(const kwHandle* array, int rows, int cols,
                       const std::vector<double>& columnMajor) {
    EXPECT_TRUE(tembrax::testing::gives(array, tembrax::testing::Expected::result(rows, cols, columnMajor)));
}

// Literals

TEST(CliLiteral, NumbersAndMatricesGiveDoubleArrays) {
    struct Row {
        const char* text;
        int rows, cols;
        std::vector<double> values;  // column-major
    };
    const Row rows[] = {
        {"0", 1, 1, {0.0}},
        {"-5", 1, 1, {-5.0}},
        {"+2.5", 1, 1, {2.5}},
        {"1e3", 1, 1, {1000.0}},
        {"-2.5E-3", 1, 1, {-0.0025}},
        {".5", 1, 1, {0.5}},
        {"5.", 1, 1, {5.0}},
        {"-0", 1, 1, {-0.0}},
        {"0.1", 1, 1, {0.1}},
        {"NaN", 1, 1, {kNaN}},
        {"nan", 1, 1, {kNaN}},
        {"Inf", 1, 1, {kInf}},
        {"-Inf", 1, 1, {-kInf}},
        {"+INF", 1, 1, {kInf}},
        {"  7 ", 1, 1, {7.0}},
        // Ties round to even; the extremes of the doubles, and zeros.
        {"9007199254740993", 1, 1, {9007199254740992.0}},
        {"0.30000000000000004", 1, 1, {0.30000000000000004}},
        {"123456789012345", 1, 1, {123456789012345.0}},
        {"1234567.12345678", 1, 1, {1234567.12345678}},
        {"-0.0", 1, 1, {-0.0}},
        {"0e999999999999999999999", 1, 1, {0.0}},
        {"1.7976931348623157e308", 1, 1, {std::numeric_limits<double>::max()}},
        {"4.9e-324", 1, 1, {std::numeric_limits<double>::denorm_min()}},
        {"[]", 0, 0, {}},
        {"[  ]", 0, 0, {}},
        {"[2000 1 1; 2001 2 3]", 2, 3, {2000, 2001, 1, 2, 1, 3}},
        {"[1,2,3]", 1, 3, {1, 2, 3}},
        {"[ 1 , 2,3 ]", 1, 3, {1, 2, 3}},
        {"[1;2;3]", 3, 1, {1, 2, 3}},
        {"[1\t2;3 4]", 2, 2, {1, 3, 2, 4}},
        {"[-1 -2]", 1, 2, {-1, -2}},
        {"[NaN Inf -Inf 1e3 2E-1]", 1, 5, {kNaN, kInf, -kInf, 1000, 0.2}},
        {"[7]", 1, 1, {7}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        kw::Array array = cli::parseLiteral(row.text);
        expectDoubleArray(array.get(), row.rows, row.cols, row.values);
    }
}

TEST(CliLiteral, QuotedTextGivesTextArrays) {
    struct Row {
        const char* text;
        int rows, cols;
        std::u16string chars;
    };
    const Row rows[] = {
        {"'abc'", 1, 3, u"abc"},
        {"''", 0, 0, u""},
        {"'it''s'", 1, 4, u"it's"},
        {"''''", 1, 1, u"'"},
        {"' '", 1, 1, u" "},
        {"'[1 2]'", 1, 5, u"[1 2]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        kw::Array array = cli::parseLiteral(row.text);
        EXPECT_FALSE(kwIsDouble(array.get()));
        EXPECT_EQ(kwGetM(array.get()), row.rows);
        EXPECT_EQ(kwGetN(array.get()), row.cols);
        const std::vector<char16_t> codes = kw::textOf(array.get());
        EXPECT_EQ(std::u16string(codes.begin(), codes.end()), row.chars);
    }
}

TEST(CliLiteral, MalformedLiteralsAreRejectedSayingWhy) {
    struct Row {
        const char* text;
        const char* messagePart;
    };
    const Row rows[] = {
        {"", "empty argument"},
        {"   ", "empty argument"},
        {"abc", "not a number, matrix or text: 'abc'"},
        {"1e", "not a number"},
        {"1.2.3", "not a number"},
        {"--5", "not a number"},
        {"+-5", "not a number"},
        {"-", "not a number"},
        {"0x10", "not a number"},
        {"infinity", "not a number"},
        {"nan(1)", "not a number"},
        {"1 2", "not a number"},
        {"--csv", "not a number"},
        {"[1 2", "no closing ']'"},
        {"[1 2]3", "no closing ']'"},
        {"[1 2; 3]", "row 2 has 1 element but row 1 has 2"},
        {"[1 2 3; 4 5]", "row 2 has 2 elements but row 1 has 3"},
        {"[1; 2 3]", "row 2 has 2 elements but row 1 has 1"},
        {"[1 2;]", "row 2 is empty"},
        {"[;1]", "row 1 is empty"},
        {"[1,,2]", "comma"},
        {"[,1]", "comma"},
        {"[1,]", "comma"},
        {"[1 - 2]", "element '-' is not a number"},
        {"[a]", "element 'a' is not a number"},
        {"[[1]]", "element '[1]' is not a number"},
        {"['a']", "is not a number"},
        {"'abc", "no closing quote"},
        {"'", "no closing quote"},
        {"'a'b'", "written twice"},
        {"'''", "written twice"},
        // Inf and 0 have literals: a decimal beyond the doubles is a slip.
        {"1e400", "number '1e400' is beyond the range of a double"},
        {"-1.8e308", "beyond the range of a double"},
        {"123456789e999999999999999999999", "beyond the range of a double"},
        {"1e-400", "beyond the range of a double"},
        {"-0.00002e-320", "beyond the range of a double"},
        {"[1 1e999 2]", "matrix element '1e999' is beyond the range of a double"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        try {
            cli::parseLiteral(row.text);
            ADD_FAILURE() << "accepted";
        } catch (const cli::LiteralError& error) {
            EXPECT_NE(std::string(error.what()).find(row.messagePart), std::string::npos)
                << error.what();
        }
    }
}

// Number printing

TEST(CliNumberFormat, PrintsShortestFormsAndHostSpellings) {
    struct Row {
        double value;
        const char* text;
    };
    const Row rows[] = {
        {730486, "730486"},   {730486.5, "730486.5"}, {0.1, "0.1"},     {-0.0, "-0"},
        {1e21, "1e+21"},      {5e-324, "5e-324"},     {kNaN, "NaN"},    {-kNaN, "NaN"},
        {kInf, "Inf"},        {-kInf, "-Inf"},
        // Plain notation from 1e-5 up to 1e16, exponent form outside it.
        {800000, "800000"},   {730000, "730000"},     {-3.5e15, "-3500000000000000"},
        {1e16, "1e+16"},      {1e-5, "0.00001"},      {9.5e-6, "9.5e-06"},
        {0.1 + 0.2, "0.30000000000000004"}, {-1.5e-05, "-0.000015"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(cli::formatNumber(row.value), row.text);
    }
}

TEST(CliNumberFormat, EveryDoubleReadsBackToTheSameBits) {
    // Random bit patterns cover subnormals, huge exponents and NaNs alike.
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 200000; ++i) {
        const double value = std::bit_cast<double>(random());
        const std::string text = cli::formatNumber(value);
        SCOPED_TRACE(text);
        const std::optional<double> back = cli::parseNumber(text);
        ASSERT_TRUE(back.has_value());
        ASSERT_TRUE(sameBits(*back, value));
    }
}

TEST(CliNumberFormat, DaysWithATimeOfDayPrintAsToCharsDoes) {
    // Whole and fractional values of every size the integer path takes,
    // against the standard library's shortest plain form.
    std::mt19937_64 random(7);
    for (int i = 0; i < 300000; ++i) {
        const int exponent = int(random() % 54);
        double value = std::ldexp(1.0 + double(random() >> 12) / 4503599627370496.0, exponent);
        if (i % 3 == 0) value = 700000 + double(random() % 100000) + double(random() % 86400) / 86400;
        if (i % 7 == 0) value = -value;
        char expected[64];
        char* end = std::to_chars(expected, expected + sizeof expected, value,
                                        std::chars_format::fixed).ptr;
        if (std::fabs(value) >= 1e16) continue;
        ASSERT_EQ(cli::formatNumber(value), std::string(+expected, end)) << i;
    }
}

// Number and date reading

TEST(CliNumberRead, ShortDecimalsReadAsFromCharsReadsThem) {
    // Every digit count around the eight-digit words and the 15-digit limit,
    // with and without sign and point, and something after the digits.
    std::mt19937_64 random(11);
    for (int i = 0; i < 200000; ++i) {
        std::string text = i % 3 == 0 ? "-" : "";
        const int digits = 1 + int(random() % 20);
        const int point = int(random() % (digits + 2)) - 1;  // -1: none
        for (int d = 0; d < digits; ++d) {
            if (d == point) text += '.';
            text += char('0' + random() % 10);
        }
        const std::string padded = text + (i % 2 == 0 ? ",12345678" : "");
        SCOPED_TRACE(padded);
        double expected = 0;
        std::from_chars(text.data(), text.data() + text.size(), expected);
        const std::optional<double> whole = cli::parseNumber(text);
        ASSERT_TRUE(whole.has_value());
        ASSERT_TRUE(sameBits(*whole, expected));
        double value = 0;
        const char* first = padded.data();
        const char* stop = cli::readShortDecimal(first, first + padded.size(),
                                                 first + padded.size(), value);
        if (stop == nullptr) continue;  // left to the general reader
        ASSERT_EQ(stop, first + text.size());
        ASSERT_TRUE(sameBits(value, expected));
    }
}

TEST(CliNumberRead, DigitRunsInAWordGiveTheirCountAndValue) {
    // Every run of up to four digits (the short way), leading zeros
    // included, then runs of five to eight, each followed by each kind of
    // byte that can end one, including those just past '0' and '9'.
    std::vector<std::string> runs;
    for (int count = 1; count <= 4; ++count) {
        int limit = 1;
        for (int d = 0; d < count; ++d) limit *= 10;
        for (int v = 0; v < limit; ++v) {
            std::string run = std::to_string(v);
            runs.push_back(std::string(std::size_t(count) - run.size(), '0') + run);
        }
    }
    std::mt19937_64 random(12);
    for (int i = 0; i < 100000; ++i) {
        std::string run;
        for (int d = 0, count = 5 + int(random() % 4); d < count; ++d) run += char('0' + random() % 10);
        runs.push_back(run);
    }
    for (const std::string& run : runs) {
        for (const char after : {',', '\n', '\r', '.', '/', ':', 'e', '\0', '\xff'}) {
            std::string text = run + after + "12345678";
            const cli::DigitRun got = cli::readDigits(text.data());
            const std::size_t count = std::min<std::size_t>(run.size(), 8);
            ASSERT_EQ(got.count, int(count)) << text;
            ASSERT_EQ(got.value, std::stoul(run.substr(0, count))) << text;
        }
    }
    for (const char first : {',', '/', ':', '-', ' '})
        EXPECT_EQ(cli::readDigits((std::string(1, first) + "1234567").data()).count, 0);
    EXPECT_EQ(cli::readDigits("123456789").value, 12345678u);
}

TEST(CliNumberRead, IsoDatesGiveTheirFields) {
    struct Row {
        const char* text;
        cli::DateStatus status;
        bool hasTime;
        std::vector<double> fields;
    };
    using S = cli::DateStatus;
    const Row rows[] = {
        {"2000-01-01", S::ok, false, {2000, 1, 1, 0, 0, 0}},
        {"2000-02-29", S::ok, false, {2000, 2, 29, 0, 0, 0}},
        {"0000-12-31", S::ok, false, {0, 12, 31, 0, 0, 0}},
        {"2000-01-01T12:30:15", S::ok, true, {2000, 1, 1, 12, 30, 15}},
        {"2000-01-01 23:59", S::ok, true, {2000, 1, 1, 23, 59, 0}},
        {"2000-01-01T00:00:59.25", S::ok, true, {2000, 1, 1, 0, 0, 59.25}},
        {"1900-02-29", S::noSuchDate, false, {}},
        {"2001-02-29", S::noSuchDate, false, {}},
        {"2000-13-01", S::noSuchDate, false, {}},
        {"2000-00-10", S::noSuchDate, false, {}},
        {"2000-04-31", S::noSuchDate, false, {}},
        {"2000-01-01T24:00", S::noSuchDate, true, {}},
        {"2000-01-01T12:60", S::noSuchDate, true, {}},
        {"2000-01-01T12:00:60", S::noSuchDate, true, {}},
        {"2000-1-1", S::notADate, false, {}},
        {"2000/01/01", S::notADate, false, {}},
        {"2000-01-01Z", S::notADate, false, {}},
        {"2000-01-01T12", S::ok, true, {2000, 1, 1, 12, 0, 0}},
        {"2000-01-01T12:00:", S::notADate, false, {}},
        {"2000-01-01T12:00:00.", S::notADate, false, {}},
        {"2000-01-01T12:00:00+01:0", S::notADate, false, {}},
        {"20000-01-01", S::notADate, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        double fields[6] = {};
        bool hasTime = false;
        ASSERT_EQ(cli::readDate(row.text, fields, hasTime), row.status);
        if (row.status != S::ok) continue;
        EXPECT_EQ(hasTime, row.hasTime);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(fields[i], row.fields[i]) << "field " << i;
    }
}

TEST(CliText, EchoedTextIsCutAndEscaped) {
    struct Row {
        std::string text;
        std::string shown;
    };
    const Row rows[] = {
        {"abc", "'abc'"},
        {std::string("a\0b\x7f", 4), "'a\\x00b\\x7f'"},
        {"\xef\xbb\xbf" "2000", "'\\xef\\xbb\\xbf2000'"},
        {"\xc2\x85x", "'\\xc2\\x85x'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
        {"\xff\xc3", "'\\xff\\xc3'"},
        {"\xed\xa0\x80", "'\\xed\\xa0\\x80'"},
        {std::string(41, 'x'), "'" + std::string(40, 'x') + "...' (41 bytes)"},
        {std::string(1 << 20, '7'), "'" + std::string(40, '7') + "...' (1048576 bytes)"},
        // Cut at a character's edge, never inside one.
        {std::string(39, 'x') + "\xc3\xa9" + "yy", "'" + std::string(39, 'x') + "...' (43 bytes)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shown);
        EXPECT_EQ(cli::quoted(row.text), row.shown);
    }
    EXPECT_EQ(cli::columnAfter("a\xc3\xa9\t"), 4u);
}

TEST(CliProgress, LinesFitTheTerminalDroppingTheLastPiecesFirst) {
    const std::vector<std::string> pieces{"123456 rows", "42%", "1.50 million rows/s"};
    struct Row {
        std::size_t columns;
        std::string line;
    };
    const Row rows[] = {
        {0, "zorhost: 123456 rows, 42%, 1.50 million rows/s"},  // not known: 80
        {47, "zorhost: 123456 rows, 42%, 1.50 million rows/s"},  // 46, the last column spare
        {46, "zorhost: 123456 rows, 42%"},
        {26, "zorhost: 123456 rows, 42%"},
        {25, "zorhost: 123456 rows"},
        {21, "zorhost: 123456 rows"},
        {20, "123456 rows, 42%"},  // without the name
        {17, "123456 rows, 42%"},
        {16, "123456 rows"},
        {12, "123456 rows"},
        {8, "123456 "},  // cut
        {1, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.columns);
        EXPECT_EQ(cli::fitLine("zorhost: ", pieces, row.columns), row.line);
    }
    EXPECT_EQ(cli::fitLine("zorhost: ", {}, 80), "zorhost: ");
    EXPECT_EQ(cli::fitLine("zorhost: ", {}, 5), "zorh");
}

// CSV

TEST(CliCsv, DataLinesBecomeOneColumnMajorMatrix) {
    struct Row {
        const char* name;
        std::string_view text;
        int rows, cols;
        std::vector<double> values;
        cli::CsvOptions options = {};
    };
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
        kw::Array matrix = cli::parseCsv(row.text, "data.csv", row.options);
        expectDoubleArray(matrix.get(), row.rows, row.cols, row.values);
    }
}

TEST(CliCsv, BadLinesAreNamedByLineCharacterAndField) {
    struct Row {
        std::string text;
        std::string message;
        cli::CsvOptions options = {};
    };
    const Row rows[] = {
        {"2000,1,1\n2000,abc,1\n", "data.csv:2:6: field 2: not a number: 'abc'"},
        {"2000,1,x\r\n", "data.csv:1:8: field 3: not a number or a date: 'x'"},
        {"2000,  1 1,1\n", "data.csv:1:8: field 2: not a number or a date: '1 1'"},
        {std::string("1,2,3\0\n", 7), "data.csv:1:5: field 3: not a number or a date: '3\\x00'"},
        {"\n2000,1,1\n\n2000,1\n", "data.csv:4:7: 2 fields where line 2 has 3"},
        {"2000,1,1\n2000,1,1,5\n", "data.csv:2:10: 4 fields where line 1 has 3"},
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
        SCOPED_TRACE(row.message.substr(0, 80));
        try {
            cli::parseCsv(row.text, "data.csv", row.options);
            ADD_FAILURE() << "accepted";
        } catch (const cli::InputError& error) {
            EXPECT_EQ(std::string(error.what()).substr(0, row.message.size()), row.message);
        }
    }
}

TEST(CliCsv, WideLinesAreNamedWithTheirFieldCount) {
    std::string wide = "1";
    for (int i = 1; i < 500000; ++i) wide += ",1";
    try {
        cli::parseCsv(wide + "\n", "wide.csv");
        ADD_FAILURE() << "accepted";
    } catch (const cli::InputError& error) {
        EXPECT_EQ(std::string(error.what()).substr(0, 27), "wide.csv:1:1: 500000 fields");
    }
}

TEST(CliCsv, LinesAreCountedAndCutWhereALineEnds) {
    // Long enough for several words folded at once, with newlines thick and
    // thin, and every cut against a count a byte at a time.
    std::mt19937 random(7);
    for (const std::size_t size : {0u, 1u, 7u, 8u, 2039u, 2040u, 2041u, 5000u, 70000u}) {
        for (const unsigned every : {1u, 3u, 50u}) {
            std::string text(size, 'x');
            for (char& c : text)
                if (random() % every == 0) c = '\n';
            for (const std::size_t most : {std::size_t{0}, std::size_t{1}, std::size_t{255},
                                           std::size_t{2041}, std::numeric_limits<std::size_t>::max()}) {
                SCOPED_TRACE(std::to_string(size) + " bytes, 1 newline in " + std::to_string(every) +
                             ", at most " + std::to_string(most));
                std::size_t count = 0;
                std::size_t end = 0;
                while (end < text.size() && count < most) {
                    const std::size_t newline = std::min(text.find('\n', end), text.size() - 1);
                    end = newline + 1;
                    ++count;
                }
                const cli::Lines lines = cli::firstLines(text, most);
                EXPECT_EQ(lines.count, count);
                EXPECT_EQ(lines.end, end);
            }
        }
    }
}

// The program end to end

using Outcome = tembrax::testing::ChildRun;
using RunSetup = tembrax::testing::ChildSetup;

// Runs zorhost with args, input on its standard input.
Outcome runHost(const std::vector<std::string>& args, std::string_view input = {},
                const RunSetup& setup = {}) {
    return tembrax::testing::runChild(ZORHOST_PROGRAM, args, input, setup);
}

class CliProgram : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("cli_test." + std::to_string(getpid()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string file(const std::string& name, std::string_view contents) const {
        const std::filesystem::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << contents;
        return path.string();
    }

    std::filesystem::path dir_;
};

const std::string kModule = TEMBRAX_MODULE_FILE;

std::string contentsOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// After a failure that standard output cannot take back.
const std::string kIncomplete =
    "zorhost: standard output is incomplete: it holds the rows before the failure\n";

TEST_F(CliProgram, CallsPrintTheShapeThenEachRow) {
    struct Row {
        std::vector<std::string> args;
        const char* out;
    };
    const Row rows[] = {
        {{"2000", "[1 2 3]", "1"}, "1x3\n730486 730517 730546\n"},
        {{"[2000 2002 2004; 2001 2003 2005]", "[1;2]", "[1 2 3]"},
         "2x3\n730486 731217 731947\n730852 731582 732313\n"},
        {{"[2000 1 1; 2000 3 1]"}, "2x1\n730486\n730546\n"},
        {{"[2000,1,1,12,0,0]"}, "1x1\n730486.5\n"},
        {{"2000", "1", "1", "[0 6 12]", "0", "0"}, "1x3\n730486 730486.25 730486.5\n"},
        {{"-1", "1", "1"}, "1x1\n-364\n"},
        {{"2000", "1", "1", "0", "0", "1"}, "1x1\n730486.0000115741\n"},
        {{"NaN", "1", "-Inf"}, "1x1\nNaN\n"},
        {{"2000", "1", "Inf"}, "1x1\nInf\n"},
        {{"2000", "[]", "'abc'"}, "0x0\n"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args{kModule};
        args.insert(args.end(), row.args.begin(), row.args.end());
        SCOPED_TRACE(row.out);
        const Outcome run = runHost(args);
        EXPECT_EQ(run.out, row.out);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
    }
}

TEST_F(CliProgram, ModuleErrorIsItsMessageAloneWithStatusOne) {
    struct Row {
        std::vector<std::string> args;
        const char* err;
    };
    const Row rows[] = {
        {{}, "Expect one, three or six input arguments.\n"},
        {{"1", "2"}, "Expect one, three or six input arguments.\n"},
        {{"'abc'"}, "Argument must be double.\n"},
        {{"[1 2 3 4]"}, "Single argument should have three or six columns.\n"},
        {{"'x'", "[]", "1"}, "Arguments must be double.\n"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args{kModule};
        args.insert(args.end(), row.args.begin(), row.args.end());
        SCOPED_TRACE(row.err);
        const Outcome run = runHost(args);
        EXPECT_EQ(run.err, row.err);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.status, 1);
    }
}

TEST_F(CliProgram, UnloadableModulesAreReportedByName) {
    const std::string missing = (dir_ / "missing.so").string();
    const std::string notElf = file("text.so", "not a shared library\n");
    const struct {
        std::string module;
        const char* says;
    } cases[] = {
        {missing, "no such file"},
#if defined(_WIN32)
        {notElf, "not a PE file"},
#else
        {notElf, "not an ELF file"},
#endif
#if defined(_WIN32)
        {KW_LIBRARY_FILE, "has no zorFunction"},
#else
        {KW_LIBRARY_FILE, "it has thread-local storage"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        const Outcome run = runHost({c.module, "2000", "1", "1"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.module), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

TEST_F(CliProgram, CsvFromFileOrStandardInputPrintsOneValuePerLine) {
    const std::string dates = "2000,1,1\n2000,3,1\r\n\n2001, 1, 1\n";
    const char* expected = "730486\n730546\n730852\n";

    const Outcome fromFile = runHost({kModule, "--csv", file("dates.csv", dates)});
    EXPECT_EQ(fromFile.out, expected);
    EXPECT_EQ(fromFile.err, "");
    EXPECT_EQ(fromFile.status, 0);

    const Outcome fromStdin = runHost({kModule, "--csv", "-"}, dates);
    EXPECT_EQ(fromStdin.out, expected);
    EXPECT_EQ(fromStdin.status, 0);

    const Outcome withTime =
        runHost({kModule, "--csv", "-"}, "2000,1,1,6,0,0\r\n2000,1,1,1,30,0\r\n");
    EXPECT_EQ(withTime.out, "730486.25\n730486.0625\n");
    EXPECT_EQ(withTime.status, 0);

    const Outcome empty = runHost({kModule, "--csv", file("empty.csv", "")});
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "");
    EXPECT_EQ(empty.status, 0);

    // Not a date: the host says where, before the module sees it.
    const Outcome fourFields = runHost({kModule, "--csv", "-"}, "2000,1,1,0\n");
    EXPECT_EQ(fourFields.err.substr(0, 38), "zorhost: <stdin>:1:1: 4 fields, where ");
    EXPECT_EQ(fourFields.status, 1);
}

TEST_F(CliProgram, LargeCsvComesThroughWhole) {
    // Several megabytes each way: more than a pipe holds and more than one
    // output buffer, so every boundary is crossed. Day d of January 2000 is
    // 730485 + d, and the days run on past the month's end.
    constexpr int kLines = 300000;
    std::string input;
    for (int d = 1; d <= kLines; ++d) input += "2000,1," + std::to_string(d) + "\n";
    const Outcome run = runHost({kModule, "--csv", "-", "--roll"}, input);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");

    std::istringstream lines(run.out);
    std::string line;
    int d = 0;
    while (std::getline(lines, line)) {
        ++d;
        double value = 0.0;
        const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        ASSERT_TRUE(ec == std::errc() && end == line.data() + line.size()) << "line " << d;
        ASSERT_EQ(value, 730485.0 + d) << "line " << d;
    }
    EXPECT_EQ(d, kLines);
}

// --args reads the literals one a line, for calls longer than a command
// line can be on Windows (32,767 characters).
TEST_F(CliProgram, ArgumentsFromAFileCallAsOnTheCommandLine) {
    const Outcome small = runHost({kModule, "--args", file("call.txt", "2000\r\n[1 2 3]\n1")});
    EXPECT_EQ(small.out, "1x3\n730486 730517 730546\n");
    EXPECT_EQ(small.err, "");
    EXPECT_EQ(small.status, 0);

    constexpr int kDays = 20000;
    std::string days = "[";
    std::string expected = "1x" + std::to_string(kDays) + "\n";
    for (int d = 1; d <= kDays; ++d) {
        days += std::to_string(d) + (d < kDays ? " " : "]\n");
        expected += std::to_string(730485 + d) + (d < kDays ? " " : "\n");
    }
    ASSERT_GT(days.size(), 32767u);
    const Outcome fromStdin = runHost({kModule, "--args", "-"}, "2000\n1\n" + days);
    EXPECT_EQ(fromStdin.out, expected);
    EXPECT_EQ(fromStdin.status, 0);

    const Outcome error = runHost({kModule, "--args", file("two.txt", "2000\n1\n")});
    EXPECT_EQ(error.err, "Expect one, three or six input arguments.\n");
    EXPECT_EQ(error.status, 1);

    const Outcome badLiteral = runHost({kModule, "--args", file("bad.txt", "2000\n[1 2\n1\n")});
    EXPECT_NE(badLiteral.err.find("argument 2: "), std::string::npos) << badLiteral.err;
    EXPECT_EQ(badLiteral.status, 2);

    const std::string missing = (dir_ / "missing.txt").string();
    const Outcome absent = runHost({kModule, "--args", missing});
    EXPECT_NE(absent.err.find(missing), std::string::npos) << absent.err;
    EXPECT_EQ(absent.status, 1);
}

TEST_F(CliProgram, BadCsvInputNamesThePlace) {
    const std::string bad = file("bad.csv", "2000,1,1\n2000,1,1\n2000,1,1\n2000,abc,1\n");
    const Outcome badField = runHost({kModule, "--csv", bad});
    EXPECT_NE(badField.err.find(bad + ":4:6: field 2: not a number: 'abc'"), std::string::npos)
        << badField.err;
    EXPECT_EQ(badField.out, "");
    EXPECT_EQ(badField.status, 1);

    const std::string missing = (dir_ / "missing.csv").string();
    const Outcome absent = runHost({kModule, "--csv", missing});
    EXPECT_NE(absent.err.find(missing), std::string::npos) << absent.err;
    EXPECT_EQ(absent.status, 1);

    const Outcome directory = runHost({kModule, "--csv", dir_.string()});
    EXPECT_NE(directory.err.find(dir_.string()), std::string::npos) << directory.err;
    EXPECT_EQ(directory.status, 1);
}

TEST_F(CliProgram, MarkersAreListedFromTheModuleFile) {
    const Outcome run = runHost({"--markers", kModule});
    EXPECT_EQ(run.out, "100 1033 Quobel R11 native\n101 1033 not inlined\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);

    const std::string notElf = file("text.so", "not a shared library\n");
    const Outcome bad = runHost({"--markers", notElf});
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find(notElf), std::string::npos) << bad.err;
    EXPECT_EQ(bad.status, 1);

    // A library that is not a module has none, and that is an error.
    const Outcome none = runHost({"--markers", KW_LIBRARY_FILE});
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "zorhost: " + std::string(KW_LIBRARY_FILE) + " has no marker strings\n");
    EXPECT_EQ(none.status, 1);
}

TEST_F(CliProgram, WrongCommandLinesExitTwoWithoutCalling) {
    const std::vector<std::string> rows[] = {
        {},
        {"--bogus", kModule},
        {"--markers"},
        {"--markers", kModule, "extra"},
        {kModule, "--csv"},
        {kModule, "--csv", "a.csv", "b.csv"},
        {kModule, "--args"},
        {kModule, "--args", "a.txt", "b.txt"},
        {kModule, "--csv", "a.csv", "--csv", "b.csv"},
        {kModule, "--csv", "a.csv", "--bogus"},
        {kModule, "--append"},
        {kModule, "--csv", "a.csv", "--append=yes"},
        {kModule, "--csv", "a.csv", "--delimiter", "ab"},
        {kModule, "--csv", "a.csv", "--delimiter", "."},
        {kModule, "--csv", "a.csv", "--columns", "a,,b"},
        {kModule, "--csv", "a.csv", "--columns"},
        {kModule, "--csv", "a.csv", "--threads", "0"},
        {kModule, "--csv", "a.csv", "-o"},
        {"--csv", "a.csv"},
        {kModule, "2000", "[1 2", "1"},
        {kModule, "2000", "1", "x"},
        // A bad literal is caught before the module is looked for.
        {(dir_ / "missing.so").string(), "'open"},
    };
    for (const std::vector<std::string>& args : rows) {
        std::ostringstream name;
        for (const std::string& arg : args) name << arg << ' ';
        SCOPED_TRACE(name.str());
        const Outcome run = runHost(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("zorhost: "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("--help"), std::string::npos) << run.err;
    }
}

TEST_F(CliProgram, HelpDescribesEveryForm) {
    const Outcome run = runHost({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    for (const char* part : {"zorhost MODULE [ARG...]", "zorhost MODULE --csv FILE",
                             "zorhost MODULE --args FILE", "zorhost --markers MODULE",
                             "Exit status"})
        EXPECT_NE(run.out.find(part), std::string::npos) << part;
}

TEST_F(CliProgram, SlipsOnTheCommandLineGetAnswersThatHelp) {
    // Neither --help nor --version can be a literal, so either answers
    // wherever it stands.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{kModule, "--help"}, {kModule, "2000", "-h"}}) {
        const Outcome help = runHost(args);
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("Usage: zorhost MODULE [ARG...]"), std::string::npos);
    }
    const Outcome version = runHost({"--version"});
    EXPECT_EQ(version.out.substr(0, 8), "zorhost ");
    EXPECT_EQ(version.status, 0);

    const Outcome moduleForgotten = runHost({"--csv", "dates.csv"});
    EXPECT_EQ(moduleForgotten.err,
              "zorhost: --csv comes after the MODULE: zorhost MODULE --csv FILE\n"
              "Try 'zorhost --help'.\n");
    EXPECT_EQ(moduleForgotten.status, 2);

    // A literal's message, named by the argument it is.
    const Outcome beyond = runHost({kModule, "1e400", "1", "1"});
    EXPECT_NE(beyond.err.find("argument 1: number '1e400' is beyond the range of a double"),
              std::string::npos)
        << beyond.err;
    EXPECT_EQ(beyond.status, 2);
}

// zorhost with standard output or standard error of its own: a file, or a
// terminal.
#if !defined(_WIN32)
TEST_F(CliProgram, OutputThatCannotBeWrittenIsAnError) {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    const std::string dates = file("dates.csv", "2000,1,1\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {kModule, "--csv", dates}, {kModule, "2000", "1", "1"}}) {
        SCOPED_TRACE(args.back());
        const Outcome run = runHost(args, {}, {.standardOutput = full});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("zorhost: cannot write to standard output"), std::string::npos)
            << run.err;
        // Closed, standard output is not mistaken for the first file opened.
        const Outcome closed = runHost(args, {}, {.standardOutputClosed = true});
        EXPECT_EQ(closed.status, 1);
        EXPECT_EQ(closed.err, "zorhost: cannot write to standard output: it is closed\n");
    }
    close(full);
    // Nor is a closed standard input an empty one.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{kModule, "--csv", "-", "-o", (dir_ / "out.csv").string()},
          {kModule, "--args", "-"}}) {
        SCOPED_TRACE(args[1]);
        const Outcome closed = runHost(args, {}, {.standardInputClosed = true});
        EXPECT_EQ(closed.status, 1);
        EXPECT_EQ(closed.err, "zorhost: cannot read standard input: it is closed\n");
        EXPECT_FALSE(std::filesystem::exists(dir_ / "out.csv"));
    }
}

TEST_F(CliProgram, ProgressShowsOnATerminalOnlyFitsItAndEndsSayingWhatWasDone) {
    std::string input;
    std::string expected;
    for (int d = 1; d <= 200000; ++d) {
        input += "2000,1," + std::to_string(d) + "\n";
        expected += std::to_string(730485 + d) + "\n";
    }
    // The input pauses halfway, so that the job lasts more than a second.
    using std::chrono::milliseconds;
    // Each refresh is a carriage return, the line and an erase to its end;
    // one that fills the width would wrap, and the next return would leave
    // it standing on the line above. The last line ends the output, on a
    // line of its own (the terminal turns its LF into CR LF).
    const std::string erase = "\x1b[K";
    struct Row {
        unsigned short columns;
        const char* start;  // of every refresh and of the last line
        const char* shown;  // in every refresh
    };
    const Row rows[] = {{200, "zorhost: ", " MiB"}, {40, "zorhost: ", " rows"}, {12, "", " rows"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.columns);
        const Outcome terminal = runHost({kModule, "--csv", "-", "--nan-on-error", "--roll"}, input + "x\n",
                                         {.errorsOnTerminal = true,
                                          .terminalColumns = row.columns,
                                          .pauseHalfway = milliseconds(1500)});
        EXPECT_EQ(terminal.status, 0);
        EXPECT_EQ(terminal.out, expected + "NaN\n");
        const std::size_t last = terminal.err.rfind("\r" + erase);
        ASSERT_NE(last, std::string::npos) << terminal.err;
        std::size_t refreshes = 0;
        for (std::size_t at = terminal.err.find('\r'); at < last; at = terminal.err.find('\r', at)) {
            const std::size_t end = terminal.err.find(erase, at);
            ASSERT_LE(end, last) << terminal.err;
            const std::string line = terminal.err.substr(at + 1, end - at - 1);
            EXPECT_LT(line.size(), row.columns) << line;
            EXPECT_TRUE(line.starts_with(row.start)) << line;
            EXPECT_NE(line.find(row.shown), std::string::npos) << line;
            ++refreshes;
            at = end;
        }
        EXPECT_GE(refreshes, 1u) << terminal.err;
        // After the line is cleared: the bad line's report, then the last
        // line, which fits too.
        const std::string after = terminal.err.substr(last + 1 + erase.size());
        ASSERT_GE(after.size(), 2u) << after;
        EXPECT_EQ(after.substr(after.size() - 2), "\r\n");
        const std::size_t lastLine = after.rfind('\n', after.size() - 3) + 1;  // npos + 1 is 0
        const std::string done = after.substr(lastLine, after.size() - 2 - lastLine);
        EXPECT_LT(done.size(), row.columns) << done;
        EXPECT_TRUE(done.starts_with(row.start + std::string("200001 rows"))) << done;
        if (row.columns == 200) {
            EXPECT_NE(after.find("1 bad value written as NaN"), std::string::npos) << after;
            EXPECT_NE(done.find(" rows in "), std::string::npos) << done;
            EXPECT_NE(done.find(" s, 1 line as NaN, "), std::string::npos) << done;
            EXPECT_TRUE(done.ends_with(" million rows/s")) << done;
        }
    }

    // Nothing at all when standard error is not a terminal, and no last
    // line after a job that failed.
    const Outcome piped =
        runHost({kModule, "--csv", "-", "--roll"}, input, {.pauseHalfway = milliseconds(1500)});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, expected);
    EXPECT_EQ(piped.err, "");
    const Outcome failed = runHost({kModule, "--csv", "-", "--roll"}, input + "x\n",
                                   {.errorsOnTerminal = true, .pauseHalfway = milliseconds(1500)});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("\r" + erase + "zorhost: <stdin>:200001:1: field 1: not a number: 'x'\r\n"),
              std::string::npos)
        << failed.err;
    EXPECT_EQ(failed.err.find(" rows in "), std::string::npos) << failed.err;
}
#endif

TEST_F(CliProgram, CsvOptionsShapeTheInputAndTheOutput) {
    struct Row {
        const char* name;
        std::string input;
        std::vector<std::string> options;
        std::string out;
    };
    const Row rows[] = {
        {"byte-order mark, header, semicolons", "\xef\xbb\xbfyear;month;day\r\n2000;1;1\r\n",
         {}, "730486\n"},
        {"tabs and ISO dates", "when\tnote\n2000-01-01T12:00:00\tx\n2000-03-01 06:00\ty\n",
         {"--columns", "when"}, "730486.5\n730546.25\n"},
        {"columns by name", "id,day,month,year\n1,1,3,2000\n", {"--columns", "year,month,day"},
         "730546\n"},
        {"columns by number", "1,2000,x,1,1\n", {"--columns=2,4,5"}, "730486\n"},
        {"a delimiter given", "2000|1|1\n", {"--delimiter", "|"}, "730486\n"},
        {"tab given", "2000\t1\t1\n", {"--delimiter", "tab"}, "730486\n"},
        {"append", "\xef\xbb\xbfy;m;d\r\n2000;1;1\r\n\n2000;3;1", {"--append"},
         "\xef\xbb\xbfy;m;d;serial_day\r\n2000;1;1;730486\r\n\n2000;3;1;730546"},
        {"two dates, a line each", "a;b\n2000-01-01;2000-03-01T06:00\n",
         {"--columns", "a", "--columns", "b"}, "730486;730546.25\n"},
        {"two dates appended, named", "a,b\n2000-01-01,2000-03-01\n",
         {"--columns", "a;b", "--append", "--names", "x,y"}, "a,b,x,y\n2000-01-01,2000-03-01,730486,730546\n"},
        {"two dates appended after their columns", "a,b\n2000-01-01,2000-03-01\n",
         {"--columns", "b", "--columns", "a", "--append"},
         "a,b,b_serial_day,a_serial_day\n2000-01-01,2000-03-01,730546,730486\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args{kModule, "--csv", "-"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        const Outcome run = runHost(args, row.input);
        EXPECT_EQ(run.out, row.out);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
    }
}

TEST_F(CliProgram, OutputFileTakesTheOutput) {
    const std::string dates = file("dates.csv", "2000,1,1\n2000,3,1\n");
    const std::string result = (dir_ / "result.csv").string();
    file("result.csv", "old content that is longer than the new\n");
    const Outcome run = runHost({kModule, "--csv", dates, "-o", result, "--append"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    std::ifstream written(result, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}),
              "2000,1,1,730486\n2000,3,1,730546\n");

    // Emptying the input to write to it would lose it.
    const Outcome same = runHost({kModule, "--csv", dates, "-o", dates});
    EXPECT_EQ(same.status, 1);
    EXPECT_EQ(same.err, "zorhost: " + dates + " is the input itself; write the output to another file\n");
    std::ifstream kept(dates, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "2000,1,1\n2000,3,1\n");

#if !defined(_WIN32)
    // Through a link, the file it leads to is replaced and the link stays.
    std::filesystem::create_symlink(result, dir_ / "link.csv");
    const Outcome linked = runHost({kModule, "--csv", dates, "-o", (dir_ / "link.csv").string()});
    EXPECT_EQ(linked.status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.csv"));
    EXPECT_EQ(contentsOf(result), "730486\n730546\n");

    // Standard output by another name is written as it was given: here
    // appended to its file, not put in the file's place.
    const std::string log = file("log.txt", "log\n");
    const int appending = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const Outcome named = runHost({kModule, "--csv", dates, "-o", "/dev/stdout"}, {},
                                  {.standardOutput = appending});
    close(appending);
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(contentsOf(log), "log\n730486\n730546\n");
#endif

    const Outcome dash = runHost({kModule, "--csv", dates, "-o", "-"});
    EXPECT_EQ(dash.status, 0);
    EXPECT_EQ(dash.out, "730486\n730546\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "-"));

    const std::string nowhere = (dir_ / "no" / "such.csv").string();
    const Outcome unwritable = runHost({kModule, "--csv", dates, "-o", nowhere});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_NE(unwritable.err.find("cannot open " + nowhere), std::string::npos) << unwritable.err;
}

TEST_F(CliProgram, BadCsvInputIsNamedPrecisely) {
    struct Row {
        std::string input;
        std::string err;
    };
    const Row rows[] = {
        // A byte-order mark is passed over; where it does not belong it shows.
        {"\xef\xbb\xbf" "2000,x,1\n", "zorhost: <stdin>:1:6: field 2: not a number or a date: 'x'\n"},
        {"2000,1,1\n\xef\xbb\xbf" "2000,1,1\n",
         "zorhost: <stdin>:2:1: field 1: not a number: '\\xef\\xbb\\xbf2000'\n"},
        {"2000,1,1e400\n",
         "zorhost: <stdin>:1:8: field 3: beyond the range of a double: '1e400'\n"},
        {"2000,1," + std::string(400, '1') + "\n",
         "zorhost: <stdin>:1:8: field 3: beyond the range of a double: '" + std::string(40, '1') +
             "...' (400 bytes)\n"},
        {"2000, " + std::string(1 << 20, 'x') + ",1\n2000,1,1\n",
         "zorhost: <stdin>:1:7: field 2: not a number or a date: '" + std::string(40, 'x') +
             "...' (1048576 bytes)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.err.substr(0, 60));
        const Outcome run = runHost({kModule, "--csv", "-"}, row.input);
        EXPECT_EQ(run.err, row.err);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.status, 1);
    }
}

// Enough lines for many blocks; day d of January 2000 is 730485 + d.
struct ManyLines {
    std::string input;
    std::vector<std::string> values;  // one a line
};

ManyLines manyLines(int count) {
    ManyLines lines;
    for (int d = 1; d <= count; ++d) {
        lines.input += "2000,1," + std::to_string(d) + "\n";
        lines.values.push_back(std::to_string(730485 + d));
    }
    return lines;
}

std::string joined(const std::vector<std::string>& values) {
    std::string text;
    for (const std::string& value : values) text += value + "\n";
    return text;
}

TEST_F(CliProgram, BlocksComeOutInOrderWhateverTheThreads) {
    ManyLines lines = manyLines(400000);
    // A line longer than a block, blanks around its fields, in the middle.
    const std::string wide = std::string(300000, ' ') + "2000 ,1,1" + std::string(300000, ' ');
    const std::size_t middle = lines.input.find("2000,1,200000\n");
    lines.input.insert(middle, wide + "\n");
    lines.values.insert(lines.values.begin() + 199999, "730486");
    const std::string expected = joined(lines.values);
    const std::string path = file("many.csv", lines.input);
    for (const char* threads : {"1", "3", "16"}) {
        SCOPED_TRACE(threads);
        const Outcome fromFile = runHost({kModule, "--csv", path, "--threads", threads, "--roll"});
        EXPECT_EQ(fromFile.status, 0);
        EXPECT_EQ(fromFile.err, "");
        EXPECT_TRUE(fromFile.out == expected) << "output differs";
        const Outcome fromPipe = runHost({kModule, "--csv", "-", "--threads", threads, "--roll"}, lines.input);
        EXPECT_TRUE(fromPipe.out == expected) << "output differs";
    }
}

TEST_F(CliProgram, AFileGivesTheSameOutputWhateverTheThreads) {
    // With threads, blocks of a file are read ahead where no quote can hold
    // a line break; the first quote has the rest read in order again. Even
    // a job that fails writes the same rows first, and names the same line.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> changes;  // lines, and what they become
        int status;
    };
    const std::pair<std::string, std::string> quotes = {"2000,1,150000\n",
                                                        "\"2000\",1,\"150000\"\n"};
    const std::pair<std::string, std::string> bad = {"2000,1,250001\n", "2000,x,250001\n"};
    const Case cases[] = {
        {"quoted fields far in", {quotes}, 0},
        {"a line break in quotes far in", {{"2000,1,200000\n", "2000,\"1\n\",200000\n"}}, 1},
        {"a bad line far in", {bad}, 1},
        {"a bad line after quotes", {quotes, bad}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string input = manyLines(300000).input;
        for (const auto& [from, to] : c.changes) input.replace(input.find(from), from.size(), to);
        const std::string path = file("far.csv", input);
        const Outcome alone = runHost({kModule, "--csv", path, "--threads", "1", "--roll"});
        EXPECT_EQ(alone.status, c.status);
        for (const char* threads : {"2", "16"}) {
            SCOPED_TRACE(threads);
            const Outcome run = runHost({kModule, "--csv", path, "--threads", threads, "--roll"});
            EXPECT_EQ(run.status, alone.status);
            EXPECT_EQ(run.err, alone.err);
            EXPECT_TRUE(run.out == alone.out) << "output differs";
        }
    }
}

TEST_F(CliProgram, ABadLineFarIntoTheFileIsNamedByItsLine) {
    ManyLines lines = manyLines(300000);
    const std::size_t at = lines.input.find("2000,1,250001\n");
    lines.input.replace(at, 14, "2000,x,250001\n");
    const Outcome run = runHost({kModule, "--csv", "-", "--roll"}, lines.input);
    EXPECT_EQ(run.err, "zorhost: <stdin>:250001:6: field 2: not a number: 'x'\n" + kIncomplete);
    EXPECT_EQ(run.status, 1);
    // What came before the bad line's block is out already, and in order.
    EXPECT_LT(run.out.size(), joined(lines.values).size());
    EXPECT_EQ(run.out, joined(lines.values).substr(0, run.out.size()));
}

TEST_F(CliProgram, ALineTooLongToHoldIsRefusedByItsNumber) {
    // Blanks around a field are allowed, so only the length is wrong here:
    // line 2 is 64 MiB to the byte, line 3 one byte more.
    constexpr std::size_t kLongest = std::size_t{64} << 20;
    const std::string input = "2000,1,1\n2000,1," + std::string(kLongest - 8, ' ') + "2\n2000,1," +
                              std::string(kLongest - 7, ' ') + "3\n2000,1,4\n";
    const Outcome run = runHost({kModule, "--csv", "-"}, input);
    EXPECT_EQ(run.err, "zorhost: <stdin>:3:1: a line longer than 64 MiB\n" + kIncomplete);
    EXPECT_EQ(run.out, "730486\n730487\n");
    EXPECT_EQ(run.status, 1);

    const Outcome first = runHost({kModule, "--csv", "-"}, input.substr(input.find("\n2000,1, ") + 1 + kLongest + 1));
    EXPECT_EQ(first.err, "zorhost: <stdin>:1:1: a line longer than 64 MiB\n");
    EXPECT_EQ(first.status, 1);
}

TEST_F(CliProgram, NanOnErrorGoesOnAndCountsTheBadLines) {
    ManyLines lines = manyLines(300000);
    std::string report = "zorhost: <stdin>: 8 bad values written as NaN; the first:\n";
    int reported = 0;
    for (const int bad : {3, 70000, 70001, 150000, 222222, 222223, 299999, 300000}) {
        const std::string line = "2000,1," + std::to_string(bad) + "\n";
        lines.input.replace(lines.input.find(line), line.size(), "2000,1\n");
        lines.values[std::size_t(bad - 1)] = "NaN";
        if (++reported <= 5)
            report += "  <stdin>:" + std::to_string(bad) +
                      ":7: 2 fields where line 1 has 3, with ',' as the delimiter\n";
    }
    // The bad lines were let through as asked: the job succeeded.
    const Outcome run = runHost({kModule, "--csv", "-", "--nan-on-error", "--roll"}, lines.input);
    EXPECT_EQ(run.err, report);
    EXPECT_TRUE(run.out == joined(lines.values)) << "output differs";
    EXPECT_EQ(run.status, 0);

    const Outcome clean = runHost({kModule, "--csv", "-", "--nan-on-error"}, "2000,1,1\n");
    EXPECT_EQ(clean.out, "730486\n");
    EXPECT_EQ(clean.err, "");
    EXPECT_EQ(clean.status, 0);
}

// What a job leaves behind: an output file is the old one or the whole new
// one, and a first line is never dropped for a header it is not.

// The files in dir whose names end in ".tmp".
std::vector<std::string> temporaryFiles(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename().string());
    return names;
}

constexpr std::string_view kOldResults = "old results, which must survive\n";

TEST_F(CliProgram, AFailedJobLeavesTheOutputFileAsItWas) {
    ManyLines lines = manyLines(300000);
    lines.input.replace(lines.input.find("2000,1,250001\n"), 14, "2000,x,250001\n");
    const std::string deep = file("deep.csv", lines.input);
    const std::string header = file("header.csv", "year,month,day\n2000,1,1\n");
    const std::string result = (dir_ / "result.csv").string();
    struct Row {
        std::string what;
        std::vector<std::string> args;
        std::string input;
        std::string err;
    };
    const Row rows[] = {
        {"a bad first line", {"--csv", "-"}, "2000,1,x\n",
         "zorhost: <stdin>:1:8: field 3: not a number or a date: 'x'\n"},
        {"a column the header lacks", {"--csv", header, "--columns", "year,month,dax"}, "",
         "zorhost: " + header + ":1:1: no column 'dax' in the header: 'year', 'month', 'day'\n"},
        {"a directory", {"--csv", dir_.string()}, "",
         "zorhost: cannot read " + dir_.string() + ": it is a directory\n"},
        {"a line of 4 fields", {"--csv", "-"}, "2000,1,1\n2000,1,1,1\n",
         "zorhost: <stdin>:2:10: 4 fields where line 1 has 3, with ',' as the delimiter\n"},
        {"a bad line far into the file", {"--csv", deep, "--threads", "4", "--roll"}, "",
         "zorhost: " + deep + ":250001:6: field 2: not a number: 'x'\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        file("result.csv", kOldResults);
#if !defined(_WIN32)
        chmod(result.c_str(), 0640);
#endif
        std::vector<std::string> args{kModule};
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.insert(args.end(), {"-o", result});
        const Outcome run = runHost(args, row.input);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, row.err);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(contentsOf(result), kOldResults);
        EXPECT_EQ(temporaryFiles(dir_), std::vector<std::string>{});
#if !defined(_WIN32)
        struct stat facts {};
        ASSERT_EQ(stat(result.c_str(), &facts), 0);
        EXPECT_EQ(facts.st_mode & 0777, 0640u);
#endif
    }

    // A job that lets bad lines through as NaN has succeeded: its output
    // replaces the old, and keeps the old file's permissions.
    file("result.csv", kOldResults);
#if !defined(_WIN32)
    chmod(result.c_str(), 0640);
#endif
    const Outcome nan = runHost({kModule, "--csv", "-", "--nan-on-error", "-o", result},
                                "2000,1,1\n2000,1\n");
    EXPECT_EQ(nan.status, 0);
    EXPECT_EQ(contentsOf(result), "730486\nNaN\n");
    EXPECT_EQ(temporaryFiles(dir_), std::vector<std::string>{});
#if !defined(_WIN32)
    struct stat facts {};
    ASSERT_EQ(stat(result.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0640u);

    // A file the user may not write is not replaced either (root may).
    if (geteuid() != 0) {
        chmod(result.c_str(), 0440);
        const Outcome readOnly = runHost({kModule, "--csv", "-", "-o", result}, "2000,1,1\n");
        EXPECT_EQ(readOnly.status, 1);
        EXPECT_EQ(readOnly.err, "zorhost: cannot open " + result + ": Permission denied\n");
        EXPECT_EQ(contentsOf(result), "730486\nNaN\n");
    }
#endif
}

TEST_F(CliProgram, TheModuleFileIsNeverTheOutput) {
    // A copy, so that a failure here cannot damage the build's module.
    const std::filesystem::path module = dir_ / "module.copy";
    std::filesystem::copy_file(kModule, module);
    const std::string bytes = contentsOf(module);
    const std::string dates = file("dates.csv", "2000,1,1\n");
    std::vector<std::string> spellings{module.string(), (dir_ / "." / "module.copy").string()};
    std::filesystem::create_hard_link(module, dir_ / "hard.link");
    spellings.push_back((dir_ / "hard.link").string());
#if !defined(_WIN32)
    std::filesystem::create_symlink(module, dir_ / "soft.link");
    spellings.push_back((dir_ / "soft.link").string());
#endif
    for (const std::string& out : spellings) {
        SCOPED_TRACE(out);
        const Outcome run = runHost({module.string(), "--csv", dates, "-o", out});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "zorhost: " + out + " is the module file; write the output to another file\n");
        EXPECT_TRUE(contentsOf(module) == bytes) << "the module file changed";
    }
#if defined(__linux__)
    // The module as standard input, and the output named by its descriptor.
    const int in = open(module.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = tembrax::testing::startChild(
        ZORHOST_PROGRAM, {module.string(), "--csv", dates, "-o", "/proc/self/fd/0"}, in, null, err[1]);
    close(err[1]);
    std::string message(4096, '\0');
    message.resize(std::size_t(std::max<ssize_t>(read(err[0], message.data(), message.size()), 0)));
    int status = 0;
    waitpid(pid, &status, 0);
    close(err[0]);
    close(null);
    close(in);
    EXPECT_EQ(message,
              "zorhost: /proc/self/fd/0 is the module file; write the output to another file\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_TRUE(contentsOf(module) == bytes) << "the module file changed";
#endif
}

TEST_F(CliProgram, FirstLinesAreAHeaderOnlyWhenTheyReadAsOne) {
    // Each looks like data and does not parse: an error at line 1, alone or
    // before a good line, never a header.
    for (const std::string line : {"10000-01-01", "01/02/2000", "2000 1 1", "+2000,1,1x",
                                   ".5e,1,1"}) {
        for (const std::string after : {"", "2000,1,1\n"}) {
            SCOPED_TRACE(line + " then '" + after + "'");
            const Outcome run = runHost({kModule, "--csv", "-"}, line + "\n" + after);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err.substr(0, 19), "zorhost: <stdin>:1:") << run.err;
            EXPECT_EQ(run.out, "");
        }
    }
    // Each is data that parses (an expanded year, quoted fields, the basic
    // form): its value, alone or before a line of another shape, which is
    // then the error.
    const std::pair<std::string, std::string> dataLines[] = {
        {"-0001-01-01", "-364\n"},
        {"\"2000-01-01\"", "730486\n"},
        {"\"2000\",\"1\",\"1\"", "730486\n"},
        {"20000101T120000", "730486.5\n"},
    };
    for (const auto& [line, value] : dataLines) {
        SCOPED_TRACE(line);
        const Outcome alone = runHost({kModule, "--csv", "-"}, line + "\n");
        EXPECT_EQ(alone.status, 0) << alone.err;
        EXPECT_EQ(alone.out, value);
        const Outcome before = runHost({kModule, "--csv", "-"}, line + "\n2000,1,1,0\n");
        EXPECT_EQ(before.status, 1);
        EXPECT_EQ(before.err.substr(0, 19), "zorhost: <stdin>:2:") << before.err;
    }
    struct Row {
        std::string input;
        std::vector<std::string> options;
        int status;
        std::string out;
        std::string err;
    };
    const Row rows[] = {
        {"year,month,day\n", {}, 0, "", ""},  // a header alone is an empty table
        {"year,month,day\n2000,1,1\n", {}, 0, "730486\n", ""},
        // Names that say nothing of a date are refused, not read by place.
        {"col1;col2;col3\n2000;1;13\n", {}, 1, "",
         "zorhost: <stdin>:1:1: the header names no date column: 'col1', 'col2', 'col3'; if "
         "'col1' is the year, 'col2' the month and 'col3' the day, give --columns "
         "col1,col2,col3\n"},
        {"1,2,3\n2000,1,1\n", {"--header", "--columns", "1,2,3"}, 0, "730486\n", ""},
        {"year,month,day\n2000,1,1\n", {"--no-header"}, 1, "",
         "zorhost: <stdin>:1:1: field 1: not a number or a date: 'year'\n"},
        // A record with no data is data, not a header.
        {",,\n2000,1,1\n", {}, 0, "NaN\n730486\n", "zorhost: <stdin>: 1 missing date written as NaN\n"},
        {"NA,NA,NA\n2000,1,1\n", {}, 0, "NaN\n730486\n",
         "zorhost: <stdin>: 1 missing date written as NaN\n"},
        {"Jan 05 2024\n", {}, 1, "", "zorhost: <stdin>:1:1: field 1: not a number or a date: 'Jan 05 2024'\n"},
        {"2000,1,1\n", {"--header", "--no-header"}, 2, "",
         "zorhost: --header and --no-header: one of them, once\nTry 'zorhost --help'.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        std::vector<std::string> args{kModule, "--csv", "-"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        const Outcome run = runHost(args, row.input);
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(run.out, row.out);
        EXPECT_EQ(run.err, row.err);
    }
}

TEST_F(CliProgram, MemoryStaysBoundedWhateverTheInput) {
    if (!tembrax::testing::kProgramRunner.empty())
        GTEST_SKIP() << "an emulator's own memory would be measured too";
    if (ZORHOST_PEAK_MIB == 0) GTEST_SKIP() << "a sanitizer's own memory would be measured too";
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    struct Row {
        std::string what;
        std::string contents;
        std::vector<std::string> options;
        int status;
        std::string out;
    };
    std::string longLines;
    for (int i = 0; i < 6; ++i) longLines += std::string(40 * kMiB, ' ') + "2000,1,1\n";
    std::string arguments;
    for (std::size_t i = 0; i < 9 * kMiB; ++i) arguments += "0\n";
    const Row rows[] = {
        {"a first line of commas", std::string(60 * kMiB, ',') + "\n2000,1,1\n", {"--csv"}, 1, ""},
        {"two long lines before the first date",
         "date," + std::string(60 * kMiB, 'a') + "\n2000-01-01,1" + std::string(60 * kMiB, ' ') +
             "\n",
         {"--csv"}, 0, "730486\n"},
        {"long lines, one at a time", longLines, {"--threads", "8", "--csv"}, 0,
         "730486\n730486\n730486\n730486\n730486\n730486\n"},
        {"a block of blank lines", std::string(60 * kMiB, '\n') + "2000,1,1\n", {"--csv"}, 0,
         "730486\n"},
        {"arguments past the cap", arguments, {"--args"}, 1, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = file("input.txt", row.contents);
        std::vector<std::string> args{kModule};
        args.insert(args.end(), row.options.begin(), row.options.end());
        args.push_back(path);
        const tembrax::testing::ChildRun run = tembrax::testing::runChild(ZORHOST_PROGRAM, args);
        EXPECT_EQ(run.status, row.status) << run.err;
        EXPECT_EQ(run.out, row.out);
        if (run.peakBytes) {
            EXPECT_LT(*run.peakBytes, std::uint64_t{ZORHOST_PEAK_MIB} << 20);
        }
        std::filesystem::remove(path);
    }
}

#if !defined(_WIN32)
// zorhost reading a pipe that the test writes as it likes.
struct PipedHost {
    pid_t pid = -1;
    int in = -1;   // its standard input
    int out = -1;  // its standard output

    explicit PipedHost(const std::vector<std::string>& args) {
        std::signal(SIGPIPE, SIG_IGN);
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid = tembrax::testing::startChild(ZORHOST_PROGRAM, args, toChild[0], fromChild[1], null);
        close(null);
        close(toChild[0]);
        close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
    }
    ~PipedHost() {
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }

    void write(std::string_view text) const {
        while (!text.empty()) {
            const ssize_t put = ::write(in, text.data(), text.size());
            if (put <= 0) return;
            text.remove_prefix(std::size_t(put));
        }
    }
    // What standard output gives until it holds want or time runs out (at
    // once, with no time, what it has).
    std::string readUntil(std::string_view want, std::chrono::seconds time) const {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + time;
        while (got.find(want) == std::string::npos) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd watched{out, POLLIN, 0};
            if (poll(&watched, 1, int(std::max<std::int64_t>(left.count(), 0))) <= 0) break;
            char chunk[4096];
            const ssize_t n = read(out, chunk, sizeof chunk);
            if (n <= 0) break;
            got.append(chunk, std::size_t(n));
        }
        return got;
    }
    // The exit status, or 128 + the signal that ended it.
    int wait() {
        close(in);
        in = -1;
        int status = 0;
        waitpid(std::exchange(pid, -1), &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

TEST_F(CliProgram, RowsFromAQuietPipeComeOutBeforeItEnds) {
    PipedHost host({kModule, "--csv", "-"});
    host.write("2000,1,1\n");
    // Generous: the row is due 50 ms after the pipe goes quiet.
    EXPECT_EQ(host.readUntil("\n", std::chrono::seconds(20)), "730486\n");
    host.write("2000,1,2\n");
    EXPECT_EQ(host.readUntil("\n", std::chrono::seconds(20)), "730487\n");
    // A pipe that never goes quiet for long: its rows still go out while
    // it writes, not when it stops.
    std::string out;
    for (int row = 0; row < 500 && out.empty(); ++row) {
        host.write("2000,1,3\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        out = host.readUntil("\n", std::chrono::seconds(0));
    }
    EXPECT_EQ(out.substr(0, 7), "730488\n");
    EXPECT_EQ(host.wait(), 0);
}

TEST_F(CliProgram, AJobKilledHalfwayLeavesTheOutputFileAsItWas) {
    const std::string result = (dir_ / "result.csv").string();
    const std::string some = manyLines(100000).input;
    for (const int signal : {SIGKILL, SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
        SCOPED_TRACE(signal);
        file("result.csv", kOldResults);
        PipedHost host({kModule, "--csv", "-", "--roll", "-o", result});
        // Rows go to the new file once the pipe is quiet; the job is then
        // well under way, and waits for the rest of its input.
        host.write(some);
        std::vector<std::string> made;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            made = temporaryFiles(dir_);
            if (made.size() == 1 && std::filesystem::file_size(dir_ / made[0]) > 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(made[0], "result.csv.zorhost-" + std::to_string(host.pid) + "-0.tmp");
        kill(host.pid, signal);
        EXPECT_EQ(host.wait(), 128 + signal);
        EXPECT_EQ(contentsOf(result), kOldResults);
        // Only a kill that cannot be caught leaves the new file behind.
        EXPECT_EQ(temporaryFiles(dir_).size(), signal == SIGKILL ? 1u : 0u);
        for (const std::string& name : temporaryFiles(dir_)) std::filesystem::remove(dir_ / name);
    }
}
#endif

}  // namespace
