// pe_load_checks.cpp - what loading a PE module that reads well would bring
// into the host, refused before LoadLibrary: a DLL loaded with it that
// nobody checked, found wherever the system's search finds it, its DllMain
// run. A pass over what the reading found, once the whole file has read
// well.

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "pe_reading.h"

namespace zorhost {

namespace pe {

namespace {

// The DLLs a module may import from: the host's two and the system's, the
// C runtime among them, in lower case. Any other would be loaded with the
// module, found wherever the system's search finds it, and its DllMain
// run.
constexpr std::string_view kDllsAModuleMayImport[] = {
    "libkw.dll", "libzor.dll", "kernel32.dll", "msvcrt.dll", "ucrtbase.dll",
};
// The Universal C runtime's API sets, api-ms-win-crt-*.dll.
constexpr std::string_view kCrtApiSetPrefix = "api-ms-win-crt-";

std::string lowerCase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool mayImportFrom(const std::string& dll) {
    const std::string name = lowerCase(dll);
    if (name.starts_with(kCrtApiSetPrefix) && name.ends_with(".dll")) return true;
    return std::find(std::begin(kDllsAModuleMayImport), std::end(kDllsAModuleMayImport), name) !=
           std::end(kDllsAModuleMayImport);
}

}  // namespace

void checkBeforeLoading(const PeFacts& facts, const FileReading& file) {
    for (const auto& [dll, functions] : facts.imports)
        if (!mayImportFrom(dll))
            file.fail("it imports from '" + dll + "', which the system would load with it, unchecked; a module "
                      "imports from the host's DLLs and the system's alone");
    if (!facts.forwarders.empty())
        file.fail("it forwards an export to another DLL ('" + facts.forwarders.front() +
                  "'), which the system would load, unchecked, when the export is looked up");
}

}  // namespace pe

PeFacts checkPeBeforeLoading(const ByteSource& source) {
    FileReading file(source, "PE");
    PeFacts facts = pe::read(file);
    pe::checkBeforeLoading(facts, file);
    return facts;
}

}  // namespace zorhost
