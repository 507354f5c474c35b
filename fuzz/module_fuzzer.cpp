// module_fuzzer.cpp - zorFunction through the stand-in host, on any
// arguments: 0 to 8 of them, double or text, of any shape (0 x n, n x 0,
// 1 x 1, rows, columns and one-matrix tables of up to kLong, shapes whose
// product passes the host's limit) and of any values; in the module as
// built, or in the same module built without its AVX2 path.
//
// Every call is checked against the calling rules as the test support
// works them out apart from the module: either a result of exactly the
// shape the rules give, every element equal bit for bit to the conversion
// of the fields that the cursors pick, or exactly the one message the rules
// give, slot 0 left as the host set it and no array created. A mismatch
// aborts, which libFuzzer reports as a finding.
//
// Input bytes, read front to back (missing bytes read as 0):
//   byte      argument count % 9
//   byte      result count asked for % 4; bit 7: through the module built
//             without its AVX2 path, whose portable path a CPU with AVX2
//             otherwise never takes past 3 elements
//   per argument:
//     byte    bit 7: text; the rest % 12 picks the shape (see readShape)
//     ...     the shape's sizes
//     text:   1 + byte % 8 characters, when the shape is not empty
//     double: byte % (kMaxPool + 1): how many values the bytes give,
//             each a style byte and its bytes (see readValue)
//             byte, the mix: four 2-bit weights for the elements past
//             those values (see ValueSource)
//             u32, the seed of those elements
//
// Speed: an input costs about what its elements cost, so the harness does
// little per element and nothing twice. Each array is made once and the
// call planned before any value is made: a call too large to make, a
// failed one or one cut short by an empty argument reads no values and
// gets none, and a field that does not advance gets only its first. The
// arrays of the huge shapes are made once for all inputs. The harness and
// the test support are not instrumented for coverage (not_steered.txt):
// the module's own branches steer the fuzzer, and the reference conversion
// runs at full speed.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kw_host.h"
#include "module.h"
#include "support/module/calling_rules.h"
#include "support/module/module_call.h"

namespace {

using namespace tembrax::testing;

// Memory and time stay bounded: by the longest row, column or table, which
// holds all of an input's arguments to 8 x 6 x kLong elements (the huge
// shapes aside), and by the elements of a result the host is to make. A
// call whose result would fall between kMaxResult and INT_MAX elements is
// not made; above INT_MAX it is the host's error, which needs no memory.
// kLong reaches well past the length where the fill's vector path starts.
constexpr std::int64_t kMaxResult = 1 << 14;
constexpr int kLong = 5000;
constexpr int kMaxPool = 32;

class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t u16() { return std::uint16_t(byte() | byte() << 8); }
    std::uint32_t u32() { return std::uint32_t(u16()) | std::uint32_t(u16()) << 16; }
    std::uint64_t u64() { return std::uint64_t(u32()) | std::uint64_t(u32()) << 32; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTwo31 = 2147483648.0;

// Values at the edges of what the conversion and its vector path treat
// alike: signed zeros, month and leap-year boundaries, the 32- and 64-bit
// truncation limits, the end of exact integers, the largest, smallest and
// non-finite doubles, and values a rounding step away from a whole number.
constexpr std::array kEdges = {
    0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 2.0, 3.0, 12.0, 13.0, 14.0, 24.0, 25.0, 59.0, 60.0, 61.0,
    3600.0, 86400.0, 1900.0, 2000.0, 2100.0, 2400.0, -4.0, -100.0, -400.0, 1e12,
    kTwo31 - 1, kTwo31, kTwo31 + 1, -kTwo31, -kTwo31 - 1, -kTwo31 - 2, 4294967296.0, 4294967301.0,
    4503599627370496.0, 9007199254740992.0, 9007199254740994.0, 9223372036854775808.0,
    -9223372036854775808.0, 18446744073709551616.0, 1e300, -1e300,
    std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
    std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
    -std::numeric_limits<double>::denorm_min(), kInf, -kInf, kNaN, -kNaN,
    0.9999999999999999, 2.9999999999999996, 12.999999999999998, 13.000000000000002,
    1999.9999999999998, 2000.0000000000002, 1e-300,
};

double edge(std::uint64_t pick) { return kEdges[pick % kEdges.size()]; }

// One value, by a style byte: 0 any 8 bytes, 1 a whole int16, 2 an int16
// and a quarter, 3 an edge value.
double readValue(Bytes& in) {
    switch (in.byte() % 4) {
        case 0: {
            const std::uint64_t bits = in.u64();
            double v;
            std::memcpy(&v, &bits, sizeof v);
            return v;
        }
        case 1: return double(std::int16_t(in.u16()));
        case 2: return double(std::int16_t(in.u16())) + (in.byte() % 4) * 0.25;
        default: return edge(in.byte());
    }
}

struct Shape {
    int rows, cols;
    // Shapes so large that no call with them ever reads a value: it ends in
    // the host's size error or in a column-count error, or is not made.
    // Their arrays are made once and shared by every input (sharedZeros).
    bool huge = false;
};

// A count of 1 to kLong from 16 bits: the top three pick a scale from 64 to
// kLong, each as likely as the others, and the rest a count within it. Most
// long arrays are then a few hundred elements, past where the vector path
// starts, and an input costs about what its elements cost.
int longCount(std::uint16_t v) {
    const int scale = std::min(64 << (v >> 13), kLong);
    return 1 + (v & 0x1fff) % scale;
}

Shape readShape(Bytes& in, int kind) {
    const auto anyCount = [&in] { return int(in.u32() & 0x7fffffff); };
    switch (kind) {
        case 0: return {0, anyCount()};
        case 1: return {anyCount(), 0};
        case 2: return {1, 1};
        case 3: return {1, longCount(in.u16())};
        case 4: return {longCount(in.u16()), 1};
        case 5: return {1 + in.byte() % 16, 1 + in.byte() % 16};
        case 6: return {in.byte(), 3};
        case 7: return {in.byte(), 6};
        case 8: return {longCount(in.u16()), 3};
        case 9: return {longCount(in.u16()), 6};
        case 10: {  // about the square root of INT_MAX, either way round
            const int side = 46340 + in.byte() % 4;
            return in.byte() % 2 ? Shape{1, side, true} : Shape{side, 1, true};
        }
        default:  // half of 2^31 beside 2^16 gives exactly INT_MAX + 1
            return in.byte() % 2 ? Shape{1, 1 << 16, true} : Shape{1 << 15, 1, true};
    }
}

// splitmix64: a small generator of good spread, seeded from the input.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }

private:
    std::uint64_t state_;
};

// A whole number, or a quarter for the seconds, in the usual range of
// field k (year, month, day, hour, minute, second): the lanes the vector
// path settles itself.
double usual(int field, std::uint64_t r) {
    switch (field) {
        case 0: return double(std::int64_t(r % 5001) - 2000);
        case 1: return double(1 + r % 12);
        case 2: return double(r % 32);
        case 3: return double(r % 24);
        case 4: return double(r % 60);
        default: return double(r % 240) * 0.25;
    }
}

// A value moved a little: by one, by one rounding step, scaled, negated,
// or by a year of months.
double nudged(double v, std::uint64_t r) {
    switch (r % 8) {
        case 0: return v + 1;
        case 1: return v - 1;
        case 2: return std::nextafter(v, kInf);
        case 3: return std::nextafter(v, -kInf);
        case 4: return v * 2;
        case 5: return v * 0.5;
        case 6: return -v;
        default: return v + 12;
    }
}

// A number in [0, n), from the low 32 bits of r, without a division.
std::size_t below(std::size_t n, std::uint64_t r) { return std::size_t((r & 0xffffffff) * n >> 32); }

// The values of one double argument. The first elements are the values the
// bytes give, in order, so a short array is exactly what the input says.
// Past them, each element is drawn by the mix, four 2-bit weights: an edge
// value, one of the given values, a usual value of the element's field, or
// a given value nudged. A mix of 0 repeats the given values.
struct ValueSource {
    std::vector<double> given;
    std::uint8_t mix = 0;
    std::uint32_t seed = 0;

    // count elements, segment elements to a field from firstField on: a
    // table's columns, or one field for a whole argument.
    void fill(double* out, std::int64_t count, std::int64_t segment, int firstField,
              std::uint64_t salt) const {
        const std::int64_t head = std::min<std::int64_t>(count, std::int64_t(given.size()));
        std::copy(given.begin(), given.begin() + head, out);
        if (mix == 0) {
            if (given.empty()) return;
            for (std::int64_t e = head, g = 0; e < count; ++e, g = g + 1 == head ? 0 : g + 1) out[e] = out[g];
            return;
        }
        enum Draw : std::uint8_t { kEdge, kGiven, kUsual, kNudged };
        Draw byWeight[12];
        std::size_t total = 0;
        for (int draw = kEdge; draw <= kNudged; ++draw) {
            // Without given values, draws of them are usual values instead.
            const Draw d = given.empty() && (draw == kGiven || draw == kNudged) ? kUsual : Draw(draw);
            for (int w = 0; w < (mix >> 2 * draw & 3); ++w) byWeight[total++] = d;
        }
        Generator g(std::uint64_t(seed) << 8 ^ salt);
        for (std::int64_t start = 0; start < count; start += segment) {
            const int field = firstField + int(start / segment);
            for (std::int64_t e = std::max(start, head); e < std::min(count, start + segment); ++e) {
                const std::uint64_t r = g.next();
                switch (byWeight[below(total, r)]) {
                    case kEdge: out[e] = edge(r >> 32); break;
                    case kGiven: out[e] = given[below(given.size(), r >> 32)]; break;
                    case kUsual: out[e] = usual(field, r >> 32); break;
                    case kNudged: out[e] = nudged(given[below(given.size(), r >> 32)], r); break;
                }
            }
        }
    }
};

// The array of a huge shape, all zeros, made on first use and kept: making
// and zeroing half a megabyte on every input would cost more than the rest
// of the input together.
const kwHandle* sharedZeros(Shape shape) {
    static std::map<std::pair<int, int>, kw::Array> made;
    kw::Array& array = made[{shape.rows, shape.cols}];
    if (!array) array = kw::makeDouble(shape.rows, shape.cols);
    return array.get();
}

struct Argument {
    kw::Array owned;  // null for a shared array
    const kwHandle* array;
    Shape shape;
    ValueSource values;

    std::int64_t count() const { return std::int64_t(shape.rows) * shape.cols; }
};

Argument readArgument(Bytes& in) {
    const std::uint8_t kind = in.byte();
    Shape shape = readShape(in, (kind & 0x7f) % 12);
    if (kind & 0x80) {
        const std::string text(shape.rows == 0 || shape.cols == 0 ? 0 : 1 + in.byte() % 8, 'a');
        kw::Array array = kw::makeText(text);
        const kwHandle* handle = array.get();
        return {std::move(array), handle, shape, {}};
    }
    ValueSource values;
    values.given.resize(in.byte() % (kMaxPool + 1));
    for (double& v : values.given) v = readValue(in);
    values.mix = in.byte();
    values.seed = in.u32();
    if (shape.huge) return {nullptr, sharedZeros(shape), shape, std::move(values)};
    kw::Array array = kw::makeDouble(shape.rows, shape.cols);
    const kwHandle* handle = array.get();
    return {std::move(array), handle, shape, std::move(values)};
}

// The double arguments' values as they were before the call, all in one
// buffer kept from input to input.
std::vector<double>& snapshot() {
    static std::vector<double> values;
    return values;
}

// Whether the values of a huge shape are still all +0.0.
bool stillZero(const double* values, std::size_t count) {
    static const std::vector<double> zeros(std::size_t{1} << 16);
    return count <= zeros.size() && std::memcmp(values, zeros.data(), count * sizeof(double)) == 0;
}

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "module_fuzzer: %s\n", what.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in(data, size);
    const int nargs = in.byte() % 9;
    const std::uint8_t results = in.byte();
    const int nlhs = results % 4;
    static const zorhost::Module portable(TEMBRAX_PORTABLE_MODULE_FILE);
    const zorhost::Module& module = results & 0x80 ? portable : loadedModule();
    std::vector<Argument> args;
    for (int k = 0; k < nargs; ++k) args.push_back(readArgument(in));
    std::vector<const kwHandle*> prhs;
    for (const Argument& a : args) prhs.push_back(a.array);

    const CallPlan plan = planCall(prhs);
    if (!plan.error && plan.elements() > kMaxResult) return -1;

    // The values, only where the call reads them: a failed call and the
    // stop at an empty argument read none, and a field that does not
    // advance reads its first element alone; the rest stay 0.
    std::vector<double>& before = snapshot();
    before.clear();
    for (std::size_t k = 0; k < args.size(); ++k) {
        const Argument& a = args[k];
        double* at = kwGetPr(a.array);
        if (at == nullptr || a.shape.huge) continue;
        if (nargs == 1 && !plan.fields.empty())
            a.values.fill(at, a.count(), a.shape.rows, 0, k);
        else if (k < plan.fields.size())
            a.values.fill(at, plan.fields[k].advance == 0 ? 1 : a.count(), a.count(), int(k), k);
        before.insert(before.end(), at, at + a.count());
    }
    const Expected expected = expectedOutcome(plan);

    const WatchedCall call = watchedCall(prhs, nlhs, module);
    const double* was = before.data();
    for (const Argument& a : args) {
        const double* now = kwGetPr(a.array);
        if (now == nullptr) continue;
        const auto count = std::size_t(a.count());
        if (a.shape.huge ? !stillZero(now, count) : std::memcmp(now, was, count * sizeof(double)) != 0)
            finding("an argument was written");
        if (!a.shape.huge) was += count;
    }
    if (const std::string wrong = whatIsWrong(call, expected); !wrong.empty()) finding(wrong);
    return 0;
}
