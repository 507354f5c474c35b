// serial_day_x8.h - the conversion of serial_day.h for common whole-day
// dates, eight at a time, with AVX-512F.
//
// The integer arithmetic of wholeDaySerialDayNumber (serial_day_common.h),
// lane by lane: the same dates count as common (a whole year of magnitude
// up to 2^30, a whole month 1 to 12, a whole day within the int32 range),
// and for them the reference's sums are all of whole numbers below 2^41, so
// exact, and the same in any order; the comments there give the proof.
// The leap day joins the leap days before the year, and the date is one
// binary64 sum of the exact Y * 365, the leap and month days converted from
// int32, and D. Nothing here fuses a multiply with an add (the functions are
// built for AVX-512F alone, without FMA, and contraction is off). A lane
// whose date is not common is left to the caller.
//
// AVX-512F alone, without DQ: the conversions go through int32, which
// checks the 32-bit range on the way, and Windows can say whether the CPU
// has AVX-512F but not whether it has DQ.
#ifndef TEMBRAX_CALENDAR_SERIAL_DAY_X8_H
#define TEMBRAX_CALENDAR_SERIAL_DAY_X8_H

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

// GCC 12 takes the intrinsics' deliberately undefined results (a
// conversion's unused upper lanes and the like) for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstdint>
#include <limits>

#include "calendar/serial_day.h"
#include "calendar/serial_day_common.h"

#define TEMBRAX_AVX512 __attribute__((target("avx512f")))

namespace tembrax::calendar {

// Per-month constants, looked up by permutation with the month's low four
// bits as the index (0 to 15): two vectors of eight each.
struct MonthTablesX8 {
    // The month m itself at index m for m in 1..12, NaN elsewhere: a
    // month equals its entry exactly when it is whole and in 1..12.
    __m512d month[2];
    // kYearShift - 1, plus 1 past February: the shifted year less 1 that
    // leapDaysBefore divides, with the year's own leap day already counted
    // past February (see wholeDaySerialDayNumber).
    __m512i yearsBeforeShift[2];
    // The days before month m, plus the 1 - kLeapDaysInShift of
    // leapDaysBefore.
    __m512i monthDays[2];
};

struct MonthTablesX8Values {
    double month[16];
    std::int64_t yearsBeforeShift[16];
    std::int64_t monthDays[16];
};

inline constexpr MonthTablesX8Values kMonthTablesX8 = [] {
    MonthTablesX8Values t{};
    for (int m = 0; m < 16; ++m) {
        const bool inYear = m >= 1 && m <= 12;
        t.month[m] = inYear ? m : std::numeric_limits<double>::quiet_NaN();
        t.yearsBeforeShift[m] = std::int64_t{kYearShift} - 1 + (m > 2 ? 1 : 0);
        t.monthDays[m] = (inYear ? daysBeforeMonth(m) : 0) + std::int64_t{1} - kLeapDaysInShift;
    }
    return t;
}();

TEMBRAX_AVX512 inline MonthTablesX8 monthTablesX8() {
    const MonthTablesX8Values& t = kMonthTablesX8;
    return {{_mm512_loadu_pd(t.month), _mm512_loadu_pd(t.month + 8)},
            {_mm512_loadu_si512(t.yearsBeforeShift), _mm512_loadu_si512(t.yearsBeforeShift + 8)},
            {_mm512_loadu_si512(t.monthDays), _mm512_loadu_si512(t.monthDays + 8)}};
}

// The days before the day, and the day, for eight dates: the value of
// wholeDaySerialDayNumber. *common has the bits of the lanes whose dates
// are common; the others hold numbers of no use.
TEMBRAX_AVX512 inline __m512d wholeDaySerialDayNumberX8(const MonthTablesX8& table, __m512d Y,
                                                        __m512d Mo, __m512d D, __mmask8* common) {
    // A field that converts to int32 and back to itself is whole and
    // within the int32 range: NaN, the infinities and everything beyond
    // convert to -2^31, which equals none of them. The year must lie within
    // 2^30 as well, the month in 1..12.
    const __m256i y32 = _mm512_cvttpd_epi32(Y);
    __mmask8 ok = _mm512_cmp_pd_mask(_mm512_cvtepi32_pd(y32), Y, _CMP_EQ_OQ);
    ok = _mm512_mask_cmp_pd_mask(ok, Y, _mm512_set1_pd(kCommonYearLimit), _CMP_LE_OQ);
    ok = _mm512_mask_cmp_pd_mask(ok, Y, _mm512_set1_pd(-1.0 * kCommonYearLimit), _CMP_GE_OQ);
    const __m512i month = _mm512_cvtepi32_epi64(_mm512_cvttpd_epi32(Mo));
    ok = _mm512_mask_cmp_pd_mask(ok, _mm512_permutex2var_pd(table.month[0], month, table.month[1]),
                                 Mo, _CMP_EQ_OQ);
    ok = _mm512_mask_cmp_pd_mask(ok, _mm512_cvtepi32_pd(_mm512_cvttpd_epi32(D)), D, _CMP_EQ_OQ);
    *common = ok;

    // leapDaysBefore(shiftedYear(y) + pastFebruary): the years before the
    // shifted one lie in [175, 2^31 + 176], so the low 32 bits of each lane
    // hold them, and 0x51EB851F / 2^37 divides any uint32 by 100 exactly
    // (as compilers divide by 100: 100 * 0x51EB851F = 2^37 + 28, and the
    // error 28x / 2^37 stays below 1/100 for every x below 2^32).
    const __m512i y = _mm512_cvtepi32_epi64(y32);
    const __m512i yearsBefore = _mm512_add_epi64(
        y, _mm512_permutex2var_epi64(table.yearsBeforeShift[0], month, table.yearsBeforeShift[1]));
    const __m512i centuries =
        _mm512_srli_epi64(_mm512_mul_epu32(yearsBefore, _mm512_set1_epi64(0x51EB851F)), 37);
    const __m512i leapDays =
        _mm512_add_epi64(_mm512_sub_epi64(_mm512_srli_epi64(yearsBefore, 2), centuries),
                         _mm512_srli_epi64(centuries, 2));
    const __m512i leapAndMonthDays = _mm512_add_epi64(
        leapDays, _mm512_permutex2var_epi64(table.monthDays[0], month, table.monthDays[1]));

    // Their true value fits int32 (see wholeDaySerialDayNumber), so the
    // low half of each lane converts it.
    const __m512d daysBeforeTheDay =
        _mm512_add_pd(_mm512_mul_pd(Y, _mm512_set1_pd(kDaysPerCommonYear)),
                      _mm512_cvtepi32_pd(_mm512_cvtepi64_epi32(leapAndMonthDays)));
    return _mm512_add_pd(daysBeforeTheDay, D);
}

// The time of day added to eight day counts, as in addTimeOfDay.
TEMBRAX_AVX512 inline __m512d addTimeOfDayX8(__m512d days, __m512d h, __m512d mi, __m512d s) {
    const __m512d secondsInHourAndMinute =
        _mm512_add_pd(_mm512_mul_pd(mi, _mm512_set1_pd(kSecondsPerMinute)),
                      _mm512_mul_pd(h, _mm512_set1_pd(kSecondsPerHour)));
    const __m512d seconds = _mm512_add_pd(secondsInHourAndMinute, s);
    return _mm512_add_pd(_mm512_mul_pd(seconds, _mm512_set1_pd(K)), days);
}

}  // namespace tembrax::calendar

#endif  // x86-64 with GCC or Clang
#endif  // TEMBRAX_CALENDAR_SERIAL_DAY_X8_H
