// simde_intrinsics_native.h - the instructions that SIMDe's stand-ins
// (tests/support/simde/x86_intrinsics.h) mirror, run on this CPU where it
// has them, on plain arrays, so that the stand-ins' test compares the two
// without mixing SIMDe's types with the compiler's.
#ifndef TEMBRAX_TESTS_MODULE_SIMDE_INTRINSICS_NATIVE_H
#define TEMBRAX_TESTS_MODULE_SIMDE_INTRINSICS_NATIVE_H

#include <cstdint>

namespace tembrax::testing::native {

// Whether this CPU runs the instructions below: false on other targets.
bool cpuRunsAvx512();

void cvttpdEpi32(const double in[8], std::int32_t out[8]);
void cvtepi32Pd(const std::int32_t in[8], double out[8]);
unsigned maskCmpltEpu64Mask(unsigned k, const std::uint64_t a[8], const std::uint64_t b[8]);
unsigned maskCmpEqOqPdMask(unsigned k, const double a[8], const double b[8]);

}  // namespace tembrax::testing::native

#endif  // TEMBRAX_TESTS_MODULE_SIMDE_INTRINSICS_NATIVE_H
