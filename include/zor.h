/*
 * zor.h - the host's plug-in services and the entry point every module
 * defines.
 *
 * zorErrMsgTxt, exported by the host from libzor, raises a host error with
 * the given message: the module's call is abandoned there and control never
 * comes back to the module. Usable from C and C++.
 */
#ifndef ZOR_H
#define ZOR_H

#include "kw.h"

/* C++, or C11 and later; GCC or Clang outside Windows. */
#if defined(__cplusplus)
#define ZOR_NORETURN [[noreturn]]
#else
#define ZOR_NORETURN _Noreturn
#endif

/* What a module puts on its definition of zorFunction to export it. */
#if defined(_WIN32)
#define ZOR_MODULE_EXPORT __declspec(dllexport)
#else
#define ZOR_MODULE_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

ZOR_NORETURN void zorErrMsgTxt(const char* message);

/*
 * The module's one entry point. The host passes the number of results asked
 * for, the result slots (at least one, whatever nlhs is), the number of
 * arguments and the arguments, which the module only reads.
 */
void zorFunction(int nlhs, kwHandle* plhs[], int nrhs, const kwHandle* prhs[]);

#ifdef __cplusplus
}
#endif

#endif /* ZOR_H */
