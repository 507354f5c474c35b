// module_file_probe.cpp - reads one module file the way zorhost --markers
// does, but with either reader on any platform, so that the PE reader's
// cost on hostile files can be measured where no PE host runs; pe-load
// makes the checks the loader makes before LoadLibrary:
//   module_file_probe elf|pe|pe-load FILE
// Prints the markers, one a line, and exits 0; or the error and exits 1.

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "pe_file.h"
#if !defined(_WIN32)
#include "elf_file.h"
#endif

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: module_file_probe elf|pe|pe-load FILE\n", stderr);
        return 2;
    }
    try {
        const std::string_view format = argv[1];
        std::vector<zorhost::Marker> markers;
        if (format == "pe") {
            markers = zorhost::readPeFacts(std::string(argv[2])).markers;
        } else if (format == "pe-load") {
            markers = zorhost::checkPeBeforeLoading(*zorhost::openModuleFile(argv[2], "PE")).markers;
#if !defined(_WIN32)
        } else if (format == "elf") {
            markers = zorhost::readElfFacts(std::string(argv[2])).markers;
#endif
        } else {
            std::fputs("module_file_probe: unknown format\n", stderr);
            return 2;
        }
        for (const zorhost::Marker& marker : markers)
            std::printf("%u %u %s\n", marker.id, marker.language, marker.text.c_str());
        return 0;
    } catch (const std::bad_alloc&) {
        std::fputs("module_file_probe: out of memory\n", stderr);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "module_file_probe: %s\n", error.what());
    }
    return 1;
}
