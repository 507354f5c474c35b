// csv_paths_fuzzer.cpp - the block reader's fast paths against its general
// one.
//
// The input is a recipe for a CSV file: its first byte the delimiter and
// the options, then records of fields drawn from numbers (short and long,
// signed, with a point), dates, times, missing values, empty fields, words,
// quoted fields with delimiters, quotes and line breaks in them, blanks
// around any field, trailing delimiters, blank and comment lines, and LF or
// CRLF line ends. The file is written twice. As it is, readBlock takes its
// fast paths wherever they apply: lines of numbers alone, lines without a
// quote, lines whose quotes pair up. In the second copy every field of every
// data record is quoted with a blank after its closing quote, which no fast
// path takes, so that each of those records goes through the splitter
// (record.h); its fields read the same, and blank lines, comments and lines
// of delimiters stay as they are. Both copies are read with the layout
// found from the first, and must give the same block: every value to the
// bit, the same records passed over, the same count of dates with a value
// missing, the same count of faults and the same messages, at the same line
// and, moved back to where the field stands in the first copy, the same
// column.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv.h"
#include "layout.h"
#include "support/module/bits.h"

namespace {

namespace cli = zorhost::cli;

// Each copy of the file being read, for a finding to show.
const char* const* kShown = nullptr;

// The copies, written out as C strings are.
void show() {
    if (kShown == nullptr) return;
    for (const char* const* text = kShown; *text != nullptr; ++text) {
        std::fputs("  \"", stderr);
        for (const char* c = *text; *c != 0; ++c) {
            if (*c == '\n') std::fputs("\\n", stderr);
            else if (*c == '\r') std::fputs("\\r", stderr);
            else if (*c == '\t') std::fputs("\\t", stderr);
            else if (*c == '"' || *c == '\\') std::fprintf(stderr, "\\%c", *c);
            else std::fputc(*c, stderr);
        }
        std::fputs("\"\n", stderr);
    }
}

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "csv_paths_fuzzer: %s\n", what.c_str());
    show();
    std::abort();
}

class Recipe {
public:
    Recipe(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ == size_; }
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Field texts as they read; those with a quote, the delimiter or a line
// break in them are always written quoted.
constexpr const char* kTokens[] = {
    "2000", "1", "12", "31", "0", "-5", "+3", "1.5", "2.25", ".5", "5.", "-0", "00012", "1e3",
    "12345678", "1234567", "123456789012", "99999999999999999999999", "0.1234567890123",
    "NA", "N/A", "NULL", "null", "NaN", "nan", "-", "", "x", "1x", "inf", "0x10", "1 2",
    "2000-01-02", "2000-02-30", "2000-01-02T03:04:05", "2000-01-02 03:04", "2000-01-02T24:00:00",
    "03:04:05", "12:00+01:00", "23:59:60", "1970-01-01T00:00:00Z", "1;2", "1,2", "1\t2",
    "a\"b", "1\n2", "1\r\n2", "13", "60", "24", "1.0000001", "-1000000",
};
constexpr std::size_t kTokenCount = sizeof kTokens / sizeof kTokens[0];

// A number of up to 20 digits, perhaps signed and with a point.
std::string digits(Recipe& recipe) {
    const std::uint8_t shape = recipe.next();
    const std::size_t count = 1 + recipe.next() % 20;
    std::string text;
    if (shape & 1) text += shape & 2 ? '-' : '+';
    const std::size_t point = shape & 4 ? (shape >> 3) % (count + 1) : count + 1;
    for (std::size_t i = 0; i < count; ++i) {
        if (i == point) text += '.';
        text += char('0' + recipe.next() % 10);
    }
    return text;
}

// Where each field of a data record stands, as a byte offset in its copy:
// where a message about it points, and the record's end.
struct Anchors {
    std::size_t record;            // from 0, among the file's records
    std::vector<std::size_t> at;  // one a field, then the record's end
};

struct Files {
    std::string plain;    // as written
    std::string general;  // every data field quoted
    std::vector<Anchors> plainAnchors, generalAnchors;
    cli::CsvOptions options;
};

bool onlyDelimitersAndBlanks(std::string_view record, char delimiter) {
    for (char c : record)
        if (c != delimiter && c != ' ' && c != '\t') return false;
    return true;
}

Files write(Recipe& recipe) {
    Files files;
    constexpr char kDelimiters[] = {',', ';', '\t'};
    const std::uint8_t flags = recipe.next();
    const char delimiter = kDelimiters[(flags & 3) % 3];
    files.options.delimiter = delimiter;
    files.options.header = (flags & 0x40) ? cli::HeaderRule::absent : cli::HeaderRule::found;
    files.options.roll = flags & 8;
    files.options.nanOnError = flags & 16;
    files.options.comment = flags & 32 ? '#' : 0;
    const char blankOther = delimiter == '\t' ? ' ' : '\t';
    std::size_t usualFields = 3;
    for (std::size_t record = 0; !recipe.empty() && record < 48; ++record) {
        const std::uint8_t kind = recipe.next();
        std::string plain, general;
        bool data = false;
        Anchors plainAt{record, {}}, generalAt{record, {}};
        switch (kind % 16) {
            case 0: plain = kind & 16 ? " \t" : ""; break;
            case 1: plain = kind & 16 ? "# note \"x\", 1" : "#2000,1,1"; break;
            case 2:
                for (std::size_t i = 0, n = 1 + (kind >> 4) % 4; i < n; ++i)
                    plain += std::string(kind & 64 ? " " : "") + delimiter;
                break;
            default: {
                data = true;
                const std::uint8_t count = recipe.next();
                const std::size_t fields = count < 160 ? usualFields : 1 + count % 8;
                if (record == 0) usualFields = fields;
                for (std::size_t f = 0; f < fields; ++f) {
                    if (f != 0) {
                        plain += delimiter;
                        general += delimiter;
                    }
                    const std::uint8_t choice = recipe.next();
                    const std::uint8_t look = recipe.next();
                    const std::string token =
                        choice < 2 * kTokenCount ? kTokens[choice % kTokenCount] : digits(recipe);
                    const bool mustQuote = token.find_first_of(std::string("\"\n") + delimiter) !=
                                           std::string::npos;
                    const bool quote = mustQuote || (look & 33) == 33;
                    const std::string before = look & 2 ? std::string(1, look & 8 ? blankOther : ' ') : "";
                    const std::string after = look & 4 ? std::string(1, look & 16 ? blankOther : ' ') : "";
                    std::string inner;
                    if (quote) {
                        for (char c : token) {
                            inner += c;
                            if (c == '"') inner += '"';
                        }
                        plain += before;
                        plainAt.at.push_back(files.plain.size() + plain.size());  // its quote
                        plain += '"' + inner + '"' + after;
                    } else {
                        // A field the splitter reads, as written: its blanks
                        // quoted with it in the other copy.
                        inner = before + token + after;
                        plainAt.at.push_back(files.plain.size() + plain.size() +
                                             before.size() + (token.empty() ? after.size() : 0));
                        plain += inner;
                    }
                    generalAt.at.push_back(files.general.size() + general.size());
                    general += '"' + inner + "\" ";
                }
                // Delimiters after the last field, as spreadsheets write.
                for (std::size_t i = 0, n = (kind >> 4) % 4 == 3 ? 1 + (kind >> 6) : 0; i < n; ++i) {
                    plain += delimiter;
                    general += delimiter;
                }
                plainAt.at.push_back(files.plain.size() + plain.size());
                generalAt.at.push_back(files.general.size() + general.size());
            }
        }
        // Only records the block reader reads field by field are quoted.
        if (!data || cli::isBlankRecord(plain, cli::Dialect{delimiter}) ||
            cli::isComment(plain, cli::Dialect{delimiter, '"', files.options.comment}) ||
            onlyDelimitersAndBlanks(plain, delimiter)) {
            general = plain;
        } else {
            files.plainAnchors.push_back(std::move(plainAt));
            files.generalAnchors.push_back(std::move(generalAt));
        }
        const std::string_view ending = recipe.empty() && (kind & 128) ? "" : kind & 8 ? "\r\n" : "\n";
        files.plain += plain;
        files.plain += ending;
        files.general += general;
        files.general += ending;
    }
    return files;
}

// The 0-based line and 1-based column of a byte of text.
cli::Place placeOf(std::string_view text, std::size_t at) {
    std::size_t line = 0, lineStart = 0;
    for (std::size_t i = 0; i < at; ++i)
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    return {line, at - lineStart + 1};
}

struct Outcome {
    std::optional<cli::Block> block;
    std::string refused;  // the message when the block cannot be read
};

Outcome read(std::string_view text, const cli::Layout& layout, std::size_t prelude, bool nanOnError) {
    Outcome outcome;
    try {
        outcome.block = cli::readBlock(text, layout, prelude, nanOnError);
    } catch (const cli::InputError& error) {
        outcome.refused = error.what();
    }
    return outcome;
}

// A fault of the general copy placed where it would stand in the plain
// one: at the field or record end it names there.
cli::Place moved(const Files& files, const cli::LineFault& fault) {
    for (std::size_t r = 0; r < files.generalAnchors.size(); ++r) {
        const Anchors& general = files.generalAnchors[r];
        if (general.record != fault.record) continue;
        for (std::size_t a = 0; a < general.at.size(); ++a) {
            const cli::Place place = placeOf(files.general, general.at[a]);
            if (place.line == fault.line && place.column == fault.column)
                return placeOf(files.plain, files.plainAnchors[r].at[a]);
        }
        finding("the general path's fault at line " + std::to_string(fault.line + 1) + ", column " +
                std::to_string(fault.column) + " is where no field of its record starts: " + fault.what);
    }
    return {fault.line, fault.column};  // a record that is the same in both
}

void compare(const Files& files, bool nanOnError, const Outcome& plain, const Outcome& general) {
    if (plain.refused != general.refused)
        finding("refused differently: \"" + plain.refused + "\" and \"" + general.refused + "\"");
    if (!plain.block) return;
    const cli::Block& a = *plain.block;
    const cli::Block& b = *general.block;
    if (a.lines != b.lines || a.textLines != b.textLines || a.width != b.width)
        finding("blocks of different shapes");
    if (a.layout.width != b.layout.width) finding("one block widened to a time, the other not");
    if (a.skipped != b.skipped) finding("different records passed over");
    if (a.missing != b.missing)
        finding("dates with a value missing: " + std::to_string(a.missing) + " and " +
                std::to_string(b.missing));
    if (a.faultCount != b.faultCount || a.faults.size() != b.faults.size())
        finding("faults: " + std::to_string(a.faultCount) + " and " + std::to_string(b.faultCount));
    for (std::size_t i = 0; i < a.faults.size(); ++i) {
        const cli::LineFault& fa = a.faults[i];
        const cli::LineFault& fb = b.faults[i];
        const std::string shown = "record " + std::to_string(fa.record) + " \"" + fa.what + "\" at " +
                                  std::to_string(fa.line + 1) + ":" + std::to_string(fa.column);
        if (fa.record != fb.record || fa.what != fb.what)
            finding("fault " + shown + " and \"" + fb.what + "\" in record " + std::to_string(fb.record));
        const cli::Place place = moved(files, fb);
        if (fa.line != place.line || fa.column != place.column)
            finding("fault " + shown + ", and at " + std::to_string(place.line + 1) + ":" +
                    std::to_string(place.column) + " through the general path");
    }
    // Stopped at a fault, a block leaves the rows after it unread.
    const std::size_t rows =
        !nanOnError && !a.faults.empty() ? std::min(a.lines, a.faults[0].record + 1) : a.lines;
    const double* va = kwGetPr(a.matrix.get());
    const double* vb = kwGetPr(b.matrix.get());
    for (std::size_t c = 0; c < a.width; ++c)
        for (std::size_t r = 0; r < rows; ++r) {
            const double x = va[r + c * a.lines], y = vb[r + c * a.lines];
            if (std::isnan(x) ? !std::isnan(y) : !tembrax::testing::sameBits(x, y)) {
                char shown[80];
                std::snprintf(shown, sizeof shown, ": %a and %a", x, y);
                finding("record " + std::to_string(r) + ", value " + std::to_string(c) + shown);
            }
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Recipe recipe(data, size);
    const Files files = write(recipe);
    std::optional<cli::Layout> layout;
    try {
        layout = cli::findLayout(files.plain, true, "in.csv", files.options);
    } catch (const cli::InputError&) {
        return 0;
    }
    if (!layout) return 0;
    const std::size_t prelude = layout->dataRecord;
    const char* const shown[] = {files.plain.c_str(), files.general.c_str(), nullptr};
    kShown = shown;
    // CSV_PATHS_SHOW=1 shows the copies of each input run, a seed's say.
    if (std::getenv("CSV_PATHS_SHOW") != nullptr) show();
    compare(files, files.options.nanOnError, read(files.plain, *layout, prelude, files.options.nanOnError),
            read(files.general, *layout, prelude, files.options.nanOnError));
    kShown = nullptr;
    return 0;
}
