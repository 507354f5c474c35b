// child_process.cpp - a child started, drained and measured: through
// peak_rss, whose wait4 gives the child's peak resident size, or with
// CreateProcess and the process's memory counters, sampled as it runs.

#include "support/process/child_process.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "program_runner.h"

extern char** environ;

namespace {
std::atomic<int> serial{0};
}
#endif

namespace tembrax::testing {

#if defined(_WIN32)

// One argument as the C runtime's command-line parser reads it back.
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

std::string drainPipe(void* pipe) {
    std::string text;
    char chunk[65536];
    DWORD got = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
    return text;
}

ChildRun runChild(const std::string& program, const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out[2], err[2];  // read end, write end
    if (!CreatePipe(&out[0], &out[1], &inherit, 0) || !CreatePipe(&err[0], &err[1], &inherit, 0))
        throw std::runtime_error("CreatePipe failed");
    SetHandleInformation(out[0], HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err[0], HANDLE_FLAG_INHERIT, 0);
    std::wstring commandLine = quotedArgument(program);
    for (const std::string& arg : args) commandLine += L" " + quotedArgument(arg);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = out[1];
    startup.hStdError = err[1];
    PROCESS_INFORMATION child{};
    const std::wstring path(program.begin(), program.end());
    const auto start = std::chrono::steady_clock::now();
    const BOOL spawned = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &child);
    CloseHandle(out[1]);
    CloseHandle(err[1]);
    if (!spawned) throw std::runtime_error("CreateProcess failed");
    ChildRun run;
    std::thread errors([&] { run.err = drainPipe(err[0]); });
    std::thread output([&] { run.out = drainPipe(out[0]); });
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

// A program of this build, started the way this build's programs run
// (under the emulator of a cross build).
std::vector<std::string> withRunner(const std::string& program) {
    std::vector<std::string> command = kProgramRunner;
    command.push_back(program);
    return command;
}

ChildRun spawn(const std::string& program, const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argvText = withRunner(program);
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argvText) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) throw std::runtime_error("posix_spawn failed for " + program);

    ChildRun run;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll failed");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[65536];
            const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace

ChildRun runChild(const std::string& program, const std::vector<std::string>& args) {
    // Through the small measuring program, which writes the peak to a file.
    const std::string peakFile = std::filesystem::temp_directory_path() /
                                 ("peak_rss." + std::to_string(getpid()) + "." + std::to_string(serial++));
    std::vector<std::string> measured = withRunner(program);
    measured.insert(measured.begin(), peakFile);
    measured.insert(measured.end(), args.begin(), args.end());
    ChildRun run = spawn(PEAK_RSS_PROGRAM, measured);
    std::ifstream peak(peakFile);
    std::uint64_t kib = 0;
    if (peak >> kib) run.peakBytes = kib * 1024;
    std::filesystem::remove(peakFile);
    return run;
}

#endif

}  // namespace tembrax::testing
