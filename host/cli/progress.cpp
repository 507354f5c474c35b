// progress.cpp - the progress line of a long CSV job.

#include "progress.h"

#include <algorithm>
#include <cstdio>

#include "files.h"

namespace zorhost::cli {

Progress::Progress(std::optional<std::uint64_t> total, bool outputOnTerminal)
    : enabled_(isTerminal(2)),
      outputOnTerminal_(outputOnTerminal),
      total_(total),
      start_(Clock::now()) {}

void Progress::show(std::uint64_t rows, std::uint64_t bytes) {
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    if (now - start_ < kQuiet || now - shownAt_ < kEvery) return;
    shownAt_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    constexpr double kMiB = 1024.0 * 1024.0;
    char line[160];
    int length = 0;
    if (total_ && *total_ > 0)
        length = std::snprintf(line, sizeof line,
                               "\rzorhost: %llu rows, %.1f of %.1f MiB (%.0f%%), %.2f million "
                               "rows/s\x1b[K",
                               static_cast<unsigned long long>(rows), double(bytes) / kMiB,
                               double(*total_) / kMiB, 100.0 * double(bytes) / double(*total_),
                               double(rows) / seconds / 1e6);
    else
        length = std::snprintf(line, sizeof line,
                               "\rzorhost: %llu rows, %.1f MiB, %.2f million rows/s\x1b[K",
                               static_cast<unsigned long long>(rows), double(bytes) / kMiB,
                               double(rows) / seconds / 1e6);
    put({line, static_cast<std::size_t>(std::max(length, 0))});
    shown_ = true;
}

void Progress::clear() {
    if (shown_) put("\r\x1b[K");
    shown_ = false;
}

void Progress::put(std::string_view text) {
    // Progress is a courtesy: a terminal that refuses it changes nothing.
    writeQuietly(2, text);
}

}  // namespace zorhost::cli
