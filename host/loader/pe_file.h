// pe_file.h - what a host on Windows reads off a module without running it:
// its marker strings, through the resource API; and, for checking a build,
// its exports, imports, entry point and thread-local callbacks from the PE
// file itself.
#ifndef ZORHOST_PE_FILE_H
#define ZORHOST_PE_FILE_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "module_file.h"

namespace zorhost {

class PeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every string of the file's STRINGTABLE resources, in every language, by
// id, then language. The file is mapped as data only: nothing in it runs and
// nothing it imports is loaded. Throws PeError, naming the file, when it
// cannot be mapped.
std::vector<Marker> readResourceMarkers(const std::string& path);

struct PeFacts {
    std::vector<std::string> exports;  // exported names, in name-table order
    // Imported DLL names, each with the names it imports by, in file order.
    std::vector<std::pair<std::string, std::vector<std::string>>> imports;
    std::uint32_t entryPoint = 0;  // the entry point's RVA; 0 for none
    bool hasTlsCallbacks = false;  // a thread-local directory with callbacks
};

// Reads a PE32+ file. Throws PeError, naming the file, when it is missing,
// cut short or not such a file.
PeFacts readPeFacts(const std::string& path);

}  // namespace zorhost

#endif  // ZORHOST_PE_FILE_H
