// Every fill path against the scalar conversion, bit for bit: the reference
// fill, the chosen fill and every row of the table of paths that this CPU
// runs, driven directly over every tail length, offset and cursor layout,
// then short and long calls through the loaded module in both calling
// forms, where the module picks its path itself.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"
#if TEMBRAX_X86_64_GNU
#include <cpuid.h>
#endif

#include "entry/cpu_features.h"
#include "entry/fill.h"
#include "entry/fill_paths.h"
#include "support/module/bits.h"
#include "support/module/expect.h"

namespace {

using tembrax::entry::Walk;
using namespace tembrax::testing;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTwo31 = 2147483648.0;
constexpr double kTwo32 = 4294967296.0;
constexpr double kTwo51 = 2251799813685248.0;
constexpr double kTwo52 = 4503599627370496.0;
constexpr double kTwo53 = 9007199254740992.0;
constexpr double kTwo63 = 9223372036854775808.0;

double below(double x) { return std::nextafter(x, -kInf); }
double above(double x) { return std::nextafter(x, kInf); }

// Values at the edges of the conversion: signs of zero, the non-finite
// values, the integer-conversion boundaries and their neighbours, the month
// boundaries, and tiny and huge magnitudes.
const std::vector<double>& edgeValues() {
    static const std::vector<double> values = [] {
        std::vector<double> v = {0.0, -0.0, kNaN, -kNaN, kInf, -kInf, 0.5, -0.5, 1.0, -1.0,
                                 2.9, 3.0, 12.0, 12.99, 13.0, 24.0, 25.0,
                                 std::numeric_limits<double>::denorm_min(),
                                 -std::numeric_limits<double>::denorm_min(),
                                 std::numeric_limits<double>::min(), 1e-300, -1e-300,
                                 std::numeric_limits<double>::max(),
                                 -std::numeric_limits<double>::max(), 1e300, -1e300,
                                 std::bit_cast<double>(0x7FF0000000000001ULL)};  // signalling NaN
        for (double edge : {kTwo31, kTwo32, kTwo63, 2147483649.0, kTwo32 + 5, 2147483647.0}) {
            for (double x : {edge, below(edge), above(edge)}) {
                v.push_back(x);
                v.push_back(-x);
            }
        }
        return v;
    }();
    return values;
}

// One field value: mostly ordinary dates (so that whole blocks take the
// vector path), mixed with every kind of unusual value.
double fieldValue(std::mt19937_64& rng, int field) {
    std::uniform_int_distribution<int> kind(0, 9);
    switch (kind(rng)) {
        case 0: {
            const auto& edges = edgeValues();
            return edges[std::uniform_int_distribution<std::size_t>(0, edges.size() - 1)(rng)];
        }
        case 1:
            return std::bit_cast<double>(rng());
        case 2:
            return std::uniform_real_distribution<double>(-1e4, 1e4)(rng);
        case 3:
            return static_cast<double>(std::uniform_int_distribution<int>(-1000000, 1000000)(rng));
        case 4:
            return static_cast<double>(std::uniform_int_distribution<int>(-30, 40)(rng));
        default:
            break;
    }
    switch (field) {
        case 0: return static_cast<double>(std::uniform_int_distribution<int>(-3000, 3000)(rng));
        case 1: return static_cast<double>(std::uniform_int_distribution<int>(1, 12)(rng));
        case 2: return static_cast<double>(std::uniform_int_distribution<int>(0, 32)(rng));
        default: return static_cast<double>(std::uniform_int_distribution<int>(0, 59)(rng));
    }
}

// The conversion of every element the walk's cursors pick, by the calling
// rules' own model of the cursors.
std::vector<double> expectedAlong(const Walk& walk) {
    const int fields = walk.timeFlag ? tembrax::entry::kDateTimeFields : tembrax::entry::kDateFields;
    std::vector<Cursor> cursors;
    for (int k = 0; k < fields; ++k) cursors.push_back({walk.field[k].at, walk.field[k].advance});
    return convertEach(cursors, walk.n);
}

// A walk over fields that sit at a given offset in their buffers, with the
// given advances, and the expected values element by element.
struct Case {
    std::vector<double> buffers[tembrax::entry::kDateTimeFields];
    Walk walk{};
    std::vector<double> expected;
};

Case makeCase(std::mt19937_64& rng, std::int64_t n, bool timeFlag) {
    Case c;
    const int fields = timeFlag ? tembrax::entry::kDateTimeFields : tembrax::entry::kDateFields;
    c.walk = Walk{n, timeFlag, {}};
    for (int k = 0; k < fields; ++k) {
        const bool advances = rng() % 3 != 0;
        const std::size_t offset = rng() % 8;  // any start within a 64-byte line
        std::vector<double>& b = c.buffers[k];
        b.resize(offset + (advances ? static_cast<std::size_t>(n) : 1));
        for (double& x : b) x = fieldValue(rng, k);
        c.walk.field[k] = {b.data() + offset, advances ? 1 : 0};
    }
    c.expected = expectedAlong(c.walk);
    return c;
}

using FillPath = void (*)(double*, const Walk&);

// Runs one path into a guarded output, outOffset elements into its buffer
// (0 to 7: any start within a 64-byte line), and checks every element
// and that nothing outside [0, n) was touched.
void checkPath(FillPath path, const std::string& name, const Case& c, std::size_t outOffset) {
    constexpr double kGuard = -12345.678;
    const std::size_t n = c.expected.size();
    std::vector<double> out(outOffset + n + 4, kGuard);
    path(out.data() + outOffset, c.walk);
    ASSERT_EQ(firstDifference(std::span(out).subspan(outOffset, n), c.expected), "") << name;
    for (std::size_t i = 0; i < outOffset; ++i) ASSERT_EQ(out[i], kGuard) << name << " wrote before";
    for (std::size_t i = outOffset + n; i < out.size(); ++i)
        ASSERT_EQ(out[i], kGuard) << name << " wrote past the end";
}

// Whether the CPU runs a path of the table, as the compiler's start-up code
// reads it, where this build runs the path on the CPU's own instructions:
// also where the operating system does not say so (Wine), so that the path
// is tested wherever it can run. None for a path that needs nothing of the
// CPU (the portable path, and the vector paths built on portable
// intrinsics).
std::optional<bool> compilerSaysCpuRuns(const tembrax::entry::FillPath& path) {
#if TEMBRAX_X86_64_GNU && !defined(TEMBRAX_INTRINSICS_HEADER)
    const std::string name = path.name;
    if (name == "avx512") return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2");
    if (name == "avx2") return static_cast<bool>(__builtin_cpu_supports("avx2"));
#else
    (void)path;
#endif
    return std::nullopt;
}

bool cpuRuns(const tembrax::entry::FillPath& path) {
    return compilerSaysCpuRuns(path).value_or(runsHere(path));
}

std::vector<std::pair<FillPath, std::string>> shippedPaths() {
    std::vector<std::pair<FillPath, std::string>> paths = {{tembrax::entry::fillScalar, "reference"},
                                                           {tembrax::entry::fill, "chosen"}};
    for (const tembrax::entry::FillPath& path : tembrax::entry::kFillPaths)
        if (cpuRuns(path)) paths.emplace_back(path.fill, path.name);
    return paths;
}

// Every path's CPU check against the compiler's, which reads the same
// CPUID bits through the C runtime's start-up code, and each fallback for
// a glibc older than 2.33 likewise.
TEST(Fill, CpuCheckAgreesWithTheCompilersView) {
    std::string notRun;
    for (const tembrax::entry::FillPath& path : tembrax::entry::kFillPaths) {
        SCOPED_TRACE(path.name);
        const std::optional<bool> compilerSays = compilerSaysCpuRuns(path);
        if (!compilerSays) {
            EXPECT_TRUE(runsHere(path));
            continue;
        }
#if defined(_WIN32)
        // A Windows that does not know a feature (Wine among them) says
        // no, and a lesser path serves; it never says yes for a CPU
        // without.
        if (runsHere(path)) EXPECT_TRUE(*compilerSays);
#else
        EXPECT_EQ(runsHere(path), *compilerSays);
#endif
        if (!*compilerSays) notRun += std::string(notRun.empty() ? "" : ", ") + path.name;
    }
#if TEMBRAX_X86_64_GNU && !defined(_WIN32)
    EXPECT_EQ(tembrax::entry::cpuidHasAvx2(), static_cast<bool>(__builtin_cpu_supports("avx2")));
    EXPECT_EQ(tembrax::entry::cpuidHasAvx512(),
              __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2"));
#endif
    // Shown as a skip, so that a run on a CPU without some path's
    // instructions says that the path went untested there.
    if (!notRun.empty()) GTEST_SKIP() << "this CPU does not run these paths, which did not run: " << notRun;
}

// Every length from 0 to 67, twelve walks of each, so that every path meets
// every tail after several whole blocks; then long walks, which stay in each
// path's main loop.
TEST(Fill, EveryPathMatchesTheConversionAtEveryLengthAndOffset) {
    const auto paths = shippedPaths();
    std::mt19937_64 rng(2024);
    for (bool timeFlag : {false, true}) {
        for (std::int64_t n = 0; n <= 67; ++n) {
            for (int trial = 0; trial < 12; ++trial) {
                const Case c = makeCase(rng, n, timeFlag);
                SCOPED_TRACE(::testing::Message() << "n " << n << ", time flag " << timeFlag
                                                  << ", trial " << trial);
                for (const auto& [path, name] : paths) checkPath(path, name, c, rng() % 8);
            }
        }
    }
    std::mt19937_64 longRng(77);
    for (int trial = 0; trial < 40; ++trial) {
        const std::int64_t n = std::uniform_int_distribution<std::int64_t>(1000, 20000)(longRng);
        const bool timeFlag = trial % 2 == 1;
        const Case c = makeCase(longRng, n, timeFlag);
        SCOPED_TRACE(::testing::Message() << "n " << n << ", time flag " << timeFlag);
        for (const auto& [path, name] : paths) checkPath(path, name, c, longRng() % 8);
    }
}

// Years where the vector path reads the leap rule off its products and the
// portable path off its integers: every whole year near zero, near the
// multiples of 400 up to 2^31, about +-2^30 where the portable path hands
// over and at the ends of the 32-bit range, each with a month past
// February.
TEST(Fill, EveryPathKeepsTheLeapRuleAcrossThe32BitYearRange) {
    std::vector<double> years;
    for (int y = -5000; y <= 5000; ++y) years.push_back(y);
    std::mt19937_64 rng(400);
    for (int i = 0; i < 20000; ++i) {
        const double centre = 400.0 * std::uniform_int_distribution<std::int64_t>(-5368709, 5368709)(rng);
        for (int d = -4; d <= 4; d += 2) years.push_back(centre + d * 25);
    }
    // Each side of each edge a run of its own, so that whole blocks of
    // eight lie on it.
    for (double edge : {kTwo31 / 2, kTwo31})
        for (double sign : {1.0, -1.0})
            for (double y = edge - 1000; y <= edge + 200; ++y) years.push_back(sign * y);
    // Where the AVX2 path's integer arithmetic for small years hands over
    // (it takes -32799 to 32736, one year lower past February), and every
    // 97th year far beyond.
    for (double edge : {-32800.0, 32736.0})
        for (double y = edge - 300; y <= edge + 300; ++y) years.push_back(y);
    for (double y = -400000; y <= 400000; y += 97) years.push_back(y);
    // February, whose dates take no leap day of their own year, and March,
    // which does.
    for (const double month : {2.0, 3.0}) {
        const double day = 1.0;
        Case c;
        c.walk = Walk{static_cast<std::int64_t>(years.size()), false,
                      {{years.data(), 1}, {&month, 0}, {&day, 0}}};
        c.expected = expectedAlong(c.walk);
        SCOPED_TRACE(::testing::Message() << "month " << month);
        for (const auto& [path, name] : shippedPaths()) checkPath(path, name, c, 0);
    }
}

// Ordinary dates, each block of eight spoilt in at most one place: a
// fractional or huge day, which the portable path's shortcut for whole days
// declines and its shortcut for any day takes, or a month or year that is
// not common, which only the reference takes. Whatever path a block takes,
// the blocks beside it keep theirs.
TEST(Fill, EveryPathMatchesTheConversionWhereBlocksChangeHands) {
    std::mt19937_64 rng(808);
    const double spoilt[][2] = {{2, 0.5}, {2, -29.75}, {2, 2147483648.0}, {2, -2147483649.0},
                                {2, 1e300}, {2, kNaN}, {1, 13.0}, {1, 2.5}, {0, 0.5},
                                {0, 2147483648.0}};
    for (const bool timeFlag : {false, true}) {
        for (int trial = 0; trial < 200; ++trial) {
            const std::int64_t n = std::uniform_int_distribution<std::int64_t>(8, 80)(rng);
            Case c;
            c.walk = Walk{n, timeFlag, {}};
            const int fields =
                timeFlag ? tembrax::entry::kDateTimeFields : tembrax::entry::kDateFields;
            for (int k = 0; k < fields; ++k) {
                c.buffers[k].resize(static_cast<std::size_t>(n));
                for (double& x : c.buffers[k]) {
                    const int lo[] = {-3000, 1, -40, 0, 0, 0}, hi[] = {3000, 12, 400, 23, 59, 59};
                    x = std::uniform_int_distribution<int>(lo[k], hi[k])(rng);
                }
                c.walk.field[k] = {c.buffers[k].data(), 1};
            }
            for (std::int64_t block = 0; block + 8 <= n; block += 8) {
                if (rng() % 3 == 0) continue;
                const auto& [field, value] = spoilt[rng() % std::size(spoilt)];
                c.buffers[static_cast<int>(field)][block + rng() % 8] = value;
            }
            c.expected = expectedAlong(c.walk);
            SCOPED_TRACE(::testing::Message() << "n " << n << ", time flag " << timeFlag
                                              << ", trial " << trial);
            for (const auto& [path, name] : shippedPaths()) checkPath(path, name, c, rng() % 8);
        }
    }
}

// Fields (field, value) that the integer arithmetic of the vector paths'
// blocks and of the scalar shortcut must decline or take at its very edge:
// the ends of their years and days, subnormal years, months that truncate into the year or
// wrap, days at the ends of the int32 range and beyond 2^53 (where the
// reference's sum and its leap day round twice), signed zeros, and fields
// that a field's low word plus 2^52 + 2^51 alone would mistake: whole
// beyond 2^32, infinite, or fractional below -2^51, where that sum is
// exact.
const std::vector<std::pair<int, double>>& spoilers() {
    static const std::vector<std::pair<int, double>> fields = {
        {0, -32801}, {0, -32800}, {0, -32799}, {0, 32735}, {0, 32736}, {0, 32737}, {0, 2000.5}, {0, -0.0},
        {0, kTwo31}, {0, -kTwo31}, {0, kNaN}, {0, kInf}, {0, -kInf}, {0, 1e17}, {0, kTwo32 + 2000},
        {0, kTwo32 - 32800}, {0, -kTwo51 - 0.5},
        {0, -2147483600}, {0, -2147483599}, {0, 2147483647}, {0, 2147483695}, {0, 2147483696},
        {0, 1073741824}, {0, 1073741825}, {0, -1073741824}, {0, -1073741825},
        {0, std::numeric_limits<double>::denorm_min()}, {0, -std::numeric_limits<double>::denorm_min()},
        {1, 0.5}, {1, -0.5}, {1, 2.999}, {1, 12.999}, {1, 13.0}, {1, -1e9}, {1, kNaN}, {1, kInf},
        {1, -kInf}, {1, -2147483635.0}, {1, -2147483636.0}, {1, -kTwo31}, {1, kTwo32 + 5},
        {2, 0.0}, {2, -0.0}, {2, 0.5}, {2, -400}, {2, 2147483647.0}, {2, -kTwo31}, {2, kTwo31},
        {2, kNaN}, {2, -kInf}, {2, 1e300}, {2, kTwo52 + 1}, {2, kTwo53}, {2, kTwo53 + 2}, {2, -kTwo53},
        {2, -32800}, {2, -32801}, {2, 2147450847}, {2, 2147450848}, {2, kTwo32 - 32801}, {2, kTwo32 + 5},
        {2, -kTwo51 - 0.5}};
    return fields;
}

// Blocks of eight ordinary whole-day dates (leap years past February among
// them) with one date in one lane replaced, at every lane of each of three
// whole blocks of a call, and in each of the five elements after them: the
// vector paths take eight dates at a time by integer arithmetic
// and hand such a block over, the rest of it then converted otherwise.
// The replacements are the spoilers above.
TEST(Fill, EveryPathMatchesTheConversionAtEveryLaneOfAnEightDateBlock) {
    constexpr std::int64_t kN = 29;  // three whole blocks of eight and five more
    const auto& spoilt = spoilers();
    std::mt19937_64 rng(88);
    const auto paths = shippedPaths();
    for (const bool timeFlag : {false, true}) {
        const int fields = timeFlag ? tembrax::entry::kDateTimeFields : tembrax::entry::kDateFields;
        Case base;
        base.walk = Walk{kN, timeFlag, {}};
        for (int k = 0; k < fields; ++k) {
            base.buffers[k].resize(kN);
            for (std::int64_t i = 0; i < kN; ++i) {
                const int lo[] = {1996, 1, 1, 0, 0, 0}, hi[] = {2004, 12, 28, 23, 59, 59};
                base.buffers[k][i] = std::uniform_int_distribution<int>(lo[k], hi[k])(rng);
            }
        }
        for (const auto& [field, value] : spoilt) {
            for (std::int64_t at = 0; at < kN; ++at) {
                Case c = base;
                c.buffers[field][at] = value;
                for (int k = 0; k < fields; ++k) c.walk.field[k] = {c.buffers[k].data(), 1};
                c.expected = expectedAlong(c.walk);
                SCOPED_TRACE(::testing::Message() << "field " << field << " = " << value << " at "
                                                  << at << ", time flag " << timeFlag);
                for (const auto& [path, name] : paths) checkPath(path, name, c, 0);
            }
        }
    }
}

// Calls of one to seven ordinary whole-day dates, one of them spoilt as
// above, at each place: the entry point converts one date, and two as a
// pair, itself, and where either date of a pair is not taken both go the
// slower way; the vector paths take three to seven as one part block,
// and the AVX2 path five to seven by its whole-day pass under masks,
// which hands a part it does not settle to its lanes. Each field's dates
// lie side by side, or, but for the spoilt field, one value serves every
// date.
TEST(Fill, EveryPathMatchesTheConversionOfShortCallsWithOneDateSpoilt) {
    const double ordinary[][tembrax::entry::kDateTimeFields] = {
        {2000, 3, 1, 12, 30, 15}, {1900, 12, 31, 0, 0, 0}, {-4, 2, 29, 23, 59, 59}, {2024, 2, 29, 6, 0, 1},
        {1, 1, 1, 0, 0, 0},       {2100, 3, 1, 18, 45, 0},  {-400, 12, 31, 1, 2, 3}};
    const auto paths = shippedPaths();
    for (const bool timeFlag : {false, true}) {
        const int fields = timeFlag ? tembrax::entry::kDateTimeFields : tembrax::entry::kDateFields;
        for (std::int64_t n = 1; n <= std::ssize(ordinary); ++n) {
            for (const bool sideBySide : {true, false}) {
                for (const auto& [field, value] : spoilers()) {
                    for (std::int64_t at = 0; at < n; ++at) {
                        Case c;
                        c.walk = Walk{n, timeFlag, {}};
                        for (int k = 0; k < fields; ++k) {
                            const bool moves = sideBySide || k == field;
                            for (std::int64_t i = 0; i < (moves ? n : 1); ++i)
                                c.buffers[k].push_back(ordinary[i][k]);
                            if (k == field) c.buffers[k][at] = value;
                            c.walk.field[k] = {c.buffers[k].data(), moves ? 1 : 0};
                        }
                        c.expected = expectedAlong(c.walk);
                        SCOPED_TRACE(::testing::Message() << "n " << n << ", field " << field << " = " << value
                                                          << " at " << at << ", side by side " << sideBySide
                                                          << ", time flag " << timeFlag);
                        for (const auto& [path, name] : paths) checkPath(path, name, c, 0);
                    }
                }
            }
        }
    }
}

// Through the module: short and long calls in both forms, with scalars,
// full arrays and first-element arrays mixed, against the calling rules
// element by element.
TEST(Fill, CallsThroughTheModuleFollowTheCallingRulesInBothForms) {
    std::mt19937_64 rng(9);
    for (int fields : {3, 6}) {
        for (int rows : {1, 2, 3, 4, 5, 7, 8, 9, 15, 17, 1024, 1027, 4099}) {
            SCOPED_TRACE(::testing::Message() << fields << " fields, " << rows << " rows");
            std::vector<double> data(static_cast<std::size_t>(rows) * fields);
            for (int k = 0; k < fields; ++k)
                for (int r = 0; r < rows; ++r) data[r + static_cast<std::size_t>(k) * rows] = fieldValue(rng, k);
            const std::vector<kw::Array> one = argsOf(kw::makeDouble(rows, fields, data));
            EXPECT_TRUE(gives(loadedModule().call(1, handles(one)), expectedOutcome(handles(one))));

            // The same dates as separate 1 x rows arrays, with each field in
            // turn replaced by a scalar or by a too-short array that lends its
            // first element.
            for (int spread = -1; spread < fields; ++spread) {
                SCOPED_TRACE(::testing::Message() << "field " << spread << " spread");
                std::vector<kw::Array> separate;
                for (int k = 0; k < fields; ++k) {
                    const double* column = data.data() + static_cast<std::size_t>(k) * rows;
                    if (k != spread)
                        separate.push_back(kw::makeDouble(1, rows, std::span(column, rows)));
                    else if (k % 2 == 0)
                        separate.push_back(kw::makeScalar(column[0]));
                    else
                        separate.push_back(kw::makeDouble(1, 3, std::vector<double>{column[0], 1.0, 2.0}));
                }
                EXPECT_TRUE(gives(loadedModule().call(1, handles(separate)), expectedOutcome(handles(separate))));
            }
        }
    }
}

#if TEMBRAX_X86_64_GNU
// Whether the CPU and the operating system let XGETBV say which parts of
// the vector registers hold anything but their initial state (ECX = 1).
bool canReadVectorStateInUse() {
    unsigned eax, ebx, ecx, edx;
    if (__get_cpuid_max(0, nullptr) < 0xD) return false;
    __cpuid(1, eax, ebx, ecx, edx);
    if ((ecx & (1u << 27)) == 0) return false;  // OSXSAVE
    __cpuid_count(0xD, 1, eax, ebx, ecx, edx);
    return (eax & (1u << 2)) != 0;
}

std::uint64_t vectorStateInUse() {
    std::uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(1));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}
#endif

// Every path returns with the upper halves of the first sixteen vector
// registers clear (VZEROUPPER), whatever way through it a call took: left
// set, they hold back the SSE instructions that come after it, the
// caller's, the host's or another module's (the floor module's pass took
// three times as long after such a call).
TEST(Fill, EveryPathLeavesTheUpperHalvesOfTheVectorRegistersClear) {
#if TEMBRAX_X86_64_GNU
    if (!canReadVectorStateInUse()) GTEST_SKIP() << "this CPU does not say which vector state is in use";
    // The upper 128 bits of YMM0-15 and the upper 256 of ZMM0-15.
    constexpr std::uint64_t kUpperHalves = (1u << 2) | (1u << 6);
    std::mt19937_64 rng(512);
    for (const auto& [path, name] : shippedPaths()) {
        for (bool timeFlag : {false, true}) {
            for (std::int64_t n : {1, 3, 4, 5, 8, 13, 67, 1000, 4099}) {
                const Case c = makeCase(rng, n, timeFlag);
                std::vector<double> out(static_cast<std::size_t>(n) + 8);
                path(out.data() + rng() % 8, c.walk);
                const std::uint64_t inUse = vectorStateInUse();
                EXPECT_EQ(inUse & kUpperHalves, 0u) << name << ", n " << n << ", time flag " << timeFlag;
            }
        }
    }
#else
    GTEST_SKIP() << "no vector paths on this target";
#endif
}

}  // namespace
