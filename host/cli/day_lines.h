// day_lines.h - a run of results printed one a line, whole days from
// 100000 to 999999 several at once in vector lanes.
//
// Most results of a file are such a day: six digits and a newline, seven
// bytes whose digits come from the day alone. In lanes, the day is split in
// two triples (day / 1000 by a multiply-high of 32 bits), each triple in
// three digits (by multiply-highs of 16 bits), and the bytes of two days
// are packed into 14 of a 16-byte store; the next store starts over the
// last two. A group of days is taken in lanes only when every one of them
// is whole and in range; any other group goes to formatResultLine a value
// at a time, so the bytes are always formatNumber's and a newline.
//
// x86 with SSE2 takes four days a step, and eight where the CPU has AVX2
// (asked at run time); every other target prints a value at a time. The
// tests compare each path with formatNumber.
#ifndef ZORHOST_CLI_DAY_LINES_H
#define ZORHOST_CLI_DAY_LINES_H

#include <cstddef>
#include <cstdint>

#include "output.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZORHOST_DAY_LINES_SSE2 1
#define ZORHOST_DAY_LINES_AVX2 1
#elif defined(__SSE2__)
#include <emmintrin.h>
#define ZORHOST_DAY_LINES_SSE2 1
#endif

namespace zorhost::cli {

// The bytes a printed run may write beyond its end: a step's last store
// reaches two bytes past its last newline. Every value has kNumberChars + 1
// bytes of room anyway, of which a day in lanes takes seven.
inline constexpr std::size_t kDayLinesSpill = 2;

namespace detail {

// The days taken in lanes, [kFirstLaneDay, kPastLaneDays).
inline constexpr int kFirstLaneDay = 100000;
inline constexpr int kPastLaneDays = 1000000;
// day / 1000 is (day * kThousandth) >> 30 for day < 2^20: 2^30 / 1000
// rounded up, whose excess, 0.18 in 2^30, adds under 2^-10 to the quotient
// there, less than the thousandth its fraction stays below 1 by.
inline constexpr std::uint32_t kThousandth = 1073742;
// t / 100 is (t * 5243) >> 19 for t < 43699, t / 10 is (t * 6554) >> 16
// for t < 16384; a triple is under 1000.
inline constexpr short kHundredth = 5243;
inline constexpr short kTenth = 6554;

inline char* formatResultLinesScalar(const double* values, std::size_t count, char* out) {
    for (std::size_t i = 0; i < count; ++i) out = formatResultLine(values[i], out);
    return out;
}

}  // namespace detail

#if defined(ZORHOST_DAY_LINES_SSE2)

// The days of four doubles at values when all four are whole and in
// [100000, 999999]: their 32-bit integers in lanes; else false.
inline bool laneDaysSse2(const double* values, __m128i& days) {
    const __m128d a = _mm_loadu_pd(values);
    const __m128d b = _mm_loadu_pd(values + 2);
    // Out of int32's range and NaN both convert to INT32_MIN, which is
    // neither equal nor in range.
    const __m128i ia = _mm_cvttpd_epi32(a);
    const __m128i ib = _mm_cvttpd_epi32(b);
    const int whole = _mm_movemask_pd(_mm_cmpeq_pd(_mm_cvtepi32_pd(ia), a)) |
                      _mm_movemask_pd(_mm_cmpeq_pd(_mm_cvtepi32_pd(ib), b)) << 2;
    days = _mm_unpacklo_epi64(ia, ib);
    const __m128i inRange =
        _mm_and_si128(_mm_cmpgt_epi32(days, _mm_set1_epi32(detail::kFirstLaneDay - 1)),
                      _mm_cmplt_epi32(days, _mm_set1_epi32(detail::kPastLaneDays)));
    return (whole & _mm_movemask_ps(_mm_castsi128_ps(inRange))) == 0xf;
}

// Each 32-bit lane of days as [day / 1000, day % 1000] in 16-bit lanes.
inline __m128i dayTriplesSse2(__m128i days) {
    const __m128i k = _mm_set1_epi32(int(detail::kThousandth));
    const __m128i even = _mm_srli_epi64(_mm_mul_epu32(days, k), 30);
    const __m128i odd = _mm_slli_epi64(_mm_mul_epu32(_mm_srli_epi64(days, 32), k), 2);
    const __m128i high = _mm_or_si128(even, _mm_and_si128(odd, _mm_set1_epi64x(std::int64_t{-1} << 32)));
    // The low triple is the day less high * 1000, taken modulo 2^16, where
    // it fits.
    const __m128i both = _mm_or_si128(high, _mm_slli_epi32(days, 16));
    return _mm_sub_epi16(both, _mm_mullo_epi16(_mm_slli_epi32(high, 16), _mm_set1_epi16(1000)));
}

// Two days' digit values, bytes h2 h1 h0 0 l2 l1 l0 0 in each 64-bit lane,
// as their fourteen characters and two bytes to be written over.
inline __m128i packTwoDaysSse2(__m128i spread) {
    // The zero inside each day goes: bytes 0 to 2 stay, 4 to 6 move down one.
    const __m128i packed =
        _mm_or_si128(_mm_and_si128(spread, _mm_set1_epi64x(0x0000000000ffffff)),
                     _mm_and_si128(_mm_srli_epi64(spread, 8), _mm_set1_epi64x(0x0000ffffff000000)));
    // The second day moves down one byte, next to the first's seven.
    const __m128i firstSeven = _mm_set_epi64x(0, 0x00ffffffffffffff);
    const __m128i two = _mm_or_si128(_mm_and_si128(packed, firstSeven),
                                     _mm_andnot_si128(firstSeven, _mm_srli_si128(packed, 1)));
    const __m128i characters = _mm_set_epi8(0, 0, '\n', '0', '0', '0', '0', '0', '0', '\n', '0', '0',
                                            '0', '0', '0', '0');
    return _mm_add_epi8(two, characters);
}

inline char* formatResultLinesSse2(const double* values, std::size_t count, char* out) {
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        __m128i days;
        if (!laneDaysSse2(values + i, days)) {
            out = detail::formatResultLinesScalar(values + i, 4, out);
            continue;
        }
        const __m128i triples = dayTriplesSse2(days);
        const __m128i hundreds =
            _mm_srli_epi16(_mm_mulhi_epu16(triples, _mm_set1_epi16(detail::kHundredth)), 3);
        const __m128i rest = _mm_sub_epi16(triples, _mm_mullo_epi16(hundreds, _mm_set1_epi16(100)));
        const __m128i tens = _mm_mulhi_epu16(rest, _mm_set1_epi16(detail::kTenth));
        const __m128i ones = _mm_sub_epi16(rest, _mm_mullo_epi16(tens, _mm_set1_epi16(10)));
        const __m128i pairs = _mm_or_si128(hundreds, _mm_slli_epi16(tens, 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         packTwoDaysSse2(_mm_unpacklo_epi16(pairs, ones)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 14),
                         packTwoDaysSse2(_mm_unpackhi_epi16(pairs, ones)));
        out += 28;
    }
    return detail::formatResultLinesScalar(values + i, count - i, out);
}

#endif  // ZORHOST_DAY_LINES_SSE2

#if defined(ZORHOST_DAY_LINES_AVX2)
#define ZORHOST_DAY_LINES_AVX2_TARGET __attribute__((target("avx2")))

// Eight days a step: the same arithmetic in 256 bits, and each 128-bit lane's
// two days packed by one byte shuffle.
ZORHOST_DAY_LINES_AVX2_TARGET inline char* formatResultLinesAvx2(const double* values, std::size_t count,
                                                                char* out) {
    const __m256i firstDay = _mm256_set1_epi32(detail::kFirstLaneDay - 1);
    const __m256i pastDays = _mm256_set1_epi32(detail::kPastLaneDays);
    const __m256i k = _mm256_set1_epi32(int(detail::kThousandth));
    // Bytes h2 h1 h0 0 l2 l1 l0 0 of two days to their fourteen places; -1
    // gives 0, to which the newline is added.
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, -1, 8, 9, 10, 12, 13, 14, -1, -1, -1,  //
                                          0, 1, 2, 4, 5, 6, -1, 8, 9, 10, 12, 13, 14, -1, -1, -1);
    const __m256i characters = _mm256_setr_epi8('0', '0', '0', '0', '0', '0', '\n', '0', '0', '0', '0',
                                                '0', '0', '\n', 0, 0,  //
                                                '0', '0', '0', '0', '0', '0', '\n', '0', '0', '0', '0',
                                                '0', '0', '\n', 0, 0);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256d a = _mm256_loadu_pd(values + i);
        const __m256d b = _mm256_loadu_pd(values + i + 4);
        const __m128i ia = _mm256_cvttpd_epi32(a);
        const __m128i ib = _mm256_cvttpd_epi32(b);
        const int whole = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_cvtepi32_pd(ia), a, _CMP_EQ_OQ)) |
                          _mm256_movemask_pd(_mm256_cmp_pd(_mm256_cvtepi32_pd(ib), b, _CMP_EQ_OQ)) << 4;
        const __m256i days = _mm256_inserti128_si256(_mm256_castsi128_si256(ia), ib, 1);
        const __m256i inRange =
            _mm256_and_si256(_mm256_cmpgt_epi32(days, firstDay), _mm256_cmpgt_epi32(pastDays, days));
        if ((whole & _mm256_movemask_ps(_mm256_castsi256_ps(inRange))) != 0xff) {
            out = detail::formatResultLinesScalar(values + i, 8, out);
            continue;
        }
        const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(days, k), 30);
        const __m256i odd = _mm256_slli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(days, 32), k), 2);
        const __m256i high = _mm256_blend_epi32(even, odd, 0xaa);
        const __m256i both = _mm256_or_si256(high, _mm256_slli_epi32(days, 16));
        const __m256i triples =
            _mm256_sub_epi16(both, _mm256_mullo_epi16(_mm256_slli_epi32(high, 16), _mm256_set1_epi16(1000)));
        const __m256i hundreds =
            _mm256_srli_epi16(_mm256_mulhi_epu16(triples, _mm256_set1_epi16(detail::kHundredth)), 3);
        const __m256i rest =
            _mm256_sub_epi16(triples, _mm256_mullo_epi16(hundreds, _mm256_set1_epi16(100)));
        const __m256i tens = _mm256_mulhi_epu16(rest, _mm256_set1_epi16(detail::kTenth));
        const __m256i ones = _mm256_sub_epi16(rest, _mm256_mullo_epi16(tens, _mm256_set1_epi16(10)));
        const __m256i pairs = _mm256_or_si256(hundreds, _mm256_slli_epi16(tens, 8));
        // Days 0, 1 and 4, 5 in one; 2, 3 and 6, 7 in the other.
        const __m256i first = _mm256_add_epi8(
            _mm256_shuffle_epi8(_mm256_unpacklo_epi16(pairs, ones), pack), characters);
        const __m256i second = _mm256_add_epi8(
            _mm256_shuffle_epi8(_mm256_unpackhi_epi16(pairs, ones), pack), characters);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(first));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 14), _mm256_castsi256_si128(second));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 28), _mm256_extracti128_si256(first, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 42), _mm256_extracti128_si256(second, 1));
        out += 56;
    }
    return formatResultLinesSse2(values + i, count - i, out);
}

inline bool hasDayLinesAvx2() { return __builtin_cpu_supports("avx2"); }
#endif  // ZORHOST_DAY_LINES_AVX2

// formatResultLine for each of count values at values, written at out,
// which has kNumberChars + 1 bytes of room a value; gives the end.
inline char* formatResultLines(const double* values, std::size_t count, char* out) {
#if defined(ZORHOST_DAY_LINES_AVX2)
    if (hasDayLinesAvx2()) return formatResultLinesAvx2(values, count, out);
#endif
#if defined(ZORHOST_DAY_LINES_SSE2)
    return formatResultLinesSse2(values, count, out);
#else
    return detail::formatResultLinesScalar(values, count, out);
#endif
}

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_DAY_LINES_H
