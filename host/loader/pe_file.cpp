// pe_file.cpp - a module's marker strings through the Windows resource API,
// and a reader of the PE32+ headers for the rest.

#include "pe_file.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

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

// ---- PE headers ------------------------------------------------------------

class Image {
public:
    Image(std::string path, std::vector<char> bytes)
        : path_(std::move(path)), bytes_(std::move(bytes)) {}

    [[noreturn]] void fail(const std::string& what) const {
        throw PeError("PE file '" + path_ + "': " + what);
    }

    template <typename T>
    T at(std::size_t offset) const {
        T value;
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof value)
            fail("not a PE file (cut short)");
        std::memcpy(&value, bytes_.data() + offset, sizeof value);
        return value;
    }

    void setSections(std::size_t table, unsigned count) {
        for (unsigned k = 0; k < count; ++k)
            sections_.push_back(at<IMAGE_SECTION_HEADER>(table + k * sizeof(IMAGE_SECTION_HEADER)));
    }

    // The file offset of an address in the loaded image.
    std::size_t offsetOf(std::uint32_t rva) const {
        for (const IMAGE_SECTION_HEADER& s : sections_) {
            const std::uint32_t size = std::max(s.Misc.VirtualSize, s.SizeOfRawData);
            if (rva >= s.VirtualAddress && rva - s.VirtualAddress < size)
                return std::size_t{s.PointerToRawData} + (rva - s.VirtualAddress);
        }
        fail("address " + std::to_string(rva) + " lies in no section");
    }

    template <typename T>
    T atRva(std::uint32_t rva) const {
        return at<T>(offsetOf(rva));
    }

    std::string stringAt(std::uint32_t rva) const {
        const std::size_t start = offsetOf(rva);
        if (start >= bytes_.size()) fail("not a PE file (cut short)");
        const auto end = std::find(bytes_.begin() + static_cast<std::ptrdiff_t>(start), bytes_.end(), '\0');
        if (end == bytes_.end()) fail("a name runs past the end of the file");
        return std::string(bytes_.begin() + static_cast<std::ptrdiff_t>(start), end);
    }

private:
    std::string path_;
    std::vector<char> bytes_;
    std::vector<IMAGE_SECTION_HEADER> sections_;
};

std::vector<std::string> exportedNames(const Image& image, const IMAGE_DATA_DIRECTORY& dir) {
    std::vector<std::string> names;
    if (dir.Size == 0) return names;
    const auto table = image.atRva<IMAGE_EXPORT_DIRECTORY>(dir.VirtualAddress);
    for (DWORD k = 0; k < table.NumberOfNames; ++k)
        names.push_back(image.stringAt(image.atRva<DWORD>(table.AddressOfNames + 4 * k)));
    return names;
}

std::vector<std::pair<std::string, std::vector<std::string>>> importedNames(
    const Image& image, const IMAGE_DATA_DIRECTORY& dir) {
    std::vector<std::pair<std::string, std::vector<std::string>>> imports;
    if (dir.Size == 0) return imports;
    for (std::uint32_t at = dir.VirtualAddress;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const auto entry = image.atRva<IMAGE_IMPORT_DESCRIPTOR>(at);
        if (entry.Name == 0) break;
        std::vector<std::string> functions;
        const DWORD thunks = entry.OriginalFirstThunk != 0 ? entry.OriginalFirstThunk : entry.FirstThunk;
        for (std::uint32_t t = thunks;; t += 8) {
            const auto thunk = image.atRva<std::uint64_t>(t);
            if (thunk == 0) break;
            if (thunk & IMAGE_ORDINAL_FLAG64)
                functions.push_back("#" + std::to_string(thunk & 0xFFFF));
            else
                functions.push_back(image.stringAt(static_cast<std::uint32_t>(thunk) + 2));
        }
        imports.emplace_back(image.stringAt(entry.Name), std::move(functions));
    }
    return imports;
}

bool tlsCallbacks(const Image& image, const IMAGE_DATA_DIRECTORY& dir, std::uint64_t imageBase) {
    if (dir.Size == 0) return false;
    const auto tls = image.atRva<IMAGE_TLS_DIRECTORY64>(dir.VirtualAddress);
    if (tls.AddressOfCallBacks == 0) return false;
    return image.atRva<std::uint64_t>(static_cast<std::uint32_t>(tls.AddressOfCallBacks - imageBase)) != 0;
}

}  // namespace

std::vector<Marker> readResourceMarkers(const std::string& path) {
    if (const auto why = whyNotARegularFile(path)) throw PeError("PE file '" + path + "': " + *why);
    std::error_code error;
    const std::wstring file = std::filesystem::absolute(path, error).wstring();
    const UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    SetErrorMode(oldMode);
    if (module == nullptr)
        throw PeError("cannot read the resources of '" + path + "': not a module file (error " +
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

PeFacts readPeFacts(const std::string& path) {
    if (const auto why = whyNotARegularFile(path)) throw PeError("PE file '" + path + "': " + *why);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw PeError("PE file '" + path + "': cannot be opened");
    Image image(path, {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});

    if (image.at<WORD>(0) != IMAGE_DOS_SIGNATURE) image.fail("not a PE file (no MZ header)");
    const auto headers = static_cast<std::size_t>(image.at<LONG>(offsetof(IMAGE_DOS_HEADER, e_lfanew)));
    const auto nt = image.at<IMAGE_NT_HEADERS64>(headers);
    if (nt.Signature != IMAGE_NT_SIGNATURE) image.fail("not a PE file (no PE signature)");
    if (nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) image.fail("not a PE32+ file");

    image.setSections(headers + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                             nt.FileHeader.SizeOfOptionalHeader,
                         nt.FileHeader.NumberOfSections);
    const IMAGE_OPTIONAL_HEADER64& opt = nt.OptionalHeader;
    auto directory = [&](unsigned k) {
        return k < opt.NumberOfRvaAndSizes ? opt.DataDirectory[k] : IMAGE_DATA_DIRECTORY{0, 0};
    };

    PeFacts facts;
    facts.exports = exportedNames(image, directory(IMAGE_DIRECTORY_ENTRY_EXPORT));
    facts.imports = importedNames(image, directory(IMAGE_DIRECTORY_ENTRY_IMPORT));
    facts.entryPoint = opt.AddressOfEntryPoint;
    facts.hasTlsCallbacks = tlsCallbacks(image, directory(IMAGE_DIRECTORY_ENTRY_TLS), opt.ImageBase);
    return facts;
}

}  // namespace zorhost
