// Faults on the host's side of a call: the host cannot make the result, as
// when it is out of memory or when the result would pass the largest array
// it makes. The call must end with the host's error, leave slot 0 alone and
// nothing behind, and the next call must work.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kw_test_hooks.h"
#include "support/module/expect.h"
#include "support/module/messages.h"

namespace {

using kw::Array;
using namespace tembrax::testing;

struct Form {
    const char* name;
    std::vector<Array> args;
    Expected once;  // what the call gives once the host can make its result
};

std::vector<Form> everyForm() {
    std::vector<Form> forms;
    auto add = [&forms](const char* name, std::vector<Array> args, int rows, int cols,
                        std::vector<double> values) {
        forms.push_back({name, std::move(args), Expected::result(rows, cols, std::move(values))});
    };
    add("one matrix, three columns", argsOf(kw::makeDouble(2, 3, std::vector<double>{2000, 2000, 1, 3, 1, 1})),
        2, 1, {730486, 730546});
    add("one matrix, six columns", argsOf(kw::makeDouble(1, 6, std::vector<double>{2000, 3, 1, 12, 0, 0})),
        1, 1, {730546.5});
    add("one matrix without rows", argsOf(kw::makeDouble(0, 3)), 0, 1, {});
    add("three arrays", argsOf(kw::makeScalar(2000), kw::makeScalar(3), kw::makeScalar(1)), 1, 1, {730546});
    add("six arrays", argsOf(kw::makeScalar(2000), kw::makeScalar(3), kw::makeScalar(1), kw::makeScalar(6),
                             kw::makeScalar(0), kw::makeScalar(0)),
        1, 1, {730546.25});
    // The empty result of an empty argument is made through the host too.
    add("an empty argument", argsOf(kw::makeScalar(2000), kw::makeDouble(0, 0), kw::makeText("x")), 0, 0, {});
    return forms;
}

TEST(HostFaults, OutOfMemoryEndsTheCallAndTheNextCallWorks) {
    for (const Form& form : everyForm()) {
        SCOPED_TRACE(form.name);
        kw::failNextCreations(1);
        EXPECT_TRUE(gives(watchedCall(handles(form.args)), Expected::failure(kOutOfMemory)));
        EXPECT_TRUE(gives(loadedModule().call(1, handles(form.args)), form.once));
    }
}

// A result of more than INT_MAX elements cannot be a host array: the host's
// kwCreateDoubleMatrix refuses it, and the call ends with the host's error.
TEST(HostFaults, AResultTooLargeForAnyHostArrayEndsWithTheHostsError) {
    const std::vector<Array> args =
        argsOf(kw::makeDouble(1, 46341), kw::makeDouble(46341, 1), kw::makeScalar(1));
    EXPECT_TRUE(gives(watchedCall(handles(args)), Expected::failure(kTooLarge)));
}

// Every way a call can be abandoned, over and over: whatever the host and
// the loader make for a call is released with it. Under LeakSanitizer this
// also covers what the count of arrays cannot see (the error's message,
// the loader's slots).
TEST(HostFaults, AbandonedCallsLeaveNothingBehind) {
    std::vector<std::vector<Array>> failing;
    failing.push_back(argsOf(kw::makeScalar(1), kw::makeScalar(2)));
    failing.push_back(argsOf(kw::makeText("abc")));
    failing.push_back(argsOf(kw::makeDouble(2, 4)));
    failing.push_back(argsOf(kw::makeScalar(2000), kw::makeText("m"), kw::makeScalar(1)));
    failing.push_back(argsOf(kw::makeDouble(1, 46341), kw::makeDouble(46341, 1), kw::makeScalar(1)));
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
