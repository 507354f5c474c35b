// module_file.h - what the readers of module files share, whatever the
// file's format: the marker strings they find, their one error, the one way
// they decode fields, the words they name damage in, and the reading
// itself, which costs at most what the file holds.
#ifndef ZORHOST_MODULE_FILE_H
#define ZORHOST_MODULE_FILE_H

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "byte_source.h"

namespace zorhost {

// Bytes read from a module file, or from a loaded image.
using Bytes = std::span<const unsigned char>;

// Fields in a file's byte order, whatever the host's: ELF files come in
// either, PE files are little-endian.
class Decoder {
public:
    constexpr explicit Decoder(bool bigEndian) : swap_(bigEndian != (std::endian::native == std::endian::big)) {}

    template <class T>
    T get(const unsigned char* at) const {
        unsigned char raw[sizeof(T)];
        std::memcpy(raw, at, sizeof raw);
        if (swap_) std::reverse(raw, raw + sizeof raw);
        T value;
        std::memcpy(&value, raw, sizeof value);
        return value;
    }
    template <class T>
    T get(Bytes bytes, std::uint64_t at) const {
        return get<T>(bytes.data() + at);
    }
    // An address-sized field: size is 4 or 8.
    std::uint64_t word(const unsigned char* at, std::uint64_t size) const {
        return size == 8 ? get<std::uint64_t>(at) : get<std::uint32_t>(at);
    }

private:
    bool swap_;
};

// The parts of an image that a file maps (ELF's PT_LOAD segments, PE's
// sections), in ascending address order, as both system loaders require
// them: the part that maps an address is found by binary search, so that no
// lookup grows with the number of parts. A Part gives start() and length(),
// the addresses it maps.
template <class Part>
class AddressMap {
public:
    // Each part after those added before it; the caller has checked that.
    void add(Part part) { parts_.push_back(std::move(part)); }

    // The part that maps address, if any.
    const Part* at(std::uint64_t address) const {
        const auto after = std::upper_bound(parts_.begin(), parts_.end(), address,
                                            [](std::uint64_t a, const Part& p) { return a < p.start(); });
        if (after == parts_.begin()) return nullptr;
        const Part& part = *std::prev(after);
        return address - part.start() < part.length() ? &part : nullptr;
    }

    bool empty() const { return parts_.empty(); }
    const Part& front() const { return parts_.front(); }
    const Part& back() const { return parts_.back(); }
    auto begin() const { return parts_.begin(); }
    auto end() const { return parts_.end(); }

private:
    std::vector<Part> parts_;
};

// One entry of a module's string table of markers.
struct Marker {
    std::uint32_t id;
    std::uint32_t language;
    std::string text;  // UTF-8
    friend bool operator==(const Marker&, const Marker&) = default;
};

// A module file that is missing, cut short or damaged. The message names the
// file and what is wrong with it.
class ModuleFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Why path is no file to open as a module: "no such file", "not a regular
// file" (opening a FIFO waits for a writer for ever, and a device reads as it
// comes), or the system's reason it cannot look ("cannot be opened: File
// name too long"). nullopt for a regular file.
std::optional<std::string> whyNotARegularFile(const std::string& path);

// The file at path, open for a reader of format ("ELF", "PE"); a path that
// names no regular file, or one that cannot be opened, is a
// ModuleFileError naming it.
std::unique_ptr<FileSource> openModuleFile(const std::string& path, const char* format);

// "0x1c00": addresses and offsets in messages.
std::string hex(std::uint64_t value);

// The words for each kind of damage, the same for every format. what names
// the table or directory, as "the DT_GNU_HASH table" or "the import
// directory".
namespace damage {
std::string truncated(const std::string& what);
std::string outsideImage(const std::string& what, std::uint64_t address);
std::string pastImage(const std::string& what, std::uint64_t address, std::uint64_t size);
}  // namespace damage

// The name of a part of a file in a message ("the DT_HASH table", "the
// import lookup table of KERNEL32.dll"), made only when a message is: a
// reading names every part it reads, and nearly all of them read well. A
// text, or a function that makes one; only a parameter, never kept, since it
// refers to what the caller holds.
class PartName {
public:
    PartName(const char* text)
        : of_(text), make_([](const void* t) { return std::string(static_cast<const char*>(t)); }) {}
    PartName(const std::string& text)
        : of_(&text), make_([](const void* t) { return *static_cast<const std::string*>(t); }) {}
    template <class Make>
        requires std::is_invocable_r_v<std::string, const Make&>
    PartName(const Make& make)
        : of_(&make), make_([](const void* m) { return std::string((*static_cast<const Make*>(m))()); }) {}

    std::string str() const { return make_(of_); }

private:
    const void* of_;
    std::string (*make_)(const void*);
};

// One reading of one module file. Every range is checked against the file's
// length before it is read, with arithmetic that cannot wrap. What a
// reading may cost is bounded by the file: the bytes it reads or walks over
// by four times the file's size (tables that overlap, or many headers
// naming the same bytes, would cost far more), and the bytes it copies out
// as names and markers by the file's size.
class FileReading {
public:
    // format is "ELF" or "PE", for the messages.
    FileReading(const ByteSource& source, const char* format);

    std::uint64_t size() const { return source_.size(); }

    // Throws ModuleFileError naming the file, then reason.
    [[noreturn]] void fail(const std::string& reason) const;

    // The size bytes at offset; "truncated: what ..." when they are not all
    // in the file.
    std::vector<unsigned char> bytes(std::uint64_t offset, std::uint64_t size, PartName what);
    // Counts size bytes looked at again, from a part read before.
    void charge(std::uint64_t size, PartName what);
    // Whether the size bytes at offset are all in the file.
    bool holds(std::uint64_t offset, std::uint64_t size) const {
        return offset <= size_ && size <= size_ - offset;
    }

    // text copied out of the file, charged to what a reading may copy.
    std::string copy(std::string_view text, PartName what);

private:
    const ByteSource& source_;
    std::string where_;
    std::uint64_t size_;
    std::uint64_t readLeft_;
    std::uint64_t copyLeft_;
};

}  // namespace zorhost

#endif  // ZORHOST_MODULE_FILE_H
