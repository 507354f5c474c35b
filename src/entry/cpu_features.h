// cpu_features.h - what the CPU and the operating system let the fill use.
#ifndef TEMBRAX_ENTRY_CPU_FEATURES_H
#define TEMBRAX_ENTRY_CPU_FEATURES_H

namespace tembrax::entry {

// Whether this CPU and the operating system run AVX2 code. It asks the CPU
// each time (cpuid is slow under a hypervisor), so it is meant for calls
// long enough to gain from the answer. False on CPUs of other kinds.
bool cpuHasAvx2();

}  // namespace tembrax::entry

#endif  // TEMBRAX_ENTRY_CPU_FEATURES_H
