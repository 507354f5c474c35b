// temporary_file.h - a new file made beside the file it is to replace, as
// git's lockfile.c makes one: TARGET.zorhost-PID-N.tmp, made exclusively,
// so that nothing else is ever written through its name, and put in the
// target's place by one rename once it is on the disk. Until then, being
// dropped or a signal that can be caught removes it; after a kill that
// cannot be caught it stays behind, under a name that says whose it is.
// A process has at most one at a time.
#ifndef ZORHOST_CLI_TEMPORARY_FILE_H
#define ZORHOST_CLI_TEMPORARY_FILE_H

#include <cstdint>
#include <string>

namespace zorhost::cli {

class TemporaryFile {
public:
    // Made with at most mode's permission bits (not on Windows). Throws
    // std::system_error with the system's error.
    TemporaryFile(const std::string& target, unsigned mode);
    // Removes the file unless it took the target's place or was kept.
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return path_; }
    // A descriptor, on Windows a HANDLE, to write through; -1 once closed.
    std::intptr_t handle() const { return handle_; }

    // Flushed to the disk and closed, so that its last writes are known to
    // hold. Throws std::system_error.
    void close();
    // The closed file takes the target's place by one rename, which itself
    // reaches the disk. Where there was no file to replace (replacesOld
    // false), one made there since is not replaced: false, and this file
    // stays. Throws std::system_error for any other failure.
    bool replaceTarget(bool replacesOld);
    // The file stays where it is, whatever follows.
    void keep();

private:
    std::string target_;
    std::string path_;
    std::intptr_t handle_ = -1;
    bool pending_ = false;  // removed when dropped
};

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_TEMPORARY_FILE_H
