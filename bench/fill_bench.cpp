// fill_bench.cpp - the module's fill against the memory limit and against
// the C++ standard library, on the same data in one run.
//
// Every result lies alike against its inputs (placement.h). Per case:
//   Module   zorFunction through the stand-in host, the result array made
//            once and handed back by the host on every call (kw::ResultReuse),
//            so the host's allocation and zeroing are not timed;
//   avx512, avx2, portable
//            (in cache only) each path of the table (fill_paths.h) that
//            this build has, called directly, without the module's CPU
//            check; one the CPU does not run is skipped;
//   Scalar   the reference fill, one conversion an element;
//   Memory   a plain pass that reads the same inputs and writes one output;
//   Chrono   std::chrono::year_month_day to sys_days on the same doubles.
// The dates are random: years 1900 to 2100, months 1 to 12, days 1 to 28
// (every one a valid date for std::chrono), and for six columns hours 0 to
// 23, minutes and seconds 0 to 59. bench/ratios.py turns the medians into
// the ratios the README gives.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <span>
#include <vector>

#include "dates.h"
#include "entry/fill.h"
#include "entry/fill_paths.h"
#include "kw_host.h"
#include "placement.h"
#include "support/module/bits.h"
#include "support/module/module_call.h"
#include "zor_host.h"

namespace {

using tembrax::entry::Walk;
using namespace tembrax::testing;

constexpr int kLong = 10'000'000;
constexpr int kInCache = 4096;

// One benchmark case: the host arguments of the call, the walk over the
// same data for the paths that bypass the host, and a result array.
struct Case {
    std::vector<kw::Array> args;
    Walk walk{};
    kw::Array result;

    double* out() const { return kwGetPr(result.get()); }
};

// One matrix of rows x fields, as the one-matrix form takes it.
Case matrixCase(int rows, int fields) {
    Case c;
    bench::mapLargeArrays();
    c.args.push_back(kw::makeDouble(rows, fields, randomDates(rows, fields, 42 + fields)));
    c.walk = Walk{rows, fields == 6, {}};
    const std::vector<const double*> columns = bench::columnsOf(c.args[0].get());
    for (int k = 0; k < fields; ++k) c.walk.field[k] = {columns[k], 1};
    c.result = bench::resultClearOf(rows, 1, columns);
    return c;
}

// A 1 x n vector of years beside a scalar month and a scalar day.
Case yearsCase(int n) {
    Case c;
    bench::mapLargeArrays();
    c.args.push_back(kw::makeDouble(1, n, randomDates(n, 1, 7)));
    c.args.push_back(kw::makeScalar(7));
    c.args.push_back(kw::makeScalar(14));
    c.walk = Walk{n, false,
                  {{kwGetPr(c.args[0].get()), 1}, {kwGetPr(c.args[1].get()), 0}, {kwGetPr(c.args[2].get()), 0}}};
    const double* years[1] = {kwGetPr(c.args[0].get())};
    c.result = bench::resultClearOf(1, n, years);
    return c;
}

Case& longDates() { static Case c = matrixCase(kLong, 3); return c; }
Case& longDateTimes() { static Case c = matrixCase(kLong, 6); return c; }
Case& longYears() { static Case c = yearsCase(kLong); return c; }
Case& cachedDates() { static Case c = matrixCase(kInCache, 3); return c; }

// The module's result must be the reference fill's before its time means
// anything.
void checkModuleResult(const Case& c, benchmark::State& state) {
    std::vector<double> expected(static_cast<std::size_t>(c.walk.n));
    tembrax::entry::fillScalar(expected.data(), c.walk);
    if (!firstDifference(std::span(c.out(), expected.size()), expected).empty())
        state.SkipWithError("the module's result differs from the reference fill");
}

void runModule(benchmark::State& state, Case& c) {
    const std::vector<const kwHandle*> prhs = handles(c.args);
    const kw::ResultReuse reuse(c.result.get());
    for (auto _ : state) {
        kwHandle* plhs[1] = {nullptr};
        const auto error = zor::invoke(loadedModule().entry(), 1, plhs, static_cast<int>(prhs.size()),
                                       const_cast<const kwHandle**>(prhs.data()));
        if (error || plhs[0] != c.result.get()) {
            state.SkipWithError("the call did not fill the prepared result");
            return;
        }
        benchmark::ClobberMemory();
    }
    checkModuleResult(c, state);
    state.SetItemsProcessed(state.iterations() * c.walk.n);
}

void runScalar(benchmark::State& state, Case& c) {
    for (auto _ : state) {
        tembrax::entry::fillScalar(c.out(), c.walk);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * c.walk.n);
}

// One path of the table called directly: the module's work without its
// CPU check.
void runPath(benchmark::State& state, const tembrax::entry::FillPath& path, Case& c) {
    if (!runsHere(path)) {
        state.SkipWithError("this CPU does not run this path");
        return;
    }
    for (auto _ : state) {
        path.fill(c.out(), c.walk);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * c.walk.n);
}

// Reads every input the walk reads and writes one output: the least any
// fill must do.
void runMemory(benchmark::State& state, Case& c) {
    const std::int64_t n = c.walk.n;
    double* out = c.out();
    for (auto _ : state) {
        if (c.walk.timeFlag) {
            const double* f[6];
            for (int k = 0; k < 6; ++k) f[k] = c.walk.field[k].at;
            for (std::int64_t i = 0; i < n; ++i)
                out[i] = f[0][i] + f[1][i] + f[2][i] + f[3][i] + f[4][i] + f[5][i];
        } else {
            const double* y = c.walk.field[0].at;
            const double* mo = c.walk.field[1].at;
            const double* d = c.walk.field[2].at;
            for (std::int64_t i = 0; i < n; ++i) out[i] = y[i] + mo[i] + d[i];
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// A vector of years in, one value out: the memory limit when month and day
// are scalars.
void runMemoryOneColumn(benchmark::State& state, Case& c) {
    const std::int64_t n = c.walk.n;
    const double* y = c.walk.field[0].at;
    double* out = c.out();
    for (auto _ : state) {
        for (std::int64_t i = 0; i < n; ++i) out[i] = y[i] + 1.0;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The standard library's civil calendar on the same doubles (days 1 to 28
// keep every date valid), shifted to the module's day 1 = 1 January of
// year 0.
void runChrono(benchmark::State& state, Case& c) {
    using namespace std::chrono;
    constexpr double kDaysFromYear0To1970 = 719529;
    const std::int64_t n = c.walk.n;
    const double* y = c.walk.field[0].at;
    const double* mo = c.walk.field[1].at;
    const double* d = c.walk.field[2].at;
    double* out = c.out();
    for (auto _ : state) {
        for (std::int64_t i = 0; i < n; ++i) {
            const year_month_day date{year{static_cast<int>(y[i])}, month{static_cast<unsigned>(mo[i])},
                                      day{static_cast<unsigned>(d[i])}};
            out[i] = static_cast<double>(sys_days{date}.time_since_epoch().count()) + kDaysFromYear0To1970;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void Dates3_Module(benchmark::State& s) { runModule(s, longDates()); }
void Dates3_Scalar(benchmark::State& s) { runScalar(s, longDates()); }
void Dates3_Memory(benchmark::State& s) { runMemory(s, longDates()); }
void Dates3_Chrono(benchmark::State& s) { runChrono(s, longDates()); }
void Dates6_Module(benchmark::State& s) { runModule(s, longDateTimes()); }
void Dates6_Scalar(benchmark::State& s) { runScalar(s, longDateTimes()); }
void Dates6_Memory(benchmark::State& s) { runMemory(s, longDateTimes()); }
void Years_Module(benchmark::State& s) { runModule(s, longYears()); }
void Years_Scalar(benchmark::State& s) { runScalar(s, longYears()); }
void Years_Memory(benchmark::State& s) { runMemoryOneColumn(s, longYears()); }
void Cached3_Module(benchmark::State& s) { runModule(s, cachedDates()); }
void Cached3_Scalar(benchmark::State& s) { runScalar(s, cachedDates()); }
void Cached3_Memory(benchmark::State& s) { runMemory(s, cachedDates()); }
void Cached3_Chrono(benchmark::State& s) { runChrono(s, cachedDates()); }

BENCHMARK(Dates3_Module)->Unit(benchmark::kMillisecond);
BENCHMARK(Dates3_Scalar)->Unit(benchmark::kMillisecond);
BENCHMARK(Dates3_Memory)->Unit(benchmark::kMillisecond);
BENCHMARK(Dates3_Chrono)->Unit(benchmark::kMillisecond);
BENCHMARK(Dates6_Module)->Unit(benchmark::kMillisecond);
BENCHMARK(Dates6_Scalar)->Unit(benchmark::kMillisecond);
BENCHMARK(Dates6_Memory)->Unit(benchmark::kMillisecond);
BENCHMARK(Years_Module)->Unit(benchmark::kMillisecond);
BENCHMARK(Years_Scalar)->Unit(benchmark::kMillisecond);
BENCHMARK(Years_Memory)->Unit(benchmark::kMillisecond);
BENCHMARK(Cached3_Module)->Unit(benchmark::kMicrosecond);
BENCHMARK(Cached3_Scalar)->Unit(benchmark::kMicrosecond);
BENCHMARK(Cached3_Memory)->Unit(benchmark::kMicrosecond);
BENCHMARK(Cached3_Chrono)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    for (const tembrax::entry::FillPath& path : tembrax::entry::kFillPaths)
        benchmark::RegisterBenchmark((std::string("Cached3_") + path.name).c_str(),
                                     [&path](benchmark::State& s) { runPath(s, path, cachedDates()); })
            ->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
