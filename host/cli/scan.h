// scan.h - where the digits of a run of text stop, 64 bytes at a time.
//
// A line of numbers alone is digits broken by single bytes, the delimiters
// and the line end. Read field by field, each field's end is found from the
// one before, a chain of loads and bit tests as long as the line. Found
// first for a whole run of text, from one comparison of 64 bytes at a time
// against '0' and '9' whose result is a bit a byte, the ends are a list of
// offsets, and each line's fields can then be read at once, none waiting on
// the last. Every byte that is not a digit stops a field, so that a sign, a
// point, a quote or a blank shows up as a stop where the reader expects a
// delimiter, and sends the line to the readers that take any.
//
// x86-64 has SSE2 always, and where the CPU has AVX2 (and BMI's bit
// instructions) 32 bytes are compared at once; aarch64 has NEON; every other
// target (i386 without SSE2, and any other) classifies eight bytes a word
// at a time in plain integers. The tests compare each with a byte-by-byte
// reading.
#ifndef ZORHOST_CLI_SCAN_H
#define ZORHOST_CLI_SCAN_H

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZORHOST_SCAN_AVX2 1
#elif defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace zorhost::cli {

inline constexpr std::size_t kScanBytes = 64;  // bytes classified at once

// The 64 bytes at text as a bit each, bit i for text[i]: set where the byte
// is not '0' to '9'. In plain integers, eight bytes a word: each byte's low
// seven bits are compared with '0' and past '9' by additions that stay in
// the byte (at most 0x7f + 0x50), a byte with its top bit set is no digit,
// and the eight top bits are gathered into one byte by a product.
inline std::uint64_t nonDigitsPortable(const char* text) {
    constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7f;
    constexpr std::uint64_t kTop = 0x8080808080808080;
    constexpr std::uint64_t kToZero = 0x5050505050505050;  // 0x80 - '0': reaches 0x80 from '0' on
    constexpr std::uint64_t kPastNine = 0x4646464646464646;  // 0x80 - ':': from ':' on
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < kScanBytes; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text + i, sizeof word);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        const std::uint64_t low = word & kLow7;
        const std::uint64_t other = (~(low + kToZero) | (low + kPastNine) | word) & kTop;
        // Bit 8k + 7 moved to bit 56 + k, no two products meeting in the top byte.
        bits |= (((other >> 7) * 0x0102040810204080) >> 56) << i;
    }
    return bits;
}

#if defined(__SSE2__)
inline std::uint64_t nonDigits(const char* text) {
    const __m128i belowZero = _mm_set1_epi8('0' - 1);
    const __m128i pastNine = _mm_set1_epi8('9' + 1);
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < kScanBytes; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        // Signed: bytes from 0x80 on are below '0'.
        const __m128i digit =
            _mm_and_si128(_mm_cmpgt_epi8(bytes, belowZero), _mm_cmplt_epi8(bytes, pastNine));
        bits |= std::uint64_t(std::uint16_t(~_mm_movemask_epi8(digit))) << i;
    }
    return bits;
}
#elif defined(__aarch64__) && defined(__ARM_NEON)
inline std::uint64_t nonDigits(const char* text) {
    // Each lane's own bit of its byte of eight, then lanes added in pairs
    // three times: sixteen bytes to two, four times over.
    static constexpr std::uint8_t kLaneBits[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                                   1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t laneBits = vld1q_u8(kLaneBits);
    uint8x16_t parts[4];
    for (std::size_t i = 0; i < 4; ++i) {
        const uint8x16_t bytes = vld1q_u8(reinterpret_cast<const std::uint8_t*>(text + 16 * i));
        const uint8x16_t other = vcgtq_u8(vsubq_u8(bytes, vdupq_n_u8('0')), vdupq_n_u8(9));
        parts[i] = vandq_u8(other, laneBits);
    }
    uint8x16_t sum = vpaddq_u8(vpaddq_u8(parts[0], parts[1]), vpaddq_u8(parts[2], parts[3]));
    sum = vpaddq_u8(sum, sum);
    return vgetq_lane_u64(vreinterpretq_u64_u8(sum), 0);
}
#else
inline std::uint64_t nonDigits(const char* text) { return nonDigitsPortable(text); }
#endif

// The places of each byte's set bits, lowest first, as eight offsets of 16
// bits (those past its count 0), and their count.
struct alignas(16) BytePlaces {
    std::uint16_t at[8];
};

constexpr std::array<BytePlaces, 256> bytePlaces() {
    std::array<BytePlaces, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        int count = 0;
        for (unsigned bit = 0; bit < 8; ++bit)
            if ((byte >> bit) & 1) table[byte].at[count++] = std::uint16_t(bit);
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> byteCounts() {
    std::array<std::uint8_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) table[byte] = std::uint8_t(std::popcount(byte));
    return table;
}

inline constexpr std::array<BytePlaces, 256> kBytePlaces = bytePlaces();
inline constexpr std::array<std::uint8_t, 256> kByteCounts = byteCounts();

// A list's offsets are 16 bits: the most bytes findStops lists at once.
inline constexpr std::size_t kMostStopBytes = 65536;

// Room findStops may write past the stops it gives: a byte's eight.
inline constexpr std::size_t kStopSlack = 8;

// The offsets from text of the bytes of its first 64 * chunks (at most
// kMostStopBytes) that are not digits, ascending, into stops, which has
// room for 64 * chunks + kStopSlack; gives how many. Each byte of a
// chunk's bits is one load of its places from a table, the byte's offset
// added to all eight at once and one store of the eight, the list then
// moved on by the byte's count: no branch on the bits, and a few steps a
// byte where a loop over the stops would take four a stop. In GCC's
// vectors of eight lanes, which are SSE2 or AVX2 on x86-64, NEON on
// aarch64 and words elsewhere. Each classifier's own copy, inline in a
// function of its target's instructions.
template <std::uint64_t (*classify)(const char*)>
[[gnu::always_inline]] inline std::size_t findStopsWith(const char* text, std::size_t chunks,
                                                        std::uint16_t* stops) {
    using Places = std::uint16_t __attribute__((vector_size(16)));
    std::uint16_t* out = stops;
    Places offset = {};  // of the byte's first bit, in every lane
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        const std::uint64_t bits = classify(text + chunk * kScanBytes);
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            const unsigned byte = unsigned(bits >> (8 * i)) & 0xff;
            Places places;
            std::memcpy(&places, &kBytePlaces[byte], sizeof places);
            places += offset;
            std::memcpy(out, &places, sizeof places);
            out += kByteCounts[byte];
            offset += 8;
        }
    }
    return std::size_t(out - stops);
}

#if defined(ZORHOST_SCAN_AVX2)
#define ZORHOST_SCAN_AVX2_TARGET __attribute__((target("avx2,bmi,popcnt")))

ZORHOST_SCAN_AVX2_TARGET inline std::uint64_t nonDigitsAvx2(const char* text) {
    const __m256i belowZero = _mm256_set1_epi8('0' - 1);
    const __m256i pastNine = _mm256_set1_epi8('9' + 1);
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < kScanBytes; i += 32) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
        const __m256i digit = _mm256_and_si256(_mm256_cmpgt_epi8(bytes, belowZero),
                                               _mm256_cmpgt_epi8(pastNine, bytes));
        bits |= std::uint64_t(~std::uint32_t(_mm256_movemask_epi8(digit))) << i;
    }
    return bits;
}

ZORHOST_SCAN_AVX2_TARGET inline std::size_t findStopsAvx2(const char* text, std::size_t chunks,
                                                         std::uint16_t* stops) {
    return findStopsWith<nonDigitsAvx2>(text, chunks, stops);
}

inline bool hasAvx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi"); }
#endif

inline std::size_t findStops(const char* text, std::size_t chunks, std::uint16_t* stops) {
#if defined(ZORHOST_SCAN_AVX2)
    if (hasAvx2()) return findStopsAvx2(text, chunks, stops);
#endif
    return findStopsWith<nonDigits>(text, chunks, stops);
}

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_SCAN_H
