// csv.cpp - reading a CSV of dates into host matrices.
//
// A block's matrix has one row for every record of the block, the records
// that hold no date included (as NaN), so that its shape is known before
// the first field is read: the lines are counted, the host array is made at
// that size without being zeroed, and every field is parsed straight into
// its place. Host arrays are column-major, so record r, value c lands at
// r + c * lines. Where quoted fields hold line breaks there are fewer
// records than lines, and the rows are moved together at the end.
//
// A record is read one of three ways: a block without quotes by readLine,
// its fields found with memchr and its digits a word at a time; a line
// whose quotes pair up by readPlainlyQuoted, much the same; and any other
// record by readRecord, through the record reader (record.h), which also says
// what is wrong with one.

#include "csv.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include "number.h"
#include "output.h"
#include "record.h"
#include "scan.h"
#include "text.h"

namespace zorhost::cli {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kMaxElements = std::numeric_limits<int>::max();

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string fieldName(std::size_t field) { return "field " + std::to_string(field + 1); }

// Past the blanks at p; a tab that is the delimiter is not one.
const char* skipBlanks(const char* p, const char* last, char delimiter) {
    while (p != last && isBlank(*p) && *p != delimiter) ++p;
    return p;
}

std::string_view trimBlanks(std::string_view field) {
    while (!field.empty() && isBlank(field.front())) field.remove_prefix(1);
    while (!field.empty() && isBlank(field.back())) field.remove_suffix(1);
    return field;
}

bool hasQuote(std::string_view text) { return std::memchr(text.data(), '"', text.size()) != nullptr; }

const char* findDelimiter(const char* p, const char* last, char delimiter) {
    const void* found = std::memchr(p, delimiter, std::size_t(last - p));
    return found != nullptr ? static_cast<const char*>(found) : last;
}

// Whether the bytes from p to last are delimiters and blanks alone: empty
// fields after the last one a record needs.
bool onlyEmptyFields(const char* p, const char* last, char delimiter) {
    for (; p != last; ++p)
        if (*p != delimiter && !isBlank(*p)) return false;
    return true;
}

void fillNaN(double* row, std::size_t stride, std::size_t width) {
    for (std::size_t c = 0; c < width; ++c) row[c * stride] = kNaN;
}

// Reading one data record. A bad field says where it starts and what is
// wrong.

struct Fault {
    const char* at;
    std::string what;
    bool needsTime = false;  // a date with a time where the layout has dates alone
    std::size_t date = 0;    // the date that needs it
};

// What a record leaves to be done once all its fields are read: the dates
// with a value missing, and the offsets of time fields, which move the
// date they go with.
struct RowState {
    std::uint64_t missing = 0;  // a bit a date
    std::size_t offsets = 0;
    struct Offset {
        std::size_t date;
        int minutes;
    } offset[kMostDates];

    void addOffset(std::size_t date, int minutes) { offset[offsets++] = {date, minutes}; }
};

bool readSlowNumber(std::string_view token, std::size_t field, double& value, Fault& fault) {
    if (token.empty()) {
        fault.what = fieldName(field) + " is empty";
        return false;
    }
    switch (readNumber(token, value)) {
        case NumberStatus::ok: return true;
        case NumberStatus::outOfRange:
            fault.what = fieldName(field) + ": beyond the range of a double: " + quoted(token);
            return false;
        case NumberStatus::notANumber: break;
    }
    fault.what = fieldName(field) + ": not a number: " + quoted(token);
    return false;
}

// A date, a date with a time or a time into its values; offset gets the
// offset of a time alone, which moves the date it goes with.
bool readDateField(std::string_view token, std::size_t field, FieldKind kind,
                   const Layout& layout, double* values, std::size_t stride, RowState& state,
                   Fault& fault) {
    double parts[6];
    bool hasTime = kind == FieldKind::time;
    std::optional<int> offset;
    const DateStatus status = kind == FieldKind::time ? readTime(token, parts, offset)
                                                      : readDate(token, parts, hasTime);
    const char* what = kind == FieldKind::time ? "time" : "date";
    if (token.empty()) {
        fault.what = fieldName(field) + " is empty";
    } else if (status == DateStatus::notADate) {
        fault.what = fieldName(field) + ": not a " + what + ": " + quoted(token);
    } else if (status == DateStatus::noSuchDate) {
        fault.what = fieldName(field) + ": no such " + what + ": " + quoted(token);
    } else if (hasTime && kind == FieldKind::date) {
        const std::size_t date = layout.dateOf[field];
        fault.needsTime = layout.dates[date].width == 3;
        fault.date = date;
        fault.what = fieldName(field) + ": a time where line " +
                     std::to_string(layout.firstDataLine) + " has a date alone: " + quoted(token);
    } else {
        const std::size_t first = kind == FieldKind::time ? 3 : 0;
        const std::size_t count = kind == FieldKind::date ? 3 : kind == FieldKind::dateTime ? 6 : 3;
        for (std::size_t i = 0; i < count; ++i) values[i * stride] = parts[first + i];
        if (offset) state.addOffset(layout.dateOf[field], *offset);
        return true;
    }
    return false;
}

// A record read, its dates made whole: each with a value missing all NaN,
// counted, and each moved to UTC by the offset of its time field.
void finishRow(double* row, std::size_t stride, const Layout& layout, const RowState& state,
               std::size_t& missing) {
    for (std::size_t i = 0; i < state.offsets; ++i) {
        const DateLayout& date = layout.dates[state.offset[i].date];
        if ((state.missing >> state.offset[i].date) & 1) continue;
        double* const first = row + date.firstColumn * stride;
        double values[6];
        for (std::size_t v = 0; v < 6; ++v) values[v] = first[v * stride];
        moveToUtc(values, state.offset[i].minutes);
        for (std::size_t v = 0; v < 6; ++v) first[v * stride] = values[v];
    }
    for (std::uint64_t dates = state.missing; dates != 0; dates &= dates - 1) {
        const DateLayout& date = layout.dates[std::size_t(std::countr_zero(dates))];
        fillNaN(row + date.firstColumn * stride, stride, date.width);
        ++missing;
    }
}

std::string fieldCountFault(std::size_t count, const Layout& layout) {
    return counted(count, "field") + " where line " + std::to_string(layout.firstDataLine) +
           " has " + std::to_string(layout.fields) + ", with " + delimiterName(layout.delimiter) +
           " as the delimiter";
}

// Where the values of a line of numbers alone go: for each field, its
// value's offset in the matrix. Empty unless the line is 3 or 6 numbers
// apart by a delimiter of one byte. Where they are one date, checked as a
// calendar date, the check is made in passing, on the digits as read: a
// line that is not plainly of the calendar is left to the other readers,
// and to the check of the whole block.
struct NumberColumns {
    std::size_t count = 0;
    std::size_t offsets[6] = {};
    bool calendar = false;
    // Field f's digits, value v, pass when v - low[f] <= span[f] (unsigned).
    // Set, like offsets, so that a copy reads no unset value.
    std::uint32_t low[6] = {};
    std::uint32_t span[6] = {};
    std::size_t year = 0, month = 0, day = 0, second = 0;  // fields
};

// The bounds of the year, month and day, hour, minute and second, by their
// column.
constexpr std::uint32_t kLow[6] = {0, 1, 1, 0, 0, 0};
constexpr std::uint32_t kSpan[6] = {0xffffffff, 11, 30, 23, 59, 59};

NumberColumns numberColumns(const Layout& layout, std::size_t stride) {
    NumberColumns columns;
    if (layout.delimiter == kWhitespace || (layout.fields != 3 && layout.fields != 6) ||
        layout.kinds.size() != layout.fields || std::any_of(layout.kinds.begin(), layout.kinds.end(),
                    [](FieldKind kind) { return kind != FieldKind::number; }))
        return columns;
    columns.count = layout.fields;
    for (std::size_t field = 0; field < layout.fields; ++field)
        columns.offsets[field] = layout.firstValue[field] * stride;
    columns.calendar = !layout.roll && layout.dates.size() == 1;
    if (!columns.calendar) return columns;
    std::size_t fieldOf[6] = {};
    for (std::size_t field = 0; field < layout.fields; ++field) {
        const std::size_t value = layout.firstValue[field];
        columns.low[field] = kLow[value];
        columns.span[field] = kSpan[value];
        fieldOf[value] = field;
    }
    columns.year = fieldOf[0];
    columns.month = fieldOf[1];
    columns.day = fieldOf[2];
    columns.second = layout.fields == 6 ? fieldOf[5] : layout.fields;
    return columns;
}

// A field of readNumberLine that is not digits alone, out of its way; null
// unless it is a short decimal with room after it.
[[gnu::noinline]] const char* readOtherDecimal(const char* p, const char* readable,
                                               std::ptrdiff_t room, double& value) {
    const char* const end = readShortDecimal(p, readable, readable, value);
    return end != nullptr && readable - end >= room ? end : nullptr;
}

// The line at p as most come: every field digits, perhaps with a sign and
// a point, right up to the delimiter or the line end (LF or CRLF). Such a
// line is read without its end being found first; past its newline, or
// null for any other line, which readLine then reads or says what is wrong
// with. A field of up to seven digits is read from one word, which also
// holds the byte after it; a longer or other field takes readOtherDecimal,
// and one near readable is left to readLine. Unrolled for the 3 or 6 fields.
template <std::size_t fields>
[[gnu::always_inline]] inline const char* readNumberLine(const char* p, const char* readable,
                                                          char delimiter,
                                                          const NumberColumns& columns,
                                                          double* row) {
    constexpr std::ptrdiff_t kRoom = 8 * (fields + 1);
    if (readable - p < kRoom) return nullptr;
    std::uint32_t digits[fields];
#pragma GCC unroll 6
    for (std::size_t field = 0; field < fields; ++field) {
        double* const value = row + columns.offsets[field];
        const char expected = field + 1 == fields ? '\n' : delimiter;
        const DigitRun run = readDigits(p);
        const char* end = p + run.count;
        digits[field] = run.value;
        if (columns.calendar && run.value - columns.low[field] > columns.span[field]) [[unlikely]]
            return nullptr;
        if (run.count == 0 || run.count == 8 || *end != expected) [[unlikely]] {
            if (field + 1 == fields && run.count != 0 && run.count != 8 && *end == '\r' &&
                end[1] == '\n') {
                *value = run.value;
                p = end + 2;
                continue;
            }
            end = readOtherDecimal(p, readable, kRoom, *value);
            if (end == nullptr) return nullptr;
            // Past digits alone only a second may be, with its fraction.
            if (columns.calendar && (field != columns.second || !(*value >= 0 && *value < 60)))
                return nullptr;
            if (field + 1 != fields) {
                if (*end != delimiter) return nullptr;
            } else if (*end != '\n') {
                if (*end != '\r' || end[1] != '\n') return nullptr;
                ++end;
            }
        } else {
            *value = run.value;
        }
        p = end + 1;
    }
    if (columns.calendar && digits[columns.day] > 28 &&
        int(digits[columns.day]) > daysInMonth(digits[columns.year], int(digits[columns.month])))
        [[unlikely]]
        return nullptr;
    return p;
}

// How readScannedLine checks a line's numbers as it reads them: not at
// all (the layout rolls them, or they are more than one date), as the
// fields of one date in the order of its values (year, month, day and
// perhaps hour, minute, second, the usual file, whose bounds are then
// constants), or in any other order.
enum class Check { none, inOrder, anyOrder };

Check checkOf(const NumberColumns& columns) {
    if (!columns.calendar) return Check::none;
    for (std::size_t field = 0; field < columns.count; ++field)
        if (columns.low[field] != kLow[field] || columns.span[field] != kSpan[field])
            return Check::anyOrder;
    return columns.year == 0 && columns.month == 1 && columns.day == 2 ? Check::inOrder
                                                                       : Check::anyOrder;
}

// One line of readScannedLines, its stops from stops[k] on, its first byte
// at text + first: gives the index of the first stop after it, or 0 when
// the line is not one of those.
template <std::size_t fields, Check check>
[[gnu::always_inline]] inline std::size_t readScannedLine(const char* text,
                                                          const std::uint16_t* stops,
                                                          std::size_t k, std::uint32_t first,
                                                          char delimiter,
                                                          const NumberColumns& columns,
                                                          double* row) {
    std::uint32_t digits[fields];
    std::size_t next = k + fields;
#pragma GCC unroll 6
    for (std::size_t field = 0; field < fields; ++field) {
        const std::uint32_t end = stops[k + field];
        const std::uint32_t length = end - first;
        if (length - 1 > 6) [[unlikely]]
            return 0;
        std::uint64_t word;
        std::memcpy(&word, text + first, sizeof word);
        digits[field] = digitsValue(word - 0x3030303030303030, int(length));
        if constexpr (check != Check::none) {
            const std::uint32_t low = check == Check::inOrder ? kLow[field] : columns.low[field];
            const std::uint32_t span = check == Check::inOrder ? kSpan[field] : columns.span[field];
            if (digits[field] - low > span) [[unlikely]]
                return 0;
        }
        if (field + 1 < fields) {
            if (text[end] != delimiter) [[unlikely]]
                return 0;
        } else if (text[end] != '\n') [[unlikely]] {
            // CRLF: the CR a stop, the LF the next.
            if (text[end] != '\r' || stops[next] != end + 1 || text[end + 1] != '\n') return 0;
            ++next;
        }
        first = end + 1;
    }
    if constexpr (check != Check::none) {
        const bool inOrder = check == Check::inOrder;
        const std::uint32_t year = digits[inOrder ? 0 : columns.year];
        const std::uint32_t month = digits[inOrder ? 1 : columns.month];
        const std::uint32_t day = digits[inOrder ? 2 : columns.day];
        if (day > 28 && int(day) > daysInMonth(year, int(month))) [[unlikely]]
            return 0;
    }
#pragma GCC unroll 6
    for (std::size_t field = 0; field < fields; ++field) row[columns.offsets[field]] = digits[field];
    return next;
}

#if defined(ZORHOST_SCAN_AVX2) || (defined(__aarch64__) && defined(__ARM_NEON))
#define ZORHOST_FOUR_DATES 1
#endif

// The stops a line of readFourDates takes.
constexpr std::size_t dateStops(bool crlf) { return crlf ? 4 : 3; }

// Whether every CPU of the target has readFourDates; AVX2 is asked for
// at run time.
#if defined(__aarch64__) && defined(__ARM_NEON)
constexpr bool kFourDatesEverywhere = true;
#else
constexpr bool kFourDatesEverywhere = false;
#endif

#if defined(ZORHOST_FOUR_DATES)
// Dates of three fields read four lines at once with AVX2 or NEON, in the shape
// most come: a year of one to four digits, a month and a day of one or
// two, the lines of the four ending all in LF or all in CRLF. A line's
// sixteen bytes from its start are shuffled, less '0', into slots of their
// own: the year's digits to the right of bytes 0 to 3, the month's of 6
// and 7, the day's of 10 and 11 (zeros before each), the three bytes that
// stop them in 12 to 14 and the byte after the last in 15. Two
// multiply-adds then give the year, month and day as integers of 32 bits,
// and the four lines' values, turned into columns, are stored four doubles
// at a time. The shuffle is chosen by the digits' counts, from the places
// of the first three bytes of the line that are not digits (AVX2) or from
// the list of stops (NEON), always one of the table's; the line's own
// bytes then decide: each byte the shuffle takes for a digit must be one,
// and each it takes for a stop must be the delimiter, the delimiter and
// the line end. A line that passes is that shape, whatever chose its
// shuffle, and its stops are the list's next three (four with CRLF, whose
// LF is a stop too).

// A line's shuffle, by (year digits - 1) + 4 (month digits - 1) + 8 (day
// digits - 1); -1 gives a zero.
struct alignas(16) DateShuffle {
    std::int8_t from[16];
};

constexpr std::array<DateShuffle, 16> dateShuffles() {
    std::array<DateShuffle, 16> table{};
    for (int year = 1; year <= 4; ++year)
        for (int month = 1; month <= 2; ++month)
            for (int day = 1; day <= 2; ++day) {
                DateShuffle& shuffle = table[std::size_t(year - 1 + 4 * (month - 1) + 8 * (day - 1))];
                for (std::int8_t& from : shuffle.from) from = -1;
                const int monthAt = year + 1, dayAt = monthAt + month + 1, end = dayAt + day;
                for (int i = 0; i < year; ++i) shuffle.from[4 - year + i] = std::int8_t(i);
                for (int i = 0; i < month; ++i) shuffle.from[8 - month + i] = std::int8_t(monthAt + i);
                for (int i = 0; i < day; ++i) shuffle.from[12 - day + i] = std::int8_t(dayAt + i);
                shuffle.from[12] = std::int8_t(year);
                shuffle.from[13] = std::int8_t(dayAt - 1);
                shuffle.from[14] = std::int8_t(end);
                shuffle.from[15] = std::int8_t(end + 1);
            }
    return table;
}

constexpr std::array<DateShuffle, 16> kDateShuffles = dateShuffles();

// Bytes a line of readFourDates may load past its start.
constexpr std::size_t kDateWindow = 16;

// The shuffle of the line from text + first, its stops at stops[k] on
// (NEON).
inline const DateShuffle& dateShuffle(const std::uint16_t* stops, std::size_t k,
                                      std::uint32_t first) {
    const std::uint32_t year = stops[k], month = stops[k + 1], day = stops[k + 2];
    return kDateShuffles[((year - first - 1) & 3) | (((month - year) & 1) << 2) |
                         (((day - month) & 1) << 3)];
}

// The days of each month, 28 for February, so that a 29 February, which
// needs the leap rule, fails as a day past its month does; months 0 and 13
// to 15 have none, and so do those from 16 on, looked up as 13 (AVX2) or
// past the table (NEON).
constexpr std::uint8_t kMonthDays[16] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 0, 0, 0};

#if defined(ZORHOST_SCAN_AVX2)
// The index of a line's shuffle by the bytes of its first eleven that are
// not digits (bit i for byte i), from the places of the first three: 0
// where they are no shape of the table, which the check of the line's
// bytes then refuses, as it does any shuffle that is not the line's. From
// the line's own bytes it is one compare, a mask and one load of a table
// of 2 KiB, where the list's three stops take a dozen steps (4 % of the
// whole job on one core).
constexpr std::size_t kShapeBits = 11;  // a year of 4, a month and a day of 2, their stops

constexpr std::array<std::uint8_t, 1 << kShapeBits> dateShapes() {
    std::array<std::uint8_t, 1 << kShapeBits> table{};
    for (unsigned bits = 0; bits < table.size(); ++bits) {
        int at[3] = {}, found = 0;
        for (int i = 0; i < int(kShapeBits) && found < 3; ++i)
            if ((bits >> i) & 1) at[found++] = i;
        const int year = at[0], month = at[1] - at[0] - 1, day = at[2] - at[1] - 1;
        if (found == 3 && year >= 1 && year <= 4 && month >= 1 && month <= 2 && day >= 1 && day <= 2)
            table[bits] = std::uint8_t(year - 1 + 4 * (month - 1) + 8 * (day - 1));
    }
    return table;
}

constexpr std::array<std::uint8_t, 1 << kShapeBits> kDateShapes = dateShapes();

// The line from text + first, less '0', shuffled; a digit is then a byte
// of 0 to 9, unsigned.
ZORHOST_SCAN_AVX2_TARGET inline __m128i shuffledDate(const char* text, std::uint32_t first) {
    const __m128i bytes = _mm_sub_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + first)), _mm_set1_epi8('0'));
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(9)), bytes);
    const unsigned other = ~unsigned(_mm_movemask_epi8(digit)) & ((1u << kShapeBits) - 1);
    const __m128i shuffle =
        _mm_load_si128(reinterpret_cast<const __m128i*>(&kDateShuffles[kDateShapes[other]]));
    return _mm_shuffle_epi8(bytes, shuffle);
}

// Four lines from text + first, their stops from stops[k] on (four lines'
// dateStops), into rows 0 to 3 of row's columns: true when all four are of
// that shape, and with check, plainly of the calendar (a month of 1 to 12,
// a day that month has; a 29 February is left to readScannedLine, which
// knows the leap rule). Nothing is stored otherwise.
template <Check check, bool crlf>
ZORHOST_SCAN_AVX2_TARGET inline bool readFourDates(
    const char* text, const std::uint16_t* stops, std::size_t k, std::uint32_t first,
    char delimiter, const NumberColumns& columns, double* row) {
    constexpr std::size_t n = dateStops(crlf);
    const __m256i pair01 = _mm256_setr_m128i(shuffledDate(text, first),
                                             shuffledDate(text, stops[k + n - 1] + 1u));
    const __m256i pair23 = _mm256_setr_m128i(shuffledDate(text, stops[k + 2 * n - 1] + 1u),
                                             shuffledDate(text, stops[k + 3 * n - 1] + 1u));
    // Digits are 0 to 9 less '0', and the stops are what they must be:
    // both differ from expected by 9 at most in the digits' slots, and not
    // at all in the stops'. After LF, the byte after the line is any.
    // The delimiter's slots apart from the rest, which are constants the
    // compiler keeps in a register for each line end.
    const char end = crlf ? '\r' - '0' : '\n' - '0';
    const char after = crlf ? '\n' - '0' : 0;
    const char afterSlack = crlf ? 0 : char(0xff);
    const char all = char(0xff);
    const __m256i delimiters =
        _mm256_and_si256(_mm256_set1_epi8(char(delimiter - '0')),
                         _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, all, all, 0, 0, 0,
                                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, all, all, 0, 0));
    const __m256i expected = _mm256_or_si256(
        delimiters, _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, end, after, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, end, after));
    const __m256i slack =
        _mm256_setr_epi8(9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, afterSlack, 9, 9, 9, 9, 9,
                         9, 9, 9, 9, 9, 9, 9, 0, 0, 0, afterSlack);
    const __m256i off = _mm256_or_si256(
        _mm256_subs_epu8(_mm256_xor_si256(pair01, expected), slack),
        _mm256_subs_epu8(_mm256_xor_si256(pair23, expected), slack));
    if (!_mm256_testz_si256(off, off)) [[unlikely]]
        return false;
    // Pairs of digits, then pairs of pairs: a line's year, month, day and
    // a value of its stops, in lanes of 32 bits.
    const __m256i tens = _mm256_set1_epi16(0x010a);
    const __m256i hundreds = _mm256_set1_epi32(0x00010064);
    const __m256i values01 = _mm256_madd_epi16(_mm256_maddubs_epi16(pair01, tens), hundreds);
    const __m256i values23 = _mm256_madd_epi16(_mm256_maddubs_epi16(pair23, tens), hundreds);
    // Lines 0 and 2, 1 and 3 interleaved in each half, then put in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i yearsMonths =
        _mm256_permutevar8x32_epi32(_mm256_unpacklo_epi32(values01, values23), order);
    const __m256i daysRest =
        _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi32(values01, values23), order);
    const __m128i years = _mm256_castsi256_si128(yearsMonths);
    const __m128i months = _mm256_extracti128_si256(yearsMonths, 1);
    const __m128i days = _mm256_castsi256_si128(daysRest);
    if constexpr (check == Check::inOrder) {
        const __m128i most =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kMonthDays)),
                             _mm_min_epu32(months, _mm_set1_epi32(13)));
        const __m128i bad = _mm_or_si128(_mm_cmpgt_epi32(days, most),
                                         _mm_cmpeq_epi32(days, _mm_setzero_si128()));
        if (!_mm_testz_si128(bad, bad)) [[unlikely]]
            return false;
    }
    _mm256_storeu_pd(row + columns.offsets[0], _mm256_cvtepi32_pd(years));
    _mm256_storeu_pd(row + columns.offsets[1], _mm256_cvtepi32_pd(months));
    _mm256_storeu_pd(row + columns.offsets[2], _mm256_cvtepi32_pd(days));
    return true;
}
#else
// readFourDates in NEON: the shuffle is a table lookup, and the
// multiply-adds are products and shifts in lanes of 16 and 32 bits.

inline uint8x16_t shuffledDate(const char* text, const std::uint16_t* stops, std::size_t k,
                               std::uint32_t first) {
    const uint8x16_t bytes = vld1q_u8(reinterpret_cast<const std::uint8_t*>(text + first));
    const uint8x16_t shuffle =
        vld1q_u8(reinterpret_cast<const std::uint8_t*>(&dateShuffle(stops, k, first)));
    return vqtbl1q_u8(vsubq_u8(bytes, vdupq_n_u8('0')), shuffle);
}

// A shuffled line's year, month, day and a value of its stops, in lanes of
// 32 bits: pairs of digits, the first of each the tens, then pairs of pairs.
inline uint32x4_t dateValues(uint8x16_t line) {
    const uint16x8_t bytes = vreinterpretq_u16_u8(line);
    const uint16x8_t pairs =
        vmlaq_n_u16(vshrq_n_u16(bytes, 8), vandq_u16(bytes, vdupq_n_u16(0xff)), 10);
    const uint32x4_t halves = vreinterpretq_u32_u16(pairs);
    return vmlaq_n_u32(vshrq_n_u32(halves, 16), vandq_u32(halves, vdupq_n_u32(0xffff)), 100);
}

template <Check check, bool crlf>
inline bool readFourDates(const char* text, const std::uint16_t* stops, std::size_t k,
                          std::uint32_t first, char delimiter, const NumberColumns& columns,
                          double* row) {
    constexpr std::size_t n = dateStops(crlf);
    const uint8x16_t lines[4] = {shuffledDate(text, stops, k, first),
                                 shuffledDate(text, stops, k + n, stops[k + n - 1] + 1),
                                 shuffledDate(text, stops, k + 2 * n, stops[k + 2 * n - 1] + 1),
                                 shuffledDate(text, stops, k + 3 * n, stops[k + 3 * n - 1] + 1)};
    // As with AVX2: the digits differ from expected by 9 at most, the stops
    // not at all, and after LF the byte after the line is any.
    static constexpr std::uint8_t kDelimiterSlots[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0};
    static constexpr std::uint8_t kEnds[2][16] = {
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, std::uint8_t('\n' - '0'), 0},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, std::uint8_t('\r' - '0'),
         std::uint8_t('\n' - '0')}};
    static constexpr std::uint8_t kSlack[2][16] = {
        {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 0xff},
        {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 0}};
    const uint8x16_t expected =
        vorrq_u8(vandq_u8(vdupq_n_u8(std::uint8_t(delimiter - '0')), vld1q_u8(kDelimiterSlots)),
                 vld1q_u8(kEnds[crlf]));
    const uint8x16_t slack = vld1q_u8(kSlack[crlf]);
    uint8x16_t off = vdupq_n_u8(0);
    for (const uint8x16_t& line : lines) off = vorrq_u8(off, vqsubq_u8(veorq_u8(line, expected), slack));
    if (vmaxvq_u8(off) != 0) [[unlikely]]
        return false;
    // Each line's values, then the four lines' years, months and days.
    const uint32x4_t v0 = dateValues(lines[0]), v1 = dateValues(lines[1]),
                     v2 = dateValues(lines[2]), v3 = dateValues(lines[3]);
    const uint64x2_t low01 = vreinterpretq_u64_u32(vzip1q_u32(v0, v1));
    const uint64x2_t low23 = vreinterpretq_u64_u32(vzip1q_u32(v2, v3));
    const uint64x2_t high01 = vreinterpretq_u64_u32(vzip2q_u32(v0, v1));
    const uint64x2_t high23 = vreinterpretq_u64_u32(vzip2q_u32(v2, v3));
    const uint32x4_t years = vreinterpretq_u32_u64(vzip1q_u64(low01, low23));
    const uint32x4_t months = vreinterpretq_u32_u64(vzip2q_u64(low01, low23));
    const uint32x4_t days = vreinterpretq_u32_u64(vzip1q_u64(high01, high23));
    if constexpr (check == Check::inOrder) {
        const uint32x4_t most =
            vreinterpretq_u32_u8(vqtbl1q_u8(vld1q_u8(kMonthDays), vreinterpretq_u8_u32(months)));
        const uint32x4_t bad = vorrq_u32(vcgtq_u32(days, most), vceqq_u32(days, vdupq_n_u32(0)));
        if (vmaxvq_u32(bad) != 0) [[unlikely]]
            return false;
    }
    const auto store = [&](std::size_t at, uint32x4_t values) {
        vst1q_f64(row + at, vcvtq_f64_u64(vmovl_u32(vget_low_u32(values))));
        vst1q_f64(row + at + 2, vcvtq_f64_u64(vmovl_high_u32(values)));
    };
    store(columns.offsets[0], years);
    store(columns.offsets[1], months);
    store(columns.offsets[2], days);
    return true;
}
#endif
#else
constexpr std::size_t kDateWindow = 8;

// Where the target has no such reader, declared for the branches that
// are never compiled.
template <Check check, bool crlf>
bool readFourDates(const char* text, const std::uint16_t* stops, std::size_t k, std::uint32_t first,
                   char delimiter, const NumberColumns& columns, double* row);
#endif

// Bytes of text whose stops findStops lists at once (scan.h): from a
// first list that holds a line or two, each list twice the one before, up
// to 8 KiB of text, whose list of 16 KiB on the stack still leaves the
// text and the matrix room in the cache. A long list ends less often,
// where a line or two is read again, and the doubling bounds the bytes
// listed in vain where an odd line stops the lines to about those read.
constexpr std::size_t kScanChunks = 128;
constexpr std::size_t kFirstScanChunks = 2;  // 6 fields of 7 digits and CRLF are 49 bytes

// Lines that fail readFourDates are read one at a time for a while before
// it is tried again, lest a file of other lines (longer years, times) be
// tried in vain every fourth line.
constexpr std::size_t kLinesAlone = 32;

// The lines of a list of stops for scanLines, with readFourDates (where
// byFour) expecting one line end throughout: false where a line is not one
// of those, lines counting it, start at it. A line takes fields stops, and
// one more with CRLF. alone counts down the lines left to read one at a
// time, and crlf gets the line end of one that readFourDates did not take.
// A function and not a lambda in scanLines: a lambda keeps the default
// target wherever it is, and the AVX2 reader, which cannot be inlined into
// code of the default target, would be a call for every four lines, its
// constants loaded again each time.
template <std::size_t fields, Check check, bool byFour, bool expectsCrlf>
[[gnu::always_inline]] inline bool readListed(const char* p, const std::uint16_t* stops,
                                              std::size_t count, char delimiter,
                                              const NumberColumns& columns, double* row,
                                              std::size_t most, std::size_t& lines,
                                              std::uint32_t& start, std::size_t& alone,
                                              bool& crlf) {
    for (std::size_t k = 0; lines < most && k + fields < count;) {
        if constexpr (byFour) {
            constexpr std::size_t taken = 4 * dateStops(expectsCrlf);
            if (alone == 0) {
                // The groups of four that the list and most leave room for,
                // in a loop that keeps nothing else.
                const std::size_t groups = std::min((most - lines) / 4, (count - k) / taken);
                std::size_t group = 0;
                for (; group < groups; ++group) {
                    if (!readFourDates<check, expectsCrlf>(p, stops, k, start, delimiter, columns,
                                                           row + lines)) [[unlikely]]
                        break;
                    k += taken;
                    lines += 4;
                    start = stops[k - 1] + 1;
                }
                if (group < groups) {
                    alone = kLinesAlone;
                    // Tried again, they expect the line end of the line
                    // that failed; another is another loop.
                    crlf = p[stops[k + 2]] == '\r';
                    if (crlf != expectsCrlf) return true;
                } else if (group != 0) {
                    continue;
                }
            }
            alone -= alone != 0;
        }
        k = readScannedLine<fields, check>(p, stops, k, start, delimiter, columns, row + lines);
        if (k == 0) return false;
        ++lines;
        start = stops[k - 1] + 1;
    }
    return true;
}

// Lines from p on as readNumberLine reads most of them, every field 1 to 7
// digits right up to its delimiter or line end (LF or CRLF), with the same
// values and the same check in passing; up to most. Their fields are read
// from a list of where the digits stop, so that no field waits for the end
// of the one before it to be found, and with wide (AVX2, NEON) most dates four
// lines at a time. Gives how many, p moved past them; stops at the first
// line that is not so, at a line longer than the list, and where fewer
// than 64 bytes and a line's window are left before readable. listStops is
// findStops or one of its paths.
template <std::size_t fields, Check check, bool wide,
          std::size_t (*listStops)(const char*, std::size_t, std::uint16_t*)>
[[gnu::always_inline]] inline std::size_t scanLines(const char*& from, const char* readable,
                                                    char delimiter, const NumberColumns& shared,
                                                    double* row, std::size_t most) {
    // Copies of its own, which no store to the matrix can change: they stay
    // in registers instead of being loaded again every line.
    const NumberColumns columns = shared;
    const char* p = from;
    std::uint16_t stops[kScanChunks * kScanBytes + kStopSlack];
    std::size_t lines = 0;
    // Four lines at once where the fields are one date in order, or not
    // checked.
    constexpr bool byFour = wide && fields == 3 && check != Check::anyOrder;
    std::size_t alone = 0;  // lines left to read one at a time
    bool crlf = false;      // the lines readFourDates expects
    // The first list is short: it holds the longest line these take and
    // the stop after it, and where the first line is not one of them (a
    // file of decimals, tried again every kUnscannedLines) little is
    // scanned in vain.
    std::size_t chunks = kFirstScanChunks;
    while (lines < most) {
        // Every line's window (every field's word of eight, or a line's
        // sixteen bytes) is loaded from where it starts, below the end of
        // the scanned bytes: a window's room past them.
        const std::size_t room = std::size_t(readable - p);
        if (room < kScanBytes + kDateWindow) break;
        const std::size_t scanned = std::min(chunks, (room - kDateWindow) / kScanBytes);
        const std::size_t count = listStops(p, scanned, stops);
        chunks = std::min(2 * chunks, kScanChunks);
        const std::size_t before = lines;
        std::uint32_t start = 0;  // of the line
        // The first list's first line says which line end to expect.
        if (before == 0 && count > 2) crlf = p[stops[2]] == '\r';
        const bool expected = crlf;
        const bool read =
            crlf ? readListed<fields, check, byFour, true>(p, stops, count, delimiter, columns, row,
                                                           most, lines, start, alone, crlf)
                 : readListed<fields, check, byFour, false>(p, stops, count, delimiter, columns,
                                                            row, most, lines, start, alone, crlf);
        if (!read) {
            from = p + start;
            return lines;
        }
        p += start;
        if (lines == before && crlf == expected) break;
    }
    from = p;
    return lines;
}

#if defined(ZORHOST_SCAN_AVX2)
template <std::size_t fields, Check check>
[[gnu::flatten]] ZORHOST_SCAN_AVX2_TARGET std::size_t scanLinesAvx2(
    const char*& from, const char* readable, char delimiter, const NumberColumns& columns,
    double* row, std::size_t most) {
    return scanLines<fields, check, true, findStopsAvx2>(from, readable, delimiter, columns, row,
                                                          most);
}
#endif

template <std::size_t fields, Check check>
std::size_t readScannedLines(const char*& from, const char* readable, char delimiter,
                             const NumberColumns& columns, double* row, std::size_t most) {
#if defined(ZORHOST_SCAN_AVX2)
    if (hasAvx2()) return scanLinesAvx2<fields, check>(from, readable, delimiter, columns, row, most);
#endif
    return scanLines<fields, check, kFourDatesEverywhere, findStops>(from, readable, delimiter,
                                                                     columns, row, most);
}

// Lines that readScannedLines did not take are read by readNumberLine for a
// while before it is tried again, lest a file of decimals be scanned in
// vain at every line.
constexpr std::size_t kUnscannedLines = 64;

// As many lines from p on as readNumberLine reads, up to most; gives how
// many, p moved past them. A loop of its own, so that it keeps what it
// needs in registers.
template <std::size_t fields>
[[gnu::noinline]] std::size_t readNumberLines(const char*& p, const char* readable,
                                              char delimiter, const NumberColumns& columns,
                                              double* row, std::size_t most) {
    // A delimiter that is a digit or a line end would be taken for a part
    // of a field.
    const bool scan = !detail::isDigit(delimiter) && delimiter != '\n' && delimiter != '\r';
    const Check check = checkOf(columns);
    std::size_t lines = 0;
    std::size_t scanAt = 0;  // the line from which to scan again
    while (lines < most) {
        if (scan && lines >= scanAt) {
            const auto scanned = check == Check::inOrder ? readScannedLines<fields, Check::inOrder>
                                 : check == Check::none  ? readScannedLines<fields, Check::none>
                                                         : readScannedLines<fields, Check::anyOrder>;
            lines += scanned(p, readable, delimiter, columns, row + lines, most - lines);
            scanAt = lines + kUnscannedLines;
            if (lines == most) break;
        }
        const char* const next = readNumberLine<fields>(p, readable, delimiter, columns, row + lines);
        if (next == nullptr) break;
        p = next;
        ++lines;
    }
    return lines;
}

// A record without quotes, with a delimiter of one byte: the usual case,
// taken without the splitter. Bytes up to readable may be loaded in words of
// eight.
// Inline in the loop over a block's lines, whatever the compiler makes of
// its size: a call a line costs several percent of the whole job.
[[gnu::always_inline]] inline bool readLine(std::string_view line, const char* readable,
                                            const Layout& layout, double* row, std::size_t stride,
                                            RowState& state, Fault& fault) {
    const char delimiter = layout.delimiter;
    const char* p = line.data();
    const char* const last = p + line.size();
    for (std::size_t field = 0;; ++field) {
        const FieldKind kind = layout.kinds[field];
        const char* start = p;
        const char* end = nullptr;
        double* values = row + layout.firstValue[field] * stride;
        // The usual field, digits alone, a word at a time.
        const DigitRun run = readable - p >= 8 ? readDigits(p) : DigitRun{0, 0};
        if (kind == FieldKind::number && run.count != 0 && run.count != 8 &&
            (p + run.count == last || p[run.count] == delimiter)) {
            *values = run.value;
            end = p + run.count;
        } else if (kind == FieldKind::number) {
            start = skipBlanks(p, last, delimiter);
            const char* stop = readShortDecimal(start, last, readable, *values);
            if (stop != nullptr && (stop == last || *stop == delimiter)) {
                end = stop;
            } else {
                end = findDelimiter(start, last, delimiter);
                const std::string_view token = trimBlanks({start, std::size_t(end - start)});
                if (isMissing(token, layout.missing))
                    state.missing |= std::uint64_t{1} << layout.dateOf[field];
                else if (!readSlowNumber(token, field, *values, fault))
                    break;
            }
        } else {
            end = findDelimiter(start, last, delimiter);
            const std::string_view token = trimBlanks({start, std::size_t(end - start)});
            if (kind != FieldKind::skipped) {
                if (isMissing(token, layout.missing))
                    state.missing |= std::uint64_t{1} << layout.dateOf[field];
                else if (!readDateField(token, field, kind, layout, values, stride, state, fault))
                    break;
            }
        }
        const bool lastField = field + 1 == layout.fields;
        if (lastField == (end == last) || (lastField && onlyEmptyFields(end, last, delimiter))) {
            if (lastField) return true;
            p = end + 1;
            continue;
        }
        // Too many fields: the message points where the first of those
        // that are not empty starts, as readRecord's does.
        start = last;
        if (lastField) {
            start = end;
            while (start != last && (*start == delimiter || isBlank(*start))) ++start;
        }
        fault.what = fieldCountFault(
            std::size_t(std::count(line.begin(), line.end(), delimiter)) + 1, layout);
        fault.at = start;
        return false;
    }
    // A field could not be read.
    fault.at = skipBlanks(p, last, delimiter);
    return false;
}

// A line as records with quotes mostly come: fields quoted or not, with no
// quote doubled and no delimiter or line break inside quotes, every picked
// field there. True only when the line is such a record, read; false when
// it is not, or a field does not read, for readRecord to read the record
// and say why.
bool readPlainlyQuoted(std::string_view line, const char* readable, const Layout& layout,
                       double* row, std::size_t stride, RowState& state) {
    const char delimiter = layout.delimiter;
    const char* p = line.data();
    const char* const last = p + line.size();
    Fault unused;
    for (std::size_t field = 0;; ++field) {
        const FieldKind kind = layout.kinds[field];
        const bool quoted = p != last && *p == '"';
        const char* end = p + quoted;
        if (kind == FieldKind::number) {
            end = readShortDecimal(end, last, readable, row[layout.firstValue[field] * stride]);
            if (end == nullptr) return false;
        } else {
            const char* const start = end;
            while (end != last && *end != '"' && (quoted || *end != delimiter)) ++end;
            if (quoted != (end != last && *end == '"')) return false;
            const std::string_view token = trimBlanks({start, std::size_t(end - start)});
            if (kind != FieldKind::skipped &&
                (token.empty() ||
                 !readDateField(token, field, kind, layout, row + layout.firstValue[field] * stride,
                                stride, state, unused)))
                return false;
        }
        if (quoted) {
            if (end == last || *end != '"') return false;
            ++end;
        }
        const bool lastField = field + 1 == layout.fields;
        if (end == last && lastField) break;
        if (end == last || lastField || *end != delimiter) return false;
        p = end + 1;
    }
    return true;
}

// Any record: quoted fields, and fields apart by blanks.
bool readRecord(std::string_view record, const char* readable, const Layout& layout, double* row,
                std::size_t stride, RowState& state, Fault& fault) {
    RecordReader fields(record, layout.dialect());
    Field field{};
    std::size_t count = 0;
    for (; count < layout.fields && fields.next(field); ++count) {
        const FieldKind kind = layout.kinds[count];
        double* values = row + layout.firstValue[count] * stride;
        const std::string_view token = trimBlanks(field.text);
        const char* const end = token.data() + token.size();
        if (kind != FieldKind::skipped && isMissing(token, layout.missing)) {
            state.missing |= std::uint64_t{1} << layout.dateOf[count];
            continue;
        }
        const bool read =
            kind == FieldKind::skipped ||
            (kind == FieldKind::number
                 ? readShortDecimal(token.data(), end, readable, *values) == end ||
                       readSlowNumber(token, count, *values, fault)
                 : readDateField(token, count, kind, layout, values, stride, state, fault));
        if (!read) {
            fault.at = field.start;
            return false;
        }
    }
    // Fields past those the layout has may be there only when empty.
    const char* extra = nullptr;
    if (count == layout.fields) {
        for (std::size_t more = 0; fields.next(field); ++more) {
            if (extra == nullptr && !trimBlanks(field.text).empty()) extra = field.start;
            ++count;
        }
        if (extra == nullptr) count = layout.fields;
    }
    if (fields.error() != FieldError::none) {
        fault.what = std::string(describe(fields.error()));
        fault.at = fields.errorAt();
        return false;
    }
    if (count != layout.fields) {
        fault.what = fieldCountFault(count, layout);
        fault.at = extra != nullptr ? extra : record.data() + record.size();
        return false;
    }
    return true;
}

}  // namespace

std::string inputName(const std::string& path) { return path == "-" ? "<stdin>" : path; }

Place placeIn(std::string_view record, const char* at, std::size_t line) {
    const std::string_view before(record.data(), std::size_t(at - record.data()));
    const std::size_t newline = before.rfind('\n');
    if (newline == std::string_view::npos) return {line, columnAfter(before)};
    return {line + std::size_t(std::count(before.begin(), before.end(), '\n')),
            columnAfter(before.substr(newline + 1))};
}

std::vector<Field> fieldsOf(std::string_view record, char delimiter, std::string_view name,
                            std::size_t line) {
    const auto parts = [&](char c) {
        return delimiter == kWhitespace ? c == ' ' || c == '\t' : c == delimiter;
    };
    if (std::size_t(std::count_if(record.begin(), record.end(), parts)) >= kMostFields)
        throw InputError(placed(name, line, 1,
                                "more than " + counted(kMostFields, "field") + " on a line"));
    std::vector<Field> fields;
    RecordReader reader(record, Dialect{delimiter});
    for (Field field{}; reader.next(field);) {
        field.text = trimBlanks(field.text);
        fields.push_back(field);
    }
    if (reader.error() != FieldError::none) {
        const Place place = placeIn(record, reader.errorAt(), line);
        throw InputError(placed(name, place.line, place.column, describe(reader.error())));
    }
    return fields;
}

std::string delimiterName(char delimiter) {
    if (delimiter == kWhitespace) return "blanks";
    if (delimiter == '\t') return "tab";
    return quoted(std::string_view(&delimiter, 1));
}

std::string placed(std::string_view name, std::size_t line, std::size_t column,
                   std::string_view what) {
    return std::string(name) + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " +
           std::string(what);
}

namespace {

// Numbers from a file are a calendar date and a time of day: a whole year,
// a month from 1 to 12, a day of that month; an hour, minute and second
// within a day (any fraction of a second, and 24:00:00 too). The module
// would roll anything else over into a date the file never meant.

bool isWhole(double value) {
    if (!(std::fabs(value) < 0x1p52)) return std::isfinite(value);  // such doubles are integers
    return value == static_cast<double>(static_cast<std::int64_t>(value));
}

bool isWholeIn(double value, double low, double high) {
    return value >= low && value <= high && value == static_cast<double>(static_cast<int>(value));
}

// Which value of the date at v is not of the calendar (6 for none), and why.
std::size_t calendarFault(const double* v, std::size_t stride, std::size_t width, std::string& what) {
    const auto show = [](double value) { return formatNumber(value); };
    const double year = v[0], month = v[stride], day = v[2 * stride];
    if (!isWhole(year)) {
        what = show(year) + " is not a year: a year is a whole number";
        return 0;
    }
    if (!isWholeIn(month, 1, 12)) {
        what = show(month) + " is not a month: months are 1 to 12";
        return 1;
    }
    const int m = static_cast<int>(month);
    // The leap rule repeats every 400 years, and fmod keeps the sign as the
    // rule's remainders do: exact for every whole double, however large.
    const int days = daysInMonth(static_cast<std::int64_t>(std::fmod(year, 400.0)), m);
    if (!isWholeIn(day, 1, days)) {
        what = "no day " + show(day) + " in month " + std::to_string(m) + " of " + show(year) +
               ": it has days 1 to " + std::to_string(days);
        return 2;
    }
    if (width == 3) return 6;
    const double hour = v[3 * stride], minute = v[4 * stride], second = v[5 * stride];
    const bool endOfDay = hour == 24 && minute == 0 && second == 0;
    if (!isWholeIn(hour, 0, 23) && !endOfDay) {
        what = show(hour) + " is not an hour: hours are 0 to 23 (and 24:00:00, the day's end)";
        return 3;
    }
    if (!isWholeIn(minute, 0, 59)) {
        what = show(minute) + " is not a minute: minutes are 0 to 59";
        return 4;
    }
    if (!(second >= 0 && second < 60)) {
        what = show(second) + " is not a second: seconds are from 0 to less than 60";
        return 5;
    }
    return 6;
}

// Whether rows first to last of the date whose values start at v are all
// plainly of the calendar: a whole year below 2^51, a month, a day every
// month has, and a time of day before 24:00. A value below 2^51 is whole
// when adding 1.5 * 2^52, which rounds any fraction away, and taking it off
// again gives it back. Two rows at a time in vectors of two doubles, which
// every target has (or its compiler makes of two scalars), and without a
// branch a row; rows that fail are looked at one by one.
template <std::size_t width>
bool arePlainlyOfTheCalendar(const double* v, std::size_t stride, std::size_t first,
                             std::size_t last) {
    using Pair = double __attribute__((vector_size(16)));
    using Mask = std::int64_t __attribute__((vector_size(16)));  // a lane all ones where true
    const auto load = [](const double* at) {
        Pair pair;
        std::memcpy(&pair, at, sizeof pair);
        return pair;
    };
    const auto splat = [](double value) { return Pair{value, value}; };
    const Pair shift = splat(0x1.8p52), limit = splat(0x1p51), zero = splat(0), one = splat(1);
    const auto whole = [&](Pair x) { return Mask((x + shift) - shift == x); };
    // The lanes that pass, counted down (a true lane is -1): a sum, which
    // compilers keep in the vector, where a running and would be a select.
    Mask passed = {0, 0};
    std::size_t r = first;
    for (; r + 2 <= last; r += 2) {
        const Pair year = load(v + r), month = load(v + stride + r), day = load(v + 2 * stride + r);
        Mask row = Mask(year > -limit) & Mask(year < limit) & whole(year) & Mask(month >= one) &
                   Mask(month <= splat(12)) & whole(month) & Mask(day >= one) &
                   Mask(day <= splat(28)) & whole(day);
        if constexpr (width == 6) {
            const Pair hour = load(v + 3 * stride + r), minute = load(v + 4 * stride + r),
                       second = load(v + 5 * stride + r);
            row &= Mask(hour >= zero) & Mask(hour < splat(24)) & whole(hour) &
                   Mask(minute >= zero) & Mask(minute < splat(60)) & whole(minute) &
                   Mask(second >= zero) & Mask(second < splat(60));
        }
        passed += row;
    }
    bool all = std::uint64_t(-(passed[0] + passed[1])) == r - first;
    for (; r < last; ++r) {
        std::string what;
        all = all && calendarFault(v + r, stride, width, what) == 6;
    }
    return all;
}

bool isAllNaN(const double* v, std::size_t stride, std::size_t width) {
    for (std::size_t c = 0; c < width; ++c)
        if (!std::isnan(v[c * stride])) return false;
    return true;
}

// The place of field in the record-th record of text, from 0.
struct FieldPlace {
    std::size_t line;  // from 0, in text
    std::size_t column;
};

class RecordWalker {
public:
    explicit RecordWalker(std::string_view text) : text_(text) {}

    FieldPlace placeOf(std::size_t record, std::size_t field, char delimiter) {
        for (; index_ <= record && pos_ < text_.size(); ++index_) {
            start_ = pos_;
            startLine_ = line_;
            const std::string_view taken = nextRecord(text_, pos_);
            line_ += 1 + std::size_t(std::count(taken.begin(), taken.end(), '\n'));
            current_ = taken;
        }
        RecordReader fields(current_, Dialect{delimiter});
        Field found{};
        for (std::size_t i = 0; i <= field && fields.next(found); ++i) {
        }
        const char* at = found.start != nullptr ? found.start : current_.data();
        while (at != current_.data() + current_.size() && (*at == ' ' || *at == '\t') &&
               *at != delimiter)
            ++at;
        const Place place = placeIn(current_, at, startLine_);
        return {place.line, place.column};
    }

private:
    std::string_view text_;
    std::string_view current_;
    std::size_t pos_ = 0;
    std::size_t start_ = 0;
    std::size_t index_ = 0;
    std::size_t line_ = 0;
    std::size_t startLine_ = 0;
};

// Rows first to last of a block.
struct Rows {
    std::size_t first;
    std::size_t last;
};

// The dates given as numbers in the first rows of the block, checked; the
// faults join those the reading found, in the order of the records.
void checkCalendar(std::string_view text, const Layout& layout, std::size_t rows,
                   const std::vector<Rows>& checkedAlready, bool nanOnError, Block& block) {
    if (layout.roll) return;
    struct Bad {
        std::size_t record;
        std::size_t date;
    };
    std::vector<Bad> bad;
    double* const out = kwGetPr(block.matrix.get());
    const std::size_t stride = block.textLines;
    for (std::size_t d = 0; d < layout.dates.size(); ++d) {
        const DateLayout& date = layout.dates[d];
        if (!date.numbers) continue;
        const double* const first = out + date.firstColumn * stride;
        constexpr std::size_t kRun = 512;  // rows passed at once
        auto already = checkedAlready.begin();
        for (std::size_t run = 0; run < rows;) {
            // Past the rows checked in passing.
            while (already != checkedAlready.end() && already->last <= run) ++already;
            if (already != checkedAlready.end() && already->first <= run) {
                run = std::min(already->last, rows);
                continue;
            }
            std::size_t end = std::min(run + kRun, rows);
            if (already != checkedAlready.end() && already->first < end) end = already->first;
            if (date.width == 3 ? arePlainlyOfTheCalendar<3>(first, stride, run, end)
                                : arePlainlyOfTheCalendar<6>(first, stride, run, end)) [[likely]] {
                run = end;
                continue;
            }
            for (std::size_t r = run; r < end; ++r) {
                std::string what;
                if (isAllNaN(first + r, stride, date.width) ||
                    calendarFault(first + r, stride, date.width, what) == 6)
                    continue;
                bad.push_back({r, d});
                if (!nanOnError) break;
            }
            if (!nanOnError && !bad.empty()) break;
            run = end;
        }
    }
    if (bad.empty()) return;
    std::sort(bad.begin(), bad.end(), [](const Bad& a, const Bad& b) {
        return a.record != b.record ? a.record < b.record : a.date < b.date;
    });
    std::vector<LineFault> faults;
    RecordWalker walker(text);
    for (const Bad& b : bad) {
        const DateLayout& date = layout.dates[b.date];
        double* const values = out + date.firstColumn * stride + b.record;
        if (faults.size() < kKeptFaults) {
            std::string what;
            const std::size_t value = calendarFault(values, stride, date.width, what);
            const std::size_t field = date.fields[value];
            const FieldPlace place = walker.placeOf(b.record, field, layout.delimiter);
            faults.push_back({b.record, place.line, place.column,
                              fieldName(field) + ": " + what +
                                  " (--roll gives such numbers to the module, which rolls them over)"});
        }
        fillNaN(values, stride, date.width);
    }
    // Merged with the faults found while reading, the first ones kept.
    for (LineFault& fault : block.faults) faults.push_back(std::move(fault));
    std::stable_sort(faults.begin(), faults.end(),
                     [](const LineFault& a, const LineFault& b) { return a.record < b.record; });
    if (faults.size() > kKeptFaults) faults.resize(kKeptFaults);
    block.faults = std::move(faults);
    block.faultCount += bad.size();
}

// The records of text into a matrix of one row a line of text, the most
// records it can have; block.lines gets how many it had. With general, any
// record; without, text has no quote and the delimiter is one byte. False
// when a date with a time comes where the layout has that date alone:
// widen gets which.
template <bool general>
bool readRecords(std::string_view text, const Layout& layout, std::size_t prelude,
                 bool nanOnError, Block& block, std::size_t& widen) {
    const std::size_t rows = block.textLines;
    if (rows > kMaxElements / layout.width)
        throw InputError(counted(rows, "line") + " of " + counted(layout.width, "value") +
                         " are more values than a host array holds");
    block.width = layout.width;
    block.skipped.clear();
    block.faults.clear();
    block.faultCount = 0;
    block.missing = 0;
    block.matrix = kw::makeUnsetDouble(static_cast<int>(rows), static_cast<int>(layout.width));
    double* const out = kwGetPr(block.matrix.get());

    const char* const readable = text.data() + text.size();
    const NumberColumns numbers = numberColumns(layout, rows);
    const Dialect dialect = layout.dialect();
    std::size_t pos = 0;
    std::size_t textLine = 0;  // where the record starts
    std::size_t line = 0;
    std::size_t checked = 0;  // rows before the first bad one, without nanOnError
    bool stopped = false;
    Fault fault;
    RowState state;
    std::vector<Rows> checkedAlready;  // by the reader of numbers, in passing
    for (; pos < text.size(); ++line) {
        // A line without a quote is a record of its own. The line after
        // those read so is read the other ways, and so is a record that
        // starts with a quote, without trying (a file of quoted fields
        // would try every line in vain).
        if (numbers.count != 0 && line >= prelude && text[pos] != '"') {
            const std::size_t most = rows - line;
            const char* at = text.data() + pos;
            const std::size_t read =
                numbers.count == 3
                    ? readNumberLines<3>(at, readable, layout.delimiter, numbers, out + line, most)
                    : readNumberLines<6>(at, readable, layout.delimiter, numbers, out + line, most);
            if (numbers.calendar && read != 0) checkedAlready.push_back({line, line + read});
            line += read;
            textLine += read;
            pos = std::size_t(at - text.data());
            if (pos == text.size()) break;
        }
        double* const row = out + line;
        const std::size_t firstLine = general ? textLine : line;
        std::string_view record;
        state.missing = 0;
        state.offsets = 0;
        if (general) {
            // Most records are one line whose quotes, if any, pair up: read
            // so, it is one, and otherwise it is found again as a record.
            const std::size_t start = pos;
            const std::string_view first = takeLine(text, pos);
            if (line >= prelude && layout.delimiter != kWhitespace && !isBlankRecord(first, dialect) &&
                !isComment(first, dialect) &&
                readPlainlyQuoted(first, readable, layout, row, rows, state)) {
                finishRow(row, rows, layout, state, block.missing);
                ++textLine;
                continue;
            }
            state.offsets = 0;
            pos = start;
            record = nextRecord(text, pos);
            textLine += 1 + std::size_t(std::count(record.begin(), record.end(), '\n'));
        } else {
            record = takeLine(text, pos);
        }
        const bool blank = isBlankRecord(record, dialect);
        const bool comment = isComment(record, dialect);
        // A comment's quotes count as any record's, so one left open takes
        // in the lines after it: refused, lest they go without a word.
        const bool runsOn = comment && record.find('\n') != std::string_view::npos;
        // In a file of one column an empty value is a blank line: among the
        // data it is a missing value, lest a row go without a word.
        // A layout of no date is that of a file of no data record at all.
        if (!runsOn && (line < prelude || layout.dates.empty() || (blank && layout.fields != 1) ||
                        comment)) {
            block.skipped.push_back(line);
            fillNaN(row, rows, layout.width);
            continue;
        }
        // A record of delimiters alone (spreadsheets end with one) has
        // every value missing, whatever its count.
        if (blank || (layout.delimiter != kWhitespace &&
                      onlyEmptyFields(record.data(), record.data() + record.size(), layout.delimiter))) {
            fillNaN(row, rows, layout.width);
            block.missing += layout.dates.size();
            continue;
        }
        bool read = false;
        if (runsOn) {
            fault.what = std::string(kOpenComment);
            fault.at = record.data();
            fault.needsTime = false;
        } else {
            read = general && (layout.delimiter == kWhitespace || hasQuote(record))
                       ? readRecord(record, readable, layout, row, rows, state, fault)
                       : readLine(record, readable, layout, row, rows, state, fault);
        }
        if (read) {
            finishRow(row, rows, layout, state, block.missing);
            continue;
        }
        if (fault.needsTime) {
            widen = fault.date;
            return false;
        }
        ++block.faultCount;
        if (block.faults.size() < kKeptFaults) {
            const Place place = placeIn(record, fault.at, firstLine);
            block.faults.push_back({line, place.line, place.column, std::move(fault.what)});
        }
        fillNaN(row, rows, layout.width);
        if (!nanOnError) {
            checked = line;
            stopped = true;
            // The rest of the block is not read, but it still counts.
            if (general)
                for (; pos < text.size(); ++line) pos = endOfRecord(text, pos);
            else
                line = rows - 1;
            ++line;
            break;
        }
    }
    block.lines = line;
    checkCalendar(text, layout, stopped ? checked : line, checkedAlready, nanOnError, block);
    return true;
}

bool readBlockAs(std::string_view text, const Layout& layout, std::size_t prelude, bool nanOnError,
                 bool general, Block& block, std::size_t& widen) {
    if (!(general ? readRecords<true>(text, layout, prelude, nanOnError, block, widen)
                  : readRecords<false>(text, layout, prelude, nanOnError, block, widen)))
        return false;
    if (block.lines == block.textLines) return true;
    // Line breaks in quoted fields: fewer rows than lines.
    kw::Array matrix =
        kw::makeUnsetDouble(static_cast<int>(block.lines), static_cast<int>(block.width));
    const double* from = kwGetPr(block.matrix.get());
    double* to = kwGetPr(matrix.get());
    for (std::size_t c = 0; c < block.width; ++c)
        std::copy_n(from + c * block.textLines, block.lines, to + c * block.lines);
    block.matrix = std::move(matrix);
    return true;
}

}  // namespace

Block readBlock(std::string_view text, const Layout& layout, std::size_t prelude, bool nanOnError,
                std::optional<Lines> lines) {
    Block block;
    if (!lines) lines = firstLines(text, std::numeric_limits<std::size_t>::max());
    block.textLines = lines->count;
    const bool general = layout.delimiter == kWhitespace || lines->quote;
    block.layout = layout;
    std::size_t widen = 0;
    while (!readBlockAs(text, block.layout, prelude, nanOnError, general, block, widen))
        block.layout = withTime(block.layout, widen);
    return block;
}

kw::Array dateMatrix(const Block& block, std::size_t d) {
    if (block.layout.dates.size() <= 1) return nullptr;
    const DateLayout& date = block.layout.dates[d];
    kw::Array matrix =
        kw::makeUnsetDouble(static_cast<int>(block.lines), static_cast<int>(date.width));
    const double* from = kwGetPr(block.matrix.get()) + date.firstColumn * block.lines;
    std::copy_n(from, date.width * block.lines, kwGetPr(matrix.get()));
    return matrix;
}

}  // namespace zorhost::cli
