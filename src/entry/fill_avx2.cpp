// fill_avx2.cpp - the fill four elements at a time, for CPUs with AVX2.
//
// Each block of four result elements goes through serialDayNumberX4. A lane
// that the vector code does not settle (a fractional or huge year, a month
// that needs carrying into the year, and the like) is recomputed on its own
// by serialDayNumber, so the result is the scalar fill's to the last bit;
// common input never takes that branch. A field that serves every element
// (advance 0) is read from four copies of its value on the stack, so no
// block gathers anything.

#include "entry/fill.h"

#include "calendar/serial_day.h"
#include "calendar/serial_day_x4.h"

namespace tembrax::entry {

#if defined(TEMBRAX_HAVE_AVX2_KERNEL)

namespace {

using calendar::serialDayNumber;

constexpr int kLanes = 4;
constexpr int kAllLanesSettled = (1 << kLanes) - 1;

// Element i of field k, as the scalar cursor rules give it.
double fieldAt(const Walk& walk, int k, std::int64_t i) {
    return walk.field[k].at[i * walk.field[k].advance];
}

// The unsettled lanes of the block at i, one conversion each.
void settleLanes(double* out, const Walk& walk, std::int64_t i, int settledLanes) {
    for (int lane = 0; lane < kLanes; ++lane) {
        if (settledLanes & (1 << lane)) continue;
        const std::int64_t at = i + lane;
        out[at] = walk.timeFlag
                      ? serialDayNumber(fieldAt(walk, 0, at), fieldAt(walk, 1, at),
                                        fieldAt(walk, 2, at), fieldAt(walk, 3, at),
                                        fieldAt(walk, 4, at), fieldAt(walk, 5, at))
                      : serialDayNumber(fieldAt(walk, 0, at), fieldAt(walk, 1, at),
                                        fieldAt(walk, 2, at));
    }
}

// Blocks of four from the first element while a whole block fits; returns
// where they stopped. With kMonthFixed the month serves every element and
// fixedMonth is its part of the conversion, common in every lane. Two
// blocks share one test for unsettled lanes, which common input never
// fails.
template <bool kTimeFlag, bool kMonthFixed>
TEMBRAX_AVX2 std::int64_t fillBlocks(double* out, const Walk& walk,
                                     const calendar::MonthTableX4 table,
                                     const calendar::MonthX4 fixedMonth) {
    constexpr int kFields = kTimeFlag ? kDateTimeFields : kDateFields;
    const std::int64_t n = walk.n;

    // Per field: where its next four values are, and how far to move after
    // them (kLanes, or 0 for a field read from four copies of its value).
    double copies[kFields][kLanes];
    const double* at[kFields];
    std::ptrdiff_t step[kFields];
    for (int k = 0; k < kFields; ++k) {
        if (walk.field[k].advance != 0) {
            at[k] = walk.field[k].at;
            step[k] = kLanes;
        } else {
            for (double& copy : copies[k]) copy = *walk.field[k].at;
            at[k] = copies[k];
            step[k] = 0;
        }
    }

    auto block = [&](__m256d* settled) TEMBRAX_AVX2 {
        const calendar::MonthX4 month =
            kMonthFixed ? fixedMonth : calendar::monthX4(table, _mm256_loadu_pd(at[1]));
        __m256d e = calendar::serialDayNumberX4(month, _mm256_loadu_pd(at[0]),
                                                _mm256_loadu_pd(at[2]), settled);
        if constexpr (!kMonthFixed) *settled = _mm256_and_pd(*settled, month.common);
        if constexpr (kTimeFlag)
            e = calendar::addTimeOfDayX4(e, _mm256_loadu_pd(at[3]), _mm256_loadu_pd(at[4]),
                                         _mm256_loadu_pd(at[5]));
        for (int k = 0; k < kFields; ++k) at[k] += step[k];
        return e;
    };
    std::int64_t i = 0;
    for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
        __m256d settled0, settled1;
        const __m256d e0 = block(&settled0);
        const __m256d e1 = block(&settled1);
        _mm256_storeu_pd(out + i, e0);
        _mm256_storeu_pd(out + i + kLanes, e1);
        if (_mm256_movemask_pd(_mm256_and_pd(settled0, settled1)) != kAllLanesSettled) [[unlikely]] {
            settleLanes(out, walk, i, _mm256_movemask_pd(settled0));
            settleLanes(out, walk, i + kLanes, _mm256_movemask_pd(settled1));
        }
    }
    if (i + kLanes <= n) {
        __m256d settled;
        _mm256_storeu_pd(out + i, block(&settled));
        settleLanes(out, walk, i, _mm256_movemask_pd(settled));
        i += kLanes;
    }
    return i;
}

// The blocks, then the last elements one by one. A month that serves every
// element and needs the scalar code sends every element there.
template <bool kTimeFlag>
TEMBRAX_AVX2 void fillWalk(double* out, const Walk& walk) {
    const calendar::MonthTableX4 table = calendar::monthTableX4();
    std::int64_t done = 0;
    if (walk.field[1].advance != 0) {
        done = fillBlocks<kTimeFlag, false>(out, walk, table, calendar::MonthX4{});
    } else {
        const calendar::MonthX4 month = calendar::monthX4(table, _mm256_set1_pd(*walk.field[1].at));
        if (_mm256_movemask_pd(month.common) == kAllLanesSettled)
            done = fillBlocks<kTimeFlag, true>(out, walk, table, month);
    }
    fillScalar(out, walk, done, walk.n);
}

}  // namespace

bool haveAvx2Path() { return true; }

void fillAvx2(double* out, const Walk& walk) {
    if (walk.timeFlag)
        fillWalk<true>(out, walk);
    else
        fillWalk<false>(out, walk);
}

#else  // no AVX2 path in this build

bool haveAvx2Path() { return false; }
void fillAvx2(double* out, const Walk& walk) { fillScalar(out, walk, 0, walk.n); }

#endif

}  // namespace tembrax::entry
