// floor_module.cpp - the least any module can do for a call, as a module
// the stand-in host loads like tembrax: the same queries on a one-matrix
// argument, one result made through the host, and one pass that adds the
// input columns row by row. The benchmark times tembrax against it.

#include "kw.h"
#include "zor.h"

extern "C" ZOR_MODULE_EXPORT void zorFunction(int /*nlhs*/, kwHandle* plhs[], int nrhs,
                                              const kwHandle* prhs[]) {
    if (nrhs != 1) zorErrMsgTxt("The floor module takes one matrix.");
    const kwHandle* matrix = prhs[0];
    if (!kwIsDouble(matrix)) zorErrMsgTxt("Argument must be double.");
    const int cols = kwGetN(matrix);
    if (cols != 3 && cols != 6) zorErrMsgTxt("Single argument should have three or six columns.");
    const int rows = kwGetM(matrix);
    const double* data = kwGetPr(matrix);

    kwHandle* result = kwCreateDoubleMatrix(rows, 1, 0);
    plhs[0] = result;
    double* out = kwGetPr(result);
    const double* column[6];
    for (int k = 0; k < cols; ++k) column[k] = data + static_cast<long>(k) * rows;
    if (cols == 3) {
        for (int r = 0; r < rows; ++r) out[r] = column[0][r] + column[1][r] + column[2][r];
    } else {
        for (int r = 0; r < rows; ++r)
            out[r] = column[0][r] + column[1][r] + column[2][r] + column[3][r] + column[4][r] +
                     column[5][r];
    }
}
