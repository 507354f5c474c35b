// zor_function.cpp - the module's entry point.
//
// zorFunction turns calendar date vectors into serial day numbers. It takes
// either one matrix of 3 or 6 columns, one date per row, or 3 or 6 separate
// arrays, one per field (year, month, day[, hour, minute, second]); a field
// array with fewer elements than the result lends its first element to every
// result element. For example zorFunction(2000, [1 2 3], 1) gives
// [730486 730517 730546].
//
// This file exports exactly one symbol, zorFunction; everything else is
// file-scope. The module allocates nothing: its one result array is created
// by the host and handed over in slot 0. A failed check raises a host error
// through zorErrMsgTxt, which never returns, so the code below reads as the
// successful path.

#include <cstddef>
#include <cstdint>

#include "entry/fill_paths.h"
#include "kw.h"
#include "zor.h"

namespace {

using tembrax::entry::kDateFields;
using tembrax::entry::kDateTimeFields;
using tembrax::entry::Walk;

// A call once its arguments have passed their checks: the result's shape
// and the walk that fills it. Only the fields that take part are set, and
// the fill reads no others.
struct Call {
    int rows;
    int cols;
    Walk walk;
};

void startCall(Call* call, int rows, int cols, std::int64_t n, bool timeFlag) {
    call->rows = rows;
    call->cols = cols;
    call->walk.n = n;
    call->walk.timeFlag = timeFlag;
}

// One argument: each row is a date vector and the columns are the fields.
// No emptiness test here: a 0 x 3 matrix gives a 0 x 1 result.
bool oneMatrixCall(const kwHandle* matrix, Call* call, kwHandle* plhs[]) {
    if (!kwIsDouble(matrix)) zorErrMsgTxt("Argument must be double.");
    const int cols = kwGetN(matrix);
    if (cols != kDateFields && cols != kDateTimeFields)
        zorErrMsgTxt("Single argument should have three or six columns.");

    const int rows = kwGetM(matrix);
    const double* data = kwGetPr(matrix);
    if (rows == 1 || rows == 2) {
        // One or two dates, each a row: converted here from the matrix,
        // without a walk built in memory only to be read back.
        kwHandle* result = kwCreateDoubleMatrix(rows, 1, 0);
        plhs[0] = result;
        double* out = kwGetPr(result);
        const bool timeFlag = cols == kDateTimeFields;
        if (rows == 1)
            out[0] = tembrax::entry::convertOneDate(timeFlag, [data](int k) { return data + k; });
        else
            tembrax::entry::convertTwoDates(out, timeFlag, [data](int k, int i) { return data + 2 * k + i; });
        return true;
    }
    startCall(call, rows, 1, rows, cols == kDateTimeFields);
    for (int k = 0; k < cols; ++k)
        call->walk.field[k] = {data + static_cast<std::ptrdiff_t>(k) * rows, 1};
    return false;
}

// Three or six arguments, one per field. Row and column counts combine
// separately into the result's shape. Returns false when an empty argument
// cuts the call short; the arguments after it are not looked at.
bool separateArraysCall(int nrhs, const kwHandle* prhs[], Call* call) {
    int maxRows = 0;
    int maxCols = 0;
    for (int k = 0; k < nrhs; ++k) {
        if (kwIsEmpty(prhs[k])) return false;
        if (!kwIsDouble(prhs[k])) zorErrMsgTxt("Arguments must be double.");
        const int rows = kwGetM(prhs[k]);
        const int cols = kwGetN(prhs[k]);
        if (rows > maxRows) maxRows = rows;
        if (cols > maxCols) maxCols = cols;
    }

    // Computed wide: the product of two int counts can exceed int. A host
    // cannot give such a result; kwCreateDoubleMatrix says so. No argument
    // then has n elements, so every cursor stays on its first element.
    const std::int64_t n = static_cast<std::int64_t>(maxRows) * maxCols;
    startCall(call, maxRows, maxCols, n, nrhs == kDateTimeFields);
    for (int k = 0; k < nrhs; ++k) {
        const bool full = kwGetNumberOfElements(prhs[k]) == n;
        call->walk.field[k] = {kwGetPr(prhs[k]), full ? 1 : 0};
    }
    return true;
}

}  // namespace

extern "C" ZOR_MODULE_EXPORT void zorFunction(int /*nlhs*/, kwHandle* plhs[],
                                              int nrhs, const kwHandle* prhs[]) {
    Call call;
    if (nrhs == 1) {
        if (oneMatrixCall(prhs[0], &call, plhs)) return;
    } else if (nrhs == kDateFields || nrhs == kDateTimeFields) {
        if (!separateArraysCall(nrhs, prhs, &call)) {
            plhs[0] = kwCreateDoubleMatrix(0, 0, 0);
            return;
        }
    } else {
        zorErrMsgTxt("Expect one, three or six input arguments.");
    }

    kwHandle* result = kwCreateDoubleMatrix(call.rows, call.cols, 0);
    plhs[0] = result;
    tembrax::entry::fill(kwGetPr(result), call.walk);
}
