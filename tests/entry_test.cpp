// zorFunction through the real path: the built module file, loaded and
// called by the stand-in host, the way the host calls it.

#if defined(_WIN32)
#include <process.h>
// The Windows runtime calls this function _getpid; the alias lets the Loader test build its
// directory name with one spelling on both platforms.
#define getpid _getpid
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <bit>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "calendar/serial_day.h"
#include "kw_host.h"
#include "module.h"
#include "zor_host.h"

namespace {

using kw::Array;
using tembrax::calendar::serialDayNumber;

// These texts must match the module's messages to the last character, since expectError compares
// whole strings. The singular kArgDouble belongs to the one-argument form, the plural kArgsDouble
// to three or six arguments.
constexpr char kArgCount[] = "Expect one, three or six input arguments.";
constexpr char kArgDouble[] = "Argument must be double.";
constexpr char kColumns[] = "Single argument should have three or six columns.";
constexpr char kArgsDouble[] = "Arguments must be double.";

// Loaded on the first call and kept until the process exits, so every test shares one module.
// Initialisation of a function static is thread-safe, so the first call may come from a worker
// thread.
const zorhost::Module& module() {
    static const zorhost::Module loaded(TEMBRAX_MODULE_FILE);
    return loaded;
}

Array scalar(double v) { return kw::makeScalar(v); }
Array row(std::initializer_list<double> v) { return kw::makeRow(v); }
Array column(std::initializer_list<double> v) {
    return kw::makeDouble(static_cast<int>(v.size()), 1, v);
}
// Values go down each column first: element (r, c) is at r + c * rows. With 2 rows and 3 columns,
// {2000, 2000, 1, 3, 1, 1} holds the dates (2000, 1, 1) and (2000, 3, 1).
Array matrix(int rows, int cols, std::vector<double> columnMajor) {
    return kw::makeDouble(rows, cols, columnMajor);
}
Array empty() { return kw::makeDouble(0, 0); }
Array text(const char* t) { return kw::makeText(t); }

// The pointers are borrowed: args keeps ownership and must outlive every use of the returned
// vector.
std::vector<const kwHandle*> handles(const std::vector<Array>& args) {
    std::vector<const kwHandle*> out;
    for (const Array& a : args) out.push_back(a.get());
    return out;
}

zorhost::CallOutcome call(const std::vector<Array>& args, int nlhs = 1) {
    return module().call(nlhs, handles(args));
}

// The result's shape and values, bit for bit.
void expectResult(const zorhost::CallOutcome& outcome, int rows, int cols,
                  const std::vector<double>& values) {
    // A failed ASSERT returns from this helper only, and the calling test goes on. The order
    // matters: each check makes the next dereference valid.
    ASSERT_FALSE(outcome.error) << *outcome.error;
    ASSERT_FALSE(outcome.results.empty());
    const kwHandle* r = outcome.results[0].get();
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(kwIsDouble(r));
    ASSERT_EQ(kwGetM(r), rows);
    ASSERT_EQ(kwGetN(r), cols);
    // Keeps the loop below inside the result's data when a test lists the wrong number of values.
    // A 0 x 1 or 0 x 0 result needs an empty list.
    ASSERT_EQ(static_cast<std::size_t>(rows) * cols, values.size());
    const double* out = kwGetPr(r);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A NaN matches any other NaN, whatever its payload bits. Other values are compared as bit
        // patterns, which tells -0.0 from 0.0 where == would not.
        if (std::isnan(values[i])) {
            EXPECT_TRUE(std::isnan(out[i])) << "element " << i;
        } else {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(values[i]))
                << "element " << i << ": " << out[i] << " != " << values[i];
        }
    }
}

// The call must fail with exactly this message, leave slot 0 as it was and
// leave no array behind.
void expectError(std::vector<const kwHandle*> prhs, const std::string& message) {
    // A made-up, aligned, non-null address that is only compared, never dereferenced. If the
    // module stored anything in the slot before failing, even null, the comparison below would
    // show it.
    kwHandle* const sentinel = reinterpret_cast<kwHandle*>(alignof(kwHandle*) * 0x1234);
    kwHandle* slots[1] = {sentinel};
    // Counted once the arguments exist, so they weigh equally on both sides of the comparison and
    // only arrays made by the call can change it.
    const auto live = kw::liveArrays();
    std::optional<std::string> error;
    {
        kw::CreationLog created;
        // Goes through zor::invoke rather than Module::call because the test needs its own slot
        // array to see whether slot 0 was touched.
        error = zor::invoke(module().entry(), 1, slots, static_cast<int>(prhs.size()), prhs.data());
    }
    ASSERT_TRUE(error.has_value()) << "expected: " << message;
    EXPECT_EQ(*error, message);
    EXPECT_EQ(slots[0], sentinel);
    EXPECT_EQ(kw::liveArrays(), live);
}

void expectError(const std::vector<Array>& args, const std::string& message) {
    expectError(handles(args), message);
}

TEST(Entry, ArgumentCountsOtherThanOneThreeOrSix) {
    for (int count : {0, 2, 4, 5, 7, 8}) {
        SCOPED_TRACE(::testing::Message() << count << " arguments");
        std::vector<Array> args;
        for (int k = 0; k < count; ++k) args.push_back(scalar(1));
        expectError(args, kArgCount);
    }
    // The count is checked before anything else: even text does not matter.
    std::vector<Array> two;
    // With an accepted count, the text would give kArgsDouble. Getting kArgCount here shows that
    // the count is tested first.
    two.push_back(text("abc"));
    two.push_back(empty());
    expectError(two, kArgCount);
}

TEST(Entry, OneMatrixChecksClassThenColumns) {
    // The order of checks shows in the rows that break two rules: empty text reports its class,
    // not its columns. A 0 x 5 double still fails on columns, so having no rows excuses nothing.
    const struct {
        Array arg;
        const char* message;
    } cases[] = {
        {text("abc"), kArgDouble},  // three columns, but text
        {text("abcdef"), kArgDouble},
        {text(""), kArgDouble},
        {empty(), kColumns},
        {matrix(2, 4, std::vector<double>(8, 1.0)), kColumns},
        {row({2000, 1}), kColumns},
        {kw::makeDouble(0, 5), kColumns},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Each array stays in the table, so its bare handle goes to the handle overload instead of
        // a vector of arrays.
        expectError(std::vector<const kwHandle*>{c.arg.get()}, c.message);
    }
}

TEST(Entry, OneMatrixGivesAColumnOfRows) {
    std::vector<Array> args;
    args.push_back(matrix(2, 3, {2000, 2000, 1, 3, 1, 1}));
    // January and February 2000 have 31 + 29 = 60 days, so 1 March is 730486 + 60 = 730546.
    expectResult(call(args), 2, 1, {730486, 730546});

    args[0] = row({2000, 1, 1, 12, 0, 0});
    expectResult(call(args), 1, 1, {730486.5});

    // No emptiness test in this form: zero rows give a 0 x 1 result.
    args[0] = kw::makeDouble(0, 3);
    expectResult(call(args), 0, 1, {});
    args[0] = kw::makeDouble(0, 6);
    expectResult(call(args), 0, 1, {});
}

TEST(Entry, OneMatrixAgreesWithTheConversionOnEveryRow) {
    // The fixed seed makes a failure repeatable. Expected values come from serialDayNumber itself,
    // so this test covers how the module reads rows and columns, not whether the conversion is
    // right.
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> field(-50, 50);
    std::uniform_int_distribution<int> year(1800, 2200);
    for (int cols : {3, 6}) {
        SCOPED_TRACE(::testing::Message() << cols << " columns");
        const int rows = 1001;
        std::vector<double> data(static_cast<std::size_t>(rows) * cols);
        for (int r = 0; r < rows; ++r) {
            // Every third row has a fractional year, and the other fields run from -50 to 50, so
            // months and days fall well outside the calendar's ranges.
            data[r] = year(rng) + (r % 3 == 0 ? 0.25 : 0.0);
            // Column k starts at k * rows, so one date's fields lie rows elements apart.
            for (int k = 1; k < cols; ++k) data[r + k * rows] = field(rng);
        }
        std::vector<double> expected(rows);
        for (int r = 0; r < rows; ++r) {
            auto f = [&](int k) { return k < cols ? data[r + k * rows] : 0.0; };
            expected[r] = cols == 6
                    ? serialDayNumber(f(0), f(1), f(2), f(3), f(4), f(5))
                    : serialDayNumber(f(0), f(1), f(2));
        }
        std::vector<Array> args;
        args.push_back(matrix(rows, cols, data));
        expectResult(call(args), rows, 1, expected);
    }
}

TEST(Entry, SeparateArraysShapeAndSpread) {
    std::vector<Array> a;
    a.push_back(scalar(2000));
    a.push_back(row({1, 2, 3}));
    a.push_back(scalar(1));
    expectResult(call(a), 1, 3, {730486, 730517, 730546});

    // Two years beside three months: neither 1 nor n elements, so the first
    // year serves every element.
    a[0] = row({2000, 2001});
    a[1] = row({1, 1, 1});
    // The year row has two elements and the result three, so 2001 is never used; had it advanced,
    // the second value would be 730852.
    expectResult(call(a), 1, 3, {730486, 730486, 730486});

    // Rows and columns combine separately: 1 x 3 beside 3 x 1 gives 3 x 3,
    // and neither has nine elements.
    a[0] = row({2000, 2001, 2002});
    a[1] = column({1, 2, 3});
    // Nine elements are wanted and no argument has nine, so each result is made from the first
    // elements: 2000, 1, 1.
    expectResult(call(a), 3, 3, std::vector<double>(9, 730486));

    // The year advances; month and day lend their first elements.
    a[0] = matrix(2, 3, {2000, 2001, 2002, 2003, 2004, 2005});
    a[1] = column({1, 2});
    a[2] = row({1, 2, 3});
    // The shape is max(2, 2, 1) by max(3, 1, 3), so only the 2 x 3 year matrix has all six
    // elements. The values are 1 January of 2000 to 2005 in column order, with steps of 366 after
    // the leap years 2000 and 2004 and 365 after the others.
    expectResult(call(a), 2, 3, {730486, 730852, 731217, 731582, 731947, 732313});

    std::vector<Array> six;
    six.push_back(scalar(2000));
    six.push_back(scalar(1));
    six.push_back(scalar(1));
    six.push_back(row({0, 6, 12}));
    six.push_back(scalar(0));
    six.push_back(scalar(0));
    expectResult(call(six), 1, 3, {730486, 730486.25, 730486.5});
}

TEST(Entry, SeparateArraysStopAtAnEmptyArgument) {
    // Taken before any case is built; the cases are cleared before the final comparison so that
    // their own arrays do not count as left behind.
    const auto live = kw::liveArrays();
    struct Case {
        const char* name;
        std::vector<Array> args;
    };
    std::vector<Case> cases;
    // The arrays are moved in one by one, because a braced list would only let the vector copy its
    // elements.
    auto add = [&](const char* name, Array a, Array b, Array c) {
        std::vector<Array> args;
        args.push_back(std::move(a));
        args.push_back(std::move(b));
        args.push_back(std::move(c));
        cases.push_back({name, std::move(args)});
    };
    add("empty second, text third", scalar(2000), empty(), text("abc"));
    add("empty first, text second", empty(), text("abc"), scalar(1));
    // Emptiness is tested before class within one argument: empty text gives an empty result here,
    // while in the one-argument form it is an error.
    add("empty text first", text(""), text("abc"), text("def"));
    // The result is 0 x 0 whatever the shape of the empty argument, here 0 x 3 and in the next
    // case 3 x 0.
    add("0 x 3 double third", scalar(2000), scalar(1), kw::makeDouble(0, 3));
    add("3 x 0 double first", kw::makeDouble(3, 0), row({1, 2}), scalar(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> before;
        // Query counts are compared as before and after, so queries made while the case was being
        // built do not matter.
        for (const Array& a : c.args) before.push_back(kw::queryCount(a.get()));
        expectResult(call(c.args), 0, 0, {});
        // Nothing after the empty argument is looked at, not even its class.
        bool pastEmpty = false;
        // The flag is set after the comparison, so the empty argument itself may be queried and
        // only later ones may not. With the empty one second, only the third argument must keep
        // its count.
        for (std::size_t k = 0; k < c.args.size(); ++k) {
            if (pastEmpty) {
                EXPECT_EQ(kw::queryCount(c.args[k].get()), before[k]) << "argument " << k;
            }
            if (kwIsEmpty(c.args[k].get())) pastEmpty = true;
        }
    }
    cases.clear();
    EXPECT_EQ(kw::liveArrays(), live);
}

TEST(Entry, SeparateArraysMustBeDoubleUpToTheFirstEmpty) {
    std::vector<Array> a;
    a.push_back(text("abc"));
    a.push_back(empty());
    a.push_back(scalar(1));
    // The text comes before the empty argument, so the scan reaches it first and the call fails;
    // in the opposite order the result would be empty.
    expectError(a, kArgsDouble);

    a[0] = scalar(2000);
    a[1] = scalar(1);
    a[2] = text("x");
    expectError(a, kArgsDouble);

    std::vector<Array> six;
    for (int k = 0; k < 5; ++k) six.push_back(scalar(1));
    six.push_back(text("s"));
    expectError(six, kArgsDouble);
}

TEST(Entry, AResultIsStoredEvenWhenNoneIsAskedFor) {
    std::vector<Array> a;
    a.push_back(scalar(2000));
    a.push_back(scalar(1));
    a.push_back(scalar(1));
    expectResult(call(a, 0), 1, 1, {730486});

    // Calls the entry directly with a null slot and nlhs of 0, to show that slot 0 is written even
    // though the caller asks for no result.
    kwHandle* slots[1] = {nullptr};
    auto prhs = handles(a);
    // Starts after the arguments are made, so finding the slot's handle in the log shows a new
    // array rather than one of the arguments handed back.
    kw::CreationLog created;
    ASSERT_FALSE(zor::invoke(module().entry(), 0, slots, 3, prhs.data()));
    ASSERT_NE(slots[0], nullptr);
    EXPECT_TRUE(created.contains(slots[0]));
}

TEST(Entry, ArgumentsAreOnlyRead) {
    std::vector<Array> a;
    a.push_back(row({2000, 2001.5, 2002}));
    a.push_back(row({13, -2, 2.5}));
    a.push_back(row({1, 31, 0}));
    // Copies, not pointers: the later comparison needs the values as they were before the call.
    // Fractions and months such as 13 and -2 are inputs the conversion has to adjust, which it
    // must not do in place.
    const std::vector<double> y(kwGetPr(a[0].get()), kwGetPr(a[0].get()) + 3);
    const std::vector<double> m(kwGetPr(a[1].get()), kwGetPr(a[1].get()) + 3);
    const auto outcome = call(a);
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(std::vector<double>(kwGetPr(a[0].get()), kwGetPr(a[0].get()) + 3), y);
    EXPECT_EQ(std::vector<double>(kwGetPr(a[1].get()), kwGetPr(a[1].get()) + 3), m);
}

// A result of more than INT_MAX elements cannot be a host array: the host's
// kwCreateDoubleMatrix refuses it, and the call ends with the host's error.
TEST(Entry, AResultTooLargeForTheHostEndsWithTheHostsError) {
    std::vector<Array> a;
    // 46341 * 46341 is 2147488281, just above INT_MAX at 2147483647, while 46340 * 46340 still
    // fits. Each input is small; only the combined shape is too large.
    a.push_back(kw::makeDouble(1, 46341));
    a.push_back(kw::makeDouble(46341, 1));
    a.push_back(scalar(1));
    expectError(a, "Requested array exceeds the maximum array size.");
}

// Random shapes for every argument, against a plain rendering of the spread
// rule: an argument with exactly n elements advances, any other lends its
// first element.
TEST(Entry, SpreadRuleOverRandomShapes) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> dim(1, 4);
    std::uniform_int_distribution<int> pick(0, 2);
    std::uniform_real_distribution<double> value(1, 40);
    for (int trial = 0; trial < 300; ++trial) {
        const int nargs = trial % 2 == 0 ? 3 : 6;
        const int rows = dim(rng), cols = dim(rng);
        std::vector<Array> args;
        int maxRows = 0, maxCols = 0;
        for (int k = 0; k < nargs; ++k) {
            // An argument is a scalar, the full rows x cols shape, or a random shape no larger
            // than that. For rows = 3, a draw of 4 gives 4 % 3 + 1 = 2.
            int r = 1, c = 1;
            switch (pick(rng)) {
                case 0: break;  // scalar
                case 1: r = rows; c = cols; break;
                default: r = dim(rng) % rows + 1; c = dim(rng) % cols + 1; break;
            }
            // The result's shape comes from the arguments actually drawn, so it can be smaller
            // than rows x cols; all scalars give 1 x 1.
            maxRows = std::max(maxRows, r);
            maxCols = std::max(maxCols, c);
            std::vector<double> v(static_cast<std::size_t>(r) * c);
            for (double& x : v) x = (k == 0 ? 1900 : 0) + std::floor(value(rng));
            args.push_back(kw::makeDouble(r, c, v));
        }
        const int resultCount = maxRows * maxCols;
        std::vector<double> expected(resultCount);
        for (int i = 0; i < resultCount; ++i) {
            double f[6] = {0, 0, 0, 0, 0, 0};
            for (int k = 0; k < nargs; ++k) {
                const kwHandle* h = args[k].get();
                // No argument exceeds the maxima in either direction, so an equal element count
                // here also means an equal shape, and index i is valid for it.
                f[k] = kwGetPr(h)[kwGetNumberOfElements(h) == resultCount ? i : 0];
            }
            expected[i] = nargs == 6
                    ? serialDayNumber(f[0], f[1], f[2], f[3], f[4], f[5])
                    : serialDayNumber(f[0], f[1], f[2]);
        }
        SCOPED_TRACE(::testing::Message() << "trial " << trial);
        expectResult(call(args), maxRows, maxCols, expected);
    }
}

TEST(Entry, NothingIsLeftBehindAcrossCallsAndErrors) {
    // Each pass destroys its arguments and outcome, so after 50 results and 50 errors the count
    // must be back at this value.
    const auto live = kw::liveArrays();
    for (int i = 0; i < 100; ++i) {
        std::vector<Array> a;
        a.push_back(scalar(2000 + i));
        a.push_back(i % 2 == 0 ? scalar(1) : text("x"));
        a.push_back(scalar(1));
        const auto outcome = call(a);
        EXPECT_EQ(outcome.error.has_value(), i % 2 == 1);
    }
    EXPECT_EQ(kw::liveArrays(), live);
}

// Calls on many threads at once, errors among them: each error abandons its
// own call only, and every other call still gives its own result.
TEST(Entry, CallsOnManyThreadsAreAbandonedAlone) {
    constexpr int kThreads = 16;
    constexpr int kCallsEach = 200;
    // Each thread writes only its own element, and separate ints can be written without a lock. A
    // vector<bool> would pack the flags into shared words and make these writes a race.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < kCallsEach; ++i) {
                // Adding t staggers the failures: thread 0 fails on calls 0, 3, 6 and thread 1 on
                // calls 2, 5, 8, so errors and results overlap across threads.
                const bool fails = (i + t) % 3 == 0;
                std::vector<Array> a;
                a.push_back(scalar(1900 + t));
                a.push_back(fails ? text("m") : row({1, 2, 3}));
                a.push_back(scalar(1 + i % 28));
                const auto outcome = call(a);
                // An outcome without an error compares unequal to the message, and the && chain
                // reads results[0] only after the error is ruled out. Element 2 is month 3, and
                // days stay within 1 to 28, so each date is a real one.
                const bool right =
                    fails ? outcome.error == kArgsDouble
                          : !outcome.error && kwGetNumberOfElements(outcome.results[0].get()) == 3 &&
                                kwGetPr(outcome.results[0].get())[2] ==
                                    serialDayNumber(1900 + t, 3, 1 + i % 28);
                if (!right) ++wrong[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(Loader, NamesTheFileItCannotUse) {
    // The process id keeps test processes running at the same time out of each other's files.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("entry_test." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // Here says is only a part of the expected message; the loop also requires the path in it, so
    // that the user can tell which file was refused.
    struct Case {
        std::string path;
        const char* says;
    };
    std::vector<Case> cases = {
        {"/nonexistent/tembrax.so", "cannot load module '/nonexistent/tembrax.so'"},
        {KW_LIBRARY_FILE, "has no zorFunction"},
        {dir.string(), "not a regular file"},
    };
#if !defined(_WIN32)
    // Opening a FIFO would wait for a writer for ever.
    const std::string fifo = (dir / "fifo.so").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({fifo, "not a regular file"});

    // The module cut short inside its program headers and inside a segment:
    // dlopen alone would map the missing pages and die touching them.
    std::string image;
    {
        std::ifstream in(TEMBRAX_MODULE_FILE, std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Makes sure both cuts below really shorten the file; with an image under 100 bytes the first
    // would be a complete copy.
    ASSERT_GT(image.size(), 4096u);
    auto put = [&dir](const char* name, std::string_view bytes) {
        const std::string path = (dir / name).string();
        // The temporary stream closes at the end of this statement, so the file is complete on
        // disk before its path is used.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    };
    // A 64-bit ELF header takes 64 bytes and each program header 56, so when the table follows the
    // header directly, 100 bytes end inside its first entry.
    cases.push_back({put("headers.so", std::string_view(image).substr(0, 100)), "truncated"});
    cases.push_back({put("segment.so", std::string_view(image).substr(0, image.size() / 2)), "truncated"});
    // The symbol's name appears in the text, so a loader that merely searched the bytes for it
    // would be fooled.
    cases.push_back({put("text.so", "zorFunction is not in here\n"), "not an ELF file"});
    cases.push_back({put("empty.so", ""), "not an ELF file"});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            zorhost::Module loaded(c.path);
            // Reached only when the constructor did not throw. The failure is not fatal, so the
            // remaining cases still run and the directory is still removed.
            ADD_FAILURE() << "loaded";
        } catch (const zorhost::LoadError& error) {
            const std::string what = error.what();
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
            EXPECT_NE(what.find(c.path), std::string::npos) << what;
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
