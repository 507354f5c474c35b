// output_file_test.cpp - what a job leaves in the file given by -o: the
// whole new output, or, when the job fails or is killed, the old file as it
// was; and never the module file itself.

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process/child_process.h"
#include "zorhost_run.h"

namespace {

using namespace zorhost_run;

// An output file is the old one or the whole new one.

TEST_F(CliProgram, OutputFileTakesTheOutput) {
    const std::string dates = file("dates.csv", "2000,1,1\n2000,3,1\n");
    const std::string result = (dir_ / "result.csv").string();
    file("result.csv", "old content that is longer than the new\n");
    const Outcome run = runHost({kModule, "--csv", dates, "-o", result, "--append"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    std::ifstream written(result, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}),
              "2000,1,1,730486\n2000,3,1,730546\n");

    // Emptying the input to write to it would lose it.
    const Outcome same = runHost({kModule, "--csv", dates, "-o", dates});
    EXPECT_EQ(same.status, 1);
    EXPECT_EQ(same.err, "zorhost: " + dates + " is the input itself; write the output to another file\n");
    std::ifstream kept(dates, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "2000,1,1\n2000,3,1\n");

#if !defined(_WIN32)
    // Through a link, the file it leads to is replaced and the link stays.
    std::filesystem::create_symlink(result, dir_ / "link.csv");
    const Outcome linked = runHost({kModule, "--csv", dates, "-o", (dir_ / "link.csv").string()});
    EXPECT_EQ(linked.status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.csv"));
    EXPECT_EQ(contentsOf(result), "730486\n730546\n");

    // Standard output by another name is written as it was given: here
    // appended to its file, not put in the file's place.
    const std::string log = file("log.txt", "log\n");
    const int appending = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const Outcome named = runHost({kModule, "--csv", dates, "-o", "/dev/stdout"}, {},
                                  {.standardOutput = appending});
    close(appending);
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(contentsOf(log), "log\n730486\n730546\n");
#endif

    const Outcome dash = runHost({kModule, "--csv", dates, "-o", "-"});
    EXPECT_EQ(dash.status, 0);
    EXPECT_EQ(dash.out, "730486\n730546\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "-"));

    const std::string nowhere = (dir_ / "no" / "such.csv").string();
    const Outcome unwritable = runHost({kModule, "--csv", dates, "-o", nowhere});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_NE(unwritable.err.find("cannot open " + nowhere), std::string::npos) << unwritable.err;
}

// The files in dir whose names end in ".tmp".
std::vector<std::string> temporaryFiles(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename().string());
    return names;
}

constexpr std::string_view kOldResults = "old results, which must survive\n";

TEST_F(CliProgram, AFailedJobLeavesTheOutputFileAsItWas) {
    ManyLines lines = manyLines(300000);
    lines.input.replace(lines.input.find("2000,1,250001\n"), 14, "2000,x,250001\n");
    const std::string deep = file("deep.csv", lines.input);
    const std::string header = file("header.csv", "year,month,day\n2000,1,1\n");
    const std::string result = (dir_ / "result.csv").string();
    struct Row {
        std::string what;
        std::vector<std::string> args;
        std::string input;
        std::string err;
    };
    const Row rows[] = {
        {"a bad first line", {"--csv", "-"}, "2000,1,x\n",
         "zorhost: <stdin>:1:8: field 3: not a number or a date: 'x'\n"},
        {"a column the header lacks", {"--csv", header, "--columns", "year,month,dax"}, "",
         "zorhost: " + header + ":1:1: no column 'dax' in the header: 'year', 'month', 'day'\n"},
        {"a directory", {"--csv", dir_.string()}, "",
         "zorhost: cannot read " + dir_.string() + ": it is a directory\n"},
        {"a line of 4 fields", {"--csv", "-"}, "2000,1,1\n2000,1,1,1\n",
         "zorhost: <stdin>:2:10: 4 fields where line 1 has 3, with ',' as the delimiter\n"},
        {"a bad line far into the file", {"--csv", deep, "--threads", "4", "--roll"}, "",
         "zorhost: " + deep + ":250001:6: field 2: not a number: 'x'\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        file("result.csv", kOldResults);
#if !defined(_WIN32)
        chmod(result.c_str(), 0640);
#endif
        std::vector<std::string> args{kModule};
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.insert(args.end(), {"-o", result});
        const Outcome run = runHost(args, row.input);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, row.err);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(contentsOf(result), kOldResults);
        EXPECT_EQ(temporaryFiles(dir_), std::vector<std::string>{});
#if !defined(_WIN32)
        struct stat facts {};
        ASSERT_EQ(stat(result.c_str(), &facts), 0);
        EXPECT_EQ(facts.st_mode & 0777, 0640u);
#endif
    }

    // A job that lets bad lines through as NaN has succeeded: its output
    // replaces the old, and keeps the old file's permissions.
    file("result.csv", kOldResults);
#if !defined(_WIN32)
    chmod(result.c_str(), 0640);
#endif
    const Outcome nan = runHost({kModule, "--csv", "-", "--nan-on-error", "-o", result},
                                "2000,1,1\n2000,1\n");
    EXPECT_EQ(nan.status, 0);
    EXPECT_EQ(contentsOf(result), "730486\nNaN\n");
    EXPECT_EQ(temporaryFiles(dir_), std::vector<std::string>{});
#if !defined(_WIN32)
    struct stat facts {};
    ASSERT_EQ(stat(result.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0640u);

    // A file the user may not write is not replaced either (root may).
    if (geteuid() != 0) {
        chmod(result.c_str(), 0440);
        const Outcome readOnly = runHost({kModule, "--csv", "-", "-o", result}, "2000,1,1\n");
        EXPECT_EQ(readOnly.status, 1);
        EXPECT_EQ(readOnly.err, "zorhost: cannot open " + result + ": Permission denied\n");
        EXPECT_EQ(contentsOf(result), "730486\nNaN\n");
    }
#endif
}

TEST_F(CliProgram, TheModuleFileIsNeverTheOutput) {
    // A copy, so that a failure here cannot damage the build's module.
    const std::filesystem::path module = dir_ / "module.copy";
    std::filesystem::copy_file(kModule, module);
    const std::string bytes = contentsOf(module);
    const std::string dates = file("dates.csv", "2000,1,1\n");
    std::vector<std::string> spellings{module.string(), (dir_ / "." / "module.copy").string()};
    std::filesystem::create_hard_link(module, dir_ / "hard.link");
    spellings.push_back((dir_ / "hard.link").string());
#if !defined(_WIN32)
    std::filesystem::create_symlink(module, dir_ / "soft.link");
    spellings.push_back((dir_ / "soft.link").string());
#endif
    for (const std::string& out : spellings) {
        SCOPED_TRACE(out);
        const Outcome run = runHost({module.string(), "--csv", dates, "-o", out});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "zorhost: " + out + " is the module file; write the output to another file\n");
        EXPECT_TRUE(contentsOf(module) == bytes) << "the module file changed";
    }
#if defined(__linux__)
    // The module as standard input, and the output named by its descriptor.
    const int in = open(module.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = tembrax::testing::startChild(
        ZORHOST_PROGRAM, {module.string(), "--csv", dates, "-o", "/proc/self/fd/0"}, in, null, err[1]);
    close(err[1]);
    std::string message(4096, '\0');
    message.resize(std::size_t(std::max<ssize_t>(read(err[0], message.data(), message.size()), 0)));
    int status = 0;
    waitpid(pid, &status, 0);
    close(err[0]);
    close(null);
    close(in);
    EXPECT_EQ(message,
              "zorhost: /proc/self/fd/0 is the module file; write the output to another file\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_TRUE(contentsOf(module) == bytes) << "the module file changed";
#endif
}

#if !defined(_WIN32)
TEST_F(CliProgram, AJobKilledHalfwayLeavesTheOutputFileAsItWas) {
    const std::string result = (dir_ / "result.csv").string();
    const std::string some = manyLines(100000).input;
    for (const int signal : {SIGKILL, SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
        SCOPED_TRACE(signal);
        file("result.csv", kOldResults);
        PipedHost host({kModule, "--csv", "-", "--roll", "-o", result});
        // Rows go to the new file once the pipe is quiet; the job is then
        // well under way, and waits for the rest of its input.
        host.write(some);
        std::vector<std::string> made;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            made = temporaryFiles(dir_);
            if (made.size() == 1 && std::filesystem::file_size(dir_ / made[0]) > 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(made[0], "result.csv.zorhost-" + std::to_string(host.pid) + "-0.tmp");
        kill(host.pid, signal);
        EXPECT_EQ(host.wait(), 128 + signal);
        EXPECT_EQ(contentsOf(result), kOldResults);
        // Only a kill that cannot be caught leaves the new file behind.
        EXPECT_EQ(temporaryFiles(dir_).size(), signal == SIGKILL ? 1u : 0u);
        for (const std::string& name : temporaryFiles(dir_)) std::filesystem::remove(dir_ / name);
    }
}
#endif

}  // namespace
