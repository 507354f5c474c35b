// child_process.h - running a program of this build as a child and
// measuring what it cost: its exit status, output, wall time and, where the
// system reports it, its peak memory.
#ifndef TEMBRAX_TESTS_SUPPORT_CHILD_PROCESS_H
#define TEMBRAX_TESTS_SUPPORT_CHILD_PROCESS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tembrax::testing {

struct ChildRun {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
    double seconds = 0;
    // The peak resident size; on Windows the peak working set, sampled while
    // the child runs.
    std::optional<std::uint64_t> peakBytes;
};

#if defined(_WIN32)
// One argument as the C runtime's command-line parser reads it back: in
// double quotes, with a quote escaped and the backslashes before a quote
// doubled.
std::wstring quotedArgument(const std::string& arg);

// What the read end of a pipe (a HANDLE) gives until every writer is gone.
std::string drainPipe(void* pipe);
#endif

// Runs program with args and no input, draining its output as it comes.
ChildRun runChild(const std::string& program, const std::vector<std::string>& args);

}  // namespace tembrax::testing

#endif  // TEMBRAX_TESTS_SUPPORT_CHILD_PROCESS_H
