/* refused_module.c - a module the loader must refuse, though it reads well:
 * it asks for an executable stack. Its initialiser ends the process with a
 * status of its own, so that a test sees the moment it is ever loaded. */
#include <unistd.h>

__attribute__((constructor)) static void announceLoad(void) { _exit(REFUSED_MODULE_STATUS); }

void zorFunction(void) {}
