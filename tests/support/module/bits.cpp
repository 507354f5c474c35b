#include "support/module/bits.h"

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace tembrax::testing {

bool sameBits(double got, double expected) {
    if (std::isnan(expected)) return std::isnan(got);
    return std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(expected);
}

std::string showBits(double value) {
    char text[48];
    std::snprintf(text, sizeof text, "%.17g (0x%016" PRIx64 ")", value,
                  std::bit_cast<std::uint64_t>(value));
    return text;
}

std::string firstDifference(std::span<const double> got, std::span<const double> expected) {
    if (got.size() != expected.size())
        return std::to_string(got.size()) + " values, expected " + std::to_string(expected.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        if (!sameBits(got[i], expected[i]))
            return "element " + std::to_string(i) + ": " + showBits(got[i]) + ", expected " +
                   showBits(expected[i]);
    return {};
}

}  // namespace tembrax::testing
