// bits.h - comparing binary64 results. The module's results are fixed to the
// last bit, the sign of zero included; only which NaN a result carries is
// not fixed, so any NaN matches any NaN.
#ifndef TEMBRAX_TESTS_SUPPORT_BITS_H
#define TEMBRAX_TESTS_SUPPORT_BITS_H

#include <span>
#include <string>

namespace tembrax::testing {

bool sameBits(double got, double expected);

// A value for a message: the digits that read back to it and its bits, as
// in "730486.5 (0x41264aed00000000)".
std::string showBits(double value);

// Where two runs of values first differ, as "element 3: ... expected ...";
// empty when they have the same length and the same bits throughout.
std::string firstDifference(std::span<const double> got, std::span<const double> expected);

}  // namespace tembrax::testing

#endif  // TEMBRAX_TESTS_SUPPORT_BITS_H
