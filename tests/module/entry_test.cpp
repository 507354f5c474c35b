// zorFunction through the real path: the built module file, loaded and
// called by the stand-in host, the way the host calls it.

#include <cmath>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kw_test_hooks.h"
#include "support/module/expect.h"
#include "support/module/messages.h"

namespace {

using kw::Array;
using namespace tembrax::testing;

Array scalar(double v) { return kw::makeScalar(v); }
Array row(std::initializer_list<double> v) { return kw::makeRow(v); }
Array column(std::initializer_list<double> v) {
    return kw::makeDouble(static_cast<int>(v.size()), 1, v);
}
Array matrix(int rows, int cols, std::vector<double> columnMajor) {
    return kw::makeDouble(rows, cols, columnMajor);
}
Array empty() { return kw::makeDouble(0, 0); }
Array text(const char* t) { return kw::makeText(t); }

zorhost::CallOutcome call(const std::vector<Array>& args, int nlhs = 1) {
    return loadedModule().call(nlhs, handles(args));
}

// The result's shape and values, bit for bit.
void expectResult(const zorhost::CallOutcome& outcome, int rows, int cols,
                  std::vector<double> values) {
    EXPECT_TRUE(gives(outcome, Expected::result(rows, cols, std::move(values))));
}

// The call must fail with exactly this message, leave slot 0 as it was and
// leave no array behind.
void expectError(std::vector<const kwHandle*> prhs, const char* message) {
    EXPECT_TRUE(gives(watchedCall(prhs), Expected::failure(message)));
}

void expectError(const std::vector<Array>& args, const char* message) {
    expectError(handles(args), message);
}

// A call's arguments and the result it must give: its shape, and its values
// in column-major order.
struct ResultCase {
    const char* name;
    std::vector<Array> args;
    int rows;
    int cols;
    std::vector<double> values;
};

class ResultCases {
public:
    void add(const char* name, std::vector<Array> args, int rows, int cols, std::vector<double> values) {
        cases_.push_back({name, std::move(args), rows, cols, std::move(values)});
    }
    void expectEach() const {
        for (const ResultCase& c : cases_) {
            SCOPED_TRACE(c.name);
            expectResult(call(c.args), c.rows, c.cols, c.values);
        }
    }

private:
    std::vector<ResultCase> cases_;
};

TEST(Entry, ArgumentCountsOtherThanOneThreeOrSix) {
    for (int count : {0, 2, 4, 5, 7, 8}) {
        SCOPED_TRACE(::testing::Message() << count << " arguments");
        std::vector<Array> args;
        for (int k = 0; k < count; ++k) args.push_back(scalar(1));
        expectError(args, kArgCount);
    }
    // The count is checked before anything else: even text does not matter.
    std::vector<Array> two;
    two.push_back(text("abc"));
    two.push_back(empty());
    expectError(two, kArgCount);
}

TEST(Entry, OneMatrixChecksClassThenColumns) {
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
        expectError(std::vector<const kwHandle*>{c.arg.get()}, c.message);
    }
}

TEST(Entry, OneMatrixGivesAColumnOfRows) {
    ResultCases cases;
    cases.add("three columns", argsOf(matrix(2, 3, {2000, 2000, 1, 3, 1, 1})), 2, 1, {730486, 730546});
    cases.add("six columns", argsOf(row({2000, 1, 1, 12, 0, 0})), 1, 1, {730486.5});
    // No emptiness test in this form: zero rows give a 0 x 1 result.
    cases.add("no rows of three columns", argsOf(kw::makeDouble(0, 3)), 0, 1, {});
    cases.add("no rows of six columns", argsOf(kw::makeDouble(0, 6)), 0, 1, {});
    cases.expectEach();
}

// The result takes the most rows and the most columns of any argument; an
// argument with as many elements as the result advances, any other lends
// its first element to every one.
TEST(Entry, SeparateArraysShapeAndSpread) {
    ResultCases cases;
    cases.add("a row of months beside scalars", argsOf(scalar(2000), row({1, 2, 3}), scalar(1)), 1, 3,
              {730486, 730517, 730546});
    cases.add("two years beside three months", argsOf(row({2000, 2001}), row({1, 1, 1}), scalar(1)), 1, 3,
              {730486, 730486, 730486});
    // 1 x 3 beside 3 x 1 gives 3 x 3, and neither has nine elements.
    cases.add("a row of years beside a column of months", argsOf(row({2000, 2001, 2002}), column({1, 2, 3}), scalar(1)),
              3, 3, std::vector<double>(9, 730486));
    cases.add("a matrix of years beside a column and a row",
              argsOf(matrix(2, 3, {2000, 2001, 2002, 2003, 2004, 2005}), column({1, 2}), row({1, 2, 3})), 2, 3,
              {730486, 730852, 731217, 731582, 731947, 732313});
    cases.add("two matrices beside a row of two days",
              argsOf(matrix(2, 2, {2000, 2001, 2002, 2003}), matrix(2, 2, {1, 2, 3, 4}), row({1, 15})), 2, 2,
              {730486, 730883, 731276, 731672});
    cases.add("a row of hours among six",
              argsOf(scalar(2000), scalar(1), scalar(1), row({0, 6, 12}), scalar(0), scalar(0)), 1, 3,
              {730486, 730486.25, 730486.5});
    cases.expectEach();
}

TEST(Entry, SeparateArraysStopAtAnEmptyArgument) {
    const auto live = kw::liveArrays();
    struct Case {
        const char* name;
        std::vector<Array> args;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, Array a, Array b, Array c) {
        std::vector<Array> args;
        args.push_back(std::move(a));
        args.push_back(std::move(b));
        args.push_back(std::move(c));
        cases.push_back({name, std::move(args)});
    };
    add("empty second, text third", scalar(2000), empty(), text("abc"));
    add("empty first, text second", empty(), text("abc"), scalar(1));
    add("empty text first", text(""), text("abc"), text("def"));
    add("0 x 3 double third", scalar(2000), scalar(1), kw::makeDouble(0, 3));
    add("3 x 0 double first", kw::makeDouble(3, 0), row({1, 2}), scalar(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> before;
        for (const Array& a : c.args) before.push_back(kw::queryCount(a.get()));
        expectResult(call(c.args), 0, 0, {});
        // Nothing after the empty argument is looked at, not even its class.
        bool pastEmpty = false;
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
    const std::vector<Array> a = argsOf(scalar(2000), scalar(1), scalar(1));
    expectResult(call(a, 0), 1, 1, {730486});
    EXPECT_TRUE(gives(watchedCall(handles(a), 0), Expected::result(1, 1, {730486})));
}

TEST(Entry, ArgumentsAreOnlyRead) {
    std::vector<Array> a;
    a.push_back(row({2000, 2001.5, 2002}));
    a.push_back(row({13, -2, 2.5}));
    a.push_back(row({1, 31, 0}));
    const std::vector<double> y(kwGetPr(a[0].get()), kwGetPr(a[0].get()) + 3);
    const std::vector<double> m(kwGetPr(a[1].get()), kwGetPr(a[1].get()) + 3);
    const auto outcome = call(a);
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(std::vector<double>(kwGetPr(a[0].get()), kwGetPr(a[0].get()) + 3), y);
    EXPECT_EQ(std::vector<double>(kwGetPr(a[1].get()), kwGetPr(a[1].get()) + 3), m);
}

// Random shapes for every argument against the calling rules: an argument
// with exactly n elements advances, any other lends its first element.
TEST(Entry, SpreadRuleOverRandomShapes) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> dim(1, 4);
    std::uniform_int_distribution<int> pick(0, 2);
    std::uniform_real_distribution<double> value(1, 40);
    for (int trial = 0; trial < 300; ++trial) {
        const int nargs = trial % 2 == 0 ? 3 : 6;
        const int rows = dim(rng), cols = dim(rng);
        std::vector<Array> args;
        for (int k = 0; k < nargs; ++k) {
            int r = 1, c = 1;
            switch (pick(rng)) {
                case 0: break;  // scalar
                case 1: r = rows; c = cols; break;
                default: r = dim(rng) % rows + 1; c = dim(rng) % cols + 1; break;
            }
            std::vector<double> v(static_cast<std::size_t>(r) * c);
            for (double& x : v) x = (k == 0 ? 1900 : 0) + std::floor(value(rng));
            args.push_back(kw::makeDouble(r, c, v));
        }
        SCOPED_TRACE(::testing::Message() << "trial " << trial);
        EXPECT_TRUE(gives(call(args), expectedOutcome(handles(args))));
    }
}

}  // namespace
