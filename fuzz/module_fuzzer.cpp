// module_fuzzer.cpp - zorFunction through the stand-in host, on any
// arguments: 0 to 8 of them, double or text, of any shape (0 x n, n x 0,
// 1 x 1, long rows and columns, shapes whose product passes the host's
// limit) and of any bit patterns.
//
// Every call is checked against the calling rules worked out here, apart
// from the module: either a result of exactly the shape the rules give,
// every element equal bit for bit to the conversion of the fields that the
// cursors pick, or exactly the one message the rules give, slot 0 left as
// the host set it and no array created. A mismatch aborts, which libFuzzer
// reports as a finding.
//
// Input bytes, read front to back (missing bytes read as 0):
//   byte      argument count % 9
//   byte      result count asked for % 4
//   per argument:
//     byte    bit 7: text; the rest % 10 picks the shape (see readShape)
//     ...     the shape's sizes
//     byte    double: 1 + byte % 16 values in a pool, each a style byte
//             (0 raw 8 bytes, 1 int16, 2 int16 and quarters) and its bytes;
//             element e takes pool[e % pool size]
//             text: 1 + byte % 8 characters, when the shape is not empty

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "calendar/serial_day.h"
#include "kw_host.h"
#include "module.h"
#include "zor_host.h"

namespace {

using tembrax::calendar::serialDayNumber;

constexpr char kArgCount[] = "Expect one, three or six input arguments.";
constexpr char kArgDouble[] = "Argument must be double.";
constexpr char kColumns[] = "Single argument should have three or six columns.";
constexpr char kArgsDouble[] = "Arguments must be double.";
constexpr char kTooLarge[] = "Requested array exceeds the maximum array size.";

// Memory stays bounded: the elements of all arguments together, and the
// elements of a result the host is to make. A call whose result would fall
// between kMaxResult and INT_MAX elements is not made; above INT_MAX it is
// the host's error, which needs no memory.
constexpr std::int64_t kMaxArgumentElements = 1 << 18;
constexpr std::int64_t kMaxResult = 1 << 16;
constexpr int kLong = 70000;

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

struct Shape {
    int rows, cols;
};

Shape readShape(Bytes& in, int kind) {
    const auto anyCount = [&in] { return int(in.u32() & 0x7fffffff); };
    switch (kind) {
        case 0: return {0, anyCount()};
        case 1: return {anyCount(), 0};
        case 2: return {1, 1};
        case 3: return {1, 1 + int(in.u32() % kLong)};
        case 4: return {1 + int(in.u32() % kLong), 1};
        case 5: return {1 + in.byte() % 16, 1 + in.byte() % 16};
        case 6: return {in.byte(), 3};
        case 7: return {in.byte(), 6};
        case 8: {  // about the square root of INT_MAX, either way round
            const int side = 46340 + in.byte() % 4;
            return in.byte() % 2 ? Shape{1, side} : Shape{side, 1};
        }
        default:  // half of 2^31 beside 2^16 gives exactly INT_MAX + 1
            return in.byte() % 2 ? Shape{1, 1 << 16} : Shape{1 << 15, 1};
    }
}

double readValue(Bytes& in) {
    switch (in.byte() % 3) {
        case 0: {
            const std::uint64_t bits = in.u64();
            double v;
            std::memcpy(&v, &bits, sizeof v);
            return v;
        }
        case 1: return double(std::int16_t(in.u16()));
        default: return double(std::int16_t(in.u16())) + (in.byte() % 4) * 0.25;
    }
}

struct Argument {
    kw::Array array;
    bool isDouble;
    int rows, cols;
    std::vector<double> values;  // column-major, what the host array holds
};

Argument readArgument(Bytes& in, std::int64_t& budget) {
    const std::uint8_t kind = in.byte();
    Shape shape = readShape(in, (kind & 0x7f) % 10);
    const std::int64_t count = std::int64_t(shape.rows) * shape.cols;
    if (kind & 0x80) {
        const std::string text(count == 0 ? 0 : 1 + in.byte() % 8, 'a');
        const int n = int(text.size());
        return {kw::makeText(text), false, n == 0 ? 0 : 1, n, {}};
    }
    if (count > budget) shape = {1, 1};
    budget -= std::int64_t(shape.rows) * shape.cols;
    std::vector<double> pool(1 + in.byte() % 16);
    for (double& v : pool) v = readValue(in);
    std::vector<double> values(std::size_t(shape.rows) * std::size_t(shape.cols));
    for (std::size_t e = 0; e < values.size(); ++e) values[e] = pool[e % pool.size()];
    return {kw::makeDouble(shape.rows, shape.cols, values), true, shape.rows, shape.cols,
            std::move(values)};
}

// What the call must give: a message, or a result of this shape and values.
struct Expected {
    const char* error = nullptr;
    int rows = 0, cols = 0;
    std::vector<double> values;
};

std::optional<Expected> expectedOutcome(const std::vector<Argument>& args) {
    Expected x;
    const int nargs = int(args.size());
    double f[6] = {0, 0, 0, 0, 0, 0};
    if (nargs == 1) {
        const Argument& m = args[0];
        if (!m.isDouble) return x.error = kArgDouble, x;
        if (m.cols != 3 && m.cols != 6) return x.error = kColumns, x;
        x.rows = m.rows;
        x.cols = 1;
        for (int r = 0; r < m.rows; ++r) {
            for (int k = 0; k < m.cols; ++k) f[k] = m.values[std::size_t(r) + std::size_t(k) * m.rows];
            x.values.push_back(m.cols == 6
                    ? serialDayNumber(f[0], f[1], f[2], f[3], f[4], f[5])
                    : serialDayNumber(f[0], f[1], f[2]));
        }
        return x;
    }
    if (nargs != 3 && nargs != 6) return x.error = kArgCount, x;
    int maxRows = 0, maxCols = 0;
    for (const Argument& a : args) {
        if (a.rows == 0 || a.cols == 0) return x;  // 0 x 0, and nothing after is looked at
        if (!a.isDouble) return x.error = kArgsDouble, x;
        maxRows = std::max(maxRows, a.rows);
        maxCols = std::max(maxCols, a.cols);
    }
    const std::int64_t n = std::int64_t(maxRows) * maxCols;
    if (n > std::numeric_limits<int>::max()) return x.error = kTooLarge, x;
    if (n > kMaxResult) return std::nullopt;
    x.rows = maxRows;
    x.cols = maxCols;
    for (std::int64_t i = 0; i < n; ++i) {
        for (int k = 0; k < nargs; ++k) {
            const Argument& a = args[std::size_t(k)];
            f[k] = a.values[std::int64_t(a.values.size()) == n ? std::size_t(i) : 0];
        }
        x.values.push_back(nargs == 6
                ? serialDayNumber(f[0], f[1], f[2], f[3], f[4], f[5])
                : serialDayNumber(f[0], f[1], f[2]));
    }
    return x;
}

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "module_fuzzer: %s\n", what.c_str());
    std::abort();
}

bool sameValue(double got, double expected) {
    if (expected != expected) return got != got;
    std::uint64_t a, b;
    std::memcpy(&a, &got, sizeof a);
    std::memcpy(&b, &expected, sizeof b);
    return a == b;
}

std::string bitsOf(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    char text[40];
    std::snprintf(text, sizeof text, "%.17g (0x%016llx)", v, static_cast<unsigned long long>(bits));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const zorhost::Module module(TEMBRAX_MODULE_FILE);
    Bytes in(data, size);
    const int nargs = in.byte() % 9;
    const int nlhs = in.byte() % 4;
    std::int64_t budget = kMaxArgumentElements;
    std::vector<Argument> args;
    for (int k = 0; k < nargs; ++k) args.push_back(readArgument(in, budget));
    const std::optional<Expected> expected = expectedOutcome(args);
    if (!expected) return -1;

    std::vector<const kwHandle*> prhs;
    for (const Argument& a : args) prhs.push_back(a.array.get());
    // Slots the host hands over, marked so that any write shows.
    static kwHandle* const kUnset = reinterpret_cast<kwHandle*>(alignof(kwHandle*) * 0x5a5a);
    std::vector<kwHandle*> slots(std::size_t(std::max(nlhs, 1)), kUnset);

    const std::int64_t live = kw::liveArrays();
    kw::CreationLog created;
    const std::optional<std::string> error =
        zor::invoke(module.entry(), nlhs, slots.data(), nargs, prhs.data());
    for (std::size_t s = 1; s < slots.size(); ++s)
        if (slots[s] != kUnset) finding("slot " + std::to_string(s) + " was written");
    for (const Argument& a : args)
        if (a.isDouble && !a.values.empty() &&
            std::memcmp(kwGetPr(a.array.get()), a.values.data(), a.values.size() * sizeof(double)) != 0)
            finding("an argument was written");

    if (expected->error != nullptr) {
        if (!error) finding(std::string("no error, expected '") + expected->error + "'");
        if (*error != expected->error)
            finding("error '" + *error + "', expected '" + expected->error + "'");
        if (slots[0] != kUnset) finding("slot 0 was set by a failed call");
        if (kw::liveArrays() != live) finding("a failed call created an array");
        return 0;
    }
    if (error) finding("error '" + *error + "', expected a result");
    if (slots[0] == kUnset || !created.contains(slots[0])) finding("slot 0 holds no array the call made");
    if (kw::liveArrays() != live + 1) finding("the call made more than its result");
    const kwHandle* r = slots[0];
    if (!kwIsDouble(r)) finding("the result is not double");
    if (kwGetM(r) != expected->rows || kwGetN(r) != expected->cols)
        finding("result " + std::to_string(kwGetM(r)) + "x" + std::to_string(kwGetN(r)) +
                ", expected " + std::to_string(expected->rows) + "x" + std::to_string(expected->cols));
    const double* out = kwGetPr(r);
    for (std::size_t e = 0; e < expected->values.size(); ++e)
        if (!sameValue(out[e], expected->values[e]))
            finding("element " + std::to_string(e) + " is " + bitsOf(out[e]) + ", expected " +
                    bitsOf(expected->values[e]));
    return 0;
}
