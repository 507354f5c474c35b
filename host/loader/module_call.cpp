// module_call.cpp - calling a loaded module's entry point, the same on
// every platform: the call's result slots, its host error, and the arrays it
// created but did not hand back.

#include "module.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace zorhost {

CallOutcome Module::call(int nlhs, std::span<const kwHandle* const> args) const {
    std::vector<kwHandle*> slots(static_cast<std::size_t>(std::max(nlhs, 1)), nullptr);
    std::vector<const kwHandle*> prhs(args.begin(), args.end());

    // Whatever the call creates and does not hand back in a slot is released
    // when the log goes, also when the call was abandoned.
    kw::CreationLog created;
    CallOutcome outcome;
    outcome.error = zor::invoke(entry_, nlhs, slots.data(), static_cast<int>(prhs.size()),
                                prhs.data());
    if (outcome.error) return outcome;
    for (kwHandle* slot : slots) {
        if (slot != nullptr && !created.contains(slot)) {
            outcome.error = "module '" + path_ + "' returned an array it did not create";
            outcome.results.clear();
            return outcome;
        }
        outcome.results.push_back(created.take(slot));
    }
    return outcome;
}

}  // namespace zorhost
