// elf_file.h - what a host reads off a module without running it: its
// dynamic symbols, the libraries it needs, whether it registers
// initialisers, and its marker strings.
#ifndef ZORHOST_ELF_FILE_H
#define ZORHOST_ELF_FILE_H

#include <stdexcept>
#include <string>
#include <vector>

#include "module_file.h"

namespace zorhost {

struct ElfFacts {
    std::vector<std::string> needed;          // DT_NEEDED, in order
    std::vector<std::string> definedGlobals;  // defined global/weak dynamic symbols
    std::vector<std::string> imports;         // undefined global/weak dynamic symbols
    // DT_INIT, DT_FINI or a non-empty DT_INIT_ARRAY, DT_FINI_ARRAY or
    // DT_PREINIT_ARRAY.
    bool registersInitialisers = false;
    std::vector<Marker> markers;  // in file order
};

class ElfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a 64-bit little-endian ELF file. Throws ElfError, naming the file,
// when it is missing, truncated or not such a file.
ElfFacts readElfFacts(const std::string& path);

// The markers of a module already loaded by Module, read from its PT_NOTE
// segments in memory.
std::vector<Marker> markersInLoadedImage(void* dlopenHandle);

}  // namespace zorhost

#endif  // ZORHOST_ELF_FILE_H
