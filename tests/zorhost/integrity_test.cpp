// integrity_test.cpp - zorhost reports success only for what it did: an
// input that changes while it is read, or a gzip stream cut short, fails
// the job and leaves -o as it was; an output path goes where a shell's
// redirection would send it, and a file the user put there meanwhile is not
// overwritten; memory stays bounded at every thread count.

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "program_runner.h"
#include "support/process/child_process.h"
#include "zorhost_run.h"

namespace {

// Windows builds have no gzip and no descriptors to hand a child here.
#if !defined(_WIN32) || defined(ZORHOST_HAVE_ZLIB)

namespace fs = std::filesystem;
using tembrax::testing::ChildRun;
using tembrax::testing::ChildSetup;

using zorhost_run::contentsOf;
using zorhost_run::kModule;

const std::string kOld = "what the user had\n";

// zorhost with the module and args.
ChildRun runHost(const std::vector<std::string>& args, std::string_view input = {},
                 const ChildSetup& setup = {}) {
    std::vector<std::string> all{kModule};
    all.insert(all.end(), args.begin(), args.end());
    return zorhost_run::runHost(all, input, setup);
}

void write(const fs::path& path, std::string_view contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

// n lines of one date, each "2000,1,15\n", which gives "730500\n".
std::string rows(std::size_t n, std::string_view line = "2000,1,15\n") {
    std::string text;
    text.reserve(n * line.size());
    for (std::size_t i = 0; i < n; ++i) text += line;
    return text;
}

class Integrity : public zorhost_run::CliProgram {
protected:
    // The files in the folder, links included, but for those named.
    std::vector<std::string> others(std::initializer_list<std::string> known) const {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (std::find(known.begin(), known.end(), name) == known.end()) names.push_back(name);
        }
        return names;
    }
};

// gzip -9n of "2000,1,1\n".
constexpr char kGzippedBytes[] = {
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x33\x32\x30\x30\xd0\x31\xd4\x31\xe4\x02\x00\x91\x01"
    "\x63\x94\x09\x00\x00\x00"};
const std::string kGzipped(kGzippedBytes, sizeof kGzippedBytes - 1);

#if defined(ZORHOST_HAVE_ZLIB)
TEST_F(Integrity, AGzipStreamMustEndWithAWholeMember) {
    const fs::path out = dir_ / "out.csv";
    std::string badLength = kGzipped;
    badLength.back() = '\x01';  // the length in the trailer
    std::string badCheck = kGzipped;
    badCheck[kGzipped.size() - 8] ^= 1;  // the CRC in the trailer
    struct Row {
        const char* what;
        std::string file;
        const char* says;
    };
    const Row rows[] = {
        {"its first byte alone", kGzipped.substr(0, 1), "its gzip stream ends early"},
        {"its magic alone", kGzipped.substr(0, 2), "its gzip stream ends early"},
        {"its header alone", kGzipped.substr(0, 10), "its gzip stream ends early"},
        {"no trailer", kGzipped.substr(0, kGzipped.size() - 8), "its gzip stream ends early"},
        {"half a trailer", kGzipped.substr(0, kGzipped.size() - 4), "its gzip stream ends early"},
        {"a trailer's last byte missing", kGzipped.substr(0, kGzipped.size() - 1),
         "its gzip stream ends early"},
        {"a wrong length", badLength, "its gzip stream is damaged"},
        {"a wrong check", badCheck, "its gzip stream is damaged"},
        {"a second member's first byte", kGzipped + kGzipped.substr(0, 1),
         "its gzip stream ends early"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path in = dir_ / "in.csv.gz";
        write(in, row.file);
        write(out, kOld);
        const ChildRun run = runHost({"--csv", in.string(), "-o", out.string()});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(row.says), std::string::npos) << run.err;
        EXPECT_EQ(contentsOf(out), kOld);
        EXPECT_EQ(others({"in.csv.gz", "out.csv"}), std::vector<std::string>{});
    }
    // The whole stream, for contrast.
    write(dir_ / "in.csv.gz", kGzipped);
    const ChildRun whole = runHost({"--csv", (dir_ / "in.csv.gz").string(), "-o", out.string()});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(contentsOf(out), "730486\n");
}
#endif

#if !defined(_WIN32)

// What the test does to a file while zorhost reads it.
struct Change {
    const char* what;
    std::function<void(const fs::path&)> apply;
};

constexpr std::size_t kRows = 1000000;  // of "2000,1,15\n"
constexpr std::size_t kLine = 10;

const Change kChanges[] = {
    {"cut short at a line's end", [](const fs::path& p) { fs::resize_file(p, kRows / 2 * kLine); }},
    {"cut inside a line", [](const fs::path& p) { fs::resize_file(p, kRows / 2 * kLine + 6); }},
    {"cut where a shorter line reads whole",  // 2000,1,15 becomes 2000,1,1
     [](const fs::path& p) { fs::resize_file(p, kRows / 2 * kLine + 8); }},
    {"cut to nothing", [](const fs::path& p) { fs::resize_file(p, 0); }},
    {"rewritten in place, as long", [](const fs::path& p) { write(p, rows(kRows, "2001,1,15\n")); }},
    {"rewritten in place, longer lines",
     [](const fs::path& p) { write(p, rows(kRows, "2000,01,15\n")); }},
    {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "2000,1,15\n"; }},
    {"replaced by another file",
     [](const fs::path& p) {
         write(p.string() + ".new", rows(kRows));
         fs::rename(p.string() + ".new", p);
     }},
};

int waitFor(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string drain(int fd) {
    std::string text;
    char chunk[65536];
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        text.append(chunk, std::size_t(got));
    }
    return text;
}

// To standard output, a pipe the test reads only once it has changed the
// input: zorhost, its first rows written, waits on the full pipe with most
// of the file unread.
TEST_F(Integrity, AnInputChangedWhileWrittenToStandardOutputFailsTheJob) {
    const fs::path in = dir_ / "in.csv";
    for (const std::string threads : {"1", "4"}) {
        for (const Change& change : kChanges) {
            SCOPED_TRACE(std::string(change.what) + ", threads " + threads);
            write(in, rows(kRows));
            int out[2], err[2];
            ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
            ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
            const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
            const pid_t pid = tembrax::testing::startChild(
                ZORHOST_PROGRAM, {kModule, "--csv", in.string(), "--threads", threads}, null, out[1],
                err[1]);
            close(null);
            close(out[1]);
            close(err[1]);
            pollfd first{out[0], POLLIN, 0};
            ASSERT_EQ(poll(&first, 1, 60000), 1);
            change.apply(in);
            drain(out[0]);
            const int status = waitFor(pid);
            const std::string message = drain(err[0]);
            close(out[0]);
            close(err[0]);
            EXPECT_EQ(status, 1);
            EXPECT_NE(message.find("zorhost: " + in.string() + " changed while it was read"),
                      std::string::npos)
                << message;
            EXPECT_NE(message.find("standard output is incomplete"), std::string::npos) << message;
        }
    }
}

// With -o the output waits for the end, so zorhost is stopped instead, once
// it has made its new file (the input is open by then) and before it has
// written all of it (its last check is still to come).
TEST_F(Integrity, AnInputChangedWhileReadLeavesTheOutputFileAsItWas) {
    const fs::path in = dir_ / "in.csv";
    const fs::path out = dir_ / "out.csv";
    for (const Change& change : kChanges) {
        SCOPED_TRACE(change.what);
        bool stoppedMidway = false;
        for (int attempt = 0; attempt < 5 && !stoppedMidway; ++attempt) {
            write(in, rows(kRows));
            write(out, kOld);
            int err[2];
            ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
            const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
            const pid_t pid = tembrax::testing::startChild(
                ZORHOST_PROGRAM, {kModule, "--csv", in.string(), "--threads", "1", "-o", out.string()},
                null, null, err[1]);
            close(null);
            close(err[1]);
            const fs::path made = dir_ / ("out.csv.zorhost-" + std::to_string(pid) + "-0.tmp");
            std::error_code error;
            int status = 0;
            bool exited = false;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!fs::exists(made, error) && !exited && std::chrono::steady_clock::now() < until)
                exited = waitpid(pid, &status, WNOHANG) == pid;
            if (!exited) {
                kill(pid, SIGSTOP);
                exited = waitpid(pid, &status, WUNTRACED) == pid && !WIFSTOPPED(status);
            }
            stoppedMidway = !exited && fs::file_size(made, error) < kRows * 7 && !error;
            if (stoppedMidway) change.apply(in);
            if (!exited) {
                kill(pid, SIGCONT);
                status = 0;
                waitpid(pid, &status, 0);
            }
            const int exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            const std::string message = drain(err[0]);
            close(err[0]);
            if (!stoppedMidway) continue;
            EXPECT_EQ(exit, 1);
            EXPECT_NE(message.find("zorhost: " + in.string() + " changed while it was read"),
                      std::string::npos)
                << message;
            EXPECT_EQ(contentsOf(out), kOld);
            EXPECT_EQ(others({"in.csv", "out.csv"}), std::vector<std::string>{});
        }
        EXPECT_TRUE(stoppedMidway) << "zorhost was never stopped halfway through its job";
    }
    // Read whole as it was, the same file gives every row.
    write(in, rows(kRows));
    const ChildRun whole = runHost({"--csv", in.string(), "-o", out.string()});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(fs::file_size(out), kRows * 7);
}

// Standard input on a file that a shell's read took a line of already: the
// rest is the input, whole, whatever the threads.
TEST_F(Integrity, StandardInputPartReadGivesTheRestWhole) {
    const fs::path in = dir_ / "in.csv";
    write(in, "year,month,day\n" + rows(kRows));
    for (const std::string threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        const int file = open(in.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(lseek(file, 15, SEEK_SET), 15);
        int out[2], err[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        const pid_t pid = tembrax::testing::startChild(
            ZORHOST_PROGRAM, {kModule, "--csv", "-", "--no-header", "--threads", threads}, file,
            out[1], err[1]);
        close(file);
        close(out[1]);
        close(err[1]);
        const std::string printed = drain(out[0]);
        const int status = waitFor(pid);
        const std::string message = drain(err[0]);
        close(out[0]);
        close(err[0]);
        EXPECT_EQ(status, 0) << message;
        EXPECT_TRUE(printed == rows(kRows, "730500\n")) << printed.size() << " bytes";
    }
}

// Where a shell's redirection would put the output, or why it would not.
TEST_F(Integrity, OutputPathsAreTakenAsARedirectionTakesThem) {
    const fs::path in = dir_ / "in.csv";
    write(in, "2000,1,1\n");
    fs::create_directory(dir_ / "sub");
    const auto run = [&](const std::string& out) {
        return runHost({"--csv", in.string(), "-o", out});
    };
    // A link that leads nowhere yet: the file it names is made, the link stays.
    for (const std::vector<std::string>& chain :
         {std::vector<std::string>{"sub/made.csv"}, {"sub/made.csv", "link.b"}}) {
        SCOPED_TRACE(chain.back());
        fs::remove(dir_ / "sub" / "made.csv");
        std::string leadsTo = chain.front();
        for (std::size_t i = 1; i < chain.size(); ++i) {
            fs::create_symlink(chain[i - 1], dir_ / chain[i]);
            leadsTo = chain[i];
        }
        fs::create_symlink(leadsTo, dir_ / "link.a");
        const ChildRun made = run((dir_ / "link.a").string());
        EXPECT_EQ(made.status, 0) << made.err;
        EXPECT_TRUE(fs::is_symlink(dir_ / "link.a"));
        EXPECT_EQ(fs::read_symlink(dir_ / "link.a"), leadsTo);
        EXPECT_EQ(contentsOf(dir_ / "sub" / "made.csv"), "730486\n");
        // Made again, through the link, over the file it made.
        const ChildRun again = run((dir_ / "link.a").string());
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(fs::is_symlink(dir_ / "link.a"));
        for (const std::string& name : {std::string("link.a"), std::string("link.b")})
            fs::remove(dir_ / name);
    }
    // Links that go round: refused, as the shell refuses them, and kept.
    fs::create_symlink("loop.b", dir_ / "loop.a");
    fs::create_symlink("loop.a", dir_ / "loop.b");
    for (const std::string name : {"loop.a", "loop.a/x"}) {
        SCOPED_TRACE(name);
        const std::string out = (dir_ / name).string();
        const ChildRun loop = run(out);
        EXPECT_EQ(loop.status, 1);
        EXPECT_EQ(loop.err, "zorhost: cannot open " + out + ": Too many levels of symbolic links\n");
        EXPECT_EQ(fs::read_symlink(dir_ / "loop.a"), "loop.b");
    }
    EXPECT_EQ(others({"in.csv", "sub", "loop.a", "loop.b"}), std::vector<std::string>{});
}

// The null device that holds the place of a closed standard descriptor is
// no output and no input, by whatever name.
TEST_F(Integrity, ClosedStandardStreamsAreRefusedByEveryName) {
    const fs::path in = dir_ / "in.csv";
    write(in, "2000,1,1\n");
    fs::create_symlink("/dev/stdout", dir_ / "out.link");
    struct Row {
        std::vector<std::string> args;
        ChildSetup setup;
        std::string err;
    };
    ChildSetup noOutput;
    noOutput.standardOutputClosed = true;
    ChildSetup noInput;
    noInput.standardInputClosed = true;
    const std::string noOut = "zorhost: cannot write to standard output: it is closed\n";
    const std::string noIn = "zorhost: cannot read standard input: it is closed\n";
    const Row rows[] = {
        {{"--csv", in.string(), "-o", "-"}, noOutput, noOut},
        {{"--csv", in.string(), "-o", "/dev/stdout"}, noOutput, noOut},
        {{"--csv", in.string(), "-o", "/proc/self/fd/1"}, noOutput, noOut},
        {{"--csv", in.string(), "-o", "/dev/fd/1"}, noOutput, noOut},
        {{"--csv", in.string(), "-o", "/proc/thread-self/fd/1"}, noOutput, noOut},
        {{"--csv", in.string(), "-o", (dir_ / "out.link").string()}, noOutput, noOut},
        {{"--csv", "-"}, noInput, noIn},
        {{"--csv", "/dev/stdin"}, noInput, noIn},
        {{"--csv", "/proc/self/fd/0"}, noInput, noIn},
        {{"--csv", "/dev/fd/0"}, noInput, noIn},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[1] + " " + row.args.back());
        const ChildRun run = runHost(row.args, "2000,1,1\n", row.setup);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, row.err);
        EXPECT_EQ(run.out, "");
    }
    // Open, the same names are the streams themselves.
    const ChildRun out = runHost({"--csv", in.string(), "-o", "/dev/stdout"});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, "730486\n");
    const ChildRun input = runHost({"--csv", "/dev/stdin"}, "2000,1,2\n");
    EXPECT_EQ(input.status, 0) << input.err;
    EXPECT_EQ(input.out, "730487\n");
}

TEST_F(Integrity, AReplacedFileKeepsItsOwnerAndGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
    const fs::path in = dir_ / "in.csv";
    const fs::path out = dir_ / "out.csv";
    write(in, "2000,1,1\n");
    write(out, kOld);
    ASSERT_EQ(chown(out.c_str(), 4242, 4343), 0);
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    const ChildRun run = runHost({"--csv", in.string(), "-o", out.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(contentsOf(out), "730486\n");
    struct stat facts {};
    ASSERT_EQ(stat(out.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_uid, 4242u);
    EXPECT_EQ(facts.st_gid, 4343u);
    EXPECT_EQ(facts.st_mode & 07777, 0640u);
}

// The output file the user replaces, writes or makes while the job runs
// (on a pipe the test holds open) is theirs: it stays, and the output stays
// beside it under the name the message gives.
TEST_F(Integrity, AnOutputFileChangedDuringTheJobIsNotOverwritten) {
    const fs::path out = dir_ / "out.csv";
    const std::string theirs = "the user's new file\n";
    struct Row {
        const char* what;
        bool existed;
        std::function<void()> change;
    };
    const Row rows[] = {
        {"replaced", true,
         [&] {
             write(dir_ / "new", theirs);
             fs::rename(dir_ / "new", out);
         }},
        {"written in place", true, [&] { write(out, theirs); }},
        {"made where there was none", false, [&] { write(out, theirs); }},
    };
    std::signal(SIGPIPE, SIG_IGN);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(out);
        if (row.existed) write(out, kOld);
        int in[2], err[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t pid = tembrax::testing::startChild(
            ZORHOST_PROGRAM, {kModule, "--csv", "-", "-o", out.string()}, in[0], null, err[1]);
        close(null);
        close(in[0]);
        close(err[1]);
        const std::string made = out.string() + ".zorhost-" + std::to_string(pid) + "-0.tmp";
        ASSERT_EQ(::write(in[1], "2000,1,1\n", 9), 9);
        std::error_code error;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (fs::file_size(made, error) == 0 || error) {
            ASSERT_LT(std::chrono::steady_clock::now(), until);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        row.change();
        close(in[1]);
        const int status = waitFor(pid);
        const std::string message = drain(err[0]);
        close(err[0]);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(message, "zorhost: " + out.string() +
                               " changed while the job ran, so it was not replaced; the output is "
                               "in " + made + "\n");
        EXPECT_EQ(contentsOf(out), theirs);
        EXPECT_EQ(contentsOf(made), "730486\n");
        fs::remove(made);
    }
}

// However many threads, the blocks under way are few enough for the
// bound: many short rows, and lines of 150 KiB that are a block each, with
// their output copies (--append).
TEST_F(Integrity, MemoryStaysBoundedAtEveryThreadCount) {
    if (!tembrax::testing::kProgramRunner.empty())
        GTEST_SKIP() << "an emulator's own memory would be measured too";
    if (ZORHOST_PEAK_MIB == 0) GTEST_SKIP() << "a sanitizer's own memory would be measured too";
    struct Row {
        const char* what;
        std::size_t lines;
        std::string line;
    };
    const Row rows[] = {
        {"10^7 short rows", 10000000, "2000,1,15\n"},
        {"lines of 150 KiB", 700, std::string(150 << 10, ' ') + "2000,1,15\n"},
    };
    for (const Row& row : rows) {
        const fs::path in = dir_ / "in.csv";
        write(in, ::rows(row.lines, row.line));
        for (const std::string threads : {"1", "64", "256", "1024"}) {
            SCOPED_TRACE(std::string(row.what) + ", threads " + threads);
            ChildSetup discard;
            discard.standardOutput = open("/dev/null", O_WRONLY | O_CLOEXEC);
            const ChildRun run =
                runHost({"--csv", in.string(), "--append", "--threads", threads}, {}, discard);
            close(discard.standardOutput);
            EXPECT_EQ(run.status, 0) << run.err;
            if (run.peakBytes) {
                EXPECT_LT(*run.peakBytes, std::uint64_t{ZORHOST_PEAK_MIB} << 20);
            }
        }
    }
}

#endif

#endif

}  // namespace
