#include "support/crafted/scratch_file.h"

#include <atomic>
#include <filesystem>
#include <fstream>

#if defined(_WIN32)
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace tembrax::testing {

namespace {
std::atomic<int> serial{0};
}

ScratchFile::ScratchFile(std::span<const char> bytes, std::uint64_t size) {
    path_ = (std::filesystem::temp_directory_path() /
             ("tembrax_test." + std::to_string(getpid()) + "." + std::to_string(serial++)))
                .string();
    std::ofstream(path_, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (size > bytes.size()) std::filesystem::resize_file(path_, size);
}

ScratchFile::ScratchFile(const HostileFile& file)
    : ScratchFile({reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()}, file.size) {}

ScratchFile::~ScratchFile() { std::filesystem::remove(path_); }

}  // namespace tembrax::testing
