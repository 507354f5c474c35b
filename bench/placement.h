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

#include <algorithm>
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

// Arrays of kMappedBytes and more come from mmap, 16 bytes into a page,
// all the run long: glibc otherwise raises this bound to the size of each
// large block freed, and the next large arrays come from anywhere in the
// heap. Called before the benchmark makes any array; the first call sets it.
inline void mapLargeArrays() {
#if defined(__GLIBC__)
    static const int set = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBytes));
    (void)set;
#endif
}

// The columns of a host matrix, in order.
inline std::vector<const double*> columnsOf(const kwHandle* matrix) {
    std::vector<const double*> columns;
    for (int k = 0; k < kwGetN(matrix); ++k)
        columns.push_back(kwGetPr(matrix) + static_cast<std::ptrdiff_t>(k) * kwGetM(matrix));
    return columns;
}

// How near out lies to the nearest column, in either direction, counted
// within a 4 KiB page.
inline std::uintptr_t nearestColumn(const double* out, std::span<const double* const> columns) {
    constexpr std::uintptr_t kPage = 4096;
    std::uintptr_t nearest = kPage;
    for (const double* column : columns) {
        const std::uintptr_t past =
            (reinterpret_cast<std::uintptr_t>(out) - reinterpret_cast<std::uintptr_t>(column)) % kPage;
        nearest = std::min({nearest, past, kPage - past});
    }
    return nearest;
}

// A rows x cols result from the host, at least 1 KiB from each column
// within a page, far enough that no store in flight shares a load's low 12
// bits; where the columns leave no such room (6 columns of 64 rows lie 512
// bytes apart), the farthest from them of the arrays tried. Those stay
// allocated until the search ends; consecutive blocks of one size step
// through a page 16 bytes at a time, so a few hundred tries see every
// place. An array that malloc maps (its block, the array with 8 bytes of
// header rounded up to 16, of kMappedBytes or more) is taken where mmap
// puts it, which trying again would not change: 16 bytes into a page,
// where a large argument starts too, and so each of its columns when the
// rows are a multiple of 512.
inline kw::Array resultClearOf(int rows, int cols, std::span<const double* const> columns) {
    constexpr int kTries = 512;
    constexpr std::uintptr_t kClear = 1024;
    mapLargeArrays();
    const std::size_t bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * sizeof(double);
    std::vector<kw::Array> tried;
    tried.push_back(kw::makeDouble(rows, cols));
    const std::size_t chunk = (bytes + sizeof(std::size_t) + 15) / 16 * 16;
    if (chunk >= kMappedBytes) return std::move(tried.back());
    std::size_t best = 0;
    std::uintptr_t bestDistance = nearestColumn(kwGetPr(tried[0].get()), columns);
    while (bestDistance < kClear && tried.size() < kTries) {
        tried.push_back(kw::makeDouble(rows, cols));
        const std::uintptr_t distance = nearestColumn(kwGetPr(tried.back().get()), columns);
        if (distance > bestDistance) {
            best = tried.size() - 1;
            bestDistance = distance;
        }
    }
    return std::move(tried[best]);
}

}  // namespace bench

#endif  // TEMBRAX_BENCH_PLACEMENT_H
