// number.cpp - numbers and ISO 8601 dates.

#include "number.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

namespace zorhost::cli {

namespace {

// Reads decimal numbers and ISO 8601 dates and times from text views and reports the outcome as a
// status. Numbers first try the inline readShortDecimal and fall back to std::from_chars. Dates go
// through readDate, which splits the digits into year, month and day, hands whatever follows to
// readTimeOfDay, and shifts the result by the offset found. The parts meet in an Instant, which
// put copies into the caller's six doubles once the checks have passed. Malformed text gives
// notADate, while well-formed text with an impossible value gives noSuchDate.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Folds ASCII capitals in text alone, so lowerWord must already be lower case or it can never
// match.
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
    // Text that ends too soon gives the same -1 as a non-digit, so callers may ask for a position
    // past the end without checking the length first.
    if (text.size() < at + count) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!isDigit(text[i])) return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

std::size_t digitRun(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && isDigit(text[end])) ++end;
    return end - at;
}


constexpr std::size_t kMostYearDigits = 12;  // a year below 10^12 is an exact double
constexpr int kMinutesPerDay = 24 * 60;

// A calendar date and time of day, as read and as moved to UTC.
struct Instant {
    // 64 bits wide because a signed year may have up to kMostYearDigits digits, more than an int
    // holds.
    std::int64_t year;
    int month, day, hour, minute;
    double second;
};

// The instant offsetMinutes (|offset| < a day) behind its local time: at
// most a day earlier or later, carried across month and year ends.
void moveToUtc(Instant& t, int offsetMinutes) {
    // For example, 02:00 at +05:30 is 120 - 330 = -210; adding a day gives 1230, which is 20:30 on
    // the day before.
    int minutes = t.hour * 60 + t.minute - offsetMinutes;  // (-kMinutesPerDay, 2 * kMinutesPerDay)
    int dayShift = 0;
    if (minutes < 0) {
        minutes += kMinutesPerDay;
        dayShift = -1;
    } else if (minutes >= kMinutesPerDay) {
        minutes -= kMinutesPerDay;
        dayShift = 1;
    }
    t.hour = minutes / 60;
    t.minute = minutes % 60;
    // The increment sits in the condition and runs only for a forward shift. 31 December becomes
    // day 32, then day 1 of month 13, then January of the next year.
    if (dayShift > 0 && ++t.day > daysInMonth(t.year, t.month)) {
        t.day = 1;
        if (++t.month > 12) {
            t.month = 1;
            ++t.year;
        }
    } else if (dayShift < 0 && --t.day < 1) {
        if (--t.month < 1) {
            t.month = 12;
            --t.year;
        }
        // Looked up after month and year have stepped back, since the length needed is that of the
        // earlier month: going back from 1 March 2000 gives 29 February.
        t.day = daysInMonth(t.year, t.month);
    }
}

// Z, +hh, +hhmm or +hh:mm (or -), the whole of text, as minutes east of UTC.
DateStatus readOffset(std::string_view text, int& minutes) {
    if (text == "Z" || text == "z") {
        minutes = 0;
        return DateStatus::ok;
    }
    if (text.size() < 3 || (text[0] != '+' && text[0] != '-')) return DateStatus::notADate;
    const int hours = digitsAt(text, 1, 2);
    int rest = 0;
    if (text.size() == 5) {
        rest = digitsAt(text, 3, 2);
    } else if (text.size() == 6) {
        // A missing colon is turned into -1, so it meets the same notADate check as a bad digit.
        rest = text[3] == ':' ? digitsAt(text, 4, 2) : -1;
    } else if (text.size() != 3) {
        return DateStatus::notADate;
    }
    if (hours < 0 || rest < 0) return DateStatus::notADate;
    // These limits keep an offset within 23:59 either way, which moveToUtc relies on when it
    // corrects by a single day.
    if (hours > 23 || rest > 59) return DateStatus::noSuchDate;
    // The sign covers the minutes as well as the hours: -0130 is -(60 + 30) = -90.
    minutes = (text[0] == '-' ? -1 : 1) * (hours * 60 + rest);
    return DateStatus::ok;
}

// A time of day and its offset: hh, hh:mm, hh:mm:ss or hh:mm:ss.f (any
// number of fraction digits, after a point or a comma), or with extended
// false the same without colons; then Z, an offset or nothing.
DateStatus readTimeOfDay(std::string_view text, bool extended, Instant& t,
                         std::optional<int>& offset) {
    // Clears what the caller's variable held, so that an empty offset afterwards means the text
    // named no zone.
    offset.reset();
    // Database exports write the zone after a space: " UTC", " Z", " +0100".
    if (const std::size_t space = text.find(' '); space != std::string_view::npos) {
        const std::string_view zone = text.substr(space + 1);
        text = text.substr(0, space);
        int minutes = 0;
        if (zone == "UTC" || zone == "utc" || zone == "GMT") {
            offset = 0;
        } else if (!zone.empty() && (zone[0] == '+' || zone[0] == '-' || zone == "Z" || zone == "z")) {
            const DateStatus status = readOffset(zone, minutes);
            if (status != DateStatus::ok) return status;
            offset = minutes;
        } else {
            return DateStatus::notADate;
        }
        // With a zone after the space, the time may not carry one too: "12:00Z +0100" is refused.
        // It also means the search below finds nothing and leaves the offset just set alone.
        if (text.find_first_of("Zz+-") != std::string_view::npos) return DateStatus::notADate;
    }
    // When no zone is found, npos is cut down to the length, so time becomes the whole text.
    const std::size_t offsetAt = std::min(text.find_first_of("Zz+-"), text.size());
    std::string_view time = text.substr(0, offsetAt);
    if (offsetAt < text.size()) {
        int minutes = 0;
        const DateStatus status = readOffset(text.substr(offsetAt), minutes);
        if (status != DateStatus::ok) return status;
        offset = minutes;
    }
    const std::size_t step = extended ? 3 : 2;  // from one part to the next
    // Part 0 is the hour, 1 the minute, 2 the second, each two digits starting at part * step. The
    // length test below must settle parts before this is called, because time[at - 1] is read
    // without a check of its own.
    const auto partAt = [&](std::size_t part) {
        const std::size_t at = part * step;
        if (extended && part > 0 && time[at - 1] != ':') return -1;
        return digitsAt(time, at, 2);
    };
    // The length alone decides how many parts there are: 2, 5 or at least 8 characters with
    // colons, 2, 4 or at least 6 without.
    std::size_t parts = 0;
    if (time.size() == 2)
        parts = 1;
    else if (time.size() == step + 2)
        parts = 2;
    else if (time.size() >= 2 * step + 2)
        parts = 3;
    else
        return DateStatus::notADate;
    const int hour = partAt(0);
    const int minute = parts > 1 ? partAt(1) : 0;
    double second = parts > 2 ? partAt(2) : 0;
    if (hour < 0 || minute < 0 || second < 0) return DateStatus::notADate;
    // point is the index just after the seconds, 8 with colons and 6 without. Something there must
    // be a separator followed by nothing but digits, at least one, so "12:00:00." is refused.
    if (const std::size_t point = 2 * step + 2; parts == 3 && time.size() > point) {
        if ((time[point] != '.' && time[point] != ',') || time.size() == point + 1 ||
            digitRun(time, point + 1) != time.size() - point - 1)
            return DateStatus::notADate;
        // The seconds as one decimal, however many digits the fraction has.
        std::string_view seconds = time.substr(2 * step);
        // from_chars takes only a point, so a comma is replaced in a copy. The copy is declared
        // out here because seconds views it until the conversion below is done.
        std::string withPoint;
        if (time[point] == ',') {
            withPoint = seconds;
            withPoint[2] = '.';
            seconds = withPoint;
        }
        std::from_chars(seconds.data(), seconds.data() + seconds.size(), second);
    }
    // Checked after the syntax, so 24:00 and a seconds value of 60 are noSuchDate. t is written
    // only past this line and keeps its earlier time on failure.
    if (hour > 23 || minute > 59 || second >= 60) return DateStatus::noSuchDate;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    return DateStatus::ok;
}

void put(const Instant& t, double fields[6]) {
    fields[0] = static_cast<double>(t.year);
    fields[1] = t.month;
    fields[2] = t.day;
    fields[3] = t.hour;
    fields[4] = t.minute;
    fields[5] = t.second;
}

}  // namespace

bool isLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month indexes the table directly, so callers must have it within 1 to 12.
int daysInMonth(std::int64_t year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

NumberStatus readNumber(std::string_view text, double& value) {
    const char* last = text.data() + text.size();
    // Passing last as readable too keeps the eight-byte load inside text. Stopping short of last,
    // as at the "a" of "12abc", falls through to the full parse, but value may already have been
    // written, so it means something only with ok.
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
        // Tested before the range, so "1e999x" is notANumber while "1e999" is outOfRange.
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
    // The sign was removed before parsing and is put back here, for Inf as well.
    value = negative ? -magnitude : magnitude;
    return NumberStatus::ok;
}

std::optional<double> parseNumber(std::string_view text) {
    double value = 0;
    if (readNumber(text, value) != NumberStatus::ok) return std::nullopt;
    return value;
}

bool looksLikeDate(std::string_view text) {
    const std::size_t sign = !text.empty() && (text[0] == '+' || text[0] == '-');
    const std::size_t digits = digitRun(text, sign);
    if (digits >= 4 && sign + digits < text.size() && text[sign + digits] == '-') return true;
    // Eight digits need the T: a bare 20000101 also reads as a number and gives false here,
    // although readDate accepts it.
    return digits >= 8 && sign + digits < text.size() &&
           (text[sign + digits] == 'T' || text[sign + digits] == 't');
}

bool looksLikeTime(std::string_view text) {
    if (!text.empty() && (text[0] == 'T' || text[0] == 't')) text.remove_prefix(1);
    // Colons are required, so T120000 gives false although readTime accepts it. The length test
    // comes before text[2] and covers both minute digits.
    return digitsAt(text, 0, 2) >= 0 && text.size() >= 5 && text[2] == ':' &&
           digitsAt(text, 3, 2) >= 0;
}

DateStatus readDate(std::string_view text, double fields[6], bool& hasTime) {
    // The year: four digits, or with a sign as many as it has (expanded);
    // then -MM-DD, or MMDD in the basic form.
    const std::size_t sign = !text.empty() && (text[0] == '+' || text[0] == '-');
    const std::size_t digits = digitRun(text, sign);
    const bool extended = sign + digits < text.size() && text[sign + digits] == '-';
    // In the basic form the last four digits of the run are MMDD: 20000101 leaves 4 for the year,
    // +0020000301 leaves 6. The min stops the unsigned subtraction from wrapping on runs shorter
    // than four.
    const std::size_t yearDigits = extended ? digits : digits - std::min<std::size_t>(digits, 4);
    if (yearDigits < 4 || (sign == 0 && yearDigits != 4) || yearDigits > kMostYearDigits)
        return DateStatus::notADate;
    std::int64_t year = 0;
    for (std::size_t i = sign; i < sign + yearDigits; ++i) year = year * 10 + (text[i] - '0');
    if (text[0] == '-') year = -year;
    // extended counts as 1 for each hyphen passed. 2000-01-01 has its month at 5, day at 8 and end
    // at 10; 20000101 has them at 4, 6 and 8.
    const std::size_t monthAt = sign + yearDigits + extended;
    const int month = digitsAt(text, monthAt, 2);
    const int day = digitsAt(text, monthAt + 2 + extended, 2);
    const std::size_t dateEnd = monthAt + 4 + extended;
    // The hyphen is looked at last, once a valid day has shown that text reaches that far.
    if (month < 0 || day < 0 || (extended && text[monthAt + 2] != '-')) return DateStatus::notADate;

    Instant t{year, month, day, 0, 0, 0};
    std::optional<int> offset;
    hasTime = text.size() > dateEnd;
    if (hasTime) {
        const char separator = text[dateEnd];
        if (separator != 'T' && separator != 't' && separator != ' ') return DateStatus::notADate;
        // The time must use the date's form, so 2000-01-01T1200 is notADate.
        const DateStatus time = readTimeOfDay(text.substr(dateEnd + 1), extended, t, offset);
        if (time != DateStatus::ok) return time;
    }
    // The month is tested before daysInMonth uses it as an index, and the whole date before
    // moveToUtc, which carries days on the assumption that it starts from a real one.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month))
        return DateStatus::noSuchDate;
    if (offset) moveToUtc(t, *offset);
    put(t, fields);
    return DateStatus::ok;
}

DateStatus readTime(std::string_view text, double fields[6], std::optional<int>& offset) {
    if (!text.empty() && (text[0] == 'T' || text[0] == 't')) text.remove_prefix(1);
    // With no date to show the form, the third character decides; a bare hh reads the same either
    // way.
    const bool extended = text.size() > 2 && text[2] == ':';
    Instant t{0, 1, 1, 0, 0, 0};
    const DateStatus status = readTimeOfDay(text, extended, t, offset);
    if (status != DateStatus::ok) return status;
    // The date fields stay as the caller had them, and the offset is handed back unapplied, since
    // applying it could change the day.
    fields[3] = t.hour;
    fields[4] = t.minute;
    fields[5] = t.second;
    return DateStatus::ok;
}

// Expects whole numbers in the first five fields, as the casts drop any fraction, and a month
// within 1 to 12. The seconds pass through unchanged because offsets are whole minutes.
void moveToUtc(double fields[6], int offsetMinutes) {
    Instant t{static_cast<std::int64_t>(fields[0]), int(fields[1]), int(fields[2]),
              int(fields[3]), int(fields[4]), fields[5]};
    moveToUtc(t, offsetMinutes);
    put(t, fields);
}

}  // namespace zorhost::cli
