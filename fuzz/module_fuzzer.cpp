// module_fuzzer.cpp - zorFunction through the stand-in host, on any
// arguments: 0 to 8 of them, double or text, of any shape (0 x n, n x 0,
// 1 x 1, long rows and columns, shapes whose product passes the host's
// limit) and of any bit patterns.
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
//   byte      result count asked for % 4
//   per argument:
//     byte    bit 7: text; the rest % 10 picks the shape (see readShape)
//     ...     the shape's sizes
//     byte    double: 1 + byte % 16 values in a pool, each a style byte
//             (0 raw 8 bytes, 1 int16, 2 int16 and quarters) and its bytes;
//             element e takes pool[e % pool size]
//             text: 1 + byte % 8 characters, when the shape is not empty

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kw_host.h"
#include "support/calling_rules.h"
#include "support/module_call.h"

namespace {

using namespace tembrax::testing;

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
    std::vector<double> values;  // column-major, what a double array holds
};

Argument readArgument(Bytes& in, std::int64_t& budget) {
    const std::uint8_t kind = in.byte();
    Shape shape = readShape(in, (kind & 0x7f) % 10);
    const std::int64_t count = std::int64_t(shape.rows) * shape.cols;
    if (kind & 0x80) {
        const std::string text(count == 0 ? 0 : 1 + in.byte() % 8, 'a');
        return {kw::makeText(text), {}};
    }
    if (count > budget) shape = {1, 1};
    budget -= std::int64_t(shape.rows) * shape.cols;
    std::vector<double> pool(1 + in.byte() % 16);
    for (double& v : pool) v = readValue(in);
    std::vector<double> values(std::size_t(shape.rows) * std::size_t(shape.cols));
    for (std::size_t e = 0; e < values.size(); ++e) values[e] = pool[e % pool.size()];
    return {kw::makeDouble(shape.rows, shape.cols, values), std::move(values)};
}

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "module_fuzzer: %s\n", what.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in(data, size);
    const int nargs = in.byte() % 9;
    const int nlhs = in.byte() % 4;
    std::int64_t budget = kMaxArgumentElements;
    std::vector<Argument> args;
    for (int k = 0; k < nargs; ++k) args.push_back(readArgument(in, budget));
    std::vector<const kwHandle*> prhs;
    for (const Argument& a : args) prhs.push_back(a.array.get());

    const CallPlan plan = planCall(prhs);
    if (!plan.error && plan.elements() > kMaxResult) return -1;
    const Expected expected = expectedOutcome(plan);

    const WatchedCall call = watchedCall(prhs, nlhs);
    for (const Argument& a : args)
        if (!a.values.empty() &&
            std::memcmp(kwGetPr(a.array.get()), a.values.data(), a.values.size() * sizeof(double)) != 0)
            finding("an argument was written");
    if (const std::string wrong = whatIsWrong(call, expected); !wrong.empty()) finding(wrong);
    return 0;
}
