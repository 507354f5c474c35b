// cpu_features.cpp - asking the CPU and the operating system about AVX2.

#include "entry/cpu_features.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#endif

namespace tembrax::entry {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

bool cpuHasAvx2() {
    // AVX2 needs the instructions (leaf 7) and the operating system saving
    // the YMM registers (OSXSAVE and AVX in leaf 1, then XCR0 bits 1 and 2).
    // Leaf 7 exists wherever AVX does (AVX comes with XSAVE, whose leaf 13
    // lies beyond it), so leaf 1 goes first and leaf 0 need not be asked.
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

#else

bool cpuHasAvx2() { return false; }

#endif

}  // namespace tembrax::entry
