// fill_walker.h - the walk over a call's result in blocks, around the block
// kernel of one fill path.
//
// Every path but the reference converts a fixed number of elements at a
// time. What is the same for all of them is here, once: the choice between
// three fields and six, the fields that serve every element, where the
// blocks lie, the loop over them, and the tail. A kernel says how to
// convert one block, how to settle a block it did not settle, and how to
// convert a part of one. The walker is inlined into the kernel's walk
// (always_inline), so that it is compiled for the kernel's instructions
// there and the kernel's functions are inlined into its loop; with a
// kernel type of its file's own, each instantiation is that file's alone.
//
// A kernel K has:
//   K::walk<kTimeFlag>(out, walk)
//                   walkBlocks<kTimeFlag>(out, walk, K{}), compiled for
//                   the kernel's instructions;
//   K::kBlock       elements a block;
//   K::kBroadcastsFixedFields
//                   whether it broadcasts a field that serves every
//                   element itself (at.moves(k) false), or reads it from a
//                   block of copies (BlockFields);
//   K::kAlignFrom   from this many elements on, the elements before the
//                   result's first block-aligned element go first, as a
//                   part block (0: never);
//   k.block<kTimeFlag>(out, at)
//                   the block at out, field j's elements from at(j); true
//                   where it settled every element;
//   k.settle<kTimeFlag>(out, walk, fields, i)
//                   the block at element i that block did not settle, kept
//                   out of line;
//   k.part<kTimeFlag>(out, walk, i, count)
//                   the count (1 to kBlock - 1) elements at element i, read
//                   through the walk's cursors.
#ifndef TEMBRAX_ENTRY_FILL_WALKER_H
#define TEMBRAX_ENTRY_FILL_WALKER_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "entry/fill.h"

namespace tembrax::entry {

// Field k's cursor, read as two words of its own. The caller has just
// stored the walk word by word; a load of several words at once, as the
// vectoriser would merge these reads, waits until those stores have
// reached the cache instead of taking their values as they leave (it cost
// a call of 64 dates of 6 fields 15 ns). The empty asm keeps each word in
// a register of its own.
inline FieldCursor cursorOf(const Walk& walk, int k) {
    FieldCursor f = walk.field[k];
    __asm__("" : "+r"(f.at), "+r"(f.advance));
    return f;
}

// The first kFields fields of a walk as a loop over blocks of kBlock
// elements reads them: the block at element i of field k starts at
// of(k, i). A field that moves with the element is read where it is; one
// that serves every element is read from kBlock copies of its value here,
// so that every field of a block lies contiguously and no block gathers
// anything.
//
// A kernel that broadcasts such a field's value itself (kCopies false)
// reads it where it is: of(k, i) is then the one value.
//
// Only the copies are made when a walk starts; where a block lies is
// worked out again from the walk by the code that asks, the kernels'
// settle, which runs only for a block that the kernel's block did not
// settle: storing every cursor here too, for that rare code, cost each
// call of 8 dates or more 5 to 12 instructions.
template <int kFields, int kBlock, bool kCopies = true>
struct BlockFields {
    const Walk& walk;
    double copies[kCopies ? kFields : 1][kCopies ? kBlock : 1];

    explicit BlockFields(const Walk& w) : walk(w) {
        if constexpr (kCopies) {
            for (int k = 0; k < kFields; ++k) {
                const FieldCursor f = cursorOf(walk, k);
                if (f.advance == 0)
                    for (double& copy : copies[k]) copy = *f.at;
            }
        }
    }
    BlockFields(const BlockFields&) = delete;
    BlockFields& operator=(const BlockFields&) = delete;

    const double* of(int k, std::int64_t i) const {
        const FieldCursor& f = walk.field[k];
        return f.advance != 0 || !kCopies ? f.at + i * f.advance : copies[k];
    }
};

// Each field's step per element: a constant 1 where every field moves, the
// commonest call, so that one index serves every field; else the fields'
// own.
struct EveryFieldMoves {
    constexpr std::ptrdiff_t operator()(int) const { return 1; }
};
struct FieldUnits {
    const std::ptrdiff_t* unit;
    std::ptrdiff_t operator()(int k) const { return unit[k]; }
};

// Field k's elements of the block at element i.
template <typename Unit>
struct BlockAt {
    const double* const* at;
    Unit unit;
    std::int64_t i;
    const double* operator()(int k) const { return at[k] + i * unit(k); }
    bool moves(int k) const { return unit(k) != 0; }
};

// The whole blocks from element i while they fit; returns where they
// stopped. The inner loop takes blocks for as long as the kernel settles
// them and calls nothing, so that the kernel's constants and the cursors
// stay in registers (no vector register survives a call in the x86-64
// System V convention); a block it does not settle leaves that loop for
// the kernel's settle, out of line. The loop keeps cursors of its own, as
// fields has them but taken from the walk, not read back from fields: the
// kernel's settle takes fields' address, after which a store to the result
// would make the loop read them again.
template <bool kTimeFlag, typename Kernel, int kFields, int kBlock, bool kCopies, typename Units>
[[gnu::always_inline]] inline std::int64_t walkWholeBlocks(double* out, const Walk& walk, const Kernel& kernel,
                                                           const BlockFields<kFields, kBlock, kCopies>& fields,
                                                           std::int64_t i) {
    static_assert(Kernel::kBlock == kBlock);
    const std::int64_t n = walk.n;
    const double* at[kFields];
    std::ptrdiff_t unit[kFields];
    for (int k = 0; k < kFields; ++k) {
        const FieldCursor f = cursorOf(walk, k);
        unit[k] = f.advance;
        at[k] = unit[k] != 0 || !kCopies ? f.at : fields.copies[k];
    }
    Units units;
    if constexpr (std::is_same_v<Units, FieldUnits>) units.unit = unit;
    while (i + kBlock <= n) {
        for (; i + kBlock <= n; i += kBlock)
            if (!kernel.template block<kTimeFlag>(out + i, BlockAt<Units>{at, units, i})) [[unlikely]]
                break;
        if (i + kBlock > n) break;
        kernel.template settle<kTimeFlag>(out, walk, fields, i);
        i += kBlock;
    }
    return i;
}

template <bool kTimeFlag, typename Kernel>
[[gnu::always_inline]] inline void walkBlocks(double* out, const Walk& walk, const Kernel& kernel) {
    constexpr int kFields = kTimeFlag ? kDateTimeFields : kDateFields;
    constexpr int kBlock = Kernel::kBlock;
    const std::int64_t n = walk.n;

    // A call shorter than a block is one part block, which reads the walk
    // itself: setting up the blocks' fields first cost a call of 4 dates
    // of 6 fields on the AVX2 path about 90 of its 650 instructions.
    if (n < kBlock) {
        if (n > 0) kernel.template part<kTimeFlag>(out, walk, 0, n);
        return;
    }
    constexpr bool kCopies = !Kernel::kBroadcastsFixedFields;
    const BlockFields<kFields, kBlock, kCopies> fields(walk);

    // In a call of kAlignFrom elements or more, the elements before the
    // result's first block-aligned element go first, as a part block.
    std::int64_t i = 0;
    if constexpr (Kernel::kAlignFrom > 0) {
        if (n >= Kernel::kAlignFrom) {
            const auto misalign =
                static_cast<std::int64_t>((reinterpret_cast<std::uintptr_t>(out) / sizeof(double)) % kBlock);
            i = (kBlock - misalign) % kBlock;
            if (i > 0) kernel.template part<kTimeFlag>(out, walk, 0, i);
        }
    }
    bool everyFieldMoves = true;
    for (int k = 0; k < kFields; ++k) everyFieldMoves &= cursorOf(walk, k).advance == 1;
    i = everyFieldMoves ? walkWholeBlocks<kTimeFlag, Kernel, kFields, kBlock, kCopies, EveryFieldMoves>(out, walk, kernel, fields, i)
                        : walkWholeBlocks<kTimeFlag, Kernel, kFields, kBlock, kCopies, FieldUnits>(out, walk, kernel, fields, i);
    if (i < n) kernel.template part<kTimeFlag>(out, walk, i, n - i);
}

// Every element of the walk by the kernel, with or without the time
// fields: by the kernel's walk<kTimeFlag>, a function of its own for each,
// compiled for the kernel's instructions, which calls walkBlocks.
template <typename Kernel>
void walkFill(double* out, const Walk& walk) {
    if (walk.timeFlag)
        Kernel::template walk<true>(out, walk);
    else
        Kernel::template walk<false>(out, walk);
}

}  // namespace tembrax::entry

#endif  // TEMBRAX_ENTRY_FILL_WALKER_H
