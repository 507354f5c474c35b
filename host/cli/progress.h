// progress.h - a line on a terminal's standard error while a long job runs:
// rows, the share of the total, rate, bytes; at the end of a job that showed
// it, a last line that says what was done. Nothing when standard error is
// not a terminal, and nothing for the first second. Every line fits the
// terminal's width, asked each time, so that none wraps and leaves a stale
// copy behind on the next refresh.
#ifndef ZORHOST_CLI_PROGRESS_H
#define ZORHOST_CLI_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorhost::cli {

// The line for a terminal `columns` wide: prefix and the pieces joined by
// ", ", as many of the pieces as fit, the least needed (the last) dropped
// first; where not even the first fits, the pieces without the prefix; and
// where it still does not, the first piece cut. It fills at most
// columns - 1, since a character in the last column makes some terminals
// wrap at once. columns 0 (not known) is taken as 80.
std::string fitLine(std::string_view prefix, const std::vector<std::string>& pieces,
                    std::size_t columns);

class Progress {
public:
    using Clock = std::chrono::steady_clock;

    // outputOnTerminal: the results go to the same screen, so the line is
    // cleared before each block of them.
    Progress(std::optional<std::uint64_t> total, bool outputOnTerminal);
    // Clears the line; after finish, on the way out of a job that
    // succeeded, writes the last line.
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void show(std::uint64_t rows, std::uint64_t bytes);
    void clear();
    void beforeOutput() {
        if (outputOnTerminal_) clear();
    }
    // Every block is written: rows in all, nanLines of them bad lines let
    // through as NaN. The line is cleared; the last line waits for the job
    // to end, which may still fail.
    void finish(std::uint64_t rows, std::uint64_t nanLines);

private:
    static constexpr std::chrono::seconds kQuiet{1};
    static constexpr std::chrono::milliseconds kEvery{200};

    static void put(std::string_view text);
    static std::size_t columns();

    bool enabled_;
    bool outputOnTerminal_;
    std::optional<std::uint64_t> total_;
    Clock::time_point start_;
    Clock::time_point shownAt_{};
    bool shown_ = false;
    struct Done {
        std::uint64_t rows;
        std::uint64_t nanLines;
    };
    std::optional<Done> done_;
};

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_PROGRESS_H
