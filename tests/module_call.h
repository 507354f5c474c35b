// module_call.h - what the fault, thread and sweep tests share: the built
// module loaded once, and calls made the way the host makes them.
#ifndef TEMBRAX_TESTS_MODULE_CALL_H
#define TEMBRAX_TESTS_MODULE_CALL_H

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kw_host.h"
#include "module.h"
#include "zor_host.h"

namespace tembrax::testing {

inline constexpr char kArgCount[] = "Expect one, three or six input arguments.";
inline constexpr char kArgDouble[] = "Argument must be double.";
inline constexpr char kColumns[] = "Single argument should have three or six columns.";
inline constexpr char kArgsDouble[] = "Arguments must be double.";
inline constexpr char kOutOfMemory[] = "Out of memory.";
inline constexpr char kTooLarge[] = "Requested array exceeds the maximum array size.";

inline const zorhost::Module& loadedModule() {
    static const zorhost::Module loaded(TEMBRAX_MODULE_FILE);
    return loaded;
}

inline std::vector<const kwHandle*> handles(const std::vector<kw::Array>& args) {
    std::vector<const kwHandle*> out;
    out.reserve(args.size());
    for (const kw::Array& a : args) out.push_back(a.get());
    return out;
}

// Bit for bit, except that any NaN matches any NaN: which NaN a result
// carries is not fixed.
inline bool sameValue(double got, double expected) {
    if (std::isnan(expected)) return std::isnan(got);
    return std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(expected);
}

// A call that is expected to fail, made at the level of the host's call
// wrapper so that slot 0 can be watched: the error (nullopt when the call
// returned), whether slot 0 still holds what the host put there, and
// whether every array the call created is gone again (counted over the
// whole process, so it means something only while no other thread makes
// arrays).
struct FailedCall {
    std::optional<std::string> error;
    bool slotUntouched;
    bool nothingLeft;
};

inline FailedCall callExpectingError(std::vector<const kwHandle*> prhs) {
    kwHandle* const sentinel = reinterpret_cast<kwHandle*>(alignof(kwHandle*) * 0x1234);
    kwHandle* slots[1] = {sentinel};
    const std::int64_t live = kw::liveArrays();
    FailedCall outcome;
    {
        kw::CreationLog created;
        outcome.error = zor::invoke(loadedModule().entry(), 1, slots,
                                    static_cast<int>(prhs.size()), prhs.data());
    }
    outcome.slotUntouched = slots[0] == sentinel;
    outcome.nothingLeft = kw::liveArrays() == live;
    return outcome;
}

}  // namespace tembrax::testing

#endif  // TEMBRAX_TESTS_MODULE_CALL_H
