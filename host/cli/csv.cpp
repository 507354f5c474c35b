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
// record by readRecord, through the splitter (fields.h), which also says
// what is wrong with one.

#include "csv.h"

#include <algorithm>
#include <deque>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "fields.h"
#include "number.h"
#include "text.h"

namespace zorhost::cli {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kMaxElements = std::numeric_limits<int>::max();
constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";
constexpr std::size_t kNamesListed = 8;  // header names a message lists

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string fieldName(std::size_t field) { return "field " + std::to_string(field + 1); }

// Past the blanks at p; a tab that is the delimiter is not one.
const char* skipBlanks(const char* p, const char* last, char delimiter) {
    while (p != last && isBlank(*p) && *p != delimiter) ++p;
    return p;
}

bool isBlankLine(std::string_view line) { return std::all_of(line.begin(), line.end(), isBlank); }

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

// The line at pos without its LF or CRLF; pos moves past it. Inline, as
// readLine is.
[[gnu::always_inline]] inline std::string_view takeLine(std::string_view text, std::size_t& pos) {
    const std::size_t newline = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, newline - pos);
    pos = newline + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::string_view nextRecord(std::string_view text, std::size_t& pos) {
    std::string_view ending;
    return takeRecord(text, pos, ending);
}

// Where at stands in record, whose first line is line: the line and the
// character column an editor shows.
struct Place {
    std::size_t line;
    std::size_t column;
};

Place placeIn(std::string_view record, const char* at, std::size_t line) {
    const std::string_view before(record.data(), std::size_t(at - record.data()));
    const std::size_t newline = before.rfind('\n');
    if (newline == std::string_view::npos) return {line, columnAfter(before)};
    return {line + std::size_t(std::count(before.begin(), before.end(), '\n')),
            columnAfter(before.substr(newline + 1))};
}

// The one of comma, semicolon, tab and bar that the record has most of
// outside quotes; a comma when it has none.
char detectDelimiter(std::string_view record) {
    std::size_t counts[4] = {};
    constexpr char kCandidates[4] = {',', ';', '\t', '|'};
    bool inQuotes = false;
    for (const char c : record) {
        if (c == '"') inQuotes = !inQuotes;
        if (inQuotes) continue;
        for (std::size_t i = 0; i < 4; ++i) counts[i] += c == kCandidates[i];
    }
    std::size_t best = 0;
    for (std::size_t i = 1; i < 4; ++i)
        if (counts[i] > counts[best]) best = i;
    return kCandidates[best];
}

bool isNumberOrDate(std::string_view field) {
    double value = 0;
    return readNumber(field, value) != NumberStatus::notANumber || looksLikeDate(field) ||
           looksLikeTime(field);
}

// A field a header cannot have: a number or a date, or text that starts as
// one does (-0001-01-01, 01/02/2000), which is a bad value rather than a
// column's name.
bool readsAsData(std::string_view field) {
    if (isNumberOrDate(field)) return true;
    if (!field.empty() && (field.front() == '+' || field.front() == '-')) field.remove_prefix(1);
    if (!field.empty() && field.front() == '.') field.remove_prefix(1);
    return !field.empty() && field.front() >= '0' && field.front() <= '9';
}

FieldKind kindOf(std::string_view field) {
    double value = 0;
    if (readNumber(field, value) != NumberStatus::notANumber) return FieldKind::number;
    if (looksLikeTime(field)) return FieldKind::time;
    if (!looksLikeDate(field)) return FieldKind::number;
    double parts[6];
    bool hasTime = false;
    readDate(field, parts, hasTime);
    return hasTime ? FieldKind::dateTime : FieldKind::date;
}

std::size_t valuesOf(FieldKind kind) {
    switch (kind) {
        case FieldKind::number: return 1;
        case FieldKind::date:
        case FieldKind::time: return 3;
        case FieldKind::dateTime: return 6;
        case FieldKind::skipped: break;
    }
    return 0;
}

bool isNumeral(std::string_view text) {
    return !text.empty() && text.size() < 10 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lowered(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return lower;
}

// The values of a date in their order, by the names a header gives them.
constexpr std::string_view kValueNames[6] = {"year", "month", "day", "hour", "minute", "second"};

// Which value a header name says its field is; 6 for none.
std::size_t valueNamed(std::string_view name) {
    const std::string lower = lowered(name);
    return std::size_t(std::find(std::begin(kValueNames), std::end(kValueNames), lower) -
                       std::begin(kValueNames));
}

std::string listed(const std::vector<std::string_view>& names) {
    std::string list;
    for (std::size_t i = 0; i < names.size() && i < kNamesListed; ++i)
        list += (i > 0 ? ", " : "") + quoted(names[i]);
    if (names.size() > kNamesListed) list += ", ... (" + std::to_string(names.size()) + " in all)";
    return list;
}

// The header's field named entry: the one of that exact name, or else the
// one whose name is entry in another letter case.
std::size_t namedField(const std::string& entry, const Layout& layout,
                       const std::vector<std::string_view>& header, std::string_view name) {
    const auto exact = std::find(header.begin(), header.end(), entry);
    if (exact != header.end()) return std::size_t(exact - header.begin());
    const std::string lower = lowered(entry);
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < header.size(); ++i)
        if (lowered(header[i]) == lower) matches.push_back(i);
    if (matches.empty())
        throw InputError(placed(name, layout.headerLine, 1,
                                "no column " + quoted(entry) + " in the header: " +
                                    listed(header)));
    if (matches.size() > 1)
        throw InputError(placed(name, layout.headerLine, 1,
                                "--columns names " + quoted(entry) + ", and the header has " +
                                    quoted(header[matches[0]]) + " and " +
                                    quoted(header[matches[1]]) + ": write the name exactly"));
    return matches.front();
}

// The field of every --columns entry, a name from the header or a number.
std::vector<std::size_t> pickedFields(const CsvOptions& options, const Layout& layout,
                                      const std::vector<std::string_view>& header,
                                      std::string_view name) {
    std::vector<std::size_t> picked;
    for (const std::string& entry : options.columns) {
        std::size_t field = 0;
        if (isNumeral(entry)) {
            field = std::stoul(entry);
            if (field == 0)
                throw InputError(std::string(name) +
                                 ": --columns picks column 0, but column numbers start at 1");
            if (field > layout.fields)
                throw InputError(placed(name, layout.firstDataLine, 1,
                                        "--columns picks column " + entry + ", but the line has " +
                                            counted(layout.fields, "field")));
            --field;
        } else {
            if (layout.headerLine == 0)
                throw InputError(std::string(name) + ": --columns names column " + quoted(entry) +
                                 ", but the file has no header line");
            field = namedField(entry, layout, header, name);
            if (field >= layout.fields)
                throw InputError(placed(name, layout.firstDataLine, 1,
                                        "--columns picks column " + quoted(entry) + " (field " +
                                            std::to_string(field + 1) + "), but the line has " +
                                            counted(layout.fields, "field")));
        }
        if (std::find(picked.begin(), picked.end(), field) != picked.end())
            throw InputError(std::string(name) + ": --columns picks field " +
                             std::to_string(field + 1) + " twice");
        picked.push_back(field);
    }
    return picked;
}

// Without --columns, a header that names the fields year, month and day
// (and hour, minute and second) picks them, in the order of the values.
std::vector<std::size_t> fieldsByName(const std::vector<std::string_view>& header,
                                      std::string_view name, std::size_t headerLine) {
    std::vector<std::size_t> byValue[6];
    for (std::size_t field = 0; field < header.size(); ++field)
        if (const std::size_t value = valueNamed(header[field]); value < 6)
            byValue[value].push_back(field);
    for (const auto& fields : byValue)
        if (fields.size() > 1)
            throw InputError(placed(name, headerLine, 1,
                                    "the header names fields " + std::to_string(fields[0] + 1) +
                                        " and " + std::to_string(fields[1] + 1) + " " +
                                        quoted(header[fields[0]]) +
                                        ": pick one with --columns"));
    const auto has = [&](std::size_t value) { return !byValue[value].empty(); };
    if (!has(0) || !has(1) || !has(2)) return {};
    std::vector<std::size_t> picked = {byValue[0][0], byValue[1][0], byValue[2][0]};
    const std::size_t times = std::size_t(has(3)) + has(4) + has(5);
    if (times == 3) {
        for (std::size_t value = 3; value < 6; ++value) picked.push_back(byValue[value][0]);
    } else if (times != 0) {
        std::string missing;
        for (std::size_t value = 3; value < 6; ++value)
            if (!has(value)) missing += (missing.empty() ? "" : " or ") + std::string(kValueNames[value]);
        throw InputError(placed(name, headerLine, 1,
                                "the header names the year, month and day and some of the time, "
                                "but no " + missing + ": pick the fields with --columns"));
    }
    return picked;
}

// Picked fields that the header names for every value (day, month, year)
// are taken in the order of the values; a field named for the year, month
// or day in the place of another value is an error, never a silent swap.
void orderByNames(std::vector<std::size_t>& picked, const std::vector<std::string_view>& header,
                  const Layout& layout, std::string_view name) {
    if (header.empty()) return;
    const auto valueOf = [&](std::size_t field) {
        return field < header.size() ? valueNamed(header[field]) : 6;
    };
    std::vector<std::size_t> named(6, layout.fields);
    bool allNamed = picked.size() == 3 || picked.size() == 6;
    for (const std::size_t field : picked) {
        const std::size_t value = valueOf(field);
        if (!allNamed || value >= picked.size() || layout.kinds[field] != FieldKind::number)
            allNamed = false;
        else
            named[value] = field;
    }
    if (allNamed && std::find(named.begin(), named.begin() + std::ptrdiff_t(picked.size()),
                              layout.fields) == named.begin() + std::ptrdiff_t(picked.size())) {
        picked.assign(named.begin(), named.begin() + std::ptrdiff_t(picked.size()));
        return;
    }
    // A swap of the day, month and year is silent and plausible; a column
    // that happens to be named "second" is not a time's.
    for (const std::size_t field : picked) {
        const std::size_t value = valueOf(field);
        if (value < 3 && layout.kinds[field] == FieldKind::number &&
            layout.firstValue[field] != value)
            throw InputError(placed(
                name, layout.headerLine, 1,
                "column " + quoted(header[field]) + " (field " + std::to_string(field + 1) +
                    ") is picked where the " +
                    std::string(kValueNames[std::min<std::size_t>(layout.firstValue[field], 5)]) +
                    " goes: the values are year, month, day, hour, minute, second, in that order"));
    }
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
                   const Layout& layout, double* values, std::size_t stride,
                   std::optional<int>& offset, Fault& fault) {
    double parts[6];
    bool hasTime = kind == FieldKind::time;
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
        fault.needsTime = layout.width == 3;
        fault.what = fieldName(field) + ": a time where line " +
                     std::to_string(layout.firstDataLine) + " has a date alone: " + quoted(token);
    } else {
        const std::size_t first = kind == FieldKind::time ? 3 : 0;
        for (std::size_t i = 0; i < valuesOf(kind); ++i) values[i * stride] = parts[first + i];
        return true;
    }
    return false;
}

// The date and time of a row moved to UTC by the offset of its time field.
void moveRowToUtc(double* row, std::size_t stride, int offset) {
    double values[6];
    for (std::size_t i = 0; i < 6; ++i) values[i] = row[i * stride];
    moveToUtc(values, offset);
    for (std::size_t i = 0; i < 6; ++i) row[i * stride] = values[i];
}

std::string fieldCountFault(std::size_t count, const Layout& layout) {
    return counted(count, "field") + " where line " + std::to_string(layout.firstDataLine) +
           " has " + std::to_string(layout.fields);
}

// Where the values of a line of numbers alone go: for each field, its
// value's offset in the matrix. Empty unless the line is 3 or 6 numbers
// apart by a delimiter of one byte.
struct NumberColumns {
    std::size_t count = 0;
    std::size_t offsets[6];
};

NumberColumns numberColumns(const Layout& layout, std::size_t stride) {
    NumberColumns columns;
    if (layout.delimiter == kWhitespace || (layout.fields != 3 && layout.fields != 6) ||
        layout.kinds.size() != layout.fields || std::any_of(layout.kinds.begin(), layout.kinds.end(),
                    [](FieldKind kind) { return kind != FieldKind::number; }))
        return columns;
    columns.count = layout.fields;
    for (std::size_t field = 0; field < layout.fields; ++field)
        columns.offsets[field] = layout.firstValue[field] * stride;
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
#pragma GCC unroll 6
    for (std::size_t field = 0; field < fields; ++field) {
        double* const value = row + columns.offsets[field];
        const char expected = field + 1 == fields ? '\n' : delimiter;
        const DigitRun run = readDigits(p);
        const char* end = p + run.count;
        if (run.count == 0 || run.count == 8 || *end != expected) [[unlikely]] {
            if (field + 1 == fields && run.count != 0 && run.count != 8 && *end == '\r' &&
                end[1] == '\n') {
                *value = run.value;
                p = end + 2;
                continue;
            }
            end = readOtherDecimal(p, readable, kRoom, *value);
            if (end == nullptr) return nullptr;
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
    return p;
}

// As many lines from p on as readNumberLine reads, up to most; gives how
// many, p moved past them. A loop of its own, so that it keeps what it
// needs in registers.
template <std::size_t fields>
[[gnu::noinline]] std::size_t readNumberLines(const char*& p, const char* readable,
                                              char delimiter, const NumberColumns& columns,
                                              double* row, std::size_t most) {
    std::size_t lines = 0;
    for (; lines < most; ++lines) {
        const char* const next = readNumberLine<fields>(p, readable, delimiter, columns, row + lines);
        if (next == nullptr) break;
        p = next;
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
                                            Fault& fault) {
    const char delimiter = layout.delimiter;
    const char* p = line.data();
    const char* const last = p + line.size();
    std::optional<int> offset;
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
                if (!readSlowNumber(token, field, *values, fault)) break;
            }
        } else {
            end = findDelimiter(start, last, delimiter);
            const std::string_view token = trimBlanks({start, std::size_t(end - start)});
            if (kind != FieldKind::skipped &&
                !readDateField(token, field, kind, layout, values, stride, offset, fault))
                break;
        }
        const bool lastField = field + 1 == layout.fields;
        if (lastField == (end == last)) {
            if (lastField) {
                if (offset) moveRowToUtc(row, stride, *offset);
                return true;
            }
            p = end + 1;
            continue;
        }
        start = lastField ? end + 1 : last;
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
// quote doubled and no delimiter or line break inside quotes. True only
// when the line is such a record, read; false when it is not, or a field
// does not read, for readRecord to read the record and say why.
bool readPlainlyQuoted(std::string_view line, const char* readable, const Layout& layout,
                       double* row, std::size_t stride) {
    const char delimiter = layout.delimiter;
    const char* p = line.data();
    const char* const last = p + line.size();
    std::optional<int> offset;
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
            if (kind != FieldKind::skipped &&
                !readDateField(trimBlanks({start, std::size_t(end - start)}), field, kind, layout,
                               row + layout.firstValue[field] * stride, stride, offset, unused))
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
    if (offset) moveRowToUtc(row, stride, *offset);
    return true;
}

// Any record: quoted fields, and fields apart by blanks.
bool readRecord(std::string_view record, const char* readable, const Layout& layout, double* row,
                std::size_t stride, Fault& fault) {
    FieldSplitter splitter(record, layout.delimiter);
    Field field{};
    std::size_t count = 0;
    std::optional<int> offset;
    for (; count < layout.fields && splitter.next(field); ++count) {
        const FieldKind kind = layout.kinds[count];
        double* values = row + layout.firstValue[count] * stride;
        const std::string_view token = trimBlanks(field.text);
        const char* const end = token.data() + token.size();
        const bool read =
            kind == FieldKind::skipped ||
            (kind == FieldKind::number
                 ? readShortDecimal(token.data(), end, readable, *values) == end ||
                       readSlowNumber(token, count, *values, fault)
                 : readDateField(token, count, kind, layout, values, stride, offset, fault));
        if (!read) {
            fault.at = field.start;
            return false;
        }
    }
    const char* extra = nullptr;
    if (count == layout.fields && splitter.next(field)) {
        extra = field.start;
        for (++count; splitter.next(field);) ++count;
    }
    if (splitter.error() != FieldError::none) {
        fault.what = std::string(describe(splitter.error()));
        fault.at = splitter.errorAt();
        return false;
    }
    if (count != layout.fields) {
        fault.what = fieldCountFault(count, layout);
        fault.at = extra != nullptr ? extra : record.data() + record.size();
        return false;
    }
    if (offset) moveRowToUtc(row, stride, *offset);
    return true;
}

// The fields of one of the first records, which are held one by one: their
// number is capped. Throws at a quote out of place.
std::vector<Field> fieldsOf(std::string_view record, char delimiter, std::string_view name,
                            std::size_t line) {
    const auto parts = [&](char c) {
        return delimiter == kWhitespace ? c == ' ' || c == '\t' : c == delimiter;
    };
    if (std::size_t(std::count_if(record.begin(), record.end(), parts)) >= kMostFields)
        throw InputError(placed(name, line, 1,
                                "more than " + counted(kMostFields, "field") + " on a line"));
    std::vector<Field> fields;
    FieldSplitter splitter(record, delimiter);
    for (Field field{}; splitter.next(field);) {
        field.text = trimBlanks(field.text);
        fields.push_back(field);
    }
    if (splitter.error() != FieldError::none) {
        const Place place = placeIn(record, splitter.errorAt(), line);
        throw InputError(placed(name, place.line, place.column, describe(splitter.error())));
    }
    return fields;
}

// Text that is not UTF-8 or whose lines end in CR alone is refused by name,
// not reported as fields that do not parse.
void checkEncoding(std::string_view head, bool whole, std::string_view name) {
    if (head.starts_with("\xff\xfe") || head.starts_with("\xfe\xff"))
        throw InputError(std::string(name) +
                         " is UTF-16 text (it starts with a UTF-16 byte-order mark); zorhost "
                         "reads UTF-8: convert it first, e.g. iconv -f UTF-16 -t UTF-8");
    // Without its mark, UTF-16 has a NUL beside each ASCII character.
    if (head.size() >= 4 && ((head[0] == '\0' && head[2] == '\0') ||
                             (head[1] == '\0' && head[3] == '\0')))
        throw InputError(std::string(name) +
                         " holds NUL bytes, as UTF-16 text does; zorhost reads UTF-8: convert "
                         "it first, e.g. iconv -f UTF-16 -t UTF-8");
    if (whole && head.find('\n') == std::string_view::npos) {
        if (head.find('\r') != std::string_view::npos)
            throw InputError(std::string(name) +
                             ": its lines end in CR alone (as on old Macs); zorhost reads LF or "
                             "CRLF: convert them first, e.g. tr '\\r' '\\n'");
    }
}

}  // namespace

Lines firstLines(std::string_view text, std::size_t most) {
    // Newlines are counted eight bytes at a time, with a byte's count in
    // each byte of a word, summed every 255 words before a byte can wrap;
    // the run of words that would pass most is counted again a byte at a
    // time.
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7f;
    constexpr std::size_t kFold = 255 * 8;
    const char* const p = text.data();
    std::size_t count = 0;
    std::size_t at = 0;
    while (text.size() - at >= kFold) {
        std::uint64_t counts = 0;
        for (std::size_t i = at; i < at + kFold; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, sizeof word);
            const std::uint64_t x = word ^ (kOnes * '\n');  // 0 where a newline is
            // The top bit of each byte: set where the byte is 0.
            counts += (~(((x & kLow7) + kLow7) | x | kLow7) >> 7);
        }
        // Pairs of bytes into sixteen bits (up to 510 each), then the four
        // pairs added in the top sixteen (up to 2040).
        constexpr std::uint64_t kEvenBytes = 0x00ff00ff00ff00ff;
        const std::uint64_t pairs = (counts & kEvenBytes) + ((counts >> 8) & kEvenBytes);
        const std::size_t found = std::size_t((pairs * 0x0001000100010001) >> 48);
        if (count + found >= most) break;
        count += found;
        at += kFold;
    }
    for (; at < text.size(); ++at) {
        if (count == most) return {count, at};
        if (p[at] == '\n') ++count;
    }
    // A last line without its newline.
    if (count < most && !text.empty() && text.back() != '\n') ++count;
    return {count, text.size()};
}

std::string inputName(const std::string& path) { return path == "-" ? "<stdin>" : path; }

std::string placed(std::string_view name, std::size_t line, std::size_t column,
                   std::string_view what) {
    return std::string(name) + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " +
           std::string(what);
}

std::string_view withoutByteOrderMark(std::string_view text) {
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        text.remove_prefix(kByteOrderMark.size());
    return text;
}

std::optional<Layout> findLayout(std::string_view head, bool whole, std::string_view name,
                                 const CsvOptions& options) {
    checkEncoding(head, whole, name);
    Layout layout;
    std::size_t pos = 0;
    std::size_t nextLine = 1;    // of the text, 1-based
    std::size_t records = 0;     // passed, blank ones included
    std::size_t lineNumber = 0;  // where the record taken starts
    bool cutShort = false;       // head ends inside a record, and the file goes on
    // The next record that is not blank; false at the end of head.
    const auto nextRecordOf = [&](std::string_view& record) {
        while (pos < head.size()) {
            if (!whole && recordEnd(head, pos) == std::string_view::npos) {
                cutShort = true;
                return false;
            }
            lineNumber = nextLine;
            record = nextRecord(head, pos);
            nextLine += 1 + std::size_t(std::count(record.begin(), record.end(), '\n'));
            ++records;
            if (!isBlankLine(record)) return true;
        }
        cutShort = !whole;
        return false;
    };

    std::string_view record;
    if (!nextRecordOf(record)) {
        if (cutShort) return std::nullopt;
        if (options.delimiter != 0) layout.delimiter = options.delimiter;
        return layout;
    }
    layout.delimiter = options.delimiter != 0 ? options.delimiter : detectDelimiter(record);
    std::vector<Field> fields = fieldsOf(record, layout.delimiter, name, lineNumber);
    // Names as views of head where they are written as they read, so that a
    // long header is not held twice; a name with doubled quotes is written
    // out once, in a deque, which keeps it in place.
    std::vector<std::string_view> header;
    std::deque<std::string> unescaped;
    const bool isHeader =
        options.header == HeaderRule::present ||
        (options.header == HeaderRule::found &&
         std::none_of(fields.begin(), fields.end(), [](const Field& f) { return readsAsData(f.text); }));
    if (isHeader) {
        layout.headerLine = lineNumber;
        layout.headerRecord = records - 1;
        header.reserve(fields.size());
        for (const Field& field : fields) {
            if (!field.quoted || field.text.find('"') == std::string_view::npos) {
                header.push_back(field.text);
            } else {
                unescaped.push_back(unquoted(field));
                header.push_back(unescaped.back());
            }
        }
        if (!nextRecordOf(record)) {
            if (cutShort) return std::nullopt;
            layout.fields = header.size();
            pickedFields(options, layout, header, name);
            return layout;
        }
        fields = fieldsOf(record, layout.delimiter, name, lineNumber);
    }
    layout.firstDataLine = lineNumber;
    layout.fields = fields.size();
    const auto columnOf = [&](std::size_t field) {
        return placeIn(record, fields[field].start, lineNumber);
    };
    const auto fault = [&](std::size_t field, const std::string& what) {
        const Place place = columnOf(field);
        return InputError(placed(name, place.line, place.column, what));
    };

    std::vector<std::size_t> picked = pickedFields(options, layout, header, name);
    if (options.columns.empty()) picked = fieldsByName(header, name, layout.headerLine);
    for (const std::size_t field : picked)
        if (field >= layout.fields)
            throw InputError(placed(name, layout.firstDataLine, 1,
                                    counted(layout.fields, "field") + ", where the header names " +
                                        quoted(header[field]) + " as field " +
                                        std::to_string(field + 1)));
    if (picked.empty())
        for (std::size_t field = 0; field < layout.fields; ++field) picked.push_back(field);
    layout.kinds.assign(layout.fields, FieldKind::skipped);
    layout.firstValue.assign(layout.fields, 0);
    const auto place = [&] {
        std::size_t width = 0;
        for (const std::size_t field : picked) {
            const FieldKind kind = layout.kinds[field];
            // A date gives the year, month and day, so it comes first, and
            // a time only after it.
            if (kind != FieldKind::number && kind != FieldKind::time && width != 0)
                throw fault(field, fieldName(field) +
                                       ": a date, which only the first field picked can be");
            if (kind == FieldKind::time &&
                (width != 3 || layout.kinds[picked.front()] != FieldKind::date))
                throw fault(field, fieldName(field) +
                                       ": a time of day, which only a date alone comes before");
            layout.firstValue[field] = width;
            width += valuesOf(kind);
        }
        return width;
    };
    for (const std::size_t field : picked) layout.kinds[field] = kindOf(fields[field].text);
    std::size_t width = place();
    // A date in the basic form is digits alone: a number, unless the values
    // come right only when it is a date.
    if (width != 3 && width != 6 && layout.kinds[picked.front()] == FieldKind::number) {
        double parts[6];
        bool hasTime = false;
        if (readDate(fields[picked.front()].text, parts, hasTime) == DateStatus::ok) {
            layout.kinds[picked.front()] = FieldKind::date;
            width = place();
            if (width != 3 && width != 6) {
                layout.kinds[picked.front()] = FieldKind::number;
                width = place();
            }
        }
    }
    orderByNames(picked, header, layout, name);
    width = place();
    if (width != 3 && width != 6) {
        // A field that is neither says more than the count it gives.
        for (const std::size_t field : picked) {
            double value = 0;
            const std::string_view text = fields[field].text;
            if (layout.kinds[field] == FieldKind::number && !text.empty() &&
                readNumber(text, value) == NumberStatus::notANumber) {
                std::string what = fieldName(field) + ": not a number or a date: " + quoted(text);
                if (layout.fields == 1 && text.find_first_of(" \t") != text.npos &&
                    options.delimiter == 0)
                    what += "; --delimiter space parts fields at blanks";
                throw fault(field, what);
            }
        }
        std::string what = options.columns.empty() && picked.size() == layout.fields
                               ? counted(layout.fields, "field")
                               : "--columns picks " + counted(picked.size(), "field");
        if (width != picked.size()) what += " giving " + counted(width, "value");
        what += ", where a date is 3 values (year, month, day) or 6 (and hour, minute, second)";
        if (options.columns.empty()) what += "; --columns picks them from a wider line";
        throw InputError(placed(name, layout.firstDataLine, 1, what));
    }
    layout.width = width;
    return layout;
}

namespace {

// A layout whose date field, picked alone, gives a time as well.
Layout withTime(const Layout& layout) {
    Layout wider = layout;
    for (FieldKind& kind : wider.kinds)
        if (kind == FieldKind::date) kind = FieldKind::dateTime;
    wider.width = 6;
    return wider;
}

// The records of text into a matrix of one row a line of text, the most
// records it can have; block.lines gets how many it had. With general, any
// record; without, text has no quote and the delimiter is one byte. False
// when a date with a time comes where the layout has dates alone.
template <bool general>
bool readRecords(std::string_view text, const Layout& layout,
                 std::optional<std::size_t> headerIndex, bool nanOnError, Block& block) {
    const std::size_t rows = block.textLines;
    if (rows > kMaxElements / layout.width)
        throw InputError(counted(rows, "line") + " of " + counted(layout.width, "value") +
                         " are more values than a host array holds");
    block.width = layout.width;
    block.skipped.clear();
    block.faults.clear();
    block.faultCount = 0;
    block.matrix = kw::makeUnsetDouble(static_cast<int>(rows), static_cast<int>(layout.width));
    double* const out = kwGetPr(block.matrix.get());

    const char* const readable = text.data() + text.size();
    const NumberColumns numbers = numberColumns(layout, rows);
    std::size_t pos = 0;
    std::size_t textLine = 0;  // where the record starts
    std::size_t line = 0;
    Fault fault;
    for (; pos < text.size(); ++line) {
        // A line without a quote is a record of its own. The line after
        // those read so is read the other ways, and so is a record that
        // starts with a quote, without trying (a file of quoted fields
        // would try every line in vain).
        if (numbers.count != 0 && line != headerIndex && text[pos] != '"') {
            const std::size_t most = headerIndex > line ? *headerIndex - line : rows - line;
            const char* at = text.data() + pos;
            const std::size_t read =
                numbers.count == 3
                    ? readNumberLines<3>(at, readable, layout.delimiter, numbers, out + line, most)
                    : readNumberLines<6>(at, readable, layout.delimiter, numbers, out + line, most);
            line += read;
            textLine += read;
            pos = std::size_t(at - text.data());
            if (pos == text.size()) break;
        }
        double* const row = out + line;
        const std::size_t firstLine = general ? textLine : line;
        std::string_view record;
        if (general) {
            // Most records are one line whose quotes, if any, pair up: read
            // so, it is one, and otherwise it is found again as a record.
            const std::size_t start = pos;
            const std::string_view first = takeLine(text, pos);
            if (line != headerIndex && layout.delimiter != kWhitespace && !isBlankLine(first) &&
                readPlainlyQuoted(first, readable, layout, row, rows)) {
                ++textLine;
                continue;
            }
            pos = start;
            record = nextRecord(text, pos);
            textLine += 1 + std::size_t(std::count(record.begin(), record.end(), '\n'));
        } else {
            record = takeLine(text, pos);
        }
        if (line == headerIndex || isBlankLine(record)) {
            block.skipped.push_back(line);
            fillNaN(row, rows, layout.width);
            continue;
        }
        const bool read = general && (layout.delimiter == kWhitespace || hasQuote(record))
                              ? readRecord(record, readable, layout, row, rows, fault)
                              : readLine(record, readable, layout, row, rows, fault);
        if (read) continue;
        if (fault.needsTime) return false;
        ++block.faultCount;
        if (block.faults.size() < kKeptFaults) {
            const Place place = placeIn(record, fault.at, firstLine);
            block.faults.push_back({place.line, place.column, std::move(fault.what)});
        }
        fillNaN(row, rows, layout.width);
        if (!nanOnError) {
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
    return true;
}

bool readBlockAs(std::string_view text, const Layout& layout,
                 std::optional<std::size_t> headerIndex, bool nanOnError, bool general,
                 Block& block) {
    if (!(general ? readRecords<true>(text, layout, headerIndex, nanOnError, block)
                  : readRecords<false>(text, layout, headerIndex, nanOnError, block)))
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

Block readBlock(std::string_view text, const Layout& layout, std::optional<std::size_t> headerIndex,
                bool nanOnError, std::optional<std::size_t> textLines) {
    Block block;
    block.textLines =
        textLines ? *textLines : firstLines(text, std::numeric_limits<std::size_t>::max()).count;
    const bool general = layout.delimiter == kWhitespace || hasQuote(text);
    if (!readBlockAs(text, layout, headerIndex, nanOnError, general, block))
        readBlockAs(text, withTime(layout), headerIndex, nanOnError, general, block);
    return block;
}

kw::Array parseCsv(std::string_view text, std::string_view name, const CsvOptions& options) {
    text = withoutByteOrderMark(text);
    const Layout layout = *findLayout(text, true, name, options);
    if (layout.firstDataLine == 0) return kw::makeDouble(0, 3);
    std::optional<std::size_t> headerIndex;
    if (layout.headerLine != 0) headerIndex = layout.headerRecord;
    const Block block = readBlock(text, layout, headerIndex, options.nanOnError);
    if (block.faultCount > 0 && !options.nanOnError) {
        const LineFault& fault = block.faults.front();
        throw InputError(placed(name, fault.line + 1, fault.column, fault.what));
    }

    const std::size_t rows = block.lines - block.skipped.size();
    kw::Array matrix = kw::makeUnsetDouble(static_cast<int>(rows), static_cast<int>(block.width));
    const double* from = kwGetPr(block.matrix.get());
    double* to = kwGetPr(matrix.get());
    std::size_t row = 0;
    auto skip = block.skipped.begin();
    for (std::size_t line = 0; line < block.lines; ++line) {
        if (skip != block.skipped.end() && *skip == line) {
            ++skip;
            continue;
        }
        for (std::size_t c = 0; c < block.width; ++c)
            to[row + c * rows] = from[line + c * block.lines];
        ++row;
    }
    return matrix;
}

}  // namespace zorhost::cli
