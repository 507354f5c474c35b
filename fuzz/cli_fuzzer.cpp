// cli_fuzzer.cpp - zorhost's readers on any bytes: a host literal, a number
// alone, or a CSV file. Each must end in a value or in its own error with a
// message; any other exception, a crash or a hang is a finding.
//
// The first byte picks the reader (% 3: literal, number, CSV); the rest is
// the text. What comes back is checked too: a matrix's shape against its
// element count, and every number read, printed and read again to the same
// bits.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "csv.h"
#include "kw_host.h"
#include "literal.h"
#include "output.h"
#include "support/bits.h"

namespace {

namespace cli = zorhost::cli;
using tembrax::testing::sameBits;

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "cli_fuzzer: %s\n", what.c_str());
    std::abort();
}

// A number printed the shortest way reads back to itself, as a number and
// as a literal.
void expectRoundTrip(double value) {
    const std::string printed = cli::formatNumber(value);
    const std::optional<double> again = cli::parseNumber(printed);
    if (!again || !sameBits(*again, value)) finding("'" + printed + "' does not read back");
    const kw::Array literal = cli::parseLiteral(printed);
    if (kwGetNumberOfElements(literal.get()) != 1 || !sameBits(kwGetPr(literal.get())[0], value))
        finding("literal '" + printed + "' does not read back");
}

void checkArray(const kw::Array& array, bool mustBeDouble) {
    if (array == nullptr) finding("no array");
    const kwHandle* a = array.get();
    const int rows = kwGetM(a), cols = kwGetN(a);
    if (rows < 0 || cols < 0 || std::int64_t(rows) * cols != kwGetNumberOfElements(a))
        finding("shape and element count disagree");
    if (!kwIsDouble(a)) {
        if (mustBeDouble) finding("not a double matrix");
        return;
    }
    const double* values = kwGetPr(a);
    const int n = kwGetNumberOfElements(a);
    if (n > 0 && values == nullptr) finding("no data");
    for (int e = 0; e < n && e < 64; ++e) expectRoundTrip(values[e]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            try {
                checkArray(cli::parseLiteral(text), false);
            } catch (const cli::LiteralError& error) {
                if (std::strlen(error.what()) == 0) finding("a literal error without a message");
            }
            break;
        case 1:
            if (const std::optional<double> value = cli::parseNumber(text)) expectRoundTrip(*value);
            break;
        default:
            try {
                const kw::Array matrix = cli::parseCsv(text, "fuzz.csv");
                checkArray(matrix, true);
            } catch (const cli::InputError& error) {
                if (std::string_view(error.what()).substr(0, 8) != "fuzz.csv")
                    finding(std::string("a CSV error that does not name the file: ") + error.what());
            }
            break;
    }
    return 0;
}
