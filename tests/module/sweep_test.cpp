// Exhaustive sweeps through the loaded module: every day of every year
// from -1,000,000 to +1,000,000 against an integer calendar of the test's
// own, with the time flag clear and with whole hours added, and the
// reference conversion itself on every date where std::chrono reaches;
// every integral
// month from -10^6 to 10^6; and the neighbours of every boundary of the
// integer conversion.
//
// std::chrono reaches only years -32767 to 32767, so the calendar here is
// written in int64 for the whole span, and checked against std::chrono
// where that reaches.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "calendar/serial_day.h"
#include "support/module/bits.h"
#include "support/module/days_before_year.h"
#include "support/module/module_call.h"

#ifndef TEMBRAX_SWEEP_YEARS
#define TEMBRAX_SWEEP_YEARS 1000000
#endif

namespace {

using kw::Array;
using tembrax::calendar::K;
using tembrax::calendar::serialDayNumber;
using namespace tembrax::testing;

constexpr std::int64_t kSweepYears = TEMBRAX_SWEEP_YEARS;
// The years std::chrono has: -32767 to 32767.
constexpr int kChronoYears = 32767;

// ---- An integer calendar -------------------------------------------------

// Days from 1 March of year 0, era by era: Howard Hinnant's days_from_civil,
// from his "chrono-Compatible Low-Level Date Algorithms", widened to int64.
// 400 Gregorian years are always 146097 days, and within an era the year
// starts in March, so that the leap day ends it. Exact for every year whose
// day count fits in int64; the sweeps use |y| <= 10^6 + 1.
constexpr std::int64_t daysFromMarchOfYearZero(std::int64_t y, int m, int d) {
    y -= m <= 2;                                                    // the year starts in March
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;           // floor(y / 400)
    const std::int64_t yearOfEra = y - era * 400;                    // [0, 399]
    const std::int64_t dayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;  // [0, 146096]
    return era * 146097 + dayOfEra;
}

// The serial day number: 1 January of year 0 is day 1. m in [1, 12], d in
// [1, the month's last day].
constexpr std::int64_t serialDay(std::int64_t y, int m, int d) {
    return daysFromMarchOfYearZero(y, m, d) - daysFromMarchOfYearZero(0, 1, 1) + 1;
}

constexpr bool gregorianLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr int daysInMonth(std::int64_t y, int m) {
    constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && gregorianLeap(y) ? 29 : kDays[m - 1];
}

static_assert(serialDay(0, 1, 1) == 1);
static_assert(serialDay(0, 3, 1) == 61);
static_assert(serialDay(2000, 1, 1) == 730486);
static_assert(serialDay(-1000000, 1, 1) == daysBeforeYear(-1000000) + 1);

// The integer conversion as the rule states it, worked in binary64, where
// every step is exact: truncate toward zero, 0 outside the signed 64-bit
// range (and for NaN), then the low 32 bits as a signed value (the
// remainder by 2^32, brought into [-2^31, 2^31)).
std::int32_t low32OfTruncation(double x) {
    constexpr double kTwoTo63 = 9223372036854775808.0;
    constexpr double kTwoTo32 = 4294967296.0;
    constexpr double kTwoTo31 = 2147483648.0;
    if (std::isnan(x) || x >= kTwoTo63 || x < -kTwoTo63) return 0;
    double low = std::fmod(std::trunc(x), kTwoTo32);  // (-2^32, 2^32)
    if (low < 0) low += kTwoTo32;
    if (low >= kTwoTo31) low -= kTwoTo32;
    return static_cast<std::int32_t>(low);
}

// ---- Helpers ---------------------------------------------------------------

// The first few mismatches of a sweep, kept for the failure message.
class Mismatches {
public:
    void add(const std::string& what) {
        count_.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(mutex_);
        if (first_.size() < 10) first_ += what + "\n";
    }
    std::int64_t count() const { return count_.load(); }
    const std::string& first() const { return first_; }

private:
    std::atomic<std::int64_t> count_{0};
    std::mutex mutex_;
    std::string first_;
};

const double* resultOf(const zorhost::CallOutcome& outcome, std::size_t n) {
    if (outcome.error || outcome.results.empty() || outcome.results[0] == nullptr) return nullptr;
    const kwHandle* r = outcome.results[0].get();
    if (static_cast<std::size_t>(kwGetNumberOfElements(r)) != n) return nullptr;
    return kwGetPr(r);
}

std::string describe(const char* what, double y, double m, double d, double got, double expected) {
    std::ostringstream out;
    out.precision(17);
    out << what << " (" << y << ", " << m << ", " << d << "): " << got << ", expected " << expected;
    return out.str();
}

// ---- The sweeps ------------------------------------------------------------

// The calendar above against std::chrono, over the years chrono has.
TEST(Sweep, TheIntegerCalendarAgreesWithChronoWhereChronoReaches) {
    using namespace std::chrono;
    const std::int64_t offset = serialDay(1970, 1, 1);
    std::int64_t days = 0, wrong = 0;
    for (int y = -kChronoYears; y <= kChronoYears; ++y)
        for (int m = 1; m <= 12; ++m)
            for (int d = 1; d <= daysInMonth(y, m); ++d) {
                const auto since1970 =
                    sys_days{year_month_day{year{y}, month{unsigned(m)}, day{unsigned(d)}}}
                        .time_since_epoch()
                        .count();
                wrong += since1970 + offset != serialDay(y, m, d);
                ++days;
            }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(days, 65535 * 365 + 15891);  // 15891 leap years in that span
}

// Every day of every year in the span, 400 years (146097 days) to a call:
// once with three fields, once with six and a whole hour on every day. Each
// worker fills the same argument arrays block after block, and walks the
// block's dates once to fill them and once more to check. Where chrono
// reaches, the reference conversion is checked too: the module takes it only
// for dates its shortcuts leave, and the other suites compare every path
// with it. (Everywhere it would cost three times the sweep's own time.)
TEST(Sweep, EveryDayOfEveryYearWithAndWithoutHours) {
    constexpr std::int64_t kBlock = 400;
    constexpr int kDaysPerBlock = 146097;
    const std::int64_t first = -kSweepYears, last = kSweepYears;
    const std::int64_t blocks = (last - first) / kBlock + 1;
    loadedModule();

    // Calls f(index, year, month, day) for every date of the years y0 to y1.
    const auto forEachDate = [](std::int64_t y0, std::int64_t y1, auto&& f) {
        std::size_t e = 0;
        for (std::int64_t year = y0; year <= y1; ++year)
            for (int month = 1; month <= 12; ++month)
                for (int day = 1, days = daysInMonth(year, month); day <= days; ++day) f(e++, year, month, day);
        return e;
    };
    const auto hourOf = [](std::size_t e) { return double(static_cast<int>(e % 49) - 24); };

    Mismatches wrong;
    std::atomic<std::int64_t> next{0}, daysSwept{0};
    auto worker = [&] {
        std::vector<Array> full;
        for (int k = 0; k < 4; ++k) full.push_back(kw::makeDouble(1, kDaysPerBlock));
        full.push_back(kw::makeScalar(0));
        full.push_back(kw::makeScalar(0));
        for (std::int64_t b; (b = next.fetch_add(1)) < blocks;) {
            const std::int64_t y0 = first + b * kBlock;
            const std::int64_t y1 = std::min(y0 + kBlock - 1, last);
            // Only a short last block needs arrays of its own.
            std::vector<Array> part;
            if (y1 - y0 + 1 != kBlock) {
                const int n = int(serialDay(y1 + 1, 1, 1) - serialDay(y0, 1, 1));
                for (int k = 0; k < 4; ++k) part.push_back(kw::makeDouble(1, n));
                part.push_back(kw::makeScalar(0));
                part.push_back(kw::makeScalar(0));
            }
            const std::vector<Array>& args = part.empty() ? full : part;
            double* const y = kwGetPr(args[0].get());
            double* const m = kwGetPr(args[1].get());
            double* const d = kwGetPr(args[2].get());
            double* const h = kwGetPr(args[3].get());
            const std::size_t n = forEachDate(y0, y1, [&](std::size_t e, std::int64_t year, int month, int day) {
                y[e] = double(year);
                m[e] = month;
                d[e] = day;
                h[e] = hourOf(e);
            });
            std::vector<const kwHandle*> prhs = handles(args);
            const zorhost::CallOutcome times = loadedModule().call(1, prhs);
            prhs.resize(3);
            const zorhost::CallOutcome dates = loadedModule().call(1, prhs);

            const double* out = resultOf(dates, n);
            const double* outWithHours = resultOf(times, n);
            if (out == nullptr || outWithHours == nullptr) {
                wrong.add("years " + std::to_string(y0) + " to " + std::to_string(y1) +
                          ": no result of " + std::to_string(n) + " elements");
                continue;
            }
            forEachDate(y0, y1, [&](std::size_t e, std::int64_t year, int month, int day) {
                const double expected = double(serialDay(year, month, day));
                if (!sameBits(out[e], expected))
                    wrong.add(describe("date", y[e], m[e], d[e], out[e], expected));
                // mi * 60 + h * 3600 + s is h * 3600 exactly; one product, one sum.
                const double withHours = (h[e] * 3600.0) * K + expected;
                if (!sameBits(outWithHours[e], withHours))
                    wrong.add(describe("date and hour", y[e], m[e], d[e], outWithHours[e], withHours) +
                              " at hour " + std::to_string(h[e]));
                if (year < -kChronoYears || year > kChronoYears) return;
                const double reference = serialDayNumber(y[e], m[e], d[e]);
                if (!sameBits(reference, expected))
                    wrong.add(describe("reference", y[e], m[e], d[e], reference, expected));
            });
            daysSwept.fetch_add(static_cast<std::int64_t>(n));
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
        threads.emplace_back(worker);
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(wrong.count(), 0) << wrong.first();
    EXPECT_EQ(daysSwept.load(), serialDay(last + 1, 1, 1) - serialDay(first, 1, 1));
    RecordProperty("days", std::to_string(daysSwept.load()));
}

// What a month means, worked in integers: below 1 it is January of the same
// year; past 12 the whole years move into the year.
std::int64_t monthRule(std::int64_t year, std::int64_t month, int day) {
    if (month < 1) return serialDay(year, 1, day);
    return serialDay(year + (month - 1) / 12, int((month - 1) % 12 + 1), day);
}

// Every integral month in [-10^6, 10^6], and each one plus a half (which
// truncates toward zero), in two years, in one call each.
TEST(Sweep, EveryIntegralMonthAndTheHalvesBetween) {
    constexpr std::int64_t kMonths = 1000000;
    std::vector<double> months;
    for (std::int64_t mo = -kMonths; mo <= kMonths; ++mo) {
        months.push_back(double(mo));
        months.push_back(double(mo) + 0.5);
    }
    for (const std::int64_t year : {std::int64_t{2001}, std::int64_t{-1000000}}) {
        SCOPED_TRACE(::testing::Message() << "year " << year);
        const std::vector<Array> args =
            argsOf(kw::makeScalar(double(year)), kw::makeRow(months), kw::makeScalar(15));
        const zorhost::CallOutcome outcome = loadedModule().call(1, handles(args));
        const double* out = resultOf(outcome, months.size());
        ASSERT_NE(out, nullptr) << outcome.error.value_or("");
        Mismatches wrong;
        for (std::size_t e = 0; e < months.size(); ++e) {
            const auto truncated = static_cast<std::int64_t>(std::trunc(months[e]));
            const double expected = double(monthRule(year, truncated, 15));
            if (!sameBits(out[e], expected))
                wrong.add(describe("month", double(year), months[e], 15, out[e], expected));
        }
        EXPECT_EQ(wrong.count(), 0) << wrong.first();
    }
}

// Doubles around the edges of the integer conversion: 2^31 and 2^32 (where
// the low 32 bits wrap) and 2^63 (where the 64-bit range ends), each sign,
// the edge itself, its neighbours a few units in the last place either way,
// and integers beside it.
std::vector<double> aroundTheEdges() {
    std::vector<double> values;
    for (const double edge : {2147483648.0, 4294967296.0, 9223372036854775808.0}) {
        for (const double sign : {1.0, -1.0}) {
            const double b = sign * edge;
            double below = b, above = b;
            values.push_back(b);
            for (int k = 0; k < 4; ++k) {
                below = std::nextafter(below, 0.0);
                above = std::nextafter(above, sign * std::numeric_limits<double>::infinity());
                values.push_back(below);
                values.push_back(above);
            }
            if (edge < 1e10) {
                for (int k = 1; k <= 26; ++k) {
                    values.push_back(b + k);
                    values.push_back(b - k);
                }
            } else {
                // Below 2^63 doubles are 1024 apart: those just past a
                // multiple of 2^32 keep small low 32 bits.
                for (int k = 0; k <= 4; ++k) values.push_back(sign * (edge - 4294967296.0 + 1024.0 * k));
            }
        }
    }
    for (const double v : {0.0, -0.0, 1.0, 12.0, 13.0, 2147483647.0, -2147483647.0,
                           std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()})
        values.push_back(v);
    return values;
}

TEST(Sweep, MonthsAtTheEdgesOfTheIntegerConversion) {
    const std::vector<double> months = aroundTheEdges();
    const std::vector<Array> args =
        argsOf(kw::makeScalar(2001), kw::makeRow(months), kw::makeScalar(1));
    const zorhost::CallOutcome outcome = loadedModule().call(1, handles(args));
    const double* out = resultOf(outcome, months.size());
    ASSERT_NE(out, nullptr) << outcome.error.value_or("");
    for (std::size_t e = 0; e < months.size(); ++e) {
        const double expected = double(monthRule(2001, low32OfTruncation(months[e]), 1));
        EXPECT_TRUE(sameBits(out[e], expected))
            << describe("month", 2001, months[e], 1, out[e], expected);
    }
}

// The same years as the leap test sees them, where every serial day number
// is still an exact integer in binary64: 1 January by the integer formula,
// and 1 March after it by 59 days and the leap day of the low 32 bits.
TEST(Sweep, YearsAtTheEdgesOfTheIntegerConversion) {
    std::vector<double> years;
    for (const double y : aroundTheEdges())
        if (std::isfinite(y) && std::fabs(y) < 1e10) years.push_back(y);
    const int n = static_cast<int>(years.size());
    const std::vector<double> january(years.size(), 1.0), march(years.size(), 3.0);
    const std::vector<double> first(years.size(), 1.0);
    const auto row = [n](const std::vector<double>& v) { return kw::makeDouble(1, n, v); };
    const zorhost::CallOutcome jan =
        loadedModule().call(1, handles(argsOf(row(years), row(january), row(first))));
    const zorhost::CallOutcome mar =
        loadedModule().call(1, handles(argsOf(row(years), row(march), row(first))));
    const double* outJan = resultOf(jan, years.size());
    const double* outMar = resultOf(mar, years.size());
    ASSERT_NE(outJan, nullptr);
    ASSERT_NE(outMar, nullptr);
    for (std::size_t e = 0; e < years.size(); ++e) {
        const double y = years[e];
        const std::int32_t yi = low32OfTruncation(y);
        const bool leap = (yi % 4 == 0 && yi % 100 != 0) || yi % 400 == 0;
        if (y == std::trunc(y)) {
            const auto Y = static_cast<std::int64_t>(y);
            const double expected = double(daysBeforeYear(Y) + 1);
            EXPECT_TRUE(sameBits(outJan[e], expected)) << describe("year", y, 1, 1, outJan[e], expected);
        }
        EXPECT_EQ(outMar[e] - outJan[e], 59.0 + (leap ? 1.0 : 0.0)) << "year " << std::to_string(y);
    }
}

}  // namespace
