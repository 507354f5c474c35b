// pe_file.cpp - a reader of PE files, PE32 and PE32+, on any platform: the
// headers, then the directories the Windows loader and resource API trust
// (imports, exports, resources, thread-local callbacks).
//
// The file is read in parts, through a ByteSource. Addresses in a PE file
// are relative to the image's base (RVAs); each is found in the section that
// maps it, by binary search over the sections, which the loader requires in
// ascending address order. The file's bytes are read a page at a time, the
// first time something in the page is asked for, and every look at them is
// counted, so that many tables over the same bytes cost what they would cost
// apart. Every table must lie in the part of the image the file holds,
// with counts that fit; a file that fails is never handed to LoadLibrary.

#include "pe_file.h"
#include "pe_reading.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string_view>

namespace zorhost {

namespace {

// PE fields are little-endian whatever the host's order.
constexpr Decoder kFields(false);
// Size must be 4 or 8: Decoder::word takes anything but 8 as 4. Nothing here checks that the bytes
// are there, so the caller must have read them first.
std::uint64_t little(Bytes bytes, std::uint64_t at, unsigned size) { return kFields.word(bytes.data() + at, size); }
std::uint16_t u16(Bytes b, std::uint64_t at) { return kFields.get<std::uint16_t>(b, at); }
std::uint32_t u32(Bytes b, std::uint64_t at) { return kFields.get<std::uint32_t>(b, at); }

// ---- Layout --------------------------------------------------------------

constexpr std::uint16_t kDosSignature = 0x5a4d;     // "MZ"
constexpr std::uint64_t kNewHeaderOffsetAt = 0x3c;  // e_lfanew
constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr std::uint64_t kFileHeaderSize = 20;
constexpr std::uint16_t kPe32Magic = 0x10b;
constexpr std::uint16_t kPe32PlusMagic = 0x20b;
constexpr std::uint64_t kSectionHeaderSize = 40;
// The unit in which pages_ caches the file. Pages are counted from the file's start, not from a
// section's address.
constexpr std::uint64_t kPageSize = 4096;
// "The Windows loader limits the number of sections to 96."
constexpr std::uint64_t kMaxSections = 96;

// What differs between PE32 and PE32+: where the directories start, the
// image base's width, and the width of a thunk.
struct OptionalLayout {
    // Offsets are from the start of the optional header. directoriesAt is also the shortest
    // optional header readHeaders accepts, and word is the width of the thread-local directory's
    // fields as well as of a thunk.
    const char* kind;
    std::uint64_t imageBaseAt, imageBaseSize, directoryCountAt, directoriesAt, word;
};
constexpr OptionalLayout kPe32{"PE32", 28, 4, 92, 96, 4};
constexpr OptionalLayout kPe32Plus{"PE32+", 24, 8, 108, 112, 8};
constexpr std::uint64_t kEntryPointAt = 16;
constexpr std::uint64_t kSizeOfHeadersAt = 60;

constexpr unsigned kExportDirectory = 0;
constexpr unsigned kImportDirectory = 1;
constexpr unsigned kResourceDirectory = 2;
constexpr unsigned kTlsDirectory = 9;

constexpr std::uint64_t kExportDirectorySize = 40;
constexpr std::uint64_t kImportDescriptorSize = 20;
constexpr std::uint64_t kResourceTableSize = 16;
constexpr std::uint64_t kResourceEntrySize = 8;
constexpr std::uint64_t kResourceDataEntrySize = 16;
// This bit and kResourceNamed have the same value but belong to different halves of a resource
// entry: this one marks the target, the other the id.
constexpr std::uint32_t kResourceSubdirectory = 0x80000000;
constexpr std::uint32_t kResourceNamed = 0x80000000;
constexpr std::uint32_t kStringTableType = 6;  // RT_STRING

struct Directory {
    std::uint32_t rva = 0, size = 0;
};

// fileSize is at most mapped. The addresses from fileSize up to mapped exist in the loaded image
// as zeros but have no bytes in the file.
struct SectionMap {
    std::string name;
    std::uint64_t address, mapped, fileOffset, fileSize;  // fileSize: how much of it the file holds
    // As an AddressMap part.
    std::uint64_t start() const { return address; }
    // The whole mapped range, so that a lookup also finds a section by an address in its
    // zero-filled tail; fileRange then turns such an address down, while checkMapped accepts it.
    std::uint64_t length() const { return mapped; }
};

// UTF-16 code units as UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8(Bytes units) {
    std::string out;
    auto put = [&](std::uint32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // The shift binds tighter than the or. U+00E9 gives 0xc0 | 3 = 0xc3, then 0x80 | 0x29
            // = 0xa9.
            out += static_cast<char>(0xc0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3f));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    };
    // An odd last byte is half a unit and is dropped.
    const std::uint64_t count = units.size() / 2;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint32_t c = u16(units, 2 * i);
        // A high surrogate counts as half a pair only if another unit follows it. For example d83d
        // de00 gives 0x10000 + (0x3d << 10) + 0x200 = U+1F600, and the extra increment steps over
        // the low half.
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < count) {
            const std::uint32_t low = u16(units, 2 * (i + 1));
            if (low >= 0xdc00 && low < 0xe000) {
                put(0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00));
                ++i;
                continue;
            }
        }
        put(c >= 0xd800 && c < 0xe000 ? 0xfffd : c);
    }
    return out;
}

// ---- The file ------------------------------------------------------------

class PeReading {
public:
    explicit PeReading(FileReading& file) : file_(file) {}

    PeFacts read() {
        readHeaders();
        PeFacts facts;
        facts.is64 = layout_ == &kPe32Plus;
        facts.entryPoint = entryPoint_;
        facts.exports = exportedNames(directory(kExportDirectory), facts.forwarders);
        facts.imports = importedNames(directory(kImportDirectory));
        facts.markers = resourceMarkers(directory(kResourceDirectory));
        facts.hasTlsCallbacks = tlsCallbacks(directory(kTlsDirectory));
        return facts;
    }

private:
    [[noreturn]] void fail(const std::string& reason) const { file_.fail(reason); }

    void readHeaders() {
        if (file_.size() < 2 || u16(file_.bytes(0, 2, "the MZ header"), 0) != kDosSignature)
            fail("not a PE file (no MZ header)");
        const std::uint64_t peAt = u32(file_.bytes(kNewHeaderOffsetAt, 4, "the MZ header"), 0);
        const auto head = file_.bytes(peAt, 4 + kFileHeaderSize, "the PE header");
        if (u32(head, 0) != kPeSignature) fail("not a PE file (no PE signature)");
        const std::uint64_t sections = u16(head, 4 + 2);
        const std::uint64_t optionalSize = u16(head, 4 + 16);
        const std::uint64_t optionalAt = peAt + 4 + kFileHeaderSize;

        if (optionalSize < 2)
            fail("the optional header is " + std::to_string(optionalSize) +
                 " bytes long, too short to say what kind of PE file this is");
        const auto magic = u16(file_.bytes(optionalAt, 2, "the optional header"), 0);
        if (magic == kPe32Magic) {
            layout_ = &kPe32;
        } else if (magic == kPe32PlusMagic) {
            layout_ = &kPe32Plus;
        } else {
            fail("not a PE32 or PE32+ file (optional header magic " + hex(magic) + ")");
        }
        if (optionalSize < layout_->directoriesAt)
            fail("the optional header is " + std::to_string(optionalSize) + " bytes long, shorter than a " +
                 layout_->kind + " one (" + std::to_string(layout_->directoriesAt) + " bytes)");
        const auto optional = file_.bytes(optionalAt, optionalSize, "the optional header");
        entryPoint_ = u32(optional, kEntryPointAt);
        imageBase_ = little(optional, layout_->imageBaseAt, static_cast<unsigned>(layout_->imageBaseSize));
        const std::uint64_t headersSize = u32(optional, kSizeOfHeadersAt);
        const std::uint64_t directories = u32(optional, layout_->directoryCountAt);
        // Only the directories the optional header has room for count.
        const std::uint64_t room = (optionalSize - layout_->directoriesAt) / 8;
        for (std::uint64_t k = 0; k < std::min({directories, room, std::uint64_t{16}}); ++k) {
            const std::uint64_t at = layout_->directoriesAt + 8 * k;
            directories_[k] = {u32(optional, at), u32(optional, at + 4)};
        }

        if (sections > kMaxSections)
            fail("it has " + std::to_string(sections) + " sections; the Windows loader takes at most " +
                 std::to_string(kMaxSections));
        const auto table = file_.bytes(optionalAt + optionalSize, sections * kSectionHeaderSize,
                                       "the section table");
        // The headers are mapped at the image's start.
        if (headersSize > 0) {
            const std::uint64_t held = std::min(headersSize, file_.size());
            sections_.add({"the headers", 0, headersSize, 0, held});
        }
        for (std::uint64_t k = 0; k < sections; ++k) {
            const Bytes header = Bytes(table).subspan(k * kSectionHeaderSize, kSectionHeaderSize);
            const char* nameAt = reinterpret_cast<const char*>(header.data());
            std::string name(nameAt, static_cast<std::size_t>(std::find(nameAt, nameAt + 8, '\0') - nameAt));
            const std::uint64_t virtualSize = u32(header, 8);
            const std::uint64_t address = u32(header, 12);
            const std::uint64_t rawSize = u32(header, 16);
            const std::uint64_t rawAt = u32(header, 20);
            const auto what = [&] { return "the section '" + name + "'"; };
            if (!file_.holds(rawAt, rawSize)) fail(damage::truncated(what()));
            const std::uint64_t mapped = virtualSize != 0 ? virtualSize : rawSize;
            if (!sections_.empty() && address < sections_.back().address + sections_.back().mapped)
                fail(what() + " at " + hex(address) +
                     " overlaps the one before it, or the sections are not in ascending address order");
            sections_.add({name, address, mapped, rawAt, std::min(rawSize, mapped)});
        }
    }

    Directory directory(unsigned k) const { return directories_[k]; }

    // The file's page holding offset, read from the file the first time it
    // is needed: tables over the same bytes share the reading, and a large
    // section costs only the pages looked at.
    const std::vector<unsigned char>& page(std::uint64_t offset) {
        // offset must lie inside the file, or the size below would wrap; callers get theirs from
        // fileRange. The last page may be short: in a file of 10000 bytes, page 2 starts at 8192
        // and has 1808. The reference returned stays valid as more pages are added, since a map
        // does not move its elements.
        const std::uint64_t index = offset / kPageSize;
        auto found = pages_.find(index);
        if (found == pages_.end()) {
            const std::uint64_t start = index * kPageSize;
            const std::uint64_t size = std::min(kPageSize, file_.size() - start);
            found = pages_.emplace(index, file_.bytes(start, size, "a page of the image")).first;
        }
        return found->second;
    }

    // Where rva's bytes are in the file, and how many of them the file holds
    // from there to the end of their section.
    std::pair<std::uint64_t, std::uint64_t> fileRange(std::uint64_t rva, PartName what) {
        const SectionMap* section = sections_.at(rva);
        if (section == nullptr || rva - section->address >= section->fileSize)
            fail(damage::outsideImage(what.str(), rva));
        const std::uint64_t into = rva - section->address;
        return {section->fileOffset + into, section->fileSize - into};
    }

    // The size bytes at rva, all in the part of one section the file holds.
    std::vector<unsigned char> at(std::uint64_t rva, std::uint64_t size, PartName what) {
        const auto [offset, held] = fileRange(rva, what);
        if (size > held) fail(damage::pastImage(what.str(), rva, size));
        file_.charge(size, what);
        std::vector<unsigned char> out;
        out.reserve(static_cast<std::size_t>(size));
        for (std::uint64_t done = 0; done < size;) {
            const auto& bytes = page(offset + done);
            const std::uint64_t in = (offset + done) % kPageSize;
            const std::uint64_t n = std::min(size - done, bytes.size() - in);
            out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(in),
                       bytes.begin() + static_cast<std::ptrdiff_t>(in + n));
            done += n;
        }
        return out;
    }

    std::vector<unsigned char> table(std::uint64_t rva, std::uint64_t count, std::uint64_t entrySize,
                                     PartName what) {
        if (count > UINT64_MAX / entrySize) fail(damage::pastImage(what.str(), rva, UINT64_MAX));
        return at(rva, count * entrySize, what);
    }

    // Whether size bytes at rva lie in the image as mapped, zeros included.
    void checkMapped(std::uint64_t rva, std::uint64_t size, PartName what) {
        const SectionMap* section = sections_.at(rva);
        if (section == nullptr) fail(damage::outsideImage(what.str(), rva));
        if (size > section->mapped - (rva - section->address)) fail(damage::pastImage(what.str(), rva, size));
    }

    // The NUL-terminated name at rva, inside one section's file bytes.
    std::string name(std::uint64_t rva, PartName what) {
        const auto [offset, held] = fileRange(rva, what);
        std::string text;
        for (std::uint64_t done = 0;;) {
            if (done == held) fail(what.str() + " at " + hex(rva) + " runs past the end of its section");
            const auto& bytes = page(offset + done);
            const std::uint64_t in = (offset + done) % kPageSize;
            const std::uint64_t n = std::min(held - done, bytes.size() - in);
            const auto start = bytes.begin() + static_cast<std::ptrdiff_t>(in);
            const auto end = std::find(start, start + static_cast<std::ptrdiff_t>(n), 0);
            text.append(start, end);
            file_.charge(static_cast<std::uint64_t>(end - start) + 1, what);
            if (end != start + static_cast<std::ptrdiff_t>(n)) return text;
            done += n;
        }
    }

    // The exported names; forwarders gets each export that forwards.
    std::vector<std::string> exportedNames(Directory dir, std::vector<std::string>& forwarders) {
        std::vector<std::string> names;
        if (dir.size == 0) return names;
        const auto table = at(dir.rva, kExportDirectorySize, "the export directory");
        name(u32(table, 12), "the export directory's DLL name");
        const std::uint64_t functions = u32(table, 20);
        const std::uint64_t count = u32(table, 24);
        const auto addresses = this->table(u32(table, 28), functions, 4, "the export address table");
        // GetProcAddress hands out the image's base plus each of these, or,
        // for one inside the export directory, loads the DLL its text
        // names and looks there.
        for (std::uint64_t k = 0; k < functions; ++k) {
            const std::uint32_t rva = u32(addresses, 4 * k);
            if (rva == 0) continue;
            const auto what = [&] { return "exported function " + std::to_string(k) + " of the export address table"; };
            if (rva >= dir.rva && rva - dir.rva < dir.size)
                forwarders.push_back(file_.copy(name(rva, [&] { return "the forwarder of " + what(); }), "a forwarder"));
            else
                checkMapped(rva, 1, what);
        }
        const auto pointers = this->table(u32(table, 32), count, 4, "the export name table");
        const auto ordinals = this->table(u32(table, 36), count, 2, "the export ordinal table");
        for (std::uint64_t k = 0; k < count; ++k) {
            // GetProcAddress takes the function at this index on trust.
            if (u16(ordinals, 2 * k) >= functions)
                fail("the export ordinal table at " + hex(u32(table, 36)) + " names function " +
                     std::to_string(u16(ordinals, 2 * k)) + " of " + std::to_string(functions));
            names.push_back(file_.copy(name(u32(pointers, 4 * k), "an exported name"), "an exported name"));
        }
        return names;
    }

    std::vector<std::pair<std::string, std::vector<std::string>>> importedNames(Directory dir) {
        std::vector<std::pair<std::string, std::vector<std::string>>> imports;
        if (dir.size == 0) return imports;
        const std::uint64_t word = layout_->word;
        const std::uint64_t ordinalFlag = std::uint64_t{1} << (8 * word - 1);
        for (std::uint64_t rva = dir.rva;; rva += kImportDescriptorSize) {
            const auto entry = at(rva, kImportDescriptorSize, "an import descriptor");
            const std::uint32_t dllName = u32(entry, 12);
            if (dllName == 0) break;
            const std::string dll = file_.copy(name(dllName, "an imported DLL's name"), "an imported DLL's name");
            const std::uint32_t addresses = u32(entry, 16);
            const std::uint32_t lookup = u32(entry, 0) != 0 ? u32(entry, 0) : addresses;
            std::vector<std::string> functions;
            std::uint64_t count = 0;
            for (std::uint64_t t = lookup;; t += word, ++count) {
                const std::uint64_t thunk = little(at(t, word, [&] { return "the import lookup table of " + dll; }), 0,
                                                   static_cast<unsigned>(word));
                if (thunk == 0) break;
                if (thunk & ordinalFlag) {
                    functions.push_back(file_.copy(std::string("#").append(std::to_string(thunk & 0xffff)),
                                                   "an import by ordinal"));
                } else {
                    const std::uint64_t hintAt = thunk & 0x7fffffff;
                    at(hintAt, 2, "an import's hint");
                    functions.push_back(file_.copy(name(hintAt + 2, "an imported name"), "an imported name"));
                }
            }
            // The loader writes one address a function there.
            checkMapped(addresses, (count + 1) * word, [&] { return "the import address table of " + dll; });
            imports.emplace_back(dll, std::move(functions));
        }
        return imports;
    }

    // The resource tree has three levels (type, name, language) and then a
    // data entry; everything in it but the data lies inside the directory.
    std::vector<Marker> resourceMarkers(Directory dir) {
        std::vector<Marker> markers;
        if (dir.size == 0) return markers;
        walkResources(dir, 0, 0, 0, 0, markers);
        // Ascending by id, then by language. Markers equal in both keep the order the tree gave
        // them.
        std::stable_sort(markers.begin(), markers.end(), [](const Marker& a, const Marker& b) {
            return a.id != b.id ? a.id < b.id : a.language < b.language;
        });
        return markers;
    }

    std::vector<unsigned char> resourcePart(Directory dir, std::uint64_t offset, std::uint64_t size, PartName what) {
        if (offset > dir.size || size > dir.size - offset)
            fail(damage::pastImage(what.str(), dir.rva + offset, size) + " of the resource directory");
        return at(dir.rva + offset, size, what);
    }

    void walkResources(Directory dir, std::uint64_t offset, int level, std::uint32_t type,
                       std::uint32_t bundle, std::vector<Marker>& markers) {
        const char* what = "a resource table";
        const auto head = resourcePart(dir, offset, kResourceTableSize, what);
        const std::uint64_t count = std::uint64_t{u16(head, 12)} + u16(head, 14);
        const auto entries = resourcePart(dir, offset + kResourceTableSize, count * kResourceEntrySize,
                                           "the entries of a resource table");
        for (std::uint64_t k = 0; k < count; ++k) {
            const std::uint32_t id = u32(entries, k * kResourceEntrySize);
            const std::uint32_t target = u32(entries, k * kResourceEntrySize + 4);
            if (id & kResourceNamed) {
                const std::uint64_t nameAt = id & ~kResourceNamed;
                const std::uint64_t length = u16(resourcePart(dir, nameAt, 2, "a resource name"), 0);
                resourcePart(dir, nameAt + 2, 2 * length, "a resource name");
            }
            const bool subdirectory = (target & kResourceSubdirectory) != 0;
            const std::uint64_t next = target & ~kResourceSubdirectory;
            if (subdirectory != (level < 2))
                fail("the resource directory at " + hex(dir.rva) +
                     (subdirectory ? " nests deeper than type, name and language"
                                   : " holds data above the language level"));
            if (subdirectory) {
                walkResources(dir, next, level + 1, level == 0 ? id : type, level == 1 ? id : bundle, markers);
                continue;
            }
            const auto data = resourcePart(dir, next, kResourceDataEntrySize, "a resource data entry");
            const auto bytes = at(u32(data, 0), u32(data, 4), "a resource's data");
            if (type == kStringTableType && !(bundle & kResourceNamed) && !(id & kResourceNamed))
                readBundle(bytes, bundle, id, markers);
        }
    }

    void readBundle(Bytes bytes, std::uint32_t bundle, std::uint32_t language, std::vector<Marker>& markers) {
        // Bundles count from 1. With 16 strings to a bundle, slot 3 of bundle 7 has the id 6 * 16
        // + 3 = 99. Empty slots yield no marker.
        const bool whole = forEachBundleString(bytes, [&](std::uint32_t slot, std::string_view text) {
            markers.push_back({(bundle - 1) * kStringsPerBundle + slot, language,
                               file_.copy(text, "a string table resource")});
        });
        if (!whole) fail("a string table resource (bundle " + std::to_string(bundle) + ") runs past its end");
    }

    bool tlsCallbacks(Directory dir) {
        if (dir.size == 0) return false;
        const std::uint64_t word = layout_->word;
        // Only the first four fields are read, each one word wide; the fourth points to the
        // callbacks.
        const auto tls = at(dir.rva, 4 * word, "the thread-local directory");
        const std::uint64_t callbacks = little(tls, 3 * word, static_cast<unsigned>(word));
        if (callbacks == 0) return false;
        // This field holds a full address, not one relative to the base. With base 0x140000000,
        // 0x140003010 becomes 0x3010; an address below the base would wrap in the subtraction.
        if (callbacks < imageBase_) fail(damage::outsideImage("the thread-local callbacks", callbacks));
        const auto first = at(callbacks - imageBase_, word, "the thread-local callbacks");
        // The list ends with a zero, so a first entry other than zero means that there is at least
        // one callback.
        return little(first, 0, static_cast<unsigned>(word)) != 0;
    }

    FileReading& file_;
    // Null until readHeaders has recognised the magic.
    const OptionalLayout* layout_ = nullptr;
    std::uint32_t entryPoint_ = 0;
    std::uint64_t imageBase_ = 0;
    Directory directories_[16] = {};
    AddressMap<SectionMap> sections_;
    std::map<std::uint64_t, std::vector<unsigned char>> pages_;  // by page index
};

}  // namespace

// Each slot is a length in units followed by that many units, without a NUL; length 0 is an empty
// slot. The units 0, 2, 'H', 'i' give slot 1 the text "Hi". A bundle that ends early between slots
// is accepted. When a length runs past the end the result is false, but found has already been
// called for the strings before it.
bool forEachBundleString(Bytes bundle, const std::function<void(std::uint32_t, std::string_view)>& found) {
    const std::uint64_t units = bundle.size() / 2;
    std::uint64_t i = 0;
    for (std::uint32_t slot = 0; slot < kStringsPerBundle && i < units; ++slot) {
        const std::uint64_t length = u16(bundle, 2 * i++);
        if (length > units - i) return false;
        if (length != 0) found(slot, utf8(bundle.subspan(2 * i, 2 * length)));
        i += length;
    }
    return true;
}

namespace pe {

PeFacts read(FileReading& file) { return PeReading(file).read(); }

}  // namespace pe

PeFacts readPeFacts(const ByteSource& source) {
    FileReading file(source, "PE");
    return pe::read(file);
}

// The opened file is a temporary that lives until the whole expression is done, so it outlasts the
// reading that refers to it.
PeFacts readPeFacts(const std::string& path) { return readPeFacts(*openModuleFile(path, "PE")); }

}  // namespace zorhost
