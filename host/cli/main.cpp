// main.cpp - zorhost: loads a module and calls it the way the host does:
// once, with its arguments written on the command line, or a block at a
// time on the dates of a CSV file; or reads the module's marker strings
// without running it.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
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
#include "layout.h"
#include "literal.h"
#include "module.h"
#include "output.h"
#include "output_file.h"
#include "record.h"
#include "stream.h"


namespace {

namespace cli = zorhost::cli;

// Turns the command line into one job: print help, version or markers, call the module once with
// literal arguments, or hand a CSV job to runCsv. main readies the standard streams, run picks the
// form from the first arguments, and the command line is parsed in full before a Module is loaded.
// Failures travel as exceptions up to main, which gives UsageError status 2 and the rest status 1;
// an error the module raises in callOnce is returned as status 1 instead. Two flags say whether
// standard input and output were closed at the start, so they must be set before run, and
// afterFailure carries closing words from runCsv to main.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;  // the module raised an error, or the host could not do its part
constexpr int kExitUsage = 2;    // the command line itself is wrong

// The help is in two halves because usage() puts the lines made from kCsvOptions between them.
// This half ends with a blank line, which sets the option list apart.
constexpr std::string_view kUsageBefore = R"(Usage: zorhost MODULE [ARG...]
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
                     input is read as the text it holds), one or more a
                     record: 3 fields (year, month, day) or 6 (and hour,
                     minute, second), or ISO 8601 dates such as 2000-01-01,
                     20000101T1200, -0001-01-01 or 2000-01-01 12:00+05:30
                     (an offset gives the instant in UTC), or a date field
                     and a time field. Dates must exist: 2001-02-29 and a
                     month 13 are refused (--roll lets the module roll
                     numbers over). Empty fields and NA, N/A, NULL, null,
                     NaN, nan and - are missing values: NaN, counted on
                     standard error. Fields may be quoted as in RFC 4180
                     and are apart by commas, semicolons, tabs or bars
                     (whichever the first record has most of); blank lines
                     are skipped, a UTF-8 byte-order mark too. A first
                     record is the header when it holds names, not values;
                     with a header, the names pick the fields: year, month,
                     day (hour, minute, second), their short forms (y m d,
                     yr mo dy, hh mm ss), or a date, time or timestamp
                     column. The file is read and converted a block at a
                     time on every core, by calls of the one-matrix form,
                     and prints the values of each record on a line, in
                     order.

)";
// The limits and exit statuses are written out here by hand: a change to kArgsBytes,
// kMostArguments or the kExit values needs the same change in this text.
constexpr std::string_view kUsageAfter = R"(  MODULE --args FILE The arguments are the host literals in FILE (- for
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

// A fault in the command line itself. It derives from runtime_error, so main catches it ahead of
// std::exception to add the pointer to --help and return 2; run also catches it once, to add a
// hint to a bad literal.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether the process was started with standard input or output closed.
bool inputClosed = false;
bool outputClosed = false;
// What a failure leaves to be said after its message.
std::string afterFailure;

// Called before the work whose result goes to standard output, so that a module is not run, or a
// job started, for output that has nowhere to go.
void requireStandardOutput() {
    if (outputClosed) throw std::runtime_error("cannot write to standard output: it is closed");
}

// "-" reads standard input, which a process started without it does not
// have: its place holds the null device, which would read as empty.
void requireInput(std::string_view path) {
    // Only "-" is checked; a path that names a file passes here and fails, if it does, where it is
    // opened.
    if (path == "-" && inputClosed)
        throw std::runtime_error("cannot read standard input: it is closed");
}

void holdStandardDescriptors() {
    // The cli:: is needed: without it the name would find this very function, which would call
    // itself without end.
    cli::holdStandardDescriptors();
    // 0 and 1 are the descriptors of standard input and output. Both flags start as false, which
    // reads as open, so the require functions mean nothing until this has run.
    inputClosed = cli::closedAtStart(0);
    outputClosed = cli::closedAtStart(1);
}

// Literal is char* const for arguments from the command line and const std::string_view for the
// lines of an --args file; both convert to the string_view that parseLiteral takes. The arrays
// come back in the order of the literals, and the first bad one ends the work.
template <class Literal>
std::vector<kw::Array> argumentsFrom(std::span<Literal> literals) {
    std::vector<kw::Array> arguments;
    arguments.reserve(literals.size());
    for (std::size_t i = 0; i < literals.size(); ++i) {
        try {
            arguments.push_back(cli::parseLiteral(literals[i]));
        } catch (const cli::LiteralError& error) {
            // Counted from 1, so for an --args file the number is also that of the line. As a
            // UsageError, a bad literal gives status 2 wherever it was written.
            throw UsageError("argument " + std::to_string(i + 1) + ": " + error.what());
        }
    }
    return arguments;
}

// Most an --args file may hold. Every argument is a host array of its own,
// so their count is capped as well as the bytes that spell them.
constexpr std::size_t kArgsBytes = std::size_t{16} << 20;
// The spelling of kArgsBytes for the error message; the two must change together.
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
    // The size is tested before each read, so text can pass the limit by at most one chunk of
    // 65,536 bytes, and endless input still stops. Exactly 16 MiB is accepted: at 16,777,216 bytes
    // the loop reads once more, gets nothing and ends, while one byte more makes the size test
    // below fail the call.
    while (text.size() <= kArgsBytes && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    // fread gives 0 at the end of the file and on an error alike; ferror tells them apart, and has
    // to be asked before fclose ends the stream.
    const bool failed = std::ferror(file) != 0;
    // Only a stream opened here is closed here; standard input belongs to the process.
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
    // The views point into the caller's text, which must outlive them. Empty text gives no lines,
    // and so a call without arguments.
    std::vector<std::string_view> lines;
    // takeLine moves pos past the line it returns, which is what ends the loop.
    for (std::size_t pos = 0; pos < text.size();) lines.push_back(cli::takeLine(text, pos));
    return lines;
}

std::string writeFailure(int error) {
    return "cannot write to standard output: " + std::system_category().message(error);
}

void finish(cli::Printer& out) {
    // The callers check no write but this one, so each must end with finish: without it, output
    // lost to a full disk or a closed pipe would still exit with 0.
    if (!out.flush()) throw std::runtime_error("cannot write to standard output");
}

int printText(std::string_view text) {
    requireStandardOutput();
    // Cleared so that the message below cannot report an error left over from an earlier call.
    errno = 0;
    // fwrite may only fill the stream's buffer, so a failed write can first show at fflush; both
    // are checked. The flush is tried only when the whole text was taken.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        throw std::runtime_error(writeFailure(errno));
    return kExitSuccess;
}

// The module's own error goes out exactly as raised, so that a script can
// compare it with the message it expects.
void printModuleError(std::string_view message) {
    // Written by length and not as a format, so a percent sign in the message goes out as it is.
    // No "zorhost: " goes before it.
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
}

int callOnce(const zorhost::Module& module, const std::vector<kw::Array>& arguments) {
    // These are bare pointers taken from arguments, which must stay alive and unchanged until the
    // call is back.
    std::vector<const kwHandle*> handles;
    handles.reserve(arguments.size());
    for (const kw::Array& argument : arguments) handles.push_back(argument.get());

    // Asked before the module runs, since a call can be long and its result would be lost.
    requireStandardOutput();
    const zorhost::CallOutcome outcome = module.call(1, handles);
    if (outcome.error) {
        // Returned as a status rather than thrown, so main adds no words of its own to the
        // module's message.
        printModuleError(*outcome.error);
        return kExitFailure;
    }
    // The pointer is into outcome, which has to live until the matrix is printed. The two checks
    // below leave printMatrix with a double array and nothing else.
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
    // The markers come from the file's bytes: no Module is made on this path, so none of the
    // module's code runs.
    const std::vector<zorhost::Marker> markers = cli::moduleFileMarkers(path);
    // A file without markers is a failure with status 1, not a success that prints nothing.
    if (markers.empty()) throw std::runtime_error(path + " has no marker strings");
    requireStandardOutput();
    cli::Printer out(stdout);
    for (const zorhost::Marker& marker : markers)
        out.put(std::to_string(marker.id) + " " + std::to_string(marker.language) + " " +
                marker.text + "\n");
    finish(out);
    return kExitSuccess;
}

// The CSV form's options, one table behind their parsing, the hints for
// a slip and --help.

enum class OptionId : std::uint8_t {
    // Ties a row of the table to its case in csvJobFrom. A new option needs an id, a row and a
    // case: the switch there has no default, so an id without a case would be accepted and do
    // nothing.
    csv, columns, names, delimiter, header, noHeader, skipRows, comment, missing, roll, output,
    append, nanOnError, threads
};

// One option as the parser, the hints and --help all see it. The value field has two uses: it is
// the word shown in the help, and being empty it makes csvJobFrom refuse a value.
struct OptionSpec {
    OptionId id;
    std::string_view name;   // --name
    std::string_view alias;  // a short spelling, or empty
    std::string_view value;  // what it takes, or empty for none
    std::string_view help;   // lines of --help, each after the option's column
};

// The order of the rows is the order in --help. --csv has no row, because the usage text already
// describes it; findOption knows it apart. Help lines are parted by \n with none at the end, since
// csvOptionsHelp ends each line itself. Defaults given in words here, such as the missing values,
// repeat what is set in the code and have to follow it.
constexpr OptionSpec kCsvOptions[] = {
    {OptionId::columns, "--columns", "", "LIST",
     "picks the fields of a date, by header name (in any\n"
     "letter case) or by number from 1: --columns\n"
     "year,month,day or --columns 2,3,4 or --columns\n"
     "date,time; once for each date, or dates apart by ;\n"
     "(--columns ordered_at --columns shipped_on)"},
    {OptionId::names, "--names", "", "LIST",
     "names the fields --append adds, one a date, apart\n"
     "by commas (default: serial_day, or with several\n"
     "dates NAME_serial_day after each date's column)"},
    {OptionId::delimiter, "--delimiter", "", "C",
     "fields are apart by C (one character, tab, or\n"
     "space: runs of spaces and tabs)"},
    {OptionId::header, "--header", "", "", "the first record is the header, whatever it holds"},
    {OptionId::noHeader, "--no-header", "", "", "the first record is data"},
    {OptionId::skipRows, "--skip-rows", "", "N",
     "passes over N records after the header (units,\n"
     "notes), as it does the header"},
    {OptionId::comment, "--comment", "", "C",
     "passes over records that start with C (such as #)"},
    {OptionId::missing, "--missing", "", "LIST",
     "the values that are missing, apart by commas,\n"
     "beside empty fields (default: NA,N/A,NULL,null,\n"
     "NaN,nan,-)"},
    {OptionId::roll, "--roll", "", "",
     "gives numbers to the module as they are, which rolls\n"
     "a day 0, a month 13 or 25 hours over, instead of\n"
     "refusing what is not a calendar date"},
    {OptionId::output, "--output", "-o", "FILE",
     "writes to FILE (- for standard output) once the\n"
     "whole job has succeeded; on failure FILE is left as\n"
     "it was"},
    {OptionId::append, "--append", "", "",
     "writes each record as it came with its values added\n"
     "as the last fields (the header gains their names;\n"
     "the byte-order mark and line ends stay)"},
    {OptionId::nanOnError, "--nan-on-error", "", "",
     "writes NaN for a value that cannot be read and goes\n"
     "on; the count and the first bad lines go to\n"
     "standard error"},
    {OptionId::threads, "--threads", "", "N",
     "N worker threads (default: one for each core; at\n"
     "most 64 take blocks at once)"},
};

// The same column at which the handwritten usage text starts its descriptions, so that the table's
// lines stand under them.
constexpr std::size_t kHelpColumn = 21;  // where an option's help starts

std::string csvOptionsHelp() {
    std::string help;
    for (const OptionSpec& known : kCsvOptions) {
        std::string head(4, ' ');
        if (!known.alias.empty()) head.append(known.alias).append(", ");
        head.append(known.name);
        if (!known.value.empty()) head.append(" ").append(known.value);
        // Pads the head to the column, or by one space when it is too long for that. "    --roll"
        // is 10 characters and gets 11 spaces; "    -o, --output FILE" is 21 already, so it gets
        // one and its first help line starts a column further right.
        head += std::string(head.size() + 1 < kHelpColumn ? kHelpColumn - head.size() : 1, ' ');
        std::string_view lines = known.help;
        for (bool first = true; !lines.empty(); first = false) {
            // Without a further \n, find gives npos, which min turns into the end of the text.
            const std::size_t end = std::min(lines.find('\n'), lines.size());
            help += (first ? head : std::string(kHelpColumn, ' ')) +
                    std::string(lines.substr(0, end)) + "\n";
            // Takes the line and its \n off. The last line has no \n, and removing one character
            // more than is left would be undefined, hence the min.
            lines.remove_prefix(std::min(end + 1, lines.size()));
        }
    }
    help += std::string(kHelpColumn, ' ') + "On a terminal, standard error shows the progress of a\n" +
            std::string(kHelpColumn, ' ') + "job that takes more than a second.\n";
    return help;
}

std::string usage() {
    return std::string(kUsageBefore) + csvOptionsHelp() + std::string(kUsageAfter);
}

const OptionSpec* findOption(std::string_view name) {
    if (name == "--csv") {
        // Static, because the caller keeps the pointer after the return; kept out of kCsvOptions,
        // so --help does not list it twice.
        static constexpr OptionSpec kCsv = {OptionId::csv, "--csv", "", "FILE", ""};
        return &kCsv;
    }
    // The test for an empty alias matters: without it an empty argument would equal the missing
    // alias of the first row and be taken for --columns.
    for (const OptionSpec& known : kCsvOptions)
        if (known.name == name || (!known.alias.empty() && known.alias == name)) return &known;
    return nullptr;
}

// A single dash is not enough to mark an option, since -5 and -Inf are literals; -o is the one
// short spelling let in.
bool isOption(std::string_view arg) { return arg.starts_with("--") || arg == "-o"; }

// "unknown option", with the option meant where a slip is plain.
std::string unknownOption(std::string_view option) {
    // The names that are not in the table are added, so a slip in --markers or --help gets its
    // hint too. For example, --colums is one edit from --columns, within the two that nearestName
    // allows.
    std::vector<std::string_view> names = {"--csv", "--args", "--markers", "--help", "--version"};
    for (const OptionSpec& known : kCsvOptions) names.push_back(known.name);
    std::string message = "unknown option " + cli::quoted(option);
    if (const std::string_view near = cli::nearestName(option, names); !near.empty())
        message += "; did you mean " + std::string(near) + "?";
    return message;
}

char characterFrom(std::string_view option, std::string_view text) {
    // The words and the tab itself are matched first, because the checks below refuse anything
    // longer than one character and anything up to the space.
    if (text == "tab" || text == "\\t" || text == "\t") return '\t';
    if (option == "--delimiter" && (text == "space" || text == " ")) return cli::kWhitespace;
    // Letters, digits, signs and the point occur inside numbers and dates, and quotes enclose
    // fields, so none of them can part fields or mark a comment.
    const std::string_view kRefused = ".+-\"'";
    // The length is tested first, so text[0] is not read from an empty text. The casts keep bytes
    // above 0x7f from becoming negative, which isalnum does not allow.
    if (text.size() != 1 || static_cast<unsigned char>(text[0]) <= 0x20 ||
        static_cast<unsigned char>(text[0]) >= 0x7f || std::isalnum(static_cast<unsigned char>(text[0])) ||
        kRefused.find(text[0]) != std::string_view::npos)
        throw UsageError(std::string(option) +
                         (option == "--delimiter"
                              ? " takes one character such as , or ; or | or the word tab or space, not "
                              : " takes one character such as # or ;, not ") +
                         cli::quoted(text));
    return text[0];
}

std::vector<std::string> listFrom(std::string_view option, std::string_view list, bool mayBeEmpty) {
    std::vector<std::string> entries;
    // Only --missing passes mayBeEmpty: an empty list there means that no token, only an empty
    // field, counts as missing.
    if (list.empty() && mayBeEmpty) return entries;
    for (std::size_t start = 0;;) {
        // The last entry has no comma after it, and min makes its end the end of the list.
        const std::size_t comma = std::min(list.find(',', start), list.size());
        std::string_view entry = list.substr(start, comma - start);
        while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
        // Spaces around an entry are off by now, so "NA, -" gives NA and -. An entry with nothing
        // left is refused, which covers "a,,b" and also "a,": its comma is followed by one more,
        // empty entry.
        if (entry.empty())
            throw UsageError(std::string(option) + " takes names apart by commas, not " +
                             cli::quoted(list));
        entries.emplace_back(entry);
        if (comma == list.size()) return entries;
        start = comma + 1;
    }
}

// --columns: one date's fields apart by commas, or several dates apart by ;.
void addDates(std::vector<std::vector<std::string>>& dates, std::string_view list) {
    for (std::size_t start = 0;;) {
        // "y,m,d;shipped" adds two dates, one of three fields and one of a single field. Dates are
        // added to those already there, so --columns given again adds to the list instead of
        // replacing it.
        const std::size_t semicolon = std::min(list.find(';', start), list.size());
        // An empty part, as after the last semicolon in "a;", is refused by listFrom, whose
        // message quotes that part alone.
        std::vector<std::string> fields = listFrom("--columns", list.substr(start, semicolon - start), false);
        dates.push_back(std::move(fields));
        if (semicolon == list.size()) return;
        start = semicolon + 1;
    }
}

std::size_t countFrom(std::string_view option, std::string_view text, std::size_t low,
                      std::size_t high) {
    std::size_t count = 0;
    // from_chars takes no blanks and no plus sign, and for an unsigned type no minus. It stops at
    // the first character that is not a digit, so the test of end is what refuses "12x"; a number
    // too large comes back in ec.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (ec != std::errc() || end != text.data() + text.size() || count < low || count > high)
        throw UsageError(std::string(option) + " takes a number from " + std::to_string(low) +
                         " to " + std::to_string(high) + ", not " + cli::quoted(text));
    return count;
}

// Reads everything after MODULE. What no option sets keeps the default it has in CsvJob. Of the
// options given more than once, --columns adds up, --csv and the two header options are refused,
// and for the others that take a value the last one counts.
cli::CsvJob csvJobFrom(std::span<char* const> args) {
    cli::CsvJob job;
    bool haveInput = false;
    bool headerGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view option = args[i];
        std::optional<std::string_view> value;
        // Cut at the first equals sign, so "--delimiter==" gives the value "=". Only the long
        // names are cut: -o takes its value from the next argument.
        if (const std::size_t equals = option.find('='); option.starts_with("--") &&
                                                         equals != std::string_view::npos) {
            value = option.substr(equals + 1);
            option = option.substr(0, equals);
        }
        const OptionSpec* const known = findOption(option);
        if (known == nullptr) {
            if (isOption(option)) throw UsageError(unknownOption(option));
            throw UsageError("unexpected argument " + cli::quoted(option) +
                             ": with --csv, the arguments come from the file");
        }
        std::string_view text;
        // A value is refused even when it is empty, as in "--roll=", because the optional is set
        // by the equals sign and not by what follows it.
        if (known->value.empty()) {
            if (value) throw UsageError(std::string(option) + " takes no value");
        } else if (value) {
            text = *value;
        } else if (i + 1 == args.size()) {
            throw UsageError(std::string(option) + " takes " + std::string(known->value));
        } else {
            // Takes the next argument whatever it looks like, which is what lets "--csv -" and
            // "--missing -" work; the loop then goes on after it.
            text = args[++i];
        }
        switch (known->id) {
            case OptionId::csv:
                if (haveInput) throw UsageError("--csv takes one FILE, given once");
                job.input = text;
                haveInput = true;
                break;
            case OptionId::columns: addDates(job.options.dates, text); break;
            case OptionId::names: job.names = listFrom(option, text, false); break;
            case OptionId::delimiter: job.options.delimiter = characterFrom(option, text); break;
            case OptionId::header:
            case OptionId::noHeader:
                // One flag serves both options, so giving both, or either one twice, is refused.
                if (headerGiven) throw UsageError("--header and --no-header: one of them, once");
                headerGiven = true;
                job.options.header = known->id == OptionId::header ? cli::HeaderRule::present
                                                                  : cli::HeaderRule::absent;
                break;
            case OptionId::skipRows: job.options.skipRows = countFrom(option, text, 0, 1000000); break;
            case OptionId::comment: job.options.comment = characterFrom(option, text); break;
            case OptionId::missing: job.options.missing = listFrom(option, text, true); break;
            case OptionId::roll: job.options.roll = true; break;
            case OptionId::output:
                // Reached by "--output=" or an empty argument from the shell.
                if (text.empty())
                    throw UsageError(std::string(option) + " takes a FILE (- for standard output)");
                job.output = text;
                break;
            case OptionId::append: job.append = true; break;
            case OptionId::nanOnError: job.options.nanOnError = true; break;
            case OptionId::threads: job.threads = countFrom(option, text, 1, 1024); break;
        }
    }
    // An option right after MODULE is enough to come here, so "MODULE --roll" alone ends at this
    // line.
    if (!haveInput) throw UsageError("the options need --csv FILE");
    // Both are 0 when not given, so without the first test a command line with neither option
    // would be refused. A delimiter still to be found from the file is also 0 and cannot be
    // compared here.
    if (job.options.comment != 0 && job.options.comment == job.options.delimiter)
        throw UsageError("--comment and --delimiter take the same character");
    return job;
}

// Whether an argument that is not a literal names a CSV file, given
// without --csv.
bool looksLikeCsvFile(std::string_view arg) {
    // An ending is enough, even when no such file exists; any other name counts only if it can be
    // opened. The answer only chooses the hint after an error and never changes how an argument is
    // read.
    for (const std::string_view suffix : {".csv", ".tsv", ".txt", ".gz", ".CSV", ".TSV"})
        if (arg.ends_with(suffix)) return true;
    // Brackets and quotes belong to literals, so a mistyped matrix or text is not tried as a file
    // name.
    if (arg.empty() || arg.find_first_of("[]'") != std::string_view::npos) return false;
    std::FILE* const file = std::fopen(std::string(arg).c_str(), "rb");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

int run(std::span<char* const> args) {
    if (args.empty()) throw UsageError("no MODULE given");
    // Neither is a literal, so wherever they stand they ask for help.
    for (const std::string_view arg : args) {
        if (arg == "--help" || arg == "-h") return printText(usage());
        if (arg == "--version") return printText("zorhost " ZORHOST_VERSION "\n");
    }
    const std::string_view first = args[0];
    // Has to come before the test for options below, which would refuse --markers as an unknown
    // one.
    if (first == "--markers") {
        if (args.size() != 2) throw UsageError("--markers takes one MODULE and nothing else");
        return printMarkers(args[1]);
    }
    if (isOption(first))
        throw UsageError(findOption(first) != nullptr
                             ? std::string(first) + " comes after the MODULE: zorhost MODULE --csv FILE"
                             : unknownOption(first));

    const std::string modulePath(first);
    const std::span<char* const> rest = args.subspan(1);
    // Looked for only right after MODULE, and nothing may follow its FILE.
    if (!rest.empty() && std::string_view(rest[0]) == "--args") {
        if (rest.size() != 2) throw UsageError("--args takes one FILE and nothing else");
        requireInput(rest[1]);
        const std::string text = argumentsText(rest[1]);
        // Counted before they are split, each to a view of its own.
        const std::size_t count =
            cli::firstLines(text, std::numeric_limits<std::size_t>::max()).count;
        // 65,536 lines pass and 65,537 do not. This is a runtime_error, so it gives status 1,
        // while a bad literal in the same file gives 2.
        if (count > kMostArguments)
            throw std::runtime_error(cli::inputName(rest[1]) + " holds " + std::to_string(count) +
                                     " arguments, more than " + std::to_string(kMostArguments));
        // Views into text, which stays in scope until the literals are parsed.
        const std::vector<std::string_view> lines = linesOf(text);
        const std::vector<kw::Array> arguments = argumentsFrom(std::span(lines));
        const zorhost::Module module(modulePath);
        return callOnce(module, arguments);
    }
    // The argument after MODULE alone decides between the CSV form and literals. "MODULE 5 --csv
    // FILE" is therefore read as literals, and its error gets the hint further down.
    if (!rest.empty() && isOption(rest[0])) {
        const cli::CsvJob job = csvJobFrom(rest);
        requireInput(job.input);
        // Checked before the module is loaded and any input is read; an output that goes to a file
        // does not need standard output.
        if (cli::isStandardOutput(job.output)) requireStandardOutput();
        const zorhost::Module module(modulePath);
        // Bad values come back only where --nan-on-error let them through.
        cli::runCsv(module, job, afterFailure);
        return kExitSuccess;
    }
    // Literals are part of the command line, so they are checked before the
    // module is loaded. A file among them was meant for --csv.
    std::vector<kw::Array> arguments;
    try {
        arguments = argumentsFrom(rest);
    } catch (const UsageError& error) {
        // The whole line is searched, not just the argument that failed, and a file goes before an
        // option. "MODULE dates.csv --append" fails at argument 1 and is answered with "did you
        // mean --csv dates.csv?".
        for (const std::string_view arg : rest)
            if (!isOption(arg) && looksLikeCsvFile(arg))
                throw UsageError(std::string(error.what()) + "; did you mean --csv " +
                                 std::string(arg) + "?");
        for (const std::string_view arg : rest)
            if (isOption(arg))
                throw UsageError(std::string(error.what()) + "; " + std::string(arg) +
                                 " goes with --csv FILE: zorhost MODULE --csv FILE " +
                                 std::string(arg));
        // With no hint to give, the first error goes on to main unchanged.
        throw;
    }
    const zorhost::Module module(modulePath);
    return callOnce(module, arguments);
}

}  // namespace

int main(int argc, char** argv) {
    // Bytes in and out as they are, as on other platforms: no CRLF for LF.
    cli::useBinaryStandardStreams();
    // Comes before anything is opened: a file opened while descriptor 0 or 1 is free could be
    // given that number and then be taken for standard input or output.
    holdStandardDescriptors();
    try {
        // argc can be 0, and then argc - 1 turned into a size_t would be a huge count; the test
        // makes it an empty span.
        return run(std::span<char* const>(argv + 1, argc > 1 ? std::size_t(argc - 1) : 0));
    } catch (const UsageError& error) {
        // Returns at once with 2, where the handlers below fall through to afterFailure and status
        // 1.
        std::fprintf(stderr, "zorhost: %s\nTry 'zorhost --help'.\n", error.what());
        return kExitUsage;
    } catch (const cli::ModuleError& error) {
        // Goes out as callOnce prints a module's error, without the "zorhost: " of the other
        // messages.
        printModuleError(error.what());
    } catch (const std::bad_alloc&) {
        // A fixed text through fputs, as there may be no memory left to build a message.
        std::fputs("zorhost: out of memory\n", stderr);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zorhost: %s\n", error.what());
    } catch (...) {
        std::fputs("zorhost: unexpected failure\n", stderr);
    }
    if (!afterFailure.empty()) std::fprintf(stderr, "%s\n", afterFailure.c_str());
    return kExitFailure;
}
