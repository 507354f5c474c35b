// fill.cpp - the reference fill and the portable fill.

#include "entry/fill.h"

#include <cstddef>

#include "calendar/serial_day.h"
#include "calendar/serial_day_common.h"
#include "entry/fill_walker.h"

namespace tembrax::entry {

namespace {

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

// Blocks of kPortableBlock dates by the shortcut, with no branch inside a
// block: the compiler vectorises the loop over a block wherever the CPU
// has vectors of doubles (SSE2, NEON). The block is built in a local
// array, which aliases nothing. A block is first converted by the shortcut
// for whole days, which most dates have; a block with a date that it does
// not take is converted again by the shortcut for any day, and one with a
// date that is not common by the reference. The last elements go one by
// one.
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

template <bool kTimeFlag, bool kWholeDays, typename At>
PortableBlock commonBlockAt(At at) {
    if constexpr (kTimeFlag)
        return commonBlock<kTimeFlag, kWholeDays>(at(0), at(1), at(2), at(3), at(4), at(5));
    else
        return commonBlock<kTimeFlag, kWholeDays>(at(0), at(1), at(2), nullptr, nullptr, nullptr);
}

// The fields of one block, where a walker's BlockFields has them.
template <typename Fields>
struct FieldsOfBlock {
    const Fields& fields;
    std::int64_t i;
    const double* operator()(int k) const { return fields.of(k, i); }
};

// The portable path's block kernel (fill_walker.h).
struct PortableKernel {
    template <bool kTimeFlag>
    static void walk(double* out, const Walk& walk) {
        walkBlocks<kTimeFlag>(out, walk, PortableKernel{});
    }

    static constexpr int kBlock = kPortableBlock;
    static constexpr bool kBroadcastsFixedFields = false;
    static constexpr std::int64_t kAlignFrom = 0;

    // By the shortcut for whole days, stored only where it takes every
    // date.
    template <bool kTimeFlag, typename At>
    static bool block(double* out, At at) {
        const PortableBlock wholeDays = commonBlockAt<kTimeFlag, true>(at);
        if (!wholeDays.allCommon) return false;
        for (int j = 0; j < kPortableBlock; ++j) out[j] = wholeDays.value[j];
        return true;
    }

    // By the shortcut for any day, or by the reference.
    template <bool kTimeFlag, typename Fields>
    [[gnu::noinline]] static void settle(double* out, const Walk& walk, const Fields& fields, std::int64_t i) {
        const PortableBlock anyDays = commonBlockAt<kTimeFlag, false>(FieldsOfBlock<Fields>{fields, i});
        if (anyDays.allCommon) {
            for (int j = 0; j < kPortableBlock; ++j) out[i + j] = anyDays.value[j];
        } else {
            fillScalarWalk<kTimeFlag>(out, walk, i, i + kPortableBlock);
        }
    }

    template <bool kTimeFlag>
    static void part(double* out, const Walk& walk, std::int64_t i, std::int64_t count) {
        Cursors<kTimeFlag ? kDateTimeFields : kDateFields> f(walk, i);
        for (const std::int64_t end = i + count; i < end; ++i, f.next())
            out[i] = convertOneDate(kTimeFlag, [&f](int k) { return f.at[k]; });
    }
};

}  // namespace

void fillScalar(double* out, const Walk& walk) {
    if (walk.timeFlag)
        fillScalarWalk<true>(out, walk, 0, walk.n);
    else
        fillScalarWalk<false>(out, walk, 0, walk.n);
}

void fillPortable(double* out, const Walk& walk) { walkFill<PortableKernel>(out, walk); }

double convertUncommonDate(const double* const* at, bool timeFlag) {
    bool common;
    double e = calendar::commonSerialDayNumber(*at[0], *at[1], *at[2], &common);
    if (!common) return timeFlag ? convertByReference<true>(at) : convertByReference<false>(at);
    if (timeFlag) e = calendar::addTimeOfDay(e, *at[3], *at[4], *at[5]);
    return e;
}

}  // namespace tembrax::entry
