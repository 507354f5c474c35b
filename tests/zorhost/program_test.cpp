// program_test.cpp - the built zorhost program end to end: calls on the
// command line and from a file, CSV from files and standard input in
// order at every thread count, bad input named by its place, the options,
// help and hints, a first line taken for a header only when it reads as
// one, bounded memory, and rows from a pipe before it ends.

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "program_runner.h"
#include "support/process/child_process.h"
#include "zorhost_run.h"

namespace {

using namespace zorhost_run;

TEST_F(CliProgram, CallsPrintTheShapeThenEachRow) {
    struct Row {
        std::vector<std::string> args;
        const char* out;
    };
    // 730486 is 1 January 2000, and 31 and then 29 days on give 730517 and 730546. In the second
    // row each value is a 1 January, of 2000 to 2005: of [1;2] and [1 2 3] only the first element
    // shows in the result. Six hours add 0.25 and one second adds 1/86400, about 0.0000115741. An
    // empty argument gives an empty 0x0 result, even next to a text.
    const Row rows[] = {
        {{"2000", "[1 2 3]", "1"}, "1x3\n730486 730517 730546\n"},
        {{"[2000 2002 2004; 2001 2003 2005]", "[1;2]", "[1 2 3]"},
         "2x3\n730486 731217 731947\n730852 731582 732313\n"},
        {{"[2000 1 1; 2000 3 1]"}, "2x1\n730486\n730546\n"},
        {{"[2000,1,1,12,0,0]"}, "1x1\n730486.5\n"},
        {{"2000", "1", "1", "[0 6 12]", "0", "0"}, "1x3\n730486 730486.25 730486.5\n"},
        {{"-1", "1", "1"}, "1x1\n-364\n"},
        {{"2000", "1", "1", "0", "0", "1"}, "1x1\n730486.0000115741\n"},
        {{"NaN", "1", "-Inf"}, "1x1\nNaN\n"},
        {{"2000", "1", "Inf"}, "1x1\nInf\n"},
        {{"2000", "[]", "'abc'"}, "0x0\n"},
    };
    for (const Row& row : rows) {
        // The module comes first on the command line and each literal is an argument of its own,
        // so blanks inside brackets need no quoting here.
        std::vector<std::string> args{kModule};
        args.insert(args.end(), row.args.begin(), row.args.end());
        SCOPED_TRACE(row.out);
        const Outcome run = runHost(args);
        EXPECT_EQ(run.out, row.out);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
    }
}

// The module's message is printed without the "zorhost: " that the host puts before its own, and
// the status is 1, where a command line the host cannot read gives 2.
TEST_F(CliProgram, ModuleErrorIsItsMessageAloneWithStatusOne) {
    struct Row {
        std::vector<std::string> args;
        const char* err;
    };
    // The first row calls the module with no arguments at all: a module alone on the command line
    // is a call, not a usage error.
    const Row rows[] = {
        {{}, "Expect one, three or six input arguments.\n"},
        {{"1", "2"}, "Expect one, three or six input arguments.\n"},
        {{"'abc'"}, "Argument must be double.\n"},
        {{"[1 2 3 4]"}, "Single argument should have three or six columns.\n"},
        {{"'x'", "[]", "1"}, "Arguments must be double.\n"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args{kModule};
        args.insert(args.end(), row.args.begin(), row.args.end());
        SCOPED_TRACE(row.err);
        const Outcome run = runHost(args);
        EXPECT_EQ(run.err, row.err);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.status, 1);
    }
}

// Three ways to fail before any call: no file, a file that is no library, and a real library that
// the host does not accept as a module. That last one is turned down for a different reason on
// Windows than elsewhere.
TEST_F(CliProgram, UnloadableModulesAreReportedByName) {
    const std::string missing = (dir_ / "missing.so").string();
    const std::string notElf = file("text.so", "not a shared library\n");
    const struct {
        std::string module;
        const char* says;
    } cases[] = {
        {missing, "no such file"},
#if defined(_WIN32)
        {notElf, "not a PE file"},
#else
        {notElf, "not an ELF file"},
#endif
#if defined(_WIN32)
        {KW_LIBRARY_FILE, "has no zorFunction"},
#else
        {KW_LIBRARY_FILE, "it has thread-local storage"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        const Outcome run = runHost({c.module, "2000", "1", "1"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        // Only the path and the reason are looked for, so the wording around them may change.
        EXPECT_NE(run.err.find(c.module), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

TEST_F(CliProgram, CsvFromFileOrStandardInputPrintsOneValuePerLine) {
    // Mixes both line endings, a blank line and blanks before the numbers; the blank line gives no
    // value, so four lines come out as three.
    const std::string dates = "2000,1,1\n2000,3,1\r\n\n2001, 1, 1\n";
    const char* expected = "730486\n730546\n730852\n";

    const Outcome fromFile = runHost({kModule, "--csv", file("dates.csv", dates)});
    EXPECT_EQ(fromFile.out, expected);
    EXPECT_EQ(fromFile.err, "");
    EXPECT_EQ(fromFile.status, 0);

    const Outcome fromStdin = runHost({kModule, "--csv", "-"}, dates);
    EXPECT_EQ(fromStdin.out, expected);
    EXPECT_EQ(fromStdin.status, 0);

    // 6 hours are 0.25 of a day, and an hour and a half is 1.5 / 24 = 0.0625.
    const Outcome withTime =
        runHost({kModule, "--csv", "-"}, "2000,1,1,6,0,0\r\n2000,1,1,1,30,0\r\n");
    EXPECT_EQ(withTime.out, "730486.25\n730486.0625\n");
    EXPECT_EQ(withTime.status, 0);

    // An empty file is an empty table and not an error.
    const Outcome empty = runHost({kModule, "--csv", file("empty.csv", "")});
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "");
    EXPECT_EQ(empty.status, 0);

    // Not a date: the host says where, before the module sees it.
    const Outcome fourFields = runHost({kModule, "--csv", "-"}, "2000,1,1,0\n");
    // The first 38 characters end just before what the message goes on to say was expected, so
    // that part can be reworded freely.
    EXPECT_EQ(fourFields.err.substr(0, 38), "zorhost: <stdin>:1:1: 4 fields, where ");
    EXPECT_EQ(fourFields.status, 1);
}

TEST_F(CliProgram, LargeCsvComesThroughWhole) {
    // Several megabytes each way: more than a pipe holds and more than one
    // output buffer, so every boundary is crossed. Day d of January 2000 is
    // 730485 + d, and the days run on past the month's end.
    constexpr int kLines = 300000;
    std::string input;
    for (int d = 1; d <= kLines; ++d) input += "2000,1," + std::to_string(d) + "\n";
    // The days go up to 300000, far past any month's end, and --roll lets them count on instead of
    // being refused.
    const Outcome run = runHost({kModule, "--csv", "-", "--roll"}, input);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");

    std::istringstream lines(run.out);
    std::string line;
    int d = 0;
    while (std::getline(lines, line)) {
        ++d;
        double value = 0.0;
        const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        // The number must take up the whole line, so two rows run together or a stray byte at a
        // buffer's edge would be caught here, with the line's number.
        ASSERT_TRUE(ec == std::errc() && end == line.data() + line.size()) << "line " << d;
        ASSERT_EQ(value, 730485.0 + d) << "line " << d;
    }
    // A lost tail would leave each line read so far correct; only the count shows it.
    EXPECT_EQ(d, kLines);
}

// --args reads the literals one a line, for calls longer than a command
// line can be on Windows (32,767 characters).
TEST_F(CliProgram, ArgumentsFromAFileCallAsOnTheCommandLine) {
    // The literals end in CR LF, in LF and in nothing, and all three must be read alike.
    const Outcome small = runHost({kModule, "--args", file("call.txt", "2000\r\n[1 2 3]\n1")});
    EXPECT_EQ(small.out, "1x3\n730486 730517 730546\n");
    EXPECT_EQ(small.err, "");
    EXPECT_EQ(small.status, 0);

    constexpr int kDays = 20000;
    std::string days = "[";
    std::string expected = "1x" + std::to_string(kDays) + "\n";
    for (int d = 1; d <= kDays; ++d) {
        // All the days are one literal on one line, closed by the bracket after the last.
        days += std::to_string(d) + (d < kDays ? " " : "]\n");
        expected += std::to_string(730485 + d) + (d < kDays ? " " : "\n");
    }
    // Makes sure that the literal really is longer than a Windows command line, or the test would
    // prove nothing.
    ASSERT_GT(days.size(), 32767u);
    const Outcome fromStdin = runHost({kModule, "--args", "-"}, "2000\n1\n" + days);
    EXPECT_EQ(fromStdin.out, expected);
    EXPECT_EQ(fromStdin.status, 0);

    // Two good literals are a call that the module itself refuses, so the status is 1; the
    // unclosed bracket below never becomes a call, and gives 2.
    const Outcome error = runHost({kModule, "--args", file("two.txt", "2000\n1\n")});
    EXPECT_EQ(error.err, "Expect one, three or six input arguments.\n");
    EXPECT_EQ(error.status, 1);

    const Outcome badLiteral = runHost({kModule, "--args", file("bad.txt", "2000\n[1 2\n1\n")});
    EXPECT_NE(badLiteral.err.find("argument 2: "), std::string::npos) << badLiteral.err;
    EXPECT_EQ(badLiteral.status, 2);

    const std::string missing = (dir_ / "missing.txt").string();
    const Outcome absent = runHost({kModule, "--args", missing});
    EXPECT_NE(absent.err.find(missing), std::string::npos) << absent.err;
    EXPECT_EQ(absent.status, 1);
}

TEST_F(CliProgram, BadCsvInputNamesThePlace) {
    const std::string bad = file("bad.csv", "2000,1,1\n2000,1,1\n2000,1,1\n2000,abc,1\n");
    const Outcome badField = runHost({kModule, "--csv", bad});
    EXPECT_NE(badField.err.find(bad + ":4:6: field 2: not a number: 'abc'"), std::string::npos)
        << badField.err;
    // Three good lines come before the bad one but share its block, so none of their values goes
    // out.
    EXPECT_EQ(badField.out, "");
    EXPECT_EQ(badField.status, 1);

    const std::string missing = (dir_ / "missing.csv").string();
    const Outcome absent = runHost({kModule, "--csv", missing});
    EXPECT_NE(absent.err.find(missing), std::string::npos) << absent.err;
    EXPECT_EQ(absent.status, 1);

    // Opening a directory can succeed on some systems and only reading it fail; either way the
    // message must name it.
    const Outcome directory = runHost({kModule, "--csv", dir_.string()});
    EXPECT_NE(directory.err.find(dir_.string()), std::string::npos) << directory.err;
    EXPECT_EQ(directory.status, 1);
}

TEST_F(CliProgram, MarkersAreListedFromTheModuleFile) {
    const Outcome run = runHost({"--markers", kModule});
    // One line per marker, in this order; the text is compared whole.
    EXPECT_EQ(run.out, "100 1033 Quobel R11 native\n101 1033 not inlined\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);

    const std::string notElf = file("text.so", "not a shared library\n");
    const Outcome bad = runHost({"--markers", notElf});
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find(notElf), std::string::npos) << bad.err;
    EXPECT_EQ(bad.status, 1);

    // A library that is not a module has none, and that is an error.
    const Outcome none = runHost({"--markers", KW_LIBRARY_FILE});
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "zorhost: " + std::string(KW_LIBRARY_FILE) + " has no marker strings\n");
    EXPECT_EQ(none.status, 1);
}

// Each row must end with status 2, a message of the host's own and a pointer to --help, and with
// nothing on standard output.
TEST_F(CliProgram, WrongCommandLinesExitTwoWithoutCalling) {
    // The test makes none of the files named here. A file that cannot be opened gives status 1, so
    // the 2 also shows that the command line is judged before any input is opened.
    const std::vector<std::string> rows[] = {
        {},
        {"--bogus", kModule},
        {"--markers"},
        {"--markers", kModule, "extra"},
        {kModule, "--csv"},
        {kModule, "--csv", "a.csv", "b.csv"},
        {kModule, "--args"},
        {kModule, "--args", "a.txt", "b.txt"},
        {kModule, "--csv", "a.csv", "--csv", "b.csv"},
        {kModule, "--csv", "a.csv", "--bogus"},
        {kModule, "--append"},
        {kModule, "--csv", "a.csv", "--append=yes"},
        {kModule, "--csv", "a.csv", "--delimiter", "ab"},
        {kModule, "--csv", "a.csv", "--delimiter", "."},
        {kModule, "--csv", "a.csv", "--columns", "a,,b"},
        {kModule, "--csv", "a.csv", "--columns"},
        {kModule, "--csv", "a.csv", "--threads", "0"},
        {kModule, "--csv", "a.csv", "-o"},
        {"--csv", "a.csv"},
        {kModule, "2000", "[1 2", "1"},
        {kModule, "2000", "1", "x"},
        // A bad literal is caught before the module is looked for.
        {(dir_ / "missing.so").string(), "'open"},
    };
    for (const std::vector<std::string>& args : rows) {
        // The arguments joined by blanks name the failing row.
        std::ostringstream name;
        for (const std::string& arg : args) name << arg << ' ';
        SCOPED_TRACE(name.str());
        const Outcome run = runHost(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("zorhost: "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("--help"), std::string::npos) << run.err;
    }
}

TEST_F(CliProgram, HelpDescribesEveryForm) {
    const Outcome run = runHost({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // Looks for the forms only, so the text around them can change without touching the test.
    for (const char* part : {"zorhost MODULE [ARG...]", "zorhost MODULE --csv FILE",
                             "zorhost MODULE --args FILE", "zorhost --markers MODULE",
                             "Exit status"})
        EXPECT_NE(run.out.find(part), std::string::npos) << part;
}

TEST_F(CliProgram, SlipsOnTheCommandLineGetAnswersThatHelp) {
    // Neither --help nor --version can be a literal, so either answers
    // wherever it stands.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{kModule, "--help"}, {kModule, "2000", "-h"}}) {
        // The second command line would be a call but for the -h after its literal; help wins and
        // the module is not called.
        const Outcome help = runHost(args);
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("Usage: zorhost MODULE [ARG...]"), std::string::npos);
    }
    const Outcome version = runHost({"--version"});
    // Only the name is compared, so the version can go up without a change here.
    EXPECT_EQ(version.out.substr(0, 8), "zorhost ");
    EXPECT_EQ(version.status, 0);

    const Outcome moduleForgotten = runHost({"--csv", "dates.csv"});
    EXPECT_EQ(moduleForgotten.err,
              "zorhost: --csv comes after the MODULE: zorhost MODULE --csv FILE\n"
              "Try 'zorhost --help'.\n");
    EXPECT_EQ(moduleForgotten.status, 2);

    // A literal's message, named by the argument it is.
    const Outcome beyond = runHost({kModule, "1e400", "1", "1"});
    // The same number in a CSV file is bad data and gives status 1; as a literal it is a bad
    // command line and gives 2.
    EXPECT_NE(beyond.err.find("argument 1: number '1e400' is beyond the range of a double"),
              std::string::npos)
        << beyond.err;
    EXPECT_EQ(beyond.status, 2);
}

// zorhost with standard output or standard error of its own: a file, or a
// terminal.
#if !defined(_WIN32)
TEST_F(CliProgram, OutputThatCannotBeWrittenIsAnError) {
    // Opens like any file on Linux, but each write to it fails as on a full disk. Close-on-exec
    // keeps this extra descriptor out of the child, which gets it only as its standard output.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    const std::string dates = file("dates.csv", "2000,1,1\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {kModule, "--csv", dates}, {kModule, "2000", "1", "1"}}) {
        SCOPED_TRACE(args.back());
        // Help, CSV and a plain call each write their output, and none may end with status 0 when
        // it was lost.
        const Outcome run = runHost(args, {}, {.standardOutput = full});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("zorhost: cannot write to standard output"), std::string::npos)
            << run.err;
        // Closed, standard output is not mistaken for the first file opened.
        const Outcome closed = runHost(args, {}, {.standardOutputClosed = true});
        EXPECT_EQ(closed.status, 1);
        EXPECT_EQ(closed.err, "zorhost: cannot write to standard output: it is closed\n");
    }
    // Closed only here, because each run in the loop above uses it.
    close(full);
    // Nor is a closed standard input an empty one.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{kModule, "--csv", "-", "-o", (dir_ / "out.csv").string()},
          {kModule, "--args", "-"}}) {
        SCOPED_TRACE(args[1]);
        const Outcome closed = runHost(args, {}, {.standardInputClosed = true});
        EXPECT_EQ(closed.status, 1);
        EXPECT_EQ(closed.err, "zorhost: cannot read standard input: it is closed\n");
        // The input is checked before the output is made, so a run that cannot start leaves no
        // file behind.
        EXPECT_FALSE(std::filesystem::exists(dir_ / "out.csv"));
    }
}

// Runs the same job on terminals of three widths, then takes the error stream apart into the
// refreshes, the report and the last line. Two more runs check that a pipe gets nothing and that a
// failed job gets no closing line.
TEST_F(CliProgram, ProgressShowsOnATerminalOnlyFitsItAndEndsSayingWhatWasDone) {
    std::string input;
    std::string expected;
    for (int d = 1; d <= 200000; ++d) {
        input += "2000,1," + std::to_string(d) + "\n";
        expected += std::to_string(730485 + d) + "\n";
    }
    // The input pauses halfway, so that the job lasts more than a second.
    using std::chrono::milliseconds;
    // Each refresh is a carriage return, the line and an erase to its end;
    // one that fills the width would wrap, and the next return would leave
    // it standing on the line above. The last line ends the output, on a
    // line of its own (the terminal turns its LF into CR LF).
    const std::string erase = "\x1b[K";
    struct Row {
        unsigned short columns;
        const char* start;  // of every refresh and of the last line
        const char* shown;  // in every refresh
    };
    // The narrower the terminal, the less is shown: at 40 columns the MiB need not be there, and
    // at 12 even the program's name is gone.
    const Row rows[] = {{200, "zorhost: ", " MiB"}, {40, "zorhost: ", " rows"}, {12, "", " rows"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.columns);
        // The line x added at the end is the one bad value, which makes 200001 rows and gives the
        // report something to say.
        const Outcome terminal = runHost({kModule, "--csv", "-", "--nan-on-error", "--roll"}, input + "x\n",
                                         {.errorsOnTerminal = true,
                                          .terminalColumns = row.columns,
                                          .pauseHalfway = milliseconds(1500)});
        EXPECT_EQ(terminal.status, 0);
        EXPECT_EQ(terminal.out, expected + "NaN\n");
        // The final clearing is a carriage return followed at once by the erase, with no line
        // between them. What comes before it is refreshes, and what comes after is the closing
        // output.
        const std::size_t last = terminal.err.rfind("\r" + erase);
        ASSERT_NE(last, std::string::npos) << terminal.err;
        std::size_t refreshes = 0;
        // Steps from one carriage return to the next. When none is left find gives npos, which is
        // not below last, and the loop ends.
        for (std::size_t at = terminal.err.find('\r'); at < last; at = terminal.err.find('\r', at)) {
            const std::size_t end = terminal.err.find(erase, at);
            ASSERT_LE(end, last) << terminal.err;
            const std::string line = terminal.err.substr(at + 1, end - at - 1);
            // Strictly less than the width, so the last column stays free and the line cannot
            // wrap.
            EXPECT_LT(line.size(), row.columns) << line;
            EXPECT_TRUE(line.starts_with(row.start)) << line;
            EXPECT_NE(line.find(row.shown), std::string::npos) << line;
            ++refreshes;
            // Goes on from the erase, so the next search finds the carriage return of the next
            // refresh and not this one again.
            at = end;
        }
        // Without the pause in the input the job could end before the first refresh, and the
        // checks in the loop would pass without having run.
        EXPECT_GE(refreshes, 1u) << terminal.err;
        // After the line is cleared: the bad line's report, then the last
        // line, which fits too.
        const std::string after = terminal.err.substr(last + 1 + erase.size());
        ASSERT_GE(after.size(), 2u) << after;
        EXPECT_EQ(after.substr(after.size() - 2), "\r\n");
        // Starts the search before the final CR LF, so it finds the end of the line above the last
        // one.
        const std::size_t lastLine = after.rfind('\n', after.size() - 3) + 1;  // npos + 1 is 0
        const std::string done = after.substr(lastLine, after.size() - 2 - lastLine);
        EXPECT_LT(done.size(), row.columns) << done;
        // In 12 columns "200001 rows" is 11 characters and just fits; the wider terminals have the
        // name before it.
        EXPECT_TRUE(done.starts_with(row.start + std::string("200001 rows"))) << done;
        // Only the widest terminal has room for all the parts, so only there are they looked for.
        if (row.columns == 200) {
            EXPECT_NE(after.find("1 bad value written as NaN"), std::string::npos) << after;
            EXPECT_NE(done.find(" rows in "), std::string::npos) << done;
            EXPECT_NE(done.find(" s, 1 line as NaN, "), std::string::npos) << done;
            EXPECT_TRUE(done.ends_with(" million rows/s")) << done;
        }
    }

    // Nothing at all when standard error is not a terminal, and no last
    // line after a job that failed.
    const Outcome piped =
        runHost({kModule, "--csv", "-", "--roll"}, input, {.pauseHalfway = milliseconds(1500)});
    // The input and the pause are the same as before, so the silence comes from standard error
    // being a pipe and not from a job too short to report on.
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, expected);
    EXPECT_EQ(piped.err, "");
    const Outcome failed = runHost({kModule, "--csv", "-", "--roll"}, input + "x\n",
                                   {.errorsOnTerminal = true, .pauseHalfway = milliseconds(1500)});
    EXPECT_EQ(failed.status, 1);
    // The message must follow directly on a cleared line, or it would be mixed with what was left
    // of the last refresh.
    EXPECT_NE(failed.err.find("\r" + erase + "zorhost: <stdin>:200001:1: field 1: not a number: 'x'\r\n"),
              std::string::npos)
        << failed.err;
    EXPECT_EQ(failed.err.find(" rows in "), std::string::npos) << failed.err;
}
#endif

// Each row feeds one input on standard input with its options and compares the output to the byte,
// with nothing on standard error.
TEST_F(CliProgram, CsvOptionsShapeTheInputAndTheOutput) {
    struct Row {
        const char* name;
        std::string input;
        std::vector<std::string> options;
        std::string out;
    };
    // Without --append the byte-order mark is dropped and the values end in plain newlines; with
    // it the mark, the CR LF, the blank line and the missing last newline all stay. Several values
    // on a line are joined by the input's own delimiter. One appended date is headed serial_day,
    // while two take the names of their columns in front, in the order of the --columns options
    // and not of the input.
    const Row rows[] = {
        {"byte-order mark, header, semicolons", "\xef\xbb\xbfyear;month;day\r\n2000;1;1\r\n",
         {}, "730486\n"},
        {"tabs and ISO dates", "when\tnote\n2000-01-01T12:00:00\tx\n2000-03-01 06:00\ty\n",
         {"--columns", "when"}, "730486.5\n730546.25\n"},
        {"columns by name", "id,day,month,year\n1,1,3,2000\n", {"--columns", "year,month,day"},
         "730546\n"},
        {"columns by number", "1,2000,x,1,1\n", {"--columns=2,4,5"}, "730486\n"},
        {"a delimiter given", "2000|1|1\n", {"--delimiter", "|"}, "730486\n"},
        {"tab given", "2000\t1\t1\n", {"--delimiter", "tab"}, "730486\n"},
        {"append", "\xef\xbb\xbfy;m;d\r\n2000;1;1\r\n\n2000;3;1", {"--append"},
         "\xef\xbb\xbfy;m;d;serial_day\r\n2000;1;1;730486\r\n\n2000;3;1;730546"},
        {"two dates, a line each", "a;b\n2000-01-01;2000-03-01T06:00\n",
         {"--columns", "a", "--columns", "b"}, "730486;730546.25\n"},
        {"two dates appended, named", "a,b\n2000-01-01,2000-03-01\n",
         {"--columns", "a;b", "--append", "--names", "x,y"}, "a,b,x,y\n2000-01-01,2000-03-01,730486,730546\n"},
        {"two dates appended after their columns", "a,b\n2000-01-01,2000-03-01\n",
         {"--columns", "b", "--columns", "a", "--append"},
         "a,b,b_serial_day,a_serial_day\n2000-01-01,2000-03-01,730546,730486\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args{kModule, "--csv", "-"};
        // The options follow the "-", so each row's first option is also a test that options may
        // come after the file.
        args.insert(args.end(), row.options.begin(), row.options.end());
        const Outcome run = runHost(args, row.input);
        EXPECT_EQ(run.out, row.out);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
    }
}

// Each message is compared whole: the place, the field, the reason and the way the bad value is
// shown.
TEST_F(CliProgram, BadCsvInputIsNamedPrecisely) {
    struct Row {
        std::string input;
        std::string err;
    };
    const Row rows[] = {
        // A byte-order mark is passed over; where it does not belong it shows.
        {"\xef\xbb\xbf" "2000,x,1\n", "zorhost: <stdin>:1:6: field 2: not a number or a date: 'x'\n"},
        {"2000,1,1\n\xef\xbb\xbf" "2000,1,1\n",
         "zorhost: <stdin>:2:1: field 1: not a number: '\\xef\\xbb\\xbf2000'\n"},
        {"2000,1,1e400\n",
         "zorhost: <stdin>:1:8: field 3: beyond the range of a double: '1e400'\n"},
        {"2000,1," + std::string(400, '1') + "\n",
         "zorhost: <stdin>:1:8: field 3: beyond the range of a double: '" + std::string(40, '1') +
             "...' (400 bytes)\n"},
        {"2000, " + std::string(1 << 20, 'x') + ",1\n2000,1,1\n",
         "zorhost: <stdin>:1:7: field 2: not a number or a date: '" + std::string(40, 'x') +
             "...' (1048576 bytes)\n"},
    };
    for (const Row& row : rows) {
        // Cut short because it goes into each failure's message.
        SCOPED_TRACE(row.err.substr(0, 60));
        const Outcome run = runHost({kModule, "--csv", "-"}, row.input);
        EXPECT_EQ(run.err, row.err);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.status, 1);
    }
}

TEST_F(CliProgram, BlocksComeOutInOrderWhateverTheThreads) {
    ManyLines lines = manyLines(400000);
    // A line longer than a block, blanks around its fields, in the middle.
    const std::string wide = std::string(300000, ' ') + "2000 ,1,1" + std::string(300000, ' ');
    // This line is the 200000th, so its value has index 199999. The wide line goes in before it,
    // and its value, that of 2000,1,1, goes in at the same index, which keeps input and values in
    // step.
    const std::size_t middle = lines.input.find("2000,1,200000\n");
    lines.input.insert(middle, wide + "\n");
    lines.values.insert(lines.values.begin() + 199999, "730486");
    const std::string expected = joined(lines.values);
    const std::string path = file("many.csv", lines.input);
    for (const char* threads : {"1", "3", "16"}) {
        SCOPED_TRACE(threads);
        const Outcome fromFile = runHost({kModule, "--csv", path, "--threads", threads, "--roll"});
        EXPECT_EQ(fromFile.status, 0);
        EXPECT_EQ(fromFile.err, "");
        // Compared as true or false, so that a failure does not print megabytes of rows.
        EXPECT_TRUE(fromFile.out == expected) << "output differs";
        // A pipe cannot be read at an offset as a file can, so both ways of reading must give the
        // same rows.
        const Outcome fromPipe = runHost({kModule, "--csv", "-", "--threads", threads, "--roll"}, lines.input);
        EXPECT_TRUE(fromPipe.out == expected) << "output differs";
    }
}

// The run with one thread is the measure: status, messages and output must be the same with 2 and
// with 16.
TEST_F(CliProgram, AFileGivesTheSameOutputWhateverTheThreads) {
    // With threads, blocks of a file are read ahead where no quote can hold
    // a line break; the first quote has the rest read in order again. Even
    // a job that fails writes the same rows first, and names the same line.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> changes;  // lines, and what they become
        int status;
    };
    // The same date with its numbers in quotes: the value does not change, only how the blocks
    // after it may be read.
    const std::pair<std::string, std::string> quotes = {"2000,1,150000\n",
                                                        "\"2000\",1,\"150000\"\n"};
    const std::pair<std::string, std::string> bad = {"2000,1,250001\n", "2000,x,250001\n"};
    // The line break in quotes makes the field "1\n", which is no number, so that job fails with
    // status 1 at a record that spans two lines. The last case needs the line count to stay right
    // after reading has gone back to being in order.
    const Case cases[] = {
        {"quoted fields far in", {quotes}, 0},
        {"a line break in quotes far in", {{"2000,1,200000\n", "2000,\"1\n\",200000\n"}}, 1},
        {"a bad line far in", {bad}, 1},
        {"a bad line after quotes", {quotes, bad}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string input = manyLines(300000).input;
        // A line that is not in the input would make find return npos and replace throw, so a
        // wrong entry in the table cannot pass unseen.
        for (const auto& [from, to] : c.changes) input.replace(input.find(from), from.size(), to);
        const std::string path = file("far.csv", input);
        const Outcome alone = runHost({kModule, "--csv", path, "--threads", "1", "--roll"});
        // Checks the reference run itself, or runs that all failed alike would count as agreement.
        EXPECT_EQ(alone.status, c.status);
        for (const char* threads : {"2", "16"}) {
            SCOPED_TRACE(threads);
            const Outcome run = runHost({kModule, "--csv", path, "--threads", threads, "--roll"});
            EXPECT_EQ(run.status, alone.status);
            EXPECT_EQ(run.err, alone.err);
            EXPECT_TRUE(run.out == alone.out) << "output differs";
        }
    }
}

TEST_F(CliProgram, ABadLineFarIntoTheFileIsNamedByItsLine) {
    ManyLines lines = manyLines(300000);
    const std::size_t at = lines.input.find("2000,1,250001\n");
    // Both lines are 14 bytes long, so nothing after the change moves and the blocks end where
    // they would have.
    lines.input.replace(at, 14, "2000,x,250001\n");
    const Outcome run = runHost({kModule, "--csv", "-", "--roll"}, lines.input);
    // Rows were already written when the error came, so a note that the output is incomplete
    // follows the message. Where nothing was written the message stands alone, as in the tests of
    // short inputs above.
    EXPECT_EQ(run.err, "zorhost: <stdin>:250001:6: field 2: not a number: 'x'\n" + kIncomplete);
    EXPECT_EQ(run.status, 1);
    // What came before the bad line's block is out already, and in order.
    EXPECT_LT(run.out.size(), joined(lines.values).size());
    // Where the output stops depends on the blocks, so it is compared as the beginning of the
    // expected rows and not with a fixed length.
    EXPECT_EQ(run.out, joined(lines.values).substr(0, run.out.size()));
}

TEST_F(CliProgram, ALineTooLongToHoldIsRefusedByItsNumber) {
    // Blanks around a field are allowed, so only the length is wrong here:
    // line 2 is 64 MiB to the byte, line 3 one byte more.
    constexpr std::size_t kLongest = std::size_t{64} << 20;
    const std::string input = "2000,1,1\n2000,1," + std::string(kLongest - 8, ' ') + "2\n2000,1," +
                              std::string(kLongest - 7, ' ') + "3\n2000,1,4\n";
    const Outcome run = runHost({kModule, "--csv", "-"}, input);
    EXPECT_EQ(run.err, "zorhost: <stdin>:3:1: a line longer than 64 MiB\n" + kIncomplete);
    // The longest line allowed still gives its value, and the good line after the one refused
    // gives none.
    EXPECT_EQ(run.out, "730486\n730487\n");
    EXPECT_EQ(run.status, 1);

    const Outcome first = runHost({kModule, "--csv", "-"}, input.substr(input.find("\n2000,1, ") + 1 + kLongest + 1));
    EXPECT_EQ(first.err, "zorhost: <stdin>:1:1: a line longer than 64 MiB\n");
    EXPECT_EQ(first.status, 1);
}

TEST_F(CliProgram, NanOnErrorGoesOnAndCountsTheBadLines) {
    ManyLines lines = manyLines(300000);
    std::string report = "zorhost: <stdin>: 8 bad values written as NaN; the first:\n";
    int reported = 0;
    // Eight bad lines, among them neighbours and the last two of the input. All are counted, but
    // only the first five are listed, so the report stays short however many there are.
    for (const int bad : {3, 70000, 70001, 150000, 222222, 222223, 299999, 300000}) {
        const std::string line = "2000,1," + std::to_string(bad) + "\n";
        // The line loses its third field. "2000,1" is 6 bytes, so the fault is placed at column 7,
        // just past its end, where the field is missing.
        lines.input.replace(lines.input.find(line), line.size(), "2000,1\n");
        lines.values[std::size_t(bad - 1)] = "NaN";
        if (++reported <= 5)
            report += "  <stdin>:" + std::to_string(bad) +
                      ":7: 2 fields where line 1 has 3, with ',' as the delimiter\n";
    }
    // The bad lines were let through as asked: the job succeeded.
    const Outcome run = runHost({kModule, "--csv", "-", "--nan-on-error", "--roll"}, lines.input);
    EXPECT_EQ(run.err, report);
    EXPECT_TRUE(run.out == joined(lines.values)) << "output differs";
    EXPECT_EQ(run.status, 0);

    // With no bad value the option adds nothing: no report, not even one of zero.
    const Outcome clean = runHost({kModule, "--csv", "-", "--nan-on-error"}, "2000,1,1\n");
    EXPECT_EQ(clean.out, "730486\n");
    EXPECT_EQ(clean.err, "");
    EXPECT_EQ(clean.status, 0);
}

// A first line is never dropped for a header it is not.
TEST_F(CliProgram, FirstLinesAreAHeaderOnlyWhenTheyReadAsOne) {
    // Each looks like data and does not parse: an error at line 1, alone or
    // before a good line, never a header.
    for (const std::string line : {"10000-01-01", "01/02/2000", "2000 1 1", "+2000,1,1x",
                                   ".5e,1,1"}) {
        // With the line alone there is nothing after it to compare it with, and it must still be
        // an error and not an empty table with a header.
        for (const std::string after : {"", "2000,1,1\n"}) {
            SCOPED_TRACE(line + " then '" + after + "'");
            const Outcome run = runHost({kModule, "--csv", "-"}, line + "\n" + after);
            EXPECT_EQ(run.status, 1);
            // The 19 characters end after the line number, so the column and the reason are left
            // open.
            EXPECT_EQ(run.err.substr(0, 19), "zorhost: <stdin>:1:") << run.err;
            EXPECT_EQ(run.out, "");
        }
    }
    // Each is data that parses (an expanded year, quoted fields, the basic
    // form): its value, alone or before a line of another shape, which is
    // then the error.
    const std::pair<std::string, std::string> dataLines[] = {
        {"-0001-01-01", "-364\n"},
        {"\"2000-01-01\"", "730486\n"},
        {"\"2000\",\"1\",\"1\"", "730486\n"},
        {"20000101T120000", "730486.5\n"},
    };
    for (const auto& [line, value] : dataLines) {
        SCOPED_TRACE(line);
        const Outcome alone = runHost({kModule, "--csv", "-"}, line + "\n");
        EXPECT_EQ(alone.status, 0) << alone.err;
        EXPECT_EQ(alone.out, value);
        const Outcome before = runHost({kModule, "--csv", "-"}, line + "\n2000,1,1,0\n");
        EXPECT_EQ(before.status, 1);
        EXPECT_EQ(before.err.substr(0, 19), "zorhost: <stdin>:2:") << before.err;
    }
    struct Row {
        std::string input;
        std::vector<std::string> options;
        int status;
        std::string out;
        std::string err;
    };
    const Row rows[] = {
        {"year,month,day\n", {}, 0, "", ""},  // a header alone is an empty table
        {"year,month,day\n2000,1,1\n", {}, 0, "730486\n", ""},
        // Names that say nothing of a date are refused, not read by place.
        {"col1;col2;col3\n2000;1;13\n", {}, 1, "",
         "zorhost: <stdin>:1:1: the header names no date column: 'col1', 'col2', 'col3'; if "
         "'col1' is the year, 'col2' the month and 'col3' the day, give --columns "
         "col1,col2,col3\n"},
        {"1,2,3\n2000,1,1\n", {"--header", "--columns", "1,2,3"}, 0, "730486\n", ""},
        {"year,month,day\n2000,1,1\n", {"--no-header"}, 1, "",
         "zorhost: <stdin>:1:1: field 1: not a number or a date: 'year'\n"},
        // A record with no data is data, not a header.
        {",,\n2000,1,1\n", {}, 0, "NaN\n730486\n", "zorhost: <stdin>: 1 missing date written as NaN\n"},
        {"NA,NA,NA\n2000,1,1\n", {}, 0, "NaN\n730486\n",
         "zorhost: <stdin>: 1 missing date written as NaN\n"},
        {"Jan 05 2024\n", {}, 1, "", "zorhost: <stdin>:1:1: field 1: not a number or a date: 'Jan 05 2024'\n"},
        {"2000,1,1\n", {"--header", "--no-header"}, 2, "",
         "zorhost: --header and --no-header: one of them, once\nTry 'zorhost --help'.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        std::vector<std::string> args{kModule, "--csv", "-"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        const Outcome run = runHost(args, row.input);
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(run.out, row.out);
        EXPECT_EQ(run.err, row.err);
    }
}

// Each row is an input that would make the program grow if it held the whole of it, or split it
// into pieces without a limit. The status and output are checked too, so that failing early does
// not pass for using little memory.
TEST_F(CliProgram, MemoryStaysBoundedWhateverTheInput) {
    if (!tembrax::testing::kProgramRunner.empty())
        GTEST_SKIP() << "an emulator's own memory would be measured too";
    // A build sets the limit to 0 to turn the test off.
    if (ZORHOST_PEAK_MIB == 0) GTEST_SKIP() << "a sanitizer's own memory would be measured too";
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    struct Row {
        std::string what;
        std::string contents;
        std::vector<std::string> options;
        int status;
        std::string out;
    };
    std::string longLines;
    // Each line stays under the 64 MiB allowed, but the six come to 240 MiB, and eight threads
    // must not hold them all at once.
    for (int i = 0; i < 6; ++i) longLines += std::string(40 * kMiB, ' ') + "2000,1,1\n";
    std::string arguments;
    // Nine million arguments of one digit: the file is just 18 MiB, but what is kept for each
    // argument could take many times that.
    for (std::size_t i = 0; i < 9 * kMiB; ++i) arguments += "0\n";
    // 60 MiB of commas is one record with millions of empty fields, refused with status 1. The
    // blank lines are the opposite: millions of lines and a single date.
    const Row rows[] = {
        {"a first line of commas", std::string(60 * kMiB, ',') + "\n2000,1,1\n", {"--csv"}, 1, ""},
        {"two long lines before the first date",
         "date," + std::string(60 * kMiB, 'a') + "\n2000-01-01,1" + std::string(60 * kMiB, ' ') +
             "\n",
         {"--csv"}, 0, "730486\n"},
        {"long lines, one at a time", longLines, {"--threads", "8", "--csv"}, 0,
         "730486\n730486\n730486\n730486\n730486\n730486\n"},
        {"a block of blank lines", std::string(60 * kMiB, '\n') + "2000,1,1\n", {"--csv"}, 0,
         "730486\n"},
        {"arguments past the cap", arguments, {"--args"}, 1, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = file("input.txt", row.contents);
        std::vector<std::string> args{kModule};
        // Each row's options end with --csv or --args, so the path added after them becomes that
        // option's file.
        args.insert(args.end(), row.options.begin(), row.options.end());
        args.push_back(path);
        // Run directly and not through runHost, because this result carries the peak memory.
        const tembrax::testing::ChildRun run = tembrax::testing::runChild(ZORHOST_PROGRAM, args);
        EXPECT_EQ(run.status, row.status) << run.err;
        EXPECT_EQ(run.out, row.out);
        // Absent where the system gives no such figure; the status and the output are still
        // checked then.
        if (run.peakBytes) {
            EXPECT_LT(*run.peakBytes, std::uint64_t{ZORHOST_PEAK_MIB} << 20);
        }
        // The inputs are up to 240 MiB each, so each is deleted before the next is written.
        std::filesystem::remove(path);
    }
}

#if !defined(_WIN32)
// The pipe stays open between the writes, so a program that waited for the end of its input, or
// for a full block, would print nothing and the reads would time out.
TEST_F(CliProgram, RowsFromAQuietPipeComeOutBeforeItEnds) {
    PipedHost host({kModule, "--csv", "-"});
    host.write("2000,1,1\n");
    // Generous: the row is due 50 ms after the pipe goes quiet.
    EXPECT_EQ(host.readUntil("\n", std::chrono::seconds(20)), "730486\n");
    // The second row shows that reading goes on after an early write, and that its value follows
    // the first without a gap or a repeat.
    host.write("2000,1,2\n");
    EXPECT_EQ(host.readUntil("\n", std::chrono::seconds(20)), "730487\n");
    // A pipe that never goes quiet for long: its rows still go out while
    // it writes, not when it stops.
    std::string out;
    // A row each 20 ms leaves gaps shorter than the 50 ms of quiet, so waiting for silence alone
    // would hold the rows back. 500 rounds give about 10 seconds before the test gives up.
    for (int row = 0; row < 500 && out.empty(); ++row) {
        host.write("2000,1,3\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A wait of zero takes only what has already come, so the writing keeps its pace.
        out = host.readUntil("\n", std::chrono::seconds(0));
    }
    // Several rows may come out together, so only the first is compared.
    EXPECT_EQ(out.substr(0, 7), "730488\n");
    EXPECT_EQ(host.wait(), 0);
}
#endif

}  // namespace
