// number.h - reading numbers and ISO 8601 dates from text.
//
//   number   -5  2.5  +1e3  -2.5E-3  .5  5.  NaN  Inf  -Inf
//   date     2000-01-01  2000-01-01T12:00:00  2000-01-01 12:00  2000-01-01T12:00:00.25
//            20000101T120000Z  -0001-01-01  +10000-01-01  2000-01-01T12:00+05:30
//   time     12:00  12:00:00.25  T120000  12:00-0130
//
// Both read the same whatever the locale.
#ifndef ZORHOST_CLI_NUMBER_H
#define ZORHOST_CLI_NUMBER_H

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace zorhost::cli {

enum class NumberStatus { ok, notANumber, outOfRange };

// One number, the whole of text: an optional sign, then decimal digits with
// an optional point and exponent, or Inf or NaN in any letter case. The
// value is the nearest binary64. A decimal whose value lies beyond the
// finite doubles, or is not zero but nearer zero than the smallest
// subnormal, is outOfRange: Inf and 0 have literals of their own.
NumberStatus readNumber(std::string_view text, double& value);

// The value when readNumber gives ok; nullopt otherwise.
std::optional<double> parseNumber(std::string_view text);

// The quick case of readNumber, always inline because every CSV field takes
// it (the readers of a line are past the size compilers inline into by
// themselves, and a call a field cost a tenth of a quoted file's time): an
// optional sign, at most 15 digits and an optional point, no exponent; such
// a decimal is an exact integer divided by an exact power of ten, so one
// division rounds it correctly. Reads from first up to last and gives where
// it stopped, or null when the text there does not start that way; whether
// the number ends there is the caller's to check. Bytes up to readable (at
// least last) may be loaded, though only those before last count, and the
// byte at last (if below readable) must not be a digit.
[[gnu::always_inline]] inline const char* readShortDecimal(const char* first, const char* last,
                                                          const char* readable, double& value);

// Eight digits at a time, the quick case of the quick case: in the word of
// eight bytes at text (all of them readable), loaded little-endian, the
// first byte that is not a digit, and the value of the digits before it.
// Digits give c - '0' in 0..9; below '0' the subtraction wraps and from ':'
// on adding 0x76 reaches the top bit, and neither carries into a byte
// further on before the first non-digit.
struct DigitRun {
    int count;  // 0..8
    std::uint32_t value;
};

// The value of the count (1 to 8) digits in the low bytes of digits, a
// word of eight bytes loaded little-endian less '0' in each byte: the digits'
// bytes are their values, and the bytes above them anything (where a byte
// below '0' borrowed, only bytes further on are wrong).
[[gnu::always_inline]] inline std::uint32_t digitsValue(std::uint64_t digits, int count) {
    if (count <= 4) [[likely]] {
        // The same in the low half, as most fields are: a product less.
        // The digits' bytes, most significant first, go to the top of it
        // (a shift by 32 - 8 count, which is -8 count in five bits), pairs
        // are joined in bytes 0 and 2, and those at once.
        std::uint32_t low = static_cast<std::uint32_t>(digits) << ((0u - 8u * unsigned(count)) & 31);
        low = low * 10 + (low >> 8);
        return ((low & 0x00ff00ff) * (1 + (100u << 16))) >> 16;
    }
    // The digits to the top, zeros below them: leading zeros of the same
    // number. Then pairs are joined, and the four pairs at once by two
    // products side by side (100 * 10^6 and 1 * 10^4 in the upper halves).
    digits <<= 8 * (8 - count);
    digits = digits * 10 + (digits >> 8);
    constexpr std::uint64_t kPairs = 0x000000ff000000ff;
    digits = ((digits & kPairs) * (100 + (1000000ull << 32)) +
              ((digits >> 16) & kPairs) * (1 + (10000ull << 32))) >> 32;
    return static_cast<std::uint32_t>(digits);
}

[[gnu::always_inline]] inline DigitRun readDigits(const char* text) {
    constexpr std::uint64_t kZeros = 0x3030303030303030;
    constexpr std::uint64_t kPastNine = 0x7676767676767676;
    constexpr std::uint64_t kTopBits = 0x8080808080808080;
    std::uint64_t word;
    std::memcpy(&word, text, sizeof word);
    const std::uint64_t digits = word - kZeros;
    const std::uint64_t notDigits = (digits | (digits + kPastNine)) & kTopBits;
    const int count = notDigits == 0 ? 8 : std::countr_zero(notDigits) / 8;
    if (count == 0) return {0, 0};
    return {count, digitsValue(digits, count)};
}

// The Gregorian calendar: leap years, and the days of month (1 to 12) in
// year. Remainders are truncated, so negative years follow the same rule.
bool isLeapYear(std::int64_t year);
int daysInMonth(std::int64_t year, int month);

enum class DateStatus { ok, notADate, noSuchDate };

// An ISO 8601 date, the whole of text, in the extended form YYYY-MM-DD or
// the basic form YYYYMMDD; with a sign the year may have more digits
// (-0001-01-01, +10000-01-01, +002000-03-01). Then optionally T or a space
// and a time in the same form (hh, hh:mm, hh:mm:ss or hh:mm:ss.f, or
// without the colons: any number of fraction digits, after a point or a
// comma), and after the time Z or an offset (+hh, +hhmm, +hh:mm, or -).
// fields gets year, month, day, hour, minute, second (the time 0 without
// one), in UTC when an offset is given; hasTime says whether there was a
// time. A date or time that does not exist (2001-02-29, 24:00) is
// noSuchDate: a date written this way is a calendar date, and checked.
DateStatus readDate(std::string_view text, double fields[6], bool& hasTime);

// A time of day alone, as in readDate and optionally after a T, into
// fields[3..5]; offset gets its offset in minutes east of UTC, if it has one.
DateStatus readTime(std::string_view text, double fields[6], std::optional<int>& offset);

// fields, a date and time as readDate gives them, moved from the local time
// offsetMinutes east of UTC (less than a day either way) to UTC.
void moveToUtc(double fields[6], int offsetMinutes);

// Whether text starts the way a date does: four digits (or a sign and four
// or more) and a hyphen, or eight digits (or a sign and more) and a T.
bool looksLikeDate(std::string_view text);

// Whether text starts the way a time alone does: hh:mm, perhaps after a T.
bool looksLikeTime(std::string_view text);

namespace detail {

inline constexpr int kShortDigits = 15;  // 10^15 < 2^53: every such integer is a double

// The powers of ten up to 10^15, each exact in binary64.
inline constexpr double kPowersOfTen[kShortDigits + 1] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace detail

[[gnu::always_inline]] inline const char* readShortDecimal(const char* first, const char* last,
                                                          const char* readable, double& value) {
    using detail::isDigit;
    using detail::kPowersOfTen;
    using detail::kShortDigits;
    const char* p = first;
    const bool negative = p != last && *p == '-';
    if (p != last && (*p == '-' || *p == '+')) ++p;
    std::uint64_t digits = 0;
    int count = 0;
    int fractionDigits = 0;
    // The common case, up to 8 digits, without a branch a digit.
    if (readable - p >= 8) {
        const DigitRun run = readDigits(p);
        digits = run.value;
        count = run.count;
        p += count;
        if (count < 8 && (p == last || *p != '.')) {
            if (count == 0) return nullptr;
            const double magnitude = static_cast<double>(digits);
            value = negative ? -magnitude : magnitude;
            return p;
        }
    }
    for (; p != last && isDigit(*p); ++p, ++count) digits = digits * 10 + unsigned(*p - '0');
    if (p != last && *p == '.') {
        for (++p; p != last && isDigit(*p); ++p, ++count, ++fractionDigits)
            digits = digits * 10 + unsigned(*p - '0');
    }
    // Past 15 digits the integer may not be exact (and past 19 it wraps).
    if (count == 0 || count > kShortDigits) return nullptr;
    if (p != last && (*p == 'e' || *p == 'E')) return nullptr;
    double magnitude = static_cast<double>(digits);
    if (fractionDigits > 0) magnitude /= kPowersOfTen[fractionDigits];
    value = negative ? -magnitude : magnitude;
    return p;
}

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_NUMBER_H
