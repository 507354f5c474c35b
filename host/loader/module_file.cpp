// module_file.cpp - the checks every reader of module files and the loader
// make before they open a path, the words for damage, and the bounded
// reading of a file.

#include "module_file.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace zorhost {

std::optional<std::string> whyNotARegularFile(const std::string& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // A path too long, or one through a directory that cannot be searched,
    // names no file the system can find either, but for its own reason.
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory)
        return "cannot be opened: " + error.message();
    if (!std::filesystem::exists(status)) return "no such file";
    if (!std::filesystem::is_regular_file(status)) return "not a regular file";
    return std::nullopt;
}

std::unique_ptr<FileSource> openModuleFile(const std::string& path, const char* format) {
    try {
        return std::make_unique<FileSource>(path);
    } catch (const SourceError& error) {
        throw ModuleFileError(std::string(format) + " file '" + path + "': " + error.what());
    }
}

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

namespace damage {

std::string truncated(const std::string& what) {
    return "truncated: " + what + " runs past the end of the file";
}

std::string outsideImage(const std::string& what, std::uint64_t address) {
    return what + " at " + hex(address) + " lies outside the loaded image";
}

std::string pastImage(const std::string& what, std::uint64_t address, std::uint64_t size) {
    return what + " at " + hex(address) + " (" + hex(size) +
           " bytes) runs past the end of the loaded image";
}

}  // namespace damage

namespace {

// What a reading may look at: four times the file, and the headers of a
// file too short to hold them once.
constexpr std::uint64_t kReadsPerByte = 4;
constexpr std::uint64_t kReadSlack = 4096;

std::uint64_t readAllowance(std::uint64_t size) {
    return size > (UINT64_MAX - kReadSlack) / kReadsPerByte ? UINT64_MAX
                                                            : kReadsPerByte * size + kReadSlack;
}

}  // namespace

FileReading::FileReading(const ByteSource& source, const char* format)
    : source_(source),
      where_(std::string(format) + " file '" + source.name() + "'"),
      size_(source.size()),
      readLeft_(readAllowance(size_)),
      copyLeft_(size_) {}

void FileReading::fail(const std::string& reason) const {
    throw ModuleFileError(where_ + ": " + reason);
}

std::vector<unsigned char> FileReading::bytes(std::uint64_t offset, std::uint64_t size, PartName what) {
    if (!holds(offset, size)) fail(damage::truncated(what.str()));
    charge(size, [&] { return what.str() + " at offset " + hex(offset); });
    if (size > SIZE_MAX) fail(what.str() + " at offset " + hex(offset) + " is too large to read on this host");
    std::vector<unsigned char> out(static_cast<std::size_t>(size));
    try {
        source_.read(offset, out);
    } catch (const SourceError& error) {
        fail(error.what());
    }
    return out;
}

void FileReading::charge(std::uint64_t size, PartName what) {
    if (size > readLeft_)
        fail(what.str() + " overlaps other tables so often that reading them all would take more "
             "than four times the file's size");
    readLeft_ -= size;
}

std::string FileReading::copy(std::string_view text, PartName what) {
    // The NUL counts, so that many empty names cost something too.
    if (text.size() >= copyLeft_)
        fail("its names and markers add up to more bytes than the file holds (at " + what.str() + ")");
    copyLeft_ -= text.size() + 1;
    return std::string(text);
}

}  // namespace zorhost
