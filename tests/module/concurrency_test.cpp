// Many threads calling the module at once through the stand-in host, each
// with inputs of its own and with errors and host faults among its
// successful calls. Every call is checked against what the calling rules
// say it gives: a result element by element, or a failure by its message.
// Built with ThreadSanitizer this is the race check; the module keeps no
// state, so concurrent calls must share nothing.

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kw_test_hooks.h"
#include "support/module/messages.h"
#include "support/module/module_call.h"

namespace {

using kw::Array;
using namespace tembrax::testing;

constexpr int kThreads = 40;
constexpr int kCallsEach = 240;

// One call of one thread, and what it must give.
struct Call {
    std::vector<Array> args;
    Expected expected;
    bool hostFault = false;
};

// Fields of thread t's call i: no two threads ask about the same dates.
double yearOf(int t, int i, int k) { return 1583 + 97 * t + (i * 7 + k * 3) % 89 + (k % 4) * 0.25; }
double fieldOf(int t, int i, int k) { return ((t * 31 + i * 17 + k * 13) % 61) - 12.5 + k; }

Call makeCall(int t, int i) {
    Call c;
    const int size = 1 + (t + i) % 7;
    switch ((i + t) % 9) {
        case 0:
        case 1: {  // one matrix of 3 or 6 columns
            const int cols = (i + t) % 9 == 0 ? 3 : 6;
            std::vector<double> data(static_cast<std::size_t>(size) * cols);
            for (int r = 0; r < size; ++r) {
                data[r] = yearOf(t, i, r);
                for (int k = 1; k < cols; ++k) data[r + k * size] = fieldOf(t, i, r + k);
            }
            c.args.push_back(kw::makeDouble(size, cols, data));
            break;
        }
        case 2:
        case 3: {  // a year matrix that walks, a month column that lends its first, scalars
            const int nargs = (i + t) % 9 == 2 ? 3 : 6;
            const int cols = size + 1;
            std::vector<double> years(static_cast<std::size_t>(size) * cols), months(size);
            for (std::size_t e = 0; e < years.size(); ++e) years[e] = yearOf(t, i, int(e));
            for (int k = 0; k < size; ++k) months[k] = fieldOf(t, i, k);
            c.args.push_back(kw::makeDouble(size, cols, years));
            c.args.push_back(kw::makeDouble(size, 1, months));
            for (int k = 2; k < nargs; ++k) c.args.push_back(kw::makeScalar(fieldOf(t, i, 10 + k)));
            break;
        }
        case 4: {  // three full arrays that walk together
            std::vector<double> y(size), m(size), d(size);
            for (int k = 0; k < size; ++k) {
                y[k] = yearOf(t, i, k);
                m[k] = fieldOf(t, i, k);
                d[k] = fieldOf(t, i, k + 5);
            }
            c.args.push_back(kw::makeDouble(size, 1, y));
            c.args.push_back(kw::makeDouble(size, 1, m));
            c.args.push_back(kw::makeDouble(size, 1, d));
            break;
        }
        case 5: {  // each of the module's four errors in turn
            const int which = (i / 9 + t) % 4;
            if (which == 0) {
                for (int k = 0; k < 2 + (i % 2) * 2; ++k) c.args.push_back(kw::makeScalar(k));
            } else if (which == 1) {
                c.args.push_back(kw::makeText("abc"));
            } else if (which == 2) {
                static const int notThreeOrSix[] = {0, 1, 2, 4, 5, 7, 12};
                c.args.push_back(kw::makeDouble(size, notThreeOrSix[size - 1]));
            } else {
                c.args.push_back(kw::makeScalar(yearOf(t, i, 0)));
                c.args.push_back(kw::makeScalar(1));
                c.args.push_back(kw::makeText("d"));
            }
            break;
        }
        case 6:  // the host cannot make the result: this thread's own fault
            c.args.push_back(kw::makeScalar(yearOf(t, i, 0)));
            c.args.push_back(kw::makeScalar(fieldOf(t, i, 1)));
            c.args.push_back(kw::makeScalar(fieldOf(t, i, 2)));
            c.hostFault = true;
            break;
        case 7:  // a result too large for any host array
            c.args.push_back(kw::makeDouble(1, 46341 + t));
            c.args.push_back(kw::makeDouble(46341 + i, 1));
            c.args.push_back(kw::makeScalar(1));
            break;
        default:  // an empty argument: an empty result at once
            c.args.push_back(kw::makeScalar(yearOf(t, i, 0)));
            c.args.push_back(kw::makeDouble(0, size));
            c.args.push_back(kw::makeText("never looked at"));
            break;
    }
    c.expected = c.hostFault ? Expected::failure(kOutOfMemory) : expectedOutcome(handles(c.args));
    return c;
}

TEST(Concurrency, ManyThreadsCallAtOnceAndEveryCallIsRight) {
    loadedModule();
    const std::int64_t live = kw::liveArrays();
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::string> firstWrong(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong, &firstWrong, &start] {
            std::vector<Call> calls;
            for (int i = 0; i < kCallsEach; ++i) calls.push_back(makeCall(t, i));
            start.arrive_and_wait();
            for (int i = 0; i < kCallsEach; ++i) {
                const Call& c = calls[static_cast<std::size_t>(i)];
                if (c.hostFault) kw::failNextCreations(1);
                const std::string problem = whatIsWrong(loadedModule().call(1, handles(c.args)), c.expected);
                if (!problem.empty() && wrong[t]++ == 0)
                    firstWrong[t] = "call " + std::to_string(i) + ": " + problem;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t << ", " << firstWrong[t];
    EXPECT_EQ(kw::liveArrays(), live);
}

}  // namespace
