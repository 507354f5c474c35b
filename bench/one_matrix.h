// one_matrix.h - the benchmark's own modules take their argument as tembrax
// takes one matrix, with the same queries and the same checks, so that the
// benchmark times what they do with it apart from what every module does.
#ifndef TEMBRAX_BENCH_ONE_MATRIX_H
#define TEMBRAX_BENCH_ONE_MATRIX_H

#include "kw.h"
#include "support/module/messages.h"
#include "zor.h"

// The argument's rows and columns, a pointer to each column, and the result
// of rows x 1, already made through the host and stored in slot 0.
struct OneMatrix {
    int rows;
    int cols;
    const double* column[6];
    double* out;
};

// Raises countMessage unless there is one argument, then tembrax's own
// messages for a matrix that is not double or not of three or six columns.
inline OneMatrix takeOneMatrix(const char* countMessage, kwHandle* plhs[], int nrhs,
                               const kwHandle* prhs[]) {
    using namespace tembrax::testing;
    if (nrhs != 1) zorErrMsgTxt(countMessage);
    const kwHandle* matrix = prhs[0];
    if (!kwIsDouble(matrix)) zorErrMsgTxt(kArgDouble);
    OneMatrix m{kwGetM(matrix), kwGetN(matrix), {}, nullptr};
    if (m.cols != 3 && m.cols != 6) zorErrMsgTxt(kColumns);
    const double* data = kwGetPr(matrix);
    for (int k = 0; k < m.cols; ++k) m.column[k] = data + static_cast<long>(k) * m.rows;
    kwHandle* result = kwCreateDoubleMatrix(m.rows, 1, 0);
    plhs[0] = result;
    m.out = kwGetPr(result);
    return m;
}

#endif  // TEMBRAX_BENCH_ONE_MATRIX_H
