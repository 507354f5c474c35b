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

#if defined(__cplusplus)
#define ZOR_NORETURN [[noreturn]]
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define ZOR_NORETURN _Noreturn
#elif defined(__GNUC__)
#define ZOR_NORETURN __attribute__((noreturn))
#else
#define ZOR_NORETURN
#endif

/* What a module puts on its definition of zorFunction to export it. */
#if defined(_WIN32)
#define ZOR_MODULE_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#define ZOR_MODULE_EXPORT __attribute__((visibility("default")))
#else
#define ZOR_MODULE_EXPORT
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
