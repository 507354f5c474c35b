// files.h - what zorhost asks of the operating system: which file a
// descriptor or a path is, whether it is a regular file, reading, writing
// and replacing files, the process's standard streams, its cores, and the
// system's own words for an error. Each is written once for POSIX systems
// and once for Windows in files.cpp; nothing else in zorhost asks the
// system itself.
#ifndef ZORHOST_CLI_FILES_H
#define ZORHOST_CLI_FILES_H

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module_file.h"

namespace zorhost::cli {

// Which file an open descriptor or a path is, for telling whether two
// spellings name the same file: a link, another relative path or
// /proc/self/fd/N all give the file they lead to.
struct FileIdentity {
    std::uint64_t device;
    std::uint64_t index;
    bool operator==(const FileIdentity&) const = default;
};

// nullopt when the system does not say (or, for a path, there is no file).
std::optional<FileIdentity> identityOf(int fd);
std::optional<FileIdentity> identityOfPath(const std::string& path);

// A regular file as it stands at one moment: which file, how long, and
// when its contents or its facts last changed. Two that differ mean that it
// was written, cut, replaced or touched in between; a write within the
// clock's last tick may not show in the time, though it does in the size.
struct FileState {
    FileIdentity identity;
    std::uint64_t size;
    std::int64_t changedSeconds;
    std::int64_t changedNanoseconds;  // [0, 1e9)
    bool operator==(const FileState&) const = default;
};

// nullopt for what is not a regular file (or, for a path, no file at all).
std::optional<FileState> regularFileState(int fd);
std::optional<FileState> regularFileStateOfPath(const std::string& path);

// Where a path leads once the links that end it are followed, as opening
// it to write would follow them: a link's target whether or not that
// exists, and the end of a chain of links. On the way it may name one of
// this process's own descriptors (/dev/stdout, /dev/fd/1, /proc/self/fd/1),
// whose link leads to whatever is open there.
struct PathEnd {
    std::string path;               // path itself when it is no link
    std::optional<int> descriptor;  // the first descriptor named on the way
    bool loop = false;              // the links go round, or on too far (ELOOP)
};
PathEnd followLinks(const std::string& path);

// Gives the null device to each of descriptors 0, 1 and 2 that the process
// was started without, so that no file opened later takes its number and
// is mistaken for it, and notes which they were. Called once, first thing.
void holdStandardDescriptors();
// Whether descriptor fd was one of those, closed when the process started.
bool closedAtStart(int fd);
// "standard input", "standard output" or "standard error" for 0, 1 and 2.
std::string standardStreamName(int fd);

// The size of the regular file open at fd; nullopt for a pipe, a terminal
// or a device.
std::optional<std::uint64_t> regularFileSize(int fd);


// Whether path is a regular file on a disk (not a directory, a device or a
// pipe); nullopt when there is no such file.
std::optional<bool> isRegularPath(const std::string& path);

// Whether the existing file at path may be written by this process.
bool isWritablePath(const std::string& path);

// Whether the descriptor is open. A program started with standard output
// closed would otherwise hand descriptor 1 to the first file it opens.
bool isOpen(int fd);

std::string systemMessage(int error);
// The code of the error of the last system call that failed on this
// thread: errno, or on Windows GetLastError() for the calls that set it
// (the handle calls below).
int lastErrorCode();

// Reading.

// The file at path opened to read its bytes as they are (no CRLF
// translation), kept from child processes: a descriptor, or -1 with errno.
int openToRead(const std::string& path);
void closeDescriptor(int fd);
// What one read gives, as ::read does: a count, 0 at the end, -1 with errno.
long readSome(int fd, char* into, std::size_t most);
// Where fd stands in its file; negative when it cannot say.
std::int64_t offsetOf(int fd);
bool seekTo(int fd, std::uint64_t offset);
// Whether readAt reads at an offset, leaving where fd stands as it was; on
// Windows it does not, and reads nothing.
bool readsAtOffsets();
// Up to count bytes at offset, fewer at the end of the file or when it
// cannot be read; may run on any thread.
std::size_t readAt(int fd, std::uint64_t offset, char* into, std::size_t count);

// A pipe or a terminal, read with a wait for it to have more. Windows
// cannot be asked reliably whether a pipe has more, so a thread of its own
// reads it, up to ahead bytes before they are taken, and the wait for what
// it read can time out; the thread lives as long as the pipe gives, and is
// left to finish alone (it may wait on a pipe that never ends). Elsewhere
// poll asks the descriptor.
class WaitableInput {
public:
    WaitableInput(int fd, std::size_t ahead);
    ~WaitableInput();
    WaitableInput(const WaitableInput&) = delete;
    WaitableInput& operator=(const WaitableInput&) = delete;

    // As readSome.
    long readSome(char* into, std::size_t most);
    // Whether there is something to read, or the end, within wait.
    bool readableWithin(std::chrono::milliseconds wait);

private:
    int fd_;
    struct Feed;
    std::shared_ptr<Feed> feed_;
};

// Writing, through the system's handles (on Windows a HANDLE, elsewhere a
// descriptor); a failed call leaves its error for lastErrorCode().

// The handle of descriptor fd.
std::intptr_t handleOf(int fd);
// A device or a pipe opened to write, kept from child processes: a handle,
// or -1 with errno.
std::intptr_t openToWrite(const std::string& path);
// How much of text one write put, at least one byte; nullopt on failure.
std::optional<std::size_t> writeSome(std::intptr_t handle, std::string_view text);
bool closeHandle(std::intptr_t handle);
// One write to fd, its result not asked for: for what is a courtesy.
void writeQuietly(int fd, std::string_view text);

// A new file at path, made exclusively with at most mode's permission bits
// (not on Windows, where it is opened with delete sharing): its handle, or -1
// with taken true when the name is in use.
std::intptr_t makeNewFile(const std::string& path, unsigned mode, bool& taken);
// The file's bytes on the disk, then the handle closed; false when either
// failed, the error the first failure's.
bool flushAndClose(std::intptr_t handle);
// Safe in a signal handler.
void removeFile(const char* path);
// from takes to's place, on the disk once this returns. Where there was
// no file to replace (replacesOld false) and now there is, false with
// alreadyThere, where the system can tell.
bool renameOver(const std::string& from, const std::string& to, bool replacesOld,
                bool& alreadyThere);
// The owner, group and permissions of the file old describes given to the
// file open at handle, where this process may give them; not on Windows.
void giveOwnerAndMode(std::intptr_t handle, const struct stat& old);
// Has cleanUp called when the process is ended by a signal that would end
// it (POSIX) or a console break (Windows), before it ends as it would
// have. Only the first call counts. cleanUp must be safe in a signal
// handler.
void callOnTermination(void (*cleanUp)());

// The process.

// Standard input, output and error read and written as bytes: on Windows
// not as text with CRLF for LF.
void useBinaryStandardStreams();
bool isTerminal(int fd);
// The width of the terminal at fd in characters; 0 when it will not say.
std::size_t terminalColumns(int fd);
int processId();
// The cores this process may run on, at least 1.
std::size_t usableCores();
// The markers of the module file at path, after the checks the loader
// makes, from the file of this system's kind (ELF, or PE on Windows).
std::vector<zorhost::Marker> moduleFileMarkers(const std::string& path);

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_FILES_H
