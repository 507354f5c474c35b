// serial_day_x4.h - the conversion of serial_day.h, four date vectors at a
// time, with AVX2, in two ways.
//
// For whole-day dates (a whole year within the int32 range, a month below
// 13, a whole day within the int32 range), eight at a time:
// wholeDaySerialDayNumbersX4x2, the integer arithmetic of
// wholeDaySerialDayNumber (serial_day_common.h) in eight 32-bit lanes, with
// the final sums in binary64. For such a date every sum the reference
// rounds is of whole numbers below 2^41 in magnitude, so exact and the same
// in any order; the comments there give the proof, and those below what
// differs.
//
// For every other date that it can take, four at a time:
// serialDayNumberX4, the same binary64 operations in the same order as
// serialDayNumber, part by part and lane by lane: the vector unit rounds
// each product, sum and ceiling exactly as the scalar unit does, so a
// settled lane carries the same bits. Nothing here fuses a multiply with an
// add (the functions are built for AVX2 alone, without FMA, and contraction
// is off).
//
// serialDayNumberX4 settles only the common case: a whole year of magnitude
// up to 2^31 and a month below 13 (a month below 1, or NaN, is January).
// For such a year the truncated-division leap rule can be read off the
// three products that the days-before-the-year term computes anyway:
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

#include "calendar/vector_intrinsics.h"

#if TEMBRAX_VECTOR_INTRINSICS

#include <cstdint>

#include "calendar/serial_day.h"
#include "calendar/serial_day_common.h"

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

// The years that the integer arithmetic below takes: those within 2^16 of
// year 0, roughly. They are shifted by a whole number of 400-year cycles,
// as kYearShift shifts them, here so that the years before the shifted
// year (y + kSmallYearShift - 1, plus 1 past February) lie in [0, 2^17):
// y from -65599 to 65472 (-65600 to 65471 past February). Then every
// quotient below comes from a 16-bit multiply, and the days before the
// month, 365y included, fit int32 with room to spare.
inline constexpr std::int32_t kSmallYearShift = 65600;
inline constexpr int kSmallYearsBeforeBits = 17;
static_assert(kSmallYearShift % 400 == 0);
inline constexpr std::int32_t kLeapDaysInSmallShift =
    kSmallYearShift / 4 - kSmallYearShift / 100 + kSmallYearShift / 400;

// floor(q / 25) for every q below 2^15 (a quarter of those years before)
// is the high 16 bits of q * 41944, shifted right by 4: 41944 / 2^20
// exceeds 1/25 by 0.96 / 2^20, and the excess, below 0.031 for such q,
// never carries a quotient past the next whole number, which lies at least
// 1/25 above q / 25. Checked for every q.
inline constexpr std::uint32_t kByTwentyFive = 41944;
inline constexpr int kByTwentyFiveShift = 4;

constexpr bool byTwentyFiveIsExact() {
    for (std::uint32_t q = 0; q < (1u << (kSmallYearsBeforeBits - 2)); ++q)
        if (((q * kByTwentyFive) >> 16 >> kByTwentyFiveShift) != q / 25) return false;
    return true;
}
static_assert(byTwentyFiveIsExact());

// The days before each month plus the 1 - kLeapDaysInSmallShift of
// leapDaysBefore, so that the year's days, its leap days and the lookup add
// up to the days before the month. A lookup by permutation reads the low
// three bits of the month, and bit 3 picks the vector: months 1 to 7 from
// the first (at 1 to 7), months 8 to 12 from the second (at 0 to 4).
// Beside it the integer constants of wholeDaySerialDayNumbersX4x2, loaded
// with the table: as values the compiler does not know, they stay in
// registers or are read from memory, rather than rebuilt in the loop.
struct WholeDayTableX4 {
    __m256i monthDays[2];
    __m256i one, two, thirteen, yearShift, byTwentyFive, daysPerYear;
};

struct WholeDayTableX4Values {
    std::int32_t monthDays[2][8];
    std::int32_t one[8], two[8], thirteen[8], yearShift[8], byTwentyFive[8], daysPerYear[8];
};

inline constexpr WholeDayTableX4Values kWholeDayTableX4 = [] {
    WholeDayTableX4Values t{};
    for (int m = 1; m <= 12; ++m)
        t.monthDays[m >= 8 ? 1 : 0][m % 8] =
            static_cast<std::int32_t>(kDaysBeforeMonth[m - 1]) + 1 - kLeapDaysInSmallShift;
    for (int lane = 0; lane < 8; ++lane) {
        t.one[lane] = 1;
        t.two[lane] = 2;
        t.thirteen[lane] = 13;
        t.yearShift[lane] = kSmallYearShift - 1;
        t.byTwentyFive[lane] = kByTwentyFive;
        t.daysPerYear[lane] = static_cast<std::int32_t>(kDaysPerCommonYear);
    }
    return t;
}();

TEMBRAX_AVX2 inline WholeDayTableX4 wholeDayTableX4() {
    const WholeDayTableX4Values& t = kWholeDayTableX4;
#define TEMBRAX_LOAD_ROW(row) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row))
    return {{TEMBRAX_LOAD_ROW(t.monthDays[0]), TEMBRAX_LOAD_ROW(t.monthDays[1])},
            TEMBRAX_LOAD_ROW(t.one),
            TEMBRAX_LOAD_ROW(t.two),
            TEMBRAX_LOAD_ROW(t.thirteen),
            TEMBRAX_LOAD_ROW(t.yearShift),
            TEMBRAX_LOAD_ROW(t.byTwentyFive),
            TEMBRAX_LOAD_ROW(t.daysPerYear)};
#undef TEMBRAX_LOAD_ROW
}

// The serial day numbers of eight dates, two blocks of four (Y[k], Mo[k],
// D[k] into e[k]), and whether all eight are dates this settles: Y whole
// within the range of kSmallYearShift, Mo within (-2^31 + 12, 13), D whole
// within the int32 range. Where it returns false, e holds numbers of no
// use.
//
// The month need not be whole. Month normalisation truncates it (toInt32,
// which for a month of magnitude below 2^31 is the truncation that
// vcvttpd2dq makes), takes anything below 1 for January and leaves the year
// as it is; only from 13 up does it carry into the year. vcvttpd2dq gives
// -2^31 for NaN and for every month beyond the int32 range, so months from
// -2^31 to -2^31 + 12 are left to the caller, and the rest below 1 are
// January, as there. The date is then a year of the range, a month 1 to 12
// and a day, all whole, so wholeDaySerialDayNumber's proof holds for it
// (past February the reference's leap test sees toInt32(Y), which is the
// year): the result is the exact sum of the days before the month and D.
// Here that sum is taken in int32, where the days before the month (within
// 365 * 65600 + 16400 + 334 of 0) are exact, converted to binary64 exactly
// and D added, one exact sum. It is not -0.0: the converted days are +0.0
// or not 0, and adding D gives -0.0 for no D then.
TEMBRAX_AVX2 inline bool wholeDaySerialDayNumbersX4x2(const WholeDayTableX4& table, const __m256d Y[2],
                                                      const __m256d Mo[2], const __m256d D[2],
                                                      __m256d e[2]) {
    // A year or day that converts to int32 and back to itself is whole and
    // within the int32 range: NaN, the infinities and everything beyond
    // convert to -2^31, which equals none of them. -0.0 equals its +0.0.
    __m128i year[2], month[2];
    __m256d wholeYearAndDay[2];
    for (int k = 0; k < 2; ++k) {
        year[k] = _mm256_cvttpd_epi32(Y[k]);
        month[k] = _mm256_cvttpd_epi32(Mo[k]);
        const __m256d wholeYear = _mm256_cmp_pd(_mm256_cvtepi32_pd(year[k]), Y[k], _CMP_EQ_OQ);
        const __m256d wholeDay =
            _mm256_cmp_pd(_mm256_cvtepi32_pd(_mm256_cvttpd_epi32(D[k])), D[k], _CMP_EQ_OQ);
        wholeYearAndDay[k] = _mm256_and_pd(wholeYear, wholeDay);
    }
    // From here on eight 32-bit lanes, block 0 in the low half.
    const __m256i y = _mm256_inserti128_si256(_mm256_castsi128_si256(year[0]), year[1], 1);
    const __m256i m = _mm256_inserti128_si256(_mm256_castsi128_si256(month[0]), month[1], 1);

    // m - 13 has its sign bit set exactly for m from -2^31 + 13 to 12 (below,
    // the difference wraps).
    const __m256i monthBelow13 = _mm256_sub_epi32(m, table.thirteen);
    const __m256i monthOfYear = _mm256_max_epi32(m, table.one);
    const __m256i pastFebruary = _mm256_cmpgt_epi32(monthOfYear, table.two);

    // The years before, y + kSmallYearShift - 1 plus 1 past February
    // (pastFebruary is -1 there), modulo 2^32; the year is of the range
    // where they are below 2^17. Their leap days as in leapDaysBefore, by
    // floor(floor(x/4)/25) = floor(x/100), less its constant; the quarters
    // are below 2^15, so the 16-bit multiply of each lane's low half takes
    // them whole and that of its high half gives 0.
    const __m256i yearsBefore =
        _mm256_sub_epi32(_mm256_add_epi32(y, table.yearShift), pastFebruary);
    const __m256i yearInRange = _mm256_cmpeq_epi32(_mm256_srli_epi32(yearsBefore, kSmallYearsBeforeBits), _mm256_setzero_si256());
    const __m256i quadrennia = _mm256_srli_epi32(yearsBefore, 2);
    const __m256i centuries = _mm256_srli_epi32(
        _mm256_mulhi_epu16(quadrennia, table.byTwentyFive), kByTwentyFiveShift);
    const __m256i leapDays =
        _mm256_add_epi32(_mm256_sub_epi32(quadrennia, centuries), _mm256_srli_epi32(centuries, 2));

    // The days before the month: 365y, the leap days and the month's days.
    const __m256i early = _mm256_permutevar8x32_epi32(table.monthDays[0], monthOfYear);
    const __m256i late = _mm256_permutevar8x32_epi32(table.monthDays[1], monthOfYear);
    const __m256 fromLate = _mm256_castsi256_ps(_mm256_slli_epi32(monthOfYear, 28));
    const __m256i monthDays = _mm256_castps_si256(
        _mm256_blendv_ps(_mm256_castsi256_ps(early), _mm256_castsi256_ps(late), fromLate));
    const __m256i daysBeforeTheMonth =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(y, table.daysPerYear), leapDays), monthDays);

    e[0] = _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(daysBeforeTheMonth)), D[0]);
    e[1] = _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(daysBeforeTheMonth, 1)), D[1]);

    // Every mask has its sign bits set for the dates it keeps, whatever its
    // lanes' width, so the eight are settled when every sign bit of the
    // masks' intersection is.
    const __m256 settled =
        _mm256_and_ps(_mm256_castpd_ps(_mm256_and_pd(wholeYearAndDay[0], wholeYearAndDay[1])),
                      _mm256_castsi256_ps(_mm256_and_si256(yearInRange, monthBelow13)));
    return _mm256_movemask_ps(settled) == 0xFF;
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

#endif  // TEMBRAX_VECTOR_INTRINSICS
#endif  // TEMBRAX_CALENDAR_SERIAL_DAY_X4_H
