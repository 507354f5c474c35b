// main.cpp - zorhost: loads a module and calls it the way the host does:
// once, with its arguments written on the command line, or a block at a
// time on the dates of a CSV file; or reads the module's marker strings
// without running it.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "csv.h"
#include "files.h"
#include "literal.h"
#include "module.h"
#include "output.h"
#include "stream.h"

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>

#include "pe_file.h"
#else
#include <unistd.h>

#include "elf_file.h"
#endif

namespace {

namespace cli = zorhost::cli;

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;  // the module raised an error, or the host could not do its part
constexpr int kExitUsage = 2;    // the command line itself is wrong

constexpr std::string_view kUsage = R"(Usage: zorhost MODULE [ARG...]
       zorhost MODULE --csv FILE [OPTION...]
       zorhost MODULE --args FILE
       zorhost --markers MODULE
       zorhost --help | --version

Loads the module file MODULE (without a slash: in the current directory) and
calls its zorFunction, asking for one result.

  MODULE [ARG...]    Each ARG is one host literal and becomes one argument:
                       -5  2.5  +1e3  -2.5E-3  NaN  Inf  -Inf   1x1 double
                       [2000 1 1; 2001 2 3]  [1,2,3]  []        double matrix
                       'abc'  'it''s'  ''                       1xN text
                     In a matrix ';' ends a row and spaces and/or a comma
                     part the elements; in text '' stands for one quote.
                     Prints the result's shape (e.g. 1x3), then each row on a
                     line, its values apart by single spaces.
  MODULE --csv FILE  The dates in the CSV FILE (- for standard input; gzip
                     input is read as the text it holds), one a record: 3
                     fields (year, month, day) or 6 (and hour, minute,
                     second), or ISO 8601 dates such as 2000-01-01,
                     20000101T1200, -0001-01-01 or 2000-01-01 12:00+05:30
                     (an offset gives the instant in UTC), or a date field
                     and a time field. Numbers go to the module as they are;
                     an ISO date must exist (2001-02-29 is refused). Fields
                     may be quoted as in RFC 4180 (delimiters, "" and line
                     breaks inside quotes) and are apart by commas,
                     semicolons, tabs or bars (whichever the first record
                     has most of); blank lines are skipped, a UTF-8
                     byte-order mark too; UTF-16 and CR-only line ends are
                     refused. A first record is the header when no field of
                     it is, or starts like, a number or a date; header
                     names year, month, day (hour, minute, second) in any
                     case and order pick those fields. The file is read and
                     converted a block at a time, each block by one call of
                     the one-matrix form on every core, and prints one value
                     a record, in order.
    --columns LIST   picks the fields, by header name (in any letter case)
                     or by number from 1: --columns year,month,day or
                     --columns 2,3,4 or --columns date,time
    --delimiter C    fields are apart by C (one character, tab, or space:
                     runs of spaces and tabs)
    --header         the first record is the header, whatever it holds
    --no-header      the first record is data
    -o FILE          writes to FILE (- for standard output) once the whole
                     job has succeeded; on failure FILE is left as it was
    --append         writes each record as it came with its value added as
                     the last field (the header gains serial_day; the
                     byte-order mark and line ends stay)
    --nan-on-error   writes NaN for a bad line and goes on; the count and the
                     first bad lines go to standard error, and the exit
                     status is 1
    --threads N      N worker threads (default: one for each core)
                     On a terminal, standard error shows the progress of a
                     job that takes more than a second.
  MODULE --args FILE The arguments are the host literals in FILE (- for
                     standard input), one a line, for calls too long for a
                     command line (32,767 characters on Windows); at most
                     16 MiB and 65,536 arguments. Prints as for ARGs.
  --markers MODULE   Prints the marker strings in the module file, one per
                     line: id language text.

Numbers print in the shortest form that reads back to the same double.

Example (quoted for the shell):
  zorhost ./tembrax.so 2000 '[1 2 3]' 1
  1x3
  730486 730517 730546

Exit status: 0 success; 1 the module raised an error (its message alone on
standard error), a file could not be loaded, read or written, or a CSV line
is bad (FILE:LINE:COLUMN: and what is wrong); 2 a wrong command line, a bad
ARG included.
)";

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether the process was started with standard input or output closed.
bool inputClosed = false;
bool outputClosed = false;
// What a failure leaves to be said after its message.
std::string afterFailure;

void requireStandardOutput() {
    if (outputClosed) throw std::runtime_error("cannot write to standard output: it is closed");
}

// "-" reads standard input, which a process started without it does not
// have: its place holds the null device, which would read as empty.
void requireInput(std::string_view path) {
    if (path == "-" && inputClosed)
        throw std::runtime_error("cannot read standard input: it is closed");
}

void holdStandardDescriptors() {
    cli::holdStandardDescriptors();
    inputClosed = cli::closedAtStart(0);
    outputClosed = cli::closedAtStart(1);
}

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

// Most an --args file may hold. Every argument is a host array of its own,
// so their count is capped as well as the bytes that spell them.
constexpr std::size_t kArgsBytes = std::size_t{16} << 20;
constexpr const char* kArgsBytesText = "16 MiB";
constexpr std::size_t kMostArguments = 65536;

// The whole of the file at path, or of standard input for "-", up to
// kArgsBytes.
std::string argumentsText(const std::string& path) {
    std::FILE* const file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        throw std::runtime_error("cannot open " + cli::inputName(path) + ": " + std::strerror(errno));
    std::string text;
    char chunk[1 << 16];
    std::size_t got = 0;
    while (text.size() <= kArgsBytes && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    const bool failed = std::ferror(file) != 0;
    if (file != stdin) std::fclose(file);
    if (failed) throw std::runtime_error("cannot read " + cli::inputName(path));
    if (text.size() > kArgsBytes)
        throw std::runtime_error(cli::inputName(path) + " holds more than " + kArgsBytesText +
                                 " of arguments; --csv reads files of any size");
    return text;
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

std::string writeFailure(int error) {
    return "cannot write to standard output: " + std::system_category().message(error);
}

void finish(cli::Printer& out) {
    if (!out.flush()) throw std::runtime_error("cannot write to standard output");
}

int printText(std::string_view text) {
    requireStandardOutput();
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        throw std::runtime_error(writeFailure(errno));
    return kExitSuccess;
}

// The module's own error goes out exactly as raised, so that a script can
// compare it with the message it expects.
void printModuleError(std::string_view message) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
}

int callOnce(const zorhost::Module& module, const std::vector<kw::Array>& arguments) {
    std::vector<const kwHandle*> handles;
    handles.reserve(arguments.size());
    for (const kw::Array& argument : arguments) handles.push_back(argument.get());

    requireStandardOutput();
    const zorhost::CallOutcome outcome = module.call(1, handles);
    if (outcome.error) {
        printModuleError(*outcome.error);
        return kExitFailure;
    }
    const kwHandle* result = outcome.results.front().get();
    if (result == nullptr)
        throw std::runtime_error("module '" + module.path() + "' gave no result");
    if (!kwIsDouble(result))
        throw std::runtime_error("module '" + module.path() + "' gave a result that is not double");

    cli::Printer out(stdout);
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
    if (markers.empty()) throw std::runtime_error(path + " has no marker strings");
    requireStandardOutput();
    cli::Printer out(stdout);
    for (const zorhost::Marker& marker : markers)
        out.put(std::to_string(marker.id) + " " + std::to_string(marker.language) + " " +
                marker.text + "\n");
    finish(out);
    return kExitSuccess;
}

// The CSV form's options.

bool isOption(std::string_view arg) { return arg.starts_with("--") || arg == "-o"; }

char delimiterFrom(std::string_view text) {
    if (text == "tab" || text == "\\t" || text == "\t") return '\t';
    if (text == "space" || text == " ") return cli::kWhitespace;
    const std::string_view kRefused = ".+-\"'";
    if (text.size() != 1 || static_cast<unsigned char>(text[0]) < 0x20 ||
        static_cast<unsigned char>(text[0]) >= 0x7f || std::isalnum(static_cast<unsigned char>(text[0])) ||
        kRefused.find(text[0]) != std::string_view::npos)
        throw UsageError("--delimiter takes one character such as , or ; or | or the word tab or "
                         "space, not " +
                         cli::quoted(text));
    return text[0];
}

std::vector<std::string> columnsFrom(std::string_view list) {
    std::vector<std::string> columns;
    for (std::size_t start = 0;;) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        std::string_view entry = list.substr(start, comma - start);
        while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
        if (entry.empty())
            throw UsageError("--columns takes names or numbers apart by commas, not " +
                             cli::quoted(list));
        columns.emplace_back(entry);
        if (comma == list.size()) return columns;
        start = comma + 1;
    }
}

std::size_t threadsFrom(std::string_view text) {
    std::size_t threads = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), threads);
    if (ec != std::errc() || end != text.data() + text.size() || threads < 1 || threads > 1024)
        throw UsageError("--threads takes a number from 1 to 1024, not " + cli::quoted(text));
    return threads;
}

cli::CsvJob csvJobFrom(std::span<char* const> args) {
    cli::CsvJob job;
    bool haveInput = false;
    bool headerGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view option = args[i];
        std::optional<std::string_view> value;
        if (const std::size_t equals = option.find('='); option.starts_with("--") &&
                                                         equals != std::string_view::npos) {
            value = option.substr(equals + 1);
            option = option.substr(0, equals);
        }
        const auto takeValue = [&](std::string_view what) {
            if (value) return *value;
            if (i + 1 == args.size())
                throw UsageError(std::string(option) + " takes " + std::string(what));
            return std::string_view(args[++i]);
        };
        const auto noValue = [&] {
            if (value) throw UsageError(std::string(option) + " takes no value");
        };
        if (option == "--csv") {
            if (haveInput) throw UsageError("--csv takes one FILE, given once");
            job.input = takeValue("a FILE");
            haveInput = true;
        } else if (option == "--columns") {
            job.options.columns = columnsFrom(takeValue("a LIST of names or numbers"));
        } else if (option == "--delimiter") {
            job.options.delimiter = delimiterFrom(takeValue("a character"));
        } else if (option == "-o" || option == "--output") {
            job.output = takeValue("a FILE (- for standard output)");
            if (job.output.empty())
                throw UsageError(std::string(option) + " takes a FILE (- for standard output)");
        } else if (option == "--header" || option == "--no-header") {
            noValue();
            if (headerGiven) throw UsageError("--header and --no-header: one of them, once");
            headerGiven = true;
            job.options.header =
                option == "--header" ? cli::HeaderRule::present : cli::HeaderRule::absent;
        } else if (option == "--append") {
            noValue();
            job.append = true;
        } else if (option == "--nan-on-error") {
            noValue();
            job.options.nanOnError = true;
        } else if (option == "--threads") {
            job.threads = threadsFrom(takeValue("a number"));
        } else if (isOption(option)) {
            throw UsageError("unknown option " + cli::quoted(option));
        } else {
            throw UsageError("unexpected argument " + cli::quoted(option) +
                             ": with --csv, the arguments come from the file");
        }
    }
    if (!haveInput) throw UsageError("the options need --csv FILE");
    return job;
}

int run(std::span<char* const> args) {
    if (args.empty()) throw UsageError("no MODULE given");
    // Neither is a literal, so wherever they stand they ask for help.
    for (const std::string_view arg : args) {
        if (arg == "--help" || arg == "-h") return printText(kUsage);
        if (arg == "--version") return printText("zorhost " ZORHOST_VERSION "\n");
    }
    const std::string_view first = args[0];
    if (first == "--markers") {
        if (args.size() != 2) throw UsageError("--markers takes one MODULE and nothing else");
        return printMarkers(args[1]);
    }
    if (isOption(first))
        throw UsageError(first == "--csv" || first == "--columns" || first == "--delimiter" ||
                                 first == "-o" || first == "--output" || first == "--append" ||
                                 first == "--nan-on-error" || first == "--threads" ||
                                 first == "--header" || first == "--no-header"
                             ? std::string(first) + " comes after the MODULE: zorhost MODULE --csv FILE"
                             : "unknown option " + cli::quoted(first));

    const std::string modulePath(first);
    const std::span<char* const> rest = args.subspan(1);
    if (!rest.empty() && std::string_view(rest[0]) == "--args") {
        if (rest.size() != 2) throw UsageError("--args takes one FILE and nothing else");
        requireInput(rest[1]);
        const std::string text = argumentsText(rest[1]);
        // Counted before they are split, each to a view of its own.
        const std::size_t count = std::size_t(std::count(text.begin(), text.end(), '\n')) +
                                  (!text.empty() && text.back() != '\n');
        if (count > kMostArguments)
            throw std::runtime_error(cli::inputName(rest[1]) + " holds " + std::to_string(count) +
                                     " arguments, more than " + std::to_string(kMostArguments));
        const std::vector<std::string_view> lines = linesOf(text);
        const std::vector<kw::Array> arguments = argumentsFrom(std::span(lines));
        const zorhost::Module module(modulePath);
        return callOnce(module, arguments);
    }
    if (!rest.empty() && isOption(rest[0])) {
        const cli::CsvJob job = csvJobFrom(rest);
        requireInput(job.input);
        if (job.output.empty() || job.output == "-") requireStandardOutput();
        const zorhost::Module module(modulePath);
        return cli::runCsv(module, job, afterFailure) == 0 ? kExitSuccess : kExitFailure;
    }
    // Literals are part of the command line, so they are checked before the
    // module is loaded.
    const std::vector<kw::Array> arguments = argumentsFrom(rest);
    const zorhost::Module module(modulePath);
    return callOnce(module, arguments);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    // Bytes in and out as they are, as on other platforms: no CRLF for LF.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    holdStandardDescriptors();
    try {
        return run(std::span<char* const>(argv + 1, argc > 1 ? std::size_t(argc - 1) : 0));
    } catch (const UsageError& error) {
        std::fprintf(stderr, "zorhost: %s\nTry 'zorhost --help'.\n", error.what());
        return kExitUsage;
    } catch (const cli::ModuleError& error) {
        printModuleError(error.what());
    } catch (const std::bad_alloc&) {
        std::fputs("zorhost: out of memory\n", stderr);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zorhost: %s\n", error.what());
    } catch (...) {
        std::fputs("zorhost: unexpected failure\n", stderr);
    }
    if (!afterFailure.empty()) std::fprintf(stderr, "%s\n", afterFailure.c_str());
    return kExitFailure;
}
