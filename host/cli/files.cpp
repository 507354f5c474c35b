// files.cpp - the file-system queries of files.h, on POSIX systems and on
// Windows.

#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace zorhost::cli {

std::string systemMessage(int error) { return std::system_category().message(error); }

#if defined(_WIN32)

namespace {

std::optional<FileIdentity> identityOfHandle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION facts{};
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &facts))
        return std::nullopt;
    return FileIdentity{facts.dwVolumeSerialNumber,
                        (std::uint64_t(facts.nFileIndexHigh) << 32) | facts.nFileIndexLow};
}

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// The file at path opened for its facts alone: no access asked for, so a
// file that another program holds open is still found. Closed by the caller.
HANDLE openForFacts(const std::string& path) {
    return CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

std::optional<FileIdentity> identityOf(int fd) { return identityOfHandle(handleOf(fd)); }

std::optional<FileIdentity> identityOfPath(const std::string& path) {
    const HANDLE file = openForFacts(path);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    const std::optional<FileIdentity> identity = identityOfHandle(file);
    CloseHandle(file);
    return identity;
}

std::optional<std::uint64_t> regularFileSize(int fd) {
    const HANDLE handle = handleOf(fd);
    LARGE_INTEGER size{};
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK ||
        !GetFileSizeEx(handle, &size))
        return std::nullopt;
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::optional<bool> isRegularPath(const std::string& path) {
    const HANDLE file = openForFacts(path);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    // NUL and CON are devices, whatever folder they are named in.
    BY_HANDLE_FILE_INFORMATION facts{};
    const bool regular = GetFileType(file) == FILE_TYPE_DISK &&
                         GetFileInformationByHandle(file, &facts) &&
                         (facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    CloseHandle(file);
    return regular;
}

bool isWritablePath(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

bool isOpen(int fd) {
    const intptr_t handle = _get_osfhandle(fd);
    return handle != -1 && handle != -2;
}

#else

std::optional<FileIdentity> identityOf(int fd) {
    struct stat facts {};
    if (::fstat(fd, &facts) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(facts.st_dev),
                        static_cast<std::uint64_t>(facts.st_ino)};
}

std::optional<FileIdentity> identityOfPath(const std::string& path) {
    struct stat facts {};
    if (::stat(path.c_str(), &facts) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(facts.st_dev),
                        static_cast<std::uint64_t>(facts.st_ino)};
}

std::optional<std::uint64_t> regularFileSize(int fd) {
    struct stat facts {};
    if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(facts.st_size);
}

bool readableWithin(int fd, std::chrono::milliseconds wait) {
    pollfd watched{fd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&watched, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno == EINTR) continue;
        // An error or the other end's close is for the read to report.
        return ready != 0;
    }
}

std::optional<bool> isRegularPath(const std::string& path) {
    struct stat facts {};
    if (::stat(path.c_str(), &facts) != 0) return std::nullopt;
    return S_ISREG(facts.st_mode);
}

bool isWritablePath(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

#endif

}  // namespace zorhost::cli
