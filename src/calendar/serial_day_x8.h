// serial_day_x8.h - the conversion of serial_day.h for common whole-day
// dates, eight at a time, with AVX-512F.
//
// The integer arithmetic of wholeDaySerialDayNumber (serial_day_common.h),
// lane by lane: for a common whole-day date (a whole year, a whole month 1
// to 12, a whole day within the int32 range) the reference's sums are all
// of whole numbers below 2^41, so exact, and the same in any order; the
// comments there give the proof. The leap day joins the leap days before
// the year, and 365 Y joins them too: the days before the day are one
// 64-bit integer sum, read as a binary64 by the rounding shift, and the
// date is that plus D. Nothing here fuses a multiply with an add (the
// functions are built for AVX-512F alone, without FMA, and contraction is
// off). A lane whose date is not common is left to the caller.
//
// AVX-512F alone, without DQ: the fields become integers by the rounding
// shift of roundedLowBits, which leaves them in 64-bit lanes, and Windows
// can say whether the CPU has AVX-512F but not whether it has DQ.
#ifndef TEMBRAX_CALENDAR_SERIAL_DAY_X8_H
#define TEMBRAX_CALENDAR_SERIAL_DAY_X8_H

#include "calendar/vector_intrinsics.h"

#if TEMBRAX_VECTOR_INTRINSICS

#include <bit>
#include <cstdint>
#include <limits>

#include "calendar/serial_day.h"
#include "calendar/serial_day_common.h"

namespace tembrax::calendar {

// A whole number of 400-year cycles just below 2^31, for the same shift as
// kYearShift but wider: for every year y from -2^31 + 49 to 2^31 - 1 the
// years before the shifted year (y + kWideYearShift - 1, plus 1 past
// February) lie in [0, 2^32), and the vector code checks exactly that
// instead of the range of the year. The reference's sums stay exact for
// such years just as below 2^30: the days before the month are whole and
// below 2^41, and daysBeforeYear is exact far beyond (serial_day.h). The
// check lets the years from 2^31 to 2^31 + 47 pass too, whose leap test the
// reference makes on their low 32 bits, the year less 2^32: neither they
// nor those are multiples of 100 (the nearest lie 48 and 52 beyond either
// end), so both have a leap day exactly where 4 divides them, as here.
inline constexpr std::int64_t kWideYearShift = 2147483600;
static_assert(kWideYearShift % 400 == 0 && kWideYearShift < (std::int64_t{1} << 31));
inline constexpr std::int64_t kLeapDaysInWideShift =
    kWideYearShift / 4 - kWideYearShift / 100 + kWideYearShift / 400;

// A field plus kRoundingShift, as roundedLowBits takes it: its bits are
// those of kRoundingShift plus the field rounded to a whole number, as a
// 64-bit integer, wherever that whole number is below 2^51 in magnitude.
// kRoundingShift's own low 51 bits are 0.
inline constexpr std::int64_t kRoundingShiftBits = std::bit_cast<std::int64_t>(kRoundingShift);
static_assert((kRoundingShiftBits & ((std::int64_t{1} << 51) - 1)) == 0);

// Per-month constants, looked up by permutation with the low four bits of
// the rounded month as the index (0 to 15): two vectors of eight each.
struct MonthTablesX8 {
    // The month m itself at index m for m in 1..12, NaN elsewhere: a
    // month equals its entry exactly when it is whole and in 1..12.
    __m512d month[2];
    // What takes the year's bits plus kRoundingShift to the years before
    // the shifted year that leapDaysBefore divides, with the year's own
    // leap day counted past February (see wholeDaySerialDayNumber).
    __m512i yearsBefore[2];
    // The days before month m, the 1 - kLeapDaysInWideShift of
    // leapDaysBefore, less 365 times the years that the shift adds to the
    // years before, and kRoundingShift's bits, so that the integer sum
    // reads as kRoundingShift plus Y * 365 and the leap and month days.
    __m512i monthDays[2];
};

struct MonthTablesX8Values {
    double month[16];
    std::int64_t yearsBefore[16];
    std::int64_t monthDays[16];
};

inline constexpr MonthTablesX8Values kMonthTablesX8 = [] {
    MonthTablesX8Values t{};
    for (int m = 0; m < 16; ++m) {
        const bool inYear = m >= 1 && m <= 12;
        t.month[m] = inYear ? m : std::numeric_limits<double>::quiet_NaN();
        const std::int64_t shiftedYearsBefore = kWideYearShift - 1 + (m > 2 ? 1 : 0);
        t.yearsBefore[m] = shiftedYearsBefore - kRoundingShiftBits;
        t.monthDays[m] = (inYear ? std::int64_t{daysBeforeMonth(m, m > 2)} : 0) + 1 - kLeapDaysInWideShift -
                         static_cast<std::int64_t>(kDaysPerCommonYear) * shiftedYearsBefore + kRoundingShiftBits;
    }
    return t;
}();

TEMBRAX_AVX512 inline MonthTablesX8 monthTablesX8() {
    const MonthTablesX8Values& t = kMonthTablesX8;
    return {{_mm512_loadu_pd(t.month), _mm512_loadu_pd(t.month + 8)},
            {_mm512_loadu_si512(t.yearsBefore), _mm512_loadu_si512(t.yearsBefore + 8)},
            {_mm512_loadu_si512(t.monthDays), _mm512_loadu_si512(t.monthDays + 8)}};
}

// The days before the day, and the day, for eight dates: the value of
// wholeDaySerialDayNumber. *common has the bits of the lanes whose dates
// are common here: Y whole with its years before in [0, 2^32) as above,
// Mo whole in 1..12, D whole within the int32 range. The other lanes hold
// numbers of no use.
TEMBRAX_AVX512 inline __m512d wholeDaySerialDayNumberX8(const MonthTablesX8& table, __m512d Y,
                                                        __m512d Mo, __m512d D, __mmask8* common) {
    const __m512d shift = _mm512_set1_pd(kRoundingShift);

    // The year rounded, as bits; it is the year where the rounding gave Y
    // back. A year beyond 2^51 can give itself back too, but then its bits
    // lie outside kRoundingShift's binade and its years before outside
    // [0, 2^32), which is checked below; NaN gives nothing back.
    const __m512d yearShifted = _mm512_add_pd(Y, shift);
    __mmask8 ok = _mm512_cmp_pd_mask(_mm512_sub_pd(yearShifted, shift), Y, _CMP_EQ_OQ);

    // The month's index, and its entry in the table, equal to the month
    // only for a whole month in 1..12.
    const __m512i month = _mm512_castpd_si512(_mm512_add_pd(Mo, shift));
    ok = _mm512_mask_cmp_pd_mask(ok, _mm512_permutex2var_pd(table.month[0], month, table.month[1]),
                                 Mo, _CMP_EQ_OQ);

    // A day that converts to int32 and back to itself is whole and within
    // the int32 range: NaN, the infinities and everything beyond convert
    // to -2^31, which equals none of them.
    ok = _mm512_mask_cmp_pd_mask(ok, _mm512_cvtepi32_pd(_mm512_cvttpd_epi32(D)), D, _CMP_EQ_OQ);

    // The years before, in the low 32 bits of each lane.
    const __m512i yearsBefore =
        _mm512_add_epi64(_mm512_castpd_si512(yearShifted),
                         _mm512_permutex2var_epi64(table.yearsBefore[0], month, table.yearsBefore[1]));
    *common = _mm512_mask_cmplt_epu64_mask(ok, yearsBefore, _mm512_set1_epi64(std::int64_t{1} << 32));

    // 365 x + floor(x/4) - floor(x/100) + floor(x/400) for the years
    // before x: 1461 x / 4 is 365 x + x/4, 365 x being whole, and
    // 0x51EB851F / 2^37 divides any uint32 by 100 exactly (as compilers
    // divide by 100: 100 * 0x51EB851F is 2^37 + 28, and the error 28x / 2^37
    // stays below 1/100 for every x below 2^32). Both products are of
    // uint32s, within 64 bits.
    const __m512i daysInYears =
        _mm512_srli_epi64(_mm512_mul_epu32(yearsBefore, _mm512_set1_epi64(1461)), 2);
    const __m512i centuries =
        _mm512_srli_epi64(_mm512_mul_epu32(yearsBefore, _mm512_set1_epi64(0x51EB851F)), 37);
    const __m512i days = _mm512_add_epi64(_mm512_sub_epi64(daysInYears, centuries),
                                          _mm512_srli_epi64(centuries, 2));

    // Y * 365 plus the leap and month days, the reference's whole number
    // below 2^41 in magnitude (see wholeDaySerialDayNumber), as the bits of
    // kRoundingShift plus it: less kRoundingShift, exactly its value, and
    // +0.0 where it is 0, so that adding D gives no -0.0, as the reference
    // gives none.
    const __m512i daysBeforeTheDayBits =
        _mm512_add_epi64(days, _mm512_permutex2var_epi64(table.monthDays[0], month, table.monthDays[1]));
    const __m512d daysBeforeTheDay = _mm512_sub_pd(_mm512_castsi512_pd(daysBeforeTheDayBits), shift);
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

#endif  // TEMBRAX_VECTOR_INTRINSICS
#endif  // TEMBRAX_CALENDAR_SERIAL_DAY_X8_H
