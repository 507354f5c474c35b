// call_bench.cpp - how long a call takes, as a user of the host sees it:
// whole calls through the stand-in host, on one matrix of n random dates
// (years 1900 to 2100, months 1 to 12, days 1 to 28; with six columns also
// hours, minutes and seconds), the host handing back a prepared result
// array (kw::ResultReuse) so that its allocation is not timed, placed alike
// for every module against the matrix's columns (placement.h). Five modules
// take the same calls in one run:
//   Module    tembrax, which picks its path itself;
//   Avx2      tembrax_avx2, the same module with its vector paths capped at
//             AVX2;
//   Portable  tembrax_portable, the same module with its vector paths left
//             out;
//   Floor     the same queries and one pass adding the input columns;
//   Peer      each date by std::chrono;
//   Baseline  (only where TEMBRAX_BENCH_BASELINE names a module file) any
//             other build of tembrax, an earlier commit's say, so that the
//             module and that build are timed in one run.
// Named CallC_Module/n for C columns; bench/ratios.py divides the medians.
// Calls of 2 to 16 dates, where the fixed costs of a call (the CPU check,
// a walk's set-up, a masked last block) decide, are timed for the modules
// that those tables compare, with a shorter minimum time: a repetition of
// a call of a few nanoseconds needs no half second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dates.h"
#include "kw_host.h"
#include "module.h"
#include "placement.h"
#include "support/module/bits.h"
#include "support/module/calling_rules.h"
#include "zor_host.h"

namespace {

using namespace tembrax::testing;

const zorhost::Module& loaded(const char* path) {
    static std::map<std::string, zorhost::Module> modules;
    return modules.try_emplace(path, path).first->second;
}

// One matrix of n rows of random dates, and the reference's values for it.
struct Call {
    kw::Array matrix;
    std::vector<double> expected;
};

const Call& callOf(int n, int cols) {
    static std::map<std::pair<int, int>, Call> calls;
    const auto key = std::make_pair(n, cols);
    if (auto found = calls.find(key); found != calls.end()) return found->second;
    bench::mapLargeArrays();
    Call call{kw::makeDouble(n, cols, randomDates(n, cols, 1000 * n + cols)), {}};
    const kwHandle* args[1] = {call.matrix.get()};
    call.expected = expectedOutcome(args).values;
    return calls.emplace(key, std::move(call)).first->second;
}

enum class Check { kBits, kDays, kNone };

// The timed loop. Afterwards the result is checked: tembrax's bit for bit
// against the reference, the peer's days (three columns) equal to it, the
// floor's not at all.
void runCall(benchmark::State& state, const char* path, int cols, Check check) {
    const int n = static_cast<int>(state.range(0));
    const Call& call = callOf(n, cols);
    const zor::EntryPoint entry = loaded(path).entry();
    const kw::Array result = bench::resultClearOf(n, 1, bench::columnsOf(call.matrix.get()));
    const kw::ResultReuse reuse(result.get());
    const kwHandle* prhs[1] = {call.matrix.get()};
    for (auto _ : state) {
        kwHandle* plhs[1] = {nullptr};
        const auto error = zor::invoke(entry, 1, plhs, 1, prhs);
        if (error || plhs[0] != result.get()) {
            state.SkipWithError("the call did not fill the prepared result");
            return;
        }
        benchmark::ClobberMemory();
    }
    const std::span<const double> out(kwGetPr(result.get()), static_cast<std::size_t>(n));
    const bool same = check == Check::kBits   ? firstDifference(out, call.expected).empty()
                      : check == Check::kDays ? cols == 6 || std::equal(out.begin(), out.end(), call.expected.begin())
                                              : true;
    if (!same) {
        state.SkipWithError("the module's result differs from the reference");
        return;
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int n : {1, 8, 64, 256, 1024, 4096, 65536, 1 << 20}) b->Arg(n);
}

// The small calls besides 1 and 8, which sizes has.
constexpr double kSmallMinTime = 0.1;
void smallSizes(benchmark::internal::Benchmark* b) {
    for (int n : {2, 3, 4, 5, 7, 9, 12, 16}) b->Arg(n);
    b->MinTime(kSmallMinTime);
}

void Call3_Module(benchmark::State& s) { runCall(s, TEMBRAX_MODULE_FILE, 3, Check::kBits); }
void Call3_Avx2(benchmark::State& s) { runCall(s, TEMBRAX_AVX2_MODULE_FILE, 3, Check::kBits); }
void Call3_Portable(benchmark::State& s) { runCall(s, TEMBRAX_PORTABLE_MODULE_FILE, 3, Check::kBits); }
void Call3_Floor(benchmark::State& s) { runCall(s, FLOOR_MODULE_FILE, 3, Check::kNone); }
void Call3_Peer(benchmark::State& s) { runCall(s, CHRONO_MODULE_FILE, 3, Check::kDays); }
void Call6_Module(benchmark::State& s) { runCall(s, TEMBRAX_MODULE_FILE, 6, Check::kBits); }
void Call6_Avx2(benchmark::State& s) { runCall(s, TEMBRAX_AVX2_MODULE_FILE, 6, Check::kBits); }
void Call6_Portable(benchmark::State& s) { runCall(s, TEMBRAX_PORTABLE_MODULE_FILE, 6, Check::kBits); }
void Call6_Floor(benchmark::State& s) { runCall(s, FLOOR_MODULE_FILE, 6, Check::kNone); }
void Call6_Peer(benchmark::State& s) { runCall(s, CHRONO_MODULE_FILE, 6, Check::kDays); }

BENCHMARK(Call3_Module)->Apply(sizes);
BENCHMARK(Call3_Avx2)->Apply(sizes);
BENCHMARK(Call3_Portable)->Apply(sizes);
BENCHMARK(Call3_Floor)->Apply(sizes);
BENCHMARK(Call3_Peer)->Apply(sizes);
BENCHMARK(Call6_Module)->Apply(sizes);
BENCHMARK(Call6_Avx2)->Apply(sizes);
BENCHMARK(Call6_Portable)->Apply(sizes);
BENCHMARK(Call6_Floor)->Apply(sizes);
BENCHMARK(Call6_Peer)->Apply(sizes);
BENCHMARK(Call3_Module)->Apply(smallSizes);
BENCHMARK(Call3_Avx2)->Apply(smallSizes);
BENCHMARK(Call3_Peer)->Apply(smallSizes);
BENCHMARK(Call6_Module)->Apply(smallSizes);
BENCHMARK(Call6_Avx2)->Apply(smallSizes);
BENCHMARK(Call6_Peer)->Apply(smallSizes);

// The same calls of the module file TEMBRAX_BENCH_BASELINE names, if set,
// checked bit for bit like the module's.
const bool kBaselineRegistered = [] {
    const char* path = std::getenv("TEMBRAX_BENCH_BASELINE");
    if (path == nullptr || *path == '\0') return false;
    for (int cols : {3, 6}) {
        const std::string name = "Call" + std::to_string(cols) + "_Baseline";
        auto run = [path, cols](benchmark::State& s) { runCall(s, path, cols, Check::kBits); };
        benchmark::RegisterBenchmark(name.c_str(), run)->Apply(sizes);
        benchmark::RegisterBenchmark(name.c_str(), run)->Apply(smallSizes);
    }
    return true;
}();

}  // namespace
