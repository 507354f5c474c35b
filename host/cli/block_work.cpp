// block_work.cpp - one block parsed, converted and formatted.

#include "block_work.h"

#include <algorithm>
#include <string_view>

#include "day_lines.h"
#include "output.h"

namespace zorhost::cli {

namespace {

char* put(char* out, std::string_view text) { return std::copy(text.begin(), text.end(), out); }

// The output text of a part of a block, after what work holds: the values
// of each data record, one a date apart by the delimiter; with append,
// every record as it came, with its line end (none after a last line
// without one), the data records with their values as last fields and the
// header with the fields' names.
void formatBlock(const Block& block, const std::vector<const double*>& values, std::string_view text,
                 std::optional<std::size_t> headerIndex, char delimiter, bool append,
                 const std::vector<std::string>& names, BlockWork& work) {
    const std::size_t dates = values.size();
    const std::size_t dataLines = block.lines - block.skipped.size();
    std::size_t namesSize = 0;
    for (const std::string& name : names) namesSize += name.size() + 1;
    const std::size_t room = (append ? text.size() + namesSize : 0) +
                             (append ? block.lines : dataLines) * (dates * (kNumberChars + 1) + 2);
    char* const first = work.out.extend(work.outSize, room);
    char* out = first;
    auto skip = block.skipped.begin();
    std::size_t pos = 0;
    // The first date's, most often the only one; a block of no data has none.
    const double* const only = values.empty() ? nullptr : values.front();
    if (!append && dates == 1) {
        // The usual output, one value a line, in a loop of its own: what it
        // reads is in locals, which the bytes it writes cannot change (a
        // char may alias anything, so a member would be loaded again after
        // every byte).
        const std::size_t lines = block.lines;
        const std::size_t* next = block.skipped.data();
        const std::size_t* const skippedEnd = next + block.skipped.size();
        std::size_t rows = 0;
        // The runs of lines between the skipped ones, each printed at once.
        for (std::size_t line = 0; line < lines; ++line) {
            while (next != skippedEnd && *next < line) ++next;
            const std::size_t runEnd = next != skippedEnd && *next < lines ? *next : lines;
            out = formatResultLines(only + line, runEnd - line, out);
            rows += runEnd - line;
            line = runEnd;
        }
        work.rows += rows;
        work.outSize += std::size_t(out - first);
        return;
    }
    for (std::size_t line = 0; line < block.lines; ++line) {
        const bool skipped = skip != block.skipped.end() && *skip == line;
        skip += skipped;
        if (!append) {
            if (skipped) continue;
            out = formatResult(only[line], out);
            for (std::size_t d = 1; d < dates; ++d) {
                *out++ = delimiter;
                out = formatResult(values[d][line], out);
            }
            *out++ = '\n';
            ++work.rows;
            continue;
        }
        std::string_view ending;
        out = put(out, takeRecord(text, pos, ending));
        if (line == headerIndex) {
            for (const std::string& name : names) {
                *out++ = delimiter;
                out = put(out, name);
            }
        } else if (!skipped) {
            for (std::size_t d = 0; d < dates; ++d) {
                *out++ = delimiter;
                out = formatResult(values[d][line], out);
            }
            ++work.rows;
        }
        out = put(out, ending);
    }
    work.outSize += std::size_t(out - first);
}

}  // namespace

void BlockWork::clearResults() {
    rows = 0;
    outSize = 0;
    lines = 0;
    records = 0;
    faultCount = 0;
    faults.clear();
    missing = 0;
    moduleError.reset();
    failure = nullptr;
    missed = false;
}

void BlockWork::releaseIfLong() {
    if (!isLong()) return;
    text.release();
    out.release();
}

std::string_view firstRecords(std::string_view text, std::optional<Lines>& lines) {
    const Lines counted = firstLines(text, kCallLines);
    // No more records than lines, and most blocks have fewer than that; a
    // quote after the lines counted holds no line break of theirs.
    if (!counted.quote || counted.count < kCallLines) {
        lines = counted;
        return text.substr(0, counted.end);
    }
    lines.reset();
    std::size_t end = 0;
    for (std::size_t records = 0; records < kCallLines && end < text.size(); ++records)
        end = endOfRecord(text, end);
    return text.substr(0, end);
}

void parseBlock(BlockWork& work, const BlockFormat& format, const ConvertDate& convert) {
    for (std::string_view rest = work.text.view(); !rest.empty();) {
        std::optional<Lines> partLines;
        const std::string_view part = firstRecords(rest, partLines);
        rest.remove_prefix(part.size());
        const std::size_t before = work.lines;
        std::optional<std::size_t> headerIndex;
        if (work.headerIndex && *work.headerIndex >= work.records)
            headerIndex = *work.headerIndex - work.records;
        const std::size_t prelude = work.prelude > work.records ? work.prelude - work.records : 0;
        const Block block = readBlock(part, format.layout, prelude, format.nanOnError, partLines);
        work.lines += block.textLines;
        work.records += block.lines;
        work.faultCount += block.faultCount;
        for (const LineFault& fault : block.faults)
            if (work.faults.size() < kKeptFaults)
                work.faults.push_back({fault.record, before + fault.line, fault.column, fault.what});
        if (block.faultCount > 0 && !format.nanOnError) return;
        kw::CreationLog created;
        work.missing += block.missing;
        // One call a date, each of the one-matrix form.
        std::vector<kw::Array> results(block.layout.dates.size());
        std::vector<const double*> values(results.size());
        for (std::size_t d = 0; d < results.size(); ++d) {
            values[d] = convert(block, d, results[d], created, work.moduleError);
            if (values[d] == nullptr) return;
        }
        formatBlock(block, values, part, headerIndex, format.delimiter, format.append,
                    format.names, work);
    }
}

}  // namespace zorhost::cli
