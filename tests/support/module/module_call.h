// module_call.h - the built module, loaded once, and calls of it made the way
// the host makes them, with what each call must give checked in one place.
#ifndef TEMBRAX_TESTS_SUPPORT_MODULE_CALL_H
#define TEMBRAX_TESTS_SUPPORT_MODULE_CALL_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kw_host.h"
#include "kw_test_hooks.h"
#include "module.h"
#include "support/module/calling_rules.h"

namespace tembrax::testing {

// The module file of this build, loaded on first use and kept for the
// process.
const zorhost::Module& loadedModule();

std::vector<const kwHandle*> handles(const std::vector<kw::Array>& args);

template <class... A>
std::vector<kw::Array> argsOf(A... arrays) {
    std::vector<kw::Array> args;
    (args.push_back(std::move(arrays)), ...);
    return args;
}

// A call made at the level of the host's call wrapper, so that the slots
// can be watched: each starts as a marker no module can know.
struct WatchedCall {
    std::optional<std::string> error;  // nullopt when the call returned
    bool slot0Untouched = true;
    bool laterSlotsUntouched = true;
    // Slot 0, when it holds an array the call made; every other array the
    // call made is released.
    kw::Array result;
    // Arrays alive when the call ended that were not before, the result
    // included. Counted over the whole process, so it means something only
    // while no other thread makes arrays.
    std::int64_t arraysMade = 0;
};

// The call of the module of this build, or of another one.
WatchedCall watchedCall(std::span<const kwHandle* const> args, int nlhs = 1,
                        const zorhost::Module& module = loadedModule());

// What is wrong with a call against what it must give; empty when nothing.
// A failed watched call must also leave every slot alone and no array
// behind; a successful one must make its result and nothing else.
std::string whatIsWrong(const WatchedCall& call, const Expected& expected);
std::string whatIsWrong(const zorhost::CallOutcome& outcome, const Expected& expected);
// The same for a result array on its own.
std::string whatIsWrong(const kwHandle* result, const Expected& expected);

}  // namespace tembrax::testing

#endif  // TEMBRAX_TESTS_SUPPORT_MODULE_CALL_H
