// csv_fields_fuzzer.cpp - the quoted-field reader against a strict one.
//
// The first byte picks the delimiter (comma, semicolon, tab, blanks); the
// rest is the text, copied to a buffer of exactly its size so that a read
// past it is a finding. The text is read two ways: record by record with
// the record reader (record.h), and byte by byte by the reader here, a plain
// RFC 4180 state machine that builds each field. Record by record, both
// must accept it with the same fields or both refuse it; after the first
// refusal the records are not compared, since a bad record ends where each
// reader's own rule says. Then the text goes through readBlock as a file of
// three numbers, where a record the strict reader accepts as three numbers
// must come out as those numbers, one with a missing value as NaN, and any
// other as a fault.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "csv.h"
#include "number.h"
#include "record.h"
#include "support/module/bits.h"

namespace {

namespace cli = zorhost::cli;

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "csv_fields_fuzzer: %s\n", what.c_str());
    std::abort();
}

struct StrictRecord {
    std::vector<std::string> fields;
    bool ok = true;
};

// The text's records, each up to its newline outside quotes (a CR before
// it dropped, and a CR at the very end taken for a line end), read a byte
// at a time, up to the first bad one.
std::vector<StrictRecord> strictRecords(std::string_view text, char delimiter) {
    const bool whitespace = delimiter == cli::kWhitespace;
    const auto blank = [&](char c) { return c == ' ' || (c == '\t' && delimiter != '\t'); };
    std::vector<StrictRecord> records;
    std::size_t i = 0;
    while (i < text.size()) {
        StrictRecord record;
        std::string field;
        enum { start, plain, quoted, closed } state = start;
        bool fieldOpen = true;  // a field is under way (with blanks, one must follow a run)
        const auto endField = [&] {
            if (state == plain)
                while (!field.empty() && blank(field.back())) field.pop_back();
            record.fields.push_back(field);
            field.clear();
        };
        for (;; ++i) {
            const bool atEnd = i == text.size();
            const char c = atEnd ? '\n' : text[i];
            // A CR that ends the text ends its record, as a CRLF cut short.
            const bool lastCr = c == '\r' && i + 1 == text.size();
            const bool lineEnd = atEnd || c == '\n' || lastCr ||
                                 (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
            if (state == quoted) {
                if (atEnd) {
                    record.ok = false;
                    break;
                }
                if (c == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        ++i;
                    } else {
                        state = closed;
                    }
                } else {
                    field += c;
                }
                continue;
            }
            if (lineEnd) {
                if (fieldOpen || record.fields.empty()) endField();
                if (!atEnd) i += c == '\r' && !lastCr ? 2 : 1;
                break;
            }
            if (whitespace && blank(c)) {
                if (state == plain || state == closed) {
                    endField();
                    state = start;
                    fieldOpen = false;
                }
                continue;
            }
            if (!whitespace && c == delimiter) {
                endField();
                state = start;
                fieldOpen = true;
                continue;
            }
            if (state == start) {
                if (blank(c)) continue;
                fieldOpen = true;
                state = c == '"' ? quoted : plain;
                if (c != '"') field += c;
                continue;
            }
            if (state == closed && blank(c)) continue;
            if (state == plain && c != '"') {
                field += c;
                continue;
            }
            record.ok = false;  // text after a closing quote, or a quote in an unquoted field
            break;
        }
        records.push_back(std::move(record));
        if (!records.back().ok) break;
    }
    return records;
}

void compareRecords(std::string_view text, char delimiter) {
    const std::vector<StrictRecord> strict = strictRecords(text, delimiter);
    std::size_t pos = 0;
    for (const StrictRecord& expected : strict) {
        if (pos >= text.size()) finding("the splitter found fewer records");
        std::string_view ending;
        const std::string_view record = cli::takeRecord(text, pos, ending);
        cli::RecordReader splitter(record, cli::Dialect{delimiter});
        std::vector<std::string> fields;
        for (cli::Field field{}; splitter.next(field);) {
            if (field.text.data() < record.data() ||
                field.text.data() + field.text.size() > record.data() + record.size())
                finding("a field outside its record");
            fields.push_back(cli::unquoted(field));
        }
        const bool ok = splitter.error() == cli::FieldError::none;
        if (ok != expected.ok)
            finding(ok ? "the splitter accepts a record the strict reader refuses"
                       : "the splitter refuses a record the strict reader accepts");
        if (!ok) {
            const char* at = splitter.errorAt();
            if (at < record.data() || at > record.data() + record.size())
                finding("an error outside its record");
            return;
        }
        if (fields != expected.fields) finding("the fields differ");
    }
    if (pos != text.size()) finding("the splitter found more records");
}

// Three numbers a record, through readBlock.
void compareBlock(std::string_view text, char delimiter) {
    cli::Layout layout;
    layout.delimiter = delimiter;
    layout.firstDataLine = 1;
    layout.fields = 3;
    layout.kinds.assign(3, cli::FieldKind::number);
    layout.firstValue = {0, 1, 2};
    layout.dateOf = {0, 0, 0};
    layout.dates = {cli::DateLayout{{0, 1, 2}, 0, 3, true, ""}};
    layout.width = 3;
    layout.roll = true;
    layout.missing = cli::kMissingTokens;
    cli::Block block;
    try {
        block = cli::readBlock(text, layout, 0, true);
    } catch (const cli::InputError&) {
        return;
    }
    const std::vector<StrictRecord> strict = strictRecords(text, delimiter);
    const double* values = kwGetPr(block.matrix.get());
    if (block.lines < strict.size() || block.lines > block.textLines)
        finding("a block's records miscounted");
    std::size_t skipped = 0;
    for (std::size_t r = 0; r < strict.size(); ++r) {
        const StrictRecord& record = strict[r];
        const bool wasSkipped = skipped < block.skipped.size() && block.skipped[skipped] == r;
        skipped += wasSkipped;
        if (wasSkipped) continue;
        double expected[3];
        // Fields past the third may be there only when blank.
        bool numbers = record.ok && record.fields.size() >= 3;
        for (std::size_t c = 3; numbers && c < record.fields.size(); ++c)
            numbers = record.fields[c].find_first_not_of(" \t") == std::string::npos;
        for (std::size_t c = 0; numbers && c < 3; ++c) {
            std::string_view token = record.fields[c];
            while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
            while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
            // A missing value (NA, NaN, ...) makes the whole date NaN.
            numbers = !cli::isMissing(token, layout.missing) &&
                      cli::readNumber(token, expected[c]) == cli::NumberStatus::ok;
        }
        // A missing value (NA, NaN, an empty field) makes the whole date NaN.
        for (std::size_t c = 0; numbers && c < 3; ++c)
            numbers = !cli::isMissing(record.fields[c], cli::kMissingTokens);
        bool nan = true;
        for (std::size_t c = 0; c < 3; ++c) nan = nan && std::isnan(values[r + c * block.lines]);
        if (!numbers) {
            if (!nan) finding("a record that is not three numbers, or misses one, gave a row");
            if (!record.ok) return;
            continue;
        }
        for (std::size_t c = 0; c < 3; ++c)
            if (!tembrax::testing::sameBits(values[r + c * block.lines], expected[c]))
                finding("a value differs from the strict reader's");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    constexpr char kDelimiters[] = {',', ';', '\t', cli::kWhitespace};
    const char delimiter = kDelimiters[data[0] % 4];
    // Exactly the text's bytes, so that a read past them is caught.
    const std::size_t length = size - 1;
    const auto bytes = std::make_unique<char[]>(length == 0 ? 1 : length);
    std::memcpy(bytes.get(), data + 1, length);
    const std::string_view text(bytes.get(), length);
    compareRecords(text, delimiter);
    compareBlock(text, delimiter);
    return 0;
}
