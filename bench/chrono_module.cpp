// chrono_module.cpp - the peer: what a user of the host could write in an
// afternoon with std::chrono, as a module the stand-in host loads like
// tembrax. The same queries on a one-matrix argument, and each row by
// year_month_day to sys_days, with the time of day as whole hours, minutes
// and seconds. It takes integral fields in their usual ranges only (the
// benchmark's dates), converting each field with a plain cast.

#include <chrono>

#include "kw.h"
#include "zor.h"

namespace {

constexpr double kDaysFromYear0To1970 = 719529;
constexpr double kSecondsPerDay = 86400;

double dayNumber(double y, double mo, double d) {
    using namespace std::chrono;
    const year_month_day date{year{static_cast<int>(y)}, month{static_cast<unsigned>(mo)},
                              day{static_cast<unsigned>(d)}};
    return static_cast<double>(sys_days{date}.time_since_epoch().count()) + kDaysFromYear0To1970;
}

double timeOfDay(double h, double mi, double s) {
    using namespace std::chrono;
    const seconds t = hours{static_cast<int>(h)} + minutes{static_cast<int>(mi)} +
                      seconds{static_cast<int>(s)};
    return static_cast<double>(t.count()) / kSecondsPerDay;
}

}  // namespace

extern "C" ZOR_MODULE_EXPORT void zorFunction(int /*nlhs*/, kwHandle* plhs[], int nrhs,
                                              const kwHandle* prhs[]) {
    if (nrhs != 1) zorErrMsgTxt("The std::chrono module takes one matrix.");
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
        for (int r = 0; r < rows; ++r) out[r] = dayNumber(column[0][r], column[1][r], column[2][r]);
    } else {
        for (int r = 0; r < rows; ++r)
            out[r] = dayNumber(column[0][r], column[1][r], column[2][r]) +
                     timeOfDay(column[3][r], column[4][r], column[5][r]);
    }
}
