/* An entry point written in C against the host interface: it doubles one
 * double array, and raises a host error for anything else. */
#include "zor.h"

void doubleInC(int nlhs, kwHandle* plhs[], int nrhs, const kwHandle* prhs[]) {
    (void)nlhs;
    if (nrhs != 1 || !kwIsDouble(prhs[0])) zorErrMsgTxt("Give one double array.");
    kwHandle* result = kwCreateDoubleMatrix(kwGetM(prhs[0]), kwGetN(prhs[0]), 0);
    const double* in = kwGetPr(prhs[0]);
    double* out = kwGetPr(result);
    const int n = kwIsEmpty(result) ? 0 : kwGetNumberOfElements(result);
    for (int i = 0; i < n; ++i) out[i] = 2 * in[i];
    plhs[0] = result;
}
