// call_count.cpp - a fixed number of whole calls of one module, for
// counting instructions where timings are too noisy to tell a few apart:
//   valgrind --tool=callgrind bench/call_count MODULE_FILE COLUMNS N CALLS
// run once with CALLS = 100 and once with 1100 gives, as the difference of
// the two totals over 1000, the instructions of one call of N dates through
// the stand-in host, the loading and the start-up cancelled out. The dates
// and the prepared result are the benchmark's (call_bench.cpp).

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dates.h"
#include "kw_host.h"
#include "module.h"
#include "zor_host.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: call_count MODULE_FILE COLUMNS N CALLS\n");
        return 2;
    }
    const zorhost::Module module(argv[1]);
    const int cols = std::atoi(argv[2]);
    const int n = std::atoi(argv[3]);
    const long calls = std::atol(argv[4]);
    const kw::Array matrix = kw::makeDouble(n, cols, randomDates(n, cols, 1000 * n + cols));
    const kw::Array result = kw::makeDouble(n, 1);
    const kw::ResultReuse reuse(result.get());
    const kwHandle* prhs[1] = {matrix.get()};
    for (long c = 0; c < calls; ++c) {
        kwHandle* plhs[1] = {nullptr};
        if (zor::invoke(module.entry(), 1, plhs, 1, prhs) || plhs[0] != result.get()) {
            std::fprintf(stderr, "call_count: the call did not fill the prepared result\n");
            return 1;
        }
    }
    return 0;
}
