// pe_reading.h - a PE file read into what the Windows loader will see of it
// (pe_file.cpp), and the checks of what loading it would bring into the
// host, a pass over what was read (pe_load_checks.cpp). Not part of the
// loader's interface.
#ifndef ZORHOST_PE_READING_H
#define ZORHOST_PE_READING_H

#include "module_file.h"
#include "pe_file.h"

namespace zorhost::pe {

// Reads the file, failing on the first directory the loader would trust
// that does not hold together.
PeFacts read(FileReading& file);

// Refuses what loading a file that reads well would bring into the host;
// file is the one facts were read from, for the messages.
void checkBeforeLoading(const PeFacts& facts, const FileReading& file);

}  // namespace zorhost::pe

#endif  // ZORHOST_PE_READING_H
