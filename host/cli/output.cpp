// output.cpp - printing numbers and double arrays.

#include "output.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace zorhost::cli {

namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

}  // namespace

// Serial day numbers are mostly six- or seven-digit counts, so plain
// notation is kept across the whole range where it stays short (730000, not
// 7.3e+05); beyond it, exponent form. Either way the digits are the shortest
// that read back to the same binary64.
char* formatNumber(double value, char* out) {
    if (std::isnan(value)) return std::copy_n("NaN", 3, out);
    if (std::isinf(value))
        return value > 0 ? std::copy_n("Inf", 3, out) : std::copy_n("-Inf", 4, out);
    const double magnitude = std::fabs(value);
    // Whole days, the usual result, print as the integers they are; the
    // range check comes before the cast.
    if (magnitude < kExactIntegers) {
        const auto whole = static_cast<std::int64_t>(value);
        if (static_cast<double>(whole) == value && (whole != 0 || !std::signbit(value)))
            return std::to_chars(out, out + kNumberChars, whole).ptr;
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
