// serial_day_x4.h - the conversion of serial_day.h, four date vectors at a
// time, with AVX2, in two ways.
//
// For whole-day dates (a whole year within 2^15 of 0, a month below 13, a
// whole day from -32800 to 2^31 - 32801), eight at a time:
// wholeDaySerialDayNumbersX4x2, the exact sum of wholeDaySerialDayNumber
// (serial_day_common.h) in eight 32-bit lanes, by Neri and Schneider's
// Euclidean affine functions, the fields read and the sum written back
// without a conversion between double and int32 but the month's. For such
// a date every sum the reference rounds is of whole numbers below 2^41 in
// magnitude, so exact and the same in any order; the comments there give
// the proof, and those below what differs.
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

#include <bit>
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

// The years that the integer arithmetic below takes: those within 2^15 of
// year 0, roughly. It counts years from March, as Neri and Schneider's
// Euclidean affine functions do (January and February belong to the year
// before): then the leap day ends the year, the days before a year ys from
// March are 365ys + floor(ys/4) - floor(ys/100) + floor(ys/400), and those
// before a month of it one affine function of the month, divided by 32.
// The year is shifted by a whole number of 400-year cycles, as kYearShift
// shifts them, so that ys = y + kSmallYearShift - [month < 3] lies in
// [0, 2^16): y from -32799 to 32736 (-32800 to 32735 past February). Then
// each lane's year is its low 16 bits, and every quotient below is a 16-bit
// multiply's high half, which the CPU runs beside its additions and
// compares, where 32-bit shifts would compete with them.
inline constexpr std::int32_t kSmallYearShift = 32800;
static_assert(kSmallYearShift % 400 == 0);

// A 16-bit x shifted right by k is the high half of x * 2^(16 - k).
constexpr std::uint32_t highHalf(std::uint32_t x, std::uint32_t multiplier) { return (x * multiplier) >> 16; }
inline constexpr std::uint32_t kQuarter = 1u << 14;
inline constexpr std::uint32_t kSixteenth = 1u << 12;
inline constexpr std::uint32_t kSixtyFourth = 1u << 10;

// floor(q / 25) for every q below 2^15 (a quarter of such a year) is the
// high 16 bits of q * 41944, shifted right by 4: 41944 / 2^20 exceeds 1/25
// by 0.96 / 2^20, and the excess, below 0.031 for such q, never carries a
// quotient past the next whole number, which lies at least 1/25 above
// q / 25. Checked for every q, with floor(q / 100), the same high bits
// shifted right by 6, which a multiply takes beside the other.
inline constexpr std::uint32_t kByTwentyFive = 41944;

constexpr bool byTwentyFiveIsExact() {
    for (std::uint32_t q = 0; q < (1u << 15); ++q)
        if (highHalf(highHalf(q, kByTwentyFive), kSixteenth) != q / 25 ||
            highHalf(highHalf(q, kByTwentyFive), kSixtyFourth) != q / 100)
            return false;
    return true;
}
static_assert(byTwentyFiveIsExact());

// The days of the year from March before its month m' (3 for March to 14
// for February): floor((979m' - 2919) / 32), Neri and Schneider's
// Euclidean affine function for the months' lengths 31, 30, 31, 30, 31,
// 31, 30, 31, 30, 31, 31 and 28 or 29, the last never before another. The
// numerator lies in [18, 10787], a 16-bit number.
inline constexpr std::int32_t kMonthSlope = 979;
inline constexpr std::int32_t kMonthOffset = -2919;
inline constexpr std::uint32_t kThirtySecond = 1u << 11;

// The lane arithmetic of wholeDaySerialDayNumbersX4x2 one date at a time,
// for the constants and the check below: the days before the year ys from
// March, and those before its month m'.
constexpr std::int32_t marchYearDays(std::int32_t ys) {
    const auto year = static_cast<std::uint32_t>(ys);
    const std::uint32_t quadrennia = highHalf(year, kQuarter);
    const std::uint32_t centuries = highHalf(highHalf(quadrennia, kByTwentyFive), kSixteenth);
    const std::uint32_t quadricentennia = highHalf(highHalf(quadrennia, kByTwentyFive), kSixtyFourth);
    return static_cast<std::int32_t>(365 * year + quadrennia - centuries + quadricentennia);
}
constexpr std::int32_t marchMonthDays(std::int32_t marchMonth) {
    return static_cast<std::int32_t>(
        highHalf(static_cast<std::uint32_t>(kMonthSlope * marchMonth + kMonthOffset), kThirtySecond));
}
constexpr std::int32_t marchYearOf(std::int32_t y, std::int32_t month) {
    return y + kSmallYearShift - (month < 3);
}
constexpr std::int32_t marchMonthOf(std::int32_t month) { return month < 3 ? month + 12 : month; }

// What the two leave out of the reference's days before the month: the
// shift's days and the count's start, the same for every date (400-year
// cycles and the months' affine function line up day for day), as the
// check below sees for every month of a cycle and a half about year 0 and
// of the years at each end of the range.
inline constexpr std::int32_t kMarchDaysToSerial =
    static_cast<std::int32_t>(serialDayNumber(0.0, 3.0, 0.0)) -
    marchYearDays(marchYearOf(0, 3)) - marchMonthDays(marchMonthOf(3));

constexpr bool marchDaysAreTheReference(std::int32_t from, std::int32_t to) {
    for (std::int32_t y = from; y <= to; ++y)
        for (std::int32_t month = 1; month <= 12; ++month) {
            const double reference = serialDayNumber(static_cast<double>(y), static_cast<double>(month), 0.0);
            const std::int32_t days = marchYearDays(marchYearOf(y, month)) +
                                      marchMonthDays(marchMonthOf(month)) + kMarchDaysToSerial;
            if (static_cast<double>(days) != reference) return false;
        }
    return true;
}
static_assert(marchDaysAreTheReference(-300, 300));
static_assert(marchDaysAreTheReference(-kSmallYearShift + 1, -kSmallYearShift + 100));
static_assert(marchDaysAreTheReference(32636, 32735));

// The fields' values as integers without a conversion. A double whose
// high word is kRoundingShift's, kRoundingHighWord, is kRoundingShift plus
// its low word, read as an unsigned number. So a double x plus
// kRoundingShift + b (a whole b below 2^31) has a low word w such that x is
// w - b exactly when x is whole and in [-b, 2^32 - b): then the sum is
// exact, and w is x + b. Whether it is: w under kRoundingHighWord, less
// kRoundingShift + b, is exactly w - b (both lie in [2^52, 2^53)), which
// has x's bits only then; NaN, the infinities and -0.0 never (the
// difference is +0.0 where it is 0). The way back to binary64 is the same.
inline constexpr std::uint32_t kRoundingHighWord =
    static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(kRoundingShift) >> 32);

// The year's b is kSmallYearShift, and so is the day's, whose low word
// then has its sign bit clear exactly for d from -kSmallYearShift to
// 2^31 - kSmallYearShift - 1, the days taken. The lanes' sum is that low
// word plus the days before the year and the month from March, together
// below 2^25, so it lies in [0, 2^32) and exceeds the serial day number by
// kSumBias.
inline constexpr std::uint32_t kSumBias =
    static_cast<std::uint32_t>(kSmallYearShift) - static_cast<std::uint32_t>(kMarchDaysToSerial);
static_assert(kMarchDaysToSerial < 0 && kSumBias < (1u << 31));

// The integer and binary64 constants of wholeDaySerialDayNumbersX4x2, as
// vectors loaded from a table.
struct WholeDayTableX4 {
    __m256d fieldShift, sumShift;
    __m256i one, three, twelve, highWord, quarter, byTwentyFive, sixteenth, sixtyFourth, daysPerYear, monthSlope,
        monthOffset, thirtySecond;
};

struct WholeDayTableX4Values {
    double fieldShift[4], sumShift[4];
    std::int32_t one[8], three[8], twelve[8], highWord[8], quarter[8], byTwentyFive[8], sixteenth[8],
        sixtyFourth[8], daysPerYear[8], monthSlope[8], monthOffset[8], thirtySecond[8];
};

inline constexpr WholeDayTableX4Values kWholeDayTableX4 = [] {
    WholeDayTableX4Values t{};
    for (int lane = 0; lane < 4; ++lane) {
        t.fieldShift[lane] = kRoundingShift + kSmallYearShift;
        t.sumShift[lane] = kRoundingShift + kSumBias;
    }
    for (int lane = 0; lane < 8; ++lane) {
        t.one[lane] = 1;
        t.three[lane] = 3;
        t.twelve[lane] = 12;
        t.highWord[lane] = static_cast<std::int32_t>(kRoundingHighWord);
        t.quarter[lane] = kQuarter;
        t.byTwentyFive[lane] = kByTwentyFive;
        t.sixteenth[lane] = kSixteenth;
        t.sixtyFourth[lane] = kSixtyFourth;
        t.daysPerYear[lane] = static_cast<std::int32_t>(kDaysPerCommonYear);
        t.monthSlope[lane] = kMonthSlope;
        t.monthOffset[lane] = kMonthOffset;
        t.thirtySecond[lane] = kThirtySecond;
    }
    return t;
}();

// Each constant loaded from the table, and in the module hidden from the
// optimiser (an empty asm that may have changed it): known, GCC rebuilds
// some from immediates on the stack and turns a compare with 3 into a
// minimum and a compare with 2, more operations in the loop than the
// loads it spares.
#if defined(TEMBRAX_INTRINSICS_HEADER)
#define TEMBRAX_OPAQUE(v) (v)
#else
#define TEMBRAX_OPAQUE(v) opaque(v)
template <typename V>
TEMBRAX_AVX2 inline V opaque(V v) {
    __asm__("" : "+x"(v));
    return v;
}
#endif

TEMBRAX_AVX2 inline WholeDayTableX4 wholeDayTableX4() {
    const WholeDayTableX4Values& t = kWholeDayTableX4;
#define TEMBRAX_LOAD_ROW(row) TEMBRAX_OPAQUE(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row)))
    return {TEMBRAX_OPAQUE(_mm256_loadu_pd(t.fieldShift)), TEMBRAX_OPAQUE(_mm256_loadu_pd(t.sumShift)),
            TEMBRAX_LOAD_ROW(t.one),          TEMBRAX_LOAD_ROW(t.three),
            TEMBRAX_LOAD_ROW(t.twelve),       TEMBRAX_LOAD_ROW(t.highWord),
            TEMBRAX_LOAD_ROW(t.quarter),      TEMBRAX_LOAD_ROW(t.byTwentyFive),
            TEMBRAX_LOAD_ROW(t.sixteenth),    TEMBRAX_LOAD_ROW(t.sixtyFourth),
            TEMBRAX_LOAD_ROW(t.daysPerYear),
            TEMBRAX_LOAD_ROW(t.monthSlope),   TEMBRAX_LOAD_ROW(t.monthOffset),
            TEMBRAX_LOAD_ROW(t.thirtySecond)};
#undef TEMBRAX_LOAD_ROW
}
#undef TEMBRAX_OPAQUE

// The same constants for a call of one block or two, read from the table
// where they are used, its address hidden from the optimiser in the
// module so that it can neither fold the values nor keep them. Before a
// loop, wholeDayTableX4's rebuilding of the constants and spilling of most
// of them (16 vector registers do not hold them all) was 45 of the 200
// instructions a call of 8 dates spends in the path; in a long loop the
// constants it keeps in registers spare loads that cost a call of 4096
// dates 4 % more time when every constant came from the table.
TEMBRAX_AVX2 inline WholeDayTableX4 wholeDayTableX4InMemory() {
    const WholeDayTableX4Values* t = &kWholeDayTableX4;
#if !defined(TEMBRAX_INTRINSICS_HEADER)
    __asm__("" : "+r"(t));
#endif
#define TEMBRAX_LOAD_ROW(row) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t->row))
    return {_mm256_loadu_pd(t->fieldShift), _mm256_loadu_pd(t->sumShift),
            TEMBRAX_LOAD_ROW(one),          TEMBRAX_LOAD_ROW(three),
            TEMBRAX_LOAD_ROW(twelve),       TEMBRAX_LOAD_ROW(highWord),
            TEMBRAX_LOAD_ROW(quarter),      TEMBRAX_LOAD_ROW(byTwentyFive),
            TEMBRAX_LOAD_ROW(sixteenth),    TEMBRAX_LOAD_ROW(sixtyFourth),
            TEMBRAX_LOAD_ROW(daysPerYear),
            TEMBRAX_LOAD_ROW(monthSlope),   TEMBRAX_LOAD_ROW(monthOffset),
            TEMBRAX_LOAD_ROW(thirtySecond)};
#undef TEMBRAX_LOAD_ROW
}

// The low (kLowWords) or high (kHighWords) words of two blocks' doubles, in
// eight 32-bit lanes: block 0's first two, block 1's first two, then block
// 0's last two and block 1's last two. Unpacking such lanes, the low
// halves' give block 0 back, the high halves' block 1.
inline constexpr int kLowWords = 0x88;
inline constexpr int kHighWords = 0xDD;

template <int kWords>
TEMBRAX_AVX2 inline __m256i wordsOf(__m256d block0, __m256d block1) {
    return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castpd_ps(block0), _mm256_castpd_ps(block1), kWords));
}

// The serial day numbers of eight dates, two blocks of four (Y[k], Mo[k],
// D[k] into e[k]), and whether all eight are dates this settles: Y whole
// within the range of kSmallYearShift, Mo within (-2^31 + 12, 13), D whole
// from -kSmallYearShift to 2^31 - kSmallYearShift - 1, neither -0.0.
// Where it returns false, e holds numbers of no use.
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
// year): the result is the exact sum of the days before the month and D,
// an integer below 2^31 in magnitude. Here that sum is taken in int32
// lanes, D's integer among its terms, and made binary64 exactly, by way of
// kSumBias; it is not -0.0, being a difference of equal doubles where it is
// 0.
TEMBRAX_AVX2 inline bool wholeDaySerialDayNumbersX4x2(const WholeDayTableX4& table, const __m256d Y[2],
                                                      const __m256d Mo[2], const __m256d D[2],
                                                      __m256d e[2]) {
    // The year and the day plus the shift, in the low words, and whether
    // each field is its low word less the shift (kRoundingHighWord put
    // back): whole, and of the 32-bit range the shift starts.
    __m256d year[2], day[2], whole[2];
    for (int k = 0; k < 2; ++k) {
        year[k] = _mm256_add_pd(Y[k], table.fieldShift);
        day[k] = _mm256_add_pd(D[k], table.fieldShift);
        auto lowWordLessShift = [&](__m256d x) TEMBRAX_AVX2 {
            const __m256i rebuilt = _mm256_blend_epi32(_mm256_castpd_si256(x), table.highWord, 0xAA);
            return _mm256_castpd_si256(_mm256_sub_pd(_mm256_castsi256_pd(rebuilt), table.fieldShift));
        };
        whole[k] = _mm256_castsi256_pd(
            _mm256_and_si256(_mm256_cmpeq_epi64(lowWordLessShift(year[k]), _mm256_castpd_si256(Y[k])),
                             _mm256_cmpeq_epi64(lowWordLessShift(day[k]), _mm256_castpd_si256(D[k]))));
    }
    // From here on eight 32-bit lanes, in wordsOf's order; the months are
    // converted block by block and their middle quarters swapped into it.
    const __m256i y = wordsOf<kLowWords>(year[0], year[1]);
    const __m256i d = wordsOf<kLowWords>(day[0], day[1]);
    const __m256i m = _mm256_permute4x64_epi64(
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm256_cvttpd_epi32(Mo[0])), _mm256_cvttpd_epi32(Mo[1]), 1),
        0xD8);

    // 12 - m has its sign bit set exactly for m from 13 up and from -2^31
    // to -2^31 + 12 (there the difference wraps). January and February (beforeMarch is
    // -1 there, the months below 1 among them) end the year before, as
    // months 13 and 14.
    const __m256i monthPast12 = _mm256_sub_epi32(table.twelve, m);
    const __m256i beforeMarch = _mm256_cmpgt_epi32(table.three, m);
    const __m256i marchMonth =
        _mm256_add_epi32(_mm256_max_epi32(m, table.one), _mm256_and_si256(beforeMarch, table.twelve));

    // The year from March, shifted: a 16-bit number for the years taken,
    // so that each quotient is the high half of the product of its low 16
    // bits (that of the lane's high 16 bits is 0). floor(x/100) is
    // floor(floor(x/4)/25), and floor(x/400) a quarter of that, both from
    // the one quotient by 25.
    const __m256i ys = _mm256_add_epi32(y, beforeMarch);
    const __m256i quadrennia = _mm256_mulhi_epu16(ys, table.quarter);
    const __m256i byTwentyFive = _mm256_mulhi_epu16(quadrennia, table.byTwentyFive);
    const __m256i centuries = _mm256_mulhi_epu16(byTwentyFive, table.sixteenth);
    const __m256i quadricentennia = _mm256_mulhi_epu16(byTwentyFive, table.sixtyFourth);
    const __m256i yearDays =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(ys, table.daysPerYear), quadricentennia),
                         _mm256_sub_epi32(quadrennia, centuries));
    const __m256i monthDays = _mm256_mulhi_epu16(
        _mm256_add_epi32(_mm256_mullo_epi16(marchMonth, table.monthSlope), table.monthOffset), table.thirtySecond);
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(yearDays, monthDays), d);

    // The sum's low words under kRoundingHighWord, block by block.
    e[0] = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_unpacklo_epi32(sum, table.highWord)), table.sumShift);
    e[1] = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_unpackhi_epi32(sum, table.highWord)), table.sumShift);

    // Every mask has its sign bits set for the dates it keeps, whatever its
    // lanes' width or order, so the eight are settled when every sign bit
    // of the masks' intersection is: the 16-bit compare sets a lane's sign
    // bit where its high half is 0, and the day's low word and 12 - m have
    // theirs clear for the dates taken.
    const __m256i yearInRange = _mm256_cmpeq_epi16(ys, _mm256_setzero_si256());
    const __m256i ranges = _mm256_andnot_si256(_mm256_or_si256(d, monthPast12), yearInRange);
    const __m256 settled =
        _mm256_and_ps(_mm256_castpd_ps(_mm256_and_pd(whole[0], whole[1])), _mm256_castsi256_ps(ranges));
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
