// serial_day.h - one date vector to one serial day number.
//
// The count is of days in the proleptic Gregorian calendar: day 1 is
// 1 January of year 0 (a leap year), and the fraction is the time of day in
// units of 86400 seconds. Two numbers to check by hand: 1 January 2000 is
// 365*2000 + 500 - 20 + 5 + 1 = 730486, and noon that day is 730486.5.
//
// Every step is binary64, rounded after each operation, in exactly the
// order below; the results are fixed to the last bit for fractional and
// huge inputs too, so the order and the multiply-by-reciprocal constants are
// part of the definition, not an implementation detail. Build with
// floating-point contraction off.
//
// Everything here is inline and header-only so that the fill loop of the
// entry point compiles to straight-line code around it; nothing here needs
// the C++ runtime or libm.
#ifndef TEMBRAX_CALENDAR_SERIAL_DAY_H
#define TEMBRAX_CALENDAR_SERIAL_DAY_H

#include <cstdint>

#include "calendar/binary64_check.h"

namespace tembrax::calendar {

// Days of a common year before the first of each month, January first.
inline constexpr double kDaysBeforeMonth[12] = {
    0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334,
};

// Year multipliers of the 4-, 100- and 400-year terms. The last two are the
// binary64 values nearest to the decimals, 0x3F847AE147AE147B and
// 0x3F647AE147AE147B.
inline constexpr double kQuadrennial = 0.25;
inline constexpr double kCentennial = 0.01;
inline constexpr double kQuadricentennial = 0.0025;
inline constexpr double kDaysPerCommonYear = 365.0;
inline constexpr double kLeapDay = 1.0;
inline constexpr double kSecondsPerMinute = 60.0;
inline constexpr double kSecondsPerHour = 3600.0;
// The binary64 value nearest to 1/86400 (0x3EE845C8A0CE5129). The time of
// day is multiplied by it, never divided by 86400.
inline constexpr double K = 1.1574074074074073e-05;

inline constexpr double kTwoTo52 = 4503599627370496.0;
inline constexpr double kTwoTo63 = 9223372036854775808.0;

// Truncate toward zero to a signed 64-bit integer and keep the low 32 bits
// as a signed value. NaN, the infinities and values whose truncation lies
// outside the signed 64-bit range give 0. The range test comes first: the
// cast itself is undefined outside that range.
constexpr std::int32_t toInt32(double x) {
    if (!(x >= -kTwoTo63 && x < kTwoTo63)) return 0;
    const auto wide = static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(wide));
}

// IEEE ceiling: -0.0 for arguments in (-1, 0] with a minus sign, NaN and the
// infinities unchanged. Written out rather than taken from libm, so that the
// module needs only the C runtime; every binary64 of magnitude 2^52 or more
// is already integral.
constexpr double ceilBinary64(double x) {
    const double magnitude = x < 0 ? -x : x;
    if (!(magnitude < kTwoTo52)) return x;
    double t = static_cast<double>(static_cast<std::int64_t>(x));
    if (t < x) t += 1.0;
    return __builtin_copysign(t, x);
}

// The Gregorian leap rule on the truncated year. The remainders carry the
// sign of the dividend, so -4 and -400 are leap years and -100 is not.
constexpr bool isLeapYear(std::int32_t yi) {
    return (yi % 4 == 0 && yi % 100 != 0) || yi % 400 == 0;
}

// The serial day number of (Y, Mo, D), plus the time of day (h, mi, s) when
// timeFlag is set. With timeFlag clear, h, mi and s are not read. No input
// fails: NaN and infinite fields give NaN or infinite results.
constexpr double serialDayNumber(double Y, double Mo, double D, double h,
                                 double mi, double s, bool timeFlag) {
    // Month normalisation: anything below 1 (NaN included) is January of the
    // same year; past 12 the whole years move into Y.
    std::int32_t m = toInt32(Mo);
    if (m < 1) {
        m = 1;
    } else if (m > 12) {
        const std::int32_t q = (m - 1) / 12;
        Y = Y + static_cast<double>(q);
        m = (m - 1) % 12 + 1;
    }

    // Days before the year: 365*Y + ceil(Y/4) - ceil(Y/100) + ceil(Y/400).
    const double a = ceilBinary64(Y * kQuadrennial);
    const double b = a + Y * kDaysPerCommonYear;
    const double c = b - ceilBinary64(Y * kCentennial);
    double e = ceilBinary64(Y * kQuadricentennial) + c;

    // The day is added as it stands: day 0 is the last day of the previous
    // month, and day 366 runs on into the next year.
    e = e + kDaysBeforeMonth[m - 1];
    e = e + D;

    if (m > 2 && isLeapYear(toInt32(Y))) e = e + kLeapDay;

    if (timeFlag) {
        double t = mi * kSecondsPerMinute + h * kSecondsPerHour;
        t = t + s;
        e = t * K + e;
    }
    return e;
}

}  // namespace tembrax::calendar

#endif  // TEMBRAX_CALENDAR_SERIAL_DAY_H
