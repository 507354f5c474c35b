// placeholder, being written
#include "elf_file.h"
namespace zorhost {
ElfFacts readElfFacts(const std::string& path) { throw ElfError("not yet: " + path); }
std::vector<Marker> markersInLoadedImage(void*) { return {}; }
}
