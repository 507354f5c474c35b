// crafted_files.cpp - module files written field by field. The layouts are
// written out here rather than taken from <elf.h> or <windows.h>, so that
// every build can make files of every class and byte order.

#include "support/crafted/crafted_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#if !defined(_WIN32)
#include <elf.h>
#include <link.h>
#include <unistd.h>
#endif

namespace tembrax::testing {

namespace {

// Bytes with fields put in at offsets, in one byte order.
class Writer {
public:
    explicit Writer(bool bigEndian = false) : big_(bigEndian) {}

    void put(std::uint64_t at, std::uint64_t value, unsigned size) {
        if (bytes.size() < at + size) bytes.resize(at + size, 0);
        for (unsigned i = 0; i < size; ++i) {
            const unsigned shift = 8 * (big_ ? size - 1 - i : i);
            bytes[at + i] = static_cast<unsigned char>(value >> shift);
        }
    }
    void putBytes(std::uint64_t at, const void* data, std::size_t size) {
        if (bytes.size() < at + size) bytes.resize(at + size, 0);
        std::memcpy(bytes.data() + at, data, size);
    }
    void putText(std::uint64_t at, const std::string& text) { putBytes(at, text.data(), text.size()); }

    FileBytes bytes;

private:
    bool big_;
};

std::uint64_t roundUp(std::uint64_t value, std::uint64_t align) { return (value + align - 1) / align * align; }

// ---- ELF ---------------------------------------------------------------------

constexpr std::uint32_t kPtLoad = 1, kPtDynamic = 2;
constexpr std::uint32_t kShtNote = 7;
constexpr std::int64_t kDtNull = 0, kDtNeeded = 1, kDtHash = 4, kDtStrtab = 5, kDtSymtab = 6, kDtRela = 7,
                       kDtRelasz = 8, kDtRelaent = 9, kDtStrsz = 10, kDtSyment = 11, kDtRel = 17,
                       kDtRelsz = 18, kDtRelent = 19;

std::uint16_t nativeMachine() {
#if defined(__x86_64__)
    return 62;
#elif defined(__i386__)
    return 3;
#elif defined(__aarch64__)
    return 183;
#else
    return 0;
#endif
}

FileBytes markerNotes(const std::vector<zorhost::Marker>& markers, std::uint32_t type, bool big) {
    Writer notes(big);
    std::uint64_t at = 0;
    for (const zorhost::Marker& marker : markers) {
        const std::uint64_t descSize = 8 + marker.text.size() + 1;
        notes.put(at, 7, 4);
        notes.put(at + 4, descSize, 4);
        notes.put(at + 8, type, 4);
        notes.putText(at + 12, std::string("Quobel\0", 7));
        notes.put(at + 20, marker.id, 4);
        notes.put(at + 24, marker.language, 4);
        notes.putText(at + 28, marker.text);
        at = roundUp(at + 20 + descSize, 4);
        notes.bytes.resize(at, 0);
    }
    return notes.bytes;
}

}  // namespace

FileBytes elfFile(const ElfLayout& layout) {
    const bool is64 = layout.bits == 64;
    const std::uint64_t w = is64 ? 8 : 4;
    const std::uint64_t ehdrSize = is64 ? 64 : 52, phdrSize = is64 ? 56 : 32, shdrSize = is64 ? 64 : 40;
    const std::uint64_t symSize = is64 ? 24 : 16, relSize = is64 ? 24 : 8, dynSize = 2 * w;

    // The string table: one shared name, or each name once.
    std::string strings(1, '\0');
    std::vector<std::uint64_t> neededAt;
    if (layout.sharedNeeded > 0) {
        strings += std::string(layout.sharedNameLength, 'a') + '\0';
        neededAt.assign(layout.sharedNeeded, 1);
    } else {
        for (const std::string& name : layout.needed) {
            neededAt.push_back(strings.size());
            strings += name + '\0';
        }
    }
    std::vector<std::uint64_t> symbolAt;
    for (const ElfSymbol& symbol : layout.symbols) {
        symbolAt.push_back(strings.size());
        strings += symbol.name + '\0';
    }
    const FileBytes notes = markerNotes(layout.markers, layout.noteType, layout.bigEndian);
    const std::uint64_t symbols = layout.symbols.size() + 1;  // with the null symbol

    // Layout: header, program headers, dynamic, strings, symbols, hash,
    // relocations, the words they write, notes, section headers.
    const std::uint64_t dynamicCount = neededAt.size() + 10 + layout.extraDynamic.size();
    const std::uint64_t hashWords = std::max<std::uint64_t>(2 + 1 + symbols, layout.hash.size());
    const std::uint64_t phoff = ehdrSize;
    const std::uint64_t dynamicAt = roundUp(phoff + 2 * phdrSize, 8);
    const std::uint64_t stringsAt = dynamicAt + dynamicCount * dynSize;
    const std::uint64_t symbolsAt = roundUp(stringsAt + strings.size(), 8);
    const std::uint64_t hashAt = symbolsAt + symbols * symSize;
    const std::uint64_t relAt = roundUp(hashAt + 4 * hashWords, 8);
    const std::uint64_t gotAt = relAt + layout.symbols.size() * relSize;
    const std::uint64_t notesAt = roundUp(gotAt + layout.symbols.size() * w, 8);
    const std::uint64_t shoff = roundUp(notesAt + notes.size(), 8);
    const std::uint64_t shnum = 1 + layout.noteSections;
    const std::uint64_t fileSize = shoff + shnum * shdrSize;

    Writer out(layout.bigEndian);
    out.bytes.assign(fileSize, 0);
    const unsigned char ident[] = {0x7f, 'E', 'L', 'F', static_cast<unsigned char>(is64 ? 2 : 1),
                                   static_cast<unsigned char>(layout.bigEndian ? 2 : 1), 1};
    out.putBytes(0, ident, sizeof ident);
    out.put(16, 3, 2);  // ET_DYN
    out.put(18, nativeMachine(), 2);
    out.put(20, 1, 4);
    const std::uint64_t afterEntry = 24 + w;  // e_phoff
    out.put(afterEntry, phoff, static_cast<unsigned>(w));
    out.put(afterEntry + w, shoff, static_cast<unsigned>(w));
    const std::uint64_t sizes = afterEntry + 2 * w + 4;  // e_ehsize
    out.put(sizes, ehdrSize, 2);
    out.put(sizes + 2, phdrSize, 2);
    out.put(sizes + 4, 2, 2);
    out.put(sizes + 6, shdrSize, 2);
    out.put(sizes + 8, shnum, 2);

    auto segment = [&](std::uint64_t at, std::uint32_t type, std::uint64_t offset, std::uint64_t size,
                       std::uint32_t flags, std::uint64_t align) {
        out.put(at, type, 4);
        if (is64) {
            out.put(at + 4, flags, 4);
            for (std::uint64_t k = 0; k < 5; ++k)
                out.put(at + 8 + 8 * k, k == 0 ? offset : k == 1 || k == 2 ? offset : size, 8);
            out.put(at + 48, align, 8);
        } else {
            for (std::uint64_t k = 0; k < 5; ++k)
                out.put(at + 4 + 4 * k, k == 0 ? offset : k == 1 || k == 2 ? offset : size, 4);
            out.put(at + 24, flags, 4);
            out.put(at + 28, align, 4);
        }
    };
    segment(phoff, kPtLoad, 0, fileSize, 7, 0x1000);
    segment(phoff + phdrSize, kPtDynamic, dynamicAt, dynamicCount * dynSize, 6, 8);

    std::uint64_t d = dynamicAt;
    auto dynamic = [&](std::int64_t tag, std::uint64_t value) {
        out.put(d, static_cast<std::uint64_t>(tag), static_cast<unsigned>(w));
        out.put(d + w, value, static_cast<unsigned>(w));
        d += dynSize;
    };
    for (std::uint64_t at : neededAt) dynamic(kDtNeeded, at);
    dynamic(kDtHash, hashAt);
    dynamic(kDtStrtab, stringsAt);
    dynamic(kDtStrsz, strings.size());
    dynamic(kDtSymtab, symbolsAt);
    dynamic(kDtSyment, symSize);
    dynamic(is64 ? kDtRela : kDtRel, relAt);
    dynamic(is64 ? kDtRelasz : kDtRelsz, layout.symbols.size() * relSize);
    dynamic(is64 ? kDtRelaent : kDtRelent, relSize);
    for (const auto& [tag, value] : layout.extraDynamic) dynamic(tag, value);
    dynamic(kDtNull, 0);

    out.putText(stringsAt, strings);
    for (std::uint64_t k = 0; k < layout.symbols.size(); ++k) {
        const std::uint64_t at = symbolsAt + (k + 1) * symSize;
        const unsigned char info = 1 << 4 | 2;  // STB_GLOBAL, STT_FUNC
        const std::uint64_t shndx = layout.symbols[k].defined ? 1 : 0;
        out.put(at, symbolAt[k], 4);
        out.put(at + (is64 ? 4 : 12), info, 1);
        out.put(at + (is64 ? 6 : 14), shndx, 2);
    }
    // One bucket; its chain runs from the last symbol down to the first.
    out.put(hashAt, 1, 4);
    out.put(hashAt + 4, symbols, 4);
    out.put(hashAt + 8, symbols - 1, 4);
    for (std::uint64_t s = 1; s < symbols; ++s) out.put(hashAt + 12 + 4 * s, s - 1, 4);
    for (std::uint64_t k = 0; k < layout.hash.size(); ++k) out.put(hashAt + 4 * k, layout.hash[k], 4);
    for (std::uint64_t k = 0; k < layout.symbols.size(); ++k) {
        const std::uint64_t at = relAt + k * relSize;
        out.put(at, gotAt + k * w, static_cast<unsigned>(w));
        out.put(at + w, is64 ? (k + 1) << 32 | 6 : (k + 1) << 8 | 6, static_cast<unsigned>(w));
    }
    out.putBytes(notesAt, notes.data(), notes.size());
    for (std::uint64_t k = 1; k < shnum; ++k) {
        const std::uint64_t at = shoff + k * shdrSize;
        out.put(at + 4, kShtNote, 4);
        if (is64) {
            out.put(at + 16, notesAt, 8);
            out.put(at + 24, notesAt, 8);
            out.put(at + 32, notes.size(), 8);
            out.put(at + 48, 4, 8);
        } else {
            out.put(at + 12, notesAt, 4);
            out.put(at + 16, notesAt, 4);
            out.put(at + 20, notes.size(), 4);
            out.put(at + 32, 4, 4);
        }
    }
    return out.bytes;
}

// ---- PE ----------------------------------------------------------------------

namespace {

constexpr std::uint64_t kPeAt = 0x40;
constexpr std::uint64_t kSectionAlignment = 0x1000, kFileAlignment = 0x200;
constexpr std::uint64_t kHeadersSize = 0x400;  // room for the headers and a few sections
constexpr std::uint64_t kDataAddress = 0x1000;

// The section's contents, with RVAs worked out from its address.
struct PeContents {
    Writer bytes;
    std::uint64_t exportAt = 0, exportSize = 0, importAt = 0, importSize = 0, resourceAt = 0, resourceSize = 0;
};

std::uint64_t rva(std::uint64_t offset) { return kDataAddress + offset; }

PeContents peContents(const PeLayout& layout) {
    PeContents c;
    Writer& out = c.bytes;
    const std::uint64_t w = layout.bits == 64 ? 8 : 4;
    std::uint64_t end = 0;
    auto reserve = [&](std::uint64_t size, std::uint64_t align = 4) {
        const std::uint64_t at = roundUp(end, align);
        end = at + size;
        out.bytes.resize(end, 0);
        return at;
    };
    auto text = [&](const std::string& s) {
        const std::uint64_t at = reserve(s.size() + 1, 2);
        out.putText(at, s);
        return at;
    };

    // Exports: one function, every name pointing at it; the function is
    // four bytes after the directory, or a forwarder inside it.
    if (!layout.exports.empty()) {
        c.exportAt = reserve(40);
        const std::uint64_t functions = reserve(4);
        const std::uint64_t names = reserve(4 * layout.exports.size());
        const std::uint64_t ordinals = reserve(2 * layout.exports.size());
        const std::uint64_t dll = text("module.dll");
        out.put(c.exportAt + 12, rva(dll), 4);
        out.put(c.exportAt + 16, 1, 4);
        out.put(c.exportAt + 20, 1, 4);
        out.put(c.exportAt + 24, layout.exports.size(), 4);
        out.put(c.exportAt + 28, rva(functions), 4);
        out.put(c.exportAt + 32, rva(names), 4);
        out.put(c.exportAt + 36, rva(ordinals), 4);
        for (std::uint64_t k = 0; k < layout.exports.size(); ++k) out.put(names + 4 * k, rva(text(layout.exports[k])), 4);
        if (!layout.forwardedTo.empty()) out.put(functions, rva(text(layout.forwardedTo)), 4);
        c.exportSize = end - c.exportAt;
        if (layout.forwardedTo.empty()) out.put(functions, rva(reserve(4)), 4);
    }

    // Imports: one descriptor a DLL, and the shared ones after them.
    if (!layout.imports.empty()) {
        const std::uint64_t descriptors = layout.imports.size() + layout.sharedDescriptors;
        c.importAt = reserve(20 * (descriptors + 1));
        std::uint64_t firstLookup = 0, firstAddresses = 0, firstName = 0;
        for (std::uint64_t k = 0; k < layout.imports.size(); ++k) {
            std::vector<std::string> functions = layout.imports[k].functions;
            if (k == 0 && layout.sharedThunks > functions.size()) functions.resize(layout.sharedThunks, functions.front());
            const std::uint64_t lookup = reserve(w * (functions.size() + 1), w);
            const std::uint64_t addresses = reserve(w * (functions.size() + 1), w);
            std::uint64_t hint = 0;
            for (std::uint64_t f = 0; f < functions.size(); ++f) {
                if (f == 0 || functions[f] != functions[f - 1]) {
                    hint = reserve(2, 2);
                    text(functions[f]);
                }
                out.put(lookup + w * f, rva(hint), static_cast<unsigned>(w));
                out.put(addresses + w * f, rva(hint), static_cast<unsigned>(w));
            }
            const std::uint64_t name = text(layout.imports[k].dll);
            const std::uint64_t at = c.importAt + 20 * k;
            out.put(at, rva(lookup), 4);
            out.put(at + 12, rva(name), 4);
            out.put(at + 16, rva(addresses), 4);
            if (k == 0) firstLookup = lookup, firstAddresses = addresses, firstName = name;
        }
        for (std::uint64_t k = layout.imports.size(); k < descriptors; ++k) {
            const std::uint64_t at = c.importAt + 20 * k;
            out.put(at, rva(firstLookup), 4);
            out.put(at + 12, rva(firstName), 4);
            out.put(at + 16, rva(firstAddresses), 4);
        }
        c.importSize = 20 * (descriptors + 1);
    }

    // Resources: type RT_STRING, one name a bundle, language, data.
    if (!layout.markers.empty()) {
        std::vector<std::pair<std::uint32_t, std::vector<zorhost::Marker>>> bundles;
        for (const zorhost::Marker& m : layout.markers) {
            const std::uint32_t bundle = m.id / 16 + 1;
            if (bundles.empty() || bundles.back().first != bundle) bundles.push_back({bundle, {}});
            bundles.back().second.push_back(m);
        }
        c.resourceAt = reserve(16 + 8, 4);
        const std::uint64_t names = reserve(16 + 8 * bundles.size());
        out.put(c.resourceAt + 14, 1, 2);
        out.put(c.resourceAt + 16, 6, 4);
        out.put(c.resourceAt + 20, 0x80000000 | (names - c.resourceAt), 4);
        out.put(names + 14, bundles.size(), 2);
        std::vector<std::uint64_t> dataEntries;
        for (std::uint64_t b = 0; b < bundles.size(); ++b) {
            const std::uint64_t languages = reserve(16 + 8);
            out.put(languages + 14, 1, 2);
            out.put(languages + 16, bundles[b].second.front().language, 4);
            const std::uint64_t data = reserve(16);
            out.put(languages + 20, layout.resourceLoop ? 0x80000000 : data - c.resourceAt, 4);
            out.put(names + 16 + 8 * b, bundles[b].first, 4);
            out.put(names + 20 + 8 * b, 0x80000000 | (languages - c.resourceAt), 4);
            dataEntries.push_back(data);
        }
        c.resourceSize = end - c.resourceAt;
        // The strings themselves lie outside the directory, as linkers put them.
        for (std::uint64_t b = 0; b < bundles.size(); ++b) {
            std::vector<std::uint16_t> units;
            for (std::uint32_t slot = 0; slot < 16; ++slot) {
                const auto found = std::find_if(bundles[b].second.begin(), bundles[b].second.end(),
                                                [&](const zorhost::Marker& m) { return m.id % 16 == slot; });
                if (found == bundles[b].second.end()) {
                    units.push_back(0);
                    continue;
                }
                units.push_back(static_cast<std::uint16_t>(found->text.size()));
                for (char ch : found->text) units.push_back(static_cast<unsigned char>(ch));  // ASCII
            }
            const std::uint64_t at = reserve(2 * units.size());
            for (std::uint64_t u = 0; u < units.size(); ++u) out.put(at + 2 * u, units[u], 2);
            out.put(dataEntries[b], rva(at), 4);
            out.put(dataEntries[b] + 4, 2 * units.size(), 4);
        }
    }
    reserve(0, kFileAlignment);
    return c;
}

}  // namespace

FileBytes peFile(const PeLayout& layout) {
    const bool is64 = layout.bits == 64;
    const PeContents contents = peContents(layout);
    const std::uint64_t dataSize = std::max<std::uint64_t>(contents.bytes.bytes.size(), kFileAlignment);
    const std::uint64_t optionalSize = is64 ? 240 : 224;
    const std::uint64_t sectionTable = kPeAt + 24 + optionalSize;
    const std::uint64_t headersSize = roundUp(sectionTable + 40 * layout.sections, kFileAlignment);
    const std::uint64_t dataAt = std::max(headersSize, kHeadersSize);
    const std::uint64_t firstSpan = roundUp(dataSize, kSectionAlignment);

    Writer out;
    out.put(0, 0x5a4d, 2);
    out.put(0x3c, kPeAt, 4);
    out.put(kPeAt, 0x00004550, 4);
    out.put(kPeAt + 4, is64 ? 0x8664 : 0x14c, 2);
    out.put(kPeAt + 6, layout.sections, 2);
    out.put(kPeAt + 20, optionalSize, 2);
    out.put(kPeAt + 22, is64 ? 0x2022 : 0x2102, 2);
    const std::uint64_t o = kPeAt + 24;
    out.put(o, is64 ? 0x20b : 0x10b, 2);
    out.put(o + (is64 ? 24 : 28), is64 ? 0x180000000 : 0x10000000, is64 ? 8 : 4);
    out.put(o + 32, kSectionAlignment, 4);
    out.put(o + 36, kFileAlignment, 4);
    out.put(o + 48, 4, 2);  // subsystem version 4.0
    out.put(o + 56, kDataAddress + firstSpan + kSectionAlignment * (layout.sections > 0 ? layout.sections - 1 : 0), 4);
    out.put(o + 60, dataAt, 4);
    out.put(o + 68, 3, 2);  // console
    out.put(o + (is64 ? 108 : 92), 16, 4);
    const std::uint64_t directories = o + (is64 ? 112 : 96);
    out.put(directories + 0, rva(contents.exportAt), 4);
    out.put(directories + 4, contents.exportSize, 4);
    out.put(directories + 8, rva(contents.importAt), 4);
    out.put(directories + 12, contents.importSize, 4);
    out.put(directories + 16, rva(contents.resourceAt), 4);
    out.put(directories + 20, contents.resourceSize, 4);
    for (std::uint64_t k = 0; k < layout.sections; ++k) {
        const std::uint64_t at = sectionTable + 40 * k;
        out.putText(at, k == 0 ? ".data" : ".more");
        out.put(at + 8, k == 0 ? dataSize : kSectionAlignment, 4);
        out.put(at + 12, k == 0 ? kDataAddress : kDataAddress + firstSpan + kSectionAlignment * (k - 1), 4);
        out.put(at + 16, dataSize, 4);
        out.put(at + 20, dataAt, 4);
        out.put(at + 36, 0xc0000040, 4);  // initialised data, read, write
    }
    out.bytes.resize(dataAt, 0);
    out.putBytes(dataAt, contents.bytes.bytes.data(), contents.bytes.bytes.size());
    out.bytes.resize(dataAt + dataSize, 0);
    return out.bytes;
}

// ---- The hostile files -------------------------------------------------------

FileBytes bytesOfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {

constexpr std::uint64_t kEightGiB = std::uint64_t{8} << 30;
constexpr std::uint32_t kBigName = 500'000;

}  // namespace

#if !defined(_WIN32)
FileBytes note(std::string_view owner, std::uint32_t type, std::string_view desc, std::uint64_t align) {
    auto padded = [&](std::uint64_t size) { return roundUp(size, align); };
    const std::uint64_t descAt = padded(12 + owner.size() + 1);
    FileBytes bytes(padded(descAt + desc.size()), 0);
    const std::uint32_t header[] = {static_cast<std::uint32_t>(owner.size() + 1),
                                    static_cast<std::uint32_t>(desc.size()), type};
    std::memcpy(bytes.data(), header, sizeof header);
    std::memcpy(bytes.data() + 12, owner.data(), owner.size());
    std::memcpy(bytes.data() + descAt, desc.data(), desc.size());
    return bytes;
}

std::string markerDescription(const zorhost::Marker& marker) {
    std::string desc(8, '\0');
    std::memcpy(desc.data(), &marker.id, 4);
    std::memcpy(desc.data() + 4, &marker.language, 4);
    return desc + marker.text + '\0';
}
#endif

#if !defined(_WIN32)
namespace {

using Addr = ElfW(Addr);
using Phdr = ElfW(Phdr);

// The relocations of this build's machine that the loader's checks must
// know by their writes: one for thread-local storage by the thread
// pointer, a TLS descriptor (two words), a copy of a whole object; and the
// kind of relocation table the machine's loader does not apply, with its
// size and entry tags.
struct NativeRelocations {
    std::uint64_t threadPointerOffset, threadLocalDescriptor, copy;
    std::int64_t otherTable, otherSize, otherEntry;
    std::uint64_t otherEntrySize;
};
#if defined(__x86_64__)
constexpr NativeRelocations kNative{R_X86_64_TPOFF64, R_X86_64_TLSDESC, R_X86_64_COPY,
                                    DT_REL, DT_RELSZ, DT_RELENT, sizeof(ElfW(Rel))};
#elif defined(__i386__)
constexpr NativeRelocations kNative{R_386_TLS_TPOFF, R_386_TLS_DESC, R_386_COPY,
                                    DT_RELA, DT_RELASZ, DT_RELAENT, sizeof(ElfW(Rela))};
#else
constexpr NativeRelocations kNative{R_AARCH64_TLS_TPREL, R_AARCH64_TLSDESC, R_AARCH64_COPY,
                                    DT_REL, DT_RELSZ, DT_RELENT, sizeof(ElfW(Rel))};
#endif

std::uint64_t pageSize() { return static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)); }

// The PLT's first relocation turned into one of type, written at place;
// its symbol given size bytes.
void retypeAt(BuiltModule& m, std::uint64_t type, std::uint64_t place, std::uint64_t size = 0) {
    m.retypeFirstPltRelocation(type, 0);
    const std::uint64_t at = m.firstPltRelocation();
    m.put<Addr>(at, static_cast<Addr>(place));
    const std::uint64_t info = m.get<Addr>(at + offsetof(ElfW(Rel), r_info));
    const std::uint64_t symbol = sizeof(Addr) == 8 ? info >> 32 : info >> 8;
    m.put<Addr>(m.offsetOf(m.value(DT_SYMTAB)) + symbol * sizeof(ElfW(Sym)) + offsetof(ElfW(Sym), st_size),
                static_cast<Addr>(size));
}

// The last word of the writable segment.
std::uint64_t lastWritableWord(const BuiltModule& m) {
    const Phdr w = m.get<Phdr>(m.lastLoadHeader());
    return w.p_vaddr + w.p_memsz - sizeof(Addr);
}

// A PT_TLS segment at the writable segment's start, in the spare header.
void threadLocalStorage(BuiltModule& m, std::uint64_t size, std::uint64_t align) {
    const Phdr w = m.get<Phdr>(m.lastLoadHeader());
    Phdr tls{};
    tls.p_type = PT_TLS;
    tls.p_flags = PF_R;
    tls.p_offset = w.p_offset;
    tls.p_vaddr = tls.p_paddr = w.p_vaddr;
    tls.p_memsz = static_cast<decltype(tls.p_memsz)>(size);
    tls.p_align = static_cast<decltype(tls.p_align)>(align);
    m.put(m.spareSegmentHeader(), tls);
}

// The offset of the nth DT_NEEDED name in DT_STRTAB, and its length.
std::pair<std::uint64_t, std::size_t> neededName(const BuiltModule& m, int nth) {
    const std::uint64_t at = m.get<ElfW(Dyn)>(m.dynamicEntry(DT_NEEDED, nth)).d_un.d_val;
    return {at, std::strlen(reinterpret_cast<const char*>(m.bytes.data() + m.offsetOf(m.value(DT_STRTAB)) + at))};
}

// Files that the system loader would map, look up or load otherwise than
// the checks see them, or that would bring other files with them. Those
// whose bytes the reader sees as the loader maps them read well, their
// markers too, and are refused before loading; the others are refused as
// they are read.
void hostileLoads(const FileBytes& builtModule, std::vector<HostileFile>& files) {
    auto edited = [&](const char* name, auto edit, std::string message, bool markersRead) {
        BuiltModule module(builtModule);
        edit(module);
        files.push_back({name, std::move(module.bytes), 0, std::move(message), markersRead});
    };
    auto refused = [&](const char* name, auto edit, std::string message) {
        edited(name, edit, std::move(message), true);
    };
    const std::uint64_t page = pageSize();
    const std::string sharedPage = "share a page (of " + zorhost::hex(page) + " bytes)";

    // The loader maps the dynamic section's page from the second segment,
    // a copy of the page in which the dynamic section names an initialiser
    // the reader never sees: its entry is the dynamic section's first
    // word, unrelocated.
    edited("two PT_LOADs sharing the dynamic section's page",
            [&](BuiltModule& m) {
                const Phdr w = m.get<Phdr>(m.lastLoadHeader());
                const std::uint64_t dynamic = m.dynamicAddress();
                BuiltModule shadow(m.bytes);
                shadow.append(DT_INIT_ARRAY, dynamic);
                shadow.append(DT_INIT_ARRAYSZ, sizeof(Addr));
                const std::uint64_t pageStart = dynamic / page * page;
                const std::uint64_t from = w.p_offset - (w.p_vaddr - pageStart);
                const std::uint64_t end = w.p_vaddr + w.p_filesz;
                const std::uint64_t copyAt = roundUp(m.bytes.size(), page);
                m.bytes.resize(copyAt, 0);
                m.bytes.insert(m.bytes.end(), shadow.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                               shadow.bytes.begin() + static_cast<std::ptrdiff_t>(from + end - pageStart));
                const std::uint64_t start = dynamic + sizeof(Addr);
                Phdr second = w;
                second.p_vaddr = second.p_paddr = start;
                second.p_offset = copyAt + (start - pageStart);
                second.p_filesz = end - start;
                second.p_memsz = w.p_vaddr + w.p_memsz - start;
                m.put(m.spareSegmentHeader(), second);
            },
            sharedPage, false);
    // Mapped last, the read-only page takes the writable segment's last
    // page, which the loader then relocates.
    edited("a read-only PT_LOAD over the writable one's last page",
            [&](BuiltModule& m) {
                const Phdr w = m.get<Phdr>(m.lastLoadHeader());
                std::uint64_t start = w.p_vaddr + w.p_memsz;
                if (start % page == 0) start -= sizeof(Addr);
                Phdr readOnly{};
                readOnly.p_type = PT_LOAD;
                readOnly.p_flags = PF_R;
                readOnly.p_vaddr = readOnly.p_paddr = start;
                readOnly.p_offset = start % page;
                readOnly.p_filesz = readOnly.p_memsz = sizeof(Addr);
                readOnly.p_align = page;
                m.put(m.spareSegmentHeader(), readOnly);
            },
            sharedPage, false);

    // Thread-local storage: the module has none.
    refused("a thread-pointer relocation without PT_TLS",
            [](BuiltModule& m) { m.retypeFirstPltRelocation(kNative.threadPointerOffset, 0); },
            "for thread-local storage, which no module has");
    refused("PT_TLS aligned to 0", [](BuiltModule& m) { threadLocalStorage(m, sizeof(Addr), 0); },
            "it has thread-local storage (PT_TLS at 0x");
    refused("zorFunction a thread-local symbol in 2^45 bytes of storage",
            [](BuiltModule& m) {
                threadLocalStorage(m, sizeof(Addr) == 8 ? std::uint64_t{1} << 45 : std::uint64_t{1} << 30,
                                   sizeof(Addr));
                const std::uint64_t at = m.symbol("zorFunction") + offsetof(ElfW(Sym), st_info);
                m.put<unsigned char>(at, static_cast<unsigned char>((m.get<unsigned char>(at) & 0xf0) | STT_TLS));
            },
            "it has thread-local storage (PT_TLS at 0x");
    refused("a TLS descriptor (two words) at the writable segment's last word",
            [](BuiltModule& m) { retypeAt(m, kNative.threadLocalDescriptor, lastWritableWord(m)); },
            "for thread-local storage, which no module has");
    refused("a copy relocation of 16 KiB at the writable segment's last word",
            [](BuiltModule& m) { retypeAt(m, kNative.copy, lastWritableWord(m), 16 << 10); },
            "is a copy relocation");

    // Versions: the loader indexes DT_VERSYM into the versions the tables
    // define, and finds each DT_VERNEED file among the libraries it loaded.
    edited("DT_VERSYM without DT_VERNEED or DT_VERDEF",
           [](BuiltModule& m) {
               m.append(DT_VERSYM, 0);
               m.setValue(DT_VERSYM, m.addressOf(m.roomAfterDynamic(0)));
           },
           "DT_VERSYM without DT_VERNEED or DT_VERDEF", false);
    edited("DT_VERNEED naming a file that is not loaded",
           [](BuiltModule& m) { m.needVersion(m.get<ElfW(Sym)>(m.symbol("zorFunction")).st_name); },
           "names 'zorFunction', which is not among its DT_NEEDED libraries", false);

    // What the loader asserts, or calls.
    // Empty, so that its entries read as well as either kind.
    refused("DT_PLTREL of the kind this machine's loader does not take",
            [](BuiltModule& m) {
                m.setValue(DT_PLTREL, static_cast<std::uint64_t>(kNative.otherTable));
                m.setValue(DT_PLTRELSZ, 0);
            },
            "DT_PLTREL is DT_");
    refused("a relocation table of the kind this machine's loader skips",
            [](BuiltModule& m) {
                m.append(kNative.otherTable, m.value(DT_JMPREL));
                m.append(kNative.otherSize, 0);
                m.append(kNative.otherEntry, kNative.otherEntrySize);
            },
            "table, which this machine's loader never applies");
    // The loader writes the relocated table addresses into it.
    refused("PT_DYNAMIC in a read-only PT_LOAD",
            [](BuiltModule& m) {
                const std::uint64_t header = m.segmentHeader(PT_DYNAMIC);
                const Phdr dynamic = m.get<Phdr>(header);
                // At the end of the last, past the tables the loader reads.
                const Phdr readOnly = m.get<Phdr>(m.loadHeaderWith(PF_R, PF_W, true));
                const std::uint64_t at = (readOnly.p_vaddr + readOnly.p_filesz - dynamic.p_filesz) & ~std::uint64_t{7};
                const std::uint64_t offset = m.offsetOf(at);
                std::memmove(m.bytes.data() + offset, m.bytes.data() + dynamic.p_offset, dynamic.p_filesz);
                Phdr moved = dynamic;
                moved.p_offset = offset;
                moved.p_vaddr = moved.p_paddr = at;
                m.put(header, moved);
            },
            "lies in a segment that is not writable, and the loader writes into it");
    // Made read-only after relocation, the code is no longer executable.
    refused("PT_GNU_RELRO over the code",
            [](BuiltModule& m) {
                const Phdr code = m.get<Phdr>(m.loadHeaderWith(PF_X));
                const std::uint64_t header = m.segmentHeader(PT_GNU_RELRO);
                Phdr relro = m.get<Phdr>(header);
                relro.p_offset = code.p_offset;
                relro.p_vaddr = relro.p_paddr = code.p_vaddr;
                relro.p_filesz = relro.p_memsz = code.p_filesz;
                m.put(header, relro);
            },
            "covers code at 0x");
    // dlopen calls a library's DT_PREINIT_ARRAY as a program's: here the
    // dynamic section's first word, unrelocated.
    refused("DT_PREINIT_ARRAY",
            [](BuiltModule& m) {
                m.append(DT_PREINIT_ARRAY, m.dynamicAddress());
                m.append(DT_PREINIT_ARRAYSZ, sizeof(Addr));
            },
            "it has a DT_PREINIT_ARRAY");

    // Libraries loaded with the module, never checked: by a path, by a
    // name of neither the host nor the C runtime, or found through a
    // search path, a filter or an audit library of the file's choosing.
    refused("DT_NEEDED by an absolute path",
            [](BuiltModule& m) { m.renameString(neededName(m, 1).first, "/zor.so"); },
            "it needs the library at the path '/zor.so'");
    refused("DT_NEEDED by a relative path",
            [](BuiltModule& m) { m.renameString(neededName(m, 0).first, "./kw.so"); },
            "it needs the library at the path './kw.so'");
    refused("DT_NEEDED of a library of neither the host nor the C runtime",
            [](BuiltModule& m) { m.renameString(neededName(m, 1).first, "libz.so.1"); },
            "it needs 'libz.so.1'");
    // An empty DT_RUNPATH is the current directory.
    refused("DT_RUNPATH of the current directory",
            [](BuiltModule& m) {
                const auto [at, length] = neededName(m, 1);
                m.append(DT_RUNPATH, at + length);
            },
            "it has a DT_RUNPATH");
    refused("DT_RPATH of a bare name", [](BuiltModule& m) { m.append(DT_RPATH, neededName(m, 0).first); },
            "it has a DT_RPATH");
    refused("DT_FILTER", [](BuiltModule& m) { m.append(DT_FILTER, neededName(m, 0).first); },
            "it has a DT_FILTER");
    refused("DT_AUXILIARY", [](BuiltModule& m) { m.append(DT_AUXILIARY, neededName(m, 0).first); },
            "it has a DT_AUXILIARY");
    refused("DT_AUDIT", [](BuiltModule& m) { m.append(DT_AUDIT, neededName(m, 0).first); },
            "it has a DT_AUDIT");

    // Loaded as checked, it has nothing of that name to call.
    refused("zorFunction made local",
            [](BuiltModule& m) {
                const std::uint64_t at = m.symbol("zorFunction") + offsetof(ElfW(Sym), st_info);
                m.put<unsigned char>(at, static_cast<unsigned char>(STB_LOCAL << 4 | (m.get<unsigned char>(at) & 0xf)));
            },
            "has no zorFunction");
}

}  // namespace
#endif

std::vector<HostileFile> hostileElfFiles(const FileBytes& builtModule) {
    std::vector<HostileFile> files;
    const std::string tooMuch = "its names and markers add up to more bytes than the file holds";
    {
        ElfLayout layout;
        layout.sharedNeeded = 20'000;
        layout.sharedNameLength = kBigName;
        files.push_back({"20,000 DT_NEEDED entries naming one 500 KB string", elfFile(layout), 0, tooMuch});
    }
    {
        ElfLayout layout;
        layout.markers = {{100, 1033, std::string(kBigName, 'm')}};
        layout.noteSections = 8'000;
        files.push_back({"8,000 SHT_NOTE headers over one marker", elfFile(layout), 0, tooMuch});
    }
    {
        ElfLayout layout;
        layout.markers = {{100, 1033, std::string(kBigName, 'n')}};
        layout.noteSections = 8'000;
        layout.noteType = 2;
        files.push_back({"8,000 SHT_NOTE headers over one note of another kind", elfFile(layout), 0,
                         "overlaps other tables so often that reading them all would take more than four "
                         "times the file's size"});
    }
    files.push_back({"an 8 GiB sparse file: the module, then a hole", builtModule, kEightGiB, ""});
#if !defined(_WIN32)
    files.push_back({"an 8 GiB sparse file: an ELF header, then a hole",
                     FileBytes(builtModule.begin(), builtModule.begin() + sizeof(ElfW(Ehdr))), kEightGiB,
                     "no PT_LOAD segment"});
    auto edited = [&](const char* name, auto edit, std::string message) {
        BuiltModule module(builtModule);
        edit(module);
        files.push_back({name, std::move(module.bytes), 0, std::move(message)});
    };
    edited("a wild DT_GNU_HASH", [](BuiltModule& m) { m.setValue(DT_GNU_HASH, 0x7fff0000); },
           "the DT_GNU_HASH table at 0x7fff0000 lies outside the loaded image");
    edited("a DT_GNU_HASH without buckets",
           [](BuiltModule& m) { m.put<std::uint32_t>(m.offsetOf(m.value(DT_GNU_HASH)), 0); }, "has no buckets");
    // glibc's loader stops the process with an assertion on such a file.
    edited("a DT_GNU_HASH bloom filter of three words",
           [](BuiltModule& m) { m.put<std::uint32_t>(m.offsetOf(m.value(DT_GNU_HASH)) + 8, 3); },
           "has 3 bloom filter words, not a power of two");
    edited("a DT_GNU_HASH bloom filter past the image",
           [](BuiltModule& m) { m.put<std::uint32_t>(m.offsetOf(m.value(DT_GNU_HASH)) + 8, 1u << 30); },
           "the DT_GNU_HASH table's bloom filter at 0x");
    // 2^32 where a word can hold it, 2^31 where it cannot.
    const std::uint64_t hugeSize = sizeof(ElfW(Addr)) == 8 ? std::uint64_t{1} << 32 : 0x80000000;
    edited(sizeof(ElfW(Addr)) == 8 ? "DT_PLTRELSZ = 2^32" : "DT_PLTRELSZ = 2^31", [&](BuiltModule& m) { m.setValue(DT_PLTRELSZ, hugeSize); },
           " (" + zorhost::hex(hugeSize) + " bytes) runs past the end of the loaded image");
    edited("zorFunction moved into the module's data",
           [](BuiltModule& m) {
               // The dynamic section is written by the loader: never code.
               m.put<ElfW(Addr)>(m.symbol("zorFunction") + offsetof(ElfW(Sym), st_value),
                                 static_cast<ElfW(Addr)>(m.dynamicAddress()));
           },
           "the function zorFunction at 0x");
    edited("a relocation writing outside the image",
           [](BuiltModule& m) { m.put<ElfW(Addr)>(m.offsetOf(m.value(DT_JMPREL)), 0x7fff0000); },
           "the place a relocation of the DT_JMPREL table writes to at 0x7fff0000 lies outside the loaded image");
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)
    edited("an indirect relocation with its resolver outside the code",
           [](BuiltModule& m) {
#if defined(__x86_64__)
               const std::uint64_t indirect = R_X86_64_IRELATIVE;
#elif defined(__i386__)
               const std::uint64_t indirect = R_386_IRELATIVE;
#else
               const std::uint64_t indirect = R_AARCH64_IRELATIVE;
#endif
               // The resolver is the relocation's target.
               m.retypeFirstPltRelocation(indirect, 0x7fff0000);
           },
           "names a resolver at 0x7fff0000 outside the image's code");
#endif
    edited("a relocation naming a symbol far past the table",
           [](BuiltModule& m) {
               const std::uint64_t at = m.offsetOf(m.value(DT_JMPREL)) + offsetof(ElfW(Rel), r_info);
               // r_info is as wide as an address; the symbol is its high bits.
               const std::uint64_t info = m.get<ElfW(Addr)>(at);
               const std::uint64_t symbol = 0xffffff;
               m.put(at, static_cast<ElfW(Addr)>(sizeof(ElfW(Addr)) == 8 ? symbol << 32 | (info & 0xffffffff)
                                                                        : symbol << 8 | (info & 0xff)));
           },
           "the DT_SYMTAB table of 16777216 symbols");

    // Files that read well and would crash the host or weaken it once
    // loaded: their markers read, loading them is refused.
    auto refused = [&](const char* name, auto edit, std::string message) {
        BuiltModule module(builtModule);
        edit(module);
        files.push_back({name, std::move(module.bytes), 0, std::move(message), true});
    };
    const std::uint32_t stackFlags = offsetof(ElfW(Phdr), p_flags), stackType = offsetof(ElfW(Phdr), p_type);
    refused("an executable stack",
            [&](BuiltModule& m) { m.put<ElfW(Word)>(m.segmentHeader(PT_GNU_STACK) + stackFlags, PF_R | PF_W | PF_X); },
            "it asks for an executable stack (PT_GNU_STACK with PF_X)");
    refused("no PT_GNU_STACK", [&](BuiltModule& m) { m.put<ElfW(Word)>(m.segmentHeader(PT_GNU_STACK) + stackType, PT_NULL); },
            "it has no PT_GNU_STACK");
    refused("DT_TEXTREL", [](BuiltModule& m) { m.append(DT_TEXTREL, 0); },
            "it has text relocations (DT_TEXTREL)");
    refused("DF_TEXTREL in DT_FLAGS", [](BuiltModule& m) { m.append(DT_FLAGS, DF_TEXTREL); },
            "it has text relocations (DT_TEXTREL)");
    // The loader would write into the code, which is mapped read-only.
    refused("a relocation writing into the code",
            [](BuiltModule& m) {
                const auto entry = m.get<ElfW(Sym)>(m.symbol("zorFunction")).st_value;
                m.put<ElfW(Addr)>(m.firstPltRelocation(), static_cast<ElfW(Addr)>(entry));
            },
            "the place a relocation of the DT_JMPREL table writes to at 0x");
    // The loader would call the dynamic section's first word, DT_NEEDED.
    refused("an initialiser entry left unrelocated",
            [](BuiltModule& m) {
                m.append(DT_INIT_ARRAY, m.dynamicAddress());
                m.append(DT_INIT_ARRAYSZ, sizeof(ElfW(Addr)));
            },
            "entry 0 of the DT_INIT_ARRAY array at 0x");
    refused("an initialiser entry relocated into data",
            [](BuiltModule& m) {
                m.append(DT_INIT_ARRAY, m.relocateByBase(m.dynamicAddress()));
                m.append(DT_INIT_ARRAYSZ, sizeof(ElfW(Addr)));
            },
            ", outside the image's code");
    // Whatever the symbol turns out to be, it is not this module's code.
    refused("a finaliser entry set from an imported symbol",
            [](BuiltModule& m) {
                m.append(DT_FINI_ARRAY, m.get<ElfW(Addr)>(m.firstPltRelocation()));
                m.append(DT_FINI_ARRAYSZ, sizeof(ElfW(Addr)));
            },
            "is set from a symbol rather than relocated by the image's base");
    hostileLoads(builtModule, files);
#endif
    return files;
}

namespace {

// The built DLL with zorFunction's address moved onto its import directory:
// inside the image, but data.
FileBytes entryMovedIntoData(FileBytes bytes) {
    Writer out;
    out.bytes = std::move(bytes);
    auto get = [&](std::uint64_t at, unsigned size) {
        std::uint64_t value = 0;
        for (unsigned i = size; i-- > 0;) value = value << 8 | out.bytes.at(at + i);
        return value;
    };
    const std::uint64_t pe = get(0x3c, 4);
    const std::uint64_t sections = get(pe + 6, 2);
    const std::uint64_t optional = pe + 24;
    const std::uint64_t directories = optional + (get(optional, 2) == 0x20b ? 112 : 96);
    const std::uint64_t table = optional + get(pe + 20, 2);
    auto offsetOf = [&](std::uint64_t rva) {
        for (std::uint64_t k = 0; k < sections; ++k) {
            const std::uint64_t at = table + 40 * k;
            const std::uint64_t address = get(at + 12, 4);
            if (rva >= address && rva - address < get(at + 16, 4)) return get(at + 20, 4) + (rva - address);
        }
        throw std::runtime_error("address not in the DLL");
    };
    const std::uint64_t exports = offsetOf(get(directories, 4));
    const std::uint64_t functions = offsetOf(get(exports + 28, 4));
    out.put(functions, get(directories + 8, 4), 4);
    return out.bytes;
}

}  // namespace

std::vector<HostileFile> hostilePeFiles(int bits, const FileBytes& builtModule) {
    std::vector<HostileFile> files;
    if (!builtModule.empty())
        files.push_back({"zorFunction moved into the module's data", entryMovedIntoData(builtModule), 0,
                         "its zorFunction lies outside its code", true});
    PeLayout plain;
    plain.bits = bits;
    {
        PeLayout layout = plain;
        layout.sharedDescriptors = 3'998;
        layout.sharedThunks = 40'000;
        files.push_back({"4,000 import descriptors sharing 40,000 thunks", peFile(layout), 0,
                         "its names and markers add up to more bytes than the file holds"});
    }
    {
        PeLayout layout = plain;
        layout.sections = 4'000;
        files.push_back({"4,000 sections over the same bytes", peFile(layout), 0,
                         "it has 4000 sections; the Windows loader takes at most 96"});
    }
    // 32-bit Wine maps no image from a file whose size is a multiple of
    // 4 GiB (it keeps the size modulo 4 GiB, and sees an empty file; 5 GiB
    // loads): the system refuses it, in its own words.
#if defined(_WIN32) && !defined(_WIN64)
    const std::string whenLoaded = builtModule.empty() ? "" : "cannot load module";
#else
    const std::string whenLoaded;
#endif
    files.push_back({"an 8 GiB sparse file: the module, then a hole",
                     builtModule.empty() ? peFile(plain) : builtModule, kEightGiB, whenLoaded, true});
    {
        FileBytes bytes = peFile(plain);
        bytes.resize(bytes.size() / 2 + 1);
        files.push_back({"a file cut short", std::move(bytes), 0, "truncated: "});
    }
    {
        FileBytes bytes = peFile(plain);
        bytes[kPeAt + 20] = bytes[kPeAt + 21] = 0;
        files.push_back({"an optional header of size 0", std::move(bytes), 0,
                         "the optional header is 0 bytes long, too short to say what kind of PE file this is"});
    }
    {
        PeLayout layout = plain;
        layout.sections = 0;
        files.push_back({"no sections", peFile(layout), 0, "the export directory at 0x1000 lies outside the loaded image"});
    }
    {
        FileBytes bytes = peFile(plain);
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(kHeadersSize), bytes.end(), 0xff);
        files.push_back({"0xff bytes after the headers", std::move(bytes), 0,
                         "the export directory's DLL name at 0xffffffff lies outside the loaded image"});
    }
    {
        PeLayout layout = plain;
        layout.resourceLoop = true;
        files.push_back({"a resource loop", peFile(layout), 0, "nests deeper than type, name and language"});
    }
    // DLLs the system would load with the module, found wherever its search
    // finds them (the current directory among the places), their DllMain
    // run: read, never loaded.
    {
        PeLayout layout = plain;
        layout.imports.push_back({"zorplus.dll", {"zorPlus"}});
        files.push_back({"an import from a DLL neither the host's nor the system's", peFile(layout), 0,
                         "it imports from 'zorplus.dll'", true});
    }
    {
        PeLayout layout = plain;
        layout.forwardedTo = "zorplus.zorFunction";
        files.push_back({"zorFunction forwarded to another DLL", peFile(layout), 0,
                         "it forwards an export to another DLL ('zorplus.zorFunction')", true});
    }
    return files;
}

}  // namespace tembrax::testing
