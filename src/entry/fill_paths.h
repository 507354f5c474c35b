// fill_paths.h - the fill's paths, best first: each a row of its name, the
// check of whether this CPU runs it, and its fill; and the fill of a call,
// which takes the first row that the CPU runs. The tests and the benchmark
// walk the same rows. A path this build leaves out has no row, and no
// symbol of its own.
//
// The table is constant, and the fill reads each row as a constant when
// compiling, so the module holds no table of addresses for the loader to
// relocate.
#ifndef TEMBRAX_ENTRY_FILL_PATHS_H
#define TEMBRAX_ENTRY_FILL_PATHS_H

#include <cstddef>
#include <iterator>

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

// The first row of the table that this CPU runs, from row kRow on. Each
// row is a constant here, so that its check and its fill are direct calls
// and the module holds no table of addresses. The last row, the portable
// path, runs everywhere.
template <std::size_t kRow = 0>
[[gnu::always_inline]] inline void fillByFirstPathThatRuns(double* out, const Walk& walk, CpuFeatures cpu) {
    constexpr FillPath path = kFillPaths[kRow];
    if constexpr (kRow + 1 == std::size(kFillPaths)) {
        static_assert(path.runsOn == everyCpuRunsIt);
        path.fill(out, walk);
    } else if (path.runsOn(cpu)) {
        path.fill(out, walk);
    } else {
        fillByFirstPathThatRuns<kRow + 1>(out, walk, cpu);
    }
}

// Whether a row's check may read the CPU: any row before the last, the
// portable one, which runs everywhere. A build without the vector paths
// asks nothing of the CPU, and does not link the code that asks. (Told by
// the rows' count, not by comparing their checks: GCC does not take two
// functions' addresses as constants in a build with -fPIC under the
// sanitizers.)
constexpr bool someRowAsksTheCpu() { return std::size(kFillPaths) > 1; }

// Fills out[0..n) with the serial day numbers of the walk: one date
// straight from the fields, each of which holds it first, and two as a
// pair, without the walker or a question to the CPU (a one-matrix call of
// one or two dates does not come here: the entry point converts it as it
// reads the matrix, before a walk is made); from three dates on,
// the best path this CPU runs, whose CPU check and one masked block take
// less than converting three dates one by one, or as a pair and one more
// (bench/README.md). Inline always, the choice of path with it: GCC would
// otherwise keep it out of line in the entry point once it holds two
// shortcuts, and the entry point has its registers saved already, where a
// function of its own between it and the path saved the walk's two
// pointers around the question to glibc.
[[gnu::always_inline]] inline void fill(double* out, const Walk& walk) {
    if (walk.n == 1) {
        out[0] = convertOneDate(walk.timeFlag, [&walk](int k) { return walk.field[k].at; });
    } else if (walk.n == 2) {
        convertTwoDates(out, walk.timeFlag,
                        [&walk](int k, int i) { return walk.field[k].at + i * walk.field[k].advance; });
    } else if (walk.n > 0) {
        if constexpr (someRowAsksTheCpu())
            fillByFirstPathThatRuns(out, walk, cpuFeatures());
        else
            fillByFirstPathThatRuns(out, walk, CpuFeatures{});
    }
}

// Whether this CPU runs the path, asked afresh.
inline bool runsHere(const FillPath& path) { return path.runsOn(cpuFeatures()); }

}  // namespace tembrax::entry

#endif  // TEMBRAX_ENTRY_FILL_PATHS_H
