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

// A row's check reads the CPU's features as the fill asked for them, once
// for the whole table.
struct FillPath {
    const char* name;
    bool (*runsOn)(CpuFeatures cpu);
    void (*fill)(double* out, const Walk& walk);
};

// The portable path needs nothing of the CPU; nor do the vector paths
// where a test build gives them portable intrinsics (vector_intrinsics.h).
inline bool everyCpuRunsIt(CpuFeatures) { return true; }
inline bool hasAvx2(CpuFeatures cpu) { return cpu.avx2; }
inline bool hasAvx512(CpuFeatures cpu) { return cpu.avx512; }
#if defined(TEMBRAX_INTRINSICS_HEADER)
inline constexpr bool (*kAvx2Check)(CpuFeatures) = everyCpuRunsIt;
inline constexpr bool (*kAvx512Check)(CpuFeatures) = everyCpuRunsIt;
#else
inline constexpr bool (*kAvx2Check)(CpuFeatures) = hasAvx2;
inline constexpr bool (*kAvx512Check)(CpuFeatures) = hasAvx512;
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

// Whether this CPU runs the path, asked afresh.
inline bool runsHere(const FillPath& path) { return path.runsOn(cpuFeatures()); }

}  // namespace tembrax::entry

#endif  // TEMBRAX_ENTRY_FILL_PATHS_H
