// module_file.h - what the readers of module files share, whatever the
// file's format: the marker strings they find, and the check that a path
// names a regular file before anything opens it.
#ifndef ZORHOST_MODULE_FILE_H
#define ZORHOST_MODULE_FILE_H

#include <cstdint>
#include <optional>
#include <string>

namespace zorhost {

// One entry of a module's string table of markers.
struct Marker {
    std::uint32_t id;
    std::uint32_t language;
    std::string text;  // UTF-8
    friend bool operator==(const Marker&, const Marker&) = default;
};

// Why path is no file to open as a module: "no such file", or "not a regular
// file" (opening a FIFO waits for a writer for ever, and a device reads as it
// comes). nullopt for a regular file.
std::optional<std::string> whyNotARegularFile(const std::string& path);

}  // namespace zorhost

#endif  // ZORHOST_MODULE_FILE_H
