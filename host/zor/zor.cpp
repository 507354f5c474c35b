// zor.cpp - libzor: host errors raised by a module, and the call wrapper
// that turns them back into a message for whoever called the module.
//
// zorErrMsgTxt throws; invoke catches. Both live in this library, so the
// exception type never leaves it and the module only has to be unwindable
// (it holds nothing that needs cleaning up). Each thread counts the calls it
// has under way, so a call on one thread is abandoned without touching the
// others.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "zor_host.h"

namespace {

struct HostError {
    std::string message;
};

thread_local int tCallsUnderWay = 0;

struct CallUnderWay {
    CallUnderWay() { ++tCallsUnderWay; }
    ~CallUnderWay() { --tCallsUnderWay; }
    CallUnderWay(const CallUnderWay&) = delete;
    CallUnderWay& operator=(const CallUnderWay&) = delete;
};

}  // namespace

extern "C" void zorErrMsgTxt(const char* message) {
    std::string text = message != nullptr ? message : "";
    if (tCallsUnderWay == 0) {
        // Nothing on this thread can take the error: a host would end here.
        std::fprintf(stderr, "zorErrMsgTxt outside a module call: %s\n", text.c_str());
        std::abort();
    }
    throw HostError{std::move(text)};
}

namespace zor {

std::optional<std::string> invoke(EntryPoint entry, int nlhs, kwHandle* plhs[],
                                  int nrhs, const kwHandle* prhs[]) {
    CallUnderWay guard;
    try {
        entry(nlhs, plhs, nrhs, prhs);
    } catch (HostError& error) {
        return std::move(error.message);
    }
    return std::nullopt;
}

}  // namespace zor
