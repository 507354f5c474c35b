// module_file_test.cpp - the readers on module files made byte by byte.
// Well-formed modules of every class and byte order read back what they
// were made with. Then the hostile files: each is handed to the host
// program, as a child, whose exit, message, wall time and peak memory are
// checked: a clear error (or, for a sound file, its markers and a call's
// result) in under a second and 64 MiB. Last, the built module cut short,
// damaged and edited, read in this process.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pe_file.h"
#include "support/process/child_process.h"
#include "support/crafted/crafted_files.h"
#if !defined(_WIN32)
#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

#include "elf_file.h"
#include "module.h"
#else
#include <process.h>
#include <windows.h>
#endif

namespace {

using namespace tembrax::testing;
using zorhost::Marker;

constexpr double kSecondsAllowed = TEMBRAX_HOSTILE_SECONDS;
constexpr std::uint64_t kBytesAllowed = std::uint64_t{TEMBRAX_HOSTILE_MIB} << 20;

const std::vector<Marker> kMarkers = {{100, 1033, "Quobel R11 native"}, {101, 1033, "not inlined"}};

int processId() {
#if defined(_WIN32)
    return _getpid();
#else
    return getpid();
#endif
}

zorhost::MemorySource inMemory(const FileBytes& bytes) { return zorhost::MemorySource(bytes, "crafted"); }

#if !defined(_WIN32)
TEST(CraftedElf, EveryClassAndByteOrderReadsBack) {
    for (const int bits : {32, 64}) {
        for (const bool big : {false, true}) {
            SCOPED_TRACE(std::to_string(bits) + (big ? "-bit big-endian" : "-bit little-endian"));
            ElfLayout layout;
            layout.bits = bits;
            layout.bigEndian = big;
            const FileBytes bytes = elfFile(layout);
            const zorhost::ElfFacts facts = zorhost::readElfFacts(inMemory(bytes));
            EXPECT_EQ(facts.needed, layout.needed);
            EXPECT_EQ(facts.definedGlobals, std::vector<std::string>{"zorFunction"});
            EXPECT_EQ(facts.imports, std::vector<std::string>{"kwGetM"});
            EXPECT_FALSE(facts.registersInitialisers);
            EXPECT_EQ(facts.markers, kMarkers);
        }
    }
}

// Each table the dynamic loader trusts, damaged in turn, in every class and
// byte order: the same words each time.
TEST(CraftedElf, RefusesTablesTheLoaderWouldTrust) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::int64_t, std::uint64_t>> extra;
        std::vector<std::uint32_t> hash;
        const char* message;
    };
    for (const int bits : {32, 64}) {
        const std::int64_t relocationEntry = bits == 64 ? DT_RELAENT : DT_RELENT;
        const std::int64_t relocationSize = bits == 64 ? DT_RELASZ : DT_RELSZ;
        const std::uint64_t relocationBytes = bits == 64 ? 24 : 8;
        const Case cases[] = {
            {"a DT_HASH without buckets", {}, {0, 3}, "has no buckets"},
            {"a DT_HASH chain that loops", {}, {1, 3, 2, 0, 2, 1}, "has a chain that loops"},
            {"a DT_HASH link past its chains", {}, {1, 3, 7, 0, 0, 0}, "links to symbol 7, past its 3"},
            {"relocation entries of another size", {{relocationEntry, 7}}, {}, "7 is not the"},
            {"a relocation table of part of an entry", {{relocationSize, relocationBytes + 1}}, {},
             "is not a whole number of entries"},
            {"DT_JMPREL without DT_PLTREL", {{DT_JMPREL, 0}}, {}, "DT_JMPREL without DT_PLTREL"},
            {"DT_PLTREL of neither kind", {{DT_JMPREL, 0}, {DT_PLTREL, 99}, {DT_PLTRELSZ, 0}}, {},
             "DT_PLTREL 99 is neither DT_REL nor DT_RELA"},
            {"DT_PLTRELSZ without DT_JMPREL", {{DT_PLTRELSZ, 0}}, {}, "DT_PLTRELSZ without DT_JMPREL"},
            {"DT_INIT_ARRAY without its size", {{DT_INIT_ARRAY, 0}}, {}, "DT_INIT_ARRAY without DT_INIT_ARRAYSZ"},
            {"DT_INIT_ARRAY outside the image", {{DT_INIT_ARRAY, 0x7fff0000}, {DT_INIT_ARRAYSZ, 8}}, {},
             "the DT_INIT_ARRAY array at 0x7fff0000 lies outside the loaded image"},
            {"symbols of another size", {{DT_SYMENT, 5}}, {}, "DT_SYMENT 5 is not the"},
            {"DT_STRTAB outside the image", {{DT_STRTAB, 0x7fff0000}}, {},
             "the DT_STRTAB table at 0x7fff0000 lies outside the loaded image"},
            // The header's first word: a bitmap before any place, or (big-
            // endian) a place far outside.
            {"DT_RELR over the header", {{DT_RELR, 0}, {DT_RELRSZ, bits / 8u}, {DT_RELRENT, bits / 8u}}, {},
             "the DT_RELR table"},
            {"DT_VERNEED outside the image", {{DT_VERNEED, 0x7fff0000}}, {},
             "a DT_VERNEED entry at 0x7fff0000 lies outside the loaded image"},
            // The loader would index versions that no table defines.
            {"DT_VERSYM without version tables", {{DT_VERSYM, 0}}, {}, "DT_VERSYM without DT_VERNEED or DT_VERDEF"},
        };
        for (const bool big : {false, true}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(bits) + (big ? "-bit big-endian" : "-bit"));
                ElfLayout layout;
                layout.bits = bits;
                layout.bigEndian = big;
                layout.extraDynamic = c.extra;
                layout.hash = c.hash;
                const FileBytes bytes = elfFile(layout);
                try {
                    zorhost::readElfFacts(inMemory(bytes));
                    ADD_FAILURE() << "read";
                } catch (const zorhost::ModuleFileError& error) {
                    EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
                }
            }
        }
    }
}
#endif

TEST(CraftedPe, BothClassesReadBack) {
    for (const int bits : {32, 64}) {
        SCOPED_TRACE(bits == 64 ? "PE32+" : "PE32");
        PeLayout layout;
        layout.bits = bits;
        const FileBytes bytes = peFile(layout);
        const zorhost::PeFacts facts = zorhost::readPeFacts(inMemory(bytes));
        EXPECT_EQ(facts.is64, bits == 64);
        EXPECT_EQ(facts.exports, std::vector<std::string>{"zorFunction"});
        ASSERT_EQ(facts.imports.size(), 2u);
        EXPECT_EQ(facts.imports[0].first, "libkw.dll");
        EXPECT_EQ(facts.imports[0].second, (std::vector<std::string>{"kwGetM", "kwGetN"}));
        EXPECT_EQ(facts.imports[1].first, "libzor.dll");
        EXPECT_EQ(facts.imports[1].second, std::vector<std::string>{"zorErrMsgTxt"});
        EXPECT_EQ(facts.entryPoint, 0u);
        EXPECT_FALSE(facts.hasTlsCallbacks);
        EXPECT_EQ(facts.markers, kMarkers);
    }
}

// ---- Hostile files, through the host program -------------------------------

// The file on disk, as long as the test; a sparse one ends in a hole that
// costs no disk.
class ScratchFile {
public:
    explicit ScratchFile(const FileBytes& bytes) : ScratchFile(HostileFile{"", bytes, 0, "", false}) {}
    explicit ScratchFile(const HostileFile& file) {
        static int serial = 0;
        path_ = (std::filesystem::temp_directory_path() /
                 ("module_file_test." + std::to_string(processId()) + "." + std::to_string(serial++)))
                    .string();
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.bytes.data()), static_cast<std::streamsize>(file.bytes.size()));
        if (file.size > file.bytes.size()) std::filesystem::resize_file(path_, file.size);
    }
    ~ScratchFile() { std::filesystem::remove(path_); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// One run on a hostile file: its verdict, then its cost, and a line for the
// log with all three.
void expectVerdict(const HostileFile& file, const std::string& path, const char* how, const ChildRun& run,
                   bool sound) {
    SCOPED_TRACE(how);
    if (sound) {
        EXPECT_EQ(run.status, 0) << run.err;
    } else {
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(file.message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(path), std::string::npos) << run.err;
    }
    EXPECT_LT(run.seconds, kSecondsAllowed);
    if (run.peakBytes) {
        EXPECT_LT(*run.peakBytes, kBytesAllowed);
    }
    const std::string said = run.err.empty() ? run.out.substr(0, run.out.find('\n')) : run.err.substr(0, run.err.find('\n'));
    const std::string peak = run.peakBytes ? std::to_string(*run.peakBytes / 1024) + " KiB" : "(not reported)";
    std::printf("%-52s %-9s %6.3f s %14s  %s\n", file.name.c_str(), how, run.seconds, peak.c_str(), said.c_str());
}

// zorhost --markers, then a call, as a user would try the file.
void throughTheHost(const HostileFile& file) {
    SCOPED_TRACE(file.name);
    const ScratchFile scratch(file);
    const ChildRun markers = runChild(ZORHOST_PROGRAM, {"--markers", scratch.path()});
    expectVerdict(file, scratch.path(), "--markers", markers, file.message.empty() || file.markersRead);
    const ChildRun call = runChild(ZORHOST_PROGRAM, {scratch.path(), "2000", "1", "1"});
    expectVerdict(file, scratch.path(), "a call", call, file.message.empty());
    if (file.message.empty() || file.markersRead) {
        EXPECT_EQ(markers.out, "100 1033 Quobel R11 native\n101 1033 not inlined\n");
    }
    if (file.message.empty()) {
        EXPECT_EQ(call.out, "1x1\n730486\n");
    }
}

const FileBytes& builtModule() {
    static const FileBytes bytes = bytesOfFile(TEMBRAX_MODULE_FILE);
    return bytes;
}

#if !defined(_WIN32)
TEST(HostileFiles, EachElfFileIsAClearErrorAndCheap) {
    for (const HostileFile& file : hostileElfFiles(builtModule())) throughTheHost(file);
}

// No host here loads PE files; the reader on its own, in a child of its own,
// as --markers reads a file and as the loader checks it.
TEST(HostileFiles, EachPeFileIsAClearErrorAndCheap) {
    for (const int bits : {32, 64}) {
        for (const HostileFile& file : hostilePeFiles(bits, {})) {
            SCOPED_TRACE(file.name + (bits == 64 ? " (PE32+)" : " (PE32)"));
            const ScratchFile scratch(file);
            const std::string kind = bits == 64 ? "PE32+" : "PE32";
            for (const bool loading : {false, true}) {
                const ChildRun run = runChild(MODULE_FILE_PROBE_PROGRAM, {loading ? "pe-load" : "pe", scratch.path()});
                const bool sound = file.message.empty() || (file.markersRead && !loading);
                expectVerdict(file, scratch.path(), (kind + (loading ? " load" : "")).c_str(), run, sound);
                if (sound) {
                    EXPECT_EQ(run.out, "100 1033 Quobel R11 native\n101 1033 not inlined\n");
                }
            }
        }
    }
}
#else
TEST(HostileFiles, EachPeFileIsAClearErrorAndCheap) {
    for (const HostileFile& file : hostilePeFiles(kNativeBits, builtModule())) throughTheHost(file);
}

// The loader holds the module file open from its checks until LoadLibrary
// has mapped it: while it is held, others may read it but not write,
// rename or delete it.
TEST(FileSource, HoldsTheFileAgainstChangeWhileOpen) {
    const ScratchFile file(builtModule());
    const std::wstring path = std::filesystem::path(file.path()).wstring();
    const std::wstring moved = path + L".moved";
    {
        const zorhost::FileSource held(file.path());
        const HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
        if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
        EXPECT_FALSE(MoveFileExW(path.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING));
        EXPECT_FALSE(DeleteFileW(path.c_str()));
        const HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(reader, INVALID_HANDLE_VALUE);
        if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
    }
    // Let go, it can be renamed again.
    EXPECT_TRUE(MoveFileExW(path.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_TRUE(MoveFileExW(moved.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
}
#endif

#if !defined(_WIN32)
// ---- The built module, damaged and edited --------------------------------
//
// Through the file, as the loader reads it: every message names the path.

using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Shdr = ElfW(Shdr);
using Dyn = ElfW(Dyn);
using Sym = ElfW(Sym);
// Offsets, addresses and sizes: 32 or 64 bits with the class.
using Word = decltype(Ehdr{}.e_phoff);
using Tag = decltype(Dyn{}.d_tag);
constexpr std::size_t kDynValue = offsetof(Dyn, d_un);
// (ELF64_ST_INFO and ELF64_ST_TYPE below are the same as the ELF32 ones.)

const std::string kModuleFile = TEMBRAX_MODULE_FILE;
const std::vector<Marker>& kModuleMarkers = kMarkers;

BuiltModule builtElf() { return BuiltModule(builtModule()); }

// A build that links sanitizer runtimes into the module gives up its
// standalone linkage, and with it the layout the edits aim at.
#define SKIP_UNLESS_STANDALONE_LINK()                                                   \
    if (!TEMBRAX_STRICT_MODULE_LINK) GTEST_SKIP() << "module built without its standalone link"

// The message readElfFacts gives for a file, or nullopt when it reads it.
// Any other exception fails the test.
std::optional<std::string> errorReading(const std::string& path) {
    try {
        zorhost::readElfFacts(path);
        return std::nullopt;
    } catch (const zorhost::ModuleFileError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find(path), std::string::npos) << message;
        return message;
    }
}

std::optional<std::string> readError(const FileBytes& bytes) {
    const ScratchFile file(bytes);
    return errorReading(file.path());
}

zorhost::ElfFacts factsOf(const FileBytes& bytes) {
    const ScratchFile file(bytes);
    return zorhost::readElfFacts(file.path());
}

using zorhost::ElfFacts;
using zorhost::readElfFacts;

TEST(BuiltElf, RefusesFilesThatAreNoElfModules) {
    EXPECT_EQ(errorReading("/nonexistent/tembrax.so"),
              "ELF file '/nonexistent/tembrax.so': no such file");
    EXPECT_NE(errorReading("/tmp").value_or("").find("not a regular file"), std::string::npos);
    // Longer than the system takes: its own reason, not "no such file".
    const std::string tooLong = "/tmp/" + std::string(4'210, 'n');
    EXPECT_NE(errorReading(tooLong).value_or("").find("cannot be opened: File name too long"), std::string::npos);

    auto identity = [](unsigned char elfClass, unsigned char data) {
        FileBytes bytes(64, 0);
        std::memcpy(bytes.data(), ELFMAG, SELFMAG);
        bytes[EI_CLASS] = elfClass;
        bytes[EI_DATA] = data;
        return bytes;
    };
    const struct {
        const char* name;
        FileBytes bytes;
        const char* reason;
    } cases[] = {
        {"empty", {}, "not an ELF file"},
        {"three bytes of the magic", {0x7f, 'E', 'L'}, "not an ELF file"},
        {"a script", {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'}, "not an ELF file"},
        {"the magic alone", {0x7f, 'E', 'L', 'F'}, "truncated"},
        {"an unknown class", identity(3, ELFDATA2LSB), "not an ELF file of a known class (EI_CLASS 3)"},
        {"an unknown byte order", identity(ELFCLASS64, 3),
         "not an ELF file of a known byte order (EI_DATA 3)"},
        {"a 32-bit header alone", identity(ELFCLASS32, ELFDATA2LSB), "no PT_LOAD segment"},
        {"a big-endian header alone", identity(ELFCLASS64, ELFDATA2MSB), "no PT_LOAD segment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = readError(c.bytes);
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->find(c.reason), std::string::npos) << *error;
    }
}

// The loader asks the reader before dlopen, which would map the missing
// pages of a file cut short and die touching them: each cut is refused by
// both, for the reason the reader gives.
TEST(BuiltElf, EveryCutIsRefusedByTheReaderAndTheLoader) {
    const BuiltModule module = builtElf();
    const std::size_t whole = module.headersEnd();
    ASSERT_LE(whole, module.bytes.size());

    std::set<std::size_t> lengths = {4, 16, 63, 64, 65, whole - 1};
    for (std::size_t length = 0; length < whole; length += 97) lengths.insert(length);
    for (std::size_t length : lengths) {
        SCOPED_TRACE("cut at " + std::to_string(length));
        const ScratchFile file({module.bytes.begin(), module.bytes.begin() + length});
        const char* reason = length < SELFMAG ? "not an ELF file" : "truncated";
        const auto error = errorReading(file.path());
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->find(reason), std::string::npos) << *error;
        try {
            const zorhost::Module loaded(file.path());
            ADD_FAILURE() << "loaded";
        } catch (const zorhost::LoadError& refused) {
            const std::string what = refused.what();
            EXPECT_NE(what.find(file.path()), std::string::npos) << what;
            EXPECT_NE(what.find(reason), std::string::npos) << what;
        }
    }
    // Past the headers and the loaded bytes nothing the reader uses is cut.
    for (std::size_t length = whole; length <= module.bytes.size(); ++length) {
        SCOPED_TRACE("cut at " + std::to_string(length));
        EXPECT_EQ(readError({module.bytes.begin(), module.bytes.begin() + length}), std::nullopt);
    }
}

// Offsets and sizes near the top of their range catch a bounds check that
// adds before it compares.
TEST(BuiltElf, RefusesCorruptedOffsetsAndSizes) {
    constexpr Word kHuge = std::numeric_limits<Word>::max() - 7;
    using Edit = std::function<void(BuiltModule&)>;
    // A DT_INIT or DT_FINI entry (in place of DT_SYMENT) at the dynamic
    // section, which lies in writable data, never in code.
    auto functionInData = [](Tag tag) -> Edit {
        return [tag](BuiltModule& m) {
            const std::size_t at = m.dynamicEntry(DT_SYMENT);
            m.put<Tag>(at, tag);
            m.put<Word>(at + kDynValue, m.get<Phdr>(m.segmentHeader(PT_DYNAMIC)).p_vaddr);
        };
    };
    const struct {
        const char* name;
        Edit edit;
        const char* reason;
    } cases[] = {
        {"program headers far out",
         [](BuiltModule& m) { m.put<Word>(offsetof(Ehdr, e_phoff), kHuge); },
         "truncated"},
        {"section headers past the end",
         [](BuiltModule& m) {
             m.put<Word>(offsetof(Ehdr, e_shoff), m.bytes.size() - 10);
         },
         "truncated"},
        {"section header entries of the wrong size",
         [](BuiltModule& m) {
             m.put<std::uint16_t>(offsetof(Ehdr, e_shentsize), sizeof(Shdr) + 8);
         },
         "section header entries"},
        {"a loaded segment far longer than the file",
         [](BuiltModule& m) {
             m.put<Word>(m.segmentHeader(PT_LOAD) + offsetof(Phdr, p_filesz), kHuge);
         },
         "truncated"},
        {"the dynamic segment far out",
         [](BuiltModule& m) {
             m.put<Word>(m.segmentHeader(PT_DYNAMIC) + offsetof(Phdr, p_offset),
                                  kHuge);
         },
         "truncated"},
        {"no DT_NULL in the dynamic section",
         [](BuiltModule& m) {
             const auto dynamic = m.get<Phdr>(m.segmentHeader(PT_DYNAMIC));
             for (std::size_t at = dynamic.p_offset; at < dynamic.p_offset + dynamic.p_filesz;
                  at += sizeof(Dyn))
                 if (m.get<Tag>(at) == DT_NULL) m.put<Tag>(at, DT_DEBUG);
         },
         "no DT_NULL"},
        {"DT_STRSZ far too large",
         [](BuiltModule& m) { m.put<Word>(m.dynamicEntry(DT_STRSZ) + kDynValue, kHuge); },
         "bytes) runs past the end of the loaded image"},
        {"a DT_NEEDED name outside the strings",
         [](BuiltModule& m) { m.put<Word>(m.dynamicEntry(DT_NEEDED, 1) + kDynValue, 0xffffffff); },
         "outside its string table"},
        {"DT_SYMTAB at an address nothing loads",
         [](BuiltModule& m) { m.put<Word>(m.dynamicEntry(DT_SYMTAB) + kDynValue, 0x7fff0000); },
         "symbols at 0x7fff0000 lies outside the loaded image"},
        {"a symbol name outside the strings",
         [](BuiltModule& m) {
             m.put<std::uint32_t>(m.symbol("zorFunction") + offsetof(Sym, st_name), 0xffffff);
         },
         "outside its string table"},
        {"a symbol name without its NUL",
         [](BuiltModule& m) {
             const Shdr names = m.dynsymNames();
             m.bytes[names.sh_offset + names.sh_size - 1] = 'x';
             m.put<std::uint32_t>(m.symbol("zorFunction") + offsetof(Sym, st_name),
                                  static_cast<std::uint32_t>(names.sh_size - 1));
         },
         "runs past the end of its string table"},
        {"a note section far too long",
         [](BuiltModule& m) {
             m.put<Word>(m.markerSectionHeader() + offsetof(Shdr, sh_size), kHuge);
         },
         "truncated"},
        {"a note name far too long",
         [](BuiltModule& m) { m.put<std::uint32_t>(m.firstMarkerNote(), 0xffffffff); },
         "name runs past the end"},
        {"a note description far too long",
         [](BuiltModule& m) { m.put<std::uint32_t>(m.firstMarkerNote() + 4, 0xffffffff); },
         "description runs past the end"},
        {"a marker without text",
         [](BuiltModule& m) { m.put<std::uint32_t>(m.firstMarkerNote() + 4, 8); },
         "marker has no text"},
        {"a marker text without its NUL",
         [](BuiltModule& m) {
             m.bytes[m.firstMarkerText() + std::strlen("Quobel R11 native")] = 'x';
         },
         "not NUL-terminated"},
        {"a marker text with a NUL inside",
         [](BuiltModule& m) { m.bytes[m.firstMarkerText() + 3] = 0; },
         "holds a NUL"},
        {"a note section with a stray tail",
         [](BuiltModule& m) {
             const std::size_t at = m.markerSectionHeader() + offsetof(Shdr, sh_size);
             m.put<Word>(at, m.get<Word>(at) + 3);
         },
         "header cut short"},
        // What the system loader reads unchecked: each of these once crashed
        // it inside dlopen.
        {"an empty dynamic section",
         [](BuiltModule& m) { m.put<Tag>(m.get<Phdr>(m.segmentHeader(PT_DYNAMIC)).p_offset, DT_NULL); },
         "the dynamic section has no DT_STRTAB"},
        {"no DT_SYMTAB",
         [](BuiltModule& m) { m.put<Tag>(m.dynamicEntry(DT_SYMTAB), DT_DEBUG); },
         "the dynamic section has no DT_SYMTAB"},
        {"no hash table",
         [](BuiltModule& m) {
             for (const Tag hash : {Tag{DT_HASH}, Tag{DT_GNU_HASH}})
                 try {
                     m.put<Tag>(m.dynamicEntry(hash), DT_DEBUG);
                 } catch (const std::runtime_error&) {}
         },
         "the dynamic section has no DT_HASH or DT_GNU_HASH"},
        {"DT_PLTREL without DT_JMPREL",
         [](BuiltModule& m) { m.put<Tag>(m.dynamicEntry(DT_JMPREL), DT_DEBUG); },
         "DT_PLTREL without DT_JMPREL"},
        {"DT_JMPREL without DT_PLTGOT",
         [](BuiltModule& m) { m.put<Tag>(m.dynamicEntry(DT_PLTGOT), DT_DEBUG); },
         "DT_JMPREL without DT_PLTGOT"},
        {"the dynamic segment off its word alignment",
         [](BuiltModule& m) {
             const std::size_t at = m.segmentHeader(PT_DYNAMIC) + offsetof(Phdr, p_vaddr);
             m.put<Word>(at, m.get<Word>(at) + 1);
         },
         "is not aligned to"},
        {"a PT_GNU_RELRO segment past the image",
         [](BuiltModule& m) {
             m.put<Word>(m.segmentHeader(PT_GNU_RELRO) + offsetof(Phdr, p_memsz), 0x80000000);
         },
         "(p_memsz 0x80000000) runs past the image"},
        // The header's bytes as versions: 0x457f, past any needed.
        {"DT_VERSYM naming versions nothing defines",
         [](BuiltModule& m) {
             const std::size_t at = m.dynamicEntry(DT_SYMENT);
             m.put<Tag>(at, DT_VERSYM);
             m.put<Word>(at + kDynValue, 0);
             m.needVersion(static_cast<std::uint32_t>(m.value(DT_NEEDED)));
         },
         "gives symbol 0 version"},
        {"a DT_INIT function outside the code", functionInData(DT_INIT), "lies outside the image's code"},
        {"a DT_FINI function outside the code", functionInData(DT_FINI), "lies outside the image's code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BuiltModule module = builtElf();
        c.edit(module);
        const auto error = readError(module.bytes);
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->find(c.reason), std::string::npos) << *error;
    }
}

// Edits that leave a well-formed file with other facts, so each thing the
// reader reports is shown to come from where it should.
TEST(BuiltElf, ReportsWhatAnEditedModuleSays) {
    SKIP_UNLESS_STANDALONE_LINK();  // the edits start from the standalone module
    using Edit = std::function<void(BuiltModule&)>;
    using Check = std::function<void(const ElfFacts&)>;
    auto retag = [](std::int64_t tag, std::uint64_t value) {
        return [=](BuiltModule& m) {
            const std::size_t at = m.dynamicEntry(DT_SYMENT);
            m.put<Tag>(at, static_cast<Tag>(tag));
            m.put<Word>(at + kDynValue, static_cast<Word>(value));
        };
    };
    auto initialisers = [](bool expected) {
        return [=](const ElfFacts& facts) { EXPECT_EQ(facts.registersInitialisers, expected); };
    };
    auto rebind = [](unsigned char binding) {
        return [=](BuiltModule& m) {
            const std::size_t at = m.symbol("zorFunction") + offsetof(Sym, st_info);
            m.put<unsigned char>(at, ELF64_ST_INFO(binding, ELF64_ST_TYPE(m.get<unsigned char>(at))));
        };
    };
    auto exports = [](std::vector<std::string> expected) {
        return [=](const ElfFacts& facts) { EXPECT_EQ(facts.definedGlobals, expected); };
    };
    auto onlySecondMarker = [](const ElfFacts& facts) {
        EXPECT_EQ(facts.markers, std::vector<Marker>{kModuleMarkers[1]});
    };
    const struct {
        const char* name;
        Edit edit;
        Check check;
    } cases[] = {
        {"DT_INIT", retag(DT_INIT, 0x1090), initialisers(true)},
        {"DT_FINI", retag(DT_FINI, 0x1090), initialisers(true)},
        {"a non-empty DT_INIT_ARRAY", retag(DT_INIT_ARRAYSZ, 8), initialisers(true)},
        {"a non-empty DT_FINI_ARRAY", retag(DT_FINI_ARRAYSZ, 8), initialisers(true)},
        {"a non-empty DT_PREINIT_ARRAY", retag(DT_PREINIT_ARRAYSZ, 8), initialisers(true)},
        {"an empty DT_INIT_ARRAY", retag(DT_INIT_ARRAYSZ, 0), initialisers(false)},
        {"zorFunction made local", rebind(STB_LOCAL), exports({})},
        {"zorFunction made weak", rebind(STB_WEAK), exports({"zorFunction"})},
        {"zorFunction made undefined",
         [](BuiltModule& m) {
             m.put<std::uint16_t>(m.symbol("zorFunction") + offsetof(Sym, st_shndx), SHN_UNDEF);
         },
         exports({})},
        {"the second DT_NEEDED dropped",
         [](BuiltModule& m) { m.put<Tag>(m.dynamicEntry(DT_NEEDED, 1), DT_DEBUG); },
         [](const ElfFacts& facts) {
             std::vector<std::string> expected = readElfFacts(kModuleFile).needed;
             expected.erase(expected.begin() + 1);
             EXPECT_EQ(facts.needed, expected);
         }},
        {"the first marker of another note type",
         [](BuiltModule& m) { m.put<std::uint32_t>(m.firstMarkerNote() + 8, 2); },
         onlySecondMarker},
        {"the first marker of another owner",
         [](BuiltModule& m) { m.bytes[m.firstMarkerNote() + 12 + 5] = 'x'; }, onlySecondMarker},
        // As the GNU property notes are: a 4-byte name then needs no padding.
        {"8-byte notes",
         [](BuiltModule& m) {
             const auto property = note("GNU", 5, std::string(16, '\1'), 8);
             const auto marker = note("Quobel", 1, markerDescription(kModuleMarkers[1]), 8);
             const std::size_t header = m.markerSectionHeader();
             const auto section = m.get<Shdr>(header);
             ASSERT_LE(property.size() + marker.size(), section.sh_size);
             std::memcpy(m.bytes.data() + section.sh_offset, property.data(), property.size());
             std::memcpy(m.bytes.data() + section.sh_offset + property.size(), marker.data(),
                         marker.size());
             m.put<Word>(header + offsetof(Shdr, sh_size),
                                  property.size() + marker.size());
             m.put<Word>(header + offsetof(Shdr, sh_addralign), 8);
         },
         onlySecondMarker},
        // What the loader acts on is still there without section headers.
        {"no section headers",
         [](BuiltModule& m) {
             m.put<Word>(offsetof(Ehdr, e_shoff), 0);
             m.put<std::uint16_t>(offsetof(Ehdr, e_shnum), 0);
         },
         [](const ElfFacts& facts) {
             EXPECT_EQ(facts.needed, readElfFacts(kModuleFile).needed);
             EXPECT_EQ(facts.definedGlobals, std::vector<std::string>{"zorFunction"});
             EXPECT_TRUE(facts.markers.empty());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BuiltModule module = builtElf();
        c.edit(module);
        c.check(factsOf(module.bytes));
    }
}

// The loader's check after dlopen, on a module dlopen took without the
// checks before it: the pages PT_GNU_RELRO covers are read-only once
// relocated, whatever their segment's PF_X says.
TEST(LoadedElf, CodeUnderRelroIsNoCode) {
    SKIP_UNLESS_STANDALONE_LINK();  // an instrumented module's initialisers would run in those pages
    const auto files = hostileElfFiles(builtModule());
    const auto relro = std::find_if(files.begin(), files.end(),
                                    [](const HostileFile& f) { return f.name == "PT_GNU_RELRO over the code"; });
    ASSERT_NE(relro, files.end());
    const ScratchFile file(*relro);
    void* handle = dlopen(file.path().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_FALSE(zorhost::isInLoadedCode(handle, dlsym(handle, "zorFunction")));
    dlclose(handle);

    const zorhost::Module module(kModuleFile);
    EXPECT_TRUE(zorhost::isInLoadedCode(module.handle(), reinterpret_cast<const void*>(module.entry())));
}

// Random damage to the parts the reader walks: it must come back with facts
// or a ModuleFileError, never another exception or a crash. Built with
// -fsanitize=address this also catches a read out of bounds.
TEST(BuiltElf, SurvivesRandomDamage) {
    const BuiltModule module = builtElf();
    const Ehdr h = module.header();
    const auto dynamic = module.get<Phdr>(module.segmentHeader(PT_DYNAMIC));
    const struct {
        std::size_t start, size;
    } regions[] = {
        {0, h.e_phoff + h.e_phnum * sizeof(Phdr)},
        {static_cast<std::size_t>(module.firstMarkerNote()), module.get<Shdr>(module.markerSectionHeader()).sh_size},
        {module.section(SHT_DYNSYM).sh_offset, module.section(SHT_DYNSYM).sh_size},
        {dynamic.p_offset, dynamic.p_filesz},
        {h.e_shoff, h.e_shnum * sizeof(Shdr)},
    };
    std::mt19937_64 random(20240611);
    int read = 0, refused = 0;
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        FileBytes bytes = module.bytes;
        for (int hit = 0; hit < 4; ++hit) {
            const auto& region = regions[random() % std::size(regions)];
            bytes[region.start + random() % region.size] = static_cast<unsigned char>(random());
        }
        const ScratchFile file(bytes);
        try {
            readElfFacts(file.path());
            ++read;
        } catch (const zorhost::ModuleFileError&) {
            ++refused;
        }
    }
    // Damage of this kind leaves some files readable and spoils others.
    EXPECT_GT(read, 0);
    EXPECT_GT(refused, 0);
}

#endif

}  // namespace
