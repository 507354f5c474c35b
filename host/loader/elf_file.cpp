// elf_file.cpp - what a host reads off a module: from its file, before
// loading it, and its markers again from the loaded image.
//
// The file is read whole, and every range it names (a table, a section, a
// string) is checked against the file's length before a byte of it is read,
// with arithmetic that cannot wrap. A truncated, corrupted or hostile file
// gives an ElfError naming the file; nothing here trusts an offset or a size.
//
// The dynamic array is found the way the dynamic loader finds it, through
// PT_DYNAMIC and the PT_LOAD segments, because that is what decides which
// libraries get loaded and which initialisers run; section headers can say
// otherwise and the loader would not care. The symbol table's length is
// recorded only in the section headers, so the exports come from .dynsym
// there, and the markers from the SHT_NOTE sections.

#include "elf_file.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace zorhost {

namespace {

// Fields are copied straight out of the bytes, so the file's byte order has
// to be ours.
static_assert(std::endian::native == std::endian::little,
              "the ELF reader reads little-endian files on a little-endian host only");

using Bytes = std::span<const unsigned char>;

template <class T>
T load(Bytes bytes, std::uint64_t at) {
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// ---- Notes, shared by the file and the loaded image ----------------------

constexpr std::uint32_t kStringTableNote = 1;
constexpr std::string_view kMarkerOwner{"Quobel\0", 7};
constexpr std::uint64_t kNoteHeaderSize = 12;
constexpr std::uint64_t kMarkerPrefixSize = 8;  // id, language

std::uint64_t padded(std::uint64_t size, std::uint64_t align) {
    return (size + align - 1) & ~(align - 1);
}

// Notes in an 8-aligned section or segment are padded to 8 (the GNU property
// notes are); all others to 4.
std::uint64_t noteAlignment(std::uint64_t sectionAlign) { return sectionAlign == 8 ? 8 : 4; }

// Appends the markers among the notes in bytes. Notes of other owners are
// stepped over, but their framing must hold, or there is no telling where
// the next note starts.
void collectMarkers(Bytes notes, std::uint64_t align, const std::string& where,
                    std::vector<Marker>& markers) {
    auto fail = [&](const char* reason) {
        throw ElfError(where + ": malformed note: " + reason);
    };
    std::uint64_t at = 0;
    while (at < notes.size()) {
        if (notes.size() - at < kNoteHeaderSize) fail("header cut short");
        const auto nameSize = load<std::uint32_t>(notes, at);
        const auto descSize = load<std::uint32_t>(notes, at + 4);
        const auto type = load<std::uint32_t>(notes, at + 8);
        const Bytes note = notes.subspan(at);

        // Padding aligns the description and the next note to the note's
        // start, not the name and description lengths: with 8-byte notes
        // a 4-byte name needs none.
        const std::uint64_t descAt = padded(kNoteHeaderSize + nameSize, align);
        if (descAt > note.size()) fail("name runs past the end");
        if (descSize > note.size() - descAt) fail("description runs past the end");
        const Bytes name = note.subspan(kNoteHeaderSize, nameSize);
        const Bytes desc = note.subspan(descAt, descSize);
        // The last note's padding may be left off at the very end.
        at += std::min<std::uint64_t>(padded(descAt + descSize, align), note.size());

        const std::string_view owner(reinterpret_cast<const char*>(name.data()), name.size());
        if (owner != kMarkerOwner || type != kStringTableNote) continue;

        if (desc.size() <= kMarkerPrefixSize) fail("marker has no text");
        if (desc.back() != 0) fail("marker text is not NUL-terminated");
        const std::string_view text(reinterpret_cast<const char*>(desc.data()) + kMarkerPrefixSize,
                                    desc.size() - kMarkerPrefixSize - 1);
        if (text.find('\0') != std::string_view::npos) fail("marker text holds a NUL");
        markers.push_back({load<std::uint32_t>(desc, 0), load<std::uint32_t>(desc, 4),
                           std::string(text)});
    }
}

// ---- The file ------------------------------------------------------------

class ElfFile {
public:
    ElfFile(std::string path, std::vector<unsigned char> bytes)
        : where_("ELF file '" + path + "'"), bytes_(std::move(bytes)) {}

    const std::string& where() const { return where_; }
    std::uint64_t size() const { return bytes_.size(); }

    [[noreturn]] void fail(const std::string& reason) const {
        throw ElfError(where_ + ": " + reason);
    }

    Bytes range(std::uint64_t offset, std::uint64_t size, const char* what) const {
        if (offset > bytes_.size() || size > bytes_.size() - offset)
            fail(std::string("truncated: ") + what + " runs past the end of the file");
        return Bytes(bytes_).subspan(offset, size);
    }

    // count entries of sizeof(T) bytes each, copied out so that the caller
    // need not care about alignment.
    template <class T>
    std::vector<T> table(std::uint64_t offset, std::uint64_t count, const char* what) const {
        if (count == 0) return {};
        if (offset > bytes_.size() || count > (bytes_.size() - offset) / sizeof(T))
            fail(std::string("truncated: ") + what + " runs past the end of the file");
        const Bytes raw = Bytes(bytes_).subspan(offset, count * sizeof(T));
        std::vector<T> entries(count);
        std::memcpy(entries.data(), raw.data(), raw.size());
        return entries;
    }

    // The NUL-terminated string at offset within strings.
    std::string string(Bytes strings, std::uint64_t offset, const char* what) const {
        if (offset >= strings.size()) fail(std::string(what) + " lies outside its string table");
        const auto* start = reinterpret_cast<const char*>(strings.data()) + offset;
        const auto* end = static_cast<const char*>(std::memchr(start, 0, strings.size() - offset));
        if (end == nullptr) fail(std::string(what) + " runs past the end of its string table");
        return std::string(start, end);
    }

private:
    std::string where_;
    std::vector<unsigned char> bytes_;
};

std::vector<unsigned char> slurp(const std::string& path) {
    const std::string where = "ELF file '" + path + "': ";
    if (const auto why = whyNotARegularFile(path)) throw ElfError(where + *why);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ElfError(where + "cannot be opened");
    std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
    if (in.bad()) throw ElfError(where + "cannot be read");
    return bytes;
}

Elf64_Ehdr fileHeader(const ElfFile& file) {
    const Bytes head = file.range(0, std::min<std::uint64_t>(file.size(), EI_NIDENT), "");
    if (head.size() < SELFMAG || std::memcmp(head.data(), ELFMAG, SELFMAG) != 0)
        file.fail("not an ELF file");
    if (head.size() < EI_NIDENT) file.fail("truncated: the identification is cut short");
    if (head[EI_CLASS] != ELFCLASS64 || head[EI_DATA] != ELFDATA2LSB)
        file.fail("not a 64-bit little-endian ELF file");
    const auto header = load<Elf64_Ehdr>(file.range(0, sizeof(Elf64_Ehdr), "the ELF header"), 0);
    if (header.e_phnum != 0 && header.e_phentsize != sizeof(Elf64_Phdr))
        file.fail("program header entries are not 64-bit ones");
    if (header.e_shnum != 0 && header.e_shentsize != sizeof(Elf64_Shdr))
        file.fail("section header entries are not 64-bit ones");
    return header;
}

std::vector<Elf64_Phdr> programHeaders(const ElfFile& file, const Elf64_Ehdr& header) {
    auto segments = file.table<Elf64_Phdr>(header.e_phoff, header.e_phnum,
                                           "the program header table");
    // Checked once here, so that an address inside a segment's file part maps
    // to an offset that is inside the file.
    for (const Elf64_Phdr& segment : segments)
        if (segment.p_type == PT_LOAD) file.range(segment.p_offset, segment.p_filesz, "a segment");
    return segments;
}

std::vector<Elf64_Shdr> sectionHeaders(const ElfFile& file, const Elf64_Ehdr& header) {
    if (header.e_shoff == 0) return {};
    return file.table<Elf64_Shdr>(header.e_shoff, header.e_shnum, "the section header table");
}

// The file bytes behind size bytes at a virtual address, as loaded.
Bytes atAddress(const ElfFile& file, const std::vector<Elf64_Phdr>& segments,
                std::uint64_t address, std::uint64_t size, const char* what) {
    for (const Elf64_Phdr& segment : segments) {
        if (segment.p_type != PT_LOAD || address < segment.p_vaddr) continue;
        const std::uint64_t into = address - segment.p_vaddr;
        if (into >= segment.p_filesz) continue;
        if (size > segment.p_filesz - into)
            file.fail(std::string(what) + " runs past the end of its segment");
        return file.range(segment.p_offset + into, size, what);
    }
    file.fail(std::string(what) + " is at an address no segment loads from the file");
}

void readDynamic(const ElfFile& file, const std::vector<Elf64_Phdr>& segments, ElfFacts& facts) {
    const auto dynamic = std::find_if(segments.begin(), segments.end(),
                                      [](const Elf64_Phdr& s) { return s.p_type == PT_DYNAMIC; });
    if (dynamic == segments.end()) return;
    const auto entries = file.table<Elf64_Dyn>(dynamic->p_offset,
                                               dynamic->p_filesz / sizeof(Elf64_Dyn),
                                               "the dynamic section");

    std::vector<std::uint64_t> neededAt;
    std::optional<std::uint64_t> stringsAddress;
    std::optional<std::uint64_t> stringsSize;
    bool terminated = false;
    for (const Elf64_Dyn& entry : entries) {
        const std::uint64_t value = entry.d_un.d_val;
        switch (entry.d_tag) {
        case DT_NULL: terminated = true; break;
        case DT_NEEDED: neededAt.push_back(value); break;
        case DT_STRTAB: stringsAddress = value; break;
        case DT_STRSZ: stringsSize = value; break;
        case DT_INIT:
        case DT_FINI: facts.registersInitialisers = true; break;
        case DT_INIT_ARRAYSZ:
        case DT_FINI_ARRAYSZ:
        case DT_PREINIT_ARRAYSZ: facts.registersInitialisers |= value > 0; break;
        default: break;
        }
        if (terminated) break;
    }
    if (!terminated) file.fail("the dynamic section has no DT_NULL at its end");
    if (neededAt.empty()) return;
    if (!stringsAddress || !stringsSize) file.fail("DT_NEEDED without DT_STRTAB and DT_STRSZ");

    const Bytes strings = atAddress(file, segments, *stringsAddress, *stringsSize,
                                    "the dynamic string table");
    for (std::uint64_t at : neededAt) facts.needed.push_back(file.string(strings, at, "a DT_NEEDED name"));
}

const Elf64_Shdr& linkedSection(const ElfFile& file, const std::vector<Elf64_Shdr>& sections,
                                const Elf64_Shdr& section) {
    if (section.sh_link >= sections.size()) file.fail("a section links to one that does not exist");
    return sections[section.sh_link];
}

void readExports(const ElfFile& file, const std::vector<Elf64_Shdr>& sections, ElfFacts& facts) {
    for (const Elf64_Shdr& section : sections) {
        if (section.sh_type != SHT_DYNSYM) continue;
        if (section.sh_entsize != sizeof(Elf64_Sym)) file.fail(".dynsym entries are not 64-bit ones");
        const Elf64_Shdr& names = linkedSection(file, sections, section);
        if (names.sh_type != SHT_STRTAB) file.fail(".dynsym names are not in a string table");
        const Bytes strings = file.range(names.sh_offset, names.sh_size, "the .dynsym string table");
        const auto symbols = file.table<Elf64_Sym>(section.sh_offset,
                                                   section.sh_size / sizeof(Elf64_Sym), ".dynsym");
        for (const Elf64_Sym& symbol : symbols) {
            const unsigned binding = ELF64_ST_BIND(symbol.st_info);
            // GNU unique symbols are globals the loader keeps one copy of;
            // they are exports as much as the others.
            const bool visible = binding == STB_GLOBAL || binding == STB_WEAK ||
                                 binding == STB_GNU_UNIQUE;
            if (!visible) continue;
            (symbol.st_shndx != SHN_UNDEF ? facts.definedGlobals : facts.imports)
                .push_back(file.string(strings, symbol.st_name, "a symbol name"));
        }
    }
}

void readMarkers(const ElfFile& file, const std::vector<Elf64_Shdr>& sections, ElfFacts& facts) {
    for (const Elf64_Shdr& section : sections) {
        if (section.sh_type != SHT_NOTE) continue;
        collectMarkers(file.range(section.sh_offset, section.sh_size, "a note section"),
                       noteAlignment(section.sh_addralign), file.where(), facts.markers);
    }
}

// ---- The loaded image ----------------------------------------------------

struct LoadedObject {
    const char* name;
    ElfW(Addr) base;
    const ElfW(Phdr)* segments = nullptr;
    ElfW(Half) segmentCount = 0;
};

// Only copies what it finds: an exception must not unwind through
// dl_iterate_phdr, which holds the loader's lock while it calls back.
int matchLoadedObject(dl_phdr_info* info, std::size_t, void* data) noexcept {
    auto* wanted = static_cast<LoadedObject*>(data);
    if (info->dlpi_addr != wanted->base || info->dlpi_name == nullptr ||
        std::strcmp(info->dlpi_name, wanted->name) != 0)
        return 0;
    wanted->segments = info->dlpi_phdr;
    wanted->segmentCount = info->dlpi_phnum;
    return 1;
}

// Whether [start, start + size) lies in a readable PT_LOAD segment, so in
// memory that the loader mapped.
bool isMapped(const LoadedObject& object, ElfW(Addr) start, ElfW(Addr) size) {
    for (ElfW(Half) i = 0; i < object.segmentCount; ++i) {
        const ElfW(Phdr)& segment = object.segments[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_R) == 0) continue;
        if (start >= segment.p_vaddr && start - segment.p_vaddr <= segment.p_memsz &&
            size <= segment.p_memsz - (start - segment.p_vaddr))
            return true;
    }
    return false;
}

}  // namespace

ElfFacts readElfFacts(const std::string& path) {
    const ElfFile file(path, slurp(path));
    const Elf64_Ehdr header = fileHeader(file);
    const auto segments = programHeaders(file, header);
    const auto sections = sectionHeaders(file, header);
    ElfFacts facts;
    readDynamic(file, segments, facts);
    readExports(file, sections, facts);
    readMarkers(file, sections, facts);
    return facts;
}

std::vector<Marker> markersInLoadedImage(void* dlopenHandle) {
    if (dlopenHandle == nullptr) throw ElfError("no loaded module to read markers from");
    link_map* map = nullptr;
    if (dlinfo(dlopenHandle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        const char* reason = dlerror();
        throw ElfError(std::string("cannot find the loaded module: ") +
                       (reason != nullptr ? reason : "unknown error"));
    }
    LoadedObject object{map->l_name, map->l_addr};
    const std::string where = std::string("loaded module '") + map->l_name + "'";
    dl_iterate_phdr(matchLoadedObject, &object);
    if (object.segments == nullptr) throw ElfError(where + ": not among the loaded objects");

    std::vector<Marker> markers;
    for (ElfW(Half) i = 0; i < object.segmentCount; ++i) {
        const ElfW(Phdr)& segment = object.segments[i];
        if (segment.p_type != PT_NOTE) continue;
        if (!isMapped(object, segment.p_vaddr, segment.p_memsz))
            throw ElfError(where + ": a note segment lies outside the mapped image");
        const auto* start = reinterpret_cast<const unsigned char*>(object.base + segment.p_vaddr);
        collectMarkers(Bytes(start, segment.p_memsz), noteAlignment(segment.p_align), where, markers);
    }
    return markers;
}

}  // namespace zorhost
