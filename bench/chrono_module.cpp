// chrono_module.cpp - the peer: what a user of the host could write in an
// afternoon with std::chrono, as a module the stand-in host loads like
// tembrax. The same queries on a one-matrix argument, and each row by
// year_month_day to sys_days, with the time of day as whole hours, minutes
// and seconds. It takes integral fields in their usual ranges only (the
// benchmark's dates), converting each field with a plain cast.

#include <chrono>

#include "one_matrix.h"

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
    const OneMatrix m = takeOneMatrix("The std::chrono module takes one matrix.", plhs, nrhs, prhs);
    const double* const* column = m.column;
    if (m.cols == 3) {
        for (int r = 0; r < m.rows; ++r) m.out[r] = dayNumber(column[0][r], column[1][r], column[2][r]);
    } else {
        for (int r = 0; r < m.rows; ++r)
            m.out[r] = dayNumber(column[0][r], column[1][r], column[2][r]) +
                       timeOfDay(column[3][r], column[4][r], column[5][r]);
    }
}
