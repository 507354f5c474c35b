// elf_file.h - what a host reads off an ELF module without running it: its
// dynamic symbols, the libraries it needs, whether it registers
// initialisers, and its marker strings; and that the tables the dynamic
// loader will trust hold together.
#ifndef ZORHOST_ELF_FILE_H
#define ZORHOST_ELF_FILE_H

#include <string>
#include <vector>

#include "byte_source.h"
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

// Reads an ELF file of either class and byte order, in parts. Throws
// ModuleFileError, naming the source and what is wrong, when it is cut short or
// damaged, or when a table the dynamic loader trusts does not hold
// together: such a file must not reach dlopen. Time and memory are bounded
// by the source's size.
ElfFacts readElfFacts(const ByteSource& source);
// The same for a file; also when it is missing or no regular file.
ElfFacts readElfFacts(const std::string& path);

// Reads the source as readElfFacts does, then refuses, as a ModuleFileError, what
// the file would do to the host once loaded though it reads well: an
// executable stack (PT_GNU_STACK with PF_X, or no PT_GNU_STACK), text
// relocations, a relocation that writes outside the writable segments, an
// initialiser or finaliser entry that, after relocation, does not point
// into the image's code, a DT_PREINIT_ARRAY, thread-local storage and its
// relocations, copy relocations, relocation tables of a kind the machine's
// loader does not take, a dynamic section the loader cannot write, a
// PT_GNU_RELRO over code, and any library needed but the host's and the
// C runtime's, by bare name (no search paths, filters or audit libraries).
void checkElfBeforeLoading(const ByteSource& source);

// The markers of a module already loaded by Module, read from its PT_NOTE
// segments in memory.
std::vector<Marker> markersInLoadedImage(void* dlopenHandle);

// Whether address lies in an executable segment of the loaded module, outside
// the pages PT_GNU_RELRO made read-only; false
// too when the module cannot be found among the loaded objects.
bool isInLoadedCode(void* dlopenHandle, const void* address);

}  // namespace zorhost

#endif  // ZORHOST_ELF_FILE_H
