// Faults on the host's side of a call: the host cannot make the result, as
// when it is out of memory. The call must end with the host's error, leave
// slot 0 alone and nothing behind, and the next call must work.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calendar/serial_day.h"
#include "module_call.h"

namespace {

using kw::Array;
using tembrax::calendar::serialDayNumber;
using namespace tembrax::testing;

struct Form {
    const char* name;
    std::vector<Array> args;
    int rows, cols;
    std::vector<double> values;  // what the call gives once the host can make its result
};

std::vector<Form> everyForm() {
    std::vector<Form> forms;
    auto add = [&forms](const char* name, std::vector<Array> args, int rows, int cols,
                        std::vector<double> values) {
        forms.push_back({name, std::move(args), rows, cols, std::move(values)});
    };
    auto args = [](auto... a) {
        std::vector<Array> v;
        (v.push_back(std::move(a)), ...);
        return v;
    };
    const double day = serialDayNumber(2000, 3, 1);
    add("one matrix, three columns", args(kw::makeDouble(2, 3, std::vector<double>{2000, 2000, 1, 3, 1, 1})),
        2, 1, {serialDayNumber(2000, 1, 1), day});
    add("one matrix, six columns",
        args(kw::makeDouble(1, 6, std::vector<double>{2000, 3, 1, 12, 0, 0})), 1, 1,
        {serialDayNumber(2000, 3, 1, 12, 0, 0)});
    add("one matrix without rows", args(kw::makeDouble(0, 3)), 0, 1, {});
    add("three arrays", args(kw::makeScalar(2000), kw::makeScalar(3), kw::makeScalar(1)), 1, 1,
        {day});
    add("six arrays",
        args(kw::makeScalar(2000), kw::makeScalar(3), kw::makeScalar(1), kw::makeScalar(6),
             kw::makeScalar(0), kw::makeScalar(0)),
        1, 1, {serialDayNumber(2000, 3, 1, 6, 0, 0)});
    // The empty result of an empty argument is made through the host too.
    add("an empty argument", args(kw::makeScalar(2000), kw::makeDouble(0, 0), kw::makeText("x")),
        0, 0, {});
    return forms;
}

void expectResult(const zorhost::CallOutcome& outcome, const Form& form) {
    ASSERT_FALSE(outcome.error) << *outcome.error;
    const kwHandle* r = outcome.results.at(0).get();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(kwGetM(r), form.rows);
    ASSERT_EQ(kwGetN(r), form.cols);
    for (std::size_t i = 0; i < form.values.size(); ++i)
        EXPECT_TRUE(sameValue(kwGetPr(r)[i], form.values[i])) << "element " << i;
}

TEST(HostFaults, OutOfMemoryEndsTheCallAndTheNextCallWorks) {
    for (const Form& form : everyForm()) {
        SCOPED_TRACE(form.name);
        kw::failNextCreations(1);
        const FailedCall failed = callExpectingError(handles(form.args));
        ASSERT_TRUE(failed.error.has_value());
        EXPECT_EQ(*failed.error, kOutOfMemory);
        EXPECT_TRUE(failed.slotUntouched);
        EXPECT_TRUE(failed.nothingLeft);
        expectResult(loadedModule().call(1, handles(form.args)), form);
    }
}

// Each failed creation is one failed call, and ending the fault early
// leaves the calls after it alone.
TEST(HostFaults, FailuresLastForTheirCountAndNoLonger) {
    const std::vector<Form> forms = everyForm();
    const Form& form = forms[3];
    kw::failNextCreations(3);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(::testing::Message() << "call " << i);
        const zorhost::CallOutcome outcome = loadedModule().call(1, handles(form.args));
        if (i < 3) {
                        EXPECT_EQ(outcome.error, kOutOfMemory);
            EXPECT_TRUE(outcome.results.empty());
        } else {
            expectResult(outcome, form);
        }
    }
    kw::failNextCreations(2);
    kw::failNextCreations(0);
    expectResult(loadedModule().call(1, handles(form.args)), form);
}

// Every way a call can be abandoned, over and over: whatever the host and
// the loader make for a call is released with it. Under LeakSanitizer this
// also covers what the count of arrays cannot see (the error's message,
// the loader's slots).
TEST(HostFaults, AbandonedCallsLeaveNothingBehind) {
    std::vector<std::vector<Array>> failing;
    auto args = [](auto... a) {
        std::vector<Array> v;
        (v.push_back(std::move(a)), ...);
        return v;
    };
    failing.push_back(args(kw::makeScalar(1), kw::makeScalar(2)));
    failing.push_back(args(kw::makeText("abc")));
    failing.push_back(args(kw::makeDouble(2, 4)));
    failing.push_back(args(kw::makeScalar(2000), kw::makeText("m"), kw::makeScalar(1)));
    failing.push_back(args(kw::makeDouble(1, 46341), kw::makeDouble(46341, 1), kw::makeScalar(1)));
    const char* const messages[] = {kArgCount, kArgDouble, kColumns, kArgsDouble, kTooLarge};
    const std::vector<Form> forms = everyForm();

    const std::int64_t live = kw::liveArrays();
    int wrong = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::size_t k = static_cast<std::size_t>(i) % (failing.size() + 2);
        if (k < failing.size()) {
            const zorhost::CallOutcome outcome = loadedModule().call(1, handles(failing[k]));
            wrong += outcome.error != messages[k];
        } else if (k == failing.size()) {
            kw::failNextCreations(1);
            const Form& form = forms[static_cast<std::size_t>(i) % forms.size()];
            const zorhost::CallOutcome outcome = loadedModule().call(2, handles(form.args));
            wrong += outcome.error != kOutOfMemory;
        } else {
            const Form& form = forms[static_cast<std::size_t>(i) % forms.size()];
            const zorhost::CallOutcome outcome = loadedModule().call(1, handles(form.args));
            wrong += outcome.error.has_value();
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(kw::liveArrays(), live);
}

}  // namespace
