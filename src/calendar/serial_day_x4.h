// serial_day_x4.h - the conversion of serial_day.h, four date vectors at a
// time, with AVX2.
//
// The same binary64 operations in the same order as serialDayNumber, part by
// part and lane by lane: the vector unit rounds each product, sum and ceiling exactly as the
// scalar unit does, so a settled lane carries the same bits. Nothing here
// fuses a multiply with an add (the functions are built for AVX2 alone,
// without FMA, and contraction is off).
//
// Only the common case is settled here: a whole year of magnitude up to
// 2^31 and a month below 13 (a month below 1, or NaN, is January). For such
// a year the truncated-division leap rule can be read off the three
// products that the days-before-the-year term computes anyway:
//   Y % 4 == 0    exactly when Y * 0.25 is whole (the product is exact);
//   Y % 100 == 0  exactly when Y * 0.01 is whole, and Y % 400 == 0 exactly
//                 when Y * 0.0025 is whole: both constants lie within a
//                 relative 2.1e-17 of the decimal, so a multiple k of 100
//                 (or 400) rounds to k exactly, and any other year stays at
//                 least 0.0025 - 5e-9 away from a whole number.
// Every other lane (a fractional, huge or NaN year, a month of 13 or more or
// one so negative that its low 32 bits matter) is left to serialDayNumber.
#ifndef TEMBRAX_CALENDAR_SERIAL_DAY_X4_H
#define TEMBRAX_CALENDAR_SERIAL_DAY_X4_H

#include "platform.h"

#if TEMBRAX_X86_64_GNU

#include <immintrin.h>

#include <cstdint>

#include "calendar/serial_day.h"

#define TEMBRAX_AVX2 __attribute__((target("avx2")))

namespace tembrax::calendar {

// The days-before-month table as two vectors of 32-bit integers, for a
// lookup by permutation: months 1 to 8 and months 9 to 12. The entries are
// whole and small, so they convert back to the table's doubles exactly;
// they are converted when compiling, so a call only loads them.
struct MonthTableX4 {
    __m256i first8;
    __m256i last4;
};

struct DaysBeforeMonthInt32 {
    std::int32_t days[16];
};

inline constexpr DaysBeforeMonthInt32 kDaysBeforeMonthInt32 = [] {
    DaysBeforeMonthInt32 table{};
    for (int m = 0; m < 12; ++m) table.days[m] = static_cast<std::int32_t>(kDaysBeforeMonth[m]);
    return table;
}();

TEMBRAX_AVX2 inline MonthTableX4 monthTableX4() {
    const auto* days = reinterpret_cast<const __m256i*>(kDaysBeforeMonthInt32.days);
    return {_mm256_loadu_si256(days), _mm256_loadu_si256(days + 1)};
}

// Month normalisation of four months, as far as the vector code takes it:
// which lanes it settles, the days before each month, and the leap day that
// a leap year adds (1.0 past February, 0.0 before).
struct MonthX4 {
    __m256d common;
    __m256d daysBeforeMonth;
    __m256d leapDay;
};

TEMBRAX_AVX2 inline MonthX4 monthX4(const MonthTableX4& table, __m256d Mo) {
    // A month of 13 or more carries into the year, and one below -2^31 - 1
    // wraps to some month in its low 32 bits: both are left to the scalar
    // code. Everything else below 1, NaN included, is January (max gives
    // its second operand when the first is NaN).
    const __m256d common =
        _mm256_and_pd(_mm256_cmp_pd(Mo, _mm256_set1_pd(13.0), _CMP_NGE_UQ),
                      _mm256_cmp_pd(Mo, _mm256_set1_pd(-2147483649.0), _CMP_NLE_UQ));
    const __m128i month = _mm256_cvttpd_epi32(_mm256_max_pd(Mo, _mm256_set1_pd(1.0)));
    const __m256i index = _mm256_castsi128_si256(_mm_sub_epi32(month, _mm_set1_epi32(1)));
    const __m128i early = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(table.first8, index));
    const __m128i late = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(table.last4, index));
    const __m128i isLate = _mm_cmpgt_epi32(month, _mm_set1_epi32(8));
    const __m256d pastFebruary = _mm256_cmp_pd(Mo, _mm256_set1_pd(3.0), _CMP_GE_OQ);
    return {common, _mm256_cvtepi32_pd(_mm_blendv_epi8(early, late, isLate)),
            _mm256_and_pd(pastFebruary, _mm256_set1_pd(kLeapDay))};
}

// The days before the year, then the month, day and leap day, for four
// dates whose months have been through monthX4 (daysBeforeYear and
// addMonthAndDay of serial_day.h). A lane holds its final value where its bits are
// set both in *commonYear and in month.common; the others must be
// recomputed.
TEMBRAX_AVX2 inline __m256d serialDayNumberX4(const MonthX4& month, __m256d Y, __m256d D,
                                              __m256d* commonYear) {
    // A year that truncates to itself within the 32-bit range is whole; NaN
    // and every year beyond fail the comparison.
    const __m256d yearTruncated = _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(Y));
    *commonYear = _mm256_cmp_pd(yearTruncated, Y, _CMP_EQ_OQ);

    // The days before the year, as in daysBeforeYear.
    const __m256d quadrennial = _mm256_mul_pd(Y, _mm256_set1_pd(kQuadrennial));
    const __m256d leapDaysBy4 = _mm256_ceil_pd(quadrennial);
    const __m256d julianDays =
        _mm256_add_pd(leapDaysBy4, _mm256_mul_pd(Y, _mm256_set1_pd(kDaysPerCommonYear)));
    const __m256d centennial = _mm256_mul_pd(Y, _mm256_set1_pd(kCentennial));
    const __m256d centennialCeil = _mm256_ceil_pd(centennial);
    const __m256d lessCenturies = _mm256_sub_pd(julianDays, centennialCeil);
    const __m256d quadricentennial = _mm256_mul_pd(Y, _mm256_set1_pd(kQuadricentennial));
    const __m256d quadricentennialCeil = _mm256_ceil_pd(quadricentennial);
    const __m256d daysBeforeTheYear = _mm256_add_pd(quadricentennialCeil, lessCenturies);

    // The month and the day, as in addMonthAndDay.
    const __m256d daysBeforeTheMonth = _mm256_add_pd(daysBeforeTheYear, month.daysBeforeMonth);
    const __m256d days = _mm256_add_pd(daysBeforeTheMonth, D);

    // The leap day. Adding 0.0 where there is none changes nothing: the days
    // before the year are never -0.0, so neither is their sum with the
    // month's days (0.0 for January) and the day.
    const __m256d leapYear = _mm256_and_pd(
        _mm256_cmp_pd(quadrennial, leapDaysBy4, _CMP_EQ_OQ),
        _mm256_or_pd(_mm256_cmp_pd(centennial, centennialCeil, _CMP_NEQ_OQ),
                     _mm256_cmp_pd(quadricentennial, quadricentennialCeil, _CMP_EQ_OQ)));
    return _mm256_add_pd(days, _mm256_and_pd(leapYear, month.leapDay));
}

// The time of day added to four day counts, as in addTimeOfDay.
TEMBRAX_AVX2 inline __m256d addTimeOfDayX4(__m256d days, __m256d h, __m256d mi, __m256d s) {
    const __m256d secondsInHourAndMinute =
        _mm256_add_pd(_mm256_mul_pd(mi, _mm256_set1_pd(kSecondsPerMinute)),
                      _mm256_mul_pd(h, _mm256_set1_pd(kSecondsPerHour)));
    const __m256d seconds = _mm256_add_pd(secondsInHourAndMinute, s);
    return _mm256_add_pd(_mm256_mul_pd(seconds, _mm256_set1_pd(K)), days);
}

}  // namespace tembrax::calendar

#endif  // TEMBRAX_X86_64_GNU
#endif  // TEMBRAX_CALENDAR_SERIAL_DAY_X4_H
