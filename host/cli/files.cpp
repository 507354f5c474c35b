// files.cpp - what files.h asks of the operating system: first what is
// written once for every system, then each call for Windows and for POSIX
// systems.

#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "pe_file.h"
#else
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "elf_file.h"
#endif
#if defined(__linux__)
#include <sched.h>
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

long readSome(int fd, char* into, std::size_t most) {
    for (;;) {
        const auto got = ::read(fd, into, static_cast<unsigned>(most));
        if (got < 0 && errno == EINTR) continue;
        return static_cast<long>(got);
    }
}

void closeDescriptor(int fd) { ::close(fd); }

void writeQuietly(int fd, std::string_view text) {
    [[maybe_unused]] const auto put = ::write(fd, text.data(), static_cast<unsigned>(text.size()));
}

bool isTerminal(int fd) { return ::isatty(fd) != 0; }

std::size_t usableCores() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
#endif
    return std::max(std::thread::hardware_concurrency(), 1u);
}

namespace {

// What callOnTermination was given; set once, before any handler is.
void (*terminationCleanUp)() = nullptr;

}  // namespace

#if defined(_WIN32)

namespace {

std::optional<FileIdentity> identityOfHandle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION facts{};
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &facts))
        return std::nullopt;
    return FileIdentity{facts.dwVolumeSerialNumber,
                        (std::uint64_t(facts.nFileIndexHigh) << 32) | facts.nFileIndexLow};
}

HANDLE fileHandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// The file at path opened for its facts alone: no access asked for, so a
// file that another program holds open is still found. Closed by the caller.
HANDLE openForFacts(const std::string& path) {
    return CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

std::optional<FileIdentity> identityOf(int fd) { return identityOfHandle(fileHandleOf(fd)); }

std::optional<FileIdentity> identityOfPath(const std::string& path) {
    const HANDLE file = openForFacts(path);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    const std::optional<FileIdentity> identity = identityOfHandle(file);
    CloseHandle(file);
    return identity;
}

std::optional<std::uint64_t> regularFileSize(int fd) {
    const HANDLE handle = fileHandleOf(fd);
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

std::optional<FileState> regularFileState(int fd) { return stateOfHandle(fileHandleOf(fd)); }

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

int lastErrorCode() { return static_cast<int>(GetLastError()); }

int openToRead(const std::string& path) {
    // Bytes as they are, without CRLF translation; kept from child processes.
    return ::open(path.c_str(), O_RDONLY | O_BINARY | O_NOINHERIT);
}

std::int64_t offsetOf(int fd) { return ::_lseeki64(fd, 0, SEEK_CUR); }
bool seekTo(int fd, std::uint64_t offset) {
    return ::_lseeki64(fd, static_cast<std::int64_t>(offset), SEEK_SET) >= 0;
}
bool readsAtOffsets() { return false; }
std::size_t readAt(int, std::uint64_t, char*, std::size_t) { return 0; }

// What the reading thread has read and not yet handed over: at most ahead
// bytes, so that a fast pipe does not fill memory. At the reader's end the
// thread holds only this.
struct WaitableInput::Feed {
    std::mutex mutex;
    std::condition_variable changed;
    std::string read;
    bool ended = false;
    int error = 0;

    void serve(int fd, std::size_t ahead) {
        std::string chunk(ahead, '\0');
        for (;;) {
            const int got = ::_read(fd, chunk.data(), static_cast<unsigned>(chunk.size()));
            const int error = got < 0 ? errno : 0;
            std::unique_lock lock(mutex);
            if (got <= 0) {
                ended = true;
                this->error = error;
                changed.notify_all();
                return;
            }
            changed.wait(lock, [&] { return read.size() < ahead; });
            read.append(chunk, 0, static_cast<std::size_t>(got));
            changed.notify_all();
        }
    }
};

WaitableInput::WaitableInput(int fd, std::size_t ahead) : fd_(fd), feed_(std::make_shared<Feed>()) {
    std::thread([feed = feed_, fd, ahead] { feed->serve(fd, ahead); }).detach();
}

long WaitableInput::readSome(char* into, std::size_t most) {
    std::unique_lock lock(feed_->mutex);
    feed_->changed.wait(lock, [&] { return !feed_->read.empty() || feed_->ended; });
    if (feed_->read.empty()) {
        errno = feed_->error;
        return feed_->error != 0 ? -1 : 0;
    }
    const std::size_t taken = std::min(most, feed_->read.size());
    std::memcpy(into, feed_->read.data(), taken);
    feed_->read.erase(0, taken);
    feed_->changed.notify_all();
    return static_cast<long>(taken);
}

bool WaitableInput::readableWithin(std::chrono::milliseconds wait) {
    std::unique_lock lock(feed_->mutex);
    return feed_->changed.wait_for(lock, wait, [&] { return !feed_->read.empty() || feed_->ended; });
}

namespace {

HANDLE asHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

BOOL WINAPI cleanUpOnBreak(DWORD) {
    terminationCleanUp();
    return FALSE;
}

}  // namespace

std::intptr_t handleOf(int fd) { return _get_osfhandle(fd); }

std::intptr_t openToWrite(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_BINARY | O_NOINHERIT);
    return fd >= 0 ? _get_osfhandle(fd) : -1;
}

std::optional<std::size_t> writeSome(std::intptr_t handle, std::string_view text) {
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    DWORD put = 0;
    if (!WriteFile(asHandle(handle), text.data(), size, &put, nullptr)) return std::nullopt;
    return put;
}

bool closeHandle(std::intptr_t handle) { return CloseHandle(asHandle(handle)) != 0; }

std::intptr_t makeNewFile(const std::string& path, unsigned, bool& taken) {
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

void removeFile(const char* path) { DeleteFileA(path); }

bool renameOver(const std::string& from, const std::string& to, bool replacesOld,
                bool& alreadyThere) {
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replacesOld ? MOVEFILE_REPLACE_EXISTING : 0);
    if (MoveFileExA(from.c_str(), to.c_str(), flags)) return true;
    alreadyThere = !replacesOld && GetLastError() == ERROR_ALREADY_EXISTS;
    return false;
}

void giveOwnerAndMode(std::intptr_t, const struct stat&) {}

// Ctrl+C and the like end the process on another thread.
void callOnTermination(void (*cleanUp)()) {
    static const bool installed = [&] {
        terminationCleanUp = cleanUp;
        return SetConsoleCtrlHandler(cleanUpOnBreak, TRUE) != 0;
    }();
    (void)installed;
}

void useBinaryStandardStreams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

int processId() { return _getpid(); }

std::size_t terminalColumns(int fd) {
    CONSOLE_SCREEN_BUFFER_INFO screen{};
    if (GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &screen) == 0)
        return 0;
    return std::size_t(std::max(0, screen.srWindow.Right - screen.srWindow.Left + 1));
}

std::vector<zorhost::Marker> moduleFileMarkers(const std::string& path) {
    return zorhost::readPeFacts(path).markers;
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

int lastErrorCode() { return errno; }

int openToRead(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

std::int64_t offsetOf(int fd) { return ::lseek(fd, 0, SEEK_CUR); }
bool seekTo(int fd, std::uint64_t offset) { return ::lseek(fd, off_t(offset), SEEK_SET) >= 0; }
bool readsAtOffsets() { return true; }

std::size_t readAt(int fd, std::uint64_t offset, char* into, std::size_t count) {
    // Where off_t is 32 bits, no further than it reaches.
    if (offset + count > std::uint64_t(std::numeric_limits<off_t>::max())) count = 0;
    std::size_t got = 0;
    while (got < count) {
        const auto some = ::pread(fd, into + got, count - got, off_t(offset + got));
        if (some < 0 && errno == EINTR) continue;
        if (some <= 0) break;
        got += std::size_t(some);
    }
    return got;
}

struct WaitableInput::Feed {};

WaitableInput::WaitableInput(int fd, std::size_t) : fd_(fd) {}

long WaitableInput::readSome(char* into, std::size_t most) { return cli::readSome(fd_, into, most); }

bool WaitableInput::readableWithin(std::chrono::milliseconds wait) {
    pollfd watched{fd_, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&watched, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno == EINTR) continue;
        // An error or the other end's close is for the read to report.
        return ready != 0;
    }
}

std::intptr_t handleOf(int fd) { return fd; }

std::intptr_t openToWrite(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
}

std::optional<std::size_t> writeSome(std::intptr_t handle, std::string_view text) {
    for (;;) {
        const auto put = ::write(static_cast<int>(handle), text.data(), text.size());
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return std::nullopt;
        return static_cast<std::size_t>(put);
    }
}

bool closeHandle(std::intptr_t handle) { return ::close(static_cast<int>(handle)) == 0; }

std::intptr_t makeNewFile(const std::string& path, unsigned mode, bool& taken) {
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

void removeFile(const char* path) { ::unlink(path); }

namespace {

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

extern "C" void cleanUpOnSignal(int signal) {
    terminationCleanUp();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

}  // namespace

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

void giveOwnerAndMode(std::intptr_t handle, const struct stat& old) {
    // Its owner and group as well, where this process may give them (as
    // root may; anyone may give a group of their own); the mode after,
    // since a change of owner clears the set-ID bits.
    const int fd = static_cast<int>(handle);
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
        (void)::fchown(fd, old.st_uid, old.st_gid);
    ::fchmod(fd, old.st_mode & 07777);
}

// The signals that end a process and can be caught, a crash's among them.
// Only where nothing else is set: one that the process was started ignoring
// (nohup) stays ignored, and a handler of its own (a sanitizer's) stays.
void callOnTermination(void (*cleanUp)()) {
    static const bool installed = [&] {
        terminationCleanUp = cleanUp;
        for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXFSZ, SIGXCPU, SIGUSR1,
                                 SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGABRT, SIGSEGV, SIGBUS,
                                 SIGFPE, SIGILL}) {
            struct sigaction previous {};
            if (::sigaction(signal, nullptr, &previous) != 0 ||
                (previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL)
                continue;
            struct sigaction action {};
            action.sa_handler = cleanUpOnSignal;
            sigemptyset(&action.sa_mask);
            ::sigaction(signal, &action, nullptr);
        }
        return true;
    }();
    (void)installed;
}

void useBinaryStandardStreams() {}

int processId() { return static_cast<int>(::getpid()); }

std::size_t terminalColumns(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

std::vector<zorhost::Marker> moduleFileMarkers(const std::string& path) {
    return zorhost::readElfFacts(path).markers;
}

#endif

WaitableInput::~WaitableInput() = default;

}  // namespace zorhost::cli
