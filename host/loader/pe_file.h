// pe_file.h - what a host reads off a PE module without running it: its
// exports, imports, entry point, thread-local callbacks and marker strings;
// and that the directories the Windows loader and resource API trust hold
// together. The file reader works on any platform; reading the markers
// through the resource API, the way a host on Windows does, only there.
#ifndef ZORHOST_PE_FILE_H
#define ZORHOST_PE_FILE_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "byte_source.h"
#include "module_file.h"

namespace zorhost {

struct PeFacts {
    bool is64 = false;                 // PE32+ rather than PE32
    std::vector<std::string> exports;  // exported names, in name-table order
    // Exports forwarded to another DLL, as their forwarders read
    // ("OTHER.name"), in address-table order.
    std::vector<std::string> forwarders;
    // Imported DLL names, each with the names it imports by, in file order.
    std::vector<std::pair<std::string, std::vector<std::string>>> imports;
    std::uint32_t entryPoint = 0;  // the entry point's RVA; 0 for none
    bool hasTlsCallbacks = false;  // a thread-local directory with callbacks
    // Every string of the STRINGTABLE resources, in every language, by id,
    // then language.
    std::vector<Marker> markers;
};

// Reads a PE32 or PE32+ file, in parts. Throws ModuleFileError, naming the source
// and what is wrong, when it is cut short or damaged, or when a directory
// the loader trusts does not hold together: such a file must not reach
// LoadLibrary. Time and memory are bounded by the source's size.
PeFacts readPeFacts(const ByteSource& source);
// The same for a file; also when it is missing or no regular file.
PeFacts readPeFacts(const std::string& path);

// Reads the source as readPeFacts does, then refuses, as a ModuleFileError,
// what loading it would bring into the host though it reads well: an import
// from any DLL but the host's (libkw.dll, libzor.dll) and the system's
// (KERNEL32.dll and the C runtime), and an export forwarded to another DLL,
// which GetProcAddress would load. Names are compared as Windows does,
// without regard to case.
PeFacts checkPeBeforeLoading(const ByteSource& source);

// A string table resource is stored in bundles of 16: bundle b holds the
// ids (b - 1) * 16 to (b - 1) * 16 + 15, each a 16-bit length and that many
// UTF-16 code units, an empty slot being length 0.
constexpr std::uint32_t kStringsPerBundle = 16;

// Calls found(slot, text) with each string of a bundle's bytes, as UTF-8 (a
// lone surrogate becomes U+FFFD), empty slots left out. False when a
// length runs past the bundle's end; the strings before it are found.
bool forEachBundleString(Bytes bundle, const std::function<void(std::uint32_t, std::string_view)>& found);

#if defined(_WIN32)
// The file's STRINGTABLE strings as the resource API reads them, from the
// file mapped as data only: nothing in it runs and nothing it imports is
// loaded. Throws ModuleFileError, naming the file, when it cannot be mapped.
std::vector<Marker> readResourceMarkers(const std::string& path);
#endif

}  // namespace zorhost

#endif  // ZORHOST_PE_FILE_H
