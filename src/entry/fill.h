// fill.h - the walk over a call's result, one cursor a field, and the fill
// that visits it by one of its paths.
//
// Once the arguments have passed their checks, a call is described by the
// result's shape, the number of elements n, the time flag and one cursor for
// each field that takes part. The fill visits the n elements once, in
// column-major order, and each cursor moves by 0 or 1 after every element.
#ifndef TEMBRAX_ENTRY_FILL_H
#define TEMBRAX_ENTRY_FILL_H

#include <cstddef>
#include <cstdint>

#include "platform.h"

namespace tembrax::entry {

inline constexpr int kDateFields = 3;
inline constexpr int kDateTimeFields = 6;

// One field of the walk: the value for the current result element, and how
// far to move after it (0 makes one value serve every element).
struct FieldCursor {
    const double* at;
    std::ptrdiff_t advance;
};

// Year, month, day, then hour, minute and second when timeFlag is set.
struct Walk {
    std::int64_t n;
    bool timeFlag;
    FieldCursor field[kDateTimeFields];
};

// The first kFields fields of a walk as a loop over blocks of kBlock
// elements reads them: the block at element i of field k starts at
// at[k] + i * unit[k]. A field that moves with the element is read where it
// is (unit 1); one that serves every element is read from kBlock copies of
// its value here (unit 0), so that every field of a block lies
// contiguously and no block gathers anything.
template <int kFields, int kBlock>
struct BlockFields {
    double copies[kFields][kBlock];
    const double* at[kFields];
    std::ptrdiff_t unit[kFields];

    explicit BlockFields(const Walk& walk) {
        for (int k = 0; k < kFields; ++k) {
            const FieldCursor& f = walk.field[k];
            unit[k] = f.advance;
            at[k] = f.at;
            if (f.advance == 0) {
                for (double& copy : copies[k]) copy = *f.at;
                at[k] = copies[k];
            }
        }
    }
    BlockFields(const BlockFields&) = delete;
    BlockFields& operator=(const BlockFields&) = delete;
};

// Fills out[0..n) with the serial day numbers of the walk, by the fastest
// path this CPU has.
void fill(double* out, const Walk& walk);

// The reference path: one conversion an element, for elements [begin, end).
// Every other path gives the same bits.
void fillScalar(double* out, const Walk& walk, std::int64_t begin, std::int64_t end);

// The portable path, for elements [begin, end): plain C++ for every CPU,
// a shortcut for common dates and the reference for the rest.
void fillPortable(double* out, const Walk& walk, std::int64_t begin, std::int64_t end);

// Whether this build carries the AVX2 path: x86-64 by GCC or Clang, unless
// the build leaves it out (TEMBRAX_VECTOR=OFF defines
// TEMBRAX_NO_VECTOR_PATH). Without it the fill neither asks about the CPU
// nor links the code that asks.
#if TEMBRAX_X86_64_GNU && !defined(TEMBRAX_NO_VECTOR_PATH)
#define TEMBRAX_AVX2_PATH 1
inline constexpr bool kHaveAvx2Path = true;
#else
inline constexpr bool kHaveAvx2Path = false;
#endif

// The AVX2 path, four elements at a time. Call it only where
// cpuHasAvx2() (cpu_features.h) is true. In a build without it, the
// portable path.
void fillAvx2(double* out, const Walk& walk);

// Whether this build carries the AVX-512 path too: wherever it carries the
// AVX2 path, unless the build caps the vector paths at AVX2
// (TEMBRAX_VECTOR=AVX2 defines TEMBRAX_NO_AVX512_PATH).
#if defined(TEMBRAX_AVX2_PATH) && !defined(TEMBRAX_NO_AVX512_PATH)
#define TEMBRAX_AVX512_PATH 1
inline constexpr bool kHaveAvx512Path = true;
#else
inline constexpr bool kHaveAvx512Path = false;
#endif

// The AVX-512 path, eight elements at a time. Call it only where
// cpuHasAvx512() (cpu_features.h) is true. In a build without it, the
// AVX2 path.
void fillAvx512(double* out, const Walk& walk);

}  // namespace tembrax::entry

#endif  // TEMBRAX_ENTRY_FILL_H
