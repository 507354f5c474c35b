// simde_intrinsics_native.cpp - the instructions themselves, for
// simde_intrinsics_test (simde_intrinsics_native.h).

#include "simde_intrinsics_native.h"

#include <cstdlib>

#include "platform.h"

#if TEMBRAX_X86_64_GNU

// GCC 12 takes the intrinsics' deliberately undefined results for
// uninitialised values.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Turns on AVX-512F for just the functions that carry it, so the rest of the file compiles for the
// ordinary target. Running one of them on a CPU without AVX-512F raises an illegal instruction, so
// callers ask cpuRunsAvx512() first.
#define NATIVE_AVX512 __attribute__((target("avx512f")))

namespace tembrax::testing::native {

bool cpuRunsAvx512() { return __builtin_cpu_supports("avx512f"); }

// Unaligned load and store, so plain arrays will do; a 512-bit input narrows to a 256-bit result.
NATIVE_AVX512 void cvttpdEpi32(const double in[8], std::int32_t out[8]) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_cvttpd_epi32(_mm512_loadu_pd(in)));
}

NATIVE_AVX512 void cvtepi32Pd(const std::int32_t in[8], double out[8]) {
    _mm512_storeu_pd(out, _mm512_cvtepi32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in))));
}

// Only the low eight bits of k survive the cast, one per lane, lane 0 lowest. A clear bit forces
// that lane's result to 0.
NATIVE_AVX512 unsigned maskCmpltEpu64Mask(unsigned k, const std::uint64_t a[8], const std::uint64_t b[8]) {
    return _mm512_mask_cmplt_epu64_mask(static_cast<__mmask8>(k), _mm512_loadu_si512(a), _mm512_loadu_si512(b));
}

NATIVE_AVX512 unsigned maskCmpEqOqPdMask(unsigned k, const double a[8], const double b[8]) {
    return _mm512_mask_cmp_pd_mask(static_cast<__mmask8>(k), _mm512_loadu_pd(a), _mm512_loadu_pd(b), _CMP_EQ_OQ);
}

}  // namespace tembrax::testing::native

#else

namespace tembrax::testing::native {

bool cpuRunsAvx512() { return false; }
// Aborting keeps a call made without the cpuRunsAvx512() check from returning a made-up result.
void cvttpdEpi32(const double*, std::int32_t*) { std::abort(); }
void cvtepi32Pd(const std::int32_t*, double*) { std::abort(); }
unsigned maskCmpltEpu64Mask(unsigned, const std::uint64_t*, const std::uint64_t*) { std::abort(); }
unsigned maskCmpEqOqPdMask(unsigned, const double*, const double*) { std::abort(); }

}  // namespace tembrax::testing::native

#endif
