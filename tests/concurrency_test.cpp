// Many threads calling the module at once through the stand-in host, each
// with inputs of its own and with errors and host faults among its
// successful calls. Every call is checked: a successful one element by
// element against the conversion, a failed one by its message. Built with
// ThreadSanitizer this is the race check; the module keeps no state, so
// concurrent calls must share nothing.

#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "calendar/serial_day.h"
#include "module_call.h"

namespace {

using kw::Array;
using tembrax::calendar::serialDayNumber;
using namespace tembrax::testing;

constexpr int kThreads = 40;
constexpr int kCallsEach = 240;

// One call of one thread, and everything needed to check it.
struct Call {
    std::vector<Array> args;
    const char* error = nullptr;  // the message expected, or null for a result
    int rows = 0, cols = 0;
    std::vector<double> expected;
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
            c.rows = size;
            c.cols = 1;
            for (int r = 0; r < size; ++r) {
                auto f = [&](int k) { return k < cols ? data[r + k * size] : 0.0; };
                c.expected.push_back(cols == 6
                        ? serialDayNumber(f(0), f(1), f(2), f(3), f(4), f(5))
                        : serialDayNumber(f(0), f(1), f(2)));
            }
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
            c.rows = size;
            c.cols = cols;
            for (const double year : years) {
                double f[6] = {year, months[0], 0, 0, 0, 0};
                for (int k = 2; k < nargs; ++k) f[k] = fieldOf(t, i, 10 + k);
                c.expected.push_back(nargs == 6
                        ? serialDayNumber(f[0], f[1], f[2], f[3], f[4], f[5])
                        : serialDayNumber(f[0], f[1], f[2]));
            }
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
            c.rows = size;
            c.cols = 1;
            for (int k = 0; k < size; ++k)
                c.expected.push_back(serialDayNumber(y[k], m[k], d[k]));
            break;
        }
        case 5: {  // one of the module's errors
            static const char* const messages[] = {kArgCount, kArgDouble, kColumns, kArgsDouble};
            const int which = (i / 9 + t) % 4;
            c.error = messages[which];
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
            c.error = kOutOfMemory;
            c.hostFault = true;
            break;
        case 7:  // a result too large for any host array
            c.args.push_back(kw::makeDouble(1, 46341 + t));
            c.args.push_back(kw::makeDouble(46341 + i, 1));
            c.args.push_back(kw::makeScalar(1));
            c.error = kTooLarge;
            break;
        default:  // an empty argument: an empty result at once
            c.args.push_back(kw::makeScalar(yearOf(t, i, 0)));
            c.args.push_back(kw::makeDouble(0, size));
            c.args.push_back(kw::makeText("never looked at"));
            break;
    }
    return c;
}

// What is wrong with the outcome of c, or empty when nothing is.
std::string check(const Call& c, const zorhost::CallOutcome& outcome) {
    std::ostringstream wrong;
    if (c.error != nullptr) {
        if (outcome.error != c.error)
            wrong << "expected '" << c.error << "', got '" << outcome.error.value_or("(no error)") << "'";
        return wrong.str();
    }
    if (outcome.error) return "failed: " + *outcome.error;
    const kwHandle* r = outcome.results.at(0).get();
    if (r == nullptr) return "no result";
    if (kwGetM(r) != c.rows || kwGetN(r) != c.cols) {
        wrong << "shape " << kwGetM(r) << "x" << kwGetN(r) << ", expected " << c.rows << "x" << c.cols;
        return wrong.str();
    }
    for (std::size_t e = 0; e < c.expected.size(); ++e)
        if (!sameValue(kwGetPr(r)[e], c.expected[e])) {
            wrong << "element " << e << " is " << kwGetPr(r)[e] << ", expected " << c.expected[e];
            return wrong.str();
        }
    return {};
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
                const std::string problem = check(c, loadedModule().call(1, handles(c.args)));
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
