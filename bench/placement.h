// placement.h - where the benchmark's arrays lie, fixed, so that a run
// times the same layout for every module it compares.
//
// How near a result lies to an input column, counted within a 4 KiB page,
// changes the time of a pass over them by up to five times, on the floor
// as on any module: a load whose address matches a store still in flight
// in its low 12 bits waits for that store (4K aliasing). The floor's pass
// over 4096 dates of 3 fields took about 1.1 us with its result 1 KiB or
// more from the columns and 5 us within 64 bytes of them. Which addresses
// malloc hands out depends on what the run did before, so without this a
// module's time changed with the size of the files loaded before it and
// the order the benchmarks ran in.
#ifndef TEMBRAX_BENCH_PLACEMENT_H
#define TEMBRAX_BENCH_PLACEMENT_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "kw_host.h"

namespace bench {

// The size from which malloc maps an array of its own (below).
constexpr std::size_t kMappedBytes = 128 * 1024;

#if defined(__GLIBC__)
// Arrays of kMappedBytes and more come from mmap, 16 bytes into a page,
// all the run long: glibc otherwise raises this bound to the size of each
// large block freed, and the next large arrays come from anywhere in the
// heap.
inline const int kLargeArraysMapped = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBytes));
#endif

// Whether out lies at least 1 KiB from each column, in either direction,
// counted within a 4 KiB page: far enough that no store in flight shares a
// load's low 12 bits.
inline bool clearOfAliasing(const double* out, std::span<const double* const> columns) {
    constexpr std::uintptr_t kPage = 4096, kClear = 1024;
    for (const double* column : columns) {
        const std::uintptr_t past =
            (reinterpret_cast<std::uintptr_t>(out) - reinterpret_cast<std::uintptr_t>(column)) % kPage;
        if (past < kClear || past > kPage - kClear) return false;
    }
    return true;
}

// A rows x cols result from the host, placed clear of aliasing with the
// columns: the arrays tried before it stay allocated until one fits, and a
// small one fits within a few hundred tries, since consecutive blocks of
// one size step through a page 16 bytes at a time. A large one is taken as
// mmap places it, where trying again would not move it; if none fits, the
// last one tried.
inline kw::Array resultClearOf(int rows, int cols, std::span<const double* const> columns) {
    constexpr int kTries = 512;
    kw::Array result = kw::makeDouble(rows, cols);
    if (static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * sizeof(double) >= kMappedBytes)
        return result;
    std::vector<kw::Array> tried;
    for (int t = 1; t < kTries && !clearOfAliasing(kwGetPr(result.get()), columns); ++t) {
        tried.push_back(std::move(result));
        result = kw::makeDouble(rows, cols);
    }
    return result;
}

}  // namespace bench

#endif  // TEMBRAX_BENCH_PLACEMENT_H
