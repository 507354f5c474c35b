// zorhost_run.h - what the tests of the built zorhost program share: a run
// of it with its output and status, a scratch folder for each test, the
// lines of many blocks of dates, and (off Windows) a child fed through a
// pipe the test writes as it likes.
#ifndef TEMBRAX_TESTS_ZORHOST_RUN_H
#define TEMBRAX_TESTS_ZORHOST_RUN_H

#if defined(_WIN32)
#include <process.h>
#define getpid _getpid
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/process/child_process.h"

namespace zorhost_run {

using Outcome = tembrax::testing::ChildRun;
using RunSetup = tembrax::testing::ChildSetup;

// Runs zorhost with args, input on its standard input.
inline Outcome runHost(const std::vector<std::string>& args, std::string_view input = {},
                       const RunSetup& setup = {}) {
    return tembrax::testing::runChild(ZORHOST_PROGRAM, args, input, setup);
}

// A test of the program: a folder of its own for the files it writes,
// removed after it.
class CliProgram : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("zorhost_test." + std::to_string(getpid()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string file(const std::string& name, std::string_view contents) const {
        const std::filesystem::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << contents;
        return path.string();
    }

    std::filesystem::path dir_;
};

inline const std::string kModule = TEMBRAX_MODULE_FILE;

inline std::string contentsOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// After a failure that standard output cannot take back.
inline const std::string kIncomplete =
    "zorhost: standard output is incomplete: it holds the rows before the failure\n";

// Enough lines for many blocks; day d of January 2000 is 730485 + d.
struct ManyLines {
    std::string input;
    std::vector<std::string> values;  // one a line
};

inline ManyLines manyLines(int count) {
    ManyLines lines;
    for (int d = 1; d <= count; ++d) {
        lines.input += "2000,1," + std::to_string(d) + "\n";
        lines.values.push_back(std::to_string(730485 + d));
    }
    return lines;
}

inline std::string joined(const std::vector<std::string>& values) {
    std::string text;
    for (const std::string& value : values) text += value + "\n";
    return text;
}

#if !defined(_WIN32)
// zorhost reading a pipe that the test writes as it likes.
struct PipedHost {
    pid_t pid = -1;
    int in = -1;   // its standard input
    int out = -1;  // its standard output

    explicit PipedHost(const std::vector<std::string>& args) {
        std::signal(SIGPIPE, SIG_IGN);
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid = tembrax::testing::startChild(ZORHOST_PROGRAM, args, toChild[0], fromChild[1], null);
        close(null);
        close(toChild[0]);
        close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
    }
    ~PipedHost() {
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }

    void write(std::string_view text) const {
        while (!text.empty()) {
            const ssize_t put = ::write(in, text.data(), text.size());
            if (put <= 0) return;
            text.remove_prefix(std::size_t(put));
        }
    }
    // What standard output gives until it holds want or time runs out (at
    // once, with no time, what it has).
    std::string readUntil(std::string_view want, std::chrono::seconds time) const {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + time;
        while (got.find(want) == std::string::npos) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd watched{out, POLLIN, 0};
            if (poll(&watched, 1, int(std::max<std::int64_t>(left.count(), 0))) <= 0) break;
            char chunk[4096];
            const ssize_t n = read(out, chunk, sizeof chunk);
            if (n <= 0) break;
            got.append(chunk, std::size_t(n));
        }
        return got;
    }
    // The exit status, or 128 + the signal that ended it.
    int wait() {
        close(in);
        in = -1;
        int status = 0;
        waitpid(std::exchange(pid, -1), &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};
#endif

}  // namespace zorhost_run

#endif  // TEMBRAX_TESTS_ZORHOST_RUN_H
