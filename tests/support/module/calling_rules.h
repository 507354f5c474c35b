// calling_rules.h - what a call of the module must give, worked out from the
// calling rules on their own, apart from the module: the form by the number
// of arguments, the checks in their order, the stop at the first empty
// argument, the result's shape, and one cursor a field that advances by 1
// where its argument has as many elements as the result and by 0 elsewhere.
// The values then come from the scalar conversion, element by element.
//
// A second writing of the module's rules can share the module's mistakes,
// so it checks calls too many to write out (random shapes and values, many
// threads, the fuzzer, the benchmark); each rule on its own is shown by
// literal cases of arguments and results in the suites (entry_test.cpp).
#ifndef TEMBRAX_TESTS_SUPPORT_CALLING_RULES_H
#define TEMBRAX_TESTS_SUPPORT_CALLING_RULES_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kw.h"

namespace tembrax::testing {

// What a call must end with: the message of its error, or a result of this
// shape holding these values in column-major order.
struct Expected {
    std::optional<std::string> error;
    int rows = 0;
    int cols = 0;
    std::vector<double> values;

    static Expected failure(std::string message);
    static Expected result(int rows, int cols, std::vector<double> values);
};

// One field: its value for the current element, and how far to move after it.
struct Cursor {
    const double* at;
    std::int64_t advance;
};

// The rules applied to a call's arguments, before any value is converted,
// so that a caller can look at the result's size first.
struct CallPlan {
    std::optional<std::string> error;
    int rows = 0;
    int cols = 0;
    // Year, month and day, then hour, minute and second when the time of
    // day takes part; none for an error or for the stop at an empty argument.
    std::vector<Cursor> fields;

    std::int64_t elements() const { return std::int64_t{rows} * cols; }
};

CallPlan planCall(std::span<const kwHandle* const> args);

// The serial day numbers of n elements: field k of element i is read at
// fields[k].at[i * fields[k].advance]; six fields add the time of day.
std::vector<double> convertEach(std::span<const Cursor> fields, std::int64_t n);

// The plan's error, or its shape with convertEach over its cursors.
Expected expectedOutcome(const CallPlan& plan);
Expected expectedOutcome(std::span<const kwHandle* const> args);

}  // namespace tembrax::testing

#endif  // TEMBRAX_TESTS_SUPPORT_CALLING_RULES_H
