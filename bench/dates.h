// dates.h - the benchmark's dates: random and all valid, so that std::chrono
// takes every one of them too.
#ifndef TEMBRAX_BENCH_DATES_H
#define TEMBRAX_BENCH_DATES_H

#include <cstdint>
#include <random>
#include <vector>

// Column-major rows x fields: years 1900 to 2100, months 1 to 12, days 1 to
// 28, hours 0 to 23, minutes and seconds 0 to 59.
inline std::vector<double> randomDates(int rows, int fields, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const int lo[6] = {1900, 1, 1, 0, 0, 0};
    const int hi[6] = {2100, 12, 28, 23, 59, 59};
    std::vector<double> data(static_cast<std::size_t>(rows) * fields);
    for (int k = 0; k < fields; ++k) {
        std::uniform_int_distribution<int> value(lo[k], hi[k]);
        for (int r = 0; r < rows; ++r) data[r + static_cast<std::size_t>(k) * rows] = value(rng);
    }
    return data;
}

#endif  // TEMBRAX_BENCH_DATES_H
