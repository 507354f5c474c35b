// output.h - printing results so that they read back: every number in the
// shortest form that the literal parser turns into the same binary64, with
// NaN, Inf and -Inf spelt the way it reads them.
#ifndef ZORHOST_CLI_OUTPUT_H
#define ZORHOST_CLI_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kw.h"

namespace zorhost::cli {

// Room formatNumber needs: the longest shortest double is 24 characters, and
// it may write up to 34 bytes of which it keeps fewer.
inline constexpr std::size_t kNumberChars = 48;

// Writes value at out, which has kNumberChars of room; gives the end.
char* formatNumber(double value, char* out);
std::string formatNumber(double value);

namespace detail {

// "00" to "99", a number's two digits at twice its offset.
inline constexpr struct DigitPairs {
    char text[200];
    constexpr DigitPairs() : text{} {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = char('0' + i / 10);
            text[2 * i + 1] = char('0' + i % 10);
        }
    }
} kDigitPairs;

// "000\n" to "999\n", a number's three digits and a newline at four times
// its offset.
inline constexpr struct DigitTriples {
    char text[4000];
    constexpr DigitTriples() : text{} {
        for (int i = 0; i < 1000; ++i) {
            text[4 * i] = char('0' + i / 100);
            text[4 * i + 1] = char('0' + i / 10 % 10);
            text[4 * i + 2] = char('0' + i % 10);
            text[4 * i + 3] = '\n';
        }
    }
} kDigitTriples;

}  // namespace detail

// formatNumber for the result most values of a file are, a day from 100000
// to 999999 (the years 274 to 2737) with no time of day, printed here in
// the caller's loop: three pairs of digits, with none of formatNumber's
// tests and calls. Any other value goes to formatNumber.
[[gnu::always_inline]] inline char* formatResult(double value, char* out) {
    if (value >= 100000 && value < 1000000) {
        const auto day = static_cast<std::uint32_t>(value);
        if (static_cast<double>(day) == value) {
            const std::uint32_t high = day / 10000;  // [10, 99]
            const std::uint32_t low = day - high * 10000;
            const std::uint32_t middle = low / 100;
            std::memcpy(out, detail::kDigitPairs.text + 2 * high, 2);
            std::memcpy(out + 2, detail::kDigitPairs.text + 2 * middle, 2);
            std::memcpy(out + 4, detail::kDigitPairs.text + 2 * (low - middle * 100), 2);
            return out + 6;
        }
    }
    return formatNumber(value, out);
}

// formatResult and a newline after it, for the output of one value a line:
// a day from 100000 to 999999 is two triples of digits, each stored with the
// four bytes of its entry, the second's newline last and its first digit
// over the first's newline.
[[gnu::always_inline]] inline char* formatResultLine(double value, char* out) {
    if (value >= 100000 && value < 1000000) {
        const auto day = static_cast<std::uint32_t>(value);
        if (static_cast<double>(day) == value) {
            const std::uint32_t high = day / 1000;  // [100, 999]
            std::memcpy(out, detail::kDigitTriples.text + 4 * high, 4);
            std::memcpy(out + 3, detail::kDigitTriples.text + 4 * (day - high * 1000), 4);
            return out + 7;
        }
    }
    out = formatNumber(value, out);
    *out = '\n';
    return out + 1;
}

// Collects output in one large buffer and hands it to the stream a buffer
// at a time, so that ten million lines cost a few hundred writes.
class Printer {
public:
    explicit Printer(std::FILE* stream);

    void put(std::string_view text);
    void put(char c);
    void put(double value);
    // Passes on everything held so far; false once the stream has refused
    // anything.
    bool flush();

private:
    void makeRoom(std::size_t needed);

    std::FILE* stream_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    bool failed_ = false;
};

// The shape on a line of its own ("2x3"), then each row on a line, its
// values apart by single spaces. A double array.
void printMatrix(Printer& out, const kwHandle* array);

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_OUTPUT_H
