// cpu_features.h - what the CPU and the operating system let the fill use.
#ifndef TEMBRAX_ENTRY_CPU_FEATURES_H
#define TEMBRAX_ENTRY_CPU_FEATURES_H

#include "platform.h"

namespace tembrax::entry {

// Whether this CPU and the operating system run AVX2 code, and AVX-512F
// code with AVX2 beside it (every such CPU has both; the AVX-512 path hands
// the blocks it does not settle to the AVX2 one). False on CPUs of other
// kinds.
struct CpuFeatures {
    bool avx2;
    bool avx512;
};

// Both answers from one question to the C runtime or the operating system,
// cheap enough to ask on every call; the CPU itself is asked only where
// neither can answer. A call asks once, whatever the number of paths it
// weighs.
CpuFeatures cpuFeatures();

#if TEMBRAX_X86_64_GNU && !defined(_WIN32)
// The same asked of the CPU itself (cpuid and xgetbv): what cpuFeatures
// falls back to where glibc cannot answer.
bool cpuidHasAvx2();
bool cpuidHasAvx512();
#endif

}  // namespace tembrax::entry

#endif  // TEMBRAX_ENTRY_CPU_FEATURES_H
