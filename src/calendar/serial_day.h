// serial_day.h - one date vector to one serial day number.
//
// The count is of days in the proleptic Gregorian calendar: day 1 is
// 1 January of year 0 (a leap year), and the fraction is the time of day in
// units of 86400 seconds. Two numbers to check by hand: 1 January 2000 is
// 365*2000 + 500 - 20 + 5 + 1 = 730486, and noon that day is 730486.5.
//
// All of it is binary64, rounded after each operation, in exactly the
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

// The conversion in four parts, each small enough to check by eye: the
// month brought into 1..12 (its whole years moved into the year), the days
// before the year, the month with its day and its leap day, and the time of
// day. They run in this order, each on what the one before gives, and the
// two serialDayNumber functions at the end compose them.

// A year and its month in 1..12, as month normalisation leaves them.
struct YearMonth {
    double year;
    std::int32_t month;  // [1, 12]
};

// Month normalisation: anything below 1 (NaN and the infinities included)
// is January of the same year; past 12 the whole years move into the year
// as one binary64 sum.
constexpr YearMonth normaliseMonth(double Y, double Mo) {
    const std::int32_t month = toInt32(Mo);  // [-2^31, 2^31 - 1]
    if (month < 1) return {Y, 1};
    if (month > 12) {
        const std::int32_t yearsCarried = (month - 1) / 12;  // [1, 178956970]
        return {Y + static_cast<double>(yearsCarried), (month - 1) % 12 + 1};
    }
    return {Y, month};
}

// The days before the year: 365Y + ceil(Y/4) - ceil(Y/100) + ceil(Y/400),
// exact for every integral year of magnitude up to 10^12, and 0 for year 0.
// Never -0.0: the centuries are subtracted from a sum that is -0.0 only for
// Y = -0.0, and then they are -0.0 too, which leaves +0.0.
constexpr double daysBeforeYear(double Y) {
    const double leapDaysBy4 = ceilBinary64(Y * kQuadrennial);
    const double julianDays = leapDaysBy4 + Y * kDaysPerCommonYear;
    const double lessCenturies = julianDays - ceilBinary64(Y * kCentennial);
    return ceilBinary64(Y * kQuadricentennial) + lessCenturies;
}

// The month, the day and the leap day added to the days before the year.
// The day is added as it stands: day 0 is the last day of the previous
// month, and day 366 runs on into the next year. The leap test sees the
// truncated year even when Y has a fraction, and is made only past February.
constexpr double addMonthAndDay(double daysBeforeTheYear, YearMonth ym, double D) {
    const double daysBeforeTheMonth = daysBeforeTheYear + kDaysBeforeMonth[ym.month - 1];
    const double days = daysBeforeTheMonth + D;
    if (ym.month > 2 && isLeapYear(toInt32(ym.year))) return days + kLeapDay;
    return days;
}

// The time of day added to a day count: seconds from the hour, minute and
// second, not range-checked, times K.
constexpr double addTimeOfDay(double days, double h, double mi, double s) {
    const double secondsInHourAndMinute = mi * kSecondsPerMinute + h * kSecondsPerHour;
    const double seconds = secondsInHourAndMinute + s;
    return seconds * K + days;
}

// The serial day number of the date (Y, Mo, D). No input fails: NaN and
// infinite fields give NaN or infinite results.
constexpr double serialDayNumber(double Y, double Mo, double D) {
    const YearMonth ym = normaliseMonth(Y, Mo);
    return addMonthAndDay(daysBeforeYear(ym.year), ym, D);
}

// The serial day number of the date (Y, Mo, D) at the time of day
// (h, mi, s).
constexpr double serialDayNumber(double Y, double Mo, double D, double h, double mi, double s) {
    return addTimeOfDay(serialDayNumber(Y, Mo, D), h, mi, s);
}

// The serial day number of one date vector as a call gives it: year, month
// and day in field[0..3), and with timeFlag hour, minute and second in
// field[3..6).
constexpr double serialDayNumber(const double* field, bool timeFlag) {
    if (timeFlag)
        return serialDayNumber(field[0], field[1], field[2], field[3], field[4], field[5]);
    return serialDayNumber(field[0], field[1], field[2]);
}

}  // namespace tembrax::calendar

#endif  // TEMBRAX_CALENDAR_SERIAL_DAY_H
