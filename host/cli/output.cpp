// output.cpp - printing numbers and double arrays.

#include "output.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace zorhost::cli {

namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

// 10^0 to 10^17: the most fraction digits a double below 2^53 needs.
constexpr std::uint64_t kPowersOfTen[] = {1,
                                          10,
                                          100,
                                          1000,
                                          10000,
                                          100000,
                                          1000000,
                                          10000000,
                                          100000000,
                                          1000000000,
                                          10000000000,
                                          100000000000,
                                          1000000000000,
                                          10000000000000,
                                          100000000000000,
                                          1000000000000000,
                                          10000000000000000,
                                          100000000000000000};

// The eight digits of value < 10^8, zeros in front, as the bytes of a word
// stored little-endian, each byte the digit's value (not yet its
// character): halves, quarters and single digits are split in the lanes of
// one word at a time, with no table and no chain of divisions.
std::uint64_t eightDigitValues(std::uint32_t value) {
    const std::uint64_t halves = (value / 10000) | (std::uint64_t(value % 10000) << 32);
    // x / 100 is (x * 5243) >> 19 for x < 43699, and x / 10 is (x * 103) >> 10
    // for x < 179: the lanes are that small, and their products stay in them.
    const std::uint64_t hundreds = ((halves * 5243) >> 19) & 0x0000007f0000007f;
    const std::uint64_t quarters = hundreds | ((halves - hundreds * 100) << 16);
    const std::uint64_t tens = ((quarters * 103) >> 10) & 0x000f000f000f000f;
    return tens | ((quarters - tens * 10) << 8);
}

constexpr std::uint64_t kDigitZeros = 0x3030303030303030;

std::uint64_t eightDigits(std::uint32_t value) { return eightDigitValues(value) + kDigitZeros; }

// A whole number at out; below 10^8 in one word, which puts 8 bytes. The
// leading zeros of the eight digits are the zero bytes at the bottom of the
// word; the last digit is counted as not zero, so that 0 keeps one.
char* putWhole(std::uint64_t value, char* out) {
    if (value >= 100000000) return std::to_chars(out, out + kNumberChars, value).ptr;
    const std::uint64_t digits = eightDigitValues(static_cast<std::uint32_t>(value));
    const int zeros = std::countr_zero(digits | (std::uint64_t{1} << 56)) / 8;
    const std::uint64_t word = (digits + kDigitZeros) >> (8 * zeros);
    std::memcpy(out, &word, sizeof word);
    return out + (8 - zeros);
}

// Where the compiler has 128-bit integers (not on 32-bit targets); elsewhere
// std::to_chars gives the same digits.
#if defined(__SIZEOF_INT128__)
__extension__ using Wide = unsigned __int128;

// A day with a time of day, 1 <= magnitude < 2^53 and not whole, in the
// digits std::to_chars gives for it (the fewest that read back to it; of
// those, the nearest), found with integers alone. The value is whole + F /
// 2^s for integers F in [1, 2^s); a decimal with k fraction digits reads
// back to it when it lies within half a unit in the last place, (2F +- 1) /
// 2^(s+1), ends included when the significand is even. If k digits can do
// it, so can k + 1. Below 2^53, s + 1 <= 53: the bounds' bits under a unit
// lie in the low word, and their quotients by a unit fit in one.
char* formatDayFraction(double magnitude, char* out) {
    constexpr int kFractionBits = 52;
    const auto bits = std::bit_cast<std::uint64_t>(magnitude);
    const int exponent = int(bits >> kFractionBits) - 1023;  // [0, 52]
    const std::uint64_t significand =
        (bits & ((std::uint64_t{1} << kFractionBits) - 1)) | (std::uint64_t{1} << kFractionBits);
    const int s = kFractionBits - exponent;  // [1, 52]
    const int unitBits = s + 1;              // the bounds are in units of 2^-(s+1)
    const std::uint64_t whole = significand >> s;
    const std::uint64_t fraction = significand & ((std::uint64_t{1} << s) - 1);
    const bool endsIncluded = (significand & 1) == 0;
    const std::uint64_t belowUnit = (std::uint64_t{1} << unitBits) - 1;

    // The interval is 2^-s wide, so at k = floor(s log10 2) + 1 fraction
    // digits, where 10^-k < 2^-s <= 10^-(k-1) (1233 / 4096 is just below
    // log10 2, near enough for s <= 52), it holds one decimal at least, and
    // in units of 10^-k it is at most ten wide: with fewer digits it holds
    // one at most. Its ends in those units, low and high, are found once;
    // first and last are the k-digit decimals in it.
    int k = ((s * 1233) >> 12) + 1;  // [1, 16]
    const Wide low = Wide(2 * fraction - 1) * kPowersOfTen[k];
    const Wide high = Wide(2 * fraction + 1) * kPowersOfTen[k];
    std::uint64_t first = std::uint64_t((low + belowUnit) >> unitBits);
    std::uint64_t last = std::uint64_t(high >> unitBits);
    if (!endsIncluded) {
        first += (std::uint64_t(low) & belowUnit) == 0;
        last -= (std::uint64_t(high) & belowUnit) == 0;
    }
    std::uint64_t digits;
    if (k == 1 || (first + 9) / 10 > last / 10) {
        // No multiple of ten in it: k digits, and of those the nearest to
        // the value, halfway between the ends (a tie to the even one).
        const Wide scaled = (low + high) >> 1;
        digits = std::uint64_t((scaled + (belowUnit >> 1) + 1) >> unitBits);
        if ((std::uint64_t(scaled) & belowUnit) == (belowUnit >> 1) + 1 && (digits & 1) != 0) --digits;
    } else {
        // Fewer digits do, seldom: the one decimal in the interval with the
        // fewest (the value never is whole, so one digit at least).
        std::uint64_t unit = 10;
        --k;
        while (k > 1 && (first + 10 * unit - 1) / (10 * unit) <= last / (10 * unit)) {
            unit *= 10;
            --k;
        }
        digits = (first + unit - 1) / unit;
    }

    // The whole part's digits do not wait for the fraction's: they are
    // found while the search above runs. The fraction's k <= 17 - the
    // digits of whole <= 16 digits come from one word or two, shifted so
    // that the k wanted come first, and go out at once; the rest is room
    // (kNumberChars).
    out = putWhole(whole, out);
    *out++ = '.';
    if (k <= 8) {
        const std::uint64_t wanted = eightDigits(std::uint32_t(digits)) >> (8 * (8 - k));
        std::memcpy(out, &wanted, sizeof wanted);
        return out + k;
    }
    const Wide sixteen = eightDigits(std::uint32_t(digits / 100000000)) |
                         Wide(eightDigits(std::uint32_t(digits % 100000000))) << 64;
    const Wide wanted = sixteen >> (8 * (16 - k));
    std::memcpy(out, &wanted, sizeof wanted);
    return out + k;
}
#endif

}  // namespace

// Serial day numbers are mostly six- or seven-digit counts, so plain
// notation is kept across the whole range where it stays short (730000, not
// 7.3e+05); beyond it, exponent form. Either way the digits are the shortest
// that read back to the same binary64.
char* formatNumber(double value, char* out) {
    // The usual results first: a whole day, or a day and a time of day.
    if (value >= 1 && value < kExactIntegers) {
        const auto whole = static_cast<std::uint64_t>(value);
        if (static_cast<double>(whole) == value) return putWhole(whole, out);
#if defined(__SIZEOF_INT128__)
        return formatDayFraction(value, out);
#endif
    }
    if (std::isnan(value)) return std::copy_n("NaN", 3, out);
    if (std::isinf(value))
        return value > 0 ? std::copy_n("Inf", 3, out) : std::copy_n("-Inf", 4, out);
    const double magnitude = std::fabs(value);
    // Whole days, the usual result, print as the integers they are; the
    // range check comes before the cast.
    if (magnitude < kExactIntegers) {
        const auto whole = static_cast<std::int64_t>(value);
        if (static_cast<double>(whole) == value && (whole != 0 || !std::signbit(value))) {
            if (whole < 0) *out++ = '-';
            return putWhole(static_cast<std::uint64_t>(whole < 0 ? -whole : whole), out);
        }
#if defined(__SIZEOF_INT128__)
        if (magnitude >= 1) {
            if (value < 0) *out++ = '-';
            return formatDayFraction(magnitude, out);
        }
#endif
    }
    const bool plain = magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16);
    const auto format = plain ? std::chars_format::fixed : std::chars_format::scientific;
    return std::to_chars(out, out + kNumberChars, value, format).ptr;
}

std::string formatNumber(double value) {
    char text[kNumberChars];
    return std::string(text, formatNumber(value, text));
}

Printer::Printer(std::FILE* stream) : stream_(stream), buffer_(kBufferBytes) {}

void Printer::makeRoom(std::size_t needed) {
    if (buffer_.size() - used_ < needed) flush();
    if (buffer_.size() < needed) buffer_.resize(needed);
}

void Printer::put(std::string_view text) {
    makeRoom(text.size());
    std::memcpy(buffer_.data() + used_, text.data(), text.size());
    used_ += text.size();
}

void Printer::put(char c) {
    makeRoom(1);
    buffer_[used_++] = c;
}

void Printer::put(double value) {
    makeRoom(kNumberChars);
    used_ = std::size_t(formatNumber(value, buffer_.data() + used_) - buffer_.data());
}

bool Printer::flush() {
    if (used_ > 0 && std::fwrite(buffer_.data(), 1, used_, stream_) != used_) failed_ = true;
    used_ = 0;
    if (std::fflush(stream_) != 0) failed_ = true;
    return !failed_;
}

void printMatrix(Printer& out, const kwHandle* array) {
    const int rows = kwGetM(array);
    const int cols = kwGetN(array);
    out.put(std::to_string(rows) + "x" + std::to_string(cols) + "\n");
    if (kwIsEmpty(array)) return;
    const double* values = kwGetPr(array);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            if (c > 0) out.put(' ');
            out.put(values[r + std::size_t(c) * std::size_t(rows)]);
        }
        out.put('\n');
    }
}

}  // namespace zorhost::cli
