#include "support/module/calling_rules.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "calendar/serial_day.h"
#include "support/module/messages.h"

namespace tembrax::testing {

Expected Expected::failure(std::string message) {
    Expected e;
    e.error = std::move(message);
    return e;
}

Expected Expected::result(int rows, int cols, std::vector<double> values) {
    Expected e;
    e.rows = rows;
    e.cols = cols;
    e.values = std::move(values);
    return e;
}

namespace {

CallPlan failing(const char* message) {
    CallPlan plan;
    plan.error = message;
    return plan;
}

// One matrix: a date a row, the fields its columns, a column of results.
CallPlan planOneMatrix(const kwHandle* matrix) {
    if (!kwIsDouble(matrix)) return failing(kArgDouble);
    const int cols = kwGetN(matrix);
    if (cols != 3 && cols != 6) return failing(kColumns);
    CallPlan plan;
    plan.rows = kwGetM(matrix);
    plan.cols = 1;
    for (int k = 0; k < cols; ++k)
        plan.fields.push_back({kwGetPr(matrix) + std::int64_t{k} * plan.rows, 1});
    return plan;
}

// Separate arrays: a field an argument, rows and columns combined apart.
CallPlan planSeparateArrays(std::span<const kwHandle* const> args) {
    CallPlan plan;
    for (const kwHandle* arg : args) {
        // An empty result at once; nothing after this argument is looked at.
        if (kwIsEmpty(arg)) return CallPlan{};
        if (!kwIsDouble(arg)) return failing(kArgsDouble);
        plan.rows = std::max(plan.rows, kwGetM(arg));
        plan.cols = std::max(plan.cols, kwGetN(arg));
    }
    // The host makes no array of more elements than an int counts.
    if (plan.elements() > std::numeric_limits<int>::max()) return failing(kTooLarge);
    for (const kwHandle* arg : args)
        plan.fields.push_back({kwGetPr(arg), kwGetNumberOfElements(arg) == plan.elements() ? 1 : 0});
    return plan;
}

}  // namespace

CallPlan planCall(std::span<const kwHandle* const> args) {
    switch (args.size()) {
        case 1: return planOneMatrix(args[0]);
        case 3:
        case 6: return planSeparateArrays(args);
        default: return failing(kArgCount);
    }
}

std::vector<double> convertEach(std::span<const Cursor> fields, std::int64_t n) {
    // Each cursor moves by its advance after every element, which reads
    // element i at at[i * advance].
    const double* at[6] = {};
    std::int64_t advance[6] = {};
    for (std::size_t k = 0; k < fields.size(); ++k) {
        at[k] = fields[k].at;
        advance[k] = fields[k].advance;
    }
    std::vector<double> values(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        double field[6] = {};
        for (std::size_t k = 0; k < fields.size(); ++k) {
            field[k] = *at[k];
            at[k] += advance[k];
        }
        values[static_cast<std::size_t>(i)] = calendar::serialDayNumber(field, fields.size() == 6);
    }
    return values;
}

Expected expectedOutcome(const CallPlan& plan) {
    if (plan.error) return Expected::failure(*plan.error);
    return Expected::result(plan.rows, plan.cols, convertEach(plan.fields, plan.elements()));
}

Expected expectedOutcome(std::span<const kwHandle* const> args) { return expectedOutcome(planCall(args)); }

}  // namespace tembrax::testing
