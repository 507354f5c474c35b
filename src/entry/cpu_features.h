// cpu_features.h - what the CPU and the operating system let the fill use.
#ifndef TEMBRAX_ENTRY_CPU_FEATURES_H
#define TEMBRAX_ENTRY_CPU_FEATURES_H

#include "platform.h"

#if TEMBRAX_X86_64_GNU && !defined(_WIN32) && __has_include(<sys/platform/x86.h>)
// glibc 2.33 and later. Bound weakly: on an older glibc the function is
// missing, its address is null and the module still loads. A weak
// reference asks for no symbol version and, with the module linked
// --as-needed, does not make libc a needed library: the host's process has
// libc loaded, and that is where the reference resolves.
#include <sys/platform/x86.h>
#pragma weak __x86_get_cpuid_feature_leaf
#define TEMBRAX_GLIBC_CPU_FEATURES 1
#endif

namespace tembrax::entry {

// Whether this CPU and the operating system run AVX2 code, and AVX-512F
// code with AVX2 beside it (every such CPU has both; the AVX-512 path hands
// the blocks it does not settle to the AVX2 one). False on CPUs of other
// kinds; avx512 may be false in a build without the AVX-512 path, which
// reads it nowhere.
struct CpuFeatures {
    bool avx2;
    bool avx512;
};

// Both answers asked of the operating system, or of the CPU itself where
// glibc cannot answer (cpu_features.cpp): out of line, as the rare way.
CpuFeatures cpuFeaturesAskedElsewhere();

// Both answers from one question to the C runtime or the operating system,
// cheap enough to ask on every call; the CPU itself is asked only where
// neither can answer. A call asks once, whatever the number of paths it
// weighs. Inline, and only for the bits this build's paths read: glibc's
// answer is one call and a load, and a build capped at AVX2 reads one bit.
// Out of line, with both answers packed into one register and unpacked
// again by the caller, the check took 18 instructions a call besides
// glibc's 8 (callgrind), where a test of one bit inline takes 3.
inline CpuFeatures cpuFeatures() {
#if defined(TEMBRAX_GLIBC_CPU_FEATURES)
    // Active means usable: the CPU has it and the kernel saves its state
    // (for AVX-512F, the mask and ZMM registers too). Both bits lie in one
    // leaf, which the compiler asks glibc for once, the function being pure,
    // where both are read with no branch between them (with one, GCC 12
    // called it twice).
    if (&__x86_get_cpuid_feature_leaf != nullptr) {
        const bool avx2 = CPU_FEATURE_ACTIVE(AVX2);
#if defined(TEMBRAX_NO_AVX512_PATH)
        return {avx2, false};
#else
        const bool avx512 = CPU_FEATURE_ACTIVE(AVX512F);
        return {avx2, avx2 && avx512};
#endif
    }
#endif
    return cpuFeaturesAskedElsewhere();
}

#if TEMBRAX_X86_64_GNU && !defined(_WIN32)
// The same asked of the CPU itself (cpuid and xgetbv): what cpuFeatures
// falls back to where glibc cannot answer.
bool cpuidHasAvx2();
bool cpuidHasAvx512();
#endif

}  // namespace tembrax::entry

#endif  // TEMBRAX_ENTRY_CPU_FEATURES_H
