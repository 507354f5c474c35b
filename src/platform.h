// platform.h - the test of the machine that the module's vector paths
// need: x86-64 compiled by GCC or Clang, whose target attributes,
// intrinsics and cpuid.h the AVX2 and AVX-512 paths and their CPU checks
// are written with. Elsewhere the module is the portable C++ alone.
//
// The module's four other platform tests are about other things, and stay
// beside what they choose: how the CPU is asked, of Windows or of the C
// library (entry/cpu_features.*); how zorFunction is exported (zor.h, part
// of the host interface); the refusal of x87 arithmetic
// (calendar/binary64_check.h, which the configure also compiles on its
// own); and a warning only GCC gives (calendar/vector_intrinsics.h).
#ifndef TEMBRAX_PLATFORM_H
#define TEMBRAX_PLATFORM_H

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TEMBRAX_X86_64_GNU 1
#else
#define TEMBRAX_X86_64_GNU 0
#endif

// Whether the vector paths' intrinsics are at hand: the compiler's own on
// such a target, or those of the header that TEMBRAX_INTRINSICS_HEADER
// names, which a test build gives to run the vector kernels on any CPU
// (vector_intrinsics.h). The module never names one.
#if TEMBRAX_X86_64_GNU || defined(TEMBRAX_INTRINSICS_HEADER)
#define TEMBRAX_VECTOR_INTRINSICS 1
#else
#define TEMBRAX_VECTOR_INTRINSICS 0
#endif

#endif  // TEMBRAX_PLATFORM_H
