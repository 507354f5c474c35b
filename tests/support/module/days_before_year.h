// days_before_year.h - the days before 1 January of an integral year, in
// exact integer arithmetic: 365Y + ceil(Y/4) - ceil(Y/100) + ceil(Y/400).
// Counted from day 1 = 1 January of year 0, so 1 January of year Y is
// daysBeforeYear(Y) + 1. Exact for |Y| up to about 2.5 * 10^16, far past
// every year whose serial day number binary64 still holds exactly.
#ifndef TEMBRAX_TESTS_SUPPORT_DAYS_BEFORE_YEAR_H
#define TEMBRAX_TESTS_SUPPORT_DAYS_BEFORE_YEAR_H

#include <cstdint>

namespace tembrax::testing {

// ceil(a / b) for b > 0; integer division truncates toward zero.
constexpr std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return a / b + (a % b > 0 ? 1 : 0); }

constexpr std::int64_t daysBeforeYear(std::int64_t y) {
    return 365 * y + ceilDiv(y, 4) - ceilDiv(y, 100) + ceilDiv(y, 400);
}

static_assert(daysBeforeYear(2000) + 1 == 730486);
static_assert(daysBeforeYear(-1) + 1 == -364);

}  // namespace tembrax::testing

#endif  // TEMBRAX_TESTS_SUPPORT_DAYS_BEFORE_YEAR_H
