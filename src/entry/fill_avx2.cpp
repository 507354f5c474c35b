// fill_avx2.cpp - the fill four elements at a time, for CPUs with AVX2.
//
// Two blocks of four result elements at a time go through
// wholeDaySerialDayNumbersX4x2, integer arithmetic for whole-day dates of
// years within 2^16 of 0, which settles all eight or none. Two blocks that it
// does not settle go through serialDayNumberX4, the reference's binary64
// operations lane by lane, and a lane that this does not settle either (a
// fractional or huge year, a month that needs carrying into the year, and
// the like) is recomputed on its own by serialDayNumber, so the result is
// the reference fill's to the last bit; common input takes neither branch.
// A field that serves every element (advance 0) is read from four copies of
// its value (BlockFields), so no block gathers anything. The last one to
// seven elements go lane by lane, the last one to three of them as a block
// of their own, loaded and stored under a mask, so a call of any length
// runs on the vector unit throughout.

#include "entry/fill.h"

#include "calendar/serial_day.h"
#include "calendar/serial_day_x4.h"

namespace tembrax::entry {

#if defined(TEMBRAX_AVX2_PATH)

namespace {

constexpr int kLanes = 4;
constexpr int kAllLanesSettled = (1 << kLanes) - 1;

// Element i of field k, as the scalar cursor rules give it.
double fieldAt(const Walk& walk, int k, std::int64_t i) {
    return walk.field[k].at[i * walk.field[k].advance];
}

// The unsettled lanes of the block at i, one conversion each.
void settleLanes(double* out, const Walk& walk, std::int64_t i, int settledLanes) {
    const int fields = walk.timeFlag ? kDateTimeFields : kDateFields;
    for (int lane = 0; lane < kLanes; ++lane) {
        if (settledLanes & (1 << lane)) continue;
        const std::int64_t at = i + lane;
        double field[kDateTimeFields] = {};
        for (int k = 0; k < fields; ++k) field[k] = fieldAt(walk, k, at);
        out[at] = calendar::serialDayNumber(field, walk.timeFlag);
    }
}

// Four values of a field, all of them or those under a mask.
struct WholeLoad {
    TEMBRAX_AVX2 __m256d operator()(const double* p) const { return _mm256_loadu_pd(p); }
};
struct MaskedLoad {
    __m256i lanes;
    TEMBRAX_AVX2 __m256d operator()(const double* p) const { return _mm256_maskload_pd(p, lanes); }
};

// The block at element i, lane by lane, its fields read by load, and in
// *settled the lanes it settles. With kMonthFixed the month serves every
// element and fixedMonth is its part of the conversion, common in every
// lane.
template <bool kTimeFlag, bool kMonthFixed, int kFields, typename Load>
TEMBRAX_AVX2 __m256d blockByLanes(const BlockFields<kFields, kLanes>& fields, const calendar::MonthTableX4& table,
                                  const calendar::MonthX4& fixedMonth, Load load, std::int64_t i,
                                  __m256d* settled) {
    auto field = [&](int k) TEMBRAX_AVX2 { return load(fields.at[k] + i * fields.unit[k]); };
    const calendar::MonthX4 month = kMonthFixed ? fixedMonth : calendar::monthX4(table, field(1));
    __m256d e = calendar::serialDayNumberX4(month, field(0), field(2), settled);
    if constexpr (!kMonthFixed) *settled = _mm256_and_pd(*settled, month.common);
    if constexpr (kTimeFlag) e = calendar::addTimeOfDayX4(e, field(3), field(4), field(5));
    return e;
}

// The two blocks at element i, lane by lane, with one test for unsettled
// lanes, which common input never fails. Kept out of line, so that the
// loop around it keeps its own values in registers.
template <bool kTimeFlag, bool kMonthFixed, int kFields>
[[gnu::noinline]] TEMBRAX_AVX2 void fillTwoBlocksByLanes(double* out, const Walk& walk,
                                                         const BlockFields<kFields, kLanes>& fields,
                                                         const calendar::MonthTableX4& table,
                                                         const calendar::MonthX4& fixedMonth, std::int64_t i) {
    __m256d settled0, settled1;
    const __m256d e0 = blockByLanes<kTimeFlag, kMonthFixed>(fields, table, fixedMonth, WholeLoad{}, i, &settled0);
    const __m256d e1 =
        blockByLanes<kTimeFlag, kMonthFixed>(fields, table, fixedMonth, WholeLoad{}, i + kLanes, &settled1);
    _mm256_storeu_pd(out + i, e0);
    _mm256_storeu_pd(out + i + kLanes, e1);
    if (_mm256_movemask_pd(_mm256_and_pd(settled0, settled1)) != kAllLanesSettled) [[unlikely]] {
        settleLanes(out, walk, i, _mm256_movemask_pd(settled0));
        settleLanes(out, walk, i + kLanes, _mm256_movemask_pd(settled1));
    }
}

// Every element of the walk, in blocks of four. Two blocks at a time go
// through the integer arithmetic for whole-day dates; two that it does not
// settle go lane by lane, and so do the last one to seven elements. Common
// whole-day input takes neither the lanes nor the scalar code.
template <bool kTimeFlag, bool kMonthFixed>
TEMBRAX_AVX2 void fillBlocks(double* out, const Walk& walk, const calendar::MonthTableX4 table,
                             const calendar::MonthX4 fixedMonth) {
    constexpr int kFields = kTimeFlag ? kDateTimeFields : kDateFields;
    const std::int64_t n = walk.n;
    const BlockFields<kFields, kLanes> fields(walk);
    const calendar::WholeDayTableX4 wholeDayTable = calendar::wholeDayTableX4();

    // The blocks of eight while they fit, with unit(k) the step of field k
    // per element: a constant 1 where every field moves, the commonest call,
    // so that one index serves every field; returns where they stopped.
    auto eightAtATime = [&](auto unit) TEMBRAX_AVX2 {
        std::int64_t i = 0;
        for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
            auto field = [&](int k, int b) TEMBRAX_AVX2 {
                return _mm256_loadu_pd(fields.at[k] + (i + b * kLanes) * unit(k));
            };
            const __m256d Y[2] = {field(0, 0), field(0, 1)};
            const __m256d Mo[2] = {field(1, 0), field(1, 1)};
            const __m256d D[2] = {field(2, 0), field(2, 1)};
            __m256d e[2];
            if (calendar::wholeDaySerialDayNumbersX4x2(wholeDayTable, Y, Mo, D, e)) [[likely]] {
                for (int b = 0; b < 2; ++b) {
                    if constexpr (kTimeFlag)
                        e[b] = calendar::addTimeOfDayX4(e[b], field(3, b), field(4, b), field(5, b));
                    _mm256_storeu_pd(out + i + b * kLanes, e[b]);
                }
            } else {
                fillTwoBlocksByLanes<kTimeFlag, kMonthFixed>(out, walk, fields, table, fixedMonth, i);
            }
        }
        return i;
    };
    bool everyFieldMoves = true;
    for (int k = 0; k < kFields; ++k) everyFieldMoves &= fields.unit[k] == 1;
    std::int64_t i = everyFieldMoves ? eightAtATime([](int) { return std::ptrdiff_t{1}; })
                                     : eightAtATime([&](int k) { return fields.unit[k]; });
    if (i + kLanes <= n) {
        __m256d settled;
        _mm256_storeu_pd(out + i, blockByLanes<kTimeFlag, kMonthFixed>(fields, table, fixedMonth, WholeLoad{},
                                                                        i, &settled));
        settleLanes(out, walk, i, _mm256_movemask_pd(settled));
        i += kLanes;
    }
    if (i < n) {
        // The lanes past the end are neither read nor written: a masked
        // load gives 0.0 there and touches no memory, so it cannot fault.
        const int lanes = static_cast<int>(n - i);
        const __m256i inCall = _mm256_cmpgt_epi64(_mm256_set1_epi64x(lanes), _mm256_setr_epi64x(0, 1, 2, 3));
        __m256d settled;
        _mm256_maskstore_pd(out + i, inCall,
                            blockByLanes<kTimeFlag, kMonthFixed>(fields, table, fixedMonth, MaskedLoad{inCall},
                                                                 i, &settled));
        const int pastTheEnd = kAllLanesSettled & ~((1 << lanes) - 1);
        settleLanes(out, walk, i, _mm256_movemask_pd(settled) | pastTheEnd);
    }
}

// A month that serves every element and needs the scalar code (it carries
// into the year) sends every element there.
template <bool kTimeFlag>
TEMBRAX_AVX2 void fillWalk(double* out, const Walk& walk) {
    const calendar::MonthTableX4 table = calendar::monthTableX4();
    if (walk.field[1].advance != 0) {
        fillBlocks<kTimeFlag, false>(out, walk, table, calendar::MonthX4{});
        return;
    }
    const calendar::MonthX4 month = calendar::monthX4(table, _mm256_set1_pd(*walk.field[1].at));
    if (_mm256_movemask_pd(month.common) == kAllLanesSettled)
        fillBlocks<kTimeFlag, true>(out, walk, table, month);
    else
        fillScalar(out, walk, 0, walk.n);
}

// Clears the upper halves of the vector registers for the SSE code that
// runs after the path. Not every way through leaves them clear: GCC calls
// the scalar code of this file (settleLanes) without VZEROUPPER, and so
// returns from a tail call into it with them still set.
TEMBRAX_AVX2 void clearUpperHalves() { _mm256_zeroupper(); }

}  // namespace

void fillAvx2(double* out, const Walk& walk) {
    if (walk.timeFlag)
        fillWalk<true>(out, walk);
    else
        fillWalk<false>(out, walk);
    clearUpperHalves();
}

#else  // no AVX2 path in this build

void fillAvx2(double* out, const Walk& walk) { fillPortable(out, walk, 0, walk.n); }

#endif

}  // namespace tembrax::entry
