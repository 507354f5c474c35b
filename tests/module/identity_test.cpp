// identity_test.cpp - what the built module file says about itself: its one
// export, the libraries it needs, no initialisers, and its two markers, both
// in the file and in the loaded image. Then the reader on a second library
// with a known answer. (The reader on the module cut short, corrupted and
// edited is in module_file_test.)
//
// The module is built for the target this test runs on, so its ELF class
// and byte order are this program's own: the structures below are the
// native ones (ElfW), 32-bit on i386 and 64-bit on x86-64 and aarch64.

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elf_file.h"
#include "module.h"
#include "support/crafted/crafted_files.h"
#include "support/module/identity.h"

namespace {

using namespace tembrax::testing;
using zorhost::ModuleFileError;
using zorhost::ElfFacts;
using zorhost::Marker;
using zorhost::readElfFacts;


// The names of the module's undefined dynamic symbols bound weakly.
std::set<std::string> weakImports(const BuiltModule& module) {
    const ElfW(Shdr) dynsym = module.section(SHT_DYNSYM);
    const ElfW(Shdr) names = module.dynsymNames();
    std::set<std::string> weak;
    const std::uint64_t end = dynsym.sh_offset + dynsym.sh_size;
    for (std::uint64_t at = dynsym.sh_offset; at < end; at += sizeof(ElfW(Sym))) {
        const auto symbol = module.get<ElfW(Sym)>(at);
        const auto* name = reinterpret_cast<const char*>(module.bytes.data() + names.sh_offset + symbol.st_name);
        if (symbol.st_shndx == SHN_UNDEF && ELF64_ST_BIND(symbol.st_info) == STB_WEAK) weak.insert(name);
    }
    return weak;
}

BuiltModule builtModule() { return BuiltModule(bytesOfFile(kModuleFile)); }

std::set<std::string> asSet(const std::vector<std::string>& names) {
    return {names.begin(), names.end()};
}

// ---- The built module ----------------------------------------------------

TEST(ModuleFile, ExportsZorFunctionAlone) {
    EXPECT_EQ(readElfFacts(kModuleFile).definedGlobals, std::vector<std::string>{"zorFunction"});
}

// Where glibc can say whether the CPU runs AVX2, the module's AVX2 path
// asks it, by a weak reference that the module loads without.
#if TEMBRAX_VECTOR && defined(__x86_64__) && __has_include(<sys/platform/x86.h>)
const std::set<std::string> kCpuCheckImports = {"__x86_get_cpuid_feature_leaf"};
#else
const std::set<std::string> kCpuCheckImports = {};
#endif

TEST(ModuleFile, ImportsTheHostServicesAlone) {
    SKIP_UNLESS_STANDALONE_LINK();
    std::set<std::string> expected = kKwServices;
    expected.insert("zorErrMsgTxt");
    expected.insert(kCpuCheckImports.begin(), kCpuCheckImports.end());
    EXPECT_EQ(asSet(readElfFacts(kModuleFile).imports), expected);
    EXPECT_EQ(weakImports(builtModule()), kCpuCheckImports);
}

// The module asks for no symbol version: it loads on any glibc that has
// the host libraries.
TEST(ModuleFile, RequiresNoSymbolVersions) {
    SKIP_UNLESS_STANDALONE_LINK();
    const BuiltModule module = builtModule();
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
    for (const std::string& service : kKwServices) EXPECT_TRUE(defined.contains(service)) << service;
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

TEST(LoadedModule, RefusesANullHandle) {
    EXPECT_THROW(zorhost::markersInLoadedImage(nullptr), ModuleFileError);
}

}  // namespace
