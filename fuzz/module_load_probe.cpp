// module_load_probe.cpp - loads one module file the way the host does, its
// readers' checks first and then the system loader, and calls nothing:
//   module_load_probe FILE
// Exits 0 when the module loaded, or 1 with the message when it was refused.
// Anything else (a signal in the loader, a sanitizer report) means the
// checks let through a file that the loader cannot take. A crash in a call
// would say no such thing: damage to a module's code is out of the checks'
// reach, so nothing is called.

#include <cstdio>
#include <exception>

#include "module.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: module_load_probe FILE\n", stderr);
        return 2;
    }
    try {
        const zorhost::Module module(argv[1]);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "module_load_probe: %s\n", error.what());
        return 1;
    }
}
