// fill.h - the walk over a call's result, one cursor a field, the
// conversions of one and two dates that the fill (fill_paths.h) makes
// itself, and the paths that visit the rest.
//
// Once the arguments have passed their checks, a call is described by the
// result's shape, the number of elements n, the time flag and one cursor for
// each field that takes part. The fill visits the n elements once, in
// column-major order, and each cursor moves by 0 or 1 after every element.
#ifndef TEMBRAX_ENTRY_FILL_H
#define TEMBRAX_ENTRY_FILL_H

#include <cstddef>
#include <cstdint>

#include "calendar/serial_day_common.h"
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

// One date whose fields are at[0] to at[5] (at[2] without the time flag)
// by the shortcut for any day, or by the reference where the date is not
// common: out of line, for the dates the scalar shortcut for whole days
// does not take.
double convertUncommonDate(const double* const* at, bool timeFlag);

// One date by the scalar shortcut for whole days, else by
// convertUncommonDate. Inline, so that a call of one date, the commonest
// call of all, is converted in the entry point itself: no call, no
// registers saved and restored again, no test of the walk's length but
// the one that picked this.
template <typename At>
[[gnu::always_inline]] inline double convertOneDate(bool timeFlag, At at) {
    bool common;
    const double e = calendar::scalarWholeDaySerialDayNumber(*at(0), *at(1), *at(2), &common);
    if (!common) [[unlikely]] {
        const double* fields[kDateTimeFields] = {};
        for (int k = 0; k < (timeFlag ? kDateTimeFields : kDateFields); ++k) fields[k] = at(k);
        return convertUncommonDate(fields, timeFlag);
    }
    return timeFlag ? calendar::addTimeOfDay(e, *at(3), *at(4), *at(5)) : e;
}

// Two dates, at(k, i) giving field k of date i, as convertOneDate
// converts one: their fields read and tested as pairs (wholeDayFieldsX2),
// each then summed in integers. Where either date is not taken, both go to
// convertUncommonDate.
template <typename At>
[[gnu::always_inline]] inline void convertTwoDates(double* out, bool timeFlag, At at) {
    const double* Y[2] = {at(0, 0), at(0, 1)};
    const double* Mo[2] = {at(1, 0), at(1, 1)};
    const double* D[2] = {at(2, 0), at(2, 1)};
    const calendar::WholeDayFieldsX2 f = calendar::wholeDayFieldsX2(Y, Mo, D);
    if (!f.common) [[unlikely]] {
        for (int i = 0; i < 2; ++i) {
            const double* fields[kDateTimeFields] = {};
            for (int k = 0; k < (timeFlag ? kDateTimeFields : kDateFields); ++k) fields[k] = at(k, i);
            out[i] = convertUncommonDate(fields, timeFlag);
        }
        return;
    }
    double e[2];
    for (int i = 0; i < 2; ++i) e[i] = calendar::wholeDaySerialDayOfIntegers(f.y[i], f.month[i], f.day[i]);
    if (timeFlag)
        for (int i = 0; i < 2; ++i) e[i] = calendar::addTimeOfDay(e[i], *at(3, i), *at(4, i), *at(5, i));
    // Both stored after every field is read: with a store to out before
    // the time fields' reads, GCC must allow for out aliasing them and the
    // walk, and tested their cursors even without the time flag.
    out[0] = e[0];
    out[1] = e[1];
}

// The reference: one conversion an element. Every path gives its bits.
void fillScalar(double* out, const Walk& walk);

// The portable path: plain C++ for every CPU, a shortcut for common dates
// and the reference for the rest.
void fillPortable(double* out, const Walk& walk);

// Whether this build carries the AVX2 path: where the vector intrinsics
// are at hand (platform.h), unless the build leaves the vector
// paths out (TEMBRAX_VECTOR=OFF defines TEMBRAX_NO_VECTOR_PATH). Without
// it the fill neither asks about the CPU nor links the code that asks.
#if TEMBRAX_VECTOR_INTRINSICS && !defined(TEMBRAX_NO_VECTOR_PATH)
#define TEMBRAX_AVX2_PATH 1

// The AVX2 path, four elements at a time. Call it only where
// cpuFeatures().avx2 (cpu_features.h) is true.
void fillAvx2(double* out, const Walk& walk);
#endif

// Whether this build carries the AVX-512 path too: wherever it carries the
// AVX2 path, unless the build caps the vector paths at AVX2
// (TEMBRAX_VECTOR=AVX2 defines TEMBRAX_NO_AVX512_PATH).
#if defined(TEMBRAX_AVX2_PATH) && !defined(TEMBRAX_NO_AVX512_PATH)
#define TEMBRAX_AVX512_PATH 1

// The AVX-512 path, eight elements at a time. Call it only where
// cpuFeatures().avx512 (cpu_features.h) is true.
void fillAvx512(double* out, const Walk& walk);
#endif

}  // namespace tembrax::entry

#endif  // TEMBRAX_ENTRY_FILL_H
