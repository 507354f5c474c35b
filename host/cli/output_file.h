// output_file.h - where a job's results go, so that a failure never costs
// the user a file. A file named by -o is written as a new file beside it
// (temporary_file.h) and put in its place by one rename once the whole job
// has succeeded: OUT is always the old file or the complete new one.
//
// Standard output, and a device or a pipe named by -o, cannot be taken
// back: there a job that fails says that what it wrote is incomplete.
#ifndef ZORHOST_CLI_OUTPUT_FILE_H
#define ZORHOST_CLI_OUTPUT_FILE_H

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "files.h"
#include "temporary_file.h"

namespace zorhost::cli {

// The output cannot be made, written or put in place.
class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file the output must never replace, and what it is ("the input").
struct KeptFile {
    FileIdentity identity;
    std::string what;
};

// Whether an output path names standard output: none given, or "-".
bool isStandardOutput(const std::string& path);

class ResultOutput {
public:
    // path: a file; empty or "-" is standard output. Throws OutputError
    // when the output would replace one of kept, or cannot be made.
    ResultOutput(const std::string& path, std::span<const KeptFile> kept);
    // Removes the new file unless the output was committed.
    ~ResultOutput();
    ResultOutput(const ResultOutput&) = delete;
    ResultOutput& operator=(const ResultOutput&) = delete;

    // Throws OutputError.
    void write(std::string_view text);
    // The job has succeeded: the new file, on the disk, takes OUT's place.
    // Unless OUT is no longer the file it was when the output was made (or
    // there was none and now there is one): then OUT stays, the new file
    // stays beside it, and OutputError says where. Throws OutputError.
    void commit();

    // Whether bytes written so far stay where they are when the job fails.
    bool keepsPartialOutput() const { return !temporary_; }
    std::uint64_t written() const { return written_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;         // as messages give it
    std::string target_;       // the file a commit replaces
    std::optional<TemporaryFile> temporary_;  // the new file, for a file
    std::optional<FileState> replaced_;       // the file a commit replaces, as it was
    bool standardOutput_ = false;
    std::intptr_t handle_ = -1;  // standard output's or a device's; on Windows a HANDLE
    std::uint64_t written_ = 0;
};

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_OUTPUT_FILE_H
