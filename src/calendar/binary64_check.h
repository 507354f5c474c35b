// binary64_check.h - the conversion refuses to build where binary64
// arithmetic is not binary64.
//
// Every product and sum of the conversion is rounded to binary64 before the
// next one. A compiler that keeps intermediates wider (x87 code, which
// holds them in 80 bits) gives other last bits, and through a ceiling whole
// days: 1900 * 0.01 stays above 19 in 80 bits, so 1 March 1900 comes out as
// day 694020 instead of 694021. Such a build is refused here, from what the
// compiler says about its own arithmetic rather than from a guess of the
// processor.
//
// Contraction into fused multiply-add cannot be seen from the source (no
// compiler says whether it contracts); the build turns it off on every
// compiler, and the calendar tests, built for each target with FMA
// available, fail where it is on.
#ifndef TEMBRAX_CALENDAR_BINARY64_CHECK_H
#define TEMBRAX_CALENDAR_BINARY64_CHECK_H

#include <cfloat>

// 0: each type in its own precision. 1: float widened to double, double as
// it is. 2 (x87) widens double too; -1 means the compiler cannot say.
#if !defined(FLT_EVAL_METHOD) || (FLT_EVAL_METHOD != 0 && FLT_EVAL_METHOD != 1)
#error "tembrax needs binary64 arithmetic without wider intermediates, and this compiler \
evaluates double in a wider format (FLT_EVAL_METHOD is not 0 or 1; on 32-bit x86 that is x87 \
code). Compile with SSE2 arithmetic: -msse2 -mfpmath=sse."
#endif

// On 32-bit x86 the double arithmetic must be SSE2's, whatever the compiler
// reports for FLT_EVAL_METHOD.
#if defined(__i386__) && !defined(__SSE2_MATH__)
#error "tembrax needs binary64 arithmetic without wider intermediates, and this 32-bit x86 \
compiler does not use SSE2 for double (x87 code). Compile with SSE2 arithmetic: \
-msse2 -mfpmath=sse."
#endif

#endif  // TEMBRAX_CALENDAR_BINARY64_CHECK_H
