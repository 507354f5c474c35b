// elf_format.h - the ELF file format as the readers of this directory see
// it: the headers and table entries of both classes (ELF32, ELF64) read into
// one shape, in the file's byte order, and the notes that hold a module's
// markers, the same in a file and in a loaded image. Not part of the
// loader's interface.
#ifndef ZORHOST_ELF_FORMAT_H
#define ZORHOST_ELF_FORMAT_H

#include <elf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>

#include "module_file.h"

namespace zorhost::elf {

// ---- The two classes, read into one shape ----------------------------------

struct Header {
    std::uint16_t machine;
    std::uint64_t phoff, shoff;
    std::uint16_t phentsize, phnum, shentsize, shnum;
};
struct Segment {
    std::uint32_t type, flags;
    std::uint64_t offset, vaddr, filesz, memsz, align;
    // The end of the addresses it maps: the file part is mapped whole even
    // where p_memsz says less.
    std::uint64_t mapped() const { return std::max(filesz, memsz); }
    // As an AddressMap part.
    std::uint64_t start() const { return vaddr; }
    std::uint64_t length() const { return mapped(); }
};
struct Section {
    std::uint32_t type, link;
    std::uint64_t offset, size, addralign;
};
struct Dynamic {
    std::int64_t tag;
    std::uint64_t value;
};
struct Symbol {
    std::uint32_t name;
    unsigned char info;
    std::uint16_t shndx;
    std::uint64_t value;
};
struct Relocation {
    std::uint64_t offset, symbol, type;
    std::uint64_t addend;  // RELA entries only
};

#define ELF_FIELD(Type, member) d.get<decltype(Type::member)>(at + offsetof(Type, member))

template <class Ehdr, class Phdr, class Shdr, class Dyn, class Sym, class Rel, class Rela,
          unsigned kSymbolShift>
struct ElfClassOf {
    static Header header(const Decoder& d, const unsigned char* at) {
        return {ELF_FIELD(Ehdr, e_machine), ELF_FIELD(Ehdr, e_phoff), ELF_FIELD(Ehdr, e_shoff),
                ELF_FIELD(Ehdr, e_phentsize),
                ELF_FIELD(Ehdr, e_phnum), ELF_FIELD(Ehdr, e_shentsize), ELF_FIELD(Ehdr, e_shnum)};
    }
    static Segment segment(const Decoder& d, const unsigned char* at) {
        return {ELF_FIELD(Phdr, p_type),   ELF_FIELD(Phdr, p_flags), ELF_FIELD(Phdr, p_offset),
                ELF_FIELD(Phdr, p_vaddr),  ELF_FIELD(Phdr, p_filesz), ELF_FIELD(Phdr, p_memsz),
                ELF_FIELD(Phdr, p_align)};
    }
    static Section section(const Decoder& d, const unsigned char* at) {
        return {ELF_FIELD(Shdr, sh_type), ELF_FIELD(Shdr, sh_link), ELF_FIELD(Shdr, sh_offset),
                ELF_FIELD(Shdr, sh_size), ELF_FIELD(Shdr, sh_addralign)};
    }
    static Dynamic dynamic(const Decoder& d, const unsigned char* at) {
        return {ELF_FIELD(Dyn, d_tag), d.get<std::remove_cvref_t<decltype(std::declval<Dyn>().d_un.d_val)>>(at + offsetof(Dyn, d_un))};
    }
    static Symbol symbol(const Decoder& d, const unsigned char* at) {
        return {ELF_FIELD(Sym, st_name), ELF_FIELD(Sym, st_info), ELF_FIELD(Sym, st_shndx),
                ELF_FIELD(Sym, st_value)};
    }
    // REL and RELA entries start alike; RELA's go on with an addend.
    static Relocation relocation(const Decoder& d, const unsigned char* at, bool rela) {
        const std::uint64_t info = ELF_FIELD(Rel, r_info);
        const std::uint64_t typeMask = (std::uint64_t{1} << kSymbolShift) - 1;
        const std::uint64_t addend = rela ? static_cast<std::uint64_t>(ELF_FIELD(Rela, r_addend)) : 0;
        return {ELF_FIELD(Rel, r_offset), info >> kSymbolShift, info & typeMask, addend};
    }
};

#undef ELF_FIELD

// What differs between ELF32 and ELF64: sizes, and where each field sits.
struct ElfClass {
    int bits;
    std::uint64_t ehdr, phdr, shdr, dyn, sym, rel, rela, word;
    Header (*header)(const Decoder&, const unsigned char*);
    Segment (*segment)(const Decoder&, const unsigned char*);
    Section (*section)(const Decoder&, const unsigned char*);
    Dynamic (*dynamic)(const Decoder&, const unsigned char*);
    Symbol (*symbol)(const Decoder&, const unsigned char*);
    Relocation (*relocation)(const Decoder&, const unsigned char*, bool rela);
};

template <int kBits, class C, class Ehdr, class Phdr, class Shdr, class Dyn, class Sym, class Rel,
          class Rela, class Word>
constexpr ElfClass classOf() {
    return {kBits,      sizeof(Ehdr),  sizeof(Phdr),  sizeof(Shdr),  sizeof(Dyn),
            sizeof(Sym), sizeof(Rel),  sizeof(Rela),  sizeof(Word),  &C::header,
            &C::segment, &C::section,  &C::dynamic,   &C::symbol,    &C::relocation};
}

using Elf32Fields = ElfClassOf<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Dyn, Elf32_Sym, Elf32_Rel,
                               Elf32_Rela, 8>;
using Elf64Fields = ElfClassOf<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr, Elf64_Dyn, Elf64_Sym, Elf64_Rel,
                               Elf64_Rela, 32>;
constexpr ElfClass kElf32 = classOf<32, Elf32Fields, Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Dyn,
                                    Elf32_Sym, Elf32_Rel, Elf32_Rela, Elf32_Addr>();
constexpr ElfClass kElf64 = classOf<64, Elf64Fields, Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr, Elf64_Dyn,
                                    Elf64_Sym, Elf64_Rel, Elf64_Rela, Elf64_Addr>();

// ---- The machines the host runs on ----------------------------------------

// What the loader of each does with relocations. It applies one kind of
// table alone, asserting that DT_PLTREL names it and skipping the other.
struct Machine {
    std::uint16_t id;  // e_machine
    std::int64_t relocationTable;  // DT_RELA or DT_REL
    std::uint64_t relative;  // R_*_RELATIVE: the image's base plus an addend
    std::uint64_t indirect;  // R_*_IRELATIVE: what a resolver in the image returns
    std::uint64_t copy;      // R_*_COPY: a whole object copied from another library
    // The relocations of thread-local storage, as ranges of types; {1, 0}
    // is none.
    std::pair<std::uint64_t, std::uint64_t> threadLocal[3];

    bool isThreadLocal(std::uint64_t type) const {
        return std::any_of(std::begin(threadLocal), std::end(threadLocal),
                           [&](const auto& range) { return type >= range.first && type <= range.second; });
    }
};

constexpr Machine kMachines[] = {
    {EM_X86_64, DT_RELA, R_X86_64_RELATIVE, R_X86_64_IRELATIVE, R_X86_64_COPY,
     {{R_X86_64_DTPMOD64, R_X86_64_TPOFF32}, {R_X86_64_GOTPC32_TLSDESC, R_X86_64_TLSDESC}, {1, 0}}},
    {EM_386, DT_REL, R_386_RELATIVE, R_386_IRELATIVE, R_386_COPY,
     {{R_386_TLS_TPOFF, R_386_TLS_LDM}, {R_386_TLS_GD_32, R_386_TLS_TPOFF32}, {R_386_TLS_GOTDESC, R_386_TLS_DESC}}},
    {EM_AARCH64, DT_RELA, R_AARCH64_RELATIVE, R_AARCH64_IRELATIVE, R_AARCH64_COPY,
     {{R_AARCH64_TLS_DTPMOD, R_AARCH64_TLSDESC}, {1, 0}, {1, 0}}},
};

// The machine of that e_machine, or null for one the host does not run on.
inline const Machine* machineOf(std::uint16_t id) {
    const auto found = std::find_if(std::begin(kMachines), std::end(kMachines),
                                    [&](const Machine& m) { return m.id == id; });
    return found == std::end(kMachines) ? nullptr : found;
}

// ---- Notes, shared by the file and the loaded image ----------------------

constexpr std::uint32_t kStringTableNote = 1;
constexpr std::string_view kMarkerOwner{"Quobel\0", 7};
constexpr std::uint64_t kNoteHeaderSize = 12;
constexpr std::uint64_t kMarkerPrefixSize = 8;  // id, language

inline std::uint64_t padded(std::uint64_t size, std::uint64_t align) {
    return (size + align - 1) & ~(align - 1);
}

// Notes in an 8-aligned section or segment are padded to 8 (the GNU property
// notes are); all others to 4.
inline std::uint64_t noteAlignment(std::uint64_t sectionAlign) { return sectionAlign == 8 ? 8 : 4; }

// Calls found(id, language, text) for each marker among the notes in bytes,
// or fail(reason) for notes that do not hold together. Notes of other
// owners are stepped over, but their framing must hold, or there is no
// telling where the next note starts.
template <class Found, class Fail>
void forEachMarker(Bytes notes, std::uint64_t align, const Decoder& d, Found found, Fail fail) {
    std::uint64_t at = 0;
    while (at < notes.size()) {
        if (notes.size() - at < kNoteHeaderSize) fail("malformed note: header cut short");
        const auto nameSize = d.get<std::uint32_t>(notes, at);
        const auto descSize = d.get<std::uint32_t>(notes, at + 4);
        const auto type = d.get<std::uint32_t>(notes, at + 8);
        const Bytes note = notes.subspan(at);

        // Padding aligns the description and the next note to the note's
        // start, not the name and description lengths: with 8-byte notes
        // a 4-byte name needs none.
        const std::uint64_t descAt = padded(kNoteHeaderSize + nameSize, align);
        if (descAt > note.size()) fail("malformed note: name runs past the end");
        if (descSize > note.size() - descAt) fail("malformed note: description runs past the end");
        const Bytes name = note.subspan(kNoteHeaderSize, nameSize);
        const Bytes desc = note.subspan(descAt, descSize);
        // The last note's padding may be left off at the very end.
        at += std::min<std::uint64_t>(padded(descAt + descSize, align), note.size());

        const std::string_view owner(reinterpret_cast<const char*>(name.data()), name.size());
        if (owner != kMarkerOwner || type != kStringTableNote) continue;

        if (desc.size() <= kMarkerPrefixSize) fail("malformed note: marker has no text");
        if (desc.back() != 0) fail("malformed note: marker text is not NUL-terminated");
        const std::string_view text(reinterpret_cast<const char*>(desc.data()) + kMarkerPrefixSize,
                                    desc.size() - kMarkerPrefixSize - 1);
        if (text.find('\0') != std::string_view::npos) fail("malformed note: marker text holds a NUL");
        found(d.get<std::uint32_t>(desc, 0), d.get<std::uint32_t>(desc, 4), text);
    }
}

}  // namespace zorhost::elf

#endif  // ZORHOST_ELF_FORMAT_H
