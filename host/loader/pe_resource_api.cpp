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

// A string table resource is stored in bundles of 16: bundle b holds the ids
// (b - 1) * 16 to (b - 1) * 16 + 15, each a 16-bit length and that many UTF-16
// code units, an empty slot being length 0.
constexpr std::uint32_t kStringsPerBundle = 16;
// RT_STRING, as the wide resource functions take it.
const LPCWSTR kStringTable = MAKEINTRESOURCEW(6);

std::string utf8(const wchar_t* text, int length) {
    if (length == 0) return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(bytes, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
    return out;
}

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
    const auto* at = static_cast<const wchar_t*>(loaded != nullptr ? LockResource(loaded) : nullptr);
    if (at == nullptr) return TRUE;
    const DWORD units = SizeofResource(module, found) / sizeof(wchar_t);
    const auto bundle = static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(name));
    DWORD i = 0;
    for (std::uint32_t slot = 0; slot < kStringsPerBundle && i < units; ++slot) {
        const DWORD length = static_cast<WORD>(at[i++]);
        if (length > units - i) break;
        if (length != 0)
            markers->push_back({(bundle - 1) * kStringsPerBundle + slot, language,
                                utf8(at + i, static_cast<int>(length))});
        i += length;
    }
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
