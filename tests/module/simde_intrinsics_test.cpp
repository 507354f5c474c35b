// simde_intrinsics_test.cpp - the stand-ins that the test build of the
// vector kernels adds to SIMDe (tests/support/simde/x86_intrinsics.h):
// literal cases at the edges of each instruction, the masked loads and
// stores beside a page that faults when touched, and, where this CPU has
// AVX-512, every stand-in against the instruction on the same lanes.

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "simde_intrinsics_native.h"
#include "support/simde/x86_intrinsics.h"

namespace {

namespace native = tembrax::testing::native;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// What the x86 conversions give for NaN and for values that do not fit. It equals INT32_MIN, so it
// is also the correct answer for -2147483648.0.
constexpr std::int32_t kIndefinite = INT32_MIN;

// Puts x in all eight lanes, checks that the lanes agree, and returns lane 0 as the answer for the
// whole vector.
std::int32_t cvttLane(double x) {
    const double in[8] = {x, x, x, x, x, x, x, x};
    std::int32_t out[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_cvttpd_epi32(_mm512_loadu_pd(in)));
    for (int i = 1; i < 8; ++i) EXPECT_EQ(out[i], out[0]);
    return out[0];
}

TEST(SimdeStandIns, TruncationToInt32GivesTheIndefiniteBeyondTheRange) {
    const struct {
        double x;
        // The range applies after truncation: 2147483647.75 becomes 2147483647 and fits, while
        // 2147483648.0 is one too many. On the negative side -2147483648.75 still truncates to
        // INT32_MIN.
        std::int32_t expected;
    } cases[] = {{0.0, 0}, {-0.0, 0}, {2.9, 2}, {-2.9, -2}, {0.5, 0}, {-0.999, 0},
                 {2147483647.0, INT32_MAX}, {2147483647.75, INT32_MAX}, {2147483648.0, kIndefinite},
                 {-2147483648.0, INT32_MIN}, {-2147483648.75, INT32_MIN}, {-2147483649.0, kIndefinite},
                 {kNaN, kIndefinite}, {-kNaN, kIndefinite}, {kInf, kIndefinite}, {-kInf, kIndefinite},
                 {1e300, kIndefinite}, {std::numeric_limits<double>::denorm_min(), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x);
        EXPECT_EQ(cvttLane(c.x), c.expected);
    }
}

// The four-lane truncation, the 32-bit product and the maximum as the
// instructions give them, where C++ or another CPU would answer otherwise.
TEST(SimdeStandIns, FourLaneTruncationProductAndMaximumAreTheInstructions) {
    // In C++ a cast of the first two lanes to int32 would be undefined; the instruction defines
    // them as the indefinite.
    const double in[4] = {kNaN, 2147483648.0, -2147483648.75, -7.9};
    std::int32_t truncated[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(truncated), _mm256_cvttpd_epi32(_mm256_loadu_pd(in)));
    const std::int32_t expectedTruncated[4] = {kIndefinite, kIndefinite, INT32_MIN, -7};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(truncated[i], expectedTruncated[i]) << "lane " << i;

    // Most of these products overflow 32 bits, and the low half is what must remain: 65536 * 65536
    // is 2^32 and leaves 0, 100000 * 100000 is 10^10 and leaves 1410065408.
    const std::int32_t x[8] = {INT32_MIN, INT32_MAX, -3, 65536, 7, 0, -1, 100000};
    const std::int32_t y[8] = {365, 365, 365, 65536, -7, INT32_MIN, INT32_MIN, 100000};
    std::int32_t product[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(product),
                        _mm256_mullo_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y))));
    for (int i = 0; i < 8; ++i) {
        // The product is formed in 64 bits, where two int32s cannot overflow, then cut to its low
        // 32 bits. Comparing as unsigned avoids signed overflow in the expected value.
        const auto low = static_cast<std::uint32_t>(static_cast<std::int64_t>(x[i]) * y[i]);
        EXPECT_EQ(static_cast<std::uint32_t>(product[i]), low) << "lane " << i;
    }

    // The instruction returns its second operand when either one is NaN or both are zeros. So lane
    // 0 gives 1.0, lane 1 gives NaN and lane 2 gives +0.0; swapping the operands would change all
    // three.
    const double a[4] = {kNaN, 1.0, -0.0, 3.0}, b[4] = {1.0, kNaN, 0.0, 2.0};
    double maximum[4];
    _mm256_storeu_pd(maximum, _mm256_max_pd(_mm256_loadu_pd(a), _mm256_loadu_pd(b)));
    EXPECT_EQ(maximum[0], 1.0);
    EXPECT_TRUE(std::isnan(maximum[1]));
    EXPECT_FALSE(std::signbit(maximum[2]));  // the second operand, +0.0
    EXPECT_EQ(maximum[3], 3.0);
}

TEST(SimdeStandIns, Int32sConvertToDoublesExactly) {
    // A double has 53 bits of significand, so any int32 converts without rounding and exact
    // equality is the right check, extremes included.
    const std::int32_t in[8] = {INT32_MIN, INT32_MAX, 0, -1, 1, 123456789, -987654321, 65536};
    double out[8];
    _mm512_storeu_pd(out, _mm512_cvtepi32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in))));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], static_cast<double>(in[i])) << "lane " << i;
}

TEST(SimdeStandIns, MaskedComparisonsKeepOnlyTheLanesUnderTheMask) {
    const std::uint64_t a[8] = {0, 1, 1ull << 63, ~0ull, 1ull << 32, (1ull << 32) - 1, 5, 7};
    const std::uint64_t b[8] = {1, 1, 1, 0, 1ull << 32, 1ull << 32, ~0ull, 6};
    // Unsigned: 2^63 and 2^64 - 1 are large, not negative.
    constexpr unsigned kLess = 0b01100001;
    // The expected value is the full result with the bits outside k cleared. Lanes 0, 5 and 6 are
    // less, so k = 0xA5 leaves lanes 0 and 5, which is 0x21.
    for (const unsigned k : {0xFFu, 0x00u, 0xA5u, 0x01u, 0x60u}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(_mm512_mask_cmplt_epu64_mask(static_cast<__mmask8>(k), _mm512_loadu_si512(a), _mm512_loadu_si512(b)),
                  kLess & k);
    }
    // Ordered and quiet: NaN equals nothing, -0.0 equals +0.0.
    const double x[8] = {1.0, kNaN, -0.0, 2.0, kInf, 3.0, kNaN, 4.0};
    const double y[8] = {1.0, kNaN, 0.0, 2.5, kInf, 3.0, 1.0, 4.0};
    // Bit i stands for lane i: lanes 0, 2, 4, 5 and 7 are equal. Lanes 1 and 6 hold NaN, and lane
    // 3 compares 2.0 with 2.5.
    constexpr unsigned kEqual = 0b10110101;
    for (const unsigned k : {0xFFu, 0x00u, 0x5Au, 0x80u}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(_mm512_mask_cmp_pd_mask(static_cast<__mmask8>(k), _mm512_loadu_pd(x), _mm512_loadu_pd(y), _CMP_EQ_OQ),
                  kEqual & k);
    }
}

// Two pages, the second of which faults when touched: lanes placed so that
// those outside the mask lie in it.
class GuardedPage {
public:
    // A failed mapping leaves base_ null instead of throwing, so a test checks ok() before it asks
    // for a pointer.
    GuardedPage() : size_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
        void* p = mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        base_ = static_cast<char*>(p);
        if (mprotect(base_ + size_, size_, PROT_NONE) != 0) {
            // The destructor skips a null base_, so the pages have to be released here before the
            // pointer is cleared.
            munmap(base_, 2 * size_);
            base_ = nullptr;
        }
    }
    ~GuardedPage() {
        if (base_) munmap(base_, 2 * size_);
    }
    // The object owns its mapping; a copy would unmap the same pages a second time.
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;

    bool ok() const { return base_ != nullptr; }
    // count doubles that end where the faulting page begins.
    double* lastDoubles(int count) const { return reinterpret_cast<double*>(base_ + size_) - count; }

private:
    std::size_t size_;
    char* base_ = nullptr;
};

TEST(SimdeStandIns, MaskedLoadsAndStoresTouchNothingOutsideTheMask) {
    GuardedPage page;
    ASSERT_TRUE(page.ok());
    // With no lanes, p is the first byte of the faulting page and the mask is 0, so even one
    // access would crash the test. With 3 lanes the mask is 0b111 and lanes 3 to 7 lie in that
    // page.
    for (int count = 0; count <= 8; ++count) {
        SCOPED_TRACE(::testing::Message() << count << " lanes");
        const auto k = static_cast<__mmask8>((1u << count) - 1);
        double* p = page.lastDoubles(count);
        for (int i = 0; i < count; ++i) p[i] = 10.0 + i;

        double loaded[8];
        _mm512_storeu_pd(loaded, _mm512_maskz_loadu_pd(k, p));
        // Lanes outside the mask must read as 0.0, not merely go unread.
        for (int i = 0; i < 8; ++i) EXPECT_EQ(loaded[i], i < count ? 10.0 + i : 0.0) << "lane " << i;

        const double values[8] = {-1, -2, -3, -4, -5, -6, -7, -8};
        _mm512_mask_storeu_pd(p, k, _mm512_loadu_pd(values));
        for (int i = 0; i < count; ++i) EXPECT_EQ(p[i], values[i]) << "lane " << i;

        if (count <= 4) {
            // New values, so that the four-lane load cannot pass on what the earlier steps left
            // behind.
            for (int i = 0; i < count; ++i) p[i] = 20.0 + i;
            // Lane i becomes all ones where count > i, and the masked load goes by the top bit of
            // a lane. A count of 2 selects lanes 0 and 1.
            const __m256i inCall = _mm256_cmpgt_epi64(_mm256_set1_epi64x(count), _mm256_setr_epi64x(0, 1, 2, 3));
            double four[4];
            _mm256_storeu_pd(four, _mm256_maskload_pd(p, inCall));
            for (int i = 0; i < 4; ++i) EXPECT_EQ(four[i], i < count ? 20.0 + i : 0.0) << "lane " << i;
        }
    }
    // A mask with gaps leaves the lanes in them as they were.
    double* p = page.lastDoubles(8);
    for (int i = 0; i < 8; ++i) p[i] = 1.0;
    const double values[8] = {-1, -2, -3, -4, -5, -6, -7, -8};
    // All eight lanes are writable here, so this checks values rather than faults. 0xA5 has bits
    // 0, 2, 5 and 7 set; the other four lanes must still hold 1.0.
    _mm512_mask_storeu_pd(p, static_cast<__mmask8>(0xA5), _mm512_loadu_pd(values));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(p[i], (0xA5 >> i) & 1 ? values[i] : 1.0) << "lane " << i;
}

// Random lanes and edge values, stand-in and instruction side by side.
TEST(SimdeStandIns, AgreeWithTheInstructionsOnThisCpu) {
    if (!native::cpuRunsAvx512()) GTEST_SKIP() << "this CPU has no AVX-512 to compare with";
    const double edges[] = {0.0, -0.0, kNaN, kInf, -kInf, 2147483647.5, 2147483648.0, -2147483648.5,
                            -2147483649.0, 1e300, -1e-300, 0.5, -0.5};
    // A fixed seed, so that a failing trial number can be run again.
    std::mt19937_64 rng(32);
    // Three sources in equal shares: the listed edges, raw 64-bit patterns, which bring in NaN
    // payloads, subnormals and huge magnitudes, and values up to 3e9 in size, which fall on both
    // sides of the int32 limits.
    auto value = [&] {
        switch (rng() % 3) {
            case 0: return edges[rng() % std::size(edges)];
            case 1: return std::bit_cast<double>(rng());
            default: return std::uniform_real_distribution<double>(-3e9, 3e9)(rng);
        }
    };
    for (int trial = 0; trial < 2000; ++trial) {
        SCOPED_TRACE(trial);
        double a[8], b[8];
        for (int i = 0; i < 8; ++i) {
            a[i] = value();
            // About a quarter of the lanes are copied from a, since two independent values would
            // seldom be equal and the equality comparison would have little to find.
            b[i] = rng() % 4 == 0 ? a[i] : value();
        }
        const auto k = static_cast<unsigned>(rng() & 0xFF);

        std::int32_t truncated[8], expectedTruncated[8];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(truncated), _mm512_cvttpd_epi32(_mm512_loadu_pd(a)));
        native::cvttpdEpi32(a, expectedTruncated);
        // ASSERT ends the test at the first disagreement, and the trace names the trial.
        ASSERT_EQ(std::memcmp(truncated, expectedTruncated, sizeof truncated), 0);

        double widened[8], expectedWidened[8];
        _mm512_storeu_pd(widened, _mm512_cvtepi32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(truncated))));
        // Both conversions start from the truncated lanes, which have just been shown to match the
        // instruction's.
        native::cvtepi32Pd(truncated, expectedWidened);
        // Comparing bytes is stricter than ==, which would let 0.0 and -0.0 pass as the same.
        ASSERT_EQ(std::memcmp(widened, expectedWidened, sizeof widened), 0);

        // The same bits reread as integers: negative doubles have the top bit set, so a signed
        // comparison would give itself away.
        std::uint64_t x[8], y[8];
        std::memcpy(x, a, sizeof x);
        std::memcpy(y, b, sizeof y);
        ASSERT_EQ(_mm512_mask_cmplt_epu64_mask(static_cast<__mmask8>(k), _mm512_loadu_si512(x), _mm512_loadu_si512(y)),
                  native::maskCmpltEpu64Mask(k, x, y));
        ASSERT_EQ(_mm512_mask_cmp_pd_mask(static_cast<__mmask8>(k), _mm512_loadu_pd(a), _mm512_loadu_pd(b), _CMP_EQ_OQ),
                  native::maskCmpEqOqPdMask(k, a, b));
    }
}

}  // namespace
