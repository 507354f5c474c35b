#include "support/module/module_call.h"

#include <algorithm>

#include "support/module/bits.h"
#include "zor_host.h"

namespace tembrax::testing {

const zorhost::Module& loadedModule() {
    static const zorhost::Module loaded(TEMBRAX_MODULE_FILE);
    return loaded;
}

std::vector<const kwHandle*> handles(const std::vector<kw::Array>& args) {
    std::vector<const kwHandle*> out;
    out.reserve(args.size());
    for (const kw::Array& a : args) out.push_back(a.get());
    return out;
}

WatchedCall watchedCall(std::span<const kwHandle* const> args, int nlhs, const zorhost::Module& module) {
    kwHandle* const marker = reinterpret_cast<kwHandle*>(alignof(kwHandle*) * 0x1234);
    std::vector<kwHandle*> slots(static_cast<std::size_t>(std::max(nlhs, 1)), marker);
    std::vector<const kwHandle*> prhs(args.begin(), args.end());
    WatchedCall call;
    const std::int64_t live = kw::liveArrays();
    kw::CreationLog created;
    call.error = zor::invoke(module.entry(), nlhs, slots.data(), static_cast<int>(prhs.size()),
                             prhs.data());
    call.arraysMade = kw::liveArrays() - live;
    call.slot0Untouched = slots[0] == marker;
    call.laterSlotsUntouched =
        std::all_of(slots.begin() + 1, slots.end(), [marker](kwHandle* s) { return s == marker; });
    if (!call.slot0Untouched) call.result = created.take(slots[0]);
    return call;
}

namespace {

std::string wrongError(const std::optional<std::string>& error, const Expected& expected) {
    if (!expected.error) return error ? "error '" + *error + "', expected a result" : "";
    if (!error) return "no error, expected '" + *expected.error + "'";
    if (*error != *expected.error) return "error '" + *error + "', expected '" + *expected.error + "'";
    return {};
}

}  // namespace

std::string whatIsWrong(const kwHandle* result, const Expected& expected) {
    if (result == nullptr) return "no result";
    if (!kwIsDouble(result)) return "the result is not double";
    if (kwGetM(result) != expected.rows || kwGetN(result) != expected.cols)
        return "result " + std::to_string(kwGetM(result)) + "x" + std::to_string(kwGetN(result)) +
               ", expected " + std::to_string(expected.rows) + "x" + std::to_string(expected.cols);
    const auto n = static_cast<std::size_t>(kwGetNumberOfElements(result));
    return firstDifference(std::span(kwGetPr(result), n), expected.values);
}

std::string whatIsWrong(const WatchedCall& call, const Expected& expected) {
    if (std::string wrong = wrongError(call.error, expected); !wrong.empty()) return wrong;
    if (!call.laterSlotsUntouched) return "a slot after slot 0 was written";
    if (expected.error) {
        if (!call.slot0Untouched) return "slot 0 was set by a failed call";
        if (call.arraysMade != 0) return "a failed call left " + std::to_string(call.arraysMade) + " arrays";
        return {};
    }
    if (call.result == nullptr) return "slot 0 holds no array the call made";
    if (call.arraysMade != 1) return "the call left " + std::to_string(call.arraysMade) + " arrays, not its result alone";
    return whatIsWrong(call.result.get(), expected);
}

std::string whatIsWrong(const zorhost::CallOutcome& outcome, const Expected& expected) {
    if (std::string wrong = wrongError(outcome.error, expected); !wrong.empty()) return wrong;
    if (expected.error) return outcome.results.empty() ? "" : "a failed call handed back results";
    if (outcome.results.empty()) return "no result slots";
    return whatIsWrong(outcome.results[0].get(), expected);
}

}  // namespace tembrax::testing
