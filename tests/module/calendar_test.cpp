// The conversion of one date vector, compared bit for bit: against worked
// cases, and against exact integer arithmetic for huge years; then the
// shortcuts for common dates against it. Every day of two million years,
// against a calendar checked against the standard library's, is the
// sweep's (sweep_test.cpp).

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include <gtest/gtest.h>

#include "calendar/serial_day.h"
#include "calendar/serial_day_common.h"
#include "support/module/days_before_year.h"
#include "support/module/expect.h"

namespace {

using tembrax::calendar::ceilBinary64;
using tembrax::calendar::serialDayNumber;
using tembrax::calendar::toInt32;
using namespace tembrax::testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

double fromBits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

double date(double Y, double Mo, double D) { return serialDayNumber(Y, Mo, D); }

// Each form of the scalar shortcut's reading of the fields that this build
// compiles: the one for every CPU, and the SSE2 one where there is SSE2.
// The shortcut takes the best of them; each ships on some target.
struct WholeDayForm {
    const char* name;
    tembrax::calendar::WholeDayFields (*read)(double Y, double Mo, double D);
};
constexpr WholeDayForm kWholeDayForms[] = {
    {"portable", tembrax::calendar::wholeDayFieldsPortable},
#if defined(__SSE2__)
    {"SSE2", tembrax::calendar::wholeDayFieldsSse2},
#endif
};

struct DateCase {
    double Y, Mo, D;
    double expected;
};

TEST(SerialDay, WorkedDates) {
    const double two32 = 4294967296.0;
    const DateCase cases[] = {
        // Ordinary dates and the epoch.
        {2000, 1, 1, 730486}, {2000, 12, 31, 730851}, {2001, 1, 1, 730852},
        {1970, 1, 1, 719529}, {9999, 12, 31, 3652425},
        {0, 1, 1, 1}, {0, 1, 0, +0.0}, {0, 3, 1, 61}, {1, 1, 1, 367}, {-1, 1, 1, -364},
        {-1, 12, 31, +0.0},
        // Leap rule, negative years included.
        {2000, 3, 1, 730546}, {2001, 3, 1, 730911}, {1900, 3, 1, 694021}, {2100, 3, 1, 767070},
        {4, 3, 1, 1522}, {100, 3, 1, 36585}, {400, 3, 1, 146158}, {-4, 3, 1, -1400},
        {-100, 3, 1, -36464}, {-400, 3, 1, -146036},
        // Days roll over freely.
        {1900, 2, 29, 694021}, {2000, 3, 0, 730545}, {2001, 1, 0, 730851},
        {2001, 1, 366, 731217}, {2001, 1, 31.5, 730882.5}, {2001, 1, -730486, 365},
        // Months below 1, fractional and past 12, and by their low 32 bits.
        {2000, 0, 1, 730486}, {2000, -0.5, 1, 730486}, {2000, kNaN, 1, 730486},
        {2000, kInf, 1, 730486}, {2000, -kInf, 1, 730486}, {2000, -3, 1, 730486},
        {2000, 2.9, 1, 730517}, {2001, 12.99, 1, 731186},
        {2000, 13, 1, 730852}, {2000, 24, 1, 731186}, {2000, 25, 1, 731217},
        {2001, two32 + 5, 1, 730972}, {2001, 2147483647, 1, 65363422148},
        // Fractional years: the fraction feeds the day count, the leap test
        // sees the truncated year.
        {1999.5, 1, 1, 730303.5}, {2000.75, 1, 1, 730760.75}, {-0.5, 1, 1, -181.5},
        {-0.5, 3, 1, -121.5}, {-3.5, 3, 1, -1217.5},
        // The sums run in their fixed order: regrouping either the year terms
        // or the month and day changes the last bit of these, and so does
        // fusing 365 * Y into its add for the second.
        {1435.4423058229077, 1, 1, fromBits(0x411FFFF5C4397050)},
        {-358.86092967580271, 1, 1, fromBits(0xC0FFFFD3D44D7170)},
        {1, 9, 33.08, fromBits(0x408410A3D70A3D71)}, {1, 12, 1.07, fromBits(0x4085E88F5C28F5C3)},
        // Non-finite fields.
        {kNaN, 1, 1, kNaN}, {kInf, 1, 1, kNaN}, {-kInf, 1, 1, kNaN}, {2000, 1, kNaN, kNaN},
        {2000, 1, kInf, kInf}, {2000, 1, -kInf, -kInf},
    };
    for (const DateCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "(" << c.Y << ", " << c.Mo << ", " << c.D << ")");
        EXPECT_TRUE(sameBinary64(date(c.Y, c.Mo, c.D), c.expected));
    }
}

TEST(SerialDay, LeapTestSeesLow32BitsOfTheYear) {
    // 2^32 + 100 truncates to a year whose low 32 bits are 100: no leap day.
    const double Y = 4294967296.0 + 100;
    EXPECT_EQ(date(Y, 3, 1) - date(Y, 2, 1), 28);
    // 2^32 + 96 is a leap year by its low bits.
    EXPECT_EQ(date(Y - 4, 3, 1) - date(Y - 4, 2, 1), 29);
}

struct TimeCase {
    double Y, Mo, D, h, mi, s;
    double expected;
};

TEST(SerialDay, TimeOfDay) {
    const TimeCase cases[] = {
        {2000, 1, 1, 12, 0, 0, 730486.5}, {2000, 1, 1, 6, 0, 0, 730486.25},
        {2000, 1, 1, 0, 90, 0, 730486.0625}, {2000, 1, 1, 0, 0, 86400, 730487},
        {0, 1, 0, 6, 0, 0, 0.25}, {-1, 1, 1, 6, 0, 0, -363.75},
        {2000, 1, 1, 0, 0, 1, fromBits(0x41264AEC0001845D)},
        {2000, 1, 1, 23, 59, 59, fromBits(0x41264AEDFFFE7BA3)},
        {2000, 1, 1, 25, 0, 0, fromBits(0x41264AEE15555555)},
        {2000, 1, 1, -1, 0, 0, fromBits(0x41264AEBEAAAAAAB)},
        {2000, 1, 1, kNaN, 0, 0, kNaN}, {2000, 1, 1, 0, kNaN, 0, kNaN},
        {2000, 1, 1, 0, 0, kNaN, kNaN},
        {2000, 1, kInf, 0, 0, 0, kInf}, {2000, 1, kInf, 0, 0, -kInf, kNaN},
        // Each product is rounded before the sum that takes it; a build that
        // fuses a multiply into its add (contraction, where the target has
        // FMA) changes these. The time term of 7:01:19 rounded on its own
        // carries the sum to the binary64 above the exact one, and minutes
        // of 0.1 against hours of -1/600 round to 6 and -6 and cancel
        // exactly, where a fused sum would keep the products' error.
        {1, 1, 1, 7, 1, 19, fromBits(0x4076F4AE696F1F7A)},
        {0, 1, 0, -0.0016666666666666668, 0.1, 0, +0.0},
    };
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "(" << c.Y << ", " << c.Mo << ", " << c.D << ", "
                                          << c.h << ", " << c.mi << ", " << c.s << ")");
        EXPECT_TRUE(sameBinary64(serialDayNumber(c.Y, c.Mo, c.D, c.h, c.mi, c.s),
                                 c.expected));
    }
}

// Each multiplier is the binary64 nearest to 1/N, nearer than either
// neighbour: std::fma gives m * N - 1 exactly rounded, from the exact
// product.
TEST(SerialDay, TheMultipliersAreTheNearestBinary64) {
    using namespace tembrax::calendar;
    const struct {
        const char* name;
        double multiplier;
        double N;
    } rows[] = {{"kCentennial", kCentennial, 100}, {"kQuadricentennial", kQuadricentennial, 400},
                {"K", K, 86400}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto error = [&](double m) { return std::fabs(std::fma(m, row.N, -1.0)); };
        EXPECT_LT(error(row.multiplier), error(std::nextafter(row.multiplier, 0.0)));
        EXPECT_LT(error(row.multiplier), error(std::nextafter(row.multiplier, 1.0)));
    }
}

// For integral years up to 10^12 the days before the year are exact in
// binary64, and so equal the integer count.
TEST(SerialDay, HugeIntegralYearsAgainstIntegerArithmetic) {
    std::mt19937_64 rng(20261222);
    std::uniform_int_distribution<std::int64_t> years(-1'000'000'000'000, 1'000'000'000'000);
    for (int i = 0; i < 200000; ++i) {
        const std::int64_t y = i < 2 ? (i == 0 ? 1'000'000'000'000 : -1'000'000'000'000) : years(rng);
        const std::int64_t expected = daysBeforeYear(y);
        const double actual = date(static_cast<double>(y), 1, 0);
        ASSERT_EQ(actual, static_cast<double>(expected)) << "year " << y;
    }
}

// The shortcuts for common dates against the reference, bit for bit, on
// both sides of every edge where they hand over: years at +-2^30 and just
// past, whole years beside their neighbouring doubles, months at 1 and 12
// and just outside, and days of every kind, which the shortcut for any day
// takes as they come and the one for whole days takes within the int32
// range. Where a shortcut declines a date, the date must indeed be outside
// what it takes.
TEST(CommonDates, ShortcutsGiveTheReferenceBitsUpToWhereTheyHandOver) {
    using tembrax::calendar::commonSerialDayNumber;
    using tembrax::calendar::scalarWholeDaySerialDayNumber;
    using tembrax::calendar::wholeDaySerialDayNumber;
    const double two30 = 1073741824.0;
    auto neighbours = [](std::vector<double>& v, double x) {
        for (double y : {x, std::nextafter(x, -kInf), std::nextafter(x, kInf)}) {
            v.push_back(y);
            v.push_back(-y);
        }
    };
    std::vector<double> years = {0.0, -0.0, 0.5, kNaN, kInf, 4294967296.0 + 100, 1e300};
    for (double y : {1.0, 4.0, 100.0, 400.0, 1900.0, 2000.0, two30 - 400, two30 - 1, two30,
                     two30 + 1, two30 + 400, 2147483647.0, 2147483648.0, 4503599627370496.0})
        neighbours(years, y);
    std::vector<double> months = {0.0, -0.0, 2.5, 13.0, 24.0, kNaN, kInf, -1.0, 4294967297.0};
    for (int m = 1; m <= 12; ++m) months.push_back(m);
    neighbours(months, 1.0);
    neighbours(months, 12.0);
    const double days[] = {1, 0, -0.0, 29, 31.5, -730486, 0.1, 1e15, 9007199254740993.0, 1e300,
                           kNaN, kInf, -kInf, std::numeric_limits<double>::denorm_min(),
                           2147483647.0, -2147483648.0, 2147483648.0, -2147483649.0,
                           std::nextafter(2147483647.0, 0.0), std::nextafter(-2147483648.0, 0.0)};

    long compared = 0;
    for (double Y : years) {
        const bool yearCommon = Y == std::trunc(Y) && std::fabs(Y) <= two30;
        for (double Mo : months) {
            const bool monthCommon = Mo == std::trunc(Mo) && Mo >= 1 && Mo <= 12;
            for (double D : days) {
                SCOPED_TRACE(::testing::Message() << std::hexfloat << "(" << Y << ", " << Mo << ", " << D << ")");
                const bool dayWhole = D == std::trunc(D) && D >= -2147483648.0 && D < 2147483648.0;
                bool common = false;
                const double value = commonSerialDayNumber(Y, Mo, D, &common);
                ASSERT_EQ(common, yearCommon && monthCommon);
                bool wholeDayCommon = false;
                const double wholeDayValue = wholeDaySerialDayNumber(Y, Mo, D, &wholeDayCommon);
                ASSERT_EQ(wholeDayCommon, common && dayWhole);
                bool scalarCommon = false;
                const double scalarValue = scalarWholeDaySerialDayNumber(Y, Mo, D, &scalarCommon);
                // The scalar shortcut leaves a field of -0.0 to the others.
                auto negativeZero = [](double x) { return x == 0 && std::signbit(x); };
                const bool someNegativeZero = negativeZero(Y) || negativeZero(Mo) || negativeZero(D);
                ASSERT_EQ(scalarCommon, wholeDayCommon && !someNegativeZero);
                for (const WholeDayForm& form : kWholeDayForms) {
                    SCOPED_TRACE(form.name);
                    const tembrax::calendar::WholeDayFields f = form.read(Y, Mo, D);
                    ASSERT_EQ(f.common, scalarCommon);
                    if (f.common) {
                        ASSERT_EQ(f.y, Y);
                        ASSERT_EQ(f.month, Mo);
                        ASSERT_EQ(f.day, D);
                    }
                }
                if (!common) continue;
                ASSERT_TRUE(sameBinary64(value, date(Y, Mo, D)));
                if (wholeDayCommon) {
                    ASSERT_TRUE(sameBinary64(wholeDayValue, date(Y, Mo, D)));
                }
                if (scalarCommon) {
                    ASSERT_TRUE(sameBinary64(scalarValue, date(Y, Mo, D)));
                }
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 1000);

    // Every whole year of the shortcuts' range is as likely as any other
    // to hide a fault in their integer arithmetic: a million at random, with
    // random months and days, whole and fractional.
    std::mt19937_64 rng(30);
    std::uniform_int_distribution<std::int64_t> year(-(std::int64_t{1} << 30), std::int64_t{1} << 30);
    std::uniform_int_distribution<int> month(1, 12);
    std::uniform_real_distribution<double> day(-400, 400);
    for (int i = 0; i < 1'000'000; ++i) {
        const double Y = static_cast<double>(year(rng)), Mo = month(rng);
        const double D = i % 2 == 0 ? std::round(day(rng)) : day(rng);
        bool common = false;
        const double value = commonSerialDayNumber(Y, Mo, D, &common);
        ASSERT_TRUE(common) << Y << " " << Mo;
        ASSERT_TRUE(sameBinary64(value, date(Y, Mo, D))) << std::hexfloat << Y << " " << Mo << " " << D;
        bool wholeDayCommon = false;
        const double wholeDayValue = wholeDaySerialDayNumber(Y, Mo, D, &wholeDayCommon);
        ASSERT_EQ(wholeDayCommon, i % 2 == 0 || D == std::trunc(D)) << std::hexfloat << D;
        bool scalarCommon = false;
        const double scalarValue = scalarWholeDaySerialDayNumber(Y, Mo, D, &scalarCommon);
        ASSERT_EQ(scalarCommon, wholeDayCommon && !(std::signbit(D) && D == 0)) << std::hexfloat << D;
        if (scalarCommon) {
            ASSERT_TRUE(sameBinary64(wholeDayValue, date(Y, Mo, D)))
                    << std::hexfloat << Y << " " << Mo << " " << D;
            ASSERT_TRUE(sameBinary64(scalarValue, wholeDayValue)) << std::hexfloat << Y << " " << Mo << " " << D;
        }
    }
}

#if defined(__SSE2__)
// A host may run with subnormal results flushed to zero (MXCSR's FTZ), and
// subnormal inputs taken as zero too (DAZ), as some numerical hosts do for
// speed. That must not make the scalar shortcut take a field that is not
// its integer, as a subtraction of the two would (to 0 from -2^-1074), or
// a floating-point compare with DAZ (2^-1074 == 0): only the others decide
// such a field.
TEST(CommonDates, ScalarShortcutTakesNoSubnormalFieldWithSubnormalsFlushed) {
    constexpr unsigned kFlushToZero = 0x8000, kDenormalsAreZero = 0x0040;
    const unsigned csr = _mm_getcsr();
    const double denorm = std::numeric_limits<double>::denorm_min();
    // A year or a day of ±2^-1074, next to year 0 and day 0, both in range.
    for (const unsigned mode : {kFlushToZero, kFlushToZero | kDenormalsAreZero}) {
        for (const WholeDayForm& form : kWholeDayForms) {
            for (double field : {denorm, -denorm}) {
                for (int k : {0, 2}) {
                    SCOPED_TRACE(::testing::Message() << form.name << ", MXCSR modes " << std::hex << mode
                                                      << std::hexfloat << ", " << field << " as field " << k);
                    volatile double fields[3] = {2000, 1, 1};
                    fields[k] = field;
                    _mm_setcsr(csr | mode);
                    const bool common = form.read(fields[0], fields[1], fields[2]).common;
                    _mm_setcsr(csr);
                    EXPECT_FALSE(common);
                }
            }
        }
    }
}
#endif

TEST(IntegerConversion, TruncatesThenKeepsLow32Bits) {
    const double two31 = 2147483648.0, two32 = 4294967296.0, two63 = 9223372036854775808.0;
    const struct {
        double x;
        std::int32_t expected;
    } cases[] = {
        {0.0, 0}, {-0.0, 0}, {0.99, 0}, {-0.99, 0}, {-1.9, -1}, {12.7, 12},
        {two31 - 1, 2147483647}, {two31, -2147483647 - 1}, {-two31, -2147483647 - 1},
        {-two31 - 1, 2147483647}, {two32, 0}, {two32 + 5, 5}, {two32 - 0.5, -1},
        {-two32 - 3, -3},
        // The int64 range: -2^63 is inside (its low 32 bits are 0), 2^63 is not.
        {-two63, 0}, {two63, 0}, {std::nextafter(two63, 0.0), -1024},
        {std::nextafter(-two63, 0.0), 1024}, {std::nextafter(-two63, -kInf), 0},
        {1e300, 0}, {-1e300, 0}, {kInf, 0}, {-kInf, 0}, {kNaN, 0}, {-kNaN, 0},
        {std::numeric_limits<double>::denorm_min(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hexfloat << c.x);
        EXPECT_EQ(toInt32(c.x), c.expected);
    }
}

TEST(Ceiling, MatchesTheIeeeCeilingBitForBit) {
    const double specials[] = {
        0.0, -0.0, 0.5, -0.5, -0.9999999999999999, 1.0, -1.0, 1.5, -1.5,
        4503599627370495.5, -4503599627370495.5, 4503599627370496.0, 9007199254740993.0,
        std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
        kInf, -kInf, kNaN,
    };
    for (double x : specials) {
        SCOPED_TRACE(::testing::Message() << std::hexfloat << x);
        EXPECT_TRUE(sameBinary64(ceilBinary64(x), std::ceil(x)));
    }
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> moderate(-1e7, 1e7);
    for (int i = 0; i < 1'000'000; ++i) {
        // Raw bit patterns cover every exponent; moderate values cover the
        // fractional range densely.
        const double x = (i % 2 == 0) ? fromBits(rng()) : moderate(rng);
        ASSERT_TRUE(sameBinary64(ceilBinary64(x), std::ceil(x))) << std::hexfloat << x;
    }
}

}  // namespace
