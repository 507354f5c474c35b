// cli_fuzzer.cpp - zorhost's readers on any bytes: a host literal, a number
// or a date alone, or a CSV file. Each must end in a value or in its own
// error with a message; any other exception, a crash or a hang is a finding.
//
// The first byte picks the reader (% 4: literal, number and date, CSV, CSV
// with options); for the options, the second byte picks them. The rest is
// the text. What comes back is checked too: a matrix's shape against its
// element count, every number read, printed and read again to the same
// bits, and every echo of the text short.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "csv.h"
#include "day_lines.h"
#include "whole_csv.h"
#include "kw_host.h"
#include "literal.h"
#include "number.h"
#include "output.h"
#include "support/module/bits.h"
#include "text.h"

namespace {

namespace cli = zorhost::cli;
using tembrax::testing::sameBits;

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "cli_fuzzer: %s\n", what.c_str());
    std::abort();
}

// A run of results printed a line each, whole days in lanes, gives the
// lines formatNumber gives: the value in a run of its own, and among days.
void expectLines(double value) {
    constexpr std::size_t kRun = 9;
    double same[kRun], among[kRun];
    std::string expected, amongExpected;
    for (std::size_t i = 0; i < kRun; ++i) {
        same[i] = value;
        among[i] = i == 3 ? value : double(730486 + 1001 * i);
        expected += cli::formatNumber(same[i]) + '\n';
        amongExpected += cli::formatNumber(among[i]) + '\n';
    }
    char text[kRun * (cli::kNumberChars + 1)];
    if (std::string(text, cli::formatResultLines(same, kRun, text)) != expected)
        finding("a run of " + cli::formatNumber(value) + " printed otherwise");
    if (std::string(text, cli::formatResultLines(among, kRun, text)) != amongExpected)
        finding(cli::formatNumber(value) + " among days printed otherwise");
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
    expectLines(value);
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

// The options the second byte of a CSV input picks: a delimiter, NaN for
// bad lines, columns by number or by name, and the header found or given.
cli::CsvOptions optionsFrom(std::uint8_t bits) {
    cli::CsvOptions options;
    constexpr char kDelimiters[] = {0, ',', ';', '\t'};
    options.delimiter = kDelimiters[bits & 3];
    options.nanOnError = (bits & 4) != 0;
    if (bits & 8) options.dates = {{"3", "1", "2"}};
    if (bits & 16) options.dates = {{"year", "month", "day"}};
    if (bits & 32) options.dates.push_back({"when"});
    if (bits & 64)
        options.header = (bits & 128) != 0 ? cli::HeaderRule::present : cli::HeaderRule::absent;
    return options;
}

void readCsv(std::string_view text, const cli::CsvOptions& options) {
    try {
        const kw::Array matrix = cli::parseCsv(text, "fuzz.csv", options);
        checkArray(matrix, true);
        const int cols = kwGetN(matrix.get());
        if (cols % 3 != 0) finding("a CSV matrix whose columns are not dates of 3 or 6 values");
    } catch (const cli::InputError& error) {
        const std::string_view message = error.what();
        if (message.substr(0, 8) != "fuzz.csv")
            finding(std::string("a CSV error that does not name the file: ") + error.what());
        // An echo is at most 40 bytes, each escaped in at most 4, and a
        // message lists at most 8 header names.
        if (message.size() > 2048) finding("a CSV error of " + std::to_string(message.size()) + " bytes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            try {
                checkArray(cli::parseLiteral(text), false);
            } catch (const cli::LiteralError& error) {
                if (std::strlen(error.what()) == 0) finding("a literal error without a message");
            }
            break;
        case 1: {
            if (const std::optional<double> value = cli::parseNumber(text)) expectRoundTrip(*value);
            double fields[6];
            bool hasTime = false;
            // Expanded years have up to 12 digits; the rest is a calendar
            // date and a time of day, in UTC.
            constexpr double kLimits[6] = {1e12, 13, 32, 24, 60, 60};
            if (cli::readDate(text, fields, hasTime) == cli::DateStatus::ok)
                for (int i = 0; i < 6; ++i)
                    if (!(std::fabs(fields[i]) < kLimits[i]) || (i > 0 && fields[i] < (i < 3)))
                        finding("a date field out of its range");
            if (cli::quoted(text).size() > 4 * cli::kEchoBytes + 40) finding("a long echo");
            break;
        }
        case 2:
            readCsv(text, {});
            break;
        default:
            if (text.empty()) break;
            readCsv(text.substr(1), optionsFrom(static_cast<std::uint8_t>(text[0])));
            break;
    }
    return 0;
}
