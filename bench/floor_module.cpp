// floor_module.cpp - the least any module can do for a call, as a module
// the stand-in host loads like tembrax: the same queries on a one-matrix
// argument, one result made through the host, and one pass that adds the
// input columns row by row. The benchmark times tembrax against it.

#include "one_matrix.h"

extern "C" ZOR_MODULE_EXPORT void zorFunction(int /*nlhs*/, kwHandle* plhs[], int nrhs,
                                              const kwHandle* prhs[]) {
    const OneMatrix m = takeOneMatrix("The floor module takes one matrix.", plhs, nrhs, prhs);
    const double* const* column = m.column;
    if (m.cols == 3) {
        for (int r = 0; r < m.rows; ++r) m.out[r] = column[0][r] + column[1][r] + column[2][r];
    } else {
        for (int r = 0; r < m.rows; ++r)
            m.out[r] = column[0][r] + column[1][r] + column[2][r] + column[3][r] + column[4][r] +
                       column[5][r];
    }
}
