// fill_avx512.cpp - the fill eight elements at a time, for CPUs with
// AVX-512F.
//
// Each block of eight result elements goes through
// wholeDaySerialDayNumberX8. A block with a date that it does not settle (a
// fractional or huge day, a fractional or huge year, a month that needs
// carrying into the year, and the like) is handed whole to the AVX2 path,
// which settles what its vector code can and leaves the rest to the
// reference; common whole-day input never takes that branch. The walk
// around these blocks is fill_walker.h's. The last one to seven elements,
// and in a long call those before the result's first 64-byte line, are
// blocks of their own, loaded and stored under a mask, so a call of any
// length runs on the vector unit throughout.

#include "entry/fill.h"

#include <cstdint>

#include "calendar/serial_day_x8.h"
#include "entry/fill_walker.h"

namespace tembrax::entry {

#if defined(TEMBRAX_AVX512_PATH)

namespace {

constexpr int kLanes = 8;
constexpr __mmask8 kAllLanes = 0xFF;

// The AVX-512 path's block kernel (fill_walker.h).
struct Avx512Kernel {
    template <bool kTimeFlag>
    TEMBRAX_AVX512 static void walk(double* out, const Walk& walk) {
        walkBlocks<kTimeFlag>(out, walk, Avx512Kernel{});
    }

    static constexpr int kBlock = kLanes;

    // In a call of this many elements or more, the elements before the
    // result's first 64-byte line go first as one masked block, so that no
    // 512-bit store straddles two lines: such stores slow a pass over
    // arrays beyond the first-level cache, and a large array from malloc
    // starts 16 bytes into a line. In a large call the argument starts
    // there too, and with a multiple of eight rows so does each of its
    // columns: then no load straddles either. In shorter calls the extra
    // block costs more than it saves. (Measured on an AMD EPYC with
    // AVX-512: whole calls of 65,536 and 2^20 dates of 3 fields, 1.1-1.4 x
    // the floor module with every store straddling, 1.0-1.15 x without;
    // 256 to 1024 dates, about 0.05 x the floor slower with the block.)
    static constexpr bool kBroadcastsFixedFields = true;
    static constexpr std::int64_t kAlignFrom = 4096;

    // One block of eight, field(k) giving the vector of field k. The
    // tables are constants, which the compiler keeps in registers across
    // the loop.
    template <bool kTimeFlag, typename Field>
    TEMBRAX_AVX512 static __m512d convert(Field field, __mmask8* settled) {
        __m512d e = calendar::wholeDaySerialDayNumberX8(calendar::monthTablesX8(), field(0), field(1), field(2),
                                                        settled);
        if constexpr (kTimeFlag) e = calendar::addTimeOfDayX8(e, field(3), field(4), field(5));
        return e;
    }

    template <bool kTimeFlag, typename At>
    TEMBRAX_AVX512 static bool block(double* out, At at) {
        __mmask8 settled;
        const __m512d e = convert<kTimeFlag>(
            [&](int k) TEMBRAX_AVX512 { return at.moves(k) ? _mm512_loadu_pd(at(k)) : _mm512_set1_pd(*at(k)); },
            &settled);
        _mm512_storeu_pd(out, e);
        return settled == kAllLanes;
    }

    // The elements [i, i + count) of the walk, by the AVX2 path.
    template <bool kTimeFlag>
    [[gnu::noinline]] static void byAvx2(double* out, const Walk& walk, std::int64_t i, std::int64_t count) {
        Walk part = walk;
        part.n = count;
        // Only the fields the walk has: the time fields of a walk without
        // them are not set.
        for (int k = 0; k < (kTimeFlag ? kDateTimeFields : kDateFields); ++k)
            part.field[k].at += i * part.field[k].advance;
        fillAvx2(out + i, part);
    }

    template <bool kTimeFlag, typename Fields>
    static void settle(double* out, const Walk& walk, const Fields&, std::int64_t i) {
        byAvx2<kTimeFlag>(out, walk, i, kLanes);
    }

    // The count elements from i as one block under a mask, its fields read
    // under it; the lanes outside it are neither read nor written, and a
    // masked load touches no memory there, so it cannot fault. Its
    // unsettled dates are handed to the AVX2 path.
    template <bool kTimeFlag>
    TEMBRAX_AVX512 static void part(double* out, const Walk& walk, std::int64_t i, std::int64_t count) {
        const auto lanes = static_cast<__mmask8>((1u << count) - 1);
        __mmask8 settled;
        const __m512d e = convert<kTimeFlag>(
            [&](int k) TEMBRAX_AVX512 {
                // Read plainly, one field where it is used: no loop here for the
                // vectoriser to merge reads in (cursorOf's concern), and that
                // barrier made GCC pass each cursor through the stack on its way to
                // the load.
                const FieldCursor f = walk.field[k];
                return f.advance != 0 ? _mm512_maskz_loadu_pd(lanes, f.at + i) : _mm512_set1_pd(*f.at);
            },
            &settled);
        _mm512_mask_storeu_pd(out + i, lanes, e);
        if ((settled & lanes) != lanes) byAvx2<kTimeFlag>(out, walk, i, count);
    }
};

}  // namespace

void fillAvx512(double* out, const Walk& walk) { walkFill<Avx512Kernel>(out, walk); }

#endif

}  // namespace tembrax::entry
