// random_dates - date vectors for comparing two builds of the module: the
// worked cases first, then a reproducible stream of random ones that reach
// every corner of the conversion (huge, fractional and non-finite fields,
// raw bit patterns, months past the 32-bit range).
//
//   random_dates csv FIELDS COUNT SEED      CSV lines of FIELDS (3 or 6) values
//   random_dates arrays FIELDS COUNT SEED   FIELDS host literals, one a line: a
//                                           1 x COUNT row or a scalar each
//
// Values print in the fewest digits that read back to the same binary64, so
// the input is the same bits on every platform.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The worked cases, as (Y, Mo, D, h, mi, s); the time fields count only in
// six-field output.
const double kCases[][6] = {
    {2000, 1, 1, 0, 0, 0}, {2000, 12, 31, 0, 0, 0}, {2001, 1, 1, 0, 0, 0},
    {1970, 1, 1, 0, 0, 0}, {9999, 12, 31, 0, 0, 0}, {0, 1, 1, 0, 0, 0},
    {0, 1, 0, 0, 0, 0}, {0, 3, 1, 0, 0, 0}, {1, 1, 1, 0, 0, 0},
    {-1, 1, 1, 0, 0, 0}, {-1, 12, 31, 0, 0, 0}, {2000, 3, 1, 0, 0, 0},
    {2001, 3, 1, 0, 0, 0}, {1900, 3, 1, 0, 0, 0}, {2100, 3, 1, 0, 0, 0},
    {4, 3, 1, 0, 0, 0}, {100, 3, 1, 0, 0, 0}, {400, 3, 1, 0, 0, 0},
    {-4, 3, 1, 0, 0, 0}, {-100, 3, 1, 0, 0, 0}, {-400, 3, 1, 0, 0, 0},
    {4294967396.0, 3, 1, 0, 0, 0}, {4294967396.0, 2, 1, 0, 0, 0},
    {1900, 2, 29, 0, 0, 0}, {2000, 3, 0, 0, 0, 0}, {2001, 1, 0, 0, 0, 0},
    {2001, 1, 366, 0, 0, 0}, {2001, 1, 31.5, 0, 0, 0}, {2001, 1, -730486, 0, 0, 0},
    {2000, 0, 1, 0, 0, 0}, {2000, -0.5, 1, 0, 0, 0}, {2000, kNaN, 1, 0, 0, 0},
    {2000, kInf, 1, 0, 0, 0}, {2000, 2.9, 1, 0, 0, 0}, {2001, 12.99, 1, 0, 0, 0},
    {2000, 13, 1, 0, 0, 0}, {2000, 24, 1, 0, 0, 0}, {2000, 25, 1, 0, 0, 0},
    {2001, 4294967301.0, 1, 0, 0, 0}, {2001, 2147483647, 1, 0, 0, 0},
    {1999.5, 1, 1, 0, 0, 0}, {2000.75, 1, 1, 0, 0, 0}, {-0.5, 1, 1, 0, 0, 0},
    {2000, 1, 1, 12, 0, 0}, {2000, 1, 1, 6, 0, 0}, {2000, 1, 1, 0, 90, 0},
    {2000, 1, 1, 0, 0, 86400}, {0, 1, 0, 6, 0, 0}, {-1, 1, 1, 6, 0, 0},
    {2000, 1, 1, 0, 0, 1}, {2000, 1, 1, 23, 59, 59}, {2000, 1, 1, 25, 0, 0},
    {2000, 1, 1, -1, 0, 0}, {kNaN, 1, 1, 0, 0, 0}, {kInf, 1, 1, 0, 0, 0},
    {-kInf, 1, 1, 0, 0, 0}, {2000, 1, kInf, 0, 0, 0}, {2000, 1, kInf, 0, 0, -kInf},
    {2000, 1, 1, kNaN, kNaN, kNaN},
};

class Fields {
public:
    explicit Fields(std::uint64_t seed) : rng_(seed) {}

    // One field value; k is the field's place (0 year ... 5 second).
    double next(int k) {
        const int kind = static_cast<int>(rng_() % 100);
        if (kind < 55) return ordinary(k);
        if (kind < 70) return std::uniform_real_distribution<double>(-1e5, 1e5)(rng_);
        if (kind < 82) return huge();
        if (kind < 90) return special();
        double raw;
        const std::uint64_t bits = rng_();
        static_assert(sizeof raw == sizeof bits);
        __builtin_memcpy(&raw, &bits, sizeof raw);
        return raw;
    }

    bool oneIn(unsigned n) { return rng_() % n == 0; }
    int below(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

private:
    double ordinary(int k) {
        static const int low[] = {-3000, -2, -40, -2, -5, -5};
        static const int high[] = {12000, 15, 400, 26, 65, 90000};
        const double whole =
            std::uniform_int_distribution<int>(low[k], high[k])(rng_);
        return rng_() % 4 == 0 ? whole + std::uniform_real_distribution<double>(0, 1)(rng_) : whole;
    }

    double huge() {
        switch (rng_() % 5) {
            case 0: return std::ldexp(1.0, 32) + static_cast<double>(rng_() % 2000) - 1000;
            case 1: return std::ldexp(1.0, 63) * (rng_() % 2 ? 1 : -1) + static_cast<double>(rng_() % 5) * 2048;
            case 2: return static_cast<double>(static_cast<std::int32_t>(rng_()));
            case 3: return std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng_),
                                      static_cast<int>(rng_() % 1100) - 60);
            default: return std::ldexp(1.0, static_cast<int>(rng_() % 60)) * (rng_() % 2 ? 1.0 : -1.0);
        }
    }

    double special() {
        static const double values[] = {
            kNaN, kInf, -kInf, 0.0, -0.0, std::numeric_limits<double>::denorm_min(),
            -std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
            -std::numeric_limits<double>::max(), 0.5, -0.5, 1e-300, 4.9e304, 3.1e306,
        };
        return values[rng_() % (sizeof values / sizeof values[0])];
    }

    std::mt19937_64 rng_;
};

void put(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "Inf" : "-Inf";
    } else {
        char text[32];
        out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
    }
}

void write(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

int usage() {
    std::fputs("usage: random_dates csv|arrays FIELDS COUNT SEED\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    if (argc != 5) return usage();
    const std::string mode = argv[1];
    const int fields = std::atoi(argv[2]);
    const long count = std::atol(argv[3]);
    Fields random(std::strtoull(argv[4], nullptr, 10));
    if ((fields != 3 && fields != 6) || count < 1 || (mode != "csv" && mode != "arrays"))
        return usage();

    std::string out;
    if (mode == "csv") {
        for (const auto& c : kCases) {
            for (int k = 0; k < fields; ++k) {
                if (k > 0) out += ',';
                put(out, c[k]);
            }
            out += '\n';
        }
        for (long i = 0; i < count; ++i) {
            for (int k = 0; k < fields; ++k) {
                if (k > 0) out += ',';
                put(out, random.next(k));
            }
            out += '\n';
            if (out.size() > (1u << 20)) {
                write(out);
                out.clear();
            }
        }
    } else {
        // Each field a full row or a scalar, at least one of them a row.
        std::vector<bool> full(static_cast<std::size_t>(fields));
        for (int k = 0; k < fields; ++k) full[k] = !random.oneIn(3);
        full[random.below(fields)] = true;
        for (int k = 0; k < fields; ++k) {
            if (!full[k]) {
                put(out, random.next(k));
            } else {
                out += '[';
                for (long i = 0; i < count; ++i) {
                    if (i > 0) out += ' ';
                    put(out, random.next(k));
                }
                out += ']';
            }
            out += '\n';
        }
    }
    write(out);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
