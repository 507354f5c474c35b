// zor.cpp - libzor: host errors raised by a module, and the call wrapper
// that turns them back into a message for whoever called the module.
//
// invoke marks its place with setjmp before it calls the module; a host
// error jumps straight back there with longjmp. Nothing unwinds through the
// frames in between, so a module needs no unwind tables, no runtime and no
// start-up code to raise an error, on any target: a DLL of 32-bit MinGW, say,
// which no unwinder there could cross. Those frames are the module's own,
// which hold nothing to clean up, and the host services it called, which
// raise errors only where no object of theirs needs destroying (kw.cpp).
//
// Each thread keeps a chain of the calls it has under way, innermost first,
// so an error abandons only the innermost call of its own thread, and calls
// may nest.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#if defined(_WIN32) && defined(__GNUC__)
// The compiler's own jump: the C runtime's longjmp there unwinds the frames
// it leaves, which is what must not happen.
#define ZOR_SETJMP(buffer) __builtin_setjmp(buffer)
#define ZOR_LONGJMP(buffer) __builtin_longjmp(buffer, 1)
using JumpBuffer = void* [5];
#else
// The C library's own, which the sanitizers know how to follow.
#include <csetjmp>
#define ZOR_SETJMP(buffer) setjmp(buffer)
#define ZOR_LONGJMP(buffer) std::longjmp(buffer, 1)
using JumpBuffer = std::jmp_buf;
#endif

#include "zor_host.h"

namespace {

struct CallUnderWay;

thread_local CallUnderWay* tInnermostCall = nullptr;
// The message of the error that abandons the innermost call, handed from
// zorErrMsgTxt to invoke: a copy from malloc, or null when there was no
// memory for one. It lives outside invoke's frame, since a local changed
// between setjmp and the jump back would not be safe to read there, and it
// is a plain pointer, so that no thread has anything of it to destroy.
thread_local char* tMessage = nullptr;

// Set up before setjmp and never changed afterwards, so it is as it was
// when the jump comes back.
struct CallUnderWay {
    CallUnderWay() : outer(tInnermostCall) { tInnermostCall = this; }
    ~CallUnderWay() { tInnermostCall = outer; }
    CallUnderWay(const CallUnderWay&) = delete;
    CallUnderWay& operator=(const CallUnderWay&) = delete;

    JumpBuffer jump;
    CallUnderWay* const outer;
};

}  // namespace

extern "C" void zorErrMsgTxt(const char* message) {
    CallUnderWay* const call = tInnermostCall;
    if (call == nullptr) {
        // Nothing on this thread can take the error: a host would end here.
        std::fprintf(stderr, "zorErrMsgTxt outside a module call: %s\n",
                     message != nullptr ? message : "");
        std::abort();
    }
    // No object of this frame may be alive at the jump, so the message is
    // copied with the C library alone.
    const char* text = message != nullptr ? message : "";
    const std::size_t size = std::strlen(text) + 1;
    tMessage = static_cast<char*>(std::malloc(size));
    if (tMessage != nullptr) std::memcpy(tMessage, text, size);
    ZOR_LONGJMP(call->jump);
}

namespace zor {

std::optional<std::string> invoke(EntryPoint entry, int nlhs, kwHandle* plhs[],
                                  int nrhs, const kwHandle* prhs[]) {
    CallUnderWay call;
    if (ZOR_SETJMP(call.jump) == 0) {
        entry(nlhs, plhs, nrhs, prhs);
        return std::nullopt;
    }
    // Back from zorErrMsgTxt: the module's frames are gone. Out of memory
    // for the copy, the error still ends the call.
    char* const text = std::exchange(tMessage, nullptr);
    if (text == nullptr) return std::string("Out of memory.");
    const std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
    return std::string(text);
}

}  // namespace zor
