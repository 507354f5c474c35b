// module_file.cpp - the checks every reader of module files and the loader
// make before they open a path.

#include "module_file.h"

#include <filesystem>
#include <system_error>

namespace zorhost {

std::optional<std::string> whyNotARegularFile(const std::string& path) {
    std::error_code ignored;
    const auto status = std::filesystem::status(path, ignored);
    if (!std::filesystem::exists(status)) return "no such file";
    if (!std::filesystem::is_regular_file(status)) return "not a regular file";
    return std::nullopt;
}

}  // namespace zorhost
