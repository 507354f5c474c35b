// files.cpp - the file-system queries of files.h, on POSIX systems and on
// Windows.

#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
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

namespace {

// The descriptors among 0, 1 and 2 that the process was started without,
// a bit each; set once, before any thread starts.
unsigned closedStandardDescriptors = 0;

}  // namespace

bool closedAtStart(int fd) {
    return fd >= 0 && fd <= 2 && (closedStandardDescriptors >> fd & 1u) != 0;
}

std::string standardStreamName(int fd) {
    return fd == 0 ? "standard input" : fd == 1 ? "standard output" : "standard error";
}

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

namespace {

std::optional<FileState> stateOfHandle(HANDLE handle) {
    const std::optional<FileIdentity> identity = identityOfHandle(handle);
    FILE_BASIC_INFO basic{};
    LARGE_INTEGER size{};
    if (!identity || GetFileType(handle) != FILE_TYPE_DISK ||
        !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
        (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !GetFileSizeEx(handle, &size))
        return std::nullopt;
    // In 100 ns ticks.
    const std::int64_t ticks = basic.ChangeTime.QuadPart;
    return FileState{*identity, static_cast<std::uint64_t>(size.QuadPart), ticks / 10000000,
                     ticks % 10000000 * 100};
}

}  // namespace

std::optional<FileState> regularFileState(int fd) { return stateOfHandle(handleOf(fd)); }

std::optional<FileState> regularFileStateOfPath(const std::string& path) {
    const HANDLE file = openForFacts(path);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    const std::optional<FileState> state = stateOfHandle(file);
    CloseHandle(file);
    return state;
}

// Links are left to the system: a path is taken as it is written.
PathEnd followLinks(const std::string& path) { return PathEnd{path, std::nullopt}; }

// A console process without a standard handle has nothing in its place
// that a file could take.
void holdStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd)
        if (!isOpen(fd)) closedStandardDescriptors |= 1u << fd;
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

namespace {

FileState stateOf(const struct stat& facts) {
#if defined(__APPLE__)
    const timespec changed = facts.st_ctimespec;
#else
    const timespec changed = facts.st_ctim;
#endif
    return FileState{{static_cast<std::uint64_t>(facts.st_dev),
                      static_cast<std::uint64_t>(facts.st_ino)},
                     static_cast<std::uint64_t>(facts.st_size),
                     static_cast<std::int64_t>(changed.tv_sec),
                     static_cast<std::int64_t>(changed.tv_nsec)};
}

// The descriptor a path names by its spelling: N in a folder of this
// process's descriptors (/dev/fd, /proc/self/fd, /proc/thread-self/fd, in
// whatever spelling leads there), or /dev/stdin, /dev/stdout, /dev/stderr
// where they are not links to those.
std::optional<int> descriptorNamed(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
        if (name != "stdin" && name != "stdout" && name != "stderr") return std::nullopt;
    }
    std::error_code error;
    const std::filesystem::path folder =
        std::filesystem::canonical(path.parent_path().empty() ? "." : path.parent_path(), error);
    if (error) return std::nullopt;
    const std::string where = folder.string();
    if (where == "/dev") {
        if (name == "stdin") return 0;
        if (name == "stdout") return 1;
        if (name == "stderr") return 2;
        return std::nullopt;
    }
    const std::string own = "/proc/" + std::to_string(::getpid());
    const bool descriptors =
        where == "/dev/fd" || where == own + "/fd" ||
        (where.starts_with(own + "/task/") && folder.filename() == "fd");
    int fd = -1;
    const auto [end, failed] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (!descriptors || failed != std::errc() || end != name.data() + name.size() || fd < 0)
        return std::nullopt;
    return fd;
}

}  // namespace

std::optional<FileState> regularFileState(int fd) {
    struct stat facts {};
    if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) return std::nullopt;
    return stateOf(facts);
}

std::optional<FileState> regularFileStateOfPath(const std::string& path) {
    struct stat facts {};
    if (::stat(path.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) return std::nullopt;
    return stateOf(facts);
}

PathEnd followLinks(const std::string& path) {
    // As many links as the kernel follows on the way to one file.
    constexpr int kMostLinks = 40;
    PathEnd end{path, std::nullopt};
    for (int links = 0;; ++links) {
        if (!end.descriptor) end.descriptor = descriptorNamed(end.path);
        struct stat facts {};
        if (::lstat(end.path.c_str(), &facts) != 0) {
            end.loop = errno == ELOOP;
            return end;
        }
        if (!S_ISLNK(facts.st_mode)) return end;
        if (links == kMostLinks) {
            end.loop = true;
            return end;
        }
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(end.path, error);
        if (error) return end;
        end.path = target.is_absolute()
                       ? target.string()
                       : (std::filesystem::path(end.path).parent_path() / target).string();
    }
}

void holdStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd)
        if (!isOpen(fd)) closedStandardDescriptors |= 1u << fd;
    for (int fd = 0; fd <= 2; ++fd)
        if (!isOpen(fd) && ::open("/dev/null", O_RDWR) != fd) return;
}

#endif

}  // namespace zorhost::cli
