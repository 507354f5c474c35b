// crafted_files.h - module files made byte by byte for the readers' tests
// and fuzzer seeds: small well-formed ELF and PE modules of either class and
// byte order, and the hostile files an attacker would hand the host, each
// generated here rather than kept as a binary; and an editor of a built
// module's bytes.
#ifndef TEMBRAX_TESTS_SUPPORT_CRAFTED_FILES_H
#define TEMBRAX_TESTS_SUPPORT_CRAFTED_FILES_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <elf.h>
#include <link.h>
#endif

#include "module_file.h"

namespace tembrax::testing {

using FileBytes = std::vector<unsigned char>;

// The class and byte order of the programs of this build.
constexpr int kNativeBits = sizeof(void*) * 8;

// ---- ELF ---------------------------------------------------------------------

struct ElfSymbol {
    std::string name;
    bool defined;
};

// A shared object with one PT_LOAD segment over the whole file (addresses
// equal offsets), a dynamic section, a DT_HASH table, one relocation a
// symbol, and its markers as notes in one SHT_NOTE section.
struct ElfLayout {
    int bits = kNativeBits;
    bool bigEndian = false;
    std::vector<std::string> needed = {"libkw.so", "libzor.so"};
    std::vector<ElfSymbol> symbols = {{"zorFunction", true}, {"kwGetM", false}};
    std::vector<zorhost::Marker> markers = {{100, 1033, "Quobel R11 native"}, {101, 1033, "not inlined"}};
    // Hostile shapes: this many DT_NEEDED entries all naming one string of
    // sharedNameLength bytes (instead of needed); this many SHT_NOTE
    // headers over the one note section.
    std::uint32_t sharedNeeded = 0;
    std::uint32_t sharedNameLength = 0;
    std::uint32_t noteSections = 1;
    std::uint32_t noteType = 1;  // 1: markers; any other: notes the reader steps over
    // Damage: entries put in before DT_NULL, which a loader takes over the
    // made ones of the same tag; and DT_HASH words in place of the made ones.
    std::vector<std::pair<std::int64_t, std::uint64_t>> extraDynamic;
    std::vector<std::uint32_t> hash;
};

FileBytes elfFile(const ElfLayout& layout);

// ---- PE ----------------------------------------------------------------------

struct PeImport {
    std::string dll;
    std::vector<std::string> functions;
};

// A DLL with one section holding an export directory, import descriptors
// and a string table resource.
struct PeLayout {
    int bits = kNativeBits;
    std::vector<std::string> exports = {"zorFunction"};
    std::vector<PeImport> imports = {{"libkw.dll", {"kwGetM", "kwGetN"}}, {"libzor.dll", {"zorErrMsgTxt"}}};
    std::vector<zorhost::Marker> markers = {{100, 1033, "Quobel R11 native"}, {101, 1033, "not inlined"}};
    // Hostile shapes: this many more import descriptors, all sharing the
    // first one's lookup table, grown to sharedThunks entries; this many
    // sections in all, mapped at rising addresses onto the same file bytes;
    // a resource language entry that leads back to the root table.
    std::uint32_t sharedDescriptors = 0;
    std::uint32_t sharedThunks = 0;
    std::uint32_t sections = 1;
    bool resourceLoop = false;
    // The export forwarded to this ("OTHER.name") rather than defined.
    std::string forwardedTo;
};

FileBytes peFile(const PeLayout& layout);

// ---- The hostile files -------------------------------------------------------

// One crafted file and what the host must say of it. A sparse file is
// bytes, then a hole up to size.
struct HostileFile {
    std::string name;
    FileBytes bytes;
    std::uint64_t size = 0;  // 0: bytes.size()
    // A part of the message the host must give; empty when the file is
    // sound and must read (and load) as its bytes say.
    std::string message;
    // Damage that shows only once the module is loaded: reading its markers
    // succeeds.
    bool markersRead = false;
};

// The ELF files for a host of this build's class, built from scratch or
// from the built module file's bytes.
std::vector<HostileFile> hostileElfFiles(const FileBytes& builtModule);
// The PE files, of the given class; builtModule may be empty.
std::vector<HostileFile> hostilePeFiles(int bits, const FileBytes& builtModule);

FileBytes bytesOfFile(const std::string& path);

#if !defined(_WIN32)
// A module file's bytes, edited in place: the built module, or a library.
// The places the edits aim at are found through <elf.h>, apart from the
// reader under test, in the native class and byte order.
class BuiltModule {
public:
    explicit BuiltModule(FileBytes bytes) : bytes(std::move(bytes)) {}

    template <class T>
    T get(std::uint64_t at) const {
        T value;
        std::memcpy(&value, bytes.data() + at, sizeof value);
        return value;
    }
    template <class T>
    void put(std::uint64_t at, T value) {
        std::memcpy(bytes.data() + at, &value, sizeof value);
    }

    // The file offset of the address, through the PT_LOAD segments.
    std::uint64_t offsetOf(std::uint64_t address) const {
        const auto h = get<ElfW(Ehdr)>(0);
        for (unsigned i = 0; i < h.e_phnum; ++i) {
            const auto p = get<ElfW(Phdr)>(h.e_phoff + i * sizeof(ElfW(Phdr)));
            if (p.p_type == PT_LOAD && address >= p.p_vaddr && address - p.p_vaddr < p.p_filesz)
                return p.p_offset + (address - p.p_vaddr);
        }
        throw std::runtime_error("address not in the module");
    }
    // The offset of the nth dynamic entry with this tag.
    std::uint64_t dynamicEntry(std::int64_t tag, int nth = 0) const {
        const auto dynamic = get<ElfW(Phdr)>(segmentHeader(PT_DYNAMIC));
        const std::uint64_t end = dynamic.p_offset + dynamic.p_filesz;
        for (std::uint64_t at = dynamic.p_offset; at < end; at += sizeof(ElfW(Dyn)))
            if (get<ElfW(Dyn)>(at).d_tag == tag && nth-- == 0) return at;
        throw std::runtime_error("no such dynamic entry");
    }
    std::uint64_t dynamicAddress() const {
        const auto h = get<ElfW(Ehdr)>(0);
        for (unsigned i = 0; i < h.e_phnum; ++i) {
            const auto p = get<ElfW(Phdr)>(h.e_phoff + i * sizeof(ElfW(Phdr)));
            if (p.p_type == PT_DYNAMIC) return p.p_vaddr;
        }
        throw std::runtime_error("no dynamic segment");
    }
    std::uint64_t value(std::int64_t tag) const { return get<ElfW(Dyn)>(dynamicEntry(tag)).d_un.d_val; }
    // A dynamic entry more, in the room the linker leaves after the DT_NULL
    // that ends the section; the loader takes it over an earlier one of its
    // tag.
    void append(std::int64_t tag, std::uint64_t v) {
        const std::uint64_t end = dynamicEntry(DT_NULL);
        if (get<ElfW(Dyn)>(end + sizeof(ElfW(Dyn))).d_tag != DT_NULL)
            throw std::runtime_error("no room for another dynamic entry");
        using Value = decltype(ElfW(Dyn){}.d_un.d_val);
        put<decltype(ElfW(Dyn){}.d_tag)>(end, static_cast<decltype(ElfW(Dyn){}.d_tag)>(tag));
        put<Value>(end + offsetof(ElfW(Dyn), d_un), static_cast<Value>(v));
    }
    // The offset of the first relocation the PLT's table makes.
    std::uint64_t firstPltRelocation() const { return offsetOf(value(DT_JMPREL)); }
    // Turns the PLT's first relocation into one of the given type, to
    // target (the addend, or for REL the word written over); returns the
    // place it writes to.
    std::uint64_t retypeFirstPltRelocation(std::uint64_t type, std::uint64_t target) {
        const std::uint64_t at = firstPltRelocation();
        const unsigned shift = sizeof(ElfW(Addr)) == 8 ? 32 : 8;
        const std::uint64_t info = get<ElfW(Addr)>(at + offsetof(ElfW(Rel), r_info));
        put(at + offsetof(ElfW(Rel), r_info), static_cast<ElfW(Addr)>(info >> shift << shift | type));
        const std::uint64_t place = get<ElfW(Addr)>(at);
        if (value(DT_PLTREL) == DT_RELA)
            put(at + offsetof(ElfW(Rela), r_addend), static_cast<ElfW(Addr)>(target));
        else
            put(offsetOf(place), static_cast<ElfW(Addr)>(target));
        return place;
    }
    // The PLT's first relocation turned into one by the image's base alone.
    std::uint64_t relocateByBase(std::uint64_t target) {
#if defined(__x86_64__)
        return retypeFirstPltRelocation(R_X86_64_RELATIVE, target);
#elif defined(__i386__)
        return retypeFirstPltRelocation(R_386_RELATIVE, target);
#else
        return retypeFirstPltRelocation(R_AARCH64_RELATIVE, target);
#endif
    }
    // The address the file offset is loaded at, through the PT_LOAD
    // segments.
    std::uint64_t addressOf(std::uint64_t offset) const {
        const auto h = get<ElfW(Ehdr)>(0);
        for (unsigned i = 0; i < h.e_phnum; ++i) {
            const auto p = get<ElfW(Phdr)>(h.e_phoff + i * sizeof(ElfW(Phdr)));
            if (p.p_type == PT_LOAD && offset >= p.p_offset && offset - p.p_offset < p.p_filesz)
                return p.p_vaddr + (offset - p.p_offset);
        }
        throw std::runtime_error("offset not loaded");
    }
    // The file offset of size bytes of room after the DT_NULL that ends the
    // dynamic section, in the linker's spare entries.
    std::uint64_t roomAfterDynamic(std::uint64_t size) const {
        const auto dynamic = get<ElfW(Phdr)>(segmentHeader(PT_DYNAMIC));
        const std::uint64_t at = dynamicEntry(DT_NULL) + sizeof(ElfW(Dyn));
        if (at + size > dynamic.p_offset + dynamic.p_filesz)
            throw std::runtime_error("no room after the dynamic section");
        return at;
    }
    // A DT_VERNEED table of one entry, for the library named at fileName
    // in DT_STRTAB, in the room after the dynamic section (16 bytes: the
    // spare entries of a 32-bit module hold no more). Its Elf_Verneed
    // (version 1, one version, no next) is its Elf_Vernaux too (vn_aux 0):
    // version index 0, the empty name, no next.
    void needVersion(std::uint32_t fileName) {
        append(DT_VERNEED, 0);
        const std::uint64_t at = roomAfterDynamic(16);
        setValue(DT_VERNEED, addressOf(at));
        put<std::uint16_t>(at, 1);
        put<std::uint16_t>(at + 2, 1);
        put<std::uint32_t>(at + 4, fileName);
    }
    // The string at offset in DT_STRTAB replaced by text, which may be no
    // longer.
    void renameString(std::uint64_t offset, std::string_view text) {
        const std::uint64_t at = offsetOf(value(DT_STRTAB)) + offset;
        const std::size_t length = std::strlen(reinterpret_cast<const char*>(bytes.data() + at));
        if (text.size() > length) throw std::runtime_error("no room for the new name");
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + length), 0);
        std::memcpy(bytes.data() + at, text.data(), text.size());
    }
    // The offset of the defined dynamic symbol of this name.
    std::uint64_t symbol(const std::string& name) const {
        const std::uint64_t strings = offsetOf(value(DT_STRTAB));
        for (std::uint64_t at = offsetOf(value(DT_SYMTAB)); at + sizeof(ElfW(Sym)) <= strings;
             at += sizeof(ElfW(Sym))) {
            const auto sym = get<ElfW(Sym)>(at);
            if (sym.st_shndx != SHN_UNDEF &&
                name == reinterpret_cast<const char*>(bytes.data() + strings + sym.st_name))
                return at;
        }
        throw std::runtime_error("no symbol " + name);
    }
    void setValue(std::int64_t tag, std::uint64_t v) {
        using Value = decltype(ElfW(Dyn){}.d_un.d_val);
        put<Value>(dynamicEntry(tag) + offsetof(ElfW(Dyn), d_un), static_cast<Value>(v));
    }

    ElfW(Ehdr) header() const { return get<ElfW(Ehdr)>(0); }
    ElfW(Phdr) segment(std::uint32_t type) const { return get<ElfW(Phdr)>(segmentHeader(type)); }
    // The offset of the program header of the last PT_LOAD segment (in
    // every build, the writable one), or of the first (or last) with these
    // flags and without those.
    std::uint64_t lastLoadHeader() const {
        const auto h = header();
        std::uint64_t found = 0;
        for (unsigned i = 0; i < h.e_phnum; ++i) {
            const std::uint64_t at = h.e_phoff + i * sizeof(ElfW(Phdr));
            if (get<ElfW(Phdr)>(at).p_type == PT_LOAD) found = at;
        }
        if (found == 0) throw std::runtime_error("no PT_LOAD segment");
        return found;
    }
    std::uint64_t loadHeaderWith(std::uint32_t flags, std::uint32_t without = 0, bool last = false) const {
        const auto h = header();
        std::uint64_t found = 0;
        for (unsigned i = 0; i < h.e_phnum; ++i) {
            const std::uint64_t at = h.e_phoff + i * sizeof(ElfW(Phdr));
            const auto p = get<ElfW(Phdr)>(at);
            if (p.p_type != PT_LOAD || (p.p_flags & flags) != flags || (p.p_flags & without) != 0) continue;
            found = at;
            if (!last) break;
        }
        if (found == 0) throw std::runtime_error("no PT_LOAD segment of those flags");
        return found;
    }
    // The offset of a program header that loading does without (that of
    // PT_GNU_EH_FRAME, there for unwinders), after every PT_LOAD's: room
    // for a segment more.
    std::uint64_t spareSegmentHeader() const {
        const std::uint64_t at = segmentHeader(PT_GNU_EH_FRAME);
        if (at < lastLoadHeader()) throw std::runtime_error("PT_GNU_EH_FRAME comes before a PT_LOAD");
        return at;
    }
    // The offset of the program header of this type.
    std::uint64_t segmentHeader(std::uint32_t type) const {
        const auto h = header();
        for (unsigned i = 0; i < h.e_phnum; ++i) {
            const std::uint64_t at = h.e_phoff + i * sizeof(ElfW(Phdr));
            if (get<ElfW(Phdr)>(at).p_type == type) return at;
        }
        throw std::runtime_error("no such segment");
    }
    // The offset of the first section header of this type.
    std::uint64_t sectionHeader(std::uint32_t type) const {
        const auto h = header();
        for (unsigned i = 0; i < h.e_shnum; ++i) {
            const std::uint64_t at = h.e_shoff + i * sizeof(ElfW(Shdr));
            if (get<ElfW(Shdr)>(at).sh_type == type) return at;
        }
        throw std::runtime_error("no such section");
    }
    bool hasSection(std::uint32_t type) const {
        try {
            sectionHeader(type);
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }
    ElfW(Shdr) section(std::uint32_t type) const { return get<ElfW(Shdr)>(sectionHeader(type)); }
    ElfW(Shdr) dynsymNames() const {
        return get<ElfW(Shdr)>(header().e_shoff + section(SHT_DYNSYM).sh_link * sizeof(ElfW(Shdr)));
    }

    // The first marker note: its header, then "Quobel\0\0", then its desc.
    std::uint64_t firstMarkerNote() const {
        static const char owner[] = "Quobel";
        const auto found = std::search(bytes.begin(), bytes.end(), owner, owner + sizeof owner);
        if (found == bytes.end()) throw std::runtime_error("no marker note");
        return static_cast<std::uint64_t>(found - bytes.begin()) - 12;
    }
    std::uint64_t firstMarkerText() const { return firstMarkerNote() + 12 + 8 + 8; }
    std::uint64_t markerSectionHeader() const {
        const auto h = header();
        for (unsigned i = 0; i < h.e_shnum; ++i) {
            const std::uint64_t at = h.e_shoff + i * sizeof(ElfW(Shdr));
            if (get<ElfW(Shdr)>(at).sh_offset == firstMarkerNote()) return at;
        }
        throw std::runtime_error("no marker section");
    }

    // The length below which the file cannot be whole: the end of its
    // header tables and of every loaded segment's bytes.
    std::uint64_t headersEnd() const {
        const auto h = header();
        std::uint64_t end = std::max<std::uint64_t>(h.e_phoff + h.e_phnum * sizeof(ElfW(Phdr)),
                                                    h.e_shoff + h.e_shnum * sizeof(ElfW(Shdr)));
        for (unsigned i = 0; i < h.e_phnum; ++i) {
            const auto segment = get<ElfW(Phdr)>(h.e_phoff + i * sizeof(ElfW(Phdr)));
            if (segment.p_type == PT_LOAD)
                end = std::max<std::uint64_t>(end, segment.p_offset + segment.p_filesz);
        }
        return end;
    }

    FileBytes bytes;
};

// One note laid out the way a linker does: the description and the next
// note start at multiples of align from the note's own start. Native byte
// order.
FileBytes note(std::string_view owner, std::uint32_t type, std::string_view desc, std::uint64_t align);
// A marker's note description: id, language, then the text and its NUL.
std::string markerDescription(const zorhost::Marker& marker);
#endif

}  // namespace tembrax::testing

#endif  // TEMBRAX_TESTS_SUPPORT_CRAFTED_FILES_H
