/* crash.c - a program that ends in an unhandled exception, as a crashing
 * test would. CI runs it to show that such a crash ends the program at once
 * with its status, rather than waiting in a debugger until a timeout. */
#include <windows.h>

int main(void) {
    RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, NULL);
    return 0;
}
