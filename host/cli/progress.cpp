// progress.cpp - the progress line of a long CSV job, and its last line.

#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "text.h"

#include "files.h"

namespace zorhost::cli {

namespace {

constexpr std::size_t kUnknownColumns = 80;
constexpr double kMiB = 1024.0 * 1024.0;

std::string printed(const char* format, double value) {
    char text[64];
    const int length = std::snprintf(text, sizeof text, format, value);
    return std::string(text, length > 0 ? std::size_t(length) : 0);
}

std::string rate(std::uint64_t rows, double seconds) {
    return printed("%.2f million rows/s", seconds > 0 ? double(rows) / seconds / 1e6 : 0.0);
}

}  // namespace

std::string fitLine(std::string_view prefix, const std::vector<std::string>& pieces,
                    std::size_t columns) {
    const std::size_t room = (columns == 0 ? kUnknownColumns : columns) - 1;
    // The prefix and the pieces that fit after it; none may fit at all.
    const auto join = [&](std::string_view start) {
        std::string line(start);
        std::size_t kept = 0;
        for (const std::string& piece : pieces) {
            if (line.size() + (kept == 0 ? 0 : 2) + piece.size() > room) break;
            if (kept++ != 0) line += ", ";
            line += piece;
        }
        return std::pair{line, kept};
    };
    if (auto [line, kept] = join(prefix); kept > 0 || (pieces.empty() && line.size() <= room))
        return line;
    if (auto [line, kept] = join({}); kept > 0) return line;
    return (pieces.empty() ? std::string(prefix) : pieces.front()).substr(0, room);
}

Progress::Progress(std::optional<std::uint64_t> total, bool outputOnTerminal)
    : enabled_(isTerminal(2)),
      outputOnTerminal_(outputOnTerminal),
      total_(total),
      start_(Clock::now()) {}

Progress::~Progress() {
    clear();
    // A job that fails after its last block (its output not committed, its
    // input found changed) says so itself; a last line would contradict it.
    if (!done_ || std::uncaught_exceptions() > 0) return;
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const std::string line =
        fitLine("zorhost: ",
                {counted(done_->rows, "row") + printed(" in %.1f s", seconds),
                 counted(done_->nanLines, "line") + " as NaN", rate(done_->rows, seconds)},
                columns());
    put(line + "\n");
}

void Progress::show(std::uint64_t rows, std::uint64_t bytes) {
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    if (now - start_ < kQuiet || now - shownAt_ < kEvery) return;
    shownAt_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    std::vector<std::string> pieces{counted(rows, "row")};
    if (total_ && *total_ > 0) {
        pieces.push_back(printed("%.0f%%", 100.0 * double(bytes) / double(*total_)));
        pieces.push_back(rate(rows, seconds));
        pieces.push_back(printed("%.1f", double(bytes) / kMiB) +
                         printed(" of %.1f MiB", double(*total_) / kMiB));
    } else {
        pieces.push_back(rate(rows, seconds));
        pieces.push_back(printed("%.1f MiB", double(bytes) / kMiB));
    }
    std::string line = "\r";
    line += fitLine("zorhost: ", pieces, columns());
    line += "\x1b[K";
    put(line);
    shown_ = true;
}

void Progress::clear() {
    if (shown_) put("\r\x1b[K");
    shown_ = false;
}

void Progress::finish(std::uint64_t rows, std::uint64_t nanLines) {
    clear();
    if (enabled_ && Clock::now() - start_ >= kQuiet) done_ = Done{rows, nanLines};
}

void Progress::put(std::string_view text) {
    // Progress is a courtesy: a terminal that refuses it changes nothing.
    writeQuietly(2, text);
}

// Asked at every refresh: the window may have been resized since.
std::size_t Progress::columns() { return terminalColumns(2); }

}  // namespace zorhost::cli
