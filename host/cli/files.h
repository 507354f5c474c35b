// files.h - what zorhost asks of the file system about a file it reads or
// writes: which file a descriptor or a path is, whether it is a regular
// file, and the system's own words for an error.
#ifndef ZORHOST_CLI_FILES_H
#define ZORHOST_CLI_FILES_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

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

#if !defined(_WIN32)
// Whether fd, a pipe or a terminal, has something to read (or its end)
// within wait. A regular file always has.
bool readableWithin(int fd, std::chrono::milliseconds wait);
#endif

// Whether path is a regular file on a disk (not a directory, a device or a
// pipe); nullopt when there is no such file.
std::optional<bool> isRegularPath(const std::string& path);

// Whether the existing file at path may be written by this process.
bool isWritablePath(const std::string& path);

// Whether the descriptor is open. A program started with standard output
// closed would otherwise hand descriptor 1 to the first file it opens.
bool isOpen(int fd);

std::string systemMessage(int error);

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_FILES_H
