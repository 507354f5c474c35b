// day_lines.h - a run of results printed one a line, whole days from
// 100000 to 999999 several at once in vector lanes.
//
// Most results of a file are such a day: six digits and a newline, seven
// bytes whose digits come from the day alone. In lanes, eight days at a
// time, each day is split in two triples (day / 1000 by a multiply of 32
// bits), each triple in three digits (by multiply-highs of 16 bits), and
// the bytes of two days are packed by one byte shuffle into 14 of a 16-byte
// store; the next store starts over the last two. A group of eight is taken
// in lanes only when every one of them is whole and in range; any other
// group goes to formatResultLine a value at a time, so the bytes are always
// formatNumber's and a newline.
//
// That takes AVX2, asked of the CPU at run time on x86-64. Without it, and
// on every other target, a value is printed at a time: four days a step in
// SSE2, without a byte shuffle, were slower than that.
#ifndef ZORHOST_CLI_DAY_LINES_H
#define ZORHOST_CLI_DAY_LINES_H

#include <cstddef>
#include <cstdint>

#include "output.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZORHOST_DAY_LINES_AVX2 1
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

#if defined(ZORHOST_DAY_LINES_AVX2)
#define ZORHOST_DAY_LINES_AVX2_TARGET __attribute__((target("avx2")))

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
    // GCC makes a multiply by a constant of shifts and adds, five steps
    // for one; constants it cannot see stay multiplies.
    __m256i thousand = _mm256_set1_epi16(1000);
    __m256i hundred = _mm256_set1_epi16(100);
    __m256i ten = _mm256_set1_epi16(10);
    asm("" : "+x"(thousand), "+x"(hundred), "+x"(ten));
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256d a = _mm256_loadu_pd(values + i);
        const __m256d b = _mm256_loadu_pd(values + i + 4);
        const __m128i ia = _mm256_cvttpd_epi32(a);
        const __m128i ib = _mm256_cvttpd_epi32(b);
        const int whole = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_cvtepi32_pd(ia), a, _CMP_EQ_OQ)) |
                          _mm256_movemask_pd(_mm256_cmp_pd(_mm256_cvtepi32_pd(ib), b, _CMP_EQ_OQ)) << 4;
        // Out of int32's range and NaN both convert to INT32_MIN, which is
        // neither equal nor in range.
        const __m256i days = _mm256_inserti128_si256(_mm256_castsi128_si256(ia), ib, 1);
        const __m256i inRange =
            _mm256_and_si256(_mm256_cmpgt_epi32(days, firstDay), _mm256_cmpgt_epi32(pastDays, days));
        if ((whole & _mm256_movemask_ps(_mm256_castsi256_ps(inRange))) != 0xff) {
            out = detail::formatResultLinesScalar(values + i, 8, out);
            continue;
        }
        // Each day's 32-bit lane as [day / 1000, day % 1000] in 16-bit lanes,
        // the low triple the day less 1000 times the high one modulo 2^16,
        // where it fits.
        const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(days, k), 30);
        const __m256i odd = _mm256_slli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(days, 32), k), 2);
        const __m256i high = _mm256_blend_epi32(even, odd, 0xaa);
        const __m256i both = _mm256_or_si256(high, _mm256_slli_epi32(days, 16));
        const __m256i triples =
            _mm256_sub_epi16(both, _mm256_mullo_epi16(_mm256_slli_epi32(high, 16), thousand));
        const __m256i hundreds =
            _mm256_srli_epi16(_mm256_mulhi_epu16(triples, _mm256_set1_epi16(detail::kHundredth)), 3);
        const __m256i rest = _mm256_sub_epi16(triples, _mm256_mullo_epi16(hundreds, hundred));
        const __m256i tens = _mm256_mulhi_epu16(rest, _mm256_set1_epi16(detail::kTenth));
        const __m256i ones = _mm256_sub_epi16(rest, _mm256_mullo_epi16(tens, ten));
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
    return detail::formatResultLinesScalar(values + i, count - i, out);
}

inline bool hasDayLinesAvx2() { return __builtin_cpu_supports("avx2"); }
#endif  // ZORHOST_DAY_LINES_AVX2

// formatResultLine for each of count values at values, written at out,
// which has kNumberChars + 1 bytes of room a value; gives the end.
inline char* formatResultLines(const double* values, std::size_t count, char* out) {
#if defined(ZORHOST_DAY_LINES_AVX2)
    if (hasDayLinesAvx2()) return formatResultLinesAvx2(values, count, out);
#endif
    return detail::formatResultLinesScalar(values, count, out);
}

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_DAY_LINES_H
