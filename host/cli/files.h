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

// The size of the regular file open at fd; nullopt for a pipe, a terminal
// or a device.
std::optional<std::uint64_t> regularFileSize(int fd);

// Whether fd, a pipe or a terminal, has something to read (or its end)
// within wait. A regular file always has.
bool readableWithin(int fd, std::chrono::milliseconds wait);

// Whether the descriptor is open. A program started with standard output
// closed would otherwise hand descriptor 1 to the first file it opens.
bool isOpen(int fd);

std::string systemMessage(int error);

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_FILES_H
