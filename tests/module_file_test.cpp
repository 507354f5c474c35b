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
            ElfSpec spec;
            spec.bits = bits;
            spec.bigEndian = big;
            const FileBytes bytes = elfFile(spec);
            const zorhost::ElfFacts facts = zorhost::readElfFacts(inMemory(bytes));
            EXPECT_EQ(facts.needed, spec.needed);
            EXPECT_EQ(facts.definedGlobals, std::vector<std::string>{"zorFunction"});
            EXPECT_EQ(facts.imports, std::vector<std::string>{"kwGetM"});
            EXPECT_FALSE(facts.registersInitialisers);
            EXPECT_EQ(facts.markers, kMarkers);
        }
    }
}
#endif

TEST(CraftedPe, BothClassesReadBack) {
    for (const int bits : {32, 64}) {
        SCOPED_TRACE(bits == 64 ? "PE32+" : "PE32");
        PeSpec spec;
        spec.bits = bits;
        const FileBytes bytes = peFile(spec);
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
void expectVerdict(const HostileFile& file, const std::string& path, const char* how, const ChildRun& run) {
    SCOPED_TRACE(how);
    if (file.message.empty()) {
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
    std::printf("%-52s %-9s %6.3f s %7.1f MiB  %s\n", file.name.c_str(), how, run.seconds,
                run.peakBytes ? static_cast<double>(*run.peakBytes) / (1 << 20) : -1.0,
                said.c_str());
}

// zorhost --markers, then a call, as a user would try the file.
void throughTheHost(const HostileFile& file) {
    SCOPED_TRACE(file.name);
    const ScratchFile scratch(file);
    const ChildRun markers = runChild(ZORHOST_PROGRAM, {"--markers", scratch.path()});
    expectVerdict(file, scratch.path(), "--markers", markers);
    const ChildRun call = runChild(ZORHOST_PROGRAM, {scratch.path(), "2000", "1", "1"});
    expectVerdict(file, scratch.path(), "a call", call);
    if (file.message.empty()) {
        EXPECT_EQ(markers.out, "100 1033 Quobel R11 native\n101 1033 not inlined\n");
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
            expectVerdict(file, scratch.path(), bits == 64 ? "PE32+" : "PE32", run);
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
