// module_file_seeds.cpp - writes the module file fuzzer's seeds:
//   - the module files named on the command line, as they are;
//   - small modules from the test support's generators: ELF of both classes
//     and byte orders, PE32 and PE32+, and small forms of the shapes an
//     attacker would use (names shared by many entries, headers repeated
//     over one table, wild hash and relocation tables, a resource loop);
//   - damaged copies of each: one header or table field at a time set to 0,
//     to one past its value, to the file's size, to 2^31 and to all ones;
//   - the hostile files the tests make from an ELF module of this build's
//     class, each in the form the test hands the host (sparse ones left
//     out).
// The fields are the ones the readers follow: the ELF header, program
// headers, dynamic entries, hash table heads, the first note and the
// section headers of tables; the PE headers, data directories, section
// table, and the heads of the export, import, resource and TLS directories.
//
//   module_file_seeds OUTDIR [MODULE_FILE...]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/crafted/crafted_files.h"

namespace {

using tembrax::testing::elfFile;
using tembrax::testing::ElfLayout;
using tembrax::testing::FileBytes;
using tembrax::testing::peFile;
using tembrax::testing::PeLayout;

// A field of a file: where it is and how wide, in the file's byte order.
struct Field {
    std::string name;
    std::uint64_t at;
    unsigned width;
};

// Reading and writing fields of one file; reads past the end give 0.
class Layout {
public:
    Layout(const FileBytes& bytes, bool bigEndian) : bytes_(bytes), big_(bigEndian) {}

    std::uint64_t get(std::uint64_t at, unsigned width) const {
        if (at > bytes_.size() || width > bytes_.size() - at) return 0;
        std::uint64_t value = 0;
        for (unsigned i = 0; i < width; ++i) {
            const unsigned shift = 8 * (big_ ? width - 1 - i : i);
            value |= std::uint64_t(bytes_[at + i]) << shift;
        }
        return value;
    }
    FileBytes with(const Field& field, std::uint64_t value) const {
        FileBytes out = bytes_;
        for (unsigned i = 0; i < field.width; ++i) {
            const unsigned shift = 8 * (big_ ? field.width - 1 - i : i);
            out[field.at + i] = static_cast<unsigned char>(value >> shift);
        }
        return out;
    }
    bool holds(std::uint64_t at, std::uint64_t size) const {
        return at <= bytes_.size() && size <= bytes_.size() - at;
    }

private:
    const FileBytes& bytes_;
    bool big_;
};

// ---- ELF ---------------------------------------------------------------------

constexpr std::uint32_t kPtLoad = 1, kPtDynamic = 2, kPtNote = 4;
constexpr std::int64_t kDtNull = 0, kDtPltRelSz = 2, kDtHash = 4, kDtJmpRel = 23, kDtGnuHash = 0x6ffffef5;
constexpr std::uint32_t kTableSections[] = {3, 5, 6, 7, 11, 0x6ffffff6};  // STRTAB HASH DYNAMIC NOTE DYNSYM GNU_HASH

std::vector<Field> elfFields(const FileBytes& bytes) {
    const bool is64 = bytes[4] == 2;
    const Layout file(bytes, bytes[5] == 2);
    const unsigned w = is64 ? 8 : 4;
    std::vector<Field> fields;
    auto field = [&](const std::string& name, std::uint64_t at, unsigned width) {
        if (file.holds(at, width)) fields.push_back({name, at, width});
    };

    const std::uint64_t sizes = 24 + 3 * w + 4;  // e_ehsize
    const std::uint64_t phoff = file.get(24 + w, w), shoff = file.get(24 + 2 * w, w);
    const std::uint64_t phentsize = file.get(sizes + 2, 2), phnum = file.get(sizes + 4, 2);
    const std::uint64_t shentsize = file.get(sizes + 6, 2), shnum = file.get(sizes + 8, 2);
    field("e_phoff", 24 + w, w);
    field("e_shoff", 24 + 2 * w, w);
    field("e_phentsize", sizes + 2, 2);
    field("e_phnum", sizes + 4, 2);
    field("e_shentsize", sizes + 6, 2);
    field("e_shnum", sizes + 8, 2);
    field("e_shstrndx", sizes + 10, 2);

    // Program headers, and the loaded segments that place addresses.
    struct Segment {
        std::uint64_t offset, address, size;
    };
    std::vector<Segment> loads;
    std::uint64_t dynamicAt = 0, dynamicSize = 0, noteAt = 0;
    for (std::uint64_t k = 0; k < phnum && k < 64; ++k) {
        const std::uint64_t at = phoff + k * phentsize;
        const std::string p = "phdr" + std::to_string(k) + ".";
        const std::uint64_t offsetAt = at + (is64 ? 8 : 4), addressAt = offsetAt + w;
        const std::uint64_t fileSizeAt = at + (is64 ? 32 : 16), memorySizeAt = fileSizeAt + w;
        field(p + "p_type", at, 4);
        field(p + "p_offset", offsetAt, w);
        field(p + "p_vaddr", addressAt, w);
        field(p + "p_filesz", fileSizeAt, w);
        field(p + "p_memsz", memorySizeAt, w);
        const std::uint64_t type = file.get(at, 4), offset = file.get(offsetAt, w);
        if (type == kPtLoad) loads.push_back({offset, file.get(addressAt, w), file.get(fileSizeAt, w)});
        if (type == kPtDynamic) dynamicAt = offset, dynamicSize = file.get(fileSizeAt, w);
        if (type == kPtNote && noteAt == 0) noteAt = offset;
    }
    auto offsetOf = [&](std::uint64_t address) -> std::uint64_t {
        for (const Segment& s : loads)
            if (address >= s.address && address - s.address < s.size) return s.offset + (address - s.address);
        return UINT64_MAX;
    };

    // Dynamic entries: every tag (0 ends the section there, one more is
    // another tag, the rest are tags no loader knows) and every value, and
    // the heads of the hash tables.
    for (std::uint64_t k = 0; k < dynamicSize / (2 * w) && k < 64; ++k) {
        const std::uint64_t at = dynamicAt + 2 * w * k;
        const std::uint64_t tag = file.get(at, w);
        if (tag == kDtNull) break;
        field("dyn" + std::to_string(k) + ".d_tag", at, w);
        field("dyn" + std::to_string(k) + ".d_val", at + w, w);
        const std::uint64_t table = offsetOf(file.get(at + w, w));
        if (tag == kDtHash) {
            field("hash.nbucket", table, 4);
            field("hash.nchain", table + 4, 4);
        }
        if (tag == kDtGnuHash)
            for (unsigned word = 0; word < 4; ++word) field("gnu_hash.word" + std::to_string(word), table + 4 * word, 4);
    }
    if (noteAt != 0) {
        field("note.n_namesz", noteAt, 4);
        field("note.n_descsz", noteAt + 4, 4);
    }

    // Section headers of the tables.
    for (std::uint64_t k = 0; k < shnum && k < 256; ++k) {
        const std::uint64_t at = shoff + k * shentsize;
        const std::uint64_t type = file.get(at + 4, 4);
        bool table = false;
        for (std::uint32_t t : kTableSections) table = table || type == t;
        if (!table) continue;
        const std::string s = "shdr" + std::to_string(k) + ".";
        const std::uint64_t offsetAt = at + (is64 ? 24 : 16);
        field(s + "sh_offset", offsetAt, w);
        field(s + "sh_size", offsetAt + w, w);
    }
    return fields;
}

// ---- PE ----------------------------------------------------------------------

std::vector<Field> peFields(const FileBytes& bytes) {
    const Layout file(bytes, false);
    std::vector<Field> fields;
    auto field = [&](const std::string& name, std::uint64_t at, unsigned width) {
        if (file.holds(at, width)) fields.push_back({name, at, width});
    };
    field("e_lfanew", 0x3c, 4);
    const std::uint64_t coff = file.get(0x3c, 4) + 4;
    if (file.get(coff - 4, 4) != 0x4550) return fields;  // "PE\0\0"
    field("NumberOfSections", coff + 2, 2);
    field("SizeOfOptionalHeader", coff + 16, 2);
    const std::uint64_t optional = coff + 20;
    const bool is64 = file.get(optional, 2) == 0x20b;
    field("Magic", optional, 2);
    field("AddressOfEntryPoint", optional + 16, 4);
    field("SizeOfImage", optional + 56, 4);
    field("SizeOfHeaders", optional + 60, 4);
    const std::uint64_t directoryCountAt = optional + (is64 ? 108 : 92);
    field("NumberOfRvaAndSizes", directoryCountAt, 4);
    const std::uint64_t directories = directoryCountAt + 4;
    const std::uint64_t directoryCount = std::min<std::uint64_t>(file.get(directoryCountAt, 4), 16);
    for (std::uint64_t d = 0; d < directoryCount; ++d) {
        field("directory" + std::to_string(d) + ".rva", directories + 8 * d, 4);
        field("directory" + std::to_string(d) + ".size", directories + 8 * d + 4, 4);
    }

    struct Section {
        std::uint64_t address, size, offset;
    };
    std::vector<Section> sections;
    const std::uint64_t table = optional + file.get(coff + 16, 2);
    for (std::uint64_t k = 0; k < file.get(coff + 2, 2) && k < 64; ++k) {
        const std::uint64_t at = table + 40 * k;
        const std::string s = "section" + std::to_string(k) + ".";
        field(s + "VirtualSize", at + 8, 4);
        field(s + "VirtualAddress", at + 12, 4);
        field(s + "SizeOfRawData", at + 16, 4);
        field(s + "PointerToRawData", at + 20, 4);
        sections.push_back({file.get(at + 12, 4), std::max(file.get(at + 8, 4), file.get(at + 16, 4)),
                            file.get(at + 20, 4)});
    }
    auto offsetOf = [&](std::uint64_t rva) -> std::uint64_t {
        for (const Section& s : sections)
            if (rva >= s.address && rva - s.address < s.size) return s.offset + (rva - s.address);
        return UINT64_MAX;
    };
    auto directory = [&](std::uint64_t d) {
        return d < directoryCount ? offsetOf(file.get(directories + 8 * d, 4)) : UINT64_MAX;
    };

    const std::uint64_t exports = directory(0);
    field("export.Name", exports + 12, 4);
    field("export.NumberOfFunctions", exports + 20, 4);
    field("export.NumberOfNames", exports + 24, 4);
    field("export.AddressOfFunctions", exports + 28, 4);
    field("export.AddressOfNames", exports + 32, 4);
    field("export.AddressOfNameOrdinals", exports + 36, 4);
    const std::uint64_t imports = directory(1);
    for (std::uint64_t k = 0; k < 4 && file.holds(imports + 20 * k, 20) && file.get(imports + 20 * k + 12, 4) != 0; ++k) {
        const std::string i = "import" + std::to_string(k) + ".";
        field(i + "OriginalFirstThunk", imports + 20 * k, 4);
        field(i + "Name", imports + 20 * k + 12, 4);
        field(i + "FirstThunk", imports + 20 * k + 16, 4);
    }
    const std::uint64_t resources = directory(2);
    field("resource.NumberOfNamedEntries", resources + 12, 2);
    field("resource.NumberOfIdEntries", resources + 14, 2);
    field("resource.entry0.Id", resources + 16, 4);
    field("resource.entry0.OffsetToData", resources + 20, 4);
    const std::uint64_t tls = directory(9);
    field("tls.AddressOfCallBacks", tls + (is64 ? 24 : 12), is64 ? 8 : 4);
    return fields;
}

// ---- Writing -----------------------------------------------------------------

// The hostile files of many names or notes run to a megabyte; smaller
// forms of those shapes are among the seeds already.
constexpr std::size_t kLargestHostileSeed = std::size_t{256} << 10;

void write(const std::filesystem::path& path, const FileBytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "module_file_seeds: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// The file, and a damaged copy for each field and each edge value.
int writeWithDamage(const std::filesystem::path& dir, const std::string& name, const FileBytes& bytes) {
    write(dir / name, bytes);
    const bool elf = bytes.size() >= 6 && bytes[0] == 0x7f && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F';
    const bool pe = bytes.size() >= 0x40 && bytes[0] == 'M' && bytes[1] == 'Z';
    if (!elf && !pe) return 1;
    const Layout file(bytes, elf && bytes[5] == 2);
    int written = 1;
    for (const Field& field : elf ? elfFields(bytes) : peFields(bytes)) {
        const std::uint64_t all = field.width == 8 ? UINT64_MAX : (std::uint64_t{1} << 8 * field.width) - 1;
        const std::uint64_t values[] = {0, file.get(field.at, field.width) + 1, bytes.size(), 0x80000000, all};
        for (std::uint64_t k = 0; k < std::size(values); ++k) {
            if (values[k] > all) continue;
            write(dir / (name + "-" + field.name + "-" + std::to_string(k)), file.with(field, values[k]));
            ++written;
        }
    }
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: module_file_seeds OUTDIR [MODULE_FILE...]\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    int written = 0;
    bool hostile = false;
    for (int k = 2; k < argc; ++k) {
        const std::string name = std::filesystem::path(argv[k]).filename().string();
        const FileBytes bytes = tembrax::testing::bytesOfFile(argv[k]);
        written += writeWithDamage(dir, name, bytes);
        const bool nativeElf = bytes.size() > 4 && bytes[0] == 0x7f && bytes[1] == 'E' &&
                               bytes[4] == (tembrax::testing::kNativeBits == 64 ? 2 : 1);
        if (hostile || !nativeElf) continue;
        hostile = true;
        int n = 0;
        try {
            for (const auto& file : tembrax::testing::hostileElfFiles(bytes)) {
                if (file.size != 0 || file.bytes.size() > kLargestHostileSeed) continue;
                write(dir / (name + "-hostile-" + std::to_string(n++)), file.bytes);
            }
        } catch (const std::exception& error) {
            // The edits aim at the standalone module's layout.
            std::fprintf(stderr, "module_file_seeds: no hostile files from %s: %s\n", argv[k], error.what());
        }
        written += n;
    }

    for (int bits : {32, 64}) {
        const std::string b = std::to_string(bits);
        for (bool big : {false, true})
            written += writeWithDamage(dir, "elf" + b + (big ? "be" : "le"), elfFile({.bits = bits, .bigEndian = big}));
        written += writeWithDamage(dir, "pe" + b, peFile({.bits = bits}));

        // Small forms of the hostile shapes, undamaged.
        const std::pair<const char*, ElfLayout> elfShapes[] = {
            {"shared-needed", {.bits = bits, .sharedNeeded = 400, .sharedNameLength = 100}},
            {"repeated-notes", {.bits = bits, .noteSections = 300}},
            {"wild-gnu-hash", {.bits = bits, .extraDynamic = {{kDtGnuHash, 0x7ffffff0}}}},
            {"wild-plt-relocations",
             {.bits = bits, .extraDynamic = {{kDtPltRelSz, std::uint64_t{1} << 32}, {kDtJmpRel, 0x100}}}},
            {"wild-hash", {.bits = bits, .hash = {0xffffffff, 0xffffffff}}},
        };
        for (const auto& [shape, layout] : elfShapes) write(dir / ("elf" + b + "-" + shape), elfFile(layout));
        const std::pair<const char*, PeLayout> peShapes[] = {
            {"shared-thunks", {.bits = bits, .sharedDescriptors = 100, .sharedThunks = 200}},
            {"repeated-sections", {.bits = bits, .sections = 60}},
            {"resource-loop", {.bits = bits, .resourceLoop = true}},
        };
        for (const auto& [shape, layout] : peShapes) write(dir / ("pe" + b + "-" + shape), peFile(layout));
        written += int(std::size(elfShapes) + std::size(peShapes));
    }
    std::printf("module_file_seeds: %d seeds in %s\n", written, dir.c_str());
    return 0;
}
