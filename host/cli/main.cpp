// main.cpp - zorhost: loads a module and calls it once, the way the host
// does, with its arguments written on the command line or read from a CSV
// file; or reads the module's marker strings without running it.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "csv.h"
#include "literal.h"
#include "module.h"
#include "output.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>

#include "pe_file.h"
#else
#include "elf_file.h"
#endif

namespace {

namespace cli = zorhost::cli;

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;  // the module raised an error, or the host could not do its part
constexpr int kExitUsage = 2;    // the command line itself is wrong

constexpr std::string_view kUsage = R"(Usage: zorhost MODULE [ARG...]
       zorhost MODULE --csv FILE
       zorhost MODULE --args FILE
       zorhost --markers MODULE
       zorhost --help

Loads the module file MODULE (without a slash: in the current directory) and
calls its zorFunction once, asking for one result.

  MODULE [ARG...]    Each ARG is one host literal and becomes one argument:
                       -5  2.5  +1e3  -2.5E-3  NaN  Inf  -Inf   1x1 double
                       [2000 1 1; 2001 2 3]  [1,2,3]  []        double matrix
                       'abc'  'it''s'  ''                       1xN text
                     In a matrix ';' ends a row and spaces and/or a comma
                     part the elements; in text '' stands for one quote.
                     Prints the result's shape (e.g. 1x3), then each row on a
                     line, its values apart by single spaces.
  MODULE --csv FILE  The one argument is the matrix in the numeric CSV FILE
                     (- for standard input): one date per line, 3 or 6 fields
                     apart by commas, blank lines skipped. Prints one value
                     per line.
  MODULE --args FILE The arguments are the host literals in FILE (- for
                     standard input), one a line, for calls too long for a
                     command line (32,767 characters on Windows). Prints as
                     for ARGs.
  --markers MODULE   Prints the marker strings in the module file, one per
                     line: id language text.

Numbers print in the shortest form that reads back to the same double.

Example (quoted for the shell):
  zorhost ./tembrax.so 2000 '[1 2 3]' 1
  1x3
  730486 730517 730546

Exit status: 0 success; 1 the module raised an error (its message alone on
standard error), or a file could not be loaded or read; 2 a wrong command
line, a bad ARG included.
)";

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

template <class Literal>
std::vector<kw::Array> argumentsFrom(std::span<Literal> literals) {
    std::vector<kw::Array> arguments;
    arguments.reserve(literals.size());
    for (std::size_t i = 0; i < literals.size(); ++i) {
        try {
            arguments.push_back(cli::parseLiteral(literals[i]));
        } catch (const cli::LiteralError& error) {
            throw UsageError("argument " + std::to_string(i + 1) + ": " + error.what());
        }
    }
    return arguments;
}

// The lines of text, each ended by "\n" or "\r\n" (the last one may be
// unended).
std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

void finish(cli::Printer& out) {
    if (!out.flush()) throw std::runtime_error("cannot write to standard output");
}

// The module's own error goes out exactly as raised, so that a script can
// compare it with the message it expects.
int callOnce(const zorhost::Module& module, const std::vector<kw::Array>& arguments,
             bool valuesOnly) {
    std::vector<const kwHandle*> handles;
    handles.reserve(arguments.size());
    for (const kw::Array& argument : arguments) handles.push_back(argument.get());

    const zorhost::CallOutcome outcome = module.call(1, handles);
    if (outcome.error) {
        std::fwrite(outcome.error->data(), 1, outcome.error->size(), stderr);
        std::fputc('\n', stderr);
        return kExitFailure;
    }
    const kwHandle* result = outcome.results.front().get();
    if (result == nullptr)
        throw std::runtime_error("module '" + module.path() + "' gave no result");
    if (!kwIsDouble(result))
        throw std::runtime_error("module '" + module.path() + "' gave a result that is not double");

    cli::Printer out(stdout);
    if (valuesOnly)
        cli::printValues(out, result);
    else
        cli::printMatrix(out, result);
    finish(out);
    return kExitSuccess;
}

// The markers as the file's reader finds them, after the same checks the
// loader makes: a damaged file is an error on every platform.
int printMarkers(const std::string& path) {
#if defined(_WIN32)
    const std::vector<zorhost::Marker> markers = zorhost::readPeFacts(path).markers;
#else
    const std::vector<zorhost::Marker> markers = zorhost::readElfFacts(path).markers;
#endif
    cli::Printer out(stdout);
    for (const zorhost::Marker& marker : markers)
        out.put(std::to_string(marker.id) + " " + std::to_string(marker.language) + " " +
                marker.text + "\n");
    finish(out);
    return kExitSuccess;
}

int run(std::span<char* const> args) {
    if (args.empty()) throw UsageError("no MODULE given");
    const std::string_view first = args[0];
    if (first == "--help" || first == "-h") {
        std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
        return std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
    }
    if (first == "--markers") {
        if (args.size() != 2) throw UsageError("--markers takes one MODULE and nothing else");
        return printMarkers(args[1]);
    }
    // A lone "-" is left to be a file name.
    if (first.size() > 1 && first.front() == '-')
        throw UsageError("unknown option '" + std::string(first) + "'");

    const std::string modulePath(first);
    const std::span<char* const> rest = args.subspan(1);
    if (!rest.empty() && std::string_view(rest[0]) == "--csv") {
        if (rest.size() != 2) throw UsageError("--csv takes one FILE and nothing else");
        const zorhost::Module module(modulePath);
        const std::string path = rest[1];
        std::vector<kw::Array> matrix;
        matrix.push_back(cli::parseCsv(cli::readInput(path), cli::inputName(path)));
        return callOnce(module, matrix, true);
    }
    if (!rest.empty() && std::string_view(rest[0]) == "--args") {
        if (rest.size() != 2) throw UsageError("--args takes one FILE and nothing else");
        const std::string path = rest[1];
        const std::string text = cli::readInput(path);
        const std::vector<std::string_view> lines = linesOf(text);
        const std::vector<kw::Array> arguments = argumentsFrom(std::span(lines));
        const zorhost::Module module(modulePath);
        return callOnce(module, arguments, false);
    }
    // Literals are part of the command line, so they are checked before the
    // module is loaded.
    const std::vector<kw::Array> arguments = argumentsFrom(rest);
    const zorhost::Module module(modulePath);
    return callOnce(module, arguments, false);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    // Bytes in and out as they are, as on other platforms: no CRLF for LF.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    try {
        return run(std::span<char* const>(argv + 1, argc > 1 ? std::size_t(argc - 1) : 0));
    } catch (const UsageError& error) {
        std::fprintf(stderr, "zorhost: %s\nTry 'zorhost --help'.\n", error.what());
        return kExitUsage;
    } catch (const std::bad_alloc&) {
        std::fputs("zorhost: out of memory\n", stderr);
        return kExitFailure;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zorhost: %s\n", error.what());
        return kExitFailure;
    } catch (...) {
        std::fputs("zorhost: unexpected failure\n", stderr);
        return kExitFailure;
    }
}
