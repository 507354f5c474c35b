// identity_test.cpp (Windows) - what tembrax.dll says about itself: its one
// export, the DLLs it imports from, no entry point and no thread-local
// callbacks, its string table as the resource API reads it and its version
// resource as Windows reads it. Then the readers on a library with a known
// answer.

#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module.h"
#include "pe_file.h"
#include "support/module/identity.h"

namespace {

using namespace tembrax::testing;
using zorhost::Marker;
using zorhost::readPeFacts;

std::set<std::string> lowerCase(const std::set<std::string>& names) {
    std::set<std::string> out;
    for (std::string name : names) {
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.insert(name);
    }
    return out;
}

TEST(ModuleFile, ExportsZorFunctionAlone) {
    EXPECT_EQ(readPeFacts(kModuleFile).exports, std::vector<std::string>{"zorFunction"});
}

TEST(ModuleFile, ImportsTheHostServicesFromTheHostDlls) {
    SKIP_UNLESS_STANDALONE_LINK();
    std::set<std::string> dlls;
    for (const auto& [dll, functions] : readPeFacts(kModuleFile).imports) {
        SCOPED_TRACE(dll);
        dlls.insert(dll);
        const std::set<std::string> names(functions.begin(), functions.end());
        if (dll == "libkw.dll") {
            EXPECT_EQ(names, kKwServices);
        } else if (dll == "libzor.dll") {
            EXPECT_EQ(names, std::set<std::string>{"zorErrMsgTxt"});
        } else if (lowerCase(std::set<std::string>{dll}).contains("kernel32.dll")) {
            // The AVX2 path asks Windows about the CPU, and nothing else.
            EXPECT_EQ(names, std::set<std::string>{"IsProcessorFeaturePresent"});
        }
    }
    EXPECT_TRUE(dlls.contains("libkw.dll"));
    EXPECT_TRUE(dlls.contains("libzor.dll"));
    // Nothing else but the C runtime and the system: no C++ runtime, no
    // libgcc, no thread library of the compiler's.
    const std::set<std::string> allowed = {"libkw.dll", "libzor.dll", "msvcrt.dll",
                                           "kernel32.dll", "ntdll.dll"};
    for (const std::string& dll : lowerCase(dlls))
        EXPECT_TRUE(allowed.contains(dll) || dll.starts_with("api-ms-win-crt-"))
            << "the module imports from " << dll;
}

TEST(ModuleFile, RunsNothingWhenLoaded) {
    SKIP_UNLESS_STANDALONE_LINK();
    const zorhost::PeFacts facts = readPeFacts(kModuleFile);
    EXPECT_EQ(facts.entryPoint, 0u) << "the module has a DllMain";
    EXPECT_FALSE(facts.hasTlsCallbacks);
}

// The file's reader, which zorhost --markers uses, finds what the resource
// API finds.
TEST(ModuleFile, CarriesTheTwoMarkersAsAStringTable) {
    EXPECT_EQ(zorhost::readResourceMarkers(kModuleFile), kModuleMarkers);
    EXPECT_EQ(readPeFacts(kModuleFile).markers, kModuleMarkers);
}

TEST(LoadedModule, LoadStringReadsTheMarkers) {
    const zorhost::Module module(kModuleFile);
    HINSTANCE instance = static_cast<HINSTANCE>(module.handle());
    for (const Marker& marker : kModuleMarkers) {
        SCOPED_TRACE(marker.text);
        wchar_t text[64] = {};
        const int length = LoadStringW(instance, marker.id, text, 64);
        EXPECT_EQ(std::wstring(text, static_cast<std::size_t>(std::max(length, 0))),
                  std::wstring(marker.text.begin(), marker.text.end()));
    }
    wchar_t none[8] = {};
    EXPECT_EQ(LoadStringW(instance, 102, none, 8), 0);
}

// The version Windows shows for the file is the project's, in the fixed
// numbers and in the strings of its US English, Unicode table.
TEST(ModuleFile, CarriesTheProjectVersion) {
    const std::wstring file(kModuleFile.begin(), kModuleFile.end());
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    ASSERT_NE(size, 0u) << "no version resource";
    std::vector<unsigned char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(file.c_str(), 0, size, info.data()));

    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", &value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    const DWORD high = MAKELONG(TEMBRAX_VERSION_MINOR, TEMBRAX_VERSION_MAJOR);
    const DWORD low = MAKELONG(0, TEMBRAX_VERSION_PATCH);
    EXPECT_EQ(fixed->dwFileVersionMS, high);
    EXPECT_EQ(fixed->dwFileVersionLS, low);
    EXPECT_EQ(fixed->dwProductVersionMS, high);
    EXPECT_EQ(fixed->dwProductVersionLS, low);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

    const std::string version = TEMBRAX_VERSION;
    for (const std::wstring key : {L"FileVersion", L"ProductVersion", L"OriginalFilename"}) {
        SCOPED_TRACE(std::string(key.begin(), key.end()));
        const std::wstring path = L"\\StringFileInfo\\040904B0\\" + key;
        ASSERT_TRUE(VerQueryValueW(info.data(), path.c_str(), &value, &length));
        const std::wstring text(static_cast<const wchar_t*>(value));
        EXPECT_EQ(text, key == L"OriginalFilename" ? L"tembrax.dll"
                                                   : std::wstring(version.begin(), version.end()));
    }
}

TEST(KwLibrary, ReadsAsAnOrdinaryLibrary) {
    const zorhost::PeFacts facts = readPeFacts(kKwLibraryFile);
    const std::set<std::string> exports(facts.exports.begin(), facts.exports.end());
    for (const std::string& service : kKwServices) EXPECT_TRUE(exports.contains(service)) << service;
    EXPECT_FALSE(exports.contains("zorErrMsgTxt"));
    std::set<std::string> dlls;
    for (const auto& [dll, functions] : facts.imports) dlls.insert(dll);
    EXPECT_TRUE(dlls.contains("libzor.dll"));
    EXPECT_NE(facts.entryPoint, 0u);
    EXPECT_TRUE(zorhost::readResourceMarkers(kKwLibraryFile).empty());
    EXPECT_TRUE(facts.markers.empty());
}

TEST(Reader, NamesTheFileItCannotRead) {
    const std::string missing = "Z:/nonexistent/tembrax.dll";
    const std::string notPe = TEMBRAX_SOURCE_FILE;
    for (const std::string& path : {missing, notPe}) {
        SCOPED_TRACE(path);
        try {
            readPeFacts(path);
            ADD_FAILURE() << "read";
        } catch (const zorhost::ModuleFileError& error) {
            EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
        }
        try {
            zorhost::readResourceMarkers(path);
            ADD_FAILURE() << "read";
        } catch (const zorhost::ModuleFileError& error) {
            EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
        }
    }
}

}  // namespace
