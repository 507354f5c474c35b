// scratch_file.h - bytes written to a file in the temporary directory, for
// as long as the test needs it.
#ifndef TEMBRAX_TESTS_SUPPORT_SCRATCH_FILE_H
#define TEMBRAX_TESTS_SUPPORT_SCRATCH_FILE_H

#include <cstdint>
#include <span>
#include <string>

#include "support/crafted/crafted_files.h"

namespace tembrax::testing {

// Named by process as well as by a count, since ctest runs the tests of one
// program side by side. A file longer than its bytes ends in a hole up to
// size, which costs no disk.
class ScratchFile {
public:
    explicit ScratchFile(std::span<const char> bytes, std::uint64_t size = 0);
    explicit ScratchFile(const HostileFile& file);
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace tembrax::testing

#endif  // TEMBRAX_TESTS_SUPPORT_SCRATCH_FILE_H
