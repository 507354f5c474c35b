// serial_day_common.h - the conversion of serial_day.h for common dates, in
// plain C++ for every CPU, without a branch.
//
// Common means a whole year of magnitude up to 2^30 and a whole month from
// 1 to 12; the day may be anything. Most dates a host is given are common,
// and for them the three ceilings, the integer conversions and the
// branches of the reference come down to a few integer operations. Each
// shortcut below gives the reference's bits exactly; the reasons are in the
// comments beside them. For every other date the caller takes
// serialDayNumber itself. Where the day is whole as well, the leap day can
// join the integer part, and wholeDaySerialDayNumber at the end does so.
#ifndef TEMBRAX_CALENDAR_SERIAL_DAY_COMMON_H
#define TEMBRAX_CALENDAR_SERIAL_DAY_COMMON_H

#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "calendar/serial_day.h"

namespace tembrax::calendar {

// The largest magnitude of a common year: years stay within the int32
// range, and shifted by kYearShift below they stay within uint32.
inline constexpr std::uint32_t kCommonYearLimit = 1u << 30;

// A whole number of 400-year cycles (2684355 of them) no smaller than 2^30:
// a common year plus this is in [176, 2^31 + 176], so every division below
// is of a non-negative uint32. A shift by whole cycles moves ceil(y/4),
// ceil(y/100) and ceil(y/400) by the whole numbers kYearShift/4, /100 and
// /400, and keeps y's remainders by 4, 100 and 400.
inline constexpr std::uint32_t kYearShift = 1073742000;
static_assert(kYearShift % 400 == 0 && kYearShift >= kCommonYearLimit &&
              kYearShift + kCommonYearLimit > kYearShift);
inline constexpr std::uint32_t kLeapDaysInShift =
    kYearShift / 4 - kYearShift / 100 + kYearShift / 400;

// A common year y shifted by kYearShift, in [176, 2^31 + 176]. Unsigned,
// where wrapping is defined: for |y| <= 2^30 the sum is the true one, and
// for any other y it is some number, of no use but harmless.
constexpr std::uint32_t shiftedYear(std::int32_t y) {
    return static_cast<std::uint32_t>(y) + kYearShift;
}

// ceil(y/4) - ceil(y/100) + ceil(y/400) for the shifted year s, modulo
// 2^32 (the true value fits int32: [-260382392, 260382392]). By
// ceil(s/k) = floor((s - 1)/k) + 1 for whole s, and
// floor(floor(x/100)/4) = floor(x/400). With 365y these are the days before
// the year, which daysBeforeYear gives exactly for every whole year this
// size.
constexpr std::uint32_t leapDaysBefore(std::uint32_t shifted) {
    const std::uint32_t yearsBefore = shifted - 1;
    const std::uint32_t centuries = yearsBefore / 100;
    return (yearsBefore >> 2) - centuries + (centuries >> 2) + 1 - kLeapDaysInShift;
}

// The leap days before a month of the shifted year s: those before the
// year, and past February the year's own. The shortcuts' one leap rule:
// leapDaysBefore(s + 1) - leapDaysBefore(s) is the leap day of s itself, as
// ceil((s + 1)/k) - ceil(s/k) is 1 where k divides s and 0 elsewhere, so
// the difference is [4 | s] - [100 | s] + [400 | s], the Gregorian rule
// (and the shift keeps y's remainders by 4, 100 and 400). s + 1 is at most
// 2^31 + 177, still within uint32.
constexpr std::uint32_t leapDaysBeforeMonth(std::uint32_t shifted, std::uint32_t pastFebruary) {
    return leapDaysBefore(shifted + pastFebruary);
}

// 2^52 + 2^51. A double x of magnitude below 2^51 plus this lies in
// [2^52, 2^53), where the unit in the last place is 1: the sum is x rounded
// to a whole number, plus 2^52 + 2^51, and the low 32 bits of its
// significand are that whole number modulo 2^32.
inline constexpr double kRoundingShift = 6755399441055744.0;

// x rounded to a whole number, modulo 2^32; meaningful for whole x within
// the int32 range, and defined (if of no use) for every other x.
constexpr std::int32_t roundedLowBits(double x) {
    const auto bits = std::bit_cast<std::uint64_t>(x + kRoundingShift);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

// kDaysBeforeMonth[Mo - 1] as an integer, for a whole month Mo in [1, 12]
// (pastFebruary is Mo > 2), and defined for every other month. From the
// month as a double, without a 32-bit multiply, which SSE2 has only for
// pairs of lanes. The days before month m are floor((367m - 362)/12), less
// 2 past February. 367Mo - 367.5 is exact (a half-integer below 2^13), and
// divided by 12 it is k + j/12 - 11/24 with k = floor((367m - 362)/12) and
// j in [0, 11], so within 11/24 of k. Multiplying by the binary64 value
// nearest 1/12 instead of dividing errs by less than 2^-40, so the product
// still rounds to k, and roundedLowBits takes k exactly. The static_assert
// below checks every month against kDaysBeforeMonth.
inline constexpr double kOneTwelfth = 1.0 / 12.0;

constexpr std::uint32_t daysBeforeMonth(double Mo, std::uint32_t pastFebruary) {
    const double k = (Mo * 367.0 - 367.5) * kOneTwelfth;
    return static_cast<std::uint32_t>(roundedLowBits(k)) - 2 * pastFebruary;
}

// The same days for a whole month in scalar code, where a 32-bit multiply
// is one instruction and a division by 12 one more: from the integer, not
// the double, so that it waits on no binary64 operation. Defined (if of no
// use) for every month, unsigned arithmetic wrapping.
constexpr std::uint32_t daysBeforeWholeMonth(std::uint32_t month, std::uint32_t pastFebruary) {
    return (367 * month - 362) / 12 - 2 * pastFebruary;
}

constexpr bool daysBeforeMonthIsTheTable() {
    for (int month = 1; month <= 12; ++month) {
        const double table = kDaysBeforeMonth[month - 1];
        if (daysBeforeMonth(month, month > 2) != table) return false;
        if (daysBeforeWholeMonth(month, month > 2) != table) return false;
    }
    return true;
}
static_assert(daysBeforeMonthIsTheTable());

// Whether (Y, Mo) is common, given y and month, their roundedLowBits: Y
// whole with |Y| <= 2^30, Mo whole in [1, 12]. An int32 that converts back
// to the field is the field itself, and the field is then whole and within
// the int32 range; the magnitudes are checked on the integers. For a common
// date month is toInt32(Mo), and month normalisation leaves the year and
// the month as they are.
constexpr bool isCommon(double Y, double Mo, std::int32_t y, std::int32_t month) {
    return (static_cast<double>(y) == Y) & (static_cast<double>(month) == Mo) &
           (static_cast<std::uint32_t>(y) + kCommonYearLimit <= 2 * kCommonYearLimit) &
           (static_cast<std::uint32_t>(month) - 1 < 12);
}

// The serial day number of (Y, Mo, D), and in *common whether the date is
// common (isCommon). Where it is not, the value is of no use and the caller
// converts the date with serialDayNumber instead. Every operation is
// defined for every input, so nothing here needs a branch: a date that is
// not common merely gives meaningless numbers. Written for the compiler to
// vectorise a loop of these: no table lookups, and floating-point
// comparisons for equality only.
constexpr double commonSerialDayNumber(double Y, double Mo, double D, bool* common) {
    const std::int32_t y = roundedLowBits(Y);
    const std::int32_t month = roundedLowBits(Mo);
    *common = isCommon(Y, Mo, y, month);

    // The days before the year, then the month's (daysBeforeYear, then the
    // first sum of addMonthAndDay), as one whole number below 2^40: Y * 365
    // plus the leap days and the month's days. The reference's two sums
    // are of whole numbers below 2^53 too, exact, so they give this number,
    // and neither is -0.0: -0.0 * 365 plus a converted +0.0 is +0.0.
    const std::uint32_t shifted = shiftedYear(y);
    const std::uint32_t pastFebruary = month > 2;
    const std::uint32_t leapDaysBeforeTheYear = leapDaysBefore(shifted);
    const std::uint32_t leapAndMonthDays = leapDaysBeforeTheYear + daysBeforeMonth(Mo, pastFebruary);
    const double daysBeforeTheMonth =
        Y * kDaysPerCommonYear + static_cast<double>(static_cast<std::int32_t>(leapAndMonthDays));

    // The rest of addMonthAndDay, its leap day (0 or 1) added after the day
    // as there. Where there is none this adds 0.0, which changes no sum but
    // -0.0, and the sum is -0.0 for no D, the days before the month not
    // being -0.0.
    const double days = daysBeforeTheMonth + D;
    const std::uint32_t leapDay = leapDaysBeforeMonth(shifted, pastFebruary) - leapDaysBeforeTheYear;
    return days + static_cast<double>(static_cast<std::int32_t>(leapDay));
}

// commonSerialDayNumber for a date whose day is whole too: *common also
// requires D whole within the int32 range. The reference's sums are then
// all of whole numbers below 2^41 in magnitude (the days before the month below
// 2^40, D and the leap day), so each is exact and the result is the exact
// sum, in whatever order it is taken; it is not -0.0 (the days before the
// month are not, see commonSerialDayNumber). Here the leap day is part of
// the integer sum, which spares the leap test: Y * 365 exact, plus the
// leap and month days converted from int32 (their true value, within
// [-260382392, 260382727], fits), plus D, each exact. Y * 365 may be -0.0,
// but adding a converted +0.0 or anything else leaves a sum that is not,
// and adding D to a sum that is not -0.0 gives no -0.0 either.
//
// Without a whole day this would not hold: for a fractional or huge D,
// (a + D) + 1 can round differently from (a + 1) + D, and such dates are
// left to commonSerialDayNumber.
constexpr double wholeDaySerialDayNumber(double Y, double Mo, double D, bool* common) {
    const std::int32_t y = roundedLowBits(Y);
    const std::int32_t month = roundedLowBits(Mo);
    const std::int32_t day = roundedLowBits(D);
    *common = isCommon(Y, Mo, y, month) & (static_cast<double>(day) == D);

    const std::uint32_t pastFebruary = month > 2;
    const std::uint32_t leapAndMonthDays =
        leapDaysBeforeMonth(shiftedYear(y), pastFebruary) + daysBeforeMonth(Mo, pastFebruary);
    const double daysBeforeTheDay =
        Y * kDaysPerCommonYear + static_cast<double>(static_cast<std::int32_t>(leapAndMonthDays));
    return daysBeforeTheDay + D;
}

// A date's three fields as the scalar shortcut for whole days reads them:
// their integers, and whether the date is one it takes, a common date
// (isCommon) with a whole day within the int32 range.
struct WholeDayFields {
    std::int32_t y;
    std::int32_t month;
    std::int32_t day;
    bool common;
};

// The month and year ranges of a common date, on the integers.
constexpr bool inCommonRange(std::int32_t y, std::int32_t month) {
    return (static_cast<std::uint32_t>(y) + kCommonYearLimit <= 2 * kCommonYearLimit) &
           (static_cast<std::uint32_t>(month) - 1 < 12);
}

// The fields read in plain C++, for every CPU. The test of wholeness is one
// word, 0 only where each field has the bits of its integer: one test, not
// three compares that each must also tell a NaN apart. The bits are
// compared, not subtracted: a difference that is subnormal becomes 0 where
// a host runs with subnormal results flushed to zero, which would take a
// year of -2^-1074 for year 0. A field of -0.0 is not its integer's +0.0
// here, and goes the slower way, to the same bits.
constexpr WholeDayFields wholeDayFieldsPortable(double Y, double Mo, double D) {
    const std::int32_t y = roundedLowBits(Y);
    const std::int32_t month = roundedLowBits(Mo);
    const std::int32_t day = roundedLowBits(D);
    const std::uint64_t notWhole =
        (std::bit_cast<std::uint64_t>(static_cast<double>(y)) ^ std::bit_cast<std::uint64_t>(Y)) |
        (std::bit_cast<std::uint64_t>(static_cast<double>(month)) ^ std::bit_cast<std::uint64_t>(Mo)) |
        (std::bit_cast<std::uint64_t>(static_cast<double>(day)) ^ std::bit_cast<std::uint64_t>(D));
    const bool common = (notWhole == 0) & inCommonRange(y, month);
    return {y, month, day, common};
}

#if defined(__SSE2__)
// The same with SSE2, the year and the month as one pair: truncated to
// int32 by the conversion instruction, which is defined for every input
// (NaN and a field outside the int32 range give -2^31, whose double is not
// that field), and converted back, each field then compared with its
// integer's double bit for bit, as the portable form does and for its
// reasons; with subnormal inputs taken as zero, -2^-1074 converts to 0,
// whose +0.0 still differs from the field's bits. The ranges are tested on
// the pair as well, so the whole test ends in one mask: fewer instructions
// than the rounding shift with three moves out of the vector unit, three
// scalar conversions back (each clearing its register first) and the
// ranges in scalar code.
inline WholeDayFields wholeDayFieldsSse2(double Y, double Mo, double D) {
    const __m128d yearMonth = _mm_set_pd(Mo, Y);
    const __m128d day = _mm_set_sd(D);
    const __m128i yearMonthInt = _mm_cvttpd_epi32(yearMonth);
    const __m128i dayInt = _mm_cvttpd_epi32(day);
    const __m128i yearMonthSame =
        _mm_cmpeq_epi32(_mm_castpd_si128(_mm_cvtepi32_pd(yearMonthInt)), _mm_castpd_si128(yearMonth));
    const __m128i daySame = _mm_cmpeq_epi32(_mm_castpd_si128(_mm_cvtepi32_pd(dayInt)), _mm_castpd_si128(day));
    // The ranges on the same pair, as signed compares strictly inside
    // bounds one wider: -2^30 - 1 < y < 2^30 + 1 and 0 < month < 13. The
    // pair's upper two lanes are 0, inside (-1, 1).
    const std::int32_t yearBound = static_cast<std::int32_t>(kCommonYearLimit) + 1;
    const __m128i inRange = _mm_and_si128(_mm_cmpgt_epi32(yearMonthInt, _mm_setr_epi32(-yearBound, 0, -1, -1)),
                                          _mm_cmplt_epi32(yearMonthInt, _mm_setr_epi32(yearBound, 13, 1, 1)));
    const __m128i taken = _mm_and_si128(_mm_and_si128(yearMonthSame, daySame), inRange);
    const bool common = _mm_movemask_epi8(taken) == 0xFFFF;
    return {_mm_cvtsi128_si32(yearMonthInt), _mm_cvtsi128_si32(_mm_shuffle_epi32(yearMonthInt, 1)),
            _mm_cvtsi128_si32(dayInt), common};
}
#endif

inline WholeDayFields wholeDayFields(double Y, double Mo, double D) {
#if defined(__SSE2__)
    return wholeDayFieldsSse2(Y, Mo, D);
#else
    return wholeDayFieldsPortable(Y, Mo, D);
#endif
}

// Two dates' fields read at once, as wholeDayFields reads one: their
// integers, and in common whether it takes both.
struct WholeDayFieldsX2 {
    std::int32_t y[2];
    std::int32_t month[2];
    std::int32_t day[2];
    bool common;
};

#if defined(__SSE2__)
// The SSE2 form for two dates, each field's two values as one pair; the
// years and months share the range test as one vector of four.
inline WholeDayFieldsX2 wholeDayFieldsX2Sse2(__m128d Y, __m128d Mo, __m128d D) {
    const __m128i y = _mm_cvttpd_epi32(Y);
    const __m128i month = _mm_cvttpd_epi32(Mo);
    const __m128i day = _mm_cvttpd_epi32(D);
    auto same = [](__m128i integer, __m128d field) {
        return _mm_cmpeq_epi32(_mm_castpd_si128(_mm_cvtepi32_pd(integer)), _mm_castpd_si128(field));
    };
    const __m128i yearsMonths = _mm_unpacklo_epi64(y, month);
    const std::int32_t yearBound = static_cast<std::int32_t>(kCommonYearLimit) + 1;
    const __m128i inRange =
        _mm_and_si128(_mm_cmpgt_epi32(yearsMonths, _mm_setr_epi32(-yearBound, -yearBound, 0, 0)),
                      _mm_cmplt_epi32(yearsMonths, _mm_setr_epi32(yearBound, yearBound, 13, 13)));
    const __m128i taken = _mm_and_si128(_mm_and_si128(same(y, Y), same(month, Mo)), _mm_and_si128(same(day, D), inRange));
    WholeDayFieldsX2 f;
    f.common = _mm_movemask_epi8(taken) == 0xFFFF;
    f.y[0] = _mm_cvtsi128_si32(y);
    f.y[1] = _mm_cvtsi128_si32(_mm_shuffle_epi32(y, 1));
    f.month[0] = _mm_cvtsi128_si32(month);
    f.month[1] = _mm_cvtsi128_si32(_mm_shuffle_epi32(month, 1));
    f.day[0] = _mm_cvtsi128_si32(day);
    f.day[1] = _mm_cvtsi128_si32(_mm_shuffle_epi32(day, 1));
    return f;
}
#endif

// Y, Mo and D each point at a field's two values.
inline WholeDayFieldsX2 wholeDayFieldsX2(const double* const Y[2], const double* const Mo[2],
                                         const double* const D[2]) {
#if defined(__SSE2__)
    return wholeDayFieldsX2Sse2(_mm_set_pd(*Y[1], *Y[0]), _mm_set_pd(*Mo[1], *Mo[0]), _mm_set_pd(*D[1], *D[0]));
#else
    const WholeDayFields first = wholeDayFieldsPortable(*Y[0], *Mo[0], *D[0]);
    const WholeDayFields second = wholeDayFieldsPortable(*Y[1], *Mo[1], *D[1]);
    return {{first.y, second.y}, {first.month, second.month}, {first.day, second.day}, first.common & second.common};
#endif
}

// The serial day number of a date that wholeDayFields takes, from its
// integers: the same whole number as wholeDaySerialDayNumber's, but summed
// as integers and converted to binary64 once. Each sum of the reference is
// of whole numbers below 2^41 in magnitude and exact (see
// wholeDaySerialDayNumber), so the exact integer sum, which int64 holds,
// is its result, and its conversion is exact too; it is +0.0 where the sum
// is 0, as the reference's is (it is never -0.0). In scalar code a 64-bit
// product is one instruction, and no binary64 operation is left on the
// chain from the fields to the result. Not for the vectorised blocks: SSE2
// has no 64-bit multiply.
//
// The days are counted as Neri and Schneider count them, from March: with
// January and February the last months of the year before, the leap day
// ends a year, and the days before a year of s years since a shifted
// origin are floor(1461s/4) - floor(s/100) + floor(s/400), those before a
// month m from March (3 to 14) floor((979m - 2919)/32). The shift is
// kYearShift, so that s is in [175, 2^31 + 176] for every common year;
// kDaysBeforeShiftedMarch takes the origin back to day 1 of year 0 (the
// static_assert below checks worked dates and the ends of the years'
// range against the reference). Defined (if of no use) for every input,
// unsigned arithmetic wrapping.
inline constexpr std::int64_t kDaysBeforeShiftedMarch = 392176212375;

constexpr double wholeDaySerialDayOfIntegers(std::int32_t y, std::int32_t month, std::int32_t day) {
    const std::uint32_t beforeMarch = static_cast<std::uint32_t>(month) <= 2;
    const std::uint32_t years = static_cast<std::uint32_t>(y) + kYearShift - beforeMarch;  // [175, 2^31 + 176]
    const std::uint32_t centuries = years / 100;
    const std::uint64_t yearDays = (std::uint64_t{years} * 1461) >> 2;  // below 2^41
    const std::uint32_t marchMonth = static_cast<std::uint32_t>(month) + 12 * beforeMarch;  // [3, 14]
    const std::uint32_t monthDays = (979 * marchMonth - 2919) >> 5;  // [0, 337]
    const std::int64_t days = static_cast<std::int64_t>(yearDays) - centuries + (centuries >> 2) + monthDays + day -
                              kDaysBeforeShiftedMarch;
    return static_cast<double>(days);
}

constexpr bool wholeDaySerialDayOfIntegersIsTheReference() {
    const std::int32_t years[] = {0, 1, 4, 100, 400, 1900, 2000, -1, -4, -100, -400,
                                  1 << 30, (1 << 30) - 1, -(1 << 30), -(1 << 30) + 1};
    const std::int32_t days[] = {1, 28, 29, 31};
    for (const std::int32_t y : years)
        for (std::int32_t month = 1; month <= 12; ++month)
            for (const std::int32_t day : days)
                if (wholeDaySerialDayOfIntegers(y, month, day) != serialDayNumber(y, month, day)) return false;
    return true;
}
static_assert(wholeDaySerialDayOfIntegersIsTheReference());

// wholeDaySerialDayNumber for one date at a time, as a call of a few
// dates converts them, and in *common whether wholeDayFields takes the
// date. Where it does not, the value is of no use.
inline double scalarWholeDaySerialDayNumber(double Y, double Mo, double D, bool* common) {
    const WholeDayFields f = wholeDayFields(Y, Mo, D);
    *common = f.common;
    return wholeDaySerialDayOfIntegers(f.y, f.month, f.day);
}

}  // namespace tembrax::calendar

#endif  // TEMBRAX_CALENDAR_SERIAL_DAY_COMMON_H
