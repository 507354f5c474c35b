// fill.cpp - the reference fill, and the choice of path for a call.

#include "entry/fill.h"

#include "calendar/serial_day.h"
#include "entry/cpu_features.h"

namespace tembrax::entry {

namespace {

// Below this many elements the CPU check may cost more than the vector path
// saves. Under a hypervisor cpuid traps, at about a microsecond a leaf (two
// are asked), while the vector path saves some 12 ns an element.
constexpr std::int64_t kVectorMinimum = 256;

}  // namespace

void fillScalar(double* out, const Walk& walk, std::int64_t begin, std::int64_t end) {
    using calendar::serialDayNumber;
    const FieldCursor* f = walk.field;
    const double* at[kDateTimeFields];
    for (int k = 0; k < kDateTimeFields; ++k)
        at[k] = walk.timeFlag || k < kDateFields ? f[k].at + begin * f[k].advance : nullptr;

    if (walk.timeFlag) {
        for (std::int64_t i = begin; i < end; ++i) {
            out[i] = serialDayNumber(*at[0], *at[1], *at[2], *at[3], *at[4], *at[5]);
            for (int k = 0; k < kDateTimeFields; ++k) at[k] += f[k].advance;
        }
    } else {
        for (std::int64_t i = begin; i < end; ++i) {
            out[i] = serialDayNumber(*at[0], *at[1], *at[2]);
            for (int k = 0; k < kDateFields; ++k) at[k] += f[k].advance;
        }
    }
}

void fill(double* out, const Walk& walk) {
    if (haveAvx2Path() && walk.n >= kVectorMinimum && cpuHasAvx2()) {
        fillAvx2(out, walk);
        return;
    }
    fillScalar(out, walk, 0, walk.n);
}

}  // namespace tembrax::entry
