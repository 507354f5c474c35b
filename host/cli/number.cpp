// number.cpp - numbers and ISO 8601 dates.

#include "number.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <system_error>

namespace zorhost::cli {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool equalsIgnoringCase(std::string_view text, std::string_view lowerWord) {
    if (text.size() != lowerWord.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? char(text[i] - 'A' + 'a') : text[i];
        if (c != lowerWord[i]) return false;
    }
    return true;
}

// The value of count digits at text[at]; -1 when any of them is not a digit.
int digitsAt(std::string_view text, std::size_t at, std::size_t count) {
    if (text.size() < at + count) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!isDigit(text[i])) return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// hh:mm, hh:mm:ss or hh:mm:ss.fff into fields[3..5].
DateStatus readTime(std::string_view text, double fields[6]) {
    const int hour = digitsAt(text, 0, 2);
    const int minute = digitsAt(text, 3, 2);
    if (hour < 0 || minute < 0 || text[2] != ':') return DateStatus::notADate;
    double second = 0;
    if (text.size() > 5) {
        if (text[5] != ':' || digitsAt(text, 6, 2) < 0) return DateStatus::notADate;
        std::string_view seconds = text.substr(6);
        if (seconds.size() > 2 && (seconds[2] != '.' || seconds.size() == 3))
            return DateStatus::notADate;
        for (std::size_t i = 3; i < seconds.size(); ++i)
            if (!isDigit(seconds[i])) return DateStatus::notADate;
        std::from_chars(seconds.data(), seconds.data() + seconds.size(), second);
    }
    if (hour > 23 || minute > 59 || second >= 60) return DateStatus::noSuchDate;
    fields[3] = hour;
    fields[4] = minute;
    fields[5] = second;
    return DateStatus::ok;
}

}  // namespace

NumberStatus readNumber(std::string_view text, double& value) {
    const char* last = text.data() + text.size();
    if (readShortDecimal(text.data(), last, last, value) == last) return NumberStatus::ok;
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars would also take "infinity", "nan(...)" and a second sign
    // after ours, so it only sees text that starts like a decimal.
    double magnitude = 0.0;
    if (!text.empty() && (isDigit(text.front()) || text.front() == '.')) {
        const auto [end, ec] =
            std::from_chars(text.data(), last, magnitude, std::chars_format::general);
        if (end != last) return NumberStatus::notANumber;
        if (ec == std::errc::result_out_of_range) return NumberStatus::outOfRange;
        if (ec != std::errc()) return NumberStatus::notANumber;
    } else if (equalsIgnoringCase(text, "inf")) {
        magnitude = kInf;
    } else if (equalsIgnoringCase(text, "nan")) {
        magnitude = kNaN;
    } else {
        return NumberStatus::notANumber;
    }
    value = negative ? -magnitude : magnitude;
    return NumberStatus::ok;
}

std::optional<double> parseNumber(std::string_view text) {
    double value = 0;
    if (readNumber(text, value) != NumberStatus::ok) return std::nullopt;
    return value;
}

bool looksLikeDate(std::string_view text) {
    return digitsAt(text, 0, 4) >= 0 && text.size() > 4 && text[4] == '-';
}

DateStatus readDate(std::string_view text, double fields[6], bool& hasTime) {
    const int year = digitsAt(text, 0, 4);
    const int month = digitsAt(text, 5, 2);
    const int day = digitsAt(text, 8, 2);
    if (year < 0 || month < 0 || day < 0 || text[4] != '-' || text[7] != '-')
        return DateStatus::notADate;
    hasTime = text.size() > 10;
    fields[3] = fields[4] = fields[5] = 0;
    if (hasTime) {
        if ((text[10] != 'T' && text[10] != ' ') || text.size() < 16) return DateStatus::notADate;
        const DateStatus time = readTime(text.substr(11), fields);
        if (time != DateStatus::ok) return time;
    }
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month))
        return DateStatus::noSuchDate;
    fields[0] = year;
    fields[1] = month;
    fields[2] = day;
    return DateStatus::ok;
}

}  // namespace zorhost::cli
