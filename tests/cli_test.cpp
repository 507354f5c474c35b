// cli_test.cpp - the command-line host: its literal and CSV readers and its
// number printing directly, then the built zorhost program end to end.

#if defined(_WIN32)
#include <process.h>
#include <windows.h>

#include <thread>
// The Windows C runtime spells it with an underscore; the alias lets CliProgram::SetUp use one
// name on both platforms.
#define getpid _getpid
#else
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <bit>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "csv.h"
#include "literal.h"
#include "output.h"
#include "program_runner.h"
#include "support/bits.h"
#include "support/expect.h"

#if !defined(_WIN32)
// POSIX leaves the declaration of environ to the program. runHost passes it to posix_spawn so that
// the child gets the test's own environment.
extern char** environ;
#endif

namespace {

namespace cli = zorhost::cli;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using tembrax::testing::sameBits;

// Values are listed column by column, as the host stores them: the 2x3 matrix [2000 1 1; 2001 2 3]
// is written {2000, 2001, 1, 2, 1, 3}. A mismatch doesn't end the calling test, so the remaining
// table rows still run.
void expectDoubleArray(const kwHandle* array, int rows, int cols,
                       const std::vector<double>& columnMajor) {
    EXPECT_TRUE(tembrax::testing::gives(array, tembrax::testing::Expected::result(rows, cols, columnMajor)));
}

// Literals

TEST(CliLiteral, NumbersAndMatricesGiveDoubleArrays) {
    struct Row {
        const char* text;
        int rows, cols;
        std::vector<double> values;  // column-major
    };
    // 9007199254740993 is 2^53 + 1, halfway between the doubles 2^53 and 2^53 + 2, and goes to the
    // even one, 2^53. The exponents of 21 digits fit no 64-bit integer, so the reader must settle
    // them as overflow or underflow without computing them. -0.00002e-320 is -2e-325, under half
    // the smallest subnormal, so it becomes zero but keeps its sign.
    const Row rows[] = {
        {"0", 1, 1, {0.0}},
        {"-5", 1, 1, {-5.0}},
        {"+2.5", 1, 1, {2.5}},
        {"1e3", 1, 1, {1000.0}},
        {"-2.5E-3", 1, 1, {-0.0025}},
        {".5", 1, 1, {0.5}},
        {"5.", 1, 1, {5.0}},
        {"-0", 1, 1, {-0.0}},
        {"0.1", 1, 1, {0.1}},
        {"NaN", 1, 1, {kNaN}},
        {"nan", 1, 1, {kNaN}},
        {"Inf", 1, 1, {kInf}},
        {"-Inf", 1, 1, {-kInf}},
        {"+INF", 1, 1, {kInf}},
        {"  7 ", 1, 1, {7.0}},
        // Ties round to even; beyond the doubles, to Inf and to 0.
        {"9007199254740993", 1, 1, {9007199254740992.0}},
        {"1.7976931348623157e308", 1, 1, {std::numeric_limits<double>::max()}},
        {"1e400", 1, 1, {kInf}},
        {"-1.8e308", 1, 1, {-kInf}},
        {"123456789e999999999999999999999", 1, 1, {kInf}},
        {"4.9e-324", 1, 1, {std::numeric_limits<double>::denorm_min()}},
        {"1e-400", 1, 1, {0.0}},
        {"-0.00002e-320", 1, 1, {-0.0}},
        {"0.0000001e-999999999999999999999", 1, 1, {0.0}},
        {"[]", 0, 0, {}},
        {"[  ]", 0, 0, {}},
        {"[2000 1 1; 2001 2 3]", 2, 3, {2000, 2001, 1, 2, 1, 3}},
        {"[1,2,3]", 1, 3, {1, 2, 3}},
        {"[ 1 , 2,3 ]", 1, 3, {1, 2, 3}},
        {"[1;2;3]", 3, 1, {1, 2, 3}},
        {"[1\t2;3 4]", 2, 2, {1, 3, 2, 4}},
        {"[-1 -2]", 1, 2, {-1, -2}},
        {"[NaN Inf -Inf 1e3 2E-1]", 1, 5, {kNaN, kInf, -kInf, 1000, 0.2}},
        {"[7]", 1, 1, {7}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        kw::Array array = cli::parseLiteral(row.text);
        expectDoubleArray(array.get(), row.rows, row.cols, row.values);
    }
}

// Outer quotes delimit the text and a doubled quote inside stands for one, so '''' is a single
// quote character. Empty text is 0x0, not 1x0, and brackets within quotes are ordinary characters.
TEST(CliLiteral, QuotedTextGivesTextArrays) {
    struct Row {
        const char* text;
        int rows, cols;
        std::u16string chars;
    };
    const Row rows[] = {
        {"'abc'", 1, 3, u"abc"},
        {"''", 0, 0, u""},
        {"'it''s'", 1, 4, u"it's"},
        {"''''", 1, 1, u"'"},
        {"' '", 1, 1, u" "},
        {"'[1 2]'", 1, 5, u"[1 2]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        kw::Array array = cli::parseLiteral(row.text);
        // These arrays must not pass for doubles, because the module's type check relies on
        // kwIsDouble to turn text away.
        EXPECT_FALSE(kwIsDouble(array.get()));
        EXPECT_EQ(kwGetM(array.get()), row.rows);
        EXPECT_EQ(kwGetN(array.get()), row.cols);
        const std::vector<char16_t> codes = kw::textOf(array.get());
        EXPECT_EQ(std::u16string(codes.begin(), codes.end()), row.chars);
    }
}

// Spellings that common number parsers accept, such as 0x10, infinity and nan(1), are refused
// here. In 'a'b' the quote left between the outer two has no partner, hence the advice to write it
// twice.
TEST(CliLiteral, MalformedLiteralsAreRejectedSayingWhy) {
    struct Row {
        const char* text;
        const char* messagePart;
    };
    const Row rows[] = {
        {"", "empty argument"},
        {"   ", "empty argument"},
        {"abc", "not a number, matrix or text: 'abc'"},
        {"1e", "not a number"},
        {"1.2.3", "not a number"},
        {"--5", "not a number"},
        {"+-5", "not a number"},
        {"-", "not a number"},
        {"0x10", "not a number"},
        {"infinity", "not a number"},
        {"nan(1)", "not a number"},
        {"1 2", "not a number"},
        {"--csv", "not a number"},
        {"[1 2", "no closing ']'"},
        {"[1 2]3", "no closing ']'"},
        {"[1 2; 3]", "row 2 has 1 elements but row 1 has 2"},
        {"[1; 2 3]", "row 2 has 2 elements but row 1 has 1"},
        {"[1 2;]", "row 2 is empty"},
        {"[;1]", "row 1 is empty"},
        {"[1,,2]", "comma"},
        {"[,1]", "comma"},
        {"[1,]", "comma"},
        {"[1 - 2]", "element '-' is not a number"},
        {"[a]", "element 'a' is not a number"},
        {"[[1]]", "element '[1]' is not a number"},
        {"['a']", "is not a number"},
        {"'abc", "no closing quote"},
        {"'", "no closing quote"},
        {"'a'b'", "written twice"},
        {"'''", "written twice"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        try {
            cli::parseLiteral(row.text);
            // Reached only when parseLiteral returns instead of throwing. An exception of another
            // type isn't caught here, and gtest then fails the whole test.
            ADD_FAILURE() << "accepted";
        } catch (const cli::LiteralError& error) {
            // Looks for a part of the message, so the wording around it can change without
            // touching the table.
            EXPECT_NE(std::string(error.what()).find(row.messagePart), std::string::npos)
                << error.what();
        }
    }
}

// Number printing

TEST(CliNumberFormat, PrintsShortestFormsAndHostSpellings) {
    struct Row {
        double value;
        const char* text;
    };
    // The bounds are checked from both sides: 1e-5 prints as 0.00001 but 9.5e-6 as 9.5e-06, and
    // -3.5e15 is written out while 1e16 is not. 0.1 + 0.2 needs 17 significant digits to read back
    // as itself. The sign of a NaN is dropped, the sign of zero is kept.
    const Row rows[] = {
        {730486, "730486"},   {730486.5, "730486.5"}, {0.1, "0.1"},     {-0.0, "-0"},
        {1e21, "1e+21"},      {5e-324, "5e-324"},     {kNaN, "NaN"},    {-kNaN, "NaN"},
        {kInf, "Inf"},        {-kInf, "-Inf"},
        // Plain notation from 1e-5 up to 1e16, exponent form outside it.
        {800000, "800000"},   {730000, "730000"},     {-3.5e15, "-3500000000000000"},
        {1e16, "1e+16"},      {1e-5, "0.00001"},      {9.5e-6, "9.5e-06"},
        {0.1 + 0.2, "0.30000000000000004"}, {-1.5e-05, "-0.000015"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(cli::formatNumber(row.value), row.text);
    }
}

// Checks formatNumber and parseNumber against each other: the shortest text must still identify
// the exact double it came from.
TEST(CliNumberFormat, EveryDoubleReadsBackToTheSameBits) {
    // Random bit patterns cover subnormals, huge exponents and NaNs alike.
    std::mt19937_64 random(20240611);
    // About one pattern in 2048 has all exponent bits set, so 200000 draws include roughly a
    // hundred NaNs. The seed is fixed, so a failing value comes up again on the next run.
    for (int i = 0; i < 200000; ++i) {
        const double value = std::bit_cast<double>(random());
        const std::string text = cli::formatNumber(value);
        SCOPED_TRACE(text);
        const std::optional<double> back = cli::parseNumber(text);
        // Must be an ASSERT: the next line dereferences back, which is undefined when it is empty.
        // Stopping at the first failure also avoids thousands of repeats.
        ASSERT_TRUE(back.has_value());
        ASSERT_TRUE(sameBits(*back, value));
    }
}

// CSV

TEST(CliCsv, DataLinesBecomeOneColumnMajorMatrix) {
    // The name labels a failure, as the text itself is full of line breaks and blanks.
    struct Row {
        const char* name;
        std::string_view text;
        int rows, cols;
        std::vector<double> values;
    };
    // Input without data lines gives 0x3 rather than 0x0, so the module's three-column check
    // accepts it and an empty file is a valid call with an empty result. Other widths are not
    // refused here; the module judges them.
    const Row rows[] = {
        {"two dates", "2000,1,1\n2001,2,3\n", 2, 3, {2000, 2001, 1, 2, 1, 3}},
        {"CRLF", "2000,1,1\r\n2001,2,3\r\n", 2, 3, {2000, 2001, 1, 2, 1, 3}},
        {"no final newline", "2000,1,1\n2001,2,3", 2, 3, {2000, 2001, 1, 2, 1, 3}},
        {"blanks around fields", " 2000 ,\t1,1 \r\n2001, 2 ,3\t\n", 2, 3,
         {2000, 2001, 1, 2, 1, 3}},
        {"blank lines", "\n2000,1,1\n\n \t\r\n2001,2,3\n\n", 2, 3, {2000, 2001, 1, 2, 1, 3}},
        {"six fields", "2000,1,1,12,0,0\n", 1, 6, {2000, 1, 1, 12, 0, 0}},
        {"host numbers", "-1e3,+2.5,NaN\nInf,-Inf,.5\n", 2, 3,
         {-1000, kInf, 2.5, -kInf, kNaN, 0.5}},
        {"other widths pass on", "1,2,3,4\n5,6,7,8\n", 2, 4, {1, 5, 2, 6, 3, 7, 4, 8}},
        {"one field", "5\n6\n", 2, 1, {5, 6}},
        {"empty", "", 0, 3, {}},
        {"only blank lines", "\n\r\n  \n", 0, 3, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        kw::Array matrix = cli::parseCsv(row.text, "data.csv");
        expectDoubleArray(matrix.get(), row.rows, row.cols, row.values);
    }
}

TEST(CliCsv, BadLinesAreNamedByLineAndColumn) {
    struct Row {
        std::string_view text;
        const char* message;
    };
    const Row rows[] = {
        {"2000,1,1\n2000,abc,1\n", "data.csv:2:2: not a number: 'abc'"},
        {"2000,1,x\r\n", "data.csv:1:3: not a number: 'x'"},
        {"2000;1;1\n", "data.csv:1:1: not a number: '2000;1;1'"},
        {"2000,1 1,1\n", "data.csv:1:2: not a number: '1 1'"},
        {std::string_view("1,2,3\0\n", 7), "data.csv:1:3: not a number: '3\\x00'"},
        {"2000,1,1\n2000, ,1\n", "data.csv:2:2: empty field"},
        {"2000,1,1,\n", "data.csv:1:4: empty field"},
        {"\n2000,1,1\n\n2000,1\n", "data.csv:4:3: 2 fields where line 2 has 3"},
        {"2000,1,1\n2000,1,1,5\n", "data.csv:2:4: 4 fields where line 1 has 3"},
        {"2000,1,1\n2000,1,1\r\r\n", "data.csv:2:3: not a number: '1\\x0d'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        try {
            cli::parseCsv(row.text, "data.csv");
            ADD_FAILURE() << "accepted";
        } catch (const cli::InputError& error) {
            // The whole message is compared, unlike in the literal test, because file, line and
            // column are what the user navigates by.
            EXPECT_EQ(std::string(error.what()), row.message);
        }
    }
}

// The program end to end

struct Outcome {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

#if defined(_WIN32)
// One argument as the C runtime's command-line parser reads it back: in
// double quotes, with a quote escaped and the backslashes before a quote
// doubled.
std::wstring quotedArgument(const std::string& arg) {
    // The surrounding quotes are added even when not needed, which keeps empty arguments and those
    // with blanks whole.
    std::wstring out = L"\"";
    // Length of the current run of backslashes, held back until the next character shows whether
    // they need doubling.
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // One backslash before a quote becomes three: two that read back as the backslash and one
        // that escapes the quote. Before any other character the run goes out unchanged.
        if (c == '"') backslashes = backslashes * 2 + 1;
        out.append(backslashes, L'\\');
        backslashes = 0;
        // Going through unsigned char keeps a byte above 0x7f from being sign-extended into a
        // different wide character.
        out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    // The run at the end stands before the closing quote, so it is doubled; otherwise an argument
    // ending in a backslash would escape that quote and swallow the next argument.
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// Reads until the last write handle of the pipe is closed, when ReadFile fails. The caller must
// therefore have closed its own copy of the write end, or this never returns.
std::string drain(HANDLE pipe) {
    std::string text;
    char chunk[65536];
    DWORD got = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
    return text;
}

// Runs zorhost with args, feeding input on its standard input through a pipe
// while threads drain its output, so that neither side can stall the other.
Outcome runHost(const std::vector<std::string>& args, std::string_view input = {}) {
    // TRUE makes all six handles inheritable, and the parent's three ends are withdrawn below. A
    // child holding a copy of in[1] would never see the end of its own input.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in[2], out[2], err[2];  // read end, write end
    if (!CreatePipe(&in[0], &in[1], &inherit, 0) || !CreatePipe(&out[0], &out[1], &inherit, 0) ||
        !CreatePipe(&err[0], &err[1], &inherit, 0))
        throw std::runtime_error("CreatePipe failed");
    // The child inherits only its own ends.
    SetHandleInformation(in[1], HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out[0], HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err[0], HANDLE_FLAG_INHERIT, 0);

    const std::string program = ZORHOST_PROGRAM;
    std::wstring commandLine = quotedArgument(program);
    for (const std::string& arg : args) commandLine += L" " + quotedArgument(arg);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Without this flag the three handles set below are ignored.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in[0];
    startup.hStdOutput = out[1];
    startup.hStdError = err[1];
    PROCESS_INFORMATION child{};
    const std::wstring path(program.begin(), program.end());
    // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
    // The TRUE lets the inheritable handles through to the child.
    const BOOL spawned = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        0, nullptr, nullptr, &startup, &child);
    // The parent gives up the child's ends as soon as the child has its copies; while out[1] or
    // err[1] stayed open here, drain would wait forever.
    CloseHandle(in[0]);
    CloseHandle(out[1]);
    CloseHandle(err[1]);
    if (!spawned) throw std::runtime_error("CreateProcess failed");

    Outcome run;
    // Three streams are served at once: this thread takes standard error, the next one feeds the
    // input, and the calling thread drains standard output.
    std::thread errors([&] { run.err = drain(err[0]); });
    std::thread feeder([&] {
        std::size_t written = 0;
        while (written < input.size()) {
            DWORD put = 0;
            // At most 65536 bytes a time, which also keeps the size within a DWORD.
            const DWORD size = static_cast<DWORD>(std::min<std::size_t>(input.size() - written, 1 << 16));
            // Fails when the child has closed its input or exited. That is no error in itself; the
            // child's status and output tell the test what happened.
            if (!WriteFile(in[1], input.data() + written, size, &put, nullptr)) break;
            written += put;
        }
        // Closing is what gives the child end of file, also when there was no input at all.
        CloseHandle(in[1]);
    });
    run.out = drain(out[0]);
    // Both threads hold references to run and input, so they must finish before this function
    // returns.
    errors.join();
    feeder.join();
    CloseHandle(out[0]);
    CloseHandle(err[0]);

    WaitForSingleObject(child.hProcess, INFINITE);
    // The exit code is final only once the wait above has returned.
    DWORD status = 0;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    run.status = static_cast<int>(status);
    return run;
}
#else
// Runs zorhost with args, feeding input on its standard input through a pipe
// while draining its output, so that neither side can stall the other.
Outcome runHost(const std::vector<std::string>& args, std::string_view input = {}) {
    // By default, writing to a pipe without a reader would end this test process. With the signal
    // ignored, write fails and the loop below stops feeding.
    std::signal(SIGPIPE, SIG_IGN);  // zorhost may leave before reading all input
    // In each pair, element 0 is the read end and element 1 the write end.
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates made by dup2 don't carry the close-on-exec flag, so the child keeps
    // descriptors 0 to 2 while the six originals close on exec.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // A cross build's zorhost starts through the same runner as the test.
    std::vector<std::string> argvText = tembrax::testing::kProgramRunner;
    argvText.push_back(ZORHOST_PROGRAM);
    argvText.insert(argvText.end(), args.begin(), args.end());
    // The pointers lead into the strings of argvText, so they are taken only after its last
    // insertion; growing it later would leave them dangling.
    std::vector<char*> argv;
    for (std::string& arg : argvText) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must be a usable path: the runner's if there is
    // one, otherwise zorhost's.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The write ends must go before the loop, because read reports end of file only when no
    // process holds one open.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) throw std::runtime_error("posix_spawn failed");

    Outcome run;
    int toChild = in[1];
    std::size_t written = 0;
    // With nothing to send, the child gets end of file at once. The -1 takes the entry out of
    // play, since poll skips negative descriptors.
    if (input.empty()) {
        close(toChild);
        toChild = -1;
    }
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {toChild, POLLOUT, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    // Ends when both outputs have reached their end, whether or not the input was taken in full.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll failed");
        }
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, not just POLLIN: a closed pipe may report only POLLHUP, and the
            // read that follows then returns 0 and retires the entry.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[65536];
            const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, std::size_t(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            const ssize_t put = write(fds[2].fd, input.data() + written, input.size() - written);
            if (put > 0) written += std::size_t(put);
            if (put < 0 || written == input.size()) {
                // Tells the child that its input is complete; it would otherwise keep waiting for
                // more.
                close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
    }
    // Still open if the child closed both outputs before taking all the input.
    if (fds[2].fd >= 0) close(fds[2].fd);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by signal 11 gives 139, so a crash can't pass for one of the statuses 0, 1 and
    // 2 that the tests expect.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}
#endif

// Gives each test a scratch directory of its own. The process id and the test's name are part of
// the path, so test processes running side by side don't share files or delete each other's.
class CliProgram : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("cli_test." + std::to_string(getpid()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string file(const std::string& name, std::string_view contents) const {
        const std::filesystem::path path = dir_ / name;
        // Binary mode keeps the line endings exactly as the test wrote them. The stream is a
        // temporary, flushed and closed at the end of this statement, so the file is complete
        // before zorhost opens it.
        std::ofstream(path, std::ios::binary) << contents;
        return path.string();
    }

    std::filesystem::path dir_;
};

const std::string kModule = TEMBRAX_MODULE_FILE;

TEST_F(CliProgram, CallsPrintTheShapeThenEachRow) {
    struct Row {
        std::vector<std::string> args;
        const char* out;
    };
    // In the 2x3 case neither the month nor the day array has six elements, so each lends its
    // first, 1, and the result is 1 January of six years. One second adds 1/86400, about
    // 0.0000115741. In the last case the empty second argument ends the checks before the text in
    // third place is looked at, so the call succeeds with 0x0.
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
        std::vector<std::string> args{kModule};
        args.insert(args.end(), row.args.begin(), row.args.end());
        SCOPED_TRACE(row.out);
        const Outcome run = runHost(args);
        EXPECT_EQ(run.out, row.out);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
    }
}

TEST_F(CliProgram, ModuleErrorIsItsMessageAloneWithStatusOne) {
    struct Row {
        std::vector<std::string> args;
        const char* err;
    };
    // No arguments and two arguments both fail the count check. In the last case the text comes
    // before the empty array, so its type is checked first and the call fails, the reverse of the
    // 0x0 case above.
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

TEST_F(CliProgram, UnloadableModulesAreReportedByName) {
    const std::string missing = (dir_ / "missing.so").string();
    const std::string notElf = file("text.so", "not a shared library\n");
    // One case for each stage of loading: the file is absent, it has the wrong format, or it is a
    // library without the entry point.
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
        {KW_LIBRARY_FILE, "has no zorFunction"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        const Outcome run = runHost({c.module, "2000", "1", "1"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.module), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

TEST_F(CliProgram, CsvFromFileOrStandardInputPrintsOneValuePerLine) {
    // Mixes LF and CRLF endings, a blank line and blanks after commas. The output has one value
    // per data line and no shape line, unlike a call with literals.
    const std::string dates = "2000,1,1\n2000,3,1\r\n\n2001, 1, 1\n";
    const char* expected = "730486\n730546\n730852\n";

    const Outcome fromFile = runHost({kModule, "--csv", file("dates.csv", dates)});
    EXPECT_EQ(fromFile.out, expected);
    EXPECT_EQ(fromFile.err, "");
    EXPECT_EQ(fromFile.status, 0);

    const Outcome fromStdin = runHost({kModule, "--csv", "-"}, dates);
    EXPECT_EQ(fromStdin.out, expected);
    EXPECT_EQ(fromStdin.status, 0);

    // Six columns switch on the time fields. Six hours are 0.25 of a day, and 90 minutes, though
    // past 59, count as 90/1440 = 0.0625.
    const Outcome withTime =
        runHost({kModule, "--csv", "-"}, "2000,1,1,6,0,0\r\n2000,1,1,0,90,0\r\n");
    EXPECT_EQ(withTime.out, "730486.25\n730486.0625\n");
    EXPECT_EQ(withTime.status, 0);

    // An empty file becomes a 0x3 matrix, the module answers with 0x1, and so nothing is printed
    // and the status is 0.
    const Outcome empty = runHost({kModule, "--csv", file("empty.csv", "")});
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "");
    EXPECT_EQ(empty.status, 0);

    // The reader passes four columns on, so the message is the module's own.
    const Outcome fourFields = runHost({kModule, "--csv", "-"}, "2000,1,1,0\n");
    EXPECT_EQ(fourFields.err, "Single argument should have three or six columns.\n");
    EXPECT_EQ(fourFields.status, 1);
}

TEST_F(CliProgram, LargeCsvComesThroughWhole) {
    // Several megabytes each way: more than a pipe holds and more than one
    // output buffer, so every boundary is crossed. Day d of January 2000 is
    // 730485 + d, and the days run on past the month's end.
    constexpr int kLines = 300000;
    std::string input;
    for (int d = 1; d <= kLines; ++d) input += "2000,1," + std::to_string(d) + "\n";
    const Outcome run = runHost({kModule, "--csv", "-"}, input);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");

    std::istringstream lines(run.out);
    std::string line;
    int d = 0;
    while (std::getline(lines, line)) {
        ++d;
        double value = 0.0;
        const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        // The number must take up the whole line; two lines run together or a stray character
        // would otherwise go unnoticed.
        ASSERT_TRUE(ec == std::errc() && end == line.data() + line.size()) << "line " << d;
        ASSERT_EQ(value, 730485.0 + d) << "line " << d;
    }
    // Catches output cut off at the end, which the checks on single lines can't see.
    EXPECT_EQ(d, kLines);
}

// --args reads the literals one a line, for calls longer than a command
// line can be on Windows (32,767 characters).
TEST_F(CliProgram, ArgumentsFromAFileCallAsOnTheCommandLine) {
    // The three lines end in CRLF, LF and nothing.
    const Outcome small = runHost({kModule, "--args", file("call.txt", "2000\r\n[1 2 3]\n1")});
    EXPECT_EQ(small.out, "1x3\n730486 730517 730546\n");
    EXPECT_EQ(small.err, "");
    EXPECT_EQ(small.status, 0);

    constexpr int kDays = 20000;
    std::string days = "[";
    std::string expected = "1x" + std::to_string(kDays) + "\n";
    // The days array is as long as the result, 20000 elements, so it is walked in full while year
    // and month lend their single value. Day d gives 730485 + d.
    for (int d = 1; d <= kDays; ++d) {
        days += std::to_string(d) + (d < kDays ? " " : "]\n");
        expected += std::to_string(730485 + d) + (d < kDays ? " " : "\n");
    }
    // Makes sure the literal really exceeds the Windows limit, so that lowering kDays can't
    // quietly empty this case of its point.
    ASSERT_GT(days.size(), 32767u);
    const Outcome fromStdin = runHost({kModule, "--args", "-"}, "2000\n1\n" + days);
    EXPECT_EQ(fromStdin.out, expected);
    EXPECT_EQ(fromStdin.status, 0);

    // Two well-formed literals make a real call, so the module rejects the count and the status is
    // 1. The bad literal below stops zorhost before any call, with status 2.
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
    EXPECT_NE(badField.err.find(bad + ":4:2: not a number: 'abc'"), std::string::npos)
        << badField.err;
    EXPECT_EQ(badField.out, "");
    EXPECT_EQ(badField.status, 1);

    const Outcome ragged = runHost({kModule, "--csv", "-"}, "2000,1,1\n2000,1\n");
    EXPECT_NE(ragged.err.find("<stdin>:2:3: "), std::string::npos) << ragged.err;
    EXPECT_EQ(ragged.status, 1);

    const std::string missing = (dir_ / "missing.csv").string();
    const Outcome absent = runHost({kModule, "--csv", missing});
    EXPECT_NE(absent.err.find(missing), std::string::npos) << absent.err;
    EXPECT_EQ(absent.status, 1);

    // On Linux a directory can be opened for reading and fails only at the first read, so this
    // covers read errors as well as open errors.
    const Outcome directory = runHost({kModule, "--csv", dir_.string()});
    EXPECT_NE(directory.err.find(dir_.string()), std::string::npos) << directory.err;
    EXPECT_EQ(directory.status, 1);
}

TEST_F(CliProgram, MarkersAreListedFromTheModuleFile) {
    // Each line is a marker's id, language and text, in the order the notes are laid out in
    // markers.cpp.
    const Outcome run = runHost({"--markers", kModule});
    EXPECT_EQ(run.out, "100 1033 Quobel R11 native\n101 1033 not inlined\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);

    const std::string notElf = file("text.so", "not a shared library\n");
    const Outcome bad = runHost({"--markers", notElf});
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find(notElf), std::string::npos) << bad.err;
    EXPECT_EQ(bad.status, 1);
}

TEST_F(CliProgram, WrongCommandLinesExitTwoWithoutCalling) {
    // Status 2 marks a command line that zorhost itself refuses, as against 1 for failures of
    // files, modules or calls. The files a.csv, b.csv, a.txt and b.txt are never created: the
    // number of arguments alone must decide.
    const std::vector<std::string> rows[] = {
        {},
        {"--bogus", kModule},
        {"--markers"},
        {"--markers", kModule, "extra"},
        {kModule, "--csv"},
        {kModule, "--csv", "a.csv", "b.csv"},
        {kModule, "--args"},
        {kModule, "--args", "a.txt", "b.txt"},
        {kModule, "2000", "[1 2", "1"},
        {kModule, "2000", "1", "x"},
        // A bad literal is caught before the module is looked for.
        {(dir_ / "missing.so").string(), "'open"},
    };
    for (const std::vector<std::string>& args : rows) {
        std::ostringstream name;
        for (const std::string& arg : args) name << arg << ' ';
        SCOPED_TRACE(name.str());
        const Outcome run = runHost(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("zorhost: "), std::string::npos) << run.err;
        // Each refusal must also point the user to the help text.
        EXPECT_NE(run.err.find("--help"), std::string::npos) << run.err;
    }
}

// Help that was asked for is a success: it goes to standard output with status 0, while refused
// command lines write to standard error. Only key phrases are looked for, which leaves the rest of
// the text free to change.
TEST_F(CliProgram, HelpDescribesEveryForm) {
    const Outcome run = runHost({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    for (const char* part : {"zorhost MODULE [ARG...]", "zorhost MODULE --csv FILE",
                             "zorhost MODULE --args FILE", "zorhost --markers MODULE",
                             "Exit status"})
        EXPECT_NE(run.out.find(part), std::string::npos) << part;
}

}  // namespace
