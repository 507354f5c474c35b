// platform.h - the one platform test the module makes: x86-64 compiled by
// GCC or Clang, whose target attributes, intrinsics and cpuid.h the AVX2
// path and its CPU check are written with. Elsewhere the module is the
// portable C++ alone.
#ifndef TEMBRAX_PLATFORM_H
#define TEMBRAX_PLATFORM_H

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TEMBRAX_X86_64_GNU 1
#else
#define TEMBRAX_X86_64_GNU 0
#endif

#endif  // TEMBRAX_PLATFORM_H
