// progress.h - a line on a terminal's standard error while a long job runs:
// rows, bytes of the total, rate. Nothing when standard error is not a
// terminal, and nothing for the first second.
#ifndef ZORHOST_CLI_PROGRESS_H
#define ZORHOST_CLI_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zorhost::cli {

class Progress {
public:
    using Clock = std::chrono::steady_clock;

    // outputOnTerminal: the results go to the same screen, so the line is
    // cleared before each block of them.
    Progress(std::optional<std::uint64_t> total, bool outputOnTerminal);
    ~Progress() { clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void show(std::uint64_t rows, std::uint64_t bytes);
    void clear();
    void beforeOutput() {
        if (outputOnTerminal_) clear();
    }

private:
    static constexpr std::chrono::seconds kQuiet{1};
    static constexpr std::chrono::milliseconds kEvery{200};

    static void put(std::string_view text);

    bool enabled_;
    bool outputOnTerminal_;
    std::optional<std::uint64_t> total_;
    Clock::time_point start_;
    Clock::time_point shownAt_{};
    bool shown_ = false;
};

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_PROGRESS_H
