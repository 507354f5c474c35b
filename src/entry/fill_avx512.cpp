// fill_avx512.cpp - the fill eight elements at a time, for CPUs with
// AVX-512F.
//
// Each block of eight result elements goes through
// wholeDaySerialDayNumberX8. A block with a date that it does not settle (a
// fractional or huge day, a fractional or huge year, a month that needs
// carrying into the year, and the like) is handed whole to the AVX2 path,
// which settles what its vector code can and leaves the rest to the
// reference; common whole-day input never takes that branch. The last one
// to seven elements, and in a long call those before the result's first
// 64-byte line, are blocks of their own, loaded and stored under a mask,
// so a call of any length runs on the vector unit throughout.

#include "entry/fill.h"

#include <cstdint>

#include "calendar/serial_day_x8.h"

namespace tembrax::entry {

#if defined(TEMBRAX_AVX512_PATH)

namespace {

constexpr int kLanes = 8;
constexpr __mmask8 kAllLanes = 0xFF;

// The elements [i, i + count) of the walk, by the AVX2 path.
void settleBlock(double* out, const Walk& walk, std::int64_t i, std::int64_t count) {
    Walk part = walk;
    part.n = count;
    // Only the fields the walk has: the time fields of a walk without them
    // are not set.
    const int fields = walk.timeFlag ? kDateTimeFields : kDateFields;
    for (int k = 0; k < fields; ++k) part.field[k].at += i * part.field[k].advance;
    fillAvx2(out + i, part);
}

// Every element of the walk, in blocks of eight. A field that serves every
// element is one vector of its value, read once.
template <bool kTimeFlag>
TEMBRAX_AVX512 void fillWalk(double* out, const Walk& walk) {
    constexpr int kFields = kTimeFlag ? kDateTimeFields : kDateFields;
    const std::int64_t n = walk.n;
    const calendar::MonthTablesX8 table = calendar::monthTablesX8();

    const double* at[kFields];
    bool moves[kFields];
    __m512d fixed[kFields];
    for (int k = 0; k < kFields; ++k) {
        at[k] = walk.field[k].at;
        moves[k] = walk.field[k].advance != 0;
        fixed[k] = moves[k] ? _mm512_setzero_pd() : _mm512_set1_pd(*at[k]);
    }

    // One block of eight, field(k) giving the vector of field k.
    auto convert = [&](auto field, __mmask8* settled) TEMBRAX_AVX512 {
        __m512d e = calendar::wholeDaySerialDayNumberX8(table, field(0), field(1), field(2), settled);
        if constexpr (kTimeFlag) e = calendar::addTimeOfDayX8(e, field(3), field(4), field(5));
        return e;
    };

    // The count (1 to 7) elements from i as one block under a mask, its
    // moving fields read under it; the lanes outside it are neither read
    // nor written, and a masked load touches no memory there, so it cannot
    // fault. Its unsettled dates are handed to the AVX2 path.
    auto partBlock = [&](std::int64_t i, std::int64_t count) TEMBRAX_AVX512 {
        const auto lanes = static_cast<__mmask8>((1u << count) - 1);
        __mmask8 settled;
        const __m512d e = convert(
            [&](int k) TEMBRAX_AVX512 { return moves[k] ? _mm512_maskz_loadu_pd(lanes, at[k] + i) : fixed[k]; },
            &settled);
        _mm512_mask_storeu_pd(out + i, lanes, e);
        if ((settled & lanes) != lanes) settleBlock(out, walk, i, count);
    };

    // In a call of kAlignFrom elements or more, the elements before the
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
    constexpr std::int64_t kAlignFrom = 4096;
    const auto misalign = static_cast<std::int64_t>((reinterpret_cast<std::uintptr_t>(out) / sizeof(double)) % kLanes);
    const std::int64_t head = n >= kAlignFrom ? (kLanes - misalign) % kLanes : 0;
    if (head > 0) partBlock(0, head);

    // The whole blocks, with every field read where it lies when every
    // field moves, the commonest call, so that the loop tests no field.
    auto wholeBlocks = [&](auto load) TEMBRAX_AVX512 {
        std::int64_t i = head;
        for (; i + kLanes <= n; i += kLanes) {
            __mmask8 settled;
            const __m512d e = convert([&](int k) TEMBRAX_AVX512 { return load(k, i); }, &settled);
            _mm512_storeu_pd(out + i, e);
            if (settled != kAllLanes) [[unlikely]]
                settleBlock(out, walk, i, kLanes);
        }
        return i;
    };
    bool everyFieldMoves = true;
    for (int k = 0; k < kFields; ++k) everyFieldMoves &= moves[k];
    const std::int64_t i =
        everyFieldMoves
            ? wholeBlocks([&](int k, std::int64_t at_) TEMBRAX_AVX512 { return _mm512_loadu_pd(at[k] + at_); })
            : wholeBlocks([&](int k, std::int64_t at_) TEMBRAX_AVX512 {
                  return moves[k] ? _mm512_loadu_pd(at[k] + at_) : fixed[k];
              });
    if (i < n) partBlock(i, n - i);
}

}  // namespace

void fillAvx512(double* out, const Walk& walk) {
    if (walk.timeFlag)
        fillWalk<true>(out, walk);
    else
        fillWalk<false>(out, walk);
}

#else  // no AVX-512 path in this build

void fillAvx512(double* out, const Walk& walk) { fillAvx2(out, walk); }

#endif

}  // namespace tembrax::entry
