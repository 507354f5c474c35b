// module_file_test.cpp - the readers on module files made byte by byte.
// Well-formed modules of every class and byte order read back what they
// were made with. Then the hostile files: each is handed to the host
// program, as a child, whose exit, message, wall time and peak memory are
// checked: a clear error (or, for a sound file, its markers and a call's
// result) in under a second and 64 MiB.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pe_file.h"
#include "support/child_process.h"
#include "support/crafted_files.h"
#if !defined(_WIN32)
#include <elf.h>
#include <unistd.h>

#include "elf_file.h"
#else
#include <process.h>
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
            // The header's bytes as versions: 0x457f, and none is defined.
            {"DT_VERSYM naming versions nothing defines", {{DT_VERSYM, 0}}, {},
             "gives symbol 0 version"},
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

// No host here loads PE files; the reader on its own, in a child of its own.
TEST(HostileFiles, EachPeFileIsAClearErrorAndCheap) {
    for (const int bits : {32, 64}) {
        for (const HostileFile& file : hostilePeFiles(bits, {})) {
            SCOPED_TRACE(file.name + (bits == 64 ? " (PE32+)" : " (PE32)"));
            const ScratchFile scratch(file);
            const ChildRun run = runChild(MODULE_FILE_PROBE_PROGRAM, {"pe", scratch.path()});
            expectVerdict(file, scratch.path(), bits == 64 ? "PE32+" : "PE32", run, file.message.empty());
            if (file.message.empty()) {
                EXPECT_EQ(run.out, "100 1033 Quobel R11 native\n101 1033 not inlined\n");
            }
        }
    }
}
#else
TEST(HostileFiles, EachPeFileIsAClearErrorAndCheap) {
    for (const HostileFile& file : hostilePeFiles(kNativeBits, builtModule())) throughTheHost(file);
}
#endif

}  // namespace
