// pe_resource_api.cpp - a module's marker strings through the Windows
// resource API, the way a host on Windows reads them.

#include "pe_file.h"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace zorhost {

namespace {

// ---- Marker strings --------------------------------------------------------

// RT_STRING, as the wide resource functions take it.
const LPCWSTR kStringTable = MAKEINTRESOURCEW(6);

BOOL CALLBACK collectBundle(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR context) {
    // String bundles are named by number; a named one is not a string table.
    if (IS_INTRESOURCE(name))
        reinterpret_cast<std::vector<ULONG_PTR>*>(context)->push_back(reinterpret_cast<ULONG_PTR>(name));
    return TRUE;
}

BOOL CALLBACK readBundleLanguage(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language,
                                 LONG_PTR context) {
    auto* markers = reinterpret_cast<std::vector<Marker>*>(context);
    HRSRC found = FindResourceExW(module, type, name, language);
    if (found == nullptr) return TRUE;
    HGLOBAL loaded = LoadResource(module, found);
    const void* at = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (at == nullptr) return TRUE;
    // What the API hands back is the bundle as stored: UTF-16LE, read as
    // the file reader reads it. A bundle that runs past its end gives the
    // strings before.
    const Bytes bundle(reinterpret_cast<const unsigned char*>(at), SizeofResource(module, found) / 2 * 2);
    const auto id = static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(name));
    forEachBundleString(bundle, [&](std::uint32_t slot, std::string_view text) {
        markers->push_back({(id - 1) * kStringsPerBundle + slot, language, std::string(text)});
    });
    return TRUE;
}

}  // namespace

std::vector<Marker> readResourceMarkers(const std::string& path) {
    if (const auto why = whyNotARegularFile(path)) throw ModuleFileError("PE file '" + path + "': " + *why);
    std::error_code error;
    const std::wstring file = std::filesystem::absolute(path, error).wstring();
    const UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    SetErrorMode(oldMode);
    if (module == nullptr)
        throw ModuleFileError("cannot read the resources of '" + path + "': not a module file (error " +
                              std::to_string(GetLastError()) + ")");

    // No string table at all is an answer too: no markers.
    std::vector<ULONG_PTR> bundles;
    EnumResourceNamesW(module, kStringTable, collectBundle, reinterpret_cast<LONG_PTR>(&bundles));
    std::vector<Marker> markers;
    for (ULONG_PTR bundle : bundles)
        EnumResourceLanguagesW(module, kStringTable, MAKEINTRESOURCEW(bundle), readBundleLanguage,
                               reinterpret_cast<LONG_PTR>(&markers));
    FreeLibrary(module);
    std::stable_sort(markers.begin(), markers.end(), [](const Marker& a, const Marker& b) {
        return a.id != b.id ? a.id < b.id : a.language < b.language;
    });
    return markers;
}

}  // namespace zorhost
