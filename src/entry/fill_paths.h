// fill_paths.h - the fill's paths, best first: each a row of its name, the
// check of whether this CPU runs it, and its fill. The fill takes the first
// row that the CPU runs; the tests and the benchmark walk the same rows.
// A path this build leaves out has no row, and no symbol of its own.
//
// The table is constant, and the fill reads each row as a constant when
// compiling (fill.cpp), so the module holds no table of addresses for the
// loader to relocate.
#ifndef TEMBRAX_ENTRY_FILL_PATHS_H
#define TEMBRAX_ENTRY_FILL_PATHS_H

#include "entry/cpu_features.h"
#include "entry/fill.h"

namespace tembrax::entry {

struct FillPath {
    const char* name;
    bool (*runsHere)();
    void (*fill)(double* out, const Walk& walk);
};

// The portable path needs nothing of the CPU; nor do the vector paths
// where a test build gives them portable intrinsics (vector_intrinsics.h).
inline bool everyCpuRunsIt() { return true; }
#if defined(TEMBRAX_INTRINSICS_HEADER)
inline constexpr bool (*kAvx2Check)() = everyCpuRunsIt;
inline constexpr bool (*kAvx512Check)() = everyCpuRunsIt;
#else
inline constexpr bool (*kAvx2Check)() = cpuHasAvx2;
inline constexpr bool (*kAvx512Check)() = cpuHasAvx512;
#endif

inline constexpr FillPath kFillPaths[] = {
#if defined(TEMBRAX_AVX512_PATH)
    {"avx512", kAvx512Check, fillAvx512},
#endif
#if defined(TEMBRAX_AVX2_PATH)
    {"avx2", kAvx2Check, fillAvx2},
#endif
    {"portable", everyCpuRunsIt, fillPortable},
};

}  // namespace tembrax::entry

#endif  // TEMBRAX_ENTRY_FILL_PATHS_H
