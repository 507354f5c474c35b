// x86_intrinsics.h - the x86 intrinsics of the fill's vector kernels on any
// CPU, for the test build that runs the kernels there (vector_intrinsics.h
// includes it through TEMBRAX_INTRINSICS_HEADER): SIMDe's portable
// implementation under the intrinsics' own names, and stand-ins for those
// of SIMDe 0.7.4 that the kernels cannot use. Six it lacks; its
// _mm256_maskload_pd reads every lane, where the kernels rely on the
// instruction's touching no memory outside the mask; its
// _mm256_cvttpd_epi32 gives the instruction's answer beyond the int32
// range only where the C++ cast happens to (x86), its _mm256_mullo_epi32
// overflows a signed product, and its _mm256_max_pd gives NaN for NaN on
// aarch64; and it has no _mm256_zeroupper, which clears nothing SIMDe
// holds. Each stand-in keeps
// the instruction's result in every lane, NaN and out-of-range conversions
// included (simde_intrinsics_test). Never part of the module.
#ifndef TEMBRAX_TESTS_SUPPORT_SIMDE_X86_INTRINSICS_H
#define TEMBRAX_TESTS_SUPPORT_SIMDE_X86_INTRINSICS_H

#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>

#include <cstdint>
#include <cstring>

// The mask type, which SIMDe names only as its own.
typedef simde__mmask8 __mmask8;

namespace tembrax::testing::simde_stand_in {

struct Doubles8 {
    double lane[8];
};
struct Words8 {
    std::uint64_t lane[8];
};
struct Int32x8 {
    std::int32_t lane[8];
};

inline Doubles8 lanesOf(simde__m512d a) {
    Doubles8 d;
    simde_mm512_storeu_pd(d.lane, a);
    return d;
}
inline Words8 lanesOf(simde__m512i a) {
    Words8 w;
    simde_mm512_storeu_si512(w.lane, a);
    return w;
}

// vcvttpd2dq: each lane truncated, and -2^31 (the "integer indefinite")
// for NaN and for every lane whose truncation lies outside the int32 range.
inline std::int32_t truncatedToInt32(double x) {
    return x > -2147483649.0 && x < 2147483648.0 ? static_cast<std::int32_t>(x) : INT32_MIN;
}

inline simde__m256i cvttpdEpi32(simde__m512d a) {
    const Doubles8 d = lanesOf(a);
    Int32x8 r;
    for (int i = 0; i < 8; ++i) r.lane[i] = truncatedToInt32(d.lane[i]);
    return simde_mm256_loadu_si256(r.lane);
}

// The same for four lanes. SIMDe 0.7.4's own casts each lane, which C++
// leaves undefined beyond the int32 range and other CPUs answer otherwise
// (aarch64 saturates, and gives 0 for NaN).
inline simde__m128i cvttpdEpi32x4(simde__m256d a) {
    double d[4];
    simde_mm256_storeu_pd(d, a);
    std::int32_t r[4];
    for (int i = 0; i < 4; ++i) r[i] = truncatedToInt32(d[i]);
    return simde_mm_loadu_si128(r);
}

inline simde__m512d cvtepi32Pd(simde__m256i a) {
    Int32x8 v;
    simde_mm256_storeu_si256(v.lane, a);
    Doubles8 r;
    for (int i = 0; i < 8; ++i) r.lane[i] = v.lane[i];
    return simde_mm512_loadu_pd(r.lane);
}

inline simde__mmask8 maskCmpltEpu64Mask(simde__mmask8 k, simde__m512i a, simde__m512i b) {
    const Words8 x = lanesOf(a), y = lanesOf(b);
    unsigned r = 0;
    for (int i = 0; i < 8; ++i) r |= ((k >> i) & 1u) != 0 && x.lane[i] < y.lane[i] ? 1u << i : 0u;
    return static_cast<simde__mmask8>(r);
}

// vpmulld: the low 32 bits of each lane's product, which SIMDe 0.7.4 takes
// as a signed product that C++ leaves undefined where it overflows.
inline simde__m256i mulloEpi32(simde__m256i a, simde__m256i b) {
    std::uint32_t x[8], y[8];
    simde_mm256_storeu_si256(x, a);
    simde_mm256_storeu_si256(y, b);
    for (int i = 0; i < 8; ++i) x[i] *= y[i];
    return simde_mm256_loadu_si256(x);
}

// vmaxpd: a where a > b, else b, so b where either is NaN and for zeros of
// either sign; the kernels take NaN months for January by it. SIMDe 0.7.4
// gives NaN on aarch64.
inline simde__m256d maxPd(simde__m256d a, simde__m256d b) {
    double x[4], y[4];
    simde_mm256_storeu_pd(x, a);
    simde_mm256_storeu_pd(y, b);
    for (int i = 0; i < 4; ++i) x[i] = x[i] > y[i] ? x[i] : y[i];
    return simde_mm256_loadu_pd(x);
}

// The masked loads and store touch the lanes under the mask alone.
inline simde__m512d maskzLoaduPd(simde__mmask8 k, const void* p) {
    Doubles8 r{};
    for (int i = 0; i < 8; ++i)
        if ((k >> i) & 1u) std::memcpy(&r.lane[i], static_cast<const char*>(p) + 8 * i, 8);
    return simde_mm512_loadu_pd(r.lane);
}

inline void maskStoreuPd(void* p, simde__mmask8 k, simde__m512d a) {
    const Doubles8 v = lanesOf(a);
    for (int i = 0; i < 8; ++i)
        if ((k >> i) & 1u) std::memcpy(static_cast<char*>(p) + 8 * i, &v.lane[i], 8);
}

inline simde__m256d maskloadPd(const double* p, simde__m256i mask) {
    std::int64_t m[4];
    simde_mm256_storeu_si256(m, mask);
    double r[4] = {};
    for (int i = 0; i < 4; ++i)
        if (m[i] < 0) r[i] = p[i];
    return simde_mm256_loadu_pd(r);
}

}  // namespace tembrax::testing::simde_stand_in

#undef _mm512_mask_cmp_pd_mask
#define _mm512_mask_cmp_pd_mask(k, a, b, predicate) \
    static_cast<simde__mmask8>((k) & simde_mm512_cmp_pd_mask(a, b, predicate))
#undef _mm512_cvttpd_epi32
#define _mm512_cvttpd_epi32(a) ::tembrax::testing::simde_stand_in::cvttpdEpi32(a)
#undef _mm256_cvttpd_epi32
#define _mm256_cvttpd_epi32(a) ::tembrax::testing::simde_stand_in::cvttpdEpi32x4(a)
#undef _mm256_mullo_epi32
#define _mm256_mullo_epi32(a, b) ::tembrax::testing::simde_stand_in::mulloEpi32(a, b)
#undef _mm256_max_pd
#define _mm256_max_pd(a, b) ::tembrax::testing::simde_stand_in::maxPd(a, b)
#undef _mm512_cvtepi32_pd
#define _mm512_cvtepi32_pd(a) ::tembrax::testing::simde_stand_in::cvtepi32Pd(a)
#undef _mm512_mask_cmplt_epu64_mask
#define _mm512_mask_cmplt_epu64_mask(k, a, b) ::tembrax::testing::simde_stand_in::maskCmpltEpu64Mask(k, a, b)
#undef _mm512_maskz_loadu_pd
#define _mm512_maskz_loadu_pd(k, p) ::tembrax::testing::simde_stand_in::maskzLoaduPd(k, p)
#undef _mm512_mask_storeu_pd
#define _mm512_mask_storeu_pd(p, k, a) ::tembrax::testing::simde_stand_in::maskStoreuPd(p, k, a)
#undef _mm256_maskload_pd
#define _mm256_maskload_pd(p, mask) ::tembrax::testing::simde_stand_in::maskloadPd(p, mask)
#undef _mm256_zeroupper
#define _mm256_zeroupper() static_cast<void>(0)

#endif  // TEMBRAX_TESTS_SUPPORT_SIMDE_X86_INTRINSICS_H
