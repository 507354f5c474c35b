// crafted_files.h - module files made byte by byte for the readers' tests
// and fuzzer seeds: small well-formed ELF and PE modules of either class and
// byte order, and the hostile files an attacker would hand the host, each
// generated here rather than kept as a binary.
#ifndef TEMBRAX_TESTS_SUPPORT_CRAFTED_FILES_H
#define TEMBRAX_TESTS_SUPPORT_CRAFTED_FILES_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace tembrax::testing

#endif  // TEMBRAX_TESTS_SUPPORT_CRAFTED_FILES_H
