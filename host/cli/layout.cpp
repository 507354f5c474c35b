// layout.cpp - the delimiter, the header and the picked fields of a CSV of
// dates, from its first records.
//
// The first records are looked at once, in order: the header (if the first
// looks like one), the rows passed over, then as many data records as it
// takes to see a value of every picked field, within kLookRecords records
// and kLookBytes bytes. Every refusal names the record and says what would
// read the file: the --columns, --comment or --skip-rows to give.

#include "layout.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>

#include "csv.h"
#include "number.h"
#include "record.h"
#include "text.h"

namespace zorhost::cli {

namespace {

constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";
constexpr std::size_t kNamesListed = 8;  // header names a message lists
// How far the first records are looked through for a value of each picked
// field, while more of the file may be read for it.
constexpr std::size_t kLookRecords = 4096;
constexpr std::size_t kLookBytes = std::size_t{1} << 20;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string fieldName(std::size_t field) { return "field " + std::to_string(field + 1); }

std::string lowered(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return lower;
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

// Whether text is numbers apart by blanks, such as 2000 1 1.
bool isNumbersApartByBlanks(std::string_view text) {
    std::size_t numbers = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = text.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos) break;
        const std::size_t end = std::min(text.find_first_of(" \t", start), text.size());
        double value = 0;
        if (readNumber(text.substr(start, end - start), value) != NumberStatus::ok) return false;
        ++numbers;
        pos = end;
    }
    return numbers > 1;
}

// What a header name says its column holds. The values of a date go in
// this order: year, month, day, hour, minute, second.
enum Role : std::uint8_t {
    kYear, kMonth, kDay, kHour, kMinute, kSecond,
    kDateColumn, kTimeColumn, kStampColumn,
    kMinuteOrMonth,  // mm: the minute beside an hour, else the month
    kNoRole
};

constexpr std::string_view kValueNames[6] = {"year", "month", "day", "hour", "minute", "second"};

struct KnownName {
    std::string_view name;  // lower case
    Role role;
};

// The names a header gives date and time columns, in any letter case.
constexpr KnownName kKnownNames[] = {
    {"year", kYear},     {"yr", kYear},         {"y", kYear},          {"yyyy", kYear},
    {"month", kMonth},   {"mo", kMonth},        {"m", kMonth},         {"mon", kMonth},
    {"day", kDay},       {"dy", kDay},          {"d", kDay},           {"dd", kDay},
    {"hour", kHour},     {"hr", kHour},         {"h", kHour},          {"hh", kHour},
    {"minute", kMinute}, {"min", kMinute},      {"mi", kMinute},       {"mm", kMinuteOrMonth},
    {"second", kSecond}, {"sec", kSecond},      {"s", kSecond},        {"ss", kSecond},
    {"date", kDateColumn}, {"time", kTimeColumn}, {"timestamp", kStampColumn},
    {"datetime", kStampColumn},
};

Role roleOf(std::string_view name) {
    const std::string lower = lowered(name);
    for (const KnownName& known : kKnownNames)
        if (known.name == lower) return known.role;
    return kNoRole;
}

// The roles of a header's names, mm settled by whether an hour is named.
std::vector<Role> rolesOf(const std::vector<std::string_view>& header) {
    std::vector<Role> roles;
    roles.reserve(header.size());
    for (const std::string_view name : header) roles.push_back(roleOf(name));
    const bool hour = std::find(roles.begin(), roles.end(), kHour) != roles.end();
    for (Role& role : roles)
        if (role == kMinuteOrMonth) role = hour ? kMinute : kMonth;
    return roles;
}

// Which value a picked field's header name says it is; 6 for none.
std::size_t valueNamed(const std::vector<Role>& roles, std::size_t field) {
    return field < roles.size() && roles[field] <= kSecond ? roles[field] : 6;
}

std::string listed(const std::vector<std::string_view>& names) {
    std::string list;
    for (std::size_t i = 0; i < names.size() && i < kNamesListed; ++i)
        list += (i > 0 ? ", " : "") + quoted(names[i]);
    if (names.size() > kNamesListed) list += ", ... (" + std::to_string(names.size()) + " in all)";
    return list;
}

// Edits from a to b, a swap of two neighbours counted as one (yaer, year).
std::size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// A first record: its place, its text and, once split, its fields.
struct Record {
    std::string_view text;
    std::size_t line;   // 1-based, where it starts
    std::size_t index;  // from 0, blank records counted
    std::optional<std::vector<Field>> fields;
};

// How the --columns of a hint name a field: by its header name where that
// is plain enough to type, else by number.
std::string columnArgument(const std::vector<std::string_view>& header, std::size_t field) {
    if (field < header.size()) {
        const std::string_view name = header[field];
        const bool plain =
            !name.empty() && name.size() <= 40 &&
            std::all_of(name.begin(), name.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '.' || c == '-';
            }) &&
            !isNumeral(name) && std::count(header.begin(), header.end(), name) == 1;
        if (plain) return std::string(name);
    }
    return std::to_string(field + 1);
}

// Reading the first records into a layout.
class LayoutFinder {
public:
    LayoutFinder(std::string_view head, bool whole, std::string_view name, const CsvOptions& options,
                 bool lookFurther)
        : head_(head), whole_(whole), name_(name), options_(options), lookFurther_(lookFurther) {}

    std::optional<Layout> find();

private:
    bool scan();
    std::vector<Field>& fieldsOfRecord(std::size_t r);
    InputError faultAt(std::size_t r, std::size_t field, const std::string& what);
    InputError faultAtHeader(const std::string& what) const {
        return InputError(placed(name_, layout_.headerLine, 1, what));
    }
    bool isHeaderLike(const std::vector<Field>& fields) const;
    bool namesColumns(const std::vector<Field>& fields) const;
    void takeHeader(const std::vector<Field>& fields);
    std::vector<std::vector<std::size_t>> pickedByOptions();
    std::size_t namedField(const std::string& entry);
    std::vector<std::vector<std::size_t>> pickedByNames();
    std::string suggestion();
    std::optional<FieldKind> firstKind(std::size_t field, bool& unsettled);
    void orderByNames(std::vector<std::size_t>& picked, bool byOptions);
    std::size_t widthOf(const std::vector<std::size_t>& picked) const;
    void checkShape(const std::vector<std::size_t>& picked, bool byOptions);

    std::string_view head_;
    bool whole_;
    std::string_view name_;
    const CsvOptions& options_;
    bool lookFurther_;
    Layout layout_;
    std::deque<Record> records_;  // those that are not blank or comments
    bool cutShort_ = false;       // head ends inside a record, and the file goes on
    bool stopped_ = false;        // records past kLookRecords or kLookBytes not looked at
    std::size_t data_ = 0;        // the first data record among records_
    // Header names as views of head where they are written as they read, so
    // that a long header is not held twice; a name with doubled quotes is
    // written out once, in a deque, which keeps it in place.
    std::vector<std::string_view> header_;
    std::deque<std::string> unescaped_;
    std::vector<Role> roles_;
};

bool LayoutFinder::scan() {
    std::size_t pos = 0;
    std::size_t nextLine = 1;
    std::size_t index = 0;
    // The header, the rows passed over and the first data record are read
    // whatever their length; the look for values goes on within bounds.
    const std::size_t needed = 2 + options_.skipRows;
    while (pos < head_.size()) {
        if (records_.size() >= needed && (records_.size() >= kLookRecords || pos >= kLookBytes)) {
            stopped_ = true;
            break;
        }
        if (!whole_ && recordEnd(head_, pos) == std::string_view::npos) {
            cutShort_ = true;
            break;
        }
        Record record{{}, nextLine, index, std::nullopt};
        record.text = nextRecord(head_, pos);
        nextLine += 1 + std::size_t(std::count(record.text.begin(), record.text.end(), '\n'));
        ++index;
        const Dialect dialect{layout_.delimiter, '"', options_.comment};
        if (isComment(record.text, dialect) &&
            record.text.find('\n') != std::string_view::npos)
            throw InputError(placed(name_, record.line, 1, kOpenComment));
        if (isBlankRecord(record.text, dialect) || isComment(record.text, dialect))
            continue;
        records_.push_back(record);
    }
    if (!whole_ && !stopped_) cutShort_ = true;
    return true;
}

std::vector<Field>& LayoutFinder::fieldsOfRecord(std::size_t r) {
    Record& record = records_[r];
    if (!record.fields) record.fields = fieldsOf(record.text, layout_.delimiter, name_, record.line);
    return *record.fields;
}

InputError LayoutFinder::faultAt(std::size_t r, std::size_t field, const std::string& what) {
    const std::vector<Field>& fields = fieldsOfRecord(r);
    const Place place = field < fields.size()
                            ? placeIn(records_[r].text, fields[field].start, records_[r].line)
                            : Place{records_[r].line, 1};
    return InputError(placed(name_, place.line, place.column, what));
}

// A header has names, not values: no field of it reads as data, and at
// least one is not empty or a missing value.
bool LayoutFinder::isHeaderLike(const std::vector<Field>& fields) const {
    return std::none_of(fields.begin(), fields.end(),
                        [](const Field& f) { return readsAsData(f.text); }) &&
           std::any_of(fields.begin(), fields.end(),
                       [&](const Field& f) { return !isMissing(f.text, options_.missing); });
}

// Whether a record alone in its file names columns: date or time names, or
// every name --columns gives.
bool LayoutFinder::namesColumns(const std::vector<Field>& fields) const {
    std::vector<std::string> names;
    for (const Field& field : fields) names.push_back(lowered(field.text));
    bool any = false;
    for (const auto& date : options_.dates)
        for (const std::string& entry : date) {
            if (isNumeral(entry)) continue;
            if (std::find(names.begin(), names.end(), lowered(entry)) == names.end()) return false;
            any = true;
        }
    if (any) return true;
    return std::any_of(fields.begin(), fields.end(),
                       [](const Field& f) { return roleOf(f.text) != kNoRole; });
}

void LayoutFinder::takeHeader(const std::vector<Field>& fields) {
    header_.reserve(fields.size());
    for (const Field& field : fields) {
        if (!field.quoted || field.text.find('"') == std::string_view::npos) {
            header_.push_back(field.text);
        } else {
            unescaped_.push_back(unquoted(field));
            header_.push_back(unescaped_.back());
        }
    }
    // Empty names at the end, as a delimiter after the last name writes,
    // name no column.
    while (!header_.empty() && header_.back().empty()) header_.pop_back();
    roles_ = rolesOf(header_);
}

// The header's field named entry: the one of that exact name, or else the
// one whose name is entry in another letter case.
std::size_t LayoutFinder::namedField(const std::string& entry) {
    const auto exact = std::find(header_.begin(), header_.end(), entry);
    if (exact != header_.end()) return std::size_t(exact - header_.begin());
    const std::string lower = lowered(entry);
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < header_.size(); ++i)
        if (lowered(header_[i]) == lower) matches.push_back(i);
    if (matches.empty()) {
        std::string what = "no column " + quoted(entry) + " in the header: " + listed(header_);
        if (const std::string_view near = nearestName(entry, header_); !near.empty())
            what += "; did you mean " + quoted(near) + "?";
        throw faultAtHeader(what);
    }
    if (matches.size() > 1)
        throw faultAtHeader("--columns names " + quoted(entry) + ", and the header has " +
                            quoted(header_[matches[0]]) + " and " + quoted(header_[matches[1]]) +
                            ": write the name exactly");
    return matches.front();
}

// The fields of every date --columns gives, by name or number.
std::vector<std::vector<std::size_t>> LayoutFinder::pickedByOptions() {
    std::vector<std::vector<std::size_t>> dates;
    std::vector<std::size_t> all;
    for (const std::vector<std::string>& entries : options_.dates) {
        std::vector<std::size_t>& picked = dates.emplace_back();
        for (const std::string& entry : entries) {
            std::size_t field = 0;
            if (isNumeral(entry)) {
                field = std::stoul(entry);
                if (field == 0)
                    throw InputError(std::string(name_) +
                                     ": --columns picks column 0, but column numbers start at 1");
                if (layout_.fields != 0 && field > layout_.fields)
                    throw InputError(placed(name_, layout_.firstDataLine, 1,
                                            "--columns picks column " + entry + ", but the line has " +
                                                counted(layout_.fields, "field") + ", with " +
                                                delimiterName(layout_.delimiter) + " as the delimiter"));
                --field;
            } else {
                if (layout_.headerLine == 0)
                    throw InputError(std::string(name_) + ": --columns names column " + quoted(entry) +
                                     ", but the file has no header line");
                field = namedField(entry);
            }
            if (std::find(all.begin(), all.end(), field) != all.end())
                throw InputError(std::string(name_) + ": --columns picks field " +
                                 std::to_string(field + 1) + " twice");
            all.push_back(field);
            picked.push_back(field);
        }
    }
    return dates;
}

// Without --columns, the header's names alone pick the fields: year, month
// and day (and hour, minute and second), or a date column (and a time
// column), or a timestamp.
std::vector<std::vector<std::size_t>> LayoutFinder::pickedByNames() {
    std::vector<std::size_t> byRole[kNoRole];
    for (std::size_t field = 0; field < header_.size(); ++field)
        if (roles_[field] < kNoRole) byRole[roles_[field]].push_back(field);
    for (std::size_t role = 0; role < kNoRole; ++role)
        if (byRole[role].size() > 1)
            throw faultAtHeader("the header names fields " + std::to_string(byRole[role][0] + 1) +
                                " and " + std::to_string(byRole[role][1] + 1) + " " +
                                quoted(header_[byRole[role][0]]) + " and " +
                                quoted(header_[byRole[role][1]]) + ": pick one with --columns");
    const auto has = [&](Role role) { return !byRole[role].empty(); };
    const std::size_t dateValues = std::size_t(has(kYear)) + has(kMonth) + has(kDay);
    const std::size_t timeValues = std::size_t(has(kHour)) + has(kMinute) + has(kSecond);
    const std::size_t columns = std::size_t(has(kDateColumn)) + has(kStampColumn);
    if (dateValues == 3 && columns != 0)
        throw faultAtHeader("the header names a date twice, as year, month and day and as " +
                            quoted(header_[has(kDateColumn) ? byRole[kDateColumn][0]
                                                            : byRole[kStampColumn][0]]) +
                            ": pick one with --columns (a date a --columns)");
    if (dateValues == 3) {
        std::vector<std::size_t> picked = {byRole[kYear][0], byRole[kMonth][0], byRole[kDay][0]};
        if (timeValues == 3) {
            for (const Role role : {kHour, kMinute, kSecond}) picked.push_back(byRole[role][0]);
        } else if (timeValues != 0) {
            std::string missing;
            for (const Role role : {kHour, kMinute, kSecond})
                if (!has(role)) missing += (missing.empty() ? "" : " or ") + std::string(kValueNames[role]);
            throw faultAtHeader("the header names the year, month and day and some of the time, "
                                "but no " + missing + ": pick the fields with --columns");
        }
        return {picked};
    }
    if (dateValues != 0) {
        std::string named;
        std::string missing;
        for (const Role role : {kYear, kMonth, kDay}) {
            std::string& list = has(role) ? named : missing;
            list += (list.empty() ? "" : " and ") + std::string(kValueNames[role]);
        }
        throw faultAtHeader("the header names the " + named + " but no " + missing + ": " +
                            listed(header_) + "; give the date's fields with --columns, year, " +
                            "month and day in that order");
    }
    if (columns == 2)
        throw faultAtHeader("the header names two date columns, " +
                            quoted(header_[byRole[kDateColumn][0]]) + " and " +
                            quoted(header_[byRole[kStampColumn][0]]) +
                            ": pick each with --columns of its own (--columns " +
                            columnArgument(header_, byRole[kDateColumn][0]) + " --columns " +
                            columnArgument(header_, byRole[kStampColumn][0]) + ")");
    if (has(kStampColumn)) {
        if (has(kTimeColumn))
            throw faultAtHeader("the header names a timestamp and a time, " +
                                quoted(header_[byRole[kStampColumn][0]]) + " and " +
                                quoted(header_[byRole[kTimeColumn][0]]) + ": pick with --columns");
        return {{byRole[kStampColumn][0]}};
    }
    if (has(kDateColumn)) {
        if (has(kTimeColumn)) return {{byRole[kDateColumn][0], byRole[kTimeColumn][0]}};
        return {{byRole[kDateColumn][0]}};
    }
    // Loggers name their timestamps time: a time column alone is the date,
    // and refused as one if it holds times of day alone.
    if (has(kTimeColumn)) return {{byRole[kTimeColumn][0]}};
    std::string what = "the header names no date column: " + listed(header_);
    const std::string hint = suggestion();
    what += hint.empty() ? "; pick the date's fields with --columns (names or numbers from 1; "
                           "year, month and day in that order)"
                         : "; " + hint;
    throw faultAtHeader(what);
}

// What --columns would read a header that names no date: each column of
// ISO dates a date of its own, or three columns of numbers whose first
// values can be only a year, a month and a day.
std::string LayoutFinder::suggestion() {
    if (data_ >= records_.size()) return {};
    // Each field's first value that is there.
    std::vector<std::string_view> fields(header_.size());
    for (std::size_t r = data_; r < records_.size() && r < data_ + 64; ++r) {
        const std::vector<Field>& record = fieldsOfRecord(r);
        for (std::size_t field = 0; field < fields.size() && field < record.size(); ++field)
            if (fields[field].empty() && !isMissing(record[field].text, options_.missing))
                fields[field] = record[field].text;
    }
    std::vector<std::size_t> dates;
    std::vector<std::size_t> numbers;
    for (std::size_t field = 0; field < fields.size(); ++field) {
        if (fields[field].empty()) continue;
        const FieldKind kind = kindOf(fields[field]);
        double value = 0;
        if (kind == FieldKind::date || kind == FieldKind::dateTime)
            dates.push_back(field);
        else if (readNumber(fields[field], value) == NumberStatus::ok)
            numbers.push_back(field);
    }
    if (!dates.empty()) {
        std::string hint = dates.size() == 1 ? "to read its date, give" : "to read its dates, give";
        for (const std::size_t field : dates) hint += " --columns " + columnArgument(header_, field);
        return hint;
    }
    if (numbers.size() != 3) return {};
    // A year is beyond 31; of the two others, a value past 12 is the day.
    std::optional<std::size_t> year;
    std::vector<std::size_t> rest;
    for (const std::size_t field : numbers) {
        double value = 0;
        readNumber(fields[field], value);
        if (value > 31 || value < 1) {
            if (year) return {};
            year = field;
        } else {
            rest.push_back(field);
        }
    }
    if (!year || rest.size() != 2) return {};
    // The largest of each field's first values: a day goes past 12.
    const auto valueOf = [&](std::size_t field) {
        double most = 0;
        for (std::size_t r = data_; r < records_.size() && r < data_ + 64; ++r) {
            const std::vector<Field>& record = fieldsOfRecord(r);
            double value = 0;
            if (field < record.size() && readNumber(record[field].text, value) == NumberStatus::ok)
                most = std::max(most, value);
        }
        return most;
    };
    bool sure = true;
    if (valueOf(rest[0]) > 12 && valueOf(rest[1]) <= 12)
        std::swap(rest[0], rest[1]);
    else if (!(valueOf(rest[1]) > 12 && valueOf(rest[0]) <= 12))
        sure = false;
    std::string hint = "if " + quoted(header_[*year]) + " is the year, " + quoted(header_[rest[0]]) +
                       " the month and " + quoted(header_[rest[1]]) + " the day, give --columns " +
                       columnArgument(header_, *year) + "," + columnArgument(header_, rest[0]) + "," +
                       columnArgument(header_, rest[1]);
    if (!sure) hint += " (the year, the month and the day in that order: the first values do not "
                       "say which of " + quoted(header_[rest[0]]) + " and " +
                       quoted(header_[rest[1]]) + " is the month)";
    return hint;
}

// The kind of a field's first value that is present, or nullopt when none
// of the records looked at has one (unsettled then says whether a record
// further on could).
std::optional<FieldKind> LayoutFinder::firstKind(std::size_t field, bool& unsettled) {
    unsettled = false;
    for (std::size_t r = data_; r < records_.size(); ++r) {
        const std::vector<Field>& fields = fieldsOfRecord(r);
        if (field >= fields.size() || isMissing(fields[field].text, options_.missing)) continue;
        const std::string_view text = fields[field].text;
        if (isNumberOrDate(text)) return kindOf(text);
        // A value that is neither is an error where it stands, unless bad
        // values are let through: then the next one says.
        if (options_.nanOnError) continue;
        std::string what = fieldName(field) + ": not a number or a date: " + quoted(text);
        if (layout_.fields == 1 && options_.delimiter == 0 && isNumbersApartByBlanks(text))
            what += "; --delimiter space parts fields at blanks";
        else if (layout_.headerLine != 0 && r == data_ && records_.size() > r + 1)
            what += "; if line " + std::to_string(records_[r].line) +
                    " is not data (units, say), --skip-rows " +
                    std::to_string(options_.skipRows + 1) + " passes over it";
        throw faultAt(r, field, what);
    }
    unsettled = cutShort_ || stopped_;
    return std::nullopt;
}

std::size_t LayoutFinder::widthOf(const std::vector<std::size_t>& picked) const {
    std::size_t width = 0;
    for (const std::size_t field : picked) width += valuesOf(layout_.kinds[field]);
    return width;
}

// A date is 3 or 6 numbers, one date field (with a time or not), or a
// date field and a time field; anything else is refused with the
// --columns that would read it.
void LayoutFinder::checkShape(const std::vector<std::size_t>& picked, bool byOptions) {
    const auto kind = [&](std::size_t i) { return layout_.kinds[picked[i]]; };
    const auto isDate = [](FieldKind k) { return k == FieldKind::date || k == FieldKind::dateTime; };
    const auto fault = [&](std::size_t i, const std::string& what) {
        return faultAt(data_, picked[i], fieldName(picked[i]) + what);
    };
    std::vector<std::size_t> dates;
    for (std::size_t i = 0; i < picked.size(); ++i)
        if (isDate(kind(i))) dates.push_back(i);
    if (dates.size() > 1) {
        std::string give;
        for (const std::size_t i : dates) give += " --columns " + columnArgument(header_, picked[i]);
        throw fault(dates[1], " is a date, and so is " + fieldName(picked[dates[0]]) +
                                  ": a date a --columns, as in" + give);
    }
    for (std::size_t i = 0; i < picked.size(); ++i) {
        if (kind(i) != FieldKind::time) continue;
        if (i != 1 || picked.size() != 2 || kind(0) != FieldKind::date)
            throw fault(i, ": a time of day, which only a date alone comes before");
    }
    if (dates.size() == 1) {
        const std::size_t i = dates[0];
        if (picked.size() == 1 || (picked.size() == 2 && i == 0 && kind(1) == FieldKind::time))
            return;
        // A date beside numbers: the numbers are not its time.
        const std::string fix = byOptions || header_.empty()
                                    ? "; --columns " + columnArgument(header_, picked[i]) +
                                          " picks the date alone"
                                    : "";
        throw fault(i, " is a date, and a date's values do not come from other fields: --columns "
                       "picks a date field alone, with a time field, or 3 or 6 numbers" + fix);
    }
    const std::size_t width = widthOf(picked);
    if (width == 3 || width == 6) return;
    std::string what = !byOptions && header_.empty() ? counted(picked.size(), "field")
                                                     : "--columns picks " + counted(picked.size(), "field");
    what += ", where a date is 3 values (year, month, day) or 6 (and hour, minute, second)";
    if (!byOptions) what += "; --columns picks them from a wider line";
    what += " (" + delimiterName(layout_.delimiter) + " is the delimiter)";
    throw InputError(placed(name_, layout_.firstDataLine, 1, what));
}

// Picked fields that the header names for every value (day, month, year)
// are taken in the order of the values; a field named for the year, month
// or day in the place of another value is an error, never a silent swap.
void LayoutFinder::orderByNames(std::vector<std::size_t>& picked, bool byOptions) {
    if (header_.empty() || !byOptions) return;
    const std::size_t count = picked.size();
    std::vector<std::size_t> named(6, layout_.fields);
    bool allNamed = count == 3 || count == 6;
    for (const std::size_t field : picked) {
        const std::size_t value = valueNamed(roles_, field);
        if (!allNamed || value >= count || layout_.kinds[field] != FieldKind::number)
            allNamed = false;
        else
            named[value] = field;
    }
    if (allNamed && std::find(named.begin(), named.begin() + std::ptrdiff_t(count), layout_.fields) ==
                        named.begin() + std::ptrdiff_t(count)) {
        picked.assign(named.begin(), named.begin() + std::ptrdiff_t(count));
        return;
    }
    // A swap of the day, month and year is silent and plausible.
    for (std::size_t place = 0; place < count; ++place) {
        const std::size_t field = picked[place];
        const std::size_t value = valueNamed(roles_, field);
        if (value < 3 && layout_.kinds[field] == FieldKind::number && place < 6 && value != place &&
            std::all_of(picked.begin(), picked.end(),
                        [&](std::size_t f) { return layout_.kinds[f] == FieldKind::number; }))
            throw faultAtHeader("column " + quoted(header_[field]) + " (field " +
                                std::to_string(field + 1) + ") is picked where the " +
                                std::string(kValueNames[place]) +
                                " goes: the values are year, month, day, hour, minute, second, in "
                                "that order");
    }
}

std::optional<Layout> LayoutFinder::find() {
    layout_.roll = options_.roll;
    layout_.comment = options_.comment;
    layout_.missing = options_.missing;
    // Blank lines are told apart before the delimiter is known as if it were
    // not a tab.
    layout_.delimiter = options_.delimiter != 0 ? options_.delimiter : ',';
    scan();
    if (records_.empty()) {
        if (cutShort_) return std::nullopt;
        return layout_;
    }
    if (options_.comment == 0 && options_.header != HeaderRule::present) {
        const Record& first = records_.front();
        const std::size_t at = first.text.find_first_not_of(" \t");
        if (at != std::string_view::npos && first.text[at] == '#')
            throw InputError(placed(name_, first.line, at + 1,
                                    "the line starts with '#': if it is a comment, --comment '#' "
                                    "passes over such lines; if it is the header, --header says so"));
    }
    if (options_.delimiter == 0) {
        layout_.delimiter = detectDelimiter(records_.front().text);
        // Tabs alone are a blank line, unless they part the fields: then
        // such a line is a record of empty fields, and looked at again.
        if (layout_.delimiter == '\t') {
            records_.clear();
            cutShort_ = stopped_ = false;
            scan();
        }
    }
    const Record& first = records_.front();
    const std::vector<Field>& firstFields = fieldsOfRecord(0);

    bool isHeader = options_.header == HeaderRule::present;
    if (options_.header == HeaderRule::found && isHeaderLike(firstFields)) {
        if (records_.size() == 1 && cutShort_) return std::nullopt;
        isHeader = records_.size() > 1 || namesColumns(firstFields);
    }
    if (isHeader) {
        layout_.headerLine = first.line;
        layout_.headerRecord = first.index;
        takeHeader(firstFields);
    }
    data_ = std::size_t(isHeader) + options_.skipRows;
    if (data_ >= records_.size()) {
        if (cutShort_ || stopped_) return std::nullopt;
        // No data: the names --columns gives must still be there.
        layout_.fields = header_.size();
        layout_.dataRecord = records_.back().index + 1;
        if (!options_.dates.empty()) pickedByOptions();
        return layout_;
    }
    const Record& firstData = records_[data_];
    layout_.firstDataLine = firstData.line;
    layout_.dataRecord = firstData.index;
    const auto nonEmpty = [&](const std::vector<Field>& fields) {
        std::size_t count = fields.size();
        while (count > 0 && fields[count - 1].text.empty() && !fields[count - 1].quoted) --count;
        return count;
    };
    // Records of empty fields alone say nothing of the count.
    std::size_t sized = data_;
    while (sized + 1 < records_.size() && nonEmpty(fieldsOfRecord(sized)) == 0) ++sized;
    const std::vector<Field>& dataFields = fieldsOfRecord(sized);
    if (isHeader) {
        // A data record may have more fields than the header has names only
        // where they are empty (a delimiter at the end of the line).
        layout_.fields = std::max<std::size_t>(header_.size(), 1);
        if ((dataFields.size() < layout_.fields && nonEmpty(dataFields) != 0) ||
            nonEmpty(dataFields) > layout_.fields)
            throw faultAt(sized, std::min(dataFields.size(), layout_.fields),
                          counted(dataFields.size(), "field") + " where the header (line " +
                              std::to_string(layout_.headerLine) + ") has " +
                              counted(layout_.fields, "name") + ", with " +
                              delimiterName(layout_.delimiter) +
                              " as the delimiter; --delimiter says which it is");
    } else {
        std::size_t most = 1;
        for (std::size_t r = data_; r < records_.size() && r < data_ + 64; ++r)
            most = std::max(most, nonEmpty(fieldsOfRecord(r)));
        layout_.fields = nonEmpty(dataFields) == 0
                             ? most
                             : std::min(std::max<std::size_t>(dataFields.size(), 1), most);
    }

    const bool byOptions = !options_.dates.empty();
    std::vector<std::vector<std::size_t>> dates;
    if (byOptions)
        dates = pickedByOptions();
    else if (isHeader)
        dates = pickedByNames();
    else
        dates.emplace_back();
    if (!byOptions && !isHeader)
        for (std::size_t field = 0; field < layout_.fields; ++field) dates[0].push_back(field);
    if (dates.size() > kMostDates)
        throw InputError(std::string(name_) + ": more than " + std::to_string(kMostDates) +
                         " dates a line");
    for (const auto& picked : dates)
        for (const std::size_t field : picked)
            if (field >= layout_.fields)
                throw faultAt(data_, field,
                              counted(layout_.fields, "field") + ", where --columns picks field " +
                                  std::to_string(field + 1) + " (" + delimiterName(layout_.delimiter) +
                                  " is the delimiter)");

    // Each picked field is of the kind of its first value that is there; a
    // field with none in sight yet is looked for further, or takes the kind
    // its date needs of it.
    layout_.kinds.assign(layout_.fields, FieldKind::skipped);
    std::vector<bool> settled(layout_.fields, true);
    for (const auto& picked : dates)
        for (const std::size_t field : picked) {
            bool unsettled = false;
            const std::optional<FieldKind> kind = firstKind(field, unsettled);
            if (!kind && unsettled && lookFurther_ && !stopped_) return std::nullopt;
            layout_.kinds[field] = kind.value_or(FieldKind::number);
            settled[field] = kind.has_value();
        }
    for (auto& picked : dates) {
        const auto isDate = [&](std::size_t f) {
            return layout_.kinds[f] == FieldKind::date || layout_.kinds[f] == FieldKind::dateTime;
        };
        if (picked.size() == 1 && !settled[picked[0]]) layout_.kinds[picked[0]] = FieldKind::date;
        if (picked.size() == 2) {
            if (!settled[picked[1]] && isDate(picked[0])) layout_.kinds[picked[1]] = FieldKind::time;
            if (!settled[picked[0]] && layout_.kinds[picked[1]] == FieldKind::time)
                layout_.kinds[picked[0]] = FieldKind::date;
        }
        // A date in the basic form is digits alone: a number, unless the
        // values come right only when it is a date.
        const std::size_t width = widthOf(picked);
        if (width != 3 && width != 6 && layout_.kinds[picked.front()] == FieldKind::number &&
            settled[picked.front()]) {
            for (std::size_t r = data_; r < records_.size(); ++r) {
                const std::vector<Field>& fields = fieldsOfRecord(r);
                if (picked.front() >= fields.size() ||
                    isMissing(fields[picked.front()].text, options_.missing))
                    continue;
                double parts[6];
                bool hasTime = false;
                if (readDate(fields[picked.front()].text, parts, hasTime) == DateStatus::ok) {
                    const FieldKind before = layout_.kinds[picked.front()];
                    layout_.kinds[picked.front()] = FieldKind::date;
                    const std::size_t as = widthOf(picked);
                    if (as != 3 && as != 6) layout_.kinds[picked.front()] = before;
                }
                break;
            }
        }
        orderByNames(picked, byOptions);
        checkShape(picked, byOptions);
    }

    layout_.firstValue.assign(layout_.fields, 0);
    layout_.dateOf.assign(layout_.fields, 0);
    std::size_t column = 0;
    for (std::size_t d = 0; d < dates.size(); ++d) {
        DateLayout date;
        date.fields = dates[d];
        date.firstColumn = column;
        date.width = widthOf(dates[d]);
        date.numbers = layout_.kinds[dates[d].front()] == FieldKind::number;
        if (!header_.empty()) {
            const std::size_t field = dates[d].front();
            date.source = field < header_.size() && !header_[field].empty()
                              ? std::string(header_[field])
                              : "field" + std::to_string(field + 1);
        }
        for (const std::size_t field : dates[d]) {
            layout_.firstValue[field] = column;
            layout_.dateOf[field] = static_cast<std::uint8_t>(d);
            column += valuesOf(layout_.kinds[field]);
        }
        layout_.dates.push_back(std::move(date));
    }
    layout_.width = column;
    // In a file of one column a blank line after the header is a missing
    // value: the data starts right after it.
    if (layout_.fields == 1 && data_ > 0) layout_.dataRecord = records_[data_ - 1].index + 1;
    return layout_;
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

std::string_view withoutByteOrderMark(std::string_view text) {
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        text.remove_prefix(kByteOrderMark.size());
    return text;
}

bool isMissing(std::string_view token, const std::vector<std::string>& missing) {
    while (!token.empty() && isBlank(token.front())) token.remove_prefix(1);
    while (!token.empty() && isBlank(token.back())) token.remove_suffix(1);
    return token.empty() || std::find(missing.begin(), missing.end(), token) != missing.end();
}

std::string_view nearestName(std::string_view name, const std::vector<std::string_view>& names) {
    const std::string lower = lowered(name);
    std::string_view best;
    std::size_t bestDistance = 3;
    bool tie = false;
    for (const std::string_view candidate : names) {
        if (candidate.size() > 64) continue;
        const std::size_t distance = editDistance(lower, lowered(candidate));
        if (distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
            tie = false;
        } else if (distance == bestDistance && lowered(candidate) != lowered(best)) {
            tie = true;
        }
    }
    // One edit in a name of two letters is a different name.
    if (tie || bestDistance >= std::max<std::size_t>(lower.size() / 2, 1)) return {};
    return best;
}

Layout withTime(const Layout& layout, std::size_t d) {
    Layout wider = layout;
    for (const std::size_t field : wider.dates[d].fields)
        if (wider.kinds[field] == FieldKind::date) wider.kinds[field] = FieldKind::dateTime;
    std::size_t column = 0;
    for (DateLayout& date : wider.dates) {
        date.firstColumn = column;
        date.width = 0;
        for (const std::size_t field : date.fields) {
            wider.firstValue[field] = column;
            column += valuesOf(wider.kinds[field]);
            date.width += valuesOf(wider.kinds[field]);
        }
    }
    wider.width = column;
    return wider;
}

std::optional<Layout> findLayout(std::string_view head, bool whole, std::string_view name,
                                 const CsvOptions& options, bool lookFurther) {
    checkEncoding(head, whole, name);
    return LayoutFinder(head, whole, name, options, lookFurther).find();
}

}  // namespace zorhost::cli
