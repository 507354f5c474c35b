// fill_avx2.cpp - the fill four elements at a time, for CPUs with AVX2.
//
// Two blocks of four result elements at a time go through
// wholeDaySerialDayNumbersX4x2, integer arithmetic for whole-day dates of
// years within 2^15 of 0, which settles all eight or none. Two blocks that it
// does not settle go through serialDayNumberX4, the reference's binary64
// operations lane by lane, and a lane that this does not settle either (a
// fractional or huge year, a month that needs carrying into the year, and
// the like) is recomputed on its own by serialDayNumber, so the result is
// the reference fill's to the last bit; common input takes neither branch.
// The walk around these blocks is fill_walker.h's. The last one to seven
// elements go lane by lane, the last one to three of them as a block of
// their own, loaded and stored under a mask, so a call of any length runs
// on the vector unit throughout.

#include "entry/fill.h"

#include "calendar/serial_day.h"
#include "calendar/serial_day_x4.h"
#include "entry/fill_walker.h"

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

// One block lane by lane, field(k) giving the vector of field k, and in
// *settled the lanes it settles.
template <bool kTimeFlag, typename Field>
TEMBRAX_AVX2 __m256d blockByLanes(Field field, __m256d* settled) {
    const calendar::MonthX4 month = calendar::monthX4(calendar::monthTableX4(), field(1));
    __m256d e = calendar::serialDayNumberX4(month, field(0), field(2), settled);
    *settled = _mm256_and_pd(*settled, month.common);
    if constexpr (kTimeFlag) e = calendar::addTimeOfDayX4(e, field(3), field(4), field(5));
    return e;
}

// Calls of fewer dates than this read the whole-day constants from their
// table as they use them; longer calls first take them into registers
// (calendar::wholeDayTableX4InMemory says why).
constexpr std::int64_t kTableInRegistersFrom = 16;

// The AVX2 path's block kernel (fill_walker.h): two blocks of four at a
// time. It holds nothing: its tables are constants, which the compiler
// keeps in registers across the loop, or in a short call (kTableInMemory)
// reads from memory where they are used.
template <bool kTableInMemory>
struct Avx2Kernel {
    template <bool kTimeFlag>
    [[gnu::always_inline]] TEMBRAX_AVX2 static void walk(double* out, const Walk& walk) {
        walkBlocks<kTimeFlag>(out, walk, Avx2Kernel{});
    }

    static constexpr int kBlock = 2 * kLanes;
    static constexpr bool kBroadcastsFixedFields = false;
    static constexpr std::int64_t kAlignFrom = 0;

    // The eight by the integer arithmetic for whole-day dates, which
    // settles all of them or none. The second four of a field that serves
    // every element are the rest of its eight copies.
    template <bool kTimeFlag, typename At>
    TEMBRAX_AVX2 bool block(double* out, At at) const {
        auto field = [&](int k, int b) TEMBRAX_AVX2 { return _mm256_loadu_pd(at(k) + b * kLanes); };
        const __m256d Y[2] = {field(0, 0), field(0, 1)};
        const __m256d Mo[2] = {field(1, 0), field(1, 1)};
        const __m256d D[2] = {field(2, 0), field(2, 1)};
        __m256d e[2];
        const calendar::WholeDayTableX4 table =
            kTableInMemory ? calendar::wholeDayTableX4InMemory() : calendar::wholeDayTableX4();
        if (!calendar::wholeDaySerialDayNumbersX4x2(table, Y, Mo, D, e)) return false;
        for (int b = 0; b < 2; ++b) {
            if constexpr (kTimeFlag) e[b] = calendar::addTimeOfDayX4(e[b], field(3, b), field(4, b), field(5, b));
            _mm256_storeu_pd(out + b * kLanes, e[b]);
        }
        return true;
    }

    // The two blocks at element i, lane by lane, with one test for
    // unsettled lanes, which common input never fails.
    template <bool kTimeFlag, typename Fields>
    [[gnu::noinline]] TEMBRAX_AVX2 static void settle(double* out, const Walk& walk, const Fields& fields,
                                                      std::int64_t i) {
        auto fieldAt = [&](std::int64_t at) TEMBRAX_AVX2 {
            return [&fields, at](int k) TEMBRAX_AVX2 { return _mm256_loadu_pd(fields.of(k, at)); };
        };
        __m256d settled0, settled1;
        const __m256d e0 = blockByLanes<kTimeFlag>(fieldAt(i), &settled0);
        const __m256d e1 = blockByLanes<kTimeFlag>(fieldAt(i + kLanes), &settled1);
        _mm256_storeu_pd(out + i, e0);
        _mm256_storeu_pd(out + i + kLanes, e1);
        if (_mm256_movemask_pd(_mm256_and_pd(settled0, settled1)) != kAllLanesSettled) [[unlikely]] {
            settleLanes(out, walk, i, _mm256_movemask_pd(settled0));
            settleLanes(out, walk, i + kLanes, _mm256_movemask_pd(settled1));
        }
    }

    // More than four elements (count) at i as the two blocks of one
    // whole-day pass under masks; false where it does not settle them all.
    // The lanes past the end are neither read nor written: a masked load
    // gives 0.0 there and touches no memory, so it cannot fault, and such a
    // lane's date, year 0, month 0 (January, as month normalisation takes
    // it) and day 0, is one the pass settles, so the elements alone decide.
    // A field that serves every element is broadcast from its one value.
    // For 5 to 7 elements it takes about 150 instructions where two blocks
    // lane by lane take 180; for 1 to 4, more than their one block, and it
    // was slower. Out of line, so that a part of 1 to 4 elements keeps the
    // registers and the code it had without it.
    template <bool kTimeFlag>
    [[gnu::noinline]] TEMBRAX_AVX2 static bool partByPass(double* out, const Walk& walk, std::int64_t i,
                                                          std::int64_t count) {
        const __m256i left = _mm256_set1_epi64x(count);
        const __m256i inCall[2] = {_mm256_cmpgt_epi64(left, _mm256_setr_epi64x(0, 1, 2, 3)),
                                   _mm256_cmpgt_epi64(left, _mm256_setr_epi64x(4, 5, 6, 7))};
        auto field = [&](int k, int b) TEMBRAX_AVX2 {
            const FieldCursor f = walk.field[k];
            return f.advance != 0 ? _mm256_maskload_pd(f.at + i + b * kLanes, inCall[b]) : _mm256_set1_pd(*f.at);
        };
        const __m256d Y[2] = {field(0, 0), field(0, 1)};
        const __m256d Mo[2] = {field(1, 0), field(1, 1)};
        const __m256d D[2] = {field(2, 0), field(2, 1)};
        __m256d e[2];
        if (!calendar::wholeDaySerialDayNumbersX4x2(calendar::wholeDayTableX4InMemory(), Y, Mo, D, e)) [[unlikely]]
            return false;
        for (int b = 0; b < 2; ++b) {
            if constexpr (kTimeFlag) e[b] = calendar::addTimeOfDayX4(e[b], field(3, b), field(4, b), field(5, b));
            _mm256_maskstore_pd(out + i + b * kLanes, inCall[b], e[b]);
        }
        return true;
    }

    // One block of four lane by lane, if that many are left, then the rest
    // as a block of its own under a mask. A field that serves every
    // element is broadcast from its one value. The scalar code is called
    // only for a lane left unsettled: the call alone, with the vector
    // registers saved around it, was a tenth of a call of 4 dates'
    // instructions. More than four elements go by partByPass first.
    template <bool kTimeFlag>
    TEMBRAX_AVX2 static void part(double* out, const Walk& walk, std::int64_t i, std::int64_t count) {
        if (count > kLanes && partByPass<kTimeFlag>(out, walk, i, count)) return;
        auto fieldAt = [&walk](auto load, std::int64_t at) TEMBRAX_AVX2 {
            return [&walk, load, at](int k) TEMBRAX_AVX2 {
                // Read plainly, one field where it is used: no loop here for the
                // vectoriser to merge reads in (cursorOf's concern), and that
                // barrier made GCC pass each cursor through the stack on its way to
                // the load.
                const FieldCursor f = walk.field[k];
                return f.advance != 0 ? load(f.at + at) : _mm256_set1_pd(*f.at);
            };
        };
        if (count >= kLanes) {
            __m256d settled;
            _mm256_storeu_pd(out + i, blockByLanes<kTimeFlag>(fieldAt(WholeLoad{}, i), &settled));
            const int settledLanes = _mm256_movemask_pd(settled);
            if (settledLanes != kAllLanesSettled) [[unlikely]]
                settleLanes(out, walk, i, settledLanes);
            i += kLanes;
            count -= kLanes;
        }
        if (count > 0) {
            // The lanes past the end are neither read nor written: a masked
            // load gives 0.0 there and touches no memory, so it cannot fault.
            const int lanes = static_cast<int>(count);
            const __m256i inCall =
                _mm256_cmpgt_epi64(_mm256_set1_epi64x(lanes), _mm256_setr_epi64x(0, 1, 2, 3));
            __m256d settled;
            _mm256_maskstore_pd(out + i, inCall,
                                blockByLanes<kTimeFlag>(fieldAt(MaskedLoad{inCall}, i), &settled));
            const int pastTheEnd = kAllLanesSettled & ~((1 << lanes) - 1);
            const int settledLanes = _mm256_movemask_pd(settled) | pastTheEnd;
            if (settledLanes != kAllLanesSettled) [[unlikely]]
                settleLanes(out, walk, i, settledLanes);
        }
    }
};

// A month that serves every element and needs the scalar code (it carries
// into the year) sends every element there. The upper halves of the vector
// registers are cleared at the end for the SSE code that runs after the
// path: not every way through leaves them clear, as GCC calls the scalar
// code of this file (settleLanes) without VZEROUPPER, and so returns from a
// tail call into it with them still set.
TEMBRAX_AVX2 void fillWalk(double* out, const Walk& walk) {
    if (walk.field[1].advance == 0) {
        const calendar::MonthX4 month =
            calendar::monthX4(calendar::monthTableX4(), _mm256_set1_pd(*walk.field[1].at));
        if (_mm256_movemask_pd(month.common) != kAllLanesSettled) {
            fillScalar(out, walk);
            return;
        }
    }
    const bool shortCall = walk.n < kTableInRegistersFrom;
    if (walk.timeFlag)
        shortCall ? Avx2Kernel<true>::walk<true>(out, walk) : Avx2Kernel<false>::walk<true>(out, walk);
    else
        shortCall ? Avx2Kernel<true>::walk<false>(out, walk) : Avx2Kernel<false>::walk<false>(out, walk);
    _mm256_zeroupper();
}

}  // namespace

void fillAvx2(double* out, const Walk& walk) { fillWalk(out, walk); }

#endif

}  // namespace tembrax::entry
