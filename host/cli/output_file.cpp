// output_file.cpp - writing the results to a new file and committing it by
// rename, or straight to standard output.

#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "csv.h"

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

HANDLE asHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::string lastError() { return systemMessage(static_cast<int>(GetLastError())); }

bool flushToDisk(std::intptr_t handle) { return FlushFileBuffers(asHandle(handle)) != 0; }
bool closeHandle(std::intptr_t handle) { return CloseHandle(asHandle(handle)) != 0; }
void removeFile(const std::string& path) { DeleteFileA(path.c_str()); }

bool replaceFile(const std::string& from, const std::string& to, bool replacesOld) {
    if (!replacesOld) {
        if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
        if (GetLastError() == ERROR_ALREADY_EXISTS) errno = EEXIST;
        return false;
    }
    return MoveFileExA(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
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

std::string lastError() { return systemMessage(errno); }

bool flushToDisk(std::intptr_t handle) { return ::fsync(static_cast<int>(handle)) == 0; }
bool closeHandle(std::intptr_t handle) { return ::close(static_cast<int>(handle)) == 0; }
void removeFile(const std::string& path) { ::unlink(path.c_str()); }

// The rename itself reaches the disk with the directory. Where there was
// no file to replace, a file made there meanwhile is not replaced either:
// the rename fails with EEXIST.
bool renameOver(const std::string& from, const std::string& to, bool replacesOld) {
#if defined(RENAME_NOREPLACE)
    if (!replacesOld) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        // A file system that cannot promise it takes the plain rename.
        if (errno != EINVAL && errno != ENOSYS) return false;
    }
#else
    (void)replacesOld;
#endif
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool replaceFile(const std::string& from, const std::string& to, bool replacesOld) {
    if (!renameOver(from, to, replacesOld)) return false;
    const std::filesystem::path directory = std::filesystem::path(to).parent_path();
    const int dir = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

#endif

bool isStandardOutput(const std::string& path) { return path.empty() || path == "-"; }

std::string besideName(const std::string& target, unsigned attempt) {
#if defined(_WIN32)
    const int pid = _getpid();
#else
    const int pid = static_cast<int>(::getpid());
#endif
    return target + ".zorhost-" + std::to_string(pid) + "-" + std::to_string(attempt) + ".tmp";
}

}  // namespace

ResultOutput::ResultOutput(const std::string& path, std::span<const KeptFile> kept)
    : name_(isStandardOutput(path) ? "standard output" : path),
      standardOutput_(isStandardOutput(path)) {
    // Which file the output would land in, whatever the spelling.
    std::optional<FileIdentity> identity;
    bool regular = true;
    PathEnd end;
    if (standardOutput_) {
        identity = identityOf(1);
        regular = regularFileSize(1).has_value();
    } else {
        // As a shell's redirection takes the path: through links to the
        // file they lead to, made if need be, and never to the null device
        // that stands in for a descriptor the process was started without.
        end = followLinks(path);
#if !defined(_WIN32)
        if (end.loop) throw InputError("cannot open " + name_ + ": " + systemMessage(ELOOP));
#endif
        if (end.descriptor && closedAtStart(*end.descriptor))
            throw InputError("cannot write to " + standardStreamName(*end.descriptor) +
                             ": it is closed");
        identity = identityOfPath(path);
        regular = isRegularPath(path).value_or(true);
        // /dev/stdout and the like: the descriptor as it was given, which
        // may append to its file.
        if (identity && identity == identityOf(1)) standardOutput_ = true;
    }
    for (const KeptFile& file : kept)
        if (regular && identity && *identity == file.identity)
            throw InputError(name_ + " is " + file.what + "; write the output to another file");

    if (standardOutput_) {
#if defined(_WIN32)
        handle_ = _get_osfhandle(1);
#else
        handle_ = 1;
#endif
        return;
    }
    if (!regular) {
        // A device or a pipe: written as it comes, like standard output.
#if defined(_WIN32)
        const int fd = ::open(path.c_str(), O_WRONLY | O_BINARY | O_NOINHERIT);
        if (fd >= 0) handle_ = _get_osfhandle(fd);
#else
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        handle_ = fd;
#endif
        if (fd < 0) throw InputError("cannot open " + name_ + ": " + systemMessage(errno));
        return;
    }

    // The file a rename replaces: a link's target, so that the link stays.
    target_ = end.path;
    struct stat old {};
    const bool replacesOld = ::stat(target_.c_str(), &old) == 0;
    replaced_ = regularFileStateOfPath(target_);
    // A file this process could not write into is not replaced either.
    if (replacesOld && !isWritablePath(target_))
        throw InputError("cannot open " + name_ + ": " + systemMessage(EACCES));
#if defined(_WIN32)
    const unsigned mode = 0;
#else
    // Made with no more permissions than the old file's, and then given
    // exactly those; a new OUT gets the usual ones.
    const mode_t mode = replacesOld ? (old.st_mode & 0777) : 0666;
#endif
    watchSignals();
    for (unsigned attempt = 0;; ++attempt) {
        temporary_ = besideName(target_, attempt);
#if defined(_WIN32)
        const HANDLE file = CreateFileA(temporary_.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        const bool taken = file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS;
        if (file != INVALID_HANDLE_VALUE) handle_ = reinterpret_cast<std::intptr_t>(file);
        const std::string failure = file == INVALID_HANDLE_VALUE ? lastError() : "";
#else
        const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        const bool taken = fd < 0 && errno == EEXIST;
        const std::string failure = fd < 0 ? lastError() : "";
        handle_ = fd;
#endif
        if (handle_ != -1) break;
        if (!taken || attempt == 99)
            throw InputError("cannot open " + name_ + ": " + failure);
    }
    arm(temporary_);
    replacing_ = true;
#if !defined(_WIN32)
    // Its owner and group as well, where this process may give them (as
    // root may; anyone may give a group of their own); the mode after,
    // since a change of owner clears the set-ID bits.
    if (replacesOld) {
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
            (void)::fchown(static_cast<int>(handle_), old.st_uid, old.st_gid);
        ::fchmod(static_cast<int>(handle_), old.st_mode & 07777);
    }
#else
    (void)mode;
#endif
}

// A failed or abandoned job's new file goes; the descriptor it was written
// through goes in any case, unless it is standard output.
ResultOutput::~ResultOutput() {
    if (handle_ != -1 && !standardOutput_) closeHandle(handle_);
    if (replacing_ && !keptAside_) {
        removeFile(temporary_);
        disarm();
    }
}

void ResultOutput::write(std::string_view text) {
    while (!text.empty()) {
#if defined(_WIN32)
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
        DWORD put = 0;
        if (!WriteFile(asHandle(handle_), text.data(), size, &put, nullptr))
            throw InputError("cannot write to " + name_ + ": " + lastError());
#else
        const auto put = ::write(static_cast<int>(handle_), text.data(), text.size());
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) throw InputError("cannot write to " + name_ + ": " + lastError());
#endif
        text.remove_prefix(static_cast<std::size_t>(put));
        written_ += static_cast<std::uint64_t>(put);
    }
}

void ResultOutput::commit() {
    // Standard output belongs to whoever started the process.
    if (standardOutput_) return;
    // A file is closed to learn whether its last write held; the new file
    // is on the disk first. From here the destructor has nothing to close,
    // and on a failure it removes the new file.
    if (replacing_ && !flushToDisk(handle_))
        throw InputError("cannot write to " + name_ + ": " + lastError());
    if (!closeHandle(std::exchange(handle_, -1)))
        throw InputError("cannot write to " + name_ + ": " + lastError());
    if (!replacing_) return;
    // A file that is no longer the one the job set out to replace is the
    // user's new work: it stays, and so does the output, beside it.
    const auto keepAside = [&] {
        keptAside_ = true;
        disarm();
        return InputError(name_ + " changed while the job ran, so it was not replaced; the "
                                  "output is in " + temporary_);
    };
    if (regularFileStateOfPath(target_) != replaced_) throw keepAside();
    errno = 0;
    if (!replaceFile(temporary_, target_, replaced_.has_value())) {
        if (errno == EEXIST) throw keepAside();
        throw InputError("cannot replace " + name_ + ": " + lastError());
    }
    replacing_ = false;
    disarm();
}

}  // namespace zorhost::cli
