/* The host interface compiles as C and links against the host libraries:
 * a module written in C sees the same services. */
#include <stdio.h>

#include "zor.h"

static void entryInC(int nlhs, kwHandle* plhs[], int nrhs, const kwHandle* prhs[]) {
    (void)nlhs;
    (void)nrhs;
    (void)prhs;
    plhs[0] = kwCreateDoubleMatrix(2, 3, 0);
}

int main(void) {
    void (*entry)(int, kwHandle*[], int, const kwHandle*[]) = entryInC;
    kwHandle* slots[1] = {0};
    entry(1, slots, 0, 0);
    const kwHandle* result = slots[0];
    const bool ok = kwIsDouble(result) && !kwIsEmpty(result) && kwGetM(result) == 2 &&
                    kwGetN(result) == 3 && kwGetNumberOfElements(result) == 6 &&
                    kwGetPr(result) != 0 && kwGetPr(result)[5] == 0.0;
    if (!ok) {
        fprintf(stderr, "host services answered wrongly from C\n");
        return 1;
    }
    puts("1 passed, 0 failed");
    return 0;
}
