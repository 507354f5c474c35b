// csv.cpp - reading a CSV of dates into host matrices.
//
// A block's matrix has one row for every line of the block, the lines that
// hold no date included (as NaN), so that its shape is known before the
// first field is read: the lines are counted, the host array is made at its
// final size without being zeroed, and every field is parsed straight into
// its place. Host arrays are column-major, so line r, value c lands at
// r + c * lines.

#include "csv.h"

#include <algorithm>
#include <cstring>
#include <limits>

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

const char* skipBlanks(const char* p, const char* last) {
    while (p != last && isBlank(*p)) ++p;
    return p;
}

bool isBlankLine(std::string_view line) { return std::all_of(line.begin(), line.end(), isBlank); }

std::string_view trimBlanks(std::string_view field) {
    while (!field.empty() && isBlank(field.front())) field.remove_prefix(1);
    while (!field.empty() && isBlank(field.back())) field.remove_suffix(1);
    return field;
}

const char* findDelimiter(const char* p, const char* last, char delimiter) {
    const void* found = std::memchr(p, delimiter, std::size_t(last - p));
    return found != nullptr ? static_cast<const char*>(found) : last;
}

std::vector<std::string_view> splitFields(std::string_view line, char delimiter) {
    std::vector<std::string_view> fields;
    fields.reserve(std::size_t(std::count(line.begin(), line.end(), delimiter)) + 1);
    const char* p = line.data();
    const char* last = p + line.size();
    for (;;) {
        const char* end = findDelimiter(p, last, delimiter);
        fields.push_back(trimBlanks({p, std::size_t(end - p)}));
        if (end == last) return fields;
        p = end + 1;
    }
}

// The line at pos without its LF or CRLF; pos moves past it.
std::string_view takeLine(std::string_view text, std::size_t& pos) {
    const std::size_t newline = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, newline - pos);
    pos = newline + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The one of comma, semicolon and tab that the line has most of; a comma
// when it has none.
char detectDelimiter(std::string_view line) {
    char best = ',';
    std::ptrdiff_t most = 0;
    for (const char candidate : {',', ';', '\t'}) {
        const std::ptrdiff_t count = std::count(line.begin(), line.end(), candidate);
        if (count > most) {
            best = candidate;
            most = count;
        }
    }
    return best;
}

bool isNumberOrDate(std::string_view field) {
    double value = 0;
    return readNumber(field, value) != NumberStatus::notANumber || looksLikeDate(field);
}

// A field a header cannot have: a number or a date, or text that starts as
// one does (-0001-01-01, 01/02/2000, "2000"), which is a bad value rather
// than a column's name.
bool readsAsData(std::string_view field) {
    if (isNumberOrDate(field)) return true;
    if (!field.empty() && field.front() == '"') field.remove_prefix(1);
    if (!field.empty() && (field.front() == '+' || field.front() == '-')) field.remove_prefix(1);
    if (!field.empty() && field.front() == '.') field.remove_prefix(1);
    return !field.empty() && field.front() >= '0' && field.front() <= '9';
}

FieldKind kindOf(std::string_view field) {
    double value = 0;
    if (readNumber(field, value) != NumberStatus::notANumber || !looksLikeDate(field))
        return FieldKind::number;
    return field.size() > 10 ? FieldKind::dateTime : FieldKind::date;
}

std::size_t valuesOf(FieldKind kind) {
    switch (kind) {
        case FieldKind::number: return 1;
        case FieldKind::date: return 3;
        case FieldKind::dateTime: return 6;
        case FieldKind::skipped: break;
    }
    return 0;
}

std::string unquotedName(std::string_view field) {
    if (field.size() >= 2 && field.front() == '"' && field.back() == '"')
        field = field.substr(1, field.size() - 2);
    return std::string(field);
}

bool isNumeral(std::string_view text) {
    return !text.empty() && text.size() < 10 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string listed(const std::vector<std::string>& names) {
    std::string list;
    for (std::size_t i = 0; i < names.size() && i < kNamesListed; ++i)
        list += (i > 0 ? ", " : "") + quoted(names[i]);
    if (names.size() > kNamesListed) list += ", ... (" + std::to_string(names.size()) + " in all)";
    return list;
}

// The field of every --columns entry, a name from the header or a number.
std::vector<std::size_t> pickedFields(const CsvOptions& options, const Layout& layout,
                                      const std::vector<std::string>& header,
                                      std::string_view name) {
    std::vector<std::size_t> picked;
    for (const std::string& entry : options.columns) {
        std::size_t field = 0;
        if (isNumeral(entry)) {
            field = std::stoul(entry);
            if (field == 0 || field > layout.fields)
                throw InputError(placed(name, layout.firstDataLine, 1,
                                        "--columns picks column " + entry + ", but the line has " +
                                            counted(layout.fields, "field")));
            --field;
        } else {
            if (layout.headerLine == 0)
                throw InputError(std::string(name) + ": --columns names column " + quoted(entry) +
                                 ", but the file has no header line");
            const auto found = std::find(header.begin(), header.end(), entry);
            if (found == header.end())
                throw InputError(placed(name, layout.headerLine, 1,
                                        "no column " + quoted(entry) + " in the header: " +
                                            listed(header)));
            field = std::size_t(found - header.begin());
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

void fillNaN(double* row, std::size_t stride, std::size_t width) {
    for (std::size_t c = 0; c < width; ++c) row[c * stride] = kNaN;
}

// Reading one data line. A bad field says where it starts and what is wrong.

struct Fault {
    const char* at;
    std::string what;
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

bool readDateField(std::string_view token, std::size_t field, FieldKind kind,
                   const Layout& layout, double* values, std::size_t stride, Fault& fault) {
    double parts[6];
    bool hasTime = false;
    const DateStatus status = readDate(token, parts, hasTime);
    if (token.empty())
        fault.what = fieldName(field) + " is empty";
    else if (status == DateStatus::notADate)
        fault.what = fieldName(field) + ": not a date: " + quoted(token);
    else if (status == DateStatus::noSuchDate)
        fault.what = fieldName(field) + ": no such date: " + quoted(token);
    else if (hasTime && kind == FieldKind::date)
        fault.what = fieldName(field) + ": a time where line " +
                     std::to_string(layout.firstDataLine) + " has a date alone: " + quoted(token);
    else {
        for (std::size_t i = 0; i < valuesOf(kind); ++i) values[i * stride] = parts[i];
        return true;
    }
    return false;
}

// Bytes up to readable may be loaded in words of eight.
bool readLine(std::string_view line, const char* readable, const Layout& layout, double* row,
              std::size_t stride, Fault& fault) {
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
            start = skipBlanks(p, last);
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
                !readDateField(token, field, kind, layout, values, stride, fault))
                break;
        }
        const bool lastField = field + 1 == layout.fields;
        if (lastField == (end == last)) {
            if (lastField) return true;
            p = end + 1;
            continue;
        }
        start = lastField ? end + 1 : last;
        fault.what = counted(std::size_t(std::count(line.begin(), line.end(), delimiter)) + 1,
                             "field") +
                     " where line " + std::to_string(layout.firstDataLine) + " has " +
                     std::to_string(layout.fields);
        fault.at = start;
        return false;
    }
    // A field could not be read.
    fault.at = std::find_if_not(p, last, isBlank);
    return false;
}

}  // namespace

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
    Layout layout;
    std::size_t pos = 0;
    std::size_t lineNumber = 0;
    bool cutShort = false;  // head ends inside a line, and the file goes on
    // The next line that is not blank; false at the end of head.
    const auto nextLine = [&](std::string_view& line) {
        while (pos < head.size()) {
            if (!whole && head.find('\n', pos) == std::string_view::npos) {
                cutShort = true;
                return false;
            }
            line = takeLine(head, pos);
            ++lineNumber;
            if (!isBlankLine(line)) return true;
        }
        cutShort = !whole;
        return false;
    };

    std::string_view line;
    if (!nextLine(line)) {
        if (cutShort) return std::nullopt;
        if (options.delimiter != 0) layout.delimiter = options.delimiter;
        return layout;
    }
    layout.delimiter = options.delimiter != 0 ? options.delimiter : detectDelimiter(line);
    // Each field of the first lines is held on its own, so their number is
    // capped before they are split.
    const auto fieldsOf = [&](std::string_view text) {
        if (std::size_t(std::count(text.begin(), text.end(), layout.delimiter)) >= kMostFields)
            throw InputError(placed(name, lineNumber, 1,
                                    "more than " + counted(kMostFields, "field") + " on a line"));
        return splitFields(text, layout.delimiter);
    };
    std::vector<std::string_view> fields = fieldsOf(line);
    std::vector<std::string> header;
    const bool isHeader = options.header == HeaderRule::present ||
                          (options.header == HeaderRule::found &&
                           std::none_of(fields.begin(), fields.end(), readsAsData));
    if (isHeader) {
        layout.headerLine = lineNumber;
        header.reserve(fields.size());
        for (const std::string_view field : fields) header.push_back(unquotedName(field));
        if (!nextLine(line)) {
            if (cutShort) return std::nullopt;
            layout.fields = header.size();
            pickedFields(options, layout, header, name);
            return layout;
        }
        fields = fieldsOf(line);
    }
    layout.firstDataLine = lineNumber;
    layout.fields = fields.size();

    std::vector<std::size_t> picked = pickedFields(options, layout, header, name);
    if (options.columns.empty())
        for (std::size_t field = 0; field < layout.fields; ++field) picked.push_back(field);
    layout.kinds.assign(layout.fields, FieldKind::skipped);
    layout.firstValue.assign(layout.fields, 0);
    std::size_t width = 0;
    for (const std::size_t field : picked) {
        layout.kinds[field] = kindOf(fields[field]);
        // A date gives the year, month and day, so it comes first.
        if (layout.kinds[field] != FieldKind::number && width != 0)
            throw InputError(placed(name, layout.firstDataLine,
                                    columnAfter(line.substr(0, std::size_t(fields[field].data() -
                                                                           line.data()))),
                                    fieldName(field) +
                                        ": a date, which only the first field picked can be"));
        layout.firstValue[field] = width;
        width += valuesOf(layout.kinds[field]);
    }
    if (width != 3 && width != 6) {
        // A field that is neither says more than the count it gives.
        for (const std::size_t field : picked) {
            double value = 0;
            if (layout.kinds[field] == FieldKind::number && !fields[field].empty() &&
                readNumber(fields[field], value) == NumberStatus::notANumber)
                throw InputError(placed(
                    name, layout.firstDataLine,
                    columnAfter(line.substr(0, std::size_t(fields[field].data() - line.data()))),
                    fieldName(field) + ": not a number or a date: " + quoted(fields[field])));
        }
        std::string what = options.columns.empty()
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

Block readBlock(std::string_view text, const Layout& layout, std::optional<std::size_t> headerIndex,
                bool nanOnError) {
    Block block;
    block.lines = std::size_t(std::count(text.begin(), text.end(), '\n')) +
                  (!text.empty() && text.back() != '\n');
    if (block.lines > kMaxElements / layout.width)
        throw InputError(counted(block.lines, "line") + " of " +
                         counted(layout.width, "value") +
                         " are more values than a host array holds");
    const std::size_t rows = block.lines;
    block.matrix = kw::makeUnsetDouble(static_cast<int>(rows), static_cast<int>(layout.width));
    double* const out = kwGetPr(block.matrix.get());

    const char* const readable = text.data() + text.size();
    std::size_t pos = 0;
    Fault fault;
    for (std::size_t line = 0; line < rows; ++line) {
        double* const row = out + line;
        const std::string_view lineText = takeLine(text, pos);
        if (line == headerIndex || isBlankLine(lineText)) {
            block.skipped.push_back(line);
            fillNaN(row, rows, layout.width);
            continue;
        }
        if (readLine(lineText, readable, layout, row, rows, fault)) continue;
        ++block.faultCount;
        if (block.faults.size() < kKeptFaults)
            block.faults.push_back(
                {line,
                 columnAfter({lineText.data(), std::size_t(fault.at - lineText.data())}),
                 std::move(fault.what)});
        fillNaN(row, rows, layout.width);
        if (!nanOnError) break;
    }
    return block;
}

kw::Array parseCsv(std::string_view text, std::string_view name, const CsvOptions& options) {
    text = withoutByteOrderMark(text);
    const Layout layout = *findLayout(text, true, name, options);
    if (layout.firstDataLine == 0) return kw::makeDouble(0, 3);
    std::optional<std::size_t> headerIndex;
    if (layout.headerLine != 0) headerIndex = layout.headerLine - 1;
    const Block block = readBlock(text, layout, headerIndex, options.nanOnError);
    if (block.faultCount > 0 && !options.nanOnError) {
        const LineFault& fault = block.faults.front();
        throw InputError(placed(name, fault.line + 1, fault.column, fault.what));
    }

    const std::size_t rows = block.lines - block.skipped.size();
    kw::Array matrix = kw::makeUnsetDouble(static_cast<int>(rows), static_cast<int>(layout.width));
    const double* from = kwGetPr(block.matrix.get());
    double* to = kwGetPr(matrix.get());
    std::size_t row = 0;
    auto skip = block.skipped.begin();
    for (std::size_t line = 0; line < block.lines; ++line) {
        if (skip != block.skipped.end() && *skip == line) {
            ++skip;
            continue;
        }
        for (std::size_t c = 0; c < layout.width; ++c)
            to[row + c * rows] = from[line + c * block.lines];
        ++row;
    }
    return matrix;
}

}  // namespace zorhost::cli
