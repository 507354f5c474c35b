// temporary_file.cpp - the new file beside the target: made exclusively,
// removed on a signal until it is committed, and committed by rename.

#include "temporary_file.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <system_error>
#include <utility>

#include "files.h"

namespace zorhost::cli {

namespace {

// The new file not yet committed, for the signal handler to remove. A
// process makes at most one at a time; a path too long to copy here is
// left to the destructor alone.
char pendingPath[4096];
volatile std::sig_atomic_t pending = 0;

void arm(const std::string& path) {
    if (path.size() >= sizeof pendingPath) return;
    std::memcpy(pendingPath, path.c_str(), path.size() + 1);
    // The handler must not see the flag before the path.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    pending = 1;
}

void disarm() { pending = 0; }

// How many names beside the target are tried before giving up.
constexpr unsigned kAttempts = 100;

std::string besideName(const std::string& target, unsigned attempt) {
    return target + ".zorhost-" + std::to_string(processId()) + "-" + std::to_string(attempt) +
           ".tmp";
}

// When a signal or a console break ends the process. On Windows it ends on
// another thread; the new file was opened with delete sharing, so it goes
// as well when the process's handle to it is closed at the end.
void removePending() {
    if (pending) removeFile(pendingPath);
}

std::system_error lastError() { return std::system_error(lastErrorCode(), std::system_category()); }

}  // namespace

TemporaryFile::TemporaryFile(const std::string& target, unsigned mode) : target_(target) {
    callOnTermination(removePending);
    for (unsigned attempt = 0;; ++attempt) {
        path_ = besideName(target_, attempt);
        bool taken = false;
        handle_ = makeNewFile(path_, mode, taken);
        if (handle_ != -1) break;
        if (!taken || attempt + 1 == kAttempts) throw lastError();
    }
    arm(path_);
    pending_ = true;
}

TemporaryFile::~TemporaryFile() {
    if (handle_ != -1) closeHandle(handle_);
    if (pending_) {
        removeFile(path_.c_str());
        disarm();
    }
}

void TemporaryFile::close() {
    if (!flushAndClose(std::exchange(handle_, -1))) throw lastError();
}

bool TemporaryFile::replaceTarget(bool replacesOld) {
    bool alreadyThere = false;
    if (!renameOver(path_, target_, replacesOld, alreadyThere)) {
        if (alreadyThere) return false;
        throw lastError();
    }
    pending_ = false;
    disarm();
    return true;
}

void TemporaryFile::keep() {
    pending_ = false;
    disarm();
}

}  // namespace zorhost::cli
