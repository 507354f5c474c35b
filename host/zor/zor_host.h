// zor_host.h - the stand-in host's own side of libzor: calling a module's
// entry point so that zorErrMsgTxt can abandon the call.
#ifndef ZORHOST_ZOR_HOST_H
#define ZORHOST_ZOR_HOST_H

#include <optional>
#include <string>

#include "zor.h"

namespace zor {

using EntryPoint = void (*)(int nlhs, kwHandle* plhs[], int nrhs,
                            const kwHandle* prhs[]);

// Calls entry on this thread. When the module (or a host service it called)
// raises a host error through zorErrMsgTxt, the call is abandoned at that
// point and its message comes back here; a call that returns gives nullopt.
// Calls on different threads are abandoned independently; calls may nest.
// The error jumps straight back here (longjmp) and nothing in between is
// unwound: code that runs inside a call, a host service included, raises an
// error only where none of its frames holds an object with a destructor.
std::optional<std::string> invoke(EntryPoint entry, int nlhs, kwHandle* plhs[],
                                  int nrhs, const kwHandle* prhs[]);

}  // namespace zor

#endif  // ZORHOST_ZOR_HOST_H
