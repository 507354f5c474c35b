// output_file.cpp - the results written to a new file beside the one
// named, which takes its place once the job has succeeded, or straight to
// standard output, a device or a pipe.

#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace zorhost::cli {

namespace {

#if defined(_WIN32)
HANDLE asHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::string lastError() { return systemMessage(static_cast<int>(GetLastError())); }
bool closeHandle(std::intptr_t handle) { return CloseHandle(asHandle(handle)) != 0; }
#else
std::string lastError() { return systemMessage(errno); }
bool closeHandle(std::intptr_t handle) { return ::close(static_cast<int>(handle)) == 0; }
#endif

bool isStandardOutput(const std::string& path) { return path.empty() || path == "-"; }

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
        if (end.loop) throw OutputError("cannot open " + name_ + ": " + systemMessage(ELOOP));
#endif
        if (end.descriptor && closedAtStart(*end.descriptor))
            throw OutputError("cannot write to " + standardStreamName(*end.descriptor) +
                              ": it is closed");
        identity = identityOfPath(path);
        regular = isRegularPath(path).value_or(true);
        // /dev/stdout and the like: the descriptor as it was given, which
        // may append to its file.
        if (identity && identity == identityOf(1)) standardOutput_ = true;
    }
    for (const KeptFile& file : kept)
        if (regular && identity && *identity == file.identity)
            throw OutputError(name_ + " is " + file.what + "; write the output to another file");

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
        if (fd < 0) throw OutputError("cannot open " + name_ + ": " + systemMessage(errno));
        return;
    }

    // The file a rename replaces: a link's target, so that the link stays.
    target_ = end.path;
    struct stat old {};
    const bool replacesOld = ::stat(target_.c_str(), &old) == 0;
    replaced_ = regularFileStateOfPath(target_);
    // A file this process could not write into is not replaced either.
    if (replacesOld && !isWritablePath(target_))
        throw OutputError("cannot open " + name_ + ": " + systemMessage(EACCES));
#if defined(_WIN32)
    const unsigned mode = 0;
#else
    // Made with no more permissions than the old file's, and then given
    // exactly those; a new OUT gets the usual ones.
    const mode_t mode = replacesOld ? (old.st_mode & 0777) : 0666;
#endif
    try {
        temporary_.emplace(target_, mode);
    } catch (const std::system_error& error) {
        throw OutputError("cannot open " + name_ + ": " + systemMessage(error.code().value()));
    }
#if !defined(_WIN32)
    // Its owner and group as well, where this process may give them (as
    // root may; anyone may give a group of their own); the mode after,
    // since a change of owner clears the set-ID bits.
    if (replacesOld) {
        const int fd = static_cast<int>(temporary_->handle());
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
            (void)::fchown(fd, old.st_uid, old.st_gid);
        ::fchmod(fd, old.st_mode & 07777);
    }
#endif
}

// A device's descriptor goes; the new file goes with temporary_ unless it
// was committed or kept.
ResultOutput::~ResultOutput() {
    if (handle_ != -1 && !standardOutput_) closeHandle(handle_);
}

void ResultOutput::write(std::string_view text) {
    const std::intptr_t handle = temporary_ ? temporary_->handle() : handle_;
    while (!text.empty()) {
#if defined(_WIN32)
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
        DWORD put = 0;
        if (!WriteFile(asHandle(handle), text.data(), size, &put, nullptr))
            throw OutputError("cannot write to " + name_ + ": " + lastError());
#else
        const auto put = ::write(static_cast<int>(handle), text.data(), text.size());
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) throw OutputError("cannot write to " + name_ + ": " + lastError());
#endif
        text.remove_prefix(static_cast<std::size_t>(put));
        written_ += static_cast<std::uint64_t>(put);
    }
}

void ResultOutput::commit() {
    // Standard output belongs to whoever started the process.
    if (standardOutput_) return;
    // A file is closed to learn whether its last write held; the new file
    // is on the disk first.
    if (!temporary_) {
        if (!closeHandle(std::exchange(handle_, -1)))
            throw OutputError("cannot write to " + name_ + ": " + lastError());
        return;
    }
    try {
        temporary_->close();
    } catch (const std::system_error& error) {
        throw OutputError("cannot write to " + name_ + ": " + systemMessage(error.code().value()));
    }
    // A file that is no longer the one the job set out to replace is the
    // user's new work: it stays, and so does the output, beside it.
    const auto keepAside = [&] {
        temporary_->keep();
        return OutputError(name_ + " changed while the job ran, so it was not replaced; the "
                                   "output is in " + temporary_->path());
    };
    if (regularFileStateOfPath(target_) != replaced_) throw keepAside();
    bool replaced = false;
    try {
        replaced = temporary_->replaceTarget(replaced_.has_value());
    } catch (const std::system_error& error) {
        throw OutputError("cannot replace " + name_ + ": " + systemMessage(error.code().value()));
    }
    if (!replaced) throw keepAside();
}

}  // namespace zorhost::cli
