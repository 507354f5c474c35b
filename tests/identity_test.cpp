// identity_test.cpp - what the built module file says about itself: its one
// export, the libraries it needs, no initialisers, and its two markers, both
// in the file and in the loaded image. Then the reader on a second library
// with a known answer, and on files cut short, corrupted and edited.
//
// The module is built for the target this test runs on, so its ELF class
// and byte order are this program's own: the structures below are the
// native ones (ElfW), 32-bit on i386 and 64-bit on x86-64 and aarch64.

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "elf_file.h"
#include "module.h"

namespace {

using zorhost::ModuleFileError;
using zorhost::ElfFacts;
using zorhost::Marker;
using zorhost::readElfFacts;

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
const std::string kKwLibraryFile = KW_LIBRARY_FILE;

const std::vector<Marker> kModuleMarkers = {
    {100, 1033, "Quobel R11 native"},
    {101, 1033, "not inlined"},
};

std::vector<char> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file in the temporary directory that goes when the test does. Named by
// process as well, since ctest runs the tests of this binary side by side.
class ScratchFile {
public:
    explicit ScratchFile(const std::vector<char>& bytes) {
        static int serial = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("identity_test." + std::to_string(getpid()) + "." + std::to_string(serial++));
        std::ofstream(path_, std::ios::binary).write(bytes.data(), std::ssize(bytes));
    }
    ~ScratchFile() { std::filesystem::remove(path_); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// The ModuleFileError message readElfFacts gives for a file, or nullopt when it
// reads it. Any other exception fails the test.
std::optional<std::string> errorReading(const std::string& path) {
    try {
        readElfFacts(path);
        return std::nullopt;
    } catch (const ModuleFileError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find(path), std::string::npos) << message;
        return message;
    }
}

std::optional<std::string> readError(const std::vector<char>& bytes) {
    const ScratchFile file(bytes);
    return errorReading(file.path());
}

ElfFacts factsOf(const std::vector<char>& bytes) {
    const ScratchFile file(bytes);
    return readElfFacts(file.path());
}

// The module's bytes, with the places in them that the edits below aim at,
// found through <elf.h> independently of the reader under test.
class ModuleBytes {
public:
    ModuleBytes() : bytes(bytesOf(kModuleFile)) {}

    template <class T>
    T get(std::size_t at) const {
        T value;
        std::memcpy(&value, bytes.data() + at, sizeof value);
        return value;
    }
    template <class T>
    void put(std::size_t at, T value) {
        std::memcpy(bytes.data() + at, &value, sizeof value);
    }

    Ehdr header() const { return get<Ehdr>(0); }

    std::size_t segmentHeader(std::uint32_t type) const {
        const Ehdr h = header();
        for (std::size_t i = 0; i < h.e_phnum; ++i) {
            const std::size_t at = h.e_phoff + i * sizeof(Phdr);
            if (get<Phdr>(at).p_type == type) return at;
        }
        throw std::runtime_error("no such segment");
    }
    std::size_t sectionHeader(std::uint32_t type) const {
        const Ehdr h = header();
        for (std::size_t i = 0; i < h.e_shnum; ++i) {
            const std::size_t at = h.e_shoff + i * sizeof(Shdr);
            if (get<Shdr>(at).sh_type == type) return at;
        }
        throw std::runtime_error("no such section");
    }
    Shdr section(std::uint32_t type) const { return get<Shdr>(sectionHeader(type)); }
    Shdr dynsymNames() const {
        return get<Shdr>(header().e_shoff + section(SHT_DYNSYM).sh_link * sizeof(Shdr));
    }

    // The nth dynamic entry with this tag.
    std::size_t dynamicEntry(std::int64_t tag, int nth = 0) const {
        const auto dynamic = get<Phdr>(segmentHeader(PT_DYNAMIC));
        for (std::size_t at = dynamic.p_offset; at < dynamic.p_offset + dynamic.p_filesz;
             at += sizeof(Dyn))
            if (get<Dyn>(at).d_tag == tag && nth-- == 0) return at;
        throw std::runtime_error("no such dynamic entry");
    }

    // The names of the undefined dynamic symbols bound weakly.
    std::set<std::string> weakImports() const {
        const Shdr dynsym = section(SHT_DYNSYM);
        const Shdr names = dynsymNames();
        std::set<std::string> weak;
        for (std::size_t at = dynsym.sh_offset; at < dynsym.sh_offset + dynsym.sh_size;
             at += sizeof(Sym)) {
            const auto symbol = get<Sym>(at);
            if (symbol.st_shndx == SHN_UNDEF && ELF64_ST_BIND(symbol.st_info) == STB_WEAK)
                weak.insert(bytes.data() + names.sh_offset + symbol.st_name);
        }
        return weak;
    }
    bool hasSection(std::uint32_t type) const {
        const Ehdr h = header();
        for (std::size_t i = 0; i < h.e_shnum; ++i)
            if (get<Shdr>(h.e_shoff + i * sizeof(Shdr)).sh_type == type) return true;
        return false;
    }

    // The module's one defined dynamic symbol, zorFunction.
    std::size_t exportedSymbol() const {
        const Shdr dynsym = section(SHT_DYNSYM);
        for (std::size_t at = dynsym.sh_offset; at < dynsym.sh_offset + dynsym.sh_size;
             at += sizeof(Sym))
            if (get<Sym>(at).st_shndx != SHN_UNDEF) return at;
        throw std::runtime_error("no defined symbol");
    }

    // The first marker note: its header, then "Quobel\0\0", then its desc.
    std::size_t firstMarkerNote() const {
        static const char owner[] = "Quobel";
        const auto found = std::search(bytes.begin(), bytes.end(), owner, owner + sizeof owner);
        if (found == bytes.end()) throw std::runtime_error("no marker note");
        return static_cast<std::size_t>(found - bytes.begin()) - 12;
    }
    std::size_t firstMarkerText() const { return firstMarkerNote() + 12 + 8 + 8; }
    std::size_t markerSectionHeader() const {
        const Ehdr h = header();
        for (std::size_t i = 0; i < h.e_shnum; ++i) {
            const std::size_t at = h.e_shoff + i * sizeof(Shdr);
            if (get<Shdr>(at).sh_offset == firstMarkerNote()) return at;
        }
        throw std::runtime_error("no marker section");
    }

    // The length below which the file cannot be whole: the end of its
    // header tables and of every loaded segment's bytes.
    std::size_t headersEnd() const {
        const Ehdr h = header();
        std::size_t end = std::max<std::size_t>(h.e_phoff + h.e_phnum * sizeof(Phdr),
                                                h.e_shoff + h.e_shnum * sizeof(Shdr));
        for (std::size_t i = 0; i < h.e_phnum; ++i) {
            const auto segment = get<Phdr>(h.e_phoff + i * sizeof(Phdr));
            if (segment.p_type == PT_LOAD)
                end = std::max<std::size_t>(end, segment.p_offset + segment.p_filesz);
        }
        return end;
    }

    std::vector<char> bytes;
};

// One note laid out the way a linker does: the description and the next
// note start at multiples of align from the note's own start.
std::vector<char> note(std::string_view owner, std::uint32_t type, std::string_view desc,
                       std::size_t align) {
    auto padded = [&](std::size_t size) { return (size + align - 1) / align * align; };
    const std::size_t descAt = padded(12 + owner.size() + 1);
    std::vector<char> bytes(padded(descAt + desc.size()), 0);
    const std::uint32_t header[] = {static_cast<std::uint32_t>(owner.size() + 1),
                                    static_cast<std::uint32_t>(desc.size()), type};
    std::memcpy(bytes.data(), header, sizeof header);
    std::memcpy(bytes.data() + 12, owner.data(), owner.size());
    std::memcpy(bytes.data() + descAt, desc.data(), desc.size());
    return bytes;
}

std::string markerDesc(const Marker& marker) {
    std::string desc(8, '\0');
    std::memcpy(desc.data(), &marker.id, 4);
    std::memcpy(desc.data() + 4, &marker.language, 4);
    return desc + marker.text + '\0';
}

std::set<std::string> asSet(const std::vector<std::string>& names) {
    return {names.begin(), names.end()};
}

// ---- The built module ----------------------------------------------------

TEST(ModuleFile, ExportsZorFunctionAlone) {
    EXPECT_EQ(readElfFacts(kModuleFile).definedGlobals, std::vector<std::string>{"zorFunction"});
}

// A build that links sanitizer runtimes into the module gives up its
// standalone linkage; only the exports and markers hold there.
#define SKIP_UNLESS_STANDALONE_LINK()                                                   \
    if (!TEMBRAX_STRICT_MODULE_LINK) GTEST_SKIP() << "module built without its standalone link"

// Where glibc can say whether the CPU runs AVX2, the module's AVX2 path
// asks it, by a weak reference that the module loads without.
#if TEMBRAX_VECTOR && defined(__x86_64__) && __has_include(<sys/platform/x86.h>)
const std::set<std::string> kCpuCheckImports = {"__x86_get_cpuid_feature_leaf"};
#else
const std::set<std::string> kCpuCheckImports = {};
#endif

TEST(ModuleFile, ImportsTheHostServicesAlone) {
    SKIP_UNLESS_STANDALONE_LINK();
    std::set<std::string> expected = {"kwIsDouble", "kwIsEmpty", "kwGetM", "kwGetN",
                                      "kwGetNumberOfElements", "kwGetPr", "kwCreateDoubleMatrix",
                                      "zorErrMsgTxt"};
    expected.insert(kCpuCheckImports.begin(), kCpuCheckImports.end());
    EXPECT_EQ(asSet(readElfFacts(kModuleFile).imports), expected);
    EXPECT_EQ(ModuleBytes().weakImports(), kCpuCheckImports);
}

// The module asks for no symbol version: it loads on any glibc that has
// the host libraries.
TEST(ModuleFile, RequiresNoSymbolVersions) {
    SKIP_UNLESS_STANDALONE_LINK();
    const ModuleBytes module;
    EXPECT_FALSE(module.hasSection(SHT_GNU_verneed));
    EXPECT_FALSE(module.hasSection(SHT_GNU_versym));
}

TEST(ModuleFile, NeedsTheHostLibrariesAndTheCRuntimeOnly) {
    SKIP_UNLESS_STANDALONE_LINK();
    const auto needed = asSet(readElfFacts(kModuleFile).needed);
    EXPECT_TRUE(needed.contains("libkw.so"));
    EXPECT_TRUE(needed.contains("libzor.so"));
    const std::set<std::string> allowed = {"libkw.so", "libzor.so", "libc.so.6"};
    for (const std::string& library : needed)
        EXPECT_TRUE(allowed.contains(library)) << "the module needs " << library;
}

TEST(ModuleFile, RegistersNoInitialisers) {
    SKIP_UNLESS_STANDALONE_LINK();
    EXPECT_FALSE(readElfFacts(kModuleFile).registersInitialisers);
}

TEST(ModuleFile, CarriesTheTwoMarkers) {
    EXPECT_EQ(readElfFacts(kModuleFile).markers, kModuleMarkers);
}

TEST(LoadedModule, CarriesTheSameMarkersInMemory) {
    const zorhost::Module module(kModuleFile);
    EXPECT_EQ(zorhost::markersInLoadedImage(module.handle()), kModuleMarkers);
}

// ---- A second library, built the ordinary way ----------------------------

TEST(KwLibrary, ReadsAsAnOrdinaryCxxLibrary) {
    const ElfFacts facts = readElfFacts(kKwLibraryFile);
    const auto defined = asSet(facts.definedGlobals);
    for (const char* service : {"kwIsDouble", "kwIsEmpty", "kwGetM", "kwGetN",
                                "kwGetNumberOfElements", "kwGetPr", "kwCreateDoubleMatrix"})
        EXPECT_TRUE(defined.contains(service)) << service;
    // It calls zorErrMsgTxt but does not define it.
    EXPECT_FALSE(defined.contains("zorErrMsgTxt"));
    EXPECT_TRUE(asSet(facts.needed).contains("libzor.so"));
    EXPECT_TRUE(facts.registersInitialisers);
    EXPECT_TRUE(facts.markers.empty());
}

TEST(KwLibrary, HasNoMarkersInMemory) {
    // Already loaded as a dependency of this test; the handle only counts.
    void* handle = dlopen(kKwLibraryFile.c_str(), RTLD_NOW);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_TRUE(zorhost::markersInLoadedImage(handle).empty());
    dlclose(handle);
}

// ---- Files that are not whole modules ------------------------------------

TEST(Reader, RejectsFilesThatAreNoElfModules) {
    EXPECT_EQ(errorReading("/nonexistent/tembrax.so"),
              "ELF file '/nonexistent/tembrax.so': no such file");
    EXPECT_NE(errorReading("/tmp").value_or("").find("not a regular file"), std::string::npos);

    auto identity = [](unsigned char elfClass, unsigned char data) {
        std::vector<char> bytes(64, 0);
        std::memcpy(bytes.data(), ELFMAG, SELFMAG);
        bytes[EI_CLASS] = static_cast<char>(elfClass);
        bytes[EI_DATA] = static_cast<char>(data);
        return bytes;
    };
    const struct {
        const char* name;
        std::vector<char> bytes;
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
TEST(Reader, RejectsTheModuleCutShortAndSoDoesTheLoader) {
    const ModuleBytes module;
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
TEST(Reader, RejectsCorruptedOffsetsAndSizes) {
    constexpr Word kHuge = std::numeric_limits<Word>::max() - 7;
    using Edit = std::function<void(ModuleBytes&)>;
    // A DT_INIT or DT_FINI entry (in place of DT_SYMENT) at the dynamic
    // section, which lies in writable data, never in code.
    auto functionInData = [](Tag tag) -> Edit {
        return [tag](ModuleBytes& m) {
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
         [](ModuleBytes& m) { m.put<Word>(offsetof(Ehdr, e_phoff), kHuge); },
         "truncated"},
        {"section headers past the end",
         [](ModuleBytes& m) {
             m.put<Word>(offsetof(Ehdr, e_shoff), m.bytes.size() - 10);
         },
         "truncated"},
        {"section header entries of the wrong size",
         [](ModuleBytes& m) {
             m.put<std::uint16_t>(offsetof(Ehdr, e_shentsize), sizeof(Shdr) + 8);
         },
         "section header entries"},
        {"a loaded segment far longer than the file",
         [](ModuleBytes& m) {
             m.put<Word>(m.segmentHeader(PT_LOAD) + offsetof(Phdr, p_filesz), kHuge);
         },
         "truncated"},
        {"the dynamic segment far out",
         [](ModuleBytes& m) {
             m.put<Word>(m.segmentHeader(PT_DYNAMIC) + offsetof(Phdr, p_offset),
                                  kHuge);
         },
         "truncated"},
        {"no DT_NULL in the dynamic section",
         [](ModuleBytes& m) {
             const auto dynamic = m.get<Phdr>(m.segmentHeader(PT_DYNAMIC));
             for (std::size_t at = dynamic.p_offset; at < dynamic.p_offset + dynamic.p_filesz;
                  at += sizeof(Dyn))
                 if (m.get<Tag>(at) == DT_NULL) m.put<Tag>(at, DT_DEBUG);
         },
         "no DT_NULL"},
        {"DT_STRSZ far too large",
         [](ModuleBytes& m) { m.put<Word>(m.dynamicEntry(DT_STRSZ) + kDynValue, kHuge); },
         "bytes) runs past the end of the loaded image"},
        {"DT_STRTAB at an address nothing loads",
         [](ModuleBytes& m) { m.put<Word>(m.dynamicEntry(DT_STRTAB) + kDynValue, 0x7fff0000); },
         "the DT_STRTAB table at 0x7fff0000 lies outside the loaded image"},
        {"a DT_NEEDED name outside the strings",
         [](ModuleBytes& m) { m.put<Word>(m.dynamicEntry(DT_NEEDED, 1) + kDynValue, 0xffffffff); },
         "outside its string table"},
        {"DT_SYMTAB at an address nothing loads",
         [](ModuleBytes& m) { m.put<Word>(m.dynamicEntry(DT_SYMTAB) + kDynValue, 0x7fff0000); },
         "symbols at 0x7fff0000 lies outside the loaded image"},
        {"a symbol name outside the strings",
         [](ModuleBytes& m) {
             m.put<std::uint32_t>(m.exportedSymbol() + offsetof(Sym, st_name), 0xffffff);
         },
         "outside its string table"},
        {"a symbol name without its NUL",
         [](ModuleBytes& m) {
             const Shdr names = m.dynsymNames();
             m.bytes[names.sh_offset + names.sh_size - 1] = 'x';
             m.put<std::uint32_t>(m.exportedSymbol() + offsetof(Sym, st_name),
                                  static_cast<std::uint32_t>(names.sh_size - 1));
         },
         "runs past the end of its string table"},
        {"a note section far too long",
         [](ModuleBytes& m) {
             m.put<Word>(m.markerSectionHeader() + offsetof(Shdr, sh_size), kHuge);
         },
         "truncated"},
        {"a note name far too long",
         [](ModuleBytes& m) { m.put<std::uint32_t>(m.firstMarkerNote(), 0xffffffff); },
         "name runs past the end"},
        {"a note description far too long",
         [](ModuleBytes& m) { m.put<std::uint32_t>(m.firstMarkerNote() + 4, 0xffffffff); },
         "description runs past the end"},
        {"a marker without text",
         [](ModuleBytes& m) { m.put<std::uint32_t>(m.firstMarkerNote() + 4, 8); },
         "marker has no text"},
        {"a marker text without its NUL",
         [](ModuleBytes& m) {
             m.bytes[m.firstMarkerText() + std::strlen("Quobel R11 native")] = 'x';
         },
         "not NUL-terminated"},
        {"a marker text with a NUL inside",
         [](ModuleBytes& m) { m.bytes[m.firstMarkerText() + 3] = 0; },
         "holds a NUL"},
        {"a note section with a stray tail",
         [](ModuleBytes& m) {
             const std::size_t at = m.markerSectionHeader() + offsetof(Shdr, sh_size);
             m.put<Word>(at, m.get<Word>(at) + 3);
         },
         "header cut short"},
        // What the system loader reads unchecked: each of these once crashed
        // it inside dlopen.
        {"an empty dynamic section",
         [](ModuleBytes& m) { m.put<Tag>(m.get<Phdr>(m.segmentHeader(PT_DYNAMIC)).p_offset, DT_NULL); },
         "the dynamic section has no DT_STRTAB"},
        {"no DT_SYMTAB",
         [](ModuleBytes& m) { m.put<Tag>(m.dynamicEntry(DT_SYMTAB), DT_DEBUG); },
         "the dynamic section has no DT_SYMTAB"},
        {"no hash table",
         [](ModuleBytes& m) {
             for (const Tag hash : {Tag{DT_HASH}, Tag{DT_GNU_HASH}})
                 try {
                     m.put<Tag>(m.dynamicEntry(hash), DT_DEBUG);
                 } catch (const std::runtime_error&) {}
         },
         "the dynamic section has no DT_HASH or DT_GNU_HASH"},
        {"DT_PLTREL without DT_JMPREL",
         [](ModuleBytes& m) { m.put<Tag>(m.dynamicEntry(DT_JMPREL), DT_DEBUG); },
         "DT_PLTREL without DT_JMPREL"},
        {"DT_JMPREL without DT_PLTGOT",
         [](ModuleBytes& m) { m.put<Tag>(m.dynamicEntry(DT_PLTGOT), DT_DEBUG); },
         "DT_JMPREL without DT_PLTGOT"},
        {"the dynamic segment off its word alignment",
         [](ModuleBytes& m) {
             const std::size_t at = m.segmentHeader(PT_DYNAMIC) + offsetof(Phdr, p_vaddr);
             m.put<Word>(at, m.get<Word>(at) + 1);
         },
         "is not aligned to"},
        {"a PT_GNU_RELRO segment past the image",
         [](ModuleBytes& m) {
             m.put<Word>(m.segmentHeader(PT_GNU_RELRO) + offsetof(Phdr, p_memsz), 0x80000000);
         },
         "(p_memsz 0x80000000) runs past the image"},
        {"a DT_INIT function outside the code", functionInData(DT_INIT), "lies outside the image's code"},
        {"a DT_FINI function outside the code", functionInData(DT_FINI), "lies outside the image's code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleBytes module;
        c.edit(module);
        const auto error = readError(module.bytes);
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->find(c.reason), std::string::npos) << *error;
    }
}

// Edits that leave a well-formed file with other facts, so each thing the
// reader reports is shown to come from where it should.
TEST(Reader, ReportsWhatAnEditedModuleSays) {
    SKIP_UNLESS_STANDALONE_LINK();  // the edits start from the standalone module
    using Edit = std::function<void(ModuleBytes&)>;
    using Check = std::function<void(const ElfFacts&)>;
    auto retag = [](std::int64_t tag, std::uint64_t value) {
        return [=](ModuleBytes& m) {
            const std::size_t at = m.dynamicEntry(DT_SYMENT);
            m.put<Tag>(at, static_cast<Tag>(tag));
            m.put<Word>(at + kDynValue, static_cast<Word>(value));
        };
    };
    auto initialisers = [](bool expected) {
        return [=](const ElfFacts& facts) { EXPECT_EQ(facts.registersInitialisers, expected); };
    };
    auto rebind = [](unsigned char binding) {
        return [=](ModuleBytes& m) {
            const std::size_t at = m.exportedSymbol() + offsetof(Sym, st_info);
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
         [](ModuleBytes& m) {
             m.put<std::uint16_t>(m.exportedSymbol() + offsetof(Sym, st_shndx), SHN_UNDEF);
         },
         exports({})},
        {"the second DT_NEEDED dropped",
         [](ModuleBytes& m) { m.put<Tag>(m.dynamicEntry(DT_NEEDED, 1), DT_DEBUG); },
         [](const ElfFacts& facts) {
             std::vector<std::string> expected = readElfFacts(kModuleFile).needed;
             expected.erase(expected.begin() + 1);
             EXPECT_EQ(facts.needed, expected);
         }},
        {"the first marker of another note type",
         [](ModuleBytes& m) { m.put<std::uint32_t>(m.firstMarkerNote() + 8, 2); },
         onlySecondMarker},
        {"the first marker of another owner",
         [](ModuleBytes& m) { m.bytes[m.firstMarkerNote() + 12 + 5] = 'x'; }, onlySecondMarker},
        // As the GNU property notes are: a 4-byte name then needs no padding.
        {"8-byte notes",
         [](ModuleBytes& m) {
             const auto property = note("GNU", 5, std::string(16, '\1'), 8);
             const auto marker = note("Quobel", 1, markerDesc(kModuleMarkers[1]), 8);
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
         [](ModuleBytes& m) {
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
        ModuleBytes module;
        c.edit(module);
        c.check(factsOf(module.bytes));
    }
}

// Random damage to the parts the reader walks: it must come back with facts
// or a ModuleFileError, never another exception or a crash. Built with
// -fsanitize=address this also catches a read out of bounds.
TEST(Reader, SurvivesRandomDamage) {
    const ModuleBytes module;
    const Ehdr h = module.header();
    const auto dynamic = module.get<Phdr>(module.segmentHeader(PT_DYNAMIC));
    const struct {
        std::size_t start, size;
    } regions[] = {
        {0, h.e_phoff + h.e_phnum * sizeof(Phdr)},
        {module.firstMarkerNote(), module.get<Shdr>(module.markerSectionHeader()).sh_size},
        {module.section(SHT_DYNSYM).sh_offset, module.section(SHT_DYNSYM).sh_size},
        {dynamic.p_offset, dynamic.p_filesz},
        {h.e_shoff, h.e_shnum * sizeof(Shdr)},
    };
    std::mt19937_64 random(20240611);
    int read = 0, refused = 0;
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<char> bytes = module.bytes;
        for (int hit = 0; hit < 4; ++hit) {
            const auto& region = regions[random() % std::size(regions)];
            bytes[region.start + random() % region.size] = static_cast<char>(random());
        }
        const ScratchFile file(bytes);
        try {
            readElfFacts(file.path());
            ++read;
        } catch (const ModuleFileError&) {
            ++refused;
        }
    }
    // Damage of this kind leaves some files readable and spoils others.
    EXPECT_GT(read, 0);
    EXPECT_GT(refused, 0);
}

TEST(Reader, RefusesANullHandle) {
    EXPECT_THROW(zorhost::markersInLoadedImage(nullptr), ModuleFileError);
}

}  // namespace
