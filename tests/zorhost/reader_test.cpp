// reader_test.cpp - zorhost's readers of what a user types: literals of
// numbers, matrices and text, numbers and dates read and printed, and text
// echoed back in messages.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "day_lines.h"
#include "literal.h"
#include "number.h"
#include "output.h"
#include "progress.h"
#include "scan.h"
#include "support/module/bits.h"
#include "support/module/expect.h"
#include "text.h"

namespace {

namespace cli = zorhost::cli;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using tembrax::testing::sameBits;

// Expected values are listed column by column, so "[1 2;3 4]" must be given as {1, 3, 2, 4}. The
// check is an EXPECT, so a mismatch is reported and the caller's loop goes on to its next row.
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
    // Each row pairs a literal with its shape and its values. For 9007199254740993, which is 2^53
    // + 1, the neighbouring doubles are 2^53 and 2^53 + 2, equally far away, and the tie goes to
    // the even one, 9007199254740992. "[2000 1 1; 2001 2 3]" has two rows and three columns, so
    // its values run 2000, 2001, then 1, 2, then 1, 3.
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

// A quote inside text is written twice: in "''''" the outer two delimit and the inner pair gives
// one character. Empty text is 0 by 0, not 1 by 0, and brackets between quotes are plain
// characters, so "'[1 2]'" is five characters of text and no matrix.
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

// Each row names only the part of the message that tells its mistake from the others, and the
// check looks for that part anywhere in the message. The wording around it can change without
// touching the table, but the listed parts, row numbers and echoed elements cannot.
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
        // Reaching ADD_FAILURE means the literal was accepted. Only LiteralError is caught here,
        // so an exception of another type leaves the loop and fails the test as a whole.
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
    // Both signs of NaN print as "NaN", while negative zero keeps its sign as "-0". The choice
    // between plain and exponent form goes by magnitude: -1.5e-05 is just inside the plain range
    // and prints as -0.000015, 9.5e-6 is just outside it and prints as 9.5e-06.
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
    // The fixed seed makes the same patterns come up on each run, so a failure can be repeated.
    // About one pattern in 2048 has all exponent bits set, which makes nearly a hundred NaNs here.
    // The text "NaN" does not carry a NaN's sign, so the comparison below has to take NaNs of
    // different bits as equal.
    for (int i = 0; i < 200000; ++i) {
        const double value = std::bit_cast<double>(random());
        const std::string text = cli::formatNumber(value);
        SCOPED_TRACE(text);
        const std::optional<double> back = cli::parseNumber(text);
        // This must be an ASSERT, since the next line dereferences the optional.
        ASSERT_TRUE(back.has_value());
        ASSERT_TRUE(sameBits(*back, value));
    }
}

TEST(CliNumberFormat, DaysWithATimeOfDayPrintAsToCharsDoes) {
    // Whole and fractional values of every size the integer path takes,
    // against the standard library's shortest plain form.
    std::mt19937_64 random(7);
    for (int i = 0; i < 300000; ++i) {
        // The exponent runs from 0 to 53. The shift by 12 leaves 52 random bits, and dividing them
        // by 2^52 gives a fraction below 1, so the value lies from 1 up to just under 2^54 and
        // each step so far is exact.
        const int exponent = int(random() % 54);
        double value = std::ldexp(1.0 + double(random() >> 12) / 4503599627370496.0, exponent);
        // Every third value becomes a day from 700000 to 799999 plus a whole number of seconds as
        // a fraction of 86400. Every seventh is then negated, which includes some of those days,
        // such as at i = 21.
        if (i % 3 == 0) value = 700000 + double(random() % 100000) + double(random() % 86400) / 86400;
        if (i % 7 == 0) value = -value;
        char expected[64];
        char* end = std::to_chars(expected, expected + sizeof expected, value,
                                        std::chars_format::fixed).ptr;
        // The largest exponent reaches past 1e16, where formatNumber turns to exponent form and
        // would rightly differ from the fixed form made above.
        if (std::fabs(value) >= 1e16) continue;
        ASSERT_EQ(cli::formatNumber(value), std::string(+expected, end)) << i;
    }
}

TEST(CliNumberFormat, ResultsPrintedInTheLoopReadAsFormatNumberPrintsThem) {
    // The days both forms print themselves, their edges and their
    // neighbours, and the values they hand on.
    std::vector<double> values = {99999,   99999.5,  100000, 100000.5, 100001, 100099, 109999,
                                  730486,  999999,   999999.5, 1000000, -730486, 0, -0.0, kNaN,
                                  kInf,    1e300};
    std::mt19937_64 random(32);
    // Whole days from 0 to 1099999 fall below, inside and above the six-digit range, so both the
    // direct printing and the hand-over to the general form are met many times.
    for (int i = 0; i < 100000; ++i) values.push_back(double(random() % 1100000));
    for (const double value : values) {
        char text[cli::kNumberChars];
        const std::string printed(text, cli::formatResult(value, text));
        ASSERT_EQ(printed, cli::formatNumber(value)) << value;
        std::string line = cli::formatNumber(value);
        line += '\n';
        // The same buffer is used again, and the line with its newline has to fit into
        // kNumberChars bytes as well. The string's contents are read only after the call that
        // fills the buffer has returned.
        ASSERT_EQ(std::string(text, cli::formatResultLine(value, text)), line) << value;
    }
    // Every day the line form prints from its two triples.
    for (std::uint32_t day = 100000; day < 1000000; ++day) {
        // The expected text comes from std::to_string, not from formatNumber, so this loop does
        // not lean on the code under test. A day such as 730486 splits into the triples 730 and
        // 486, and the loop meets each triple that can lead and each that can follow.
        char text[cli::kNumberChars];
        std::string line = std::to_string(day);
        line += '\n';
        ASSERT_EQ(std::string(text, cli::formatResultLine(day, text)), line) << day;
    }
}

// Each way of printing a run of results a line each that this build and CPU
// can take.
struct DayLinesPath {
    const char* name;
    // Writes count values to out, a line each, and returns the end of what was written. The caller
    // provides the room: misprinted gives kNumberChars + 1 bytes a value.
    char* (*print)(const double* values, std::size_t count, char* out);
};

std::vector<DayLinesPath> dayLinesPaths() {
    // The chosen entry point is tested beside the scalar form, so the scalar code is covered even
    // where the choice falls on another path.
    std::vector<DayLinesPath> paths = {{"chosen", cli::formatResultLines},
                                       {"scalar", cli::detail::formatResultLinesScalar}};
#if defined(ZORHOST_DAY_LINES_AVX2)
    // Two conditions are needed: the macro says the function was built, and the call says this CPU
    // can run it. Without the second, a CPU lacking AVX2 would stop on an illegal instruction.
    if (cli::hasDayLinesAvx2()) paths.push_back({"AVX2", cli::formatResultLinesAvx2});
#endif
    return paths;
}

// Where values printed by path differ from formatNumber and a newline
// each, as the lines around it; empty when they do not. Past the room of
// kNumberChars + 1 bytes a value, or with spill past the end and that many
// bytes, nothing may be written.
std::string misprinted(const DayLinesPath& path, const std::vector<double>& values,
                       std::optional<std::size_t> spill = {}) {
    // No printed number or newline contains this byte, so a byte in the checked part that differs
    // from it was written by the path under test.
    constexpr char kUntouched = '\x7f';
    // The 64 bytes after the promised room let a moderate overrun land inside the string, where
    // the search below finds it, instead of in memory that is not ours.
    std::string room(values.size() * (cli::kNumberChars + 1) + 64, kUntouched);
    const char* const end = path.print(values.data(), values.size(), room.data());
    // The cast gives both ends of the range the same type, const char*, as the string's range
    // constructor requires.
    const std::string printed(static_cast<const char*>(room.data()), end);
    // With a spill the limit is tight: it counts from the end of the text really printed. Two
    // six-digit days take 14 bytes, so nothing may change from byte 14 + spill on. Without one,
    // the limit is the full room of the run, however short the text turned out.
    const std::size_t past = spill ? printed.size() + *spill : values.size() * (cli::kNumberChars + 1);
    if (room.find_first_not_of(kUntouched, past) != std::string::npos) return "written past the end";
    std::string expected;
    for (const double value : values) {
        expected += cli::formatNumber(value);
        expected += '\n';
    }
    // The search stops at the end of the shorter text, so reaching the end of printed is not
    // enough: printed could be a mere beginning of expected. The comparison of sizes on the next
    // line rules that out.
    const auto [at, unused] = std::mismatch(printed.begin(), printed.end(), expected.begin(), expected.end());
    if (at == printed.end() && printed.size() == expected.size()) return "";
    // The message starts up to 16 characters before the first difference. The subtraction is
    // signed so that a difference near the start gives a negative number, raised to 0, and not a
    // huge one. Both texts are equal up to that point, so the position is valid in each and
    // neither substr can throw.
    const std::size_t from = std::size_t(std::max<std::ptrdiff_t>(at - printed.begin() - 16, 0));
    return "printed \"" + printed.substr(from, 40) + "\" where formatNumber gives \"" +
           expected.substr(from, 40) + "\"";
}

TEST(CliDayLines, EveryDayInLanesPrintsAsFormatNumberDoes) {
    // Every day the lanes print, as one run, on every path, with no more
    // written past the end than the lanes' spill; and the last days again
    // in runs that end in a part group.
    std::vector<double> days;
    for (int day = 100000; day < 1000000; ++day) days.push_back(day);
    for (const DayLinesPath& path : dayLinesPaths()) {
        SCOPED_TRACE(path.name);
        ASSERT_EQ(misprinted(path, days, cli::kDayLinesSpill), "");
        // Lengths 1 to 17 give runs shorter than a group of eight, exactly one or two groups, and
        // groups with a remainder. Length 3, for example, prints 999997 to 999999.
        for (std::size_t length = 1; length <= 17; ++length) {
            const std::vector<double> last(days.end() - std::ptrdiff_t(length), days.end());
            ASSERT_EQ(misprinted(path, last, cli::kDayLinesSpill), "") << length;
        }
    }
}

TEST(CliDayLines, ValuesOutsideTheLanesTakeFormatNumberAtEveryPlace) {
    // Each value among days the lanes take, at every place of a group of
    // eight and in runs too short for a group: the edges of the range and
    // of each width, and what a lane's conversion to 32 bits would misread.
    const double odd[] = {99999,
                          100000,
                          999999,
                          1000000,
                          9999999,
                          10000000,
                          99999.5,
                          100000.5,
                          999999.5,
                          std::nextafter(100000.0, 0.0),
                          std::nextafter(999999.0, 1e6),
                          std::nextafter(100000.0, 1e6),
                          -730486,
                          -100000,
                          0,
                          -0.0,
                          1,
                          5e-324,
                          kNaN,
                          -kNaN,
                          kInf,
                          -kInf,
                          1e300,
                          2147483648.0,
                          4294967296.0 + 730486,
                          -2147483648.0 + 730486,
                          18446744073709551616.0 + 730486};
    for (const DayLinesPath& path : dayLinesPaths()) {
        for (const double value : odd) {
            for (std::size_t length = 1; length <= 17; ++length) {
                for (std::size_t at = 0; at < length; ++at) {
                    std::vector<double> run(length);
                    // The days around the odd value differ from each other, so lanes printed in
                    // the wrong order show up. The largest, at i = 16, is 732262, so all of them
                    // have six digits.
                    for (std::size_t i = 0; i < length; ++i) run[i] = double(730486 + 111 * i);
                    run[at] = value;
                    SCOPED_TRACE(testing::Message() << path.name << ": " << value << " at " << at
                                                    << " of " << length);
                    ASSERT_EQ(misprinted(path, run), "");
                }
            }
        }
    }
}

TEST(CliDayLines, RandomRunsPrintAsFormatNumberDoes) {
    // Mostly days in range, some with a time of day, negative, missing or
    // of other widths; runs of every length up to a few groups.
    std::mt19937_64 random(3210);
    for (const DayLinesPath& path : dayLinesPaths()) {
        for (int i = 0; i < 3000; ++i) {
            // The length is 0 to 39, so empty runs are tested too and must print nothing.
            std::vector<double> run(random() % 40);
            for (double& value : run) {
                // Kind and day are drawn in separate statements, which fixes the order of the
                // draws and so keeps runs repeatable. Twelve of the sixteen kinds leave the whole
                // day as it is; kind 3 takes arbitrary bits, which can be any double at all.
                const std::uint64_t kind = random() % 16;
                const double day = double(random() % 1100000);
                value = kind == 0   ? day + double(random() % 86400) / 86400
                        : kind == 1 ? -day
                        : kind == 2 ? kNaN
                        : kind == 3 ? std::bit_cast<double>(random())
                                    : day;
            }
            SCOPED_TRACE(testing::Message() << path.name << ", run " << i);
            ASSERT_EQ(misprinted(path, run), "");
        }
    }
}

// Where the digits stop

TEST(CliScan, NonDigitsAreFoundAtEveryByteOnEveryPath) {
    // Every byte value at every place among digits, then random bytes
    // drawn mostly from around the digits; the target's own path, the
    // portable one and, where the CPU has it, AVX2's, against a
    // byte-by-byte reading.
    const auto expected = [](const unsigned char* bytes) {
        // Bit i answers for byte i and is set when that byte is not a digit. The mask has 64 bits,
        // so this reading holds only while kScanBytes is at most 64.
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < cli::kScanBytes; ++i)
            if (bytes[i] < '0' || bytes[i] > '9') bits |= std::uint64_t{1} << i;
        return bits;
    };
    const auto check = [&](const unsigned char* bytes) {
        const char* const text = reinterpret_cast<const char*>(bytes);
        // A failed ASSERT in this lambda returns from the lambda alone, so the loops that call it
        // carry on with the next bytes.
        ASSERT_EQ(cli::nonDigits(text), expected(bytes));
        ASSERT_EQ(cli::nonDigitsPortable(text), expected(bytes));
#if defined(ZORHOST_SCAN_AVX2)
        if (cli::hasAvx2()) {
            ASSERT_EQ(cli::nonDigitsAvx2(text), expected(bytes));
        }
#endif
    };
    unsigned char bytes[cli::kScanBytes];
    for (int value = 0; value < 256; ++value) {
        for (std::size_t at = 0; at < cli::kScanBytes; ++at) {
            // The whole block is filled again each time, so that the byte placed in the last round
            // does not stay behind as a second non-digit.
            std::fill(std::begin(bytes), std::end(bytes), '7');
            bytes[at] = static_cast<unsigned char>(value);
            SCOPED_TRACE(testing::Message() << "byte " << value << " at " << at);
            check(bytes);
        }
    }
    std::mt19937_64 random(64);
    for (int i = 0; i < 20000; ++i) {
        // A quarter of the bytes can have any value. The others run from '*' to '=', which is six
        // characters below '0', the ten digits and four above '9', so mistakes at either border
        // are likely to be hit.
        for (unsigned char& byte : bytes)
            byte = random() % 4 == 0 ? static_cast<unsigned char>(random())
                                     : static_cast<unsigned char>('*' + random() % 20);
        check(bytes);
    }
}

TEST(CliScan, StopsAreEveryNonDigitInOrder) {
    std::mt19937_64 random(4);
    for (const std::size_t chunks : {1, 2, 5, 16}) {
        for (int i = 0; i < 200; ++i) {
            std::string text(chunks * cli::kScanBytes, '0');
            // From no stops to all stops in a chunk.
            const int per = int(random() % 65);
            // With per at 0 the comparison is never true and the text is all digits; with per at
            // 64 it is always true and each byte is a stop.
            for (char& c : text) c = int(random() % 64) < per ? ",\n\r\"-."[random() % 6] : char('0' + random() % 10);
            std::vector<std::uint16_t> expected;
            for (std::size_t at = 0; at < text.size(); ++at)
                if (text[at] < '0' || text[at] > '9') expected.push_back(std::uint16_t(at));
            // The path this CPU takes, the target's own and the portable one.
            std::vector<std::uint16_t> stops(text.size() + cli::kStopSlack);
            // The call returns how many stops it wrote and the resize trims the vector to them, so
            // the comparison sees no slack entries.
            stops.resize(cli::findStops(text.data(), chunks, stops.data()));
            ASSERT_EQ(stops, expected) << text;
            // The trim above left the vector only as long as the stops found, so it has to grow
            // back to full size before the next path writes into it.
            stops.resize(text.size() + cli::kStopSlack);
            stops.resize(cli::findStopsWith<cli::nonDigits>(text.data(), chunks, stops.data()));
            ASSERT_EQ(stops, expected) << text;
            stops.resize(text.size() + cli::kStopSlack);
            stops.resize(cli::findStopsWith<cli::nonDigitsPortable>(text.data(), chunks, stops.data()));
            ASSERT_EQ(stops, expected) << text;
        }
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
        // The draw gives -1 up to digits. For three digits, 0 puts the point first, as in ".123",
        // and 2 puts it before the last digit. A value of 3 is never reached by the loop, so like
        // -1 it leaves the point out.
        const int point = int(random() % (digits + 2)) - 1;  // -1: none
        for (int d = 0; d < digits; ++d) {
            if (d == point) text += '.';
            text += char('0' + random() % 10);
        }
        // Half of the texts go on with a comma and eight digits, which a reader taking whole words
        // could wrongly draw into the number. The other half end with the buffer.
        const std::string padded = text + (i % 2 == 0 ? ",12345678" : "");
        SCOPED_TRACE(padded);
        double expected = 0;
        std::from_chars(text.data(), text.data() + text.size(), expected);
        const std::optional<double> whole = cli::parseNumber(text);
        ASSERT_TRUE(whole.has_value());
        ASSERT_TRUE(sameBits(*whole, expected));
        double value = 0;
        const char* first = padded.data();
        // A null result says only that the short reader declined, and value is then not looked at.
        // When it does accept, it must stop right after the decimal, before the comma, and agree
        // with from_chars to the bit.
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
    // limit becomes 10 to the power of count, and each number below it is padded with zeros to
    // that width: 7 in a run of three is "007". That makes 11110 runs in all.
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
            // Digits follow the ending byte on purpose. They keep at least eight bytes readable
            // after the start, and if the end of the run were missed they would change both count
            // and value.
            std::string text = run + after + "12345678";
            const cli::DigitRun got = cli::readDigits(text.data());
            const std::size_t count = std::min<std::size_t>(run.size(), 8);
            ASSERT_EQ(got.count, int(count)) << text;
            ASSERT_EQ(got.value, std::stoul(run.substr(0, count))) << text;
        }
    }
    for (const char first : {',', '/', ':', '-', ' '})
        EXPECT_EQ(cli::readDigits((std::string(1, first) + "1234567").data()).count, 0);
    // A ninth digit is left alone: the run stops at eight, with the value 12345678.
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
    // notADate is for text of the wrong shape, such as "2000-1-1"; noSuchDate is for the right
    // shape with a field out of range. 2000 is a leap year because 400 divides it, while 1900 is
    // not, so 29 February passes in one and fails in the other. The time may stop after the hour
    // or the minute, and what is left out reads as 0.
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
        // Rows that are refused list no fields, so going on would index an empty vector. Their
        // hasTime is not compared either.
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
    // Control characters and bytes that are not valid UTF-8 are shown as escapes, byte by byte,
    // while a printable character such as é passes through. U+0085 is valid UTF-8 but a control
    // character, so it is escaped too. The limit is 40 bytes: after 39 x's a two-byte é would end
    // at 41, so it is dropped whole, and the count still gives the full 43 bytes.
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
    // The name takes 9 characters and the pieces 11, 3 and 19, with 2 for each separator: 46 in
    // all, which needs 47 columns. Once not even the name and one piece fit, the name goes and the
    // dropping of pieces starts afresh, which is why 20 columns show the percentage again although
    // 21 did not. At 8 columns the first piece itself is cut to 7 characters.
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
    // With no pieces the name is not dropped but cut, here to 4 characters, again leaving the last
    // column spare.
    EXPECT_EQ(cli::fitLine("zorhost: ", {}, 5), "zorh");
}

}  // namespace
