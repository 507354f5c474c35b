// child_process.h - running a program of this build as a child: its input
// fed and its output drained at once, so that neither side can stall the
// other, and what it cost measured: its exit status, output, wall time and,
// where the system reports it, its peak memory.
#ifndef TEMBRAX_TESTS_SUPPORT_CHILD_PROCESS_H
#define TEMBRAX_TESTS_SUPPORT_CHILD_PROCESS_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// How a child is set up beyond its arguments and input.
struct ChildSetup {
    // Not on Windows: a descriptor to give the child as its standard output
    // (-1: a pipe into ChildRun::out), and standard error a terminal (a pty)
    // rather than a pipe, terminalColumns wide (0: a size not known).
    int standardOutput = -1;
    bool standardInputClosed = false;
    bool standardOutputClosed = false;
    bool errorsOnTerminal = false;
    unsigned short terminalColumns = 0;
    // The input stops halfway for so long.
    std::chrono::milliseconds pauseHalfway{0};
};

// Runs program with args (under this build's emulator, if any), input on
// its standard input through a pipe.
ChildRun runChild(const std::string& program, const std::vector<std::string>& args,
                  std::string_view input = {}, const ChildSetup& setup = {});

#if !defined(_WIN32)
// Starts program with args (under this build's emulator, if any, and
// nothing else: the process id is the program's) with the descriptors in,
// out and err as its standard input, output and error; in or out -1 starts
// it with that one closed. The caller waits for it.
int startChild(const std::string& program, const std::vector<std::string>& args, int in, int out,
               int err);
#endif

}  // namespace tembrax::testing

#endif  // TEMBRAX_TESTS_SUPPORT_CHILD_PROCESS_H
