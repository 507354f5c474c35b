// child_process.cpp - a child started, fed, drained and measured: through
// peak_rss, whose wait4 gives the child's peak resident size, or with
// CreateProcess and the process's memory counters, sampled as it runs.

#include "support/process/child_process.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include "program_runner.h"

extern char** environ;
#endif

namespace tembrax::testing {

namespace {

#if defined(_WIN32)

// One argument as the C runtime's command-line parser reads it back: in
// double quotes, with a quote escaped and the backslashes before a quote
// doubled.
std::wstring quotedArgument(const std::string& arg) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') backslashes = backslashes * 2 + 1;
        out.append(backslashes, L'\\');
        backslashes = 0;
        out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// What the read end of a pipe gives until every writer is gone.
std::string drainPipe(HANDLE pipe) {
    std::string text;
    char chunk[65536];
    DWORD got = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
    return text;
}

// Writes input[from, to) to the pipe; false once the child has closed it.
bool feedPipe(HANDLE pipe, std::string_view input, std::size_t from, std::size_t to) {
    while (from < to) {
        DWORD put = 0;
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(to - from, 1 << 16));
        if (!WriteFile(pipe, input.data() + from, size, &put, nullptr)) return false;
        from += put;
    }
    return true;
}

#else

std::atomic<int> serial{0};

#endif

}  // namespace

#if defined(_WIN32)

ChildRun runChild(const std::string& program, const std::vector<std::string>& args,
                  std::string_view input, const ChildSetup& setup) {
    std::wstring commandLine = quotedArgument(program);
    for (const std::string& arg : args) commandLine += L" " + quotedArgument(arg);
    const std::wstring path(program.begin(), program.end());
    HANDLE in[2], out[2], err[2];  // read end, write end
    PROCESS_INFORMATION child{};
    std::chrono::steady_clock::time_point start;
    // Under load, Wine now and then loses a process before any of the
    // program in it has run (cmake/wine-run says more): CreateProcess fails
    // with ERROR_INTERNAL_ERROR, whatever the program. That one failure is
    // tried again, twice at most, each time with pipes of its own, so that
    // nothing the lost process may have written reaches the run; any other
    // failure, and three in a row, end the test.
    for (int attempt = 1;; ++attempt) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (!CreatePipe(&in[0], &in[1], &inherit, 0) || !CreatePipe(&out[0], &out[1], &inherit, 0) ||
            !CreatePipe(&err[0], &err[1], &inherit, 0))
            throw std::runtime_error("CreatePipe failed");
        // The child inherits only its own ends.
        SetHandleInformation(in[1], HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(out[0], HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(err[0], HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in[0];
        startup.hStdOutput = out[1];
        startup.hStdError = err[1];
        start = std::chrono::steady_clock::now();
        const BOOL spawned = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                            0, nullptr, nullptr, &startup, &child);
        const DWORD spawnError = spawned ? 0 : GetLastError();
        CloseHandle(in[0]);
        CloseHandle(out[1]);
        CloseHandle(err[1]);
        if (spawned) break;
        // What the lost process wrote, if anything, says where it stopped.
        const std::string said = drainPipe(err[0]);
        CloseHandle(in[1]);
        CloseHandle(out[0]);
        CloseHandle(err[0]);
        const std::string failure = "CreateProcess failed for " + program + ": error " +
                                    std::to_string(spawnError) +
                                    (said.empty() ? "" : ", its standard error: " + said);
        if (spawnError != ERROR_INTERNAL_ERROR || attempt == 3)
            throw std::runtime_error(failure + " (attempt " + std::to_string(attempt) + ")");
        std::fprintf(stderr, "%s; starting it again\n", failure.c_str());
    }

    ChildRun run;
    std::thread errors([&] { run.err = drainPipe(err[0]); });
    std::thread output([&] { run.out = drainPipe(out[0]); });
    std::thread feeder([&] {
        const std::size_t half = setup.pauseHalfway.count() > 0 ? input.size() / 2 : input.size();
        if (feedPipe(in[1], input, 0, half) && half < input.size()) {
            std::this_thread::sleep_for(setup.pauseHalfway);
            feedPipe(in[1], input, half, input.size());
        }
        CloseHandle(in[1]);
    });
    // The peak working set, sampled while the child runs: Wine counts a
    // process's memory only while it lives, and its peak only grows.
    std::uint64_t peak = 0;
    do {
        PROCESS_MEMORY_COUNTERS counters{};
        if (GetProcessMemoryInfo(child.hProcess, &counters, sizeof counters))
            peak = std::max<std::uint64_t>(peak, counters.PeakWorkingSetSize);
    } while (WaitForSingleObject(child.hProcess, 2) == WAIT_TIMEOUT);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    output.join();
    errors.join();
    feeder.join();
    CloseHandle(out[0]);
    CloseHandle(err[0]);
    if (peak > 0) run.peakBytes = peak;
    DWORD status = 0;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    run.status = static_cast<int>(status);
    return run;
}

#else

namespace {

pid_t spawnWith(std::vector<std::string> argvText, int in, int out, int err) {
    std::vector<char*> argv;
    for (std::string& arg : argvText) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    else
        posix_spawn_file_actions_addclose(&actions, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    else
        posix_spawn_file_actions_addclose(&actions, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("posix_spawn failed for " + argvText.front());
    return pid;
}

}  // namespace

int startChild(const std::string& program, const std::vector<std::string>& args, int in, int out,
               int err) {
    std::vector<std::string> argvText = kProgramRunner;
    argvText.push_back(program);
    argvText.insert(argvText.end(), args.begin(), args.end());
    return spawnWith(std::move(argvText), in, out, err);
}

ChildRun runChild(const std::string& program, const std::vector<std::string>& args,
                  std::string_view input, const ChildSetup& setup) {
    std::signal(SIGPIPE, SIG_IGN);  // the child may leave before reading all its input
    int in[2], out[2] = {-1, setup.standardOutput}, err[2];  // read end, write end
    if (pipe2(in, O_CLOEXEC) != 0 ||
        (setup.standardOutput < 0 && !setup.standardOutputClosed && pipe2(out, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe2 failed");
    if (setup.errorsOnTerminal) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = setup.terminalColumns;
        if (openpty(&err[0], &err[1], nullptr, nullptr, setup.terminalColumns != 0 ? &size : nullptr) != 0)
            throw std::runtime_error("openpty failed");
        fcntl(err[0], F_SETFD, FD_CLOEXEC);
        fcntl(err[1], F_SETFD, FD_CLOEXEC);
    } else if (pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }

    // Through the small measuring program, which writes the peak to a file;
    // both start the way this build's programs run.
    const std::string peakFile = std::filesystem::temp_directory_path() /
                                 ("peak_rss." + std::to_string(getpid()) + "." + std::to_string(serial++));
    std::vector<std::string> argvText = kProgramRunner;
    argvText.insert(argvText.end(), {PEAK_RSS_PROGRAM, peakFile});
    argvText.insert(argvText.end(), kProgramRunner.begin(), kProgramRunner.end());
    argvText.push_back(program);
    argvText.insert(argvText.end(), args.begin(), args.end());
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid =
        spawnWith(std::move(argvText), setup.standardInputClosed ? -1 : in[0], out[1], err[1]);
    close(in[0]);
    if (out[0] >= 0) close(out[1]);
    close(err[1]);

    ChildRun run;
    int toChild = in[1];
    // A blocking write would wait for the whole rest of the input to go in,
    // while the child waits for its output to be read.
    fcntl(toChild, F_SETFL, fcntl(toChild, F_GETFL) | O_NONBLOCK);
    std::size_t written = 0;
    if (input.empty()) {
        close(toChild);
        toChild = -1;
    }
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> pausedUntil;
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {toChild, POLLOUT, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        int timeout = -1;
        if (pausedUntil) {
            const auto left = *pausedUntil - Clock::now();
            fds[2].events = left > Clock::duration::zero() ? 0 : POLLOUT;
            timeout = int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
            if (timeout <= 0) {
                pausedUntil.reset();
                timeout = -1;
            }
        }
        if (poll(fds, 3, timeout) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll failed");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[65536];
            const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {  // the end; from a terminal, EIO once the child has gone
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const bool firstHalf = setup.pauseHalfway.count() > 0 && written < input.size() / 2;
            const std::size_t until = firstHalf ? input.size() / 2 : input.size();
            const ssize_t put = write(fds[2].fd, input.data() + written, until - written);
            if (put > 0) written += static_cast<std::size_t>(put);
            if (firstHalf && written == until) pausedUntil = Clock::now() + setup.pauseHalfway;
            if ((put < 0 && errno != EAGAIN) || written == input.size()) {
                close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
    }
    if (fds[2].fd >= 0) close(fds[2].fd);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream peak(peakFile);
    std::uint64_t kib = 0;
    if (peak >> kib) run.peakBytes = kib * 1024;
    std::filesystem::remove(peakFile);
    return run;
}

#endif

}  // namespace tembrax::testing
