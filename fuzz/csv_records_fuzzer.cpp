// csv_records_fuzzer.cpp - the fast record finders against the record
// definition, record.h's state machine.
//
// The first byte picks the dialect (the delimiter: comma, semicolon, tab or
// blanks; with the quote or without one, where every line is a record), the
// second where the text is cut as it would arrive in parts; the rest is the
// text, copied to a buffer of exactly its size so that a read past it is a
// finding. The machine reads the text record by record, each from where
// the last one ended, and then:
//
//   - takeRecord (and recordEnd, endOfRecord) gives the same record, line
//     end and end; without a quote, so does takeLine;
//   - the machine over the record taken alone gives the same fields, at the
//     same bytes, and the same error at the same byte: the splitter that
//     the block and layout readers use is the machine reading the text;
//   - firstLines counts the records of a dialect without a quote and stops
//     where the machine does, whatever most is;
//   - RecordScan, fed the text in parts, ends its whole records where the
//     last record ended by a newline in the part so far.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "record.h"

namespace {

namespace cli = zorhost::cli;

[[noreturn]] void finding(const std::string& what, std::size_t pos) {
    std::fprintf(stderr, "csv_records_fuzzer: %s (the record at byte %zu)\n", what.c_str(), pos);
    std::abort();
}

struct Read {
    std::vector<cli::Field> fields;
    cli::FieldError error;
    const char* errorAt;
};

Read readFields(cli::RecordReader& reader) {
    Read read;
    for (cli::Field field{}; reader.next(field);) read.fields.push_back(field);
    read.error = reader.error();
    read.errorAt = reader.errorAt();
    return read;
}

void compareFields(const Read& machine, const Read& alone, std::size_t pos) {
    if (machine.error != alone.error) finding("the record taken alone has another error", pos);
    if (machine.error != cli::FieldError::none && machine.errorAt != alone.errorAt)
        finding("the record taken alone has its error at another byte", pos);
    if (machine.fields.size() != alone.fields.size())
        finding("the record taken alone has another count of fields", pos);
    for (std::size_t f = 0; f < machine.fields.size(); ++f) {
        const cli::Field& a = machine.fields[f];
        const cli::Field& b = alone.fields[f];
        if (a.text.data() != b.text.data() || a.text.size() != b.text.size() || a.start != b.start ||
            a.quoted != b.quoted)
            finding("the record taken alone reads field " + std::to_string(f + 1) + " otherwise", pos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    constexpr char kDelimiters[] = {',', ';', '\t', cli::kWhitespace};
    const cli::Dialect dialect{kDelimiters[data[0] & 3], (data[0] & 4) != 0 ? '\0' : '"', 0};
    const std::size_t partSize = 1 + data[1] % 64;
    const std::size_t length = size - 2;
    const std::unique_ptr<char[]> bytes(new char[length == 0 ? 1 : length]);
    if (length != 0) std::memcpy(bytes.get(), data + 2, length);
    const std::string_view text(bytes.get(), length);

    // Where each record ends, by the machine; the ends by a newline marked.
    std::vector<std::size_t> ends;
    std::vector<bool> byNewline;
    for (std::size_t pos = 0; pos < text.size();) {
        cli::RecordReader machine(text, pos, dialect);
        const Read read = readFields(machine);
        const std::size_t end = machine.end();
        const std::string_view record = machine.record();
        const std::string_view ending = machine.ending();
        if (end <= pos || end > text.size()) finding("the machine does not move on", pos);
        if (record.data() != text.data() + pos || record.size() + ending.size() != end - pos)
            finding("the machine's record and line end are not the record's bytes", pos);

        std::size_t taken = pos;
        std::string_view takenEnding;
        const std::string_view fast = cli::takeRecord(text, taken, takenEnding, dialect.quote);
        if (taken != end || fast.data() != record.data() || fast.size() != record.size() ||
            takenEnding != ending)
            finding("takeRecord ends the record elsewhere", pos);
        const std::size_t newline = cli::recordEnd(text, pos, dialect.quote);
        const bool endsInNewline = machine.whole();
        if (newline != (endsInNewline ? end : std::string_view::npos))
            finding("recordEnd disagrees about the newline", pos);
        if (cli::endOfRecord(text, pos, dialect.quote) != end)
            finding("endOfRecord ends the record elsewhere", pos);
        if (dialect.quote == 0) {
            std::size_t linePos = pos;
            const std::string_view line = cli::takeLine(text, linePos);
            if (line.data() != record.data() || line.size() != record.size() ||
                std::min(linePos, text.size()) != end)
                finding("takeLine ends the line elsewhere", pos);
        }

        cli::RecordReader alone(record, dialect);
        compareFields(read, readFields(alone), pos);
        if (alone.end() != record.size() || !alone.ending().empty())
            finding("the record taken alone does not end at its own end", pos);

        ends.push_back(end);
        byNewline.push_back(endsInNewline);
        pos = end;
    }

    if (dialect.quote == 0) {
        // firstLines, at every count up to one past the records.
        for (std::size_t most = 0; most <= ends.size() + 1; ++most) {
            const cli::Lines lines = cli::firstLines(text, most);
            const std::size_t count = std::min(most, ends.size());
            const std::size_t end = count == 0 ? 0 : ends[count - 1];
            if (lines.count != count || lines.end != end)
                finding("firstLines stops elsewhere at most " + std::to_string(most), end);
            if (lines.quote != (text.substr(0, end).find('"') != std::string_view::npos))
                finding("firstLines sees a quote otherwise at most " + std::to_string(most), end);
        }
    } else {
        // The text arriving in parts of partSize bytes.
        cli::RecordScan scan;
        std::size_t next = 0;  // the first record end past the part so far
        std::size_t whole = 0;
        for (std::size_t part = 0; part < text.size();) {
            part = std::min(text.size(), part + partSize);
            scan.advance(text.substr(0, part));
            for (; next < ends.size() && ends[next] <= part; ++next)
                if (byNewline[next]) whole = ends[next];
            if (scan.whole != whole)
                finding("RecordScan's whole records end elsewhere after " + std::to_string(part) +
                            " bytes",
                        whole);
            if (scan.inQuotes != cli::oddQuotes(text.data() + whole, text.data() + part))
                finding("RecordScan is wrong about the quotes after " + std::to_string(part) +
                            " bytes",
                        whole);
        }
    }
    return 0;
}
