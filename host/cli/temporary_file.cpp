// temporary_file.cpp - the new file beside the target: made exclusively,
// removed on a signal until it is committed, and committed by rename.

#include "temporary_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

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
#if defined(_WIN32)
    const int pid = _getpid();
#else
    const int pid = static_cast<int>(::getpid());
#endif
    return target + ".zorhost-" + std::to_string(pid) + "-" + std::to_string(attempt) + ".tmp";
}

#if defined(_WIN32)

// Ctrl+C and the like end the process on another thread. The new file was
// opened with delete sharing, so it goes when the process's handle to it is
// closed at the end.
BOOL WINAPI removePendingOnBreak(DWORD) {
    if (pending) DeleteFileA(pendingPath);
    return FALSE;
}

void watchSignals() {
    static const bool installed = SetConsoleCtrlHandler(removePendingOnBreak, TRUE) != 0;
    (void)installed;
}

std::system_error lastError() {
    return std::system_error(static_cast<int>(GetLastError()), std::system_category());
}

HANDLE asHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// The handle, or -1 with taken true when the name is in use.
std::intptr_t makeNew(const std::string& path, unsigned, bool& taken) {
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    taken = file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS;
    return file == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(file);
}

bool flushAndClose(std::intptr_t handle) {
    const bool flushed = FlushFileBuffers(asHandle(handle)) != 0;
    const DWORD error = GetLastError();
    const bool closed = CloseHandle(asHandle(handle)) != 0;
    if (!flushed) SetLastError(error);
    return flushed && closed;
}

void closeQuietly(std::intptr_t handle) { CloseHandle(asHandle(handle)); }
void removeFile(const std::string& path) { DeleteFileA(path.c_str()); }

// False with alreadyThere when there was none to replace and now there is.
bool renameOver(const std::string& from, const std::string& to, bool replacesOld,
                bool& alreadyThere) {
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replacesOld ? MOVEFILE_REPLACE_EXISTING : 0);
    if (MoveFileExA(from.c_str(), to.c_str(), flags)) return true;
    alreadyThere = !replacesOld && GetLastError() == ERROR_ALREADY_EXISTS;
    return false;
}

#else

extern "C" void removePendingOnSignal(int signal) {
    if (pending) ::unlink(pendingPath);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// The signals that end a process and can be caught, a crash's among them.
// Only where nothing else is set: one that the process was started ignoring
// (nohup) stays ignored, and a handler of its own (a sanitizer's) stays.
void watchSignals() {
    static const bool installed = [] {
        for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXFSZ, SIGXCPU, SIGUSR1,
                                 SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGABRT, SIGSEGV, SIGBUS,
                                 SIGFPE, SIGILL}) {
            struct sigaction previous {};
            if (::sigaction(signal, nullptr, &previous) != 0 ||
                (previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL)
                continue;
            struct sigaction action {};
            action.sa_handler = removePendingOnSignal;
            sigemptyset(&action.sa_mask);
            ::sigaction(signal, &action, nullptr);
        }
        return true;
    }();
    (void)installed;
}

std::system_error lastError() { return std::system_error(errno, std::system_category()); }

std::intptr_t makeNew(const std::string& path, unsigned mode, bool& taken) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_t(mode));
    taken = fd < 0 && errno == EEXIST;
    return fd;
}

bool flushAndClose(std::intptr_t handle) {
    const bool flushed = ::fsync(static_cast<int>(handle)) == 0;
    const int error = errno;
    const bool closed = ::close(static_cast<int>(handle)) == 0;
    if (!flushed) errno = error;
    return flushed && closed;
}

void closeQuietly(std::intptr_t handle) { ::close(static_cast<int>(handle)); }
void removeFile(const std::string& path) { ::unlink(path.c_str()); }

bool move(const std::string& from, const std::string& to, bool replacesOld, bool& alreadyThere) {
#if defined(RENAME_NOREPLACE)
    if (!replacesOld) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        alreadyThere = errno == EEXIST;
        // A file system that cannot promise it takes the plain rename.
        if (errno != EINVAL && errno != ENOSYS) return false;
    }
#else
    (void)replacesOld;
    (void)alreadyThere;
#endif
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool renameOver(const std::string& from, const std::string& to, bool replacesOld,
                bool& alreadyThere) {
    if (!move(from, to, replacesOld, alreadyThere)) return false;
    // The rename itself reaches the disk with the directory.
    const std::filesystem::path directory = std::filesystem::path(to).parent_path();
    const int dir = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

#endif

}  // namespace

TemporaryFile::TemporaryFile(const std::string& target, unsigned mode) : target_(target) {
    watchSignals();
    for (unsigned attempt = 0;; ++attempt) {
        path_ = besideName(target_, attempt);
        bool taken = false;
        handle_ = makeNew(path_, mode, taken);
        if (handle_ != -1) break;
        if (!taken || attempt + 1 == kAttempts) throw lastError();
    }
    arm(path_);
    pending_ = true;
}

TemporaryFile::~TemporaryFile() {
    if (handle_ != -1) closeQuietly(handle_);
    if (pending_) {
        removeFile(path_);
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
