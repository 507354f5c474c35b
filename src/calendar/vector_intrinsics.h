// vector_intrinsics.h - the intrinsics the vector kernels are written with,
// and the target attribute each kernel's functions carry.
//
// In the module they are the compiler's (immintrin.h), and each function of
// a kernel is compiled for its instructions alone by a target attribute,
// never by a flag on its file, so that no inline function shared with the
// other paths is compiled for them. A test build may name another header in
// TEMBRAX_INTRINSICS_HEADER, one that implements the same intrinsics in
// portable C++ (SIMDe's): the kernels are then ordinary code that runs on
// any CPU, and the attributes are empty.
#ifndef TEMBRAX_CALENDAR_VECTOR_INTRINSICS_H
#define TEMBRAX_CALENDAR_VECTOR_INTRINSICS_H

#include "platform.h"

#if defined(TEMBRAX_INTRINSICS_HEADER)

#include TEMBRAX_INTRINSICS_HEADER
#define TEMBRAX_AVX2
#define TEMBRAX_AVX512

#elif TEMBRAX_X86_64_GNU

// GCC 12 takes the intrinsics' deliberately undefined results (a
// conversion's unused upper lanes and the like) for uninitialised values.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#define TEMBRAX_AVX2 __attribute__((target("avx2")))
#define TEMBRAX_AVX512 __attribute__((target("avx512f")))

#endif

#endif  // TEMBRAX_CALENDAR_VECTOR_INTRINSICS_H
