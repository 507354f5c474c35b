// cpu_features.cpp - asking the C runtime or the operating system whether
// the CPU runs AVX2 and AVX-512F.
//
// Both already know: glibc reads the CPU once when a process starts, and
// Windows when it boots. Asking them costs a few nanoseconds and keeps no
// state here. Asking the CPU itself (cpuid) costs about a microsecond a
// leaf under a hypervisor, which traps it; that is the fallback where the
// C runtime has no answer to give.

#include "entry/cpu_features.h"

#if TEMBRAX_X86_64_GNU

#if defined(_WIN32)
#include <windows.h>
#else
#include <cpuid.h>
#endif

namespace tembrax::entry {

#if !defined(_WIN32)
// AVX2 needs the instructions (leaf 7) and the operating system saving
// the YMM registers (OSXSAVE and AVX in leaf 1, then XCR0 bits 1 and 2).
// Leaf 7 exists wherever AVX does (AVX comes with XSAVE, whose leaf 13
// lies beyond it), so leaf 1 goes first and leaf 0 need not be asked.
bool cpuidHasAvx2() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(1, eax, ebx, ecx, edx);
    constexpr unsigned kOsXsave = 1u << 27, kAvx = 1u << 28;
    if ((ecx & (kOsXsave | kAvx)) != (kOsXsave | kAvx)) return false;
    unsigned xcr0Low = 0, xcr0High = 0;
    __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    constexpr unsigned kSseAndYmmState = 0x6;
    if ((xcr0Low & kSseAndYmmState) != kSseAndYmmState) return false;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    constexpr unsigned kAvx2 = 1u << 5;
    return (ebx & kAvx2) != 0;
}

// AVX-512F needs what AVX2 needs, the operating system saving the mask
// and ZMM registers too (XCR0 bits 5 to 7), and its own bit in leaf 7.
static bool cpuidAddsAvx512() {
    unsigned xcr0Low = 0, xcr0High = 0;
    __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    constexpr unsigned kMaskAndZmmState = 0xE0;
    if ((xcr0Low & kMaskAndZmmState) != kMaskAndZmmState) return false;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    constexpr unsigned kAvx512F = 1u << 16;
    return (ebx & kAvx512F) != 0;
}

bool cpuidHasAvx512() { return cpuidHasAvx2() && cpuidAddsAvx512(); }
#endif

CpuFeatures cpuFeaturesAskedElsewhere() {
#if defined(_WIN32)
    // Windows versions too old to know a feature answer no: a lesser path
    // then serves, correctly if more slowly.
    const bool avx2 = IsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE) != 0;
    return {avx2, avx2 && IsProcessorFeaturePresent(PF_AVX512F_INSTRUCTIONS_AVAILABLE) != 0};
#else
    const bool avx2 = cpuidHasAvx2();
    return {avx2, avx2 && cpuidAddsAvx512()};
#endif
}

}  // namespace tembrax::entry

#else

namespace tembrax::entry {

CpuFeatures cpuFeaturesAskedElsewhere() { return {false, false}; }

}  // namespace tembrax::entry

#endif
