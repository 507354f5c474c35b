// fill.cpp - the reference fill, the portable fill, and the choice of path
// for a call.

#include "entry/fill.h"

#include "calendar/serial_day.h"
#include "calendar/serial_day_common.h"
#include "entry/cpu_features.h"

namespace tembrax::entry {

namespace {

// From this many elements on the AVX2 path, CPU check and set-up included,
// is faster than the portable path (bench/call_bench.cpp: at 1 element the
// portable path is 12 ns faster, at 2 and 3 the two are even, at 4 the
// AVX2 path is 10 ns faster).
constexpr std::int64_t kVectorMinimum = 4;

// The cursors of the fields that take part, moved to element begin.
template <int kFields>
struct Cursors {
    const double* at[kFields];
    std::ptrdiff_t advance[kFields];

    Cursors(const Walk& walk, std::int64_t begin) {
        for (int k = 0; k < kFields; ++k) {
            advance[k] = walk.field[k].advance;
            at[k] = walk.field[k].at + begin * advance[k];
        }
    }
    void next() {
        for (int k = 0; k < kFields; ++k) at[k] += advance[k];
    }
};

// One date by the reference, its fields where the cursors point.
template <bool kTimeFlag>
double convertByReference(const double* const* at) {
    double field[kDateTimeFields] = {};
    for (int k = 0; k < (kTimeFlag ? kDateTimeFields : kDateFields); ++k) field[k] = *at[k];
    return calendar::serialDayNumber(field, kTimeFlag);
}

template <bool kTimeFlag>
void fillScalarWalk(double* out, const Walk& walk, std::int64_t begin, std::int64_t end) {
    Cursors<kTimeFlag ? kDateTimeFields : kDateFields> f(walk, begin);
    for (std::int64_t i = begin; i < end; ++i, f.next()) out[i] = convertByReference<kTimeFlag>(f.at);
}

// One date by the shortcut for whole days, else by the shortcut for any
// day, or by the reference where the date is not common.
template <bool kTimeFlag>
double convertOne(const double* const* at) {
    bool common;
    double e = calendar::wholeDaySerialDayNumber(*at[0], *at[1], *at[2], &common);
    if (!common) [[unlikely]] {
        e = calendar::commonSerialDayNumber(*at[0], *at[1], *at[2], &common);
        if (!common) return convertByReference<kTimeFlag>(at);
    }
    if constexpr (kTimeFlag) e = calendar::addTimeOfDay(e, *at[3], *at[4], *at[5]);
    return e;
}

// Blocks of kPortableBlock dates by the shortcut, with no branch inside a
// block: the compiler vectorises the loop over a block wherever the CPU
// has vectors of doubles (SSE2, NEON). The fields are read as BlockFields
// lays them out, and the block is built in a local array, which aliases
// nothing. A block is first converted by the shortcut for whole days,
// which most dates have; a block with a date that it does not take is
// converted again by the shortcut for any day, and one with a date that
// is not common by the reference. The last elements go one by one.
constexpr int kPortableBlock = 8;

// One block of dates, converted as far as the shortcut goes.
struct PortableBlock {
    double value[kPortableBlock];
    bool allCommon;
};

// The block it returns is its own memory, so nothing it writes can alias
// the fields it reads, and the loop over it vectorises. kWholeDays picks
// wholeDaySerialDayNumber, else commonSerialDayNumber.
template <bool kTimeFlag, bool kWholeDays>
PortableBlock commonBlock(const double* Y, const double* Mo, const double* D, const double* h,
                          const double* mi, const double* s) {
    PortableBlock block;
    // Gathered as a number: the vectoriser takes an unsigned reduction,
    // not a boolean one.
    unsigned allCommon = 1;
    for (int j = 0; j < kPortableBlock; ++j) {
        bool common;
        double e = kWholeDays ? calendar::wholeDaySerialDayNumber(Y[j], Mo[j], D[j], &common)
                              : calendar::commonSerialDayNumber(Y[j], Mo[j], D[j], &common);
        if constexpr (kTimeFlag) e = calendar::addTimeOfDay(e, h[j], mi[j], s[j]);
        block.value[j] = e;
        allCommon &= common ? 1u : 0u;
    }
    block.allCommon = allCommon != 0;
    return block;
}

template <bool kTimeFlag, bool kWholeDays>
PortableBlock commonBlockAt(const double* const* at) {
    if constexpr (kTimeFlag)
        return commonBlock<kTimeFlag, kWholeDays>(at[0], at[1], at[2], at[3], at[4], at[5]);
    else
        return commonBlock<kTimeFlag, kWholeDays>(at[0], at[1], at[2], nullptr, nullptr, nullptr);
}

// One block that the shortcut for whole days declined: by the shortcut for
// any day, or by the reference. Kept out of line and called from outside
// the loop over common blocks: a call inside that loop would make the
// compiler keep its constants and cursors in memory (no vector register
// survives a call in the x86-64 System V convention). It is handed a copy
// of the cursors, so that the loop's own never have their address taken.
template <bool kTimeFlag>
[[gnu::noinline]] void fillBlockWithAnyDays(double* out, const Walk& walk, const double* const* at,
                                           std::int64_t i) {
    const PortableBlock anyDays = commonBlockAt<kTimeFlag, false>(at);
    if (anyDays.allCommon) {
        for (int j = 0; j < kPortableBlock; ++j) out[i + j] = anyDays.value[j];
    } else {
        fillScalarWalk<kTimeFlag>(out, walk, i, i + kPortableBlock);
    }
}

// The blocks from begin while a whole block fits; returns where they
// stopped. The inner loop takes blocks for as long as the shortcut for
// whole days takes them, and leaves a declined block to the outer one.
template <bool kTimeFlag>
std::int64_t fillPortableBlocks(double* out, const Walk& walk, std::int64_t begin, std::int64_t end) {
    constexpr int kFields = kTimeFlag ? kDateTimeFields : kDateFields;
    const BlockFields<kFields, kPortableBlock> fields(walk);
    const double* at[kFields];
    std::ptrdiff_t step[kFields];
    for (int k = 0; k < kFields; ++k) {
        at[k] = fields.at[k] + begin * fields.unit[k];
        step[k] = fields.unit[k] * kPortableBlock;
    }

    std::int64_t i = begin;
    while (i + kPortableBlock <= end) {
        for (; i + kPortableBlock <= end; i += kPortableBlock) {
            const PortableBlock wholeDays = commonBlockAt<kTimeFlag, true>(at);
            if (!wholeDays.allCommon) [[unlikely]] break;
            for (int j = 0; j < kPortableBlock; ++j) out[i + j] = wholeDays.value[j];
            for (int k = 0; k < kFields; ++k) at[k] += step[k];
        }
        if (i + kPortableBlock > end) break;
        const double* declined[kFields];
        for (int k = 0; k < kFields; ++k) declined[k] = at[k];
        fillBlockWithAnyDays<kTimeFlag>(out, walk, declined, i);
        i += kPortableBlock;
        for (int k = 0; k < kFields; ++k) at[k] += step[k];
    }
    return i;
}

template <bool kTimeFlag>
void fillPortableWalk(double* out, const Walk& walk, std::int64_t begin, std::int64_t end) {
    if (end - begin >= kPortableBlock) begin = fillPortableBlocks<kTimeFlag>(out, walk, begin, end);
    Cursors<kTimeFlag ? kDateTimeFields : kDateFields> f(walk, begin);
    for (std::int64_t i = begin; i < end; ++i, f.next()) out[i] = convertOne<kTimeFlag>(f.at);
}

}  // namespace

void fillScalar(double* out, const Walk& walk, std::int64_t begin, std::int64_t end) {
    if (walk.timeFlag)
        fillScalarWalk<true>(out, walk, begin, end);
    else
        fillScalarWalk<false>(out, walk, begin, end);
}

void fillPortable(double* out, const Walk& walk, std::int64_t begin, std::int64_t end) {
    if (walk.timeFlag)
        fillPortableWalk<true>(out, walk, begin, end);
    else
        fillPortableWalk<false>(out, walk, begin, end);
}

void fill(double* out, const Walk& walk) {
    // One date, the commonest call of all: converted straight from the
    // fields, each of which holds it first, without setting up a walk.
    if (walk.n == 1) {
        const double* at[kDateTimeFields] = {};
        const int fields = walk.timeFlag ? kDateTimeFields : kDateFields;
        for (int k = 0; k < fields; ++k) at[k] = walk.field[k].at;
        out[0] = walk.timeFlag ? convertOne<true>(at) : convertOne<false>(at);
        return;
    }
    if constexpr (kHaveAvx2Path) {
        if (walk.n >= kVectorMinimum) {
            if constexpr (kHaveAvx512Path) {
                if (cpuHasAvx512()) {
                    fillAvx512(out, walk);
                    return;
                }
            }
            if (cpuHasAvx2()) {
                fillAvx2(out, walk);
                return;
            }
        }
    }
    fillPortable(out, walk, 0, walk.n);
}

}  // namespace tembrax::entry
