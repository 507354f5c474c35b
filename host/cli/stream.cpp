// stream.cpp - a CSV of dates through a module, a block at a time.
//
// The main thread reads blocks of whole lines (input.h) and writes finished
// blocks out in order (output_file.h); worker threads (pool.h) parse,
// convert and format. Rows are independent in the one-matrix form, so one
// call a block gives what one call for the whole file would.
//
// Memory is bounded by the settings, not by the input: at most
// kBlocksPerThread blocks a thread, and kMostBlocksUnderWay in all, are
// under way, each about kBlockBytes of text with its matrix and output
// text, and beyond them at most one block that holds a line longer than a
// block (up to kLongestLine).

#include "stream.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "buffer.h"
#include "input.h"
#include "output.h"
#include "output_file.h"
#include "pool.h"
#include "progress.h"
#include "text.h"
#include "zor_host.h"

namespace zorhost::cli {

namespace {

constexpr std::size_t kBlocksPerThread = 2;
// Most blocks under way whatever the threads, each up to a few times
// kLongBlockBytes with its output; no more threads than this are started,
// since more would have nothing to do.
constexpr std::size_t kMostBlocksUnderWay = 64;
// Most lines one module call takes: a block of short or blank lines is
// converted a part at a time, so that its matrix stays small.
constexpr std::size_t kCallLines = 32768;
// A block past this holds a line longer than a block.
constexpr std::size_t kLongBlockBytes = 2 * kBlockBytes;
// How far back from where its read ends a block read ahead looks for the
// newline it ends at; a longer last line, and the block is read in order.
constexpr std::size_t kAheadProbe = 4096;
constexpr std::string_view kResultName = "serial_day";  // the header of the added field
// Allocations up to this size are kept for reuse rather than given back.
constexpr int kMallocKeptBytes = 4 << 20;
// How much more than a request lacks each thread's heap grows by (below).
constexpr int kHeapGrowthBytes = 4 << 20;

std::size_t usableCores() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
#endif
    return std::max(std::thread::hardware_concurrency(), 1u);
}

// One block on its way through: its text in, its output text out.
struct Work {
    Buffer text;
    std::optional<std::size_t> headerIndex;  // the header's record
    std::size_t prelude = 0;                 // records before the first data record
    // A block read ahead: its place in the file, read by the worker; missed
    // when it is not what reading in order would have given.
    std::optional<std::uint64_t> at;
    std::size_t span = 0;
    bool missed = false;
    Buffer out;
    std::size_t outSize = 0;
    std::size_t lines = 0;    // of text
    std::size_t records = 0;
    std::size_t rows = 0;     // values written
    std::size_t faultCount = 0;
    std::vector<LineFault> faults;
    std::size_t missing = 0;  // dates with a value missing
    std::optional<std::string> moduleError;
    std::exception_ptr failure;
    std::atomic<bool> done = false;

    bool isLong() const { return text.size() > kLongBlockBytes; }
    // A long block's room goes back at once rather than waiting for reuse.
    void releaseIfLong() {
        if (!isLong()) return;
        text.release();
        out.release();
    }
};

// The block's matrix through the module, the result in an array made here
// without zeros: the host hands it to the module's kwCreateDoubleMatrix.
// Gives the result's values, or nullopt with the module's error in work.
const double* convert(const Module& module, const Block& block, const kwHandle* argument,
                      kw::Array& result, kw::CreationLog& created, Work& work) {
    result = kw::makeUnsetDouble(static_cast<int>(block.lines), 1);
    kwHandle* slot = nullptr;
    {
        const kw::ResultReuse reuse(result.get());
        work.moduleError = zor::invoke(module.entry(), 1, &slot, 1, &argument);
    }
    if (work.moduleError) return nullptr;
    if (slot == nullptr) throw std::runtime_error("module '" + module.path() + "' gave no result");
    if (slot != result.get() && !created.contains(slot))
        throw std::runtime_error("module '" + module.path() +
                                 "' returned an array it did not create");
    if (!kwIsDouble(slot) || std::size_t(kwGetNumberOfElements(slot)) != block.lines)
        throw std::runtime_error("module '" + module.path() + "' gave " +
                                 std::to_string(kwGetNumberOfElements(slot)) +
                                 " values for a block of " + std::to_string(block.lines) +
                                 " rows, not one a row");
    return kwGetPr(slot);
}

char* put(char* out, std::string_view text) { return std::copy(text.begin(), text.end(), out); }

// The names of the fields append adds: those given, or serial_day for one
// date and, for several, each named after its first field.
std::vector<std::string> columnNames(const Layout& layout, const std::vector<std::string>& given,
                                     const std::string& input) {
    const std::size_t dates = std::max<std::size_t>(layout.dates.size(), 1);
    if (!given.empty()) {
        if (given.size() != dates)
            throw InputError(input + ": --names gives " + counted(given.size(), "name") + " for " +
                             counted(dates, "date"));
        return given;
    }
    if (dates == 1) return {std::string(kResultName)};
    std::vector<std::string> names;
    for (std::size_t d = 0; d < dates; ++d) {
        const std::string& source = layout.dates[d].source;
        names.push_back(source.empty() ? std::string(kResultName) + "_" + std::to_string(d + 1)
                                       : source + "_" + std::string(kResultName));
    }
    return names;
}

// The output text of a part of a block, after what work holds: the values
// of each data record, one a date apart by the delimiter; with append,
// every record as it came, with its line end (none after a last line
// without one), the data records with their values as last fields and the
// header with the fields' names.
void formatBlock(const Block& block, const std::vector<const double*>& values, std::string_view text,
                 std::optional<std::size_t> headerIndex, char delimiter, bool append,
                 const std::vector<std::string>& names, Work& work) {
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
    for (std::size_t line = 0; line < block.lines; ++line) {
        const bool skipped = skip != block.skipped.end() && *skip == line;
        skip += skipped;
        if (!append) {
            if (skipped) continue;
            out = formatNumber(only[line], out);
            for (std::size_t d = 1; d < dates; ++d) {
                *out++ = delimiter;
                out = formatNumber(values[d][line], out);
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
                out = formatNumber(values[d][line], out);
            }
            ++work.rows;
        }
        out = put(out, ending);
    }
    work.outSize += std::size_t(out - first);
}

// The first records of text, at most kCallLines of them: counted a word at
// a time where no quote can hold a line break, else walked. lines gets
// their lines of text when they were counted.
std::string_view firstRecords(std::string_view text, bool quoted,
                              std::optional<std::size_t>& lines) {
    const Lines counted = firstLines(text, kCallLines);
    // No more records than lines, and most blocks have fewer than that.
    if (!quoted || counted.count < kCallLines) {
        lines = counted.count;
        return text.substr(0, counted.end);
    }
    lines.reset();
    std::size_t end = 0;
    for (std::size_t records = 0; records < kCallLines && end < text.size(); ++records)
        end = endOfRecord(text, end);
    return text.substr(0, end);
}

// The job's blocks, read, converted and written in order; gives the count of
// bad lines let through as NaN.
std::size_t convertAll(const Module& module, const CsvJob& job, const std::string& name,
                       InputReader& reader, ResultOutput& output, Progress& progress) {
    // The first lines, up to the first data line, fix the layout.
    Buffer first;
    std::optional<Layout> found;
    const auto tooLong = [&](std::size_t line, const LongLine& what) {
        std::string message = std::string("a line longer than ") + kLongestLineText;
        if (what.carriageReturns && line == 1)
            message = "no LF in the first " + std::string(kLongestLineText) +
                      ", but CRs: lines that end in CR alone (as on old Macs) are not read; "
                      "convert them first, e.g. tr '\\r' '\\n'";
        else if (what.inQuotes)
            message += " (a quote opens a field that is not closed before it)";
        return InputError(placed(name, line, 1, message));
    };
    try {
        // Read straight onto first: a long line is not held twice.
        for (std::size_t before = 0; !found && reader.nextAfter(first); before = first.size()) {
            // Blank lines bring no data line: the layout is looked for again
            // only when there is more to find it in, or no more to wait for.
            const bool blank =
                first.view().find_first_not_of(" \t\r\n", before) == std::string_view::npos;
            if (!blank || reader.atEnd())
                found = findLayout(withoutByteOrderMark(first), reader.atEnd(), name, job.options,
                                   !reader.atEnd() && !reader.quiet());
            if (!found && first.size() > kLongestLine)
                throw InputError(name + ": no data line in the first " + kLongestLineText);
        }
    } catch (const LongLine& what) {
        throw tooLong(std::size_t(std::count(first.data(), first.data() + first.size(), '\n')) + 1,
                      what);
    }
    if (!found) return 0;
    const Layout layout = *found;
    // With append the output is the input with a field more: its byte-order
    // mark too.
    const std::size_t markSize = first.size() - withoutByteOrderMark(first).size();
    std::string mark = job.append ? std::string(first.view().substr(0, markSize)) : std::string();
    first.removeFront(markSize);
    // Without append, a record's values go on one line, apart as its fields were.
    const char outputDelimiter = layout.delimiter == kWhitespace ? ' ' : layout.delimiter;
    const std::vector<std::string> names = columnNames(layout, job.names, name);

    const bool nanOnError = job.options.nanOnError;
    const auto task = [&](Work& work) {
        work.rows = 0;
        work.outSize = 0;
        work.lines = 0;
        work.records = 0;
        work.faultCount = 0;
        work.faults.clear();
        work.missing = 0;
        work.moduleError.reset();
        work.failure = nullptr;
        work.missed = false;
        bool quoted = false;
        if (work.at) {
            work.missed = reader.readAt(*work.at, work.span, work.text) != work.span;
            quoted = std::memchr(work.text.data(), '"', work.text.size()) != nullptr;
            // A quote may hold a line break, so the block may end inside a
            // record: it is read again in order.
            if (work.missed || quoted) {
                work.missed = true;
                return;
            }
        } else {
            quoted = std::memchr(work.text.data(), '"', work.text.size()) != nullptr;
        }
        for (std::string_view rest = work.text.view(); !rest.empty();) {
            std::optional<std::size_t> partLines;
            const std::string_view part = firstRecords(rest, quoted, partLines);
            rest.remove_prefix(part.size());
            const std::size_t before = work.lines;
            std::optional<std::size_t> headerIndex;
            if (work.headerIndex && *work.headerIndex >= work.records)
                headerIndex = *work.headerIndex - work.records;
            const std::size_t prelude = work.prelude > work.records ? work.prelude - work.records : 0;
            const Block block = readBlock(part, layout, prelude, nanOnError, partLines);
            work.lines += block.textLines;
            work.records += block.lines;
            work.faultCount += block.faultCount;
            for (const LineFault& fault : block.faults)
                if (work.faults.size() < kKeptFaults)
                    work.faults.push_back({fault.record, before + fault.line, fault.column, fault.what});
            if (block.faultCount > 0 && !nanOnError) return;
            kw::CreationLog created;
            kw::Array result;
            work.missing += block.missing;
            // One call a date, each of the one-matrix form.
            std::vector<kw::Array> results(block.layout.dates.size());
            std::vector<const double*> values(results.size());
            for (std::size_t d = 0; d < results.size(); ++d) {
                const kw::Array own = dateMatrix(block, d);
                values[d] = convert(module, block, own ? own.get() : block.matrix.get(), results[d],
                                    created, work);
                if (values[d] == nullptr) return;
            }
            formatBlock(block, values, part, headerIndex, outputDelimiter, job.append, names, work);
        }
    };

    const std::size_t threads = job.threads != 0 ? job.threads : usableCores();
    const std::size_t window =
        threads == 1 ? 1 : std::min(kBlocksPerThread * threads, kMostBlocksUnderWay);
    // The blocks outlive the pool, whose threads may hold them.
    std::deque<std::unique_ptr<Work>> underWay;
    std::vector<std::unique_ptr<Work>> spare;
    WorkerPool<Work> pool(threads == 1 ? 0 : std::min(threads, window), task);

    std::uint64_t linesBefore = 0;
    std::uint64_t rows = 0;
    std::size_t faultCount = 0;
    std::size_t missing = 0;
    std::vector<std::string> faults;
    bool more = true;
    std::optional<LongLine> longLine;  // after the blocks under way
    bool longUnderWay = false;  // a block past kLongBlockBytes
    // A regular file without quotes in its first block is read ahead, a
    // block at a time, by the workers themselves. In order, a block is read
    // kBlockBytes at a time from the start of the file and ends at the last
    // newline read, so each ends at the last newline before a multiple of
    // kBlockBytes, which ends a record while no quote comes before it.
    // Blocks read ahead end at the same newlines; a block with a quote, and
    // the last ones, are read in order again from where they start.
    std::optional<std::uint64_t> ahead;
    if (threads > 1 && reader.canReadAt() && reader.size() &&
        std::memchr(first.data(), '"', first.size()) == nullptr)
        ahead = reader.handedOut();
    std::uint64_t consumed = 0;
    Buffer probe;
    const auto nextAhead = [&](Work& work) {
        work.text.clear();
        const std::uint64_t start = *ahead;
        const std::uint64_t read = (start + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
        const std::uint64_t last = read + kBlockBytes;  // where the block's read ends
        if (last < *reader.size()) {
            const std::size_t got = reader.readAt(last - kAheadProbe, kAheadProbe, probe);
            const std::size_t newline = probe.view().substr(0, got).rfind('\n');
            if (got == kAheadProbe && newline != std::string_view::npos) {
                const std::uint64_t end = last - kAheadProbe + newline + 1;
                work.at = start;
                work.span = std::size_t(end - start);
                ahead = end;
                return true;
            }
        }
        reader.skipTo(start);
        ahead.reset();
        return false;
    };
    for (;;) {
        // A quiet input has every block under way written before more is
        // read, however few.
        bool flush = false;
        while (more && !flush && !longUnderWay && underWay.size() < window) {
            std::unique_ptr<Work> work;
            if (spare.empty()) {
                work = std::make_unique<Work>();
            } else {
                work = std::move(spare.back());
                spare.pop_back();
            }
            work->headerIndex.reset();
            work->prelude = 0;
            work->at.reset();
            if (!first.empty()) {
                work->text = std::move(first);
                first.clear();
                if (layout.headerLine != 0) work->headerIndex = layout.headerRecord;
                work->prelude = layout.dataRecord;
            } else if (ahead && nextAhead(*work)) {
            } else {
                try {
                    more = reader.next(work->text, !underWay.empty());
                    flush = reader.quiet();
                } catch (const LongLine& what) {
                    more = false;
                    longLine = what;
                }
                if (!more || work->text.empty()) {
                    spare.push_back(std::move(work));
                    break;
                }
            }
            longUnderWay = work->isLong();
            pool.submit(*work);
            underWay.push_back(std::move(work));
        }
        if (underWay.empty()) {
            if (!more) break;
            continue;
        }

        do {
            Work& work = *underWay.front();
            pool.wait(work);
            if (work.missed) {
                // The blocks after it may start inside a record too.
                for (const std::unique_ptr<Work>& later : underWay) pool.wait(*later);
                reader.skipTo(*work.at);
                ahead.reset();
                more = true;
                longLine.reset();
                longUnderWay = false;
                for (; !underWay.empty(); underWay.pop_front())
                    spare.push_back(std::move(underWay.front()));
                break;
            }
            if (work.failure) std::rethrow_exception(work.failure);
            for (const LineFault& fault : work.faults)
                if (faults.size() < kKeptFaults)
                    faults.push_back(
                        placed(name, linesBefore + fault.line + 1, fault.column, fault.what));
            faultCount += work.faultCount;
            missing += work.missing;
            if (work.faultCount > 0 && !nanOnError) throw InputError(faults.front());
            if (work.moduleError) throw ModuleError(*work.moduleError);
            // The progress line goes with progress, before a message is printed.
            progress.beforeOutput();
            if (!mark.empty()) {
                output.write(mark);
                mark.clear();
            }
            output.write({work.out.data(), work.outSize});
            linesBefore += work.lines;
            rows += work.rows;
            if (work.at) consumed = *work.at + work.span;
            progress.show(rows, std::max<std::uint64_t>(consumed, reader.consumed()));
            if (work.isLong()) longUnderWay = false;
            work.releaseIfLong();
            spare.push_back(std::move(underWay.front()));
            underWay.pop_front();
        } while (flush && !underWay.empty());
    }
    if (longLine) throw tooLong(linesBefore + 1, *longLine);
    progress.finish(rows, faultCount);

    std::string report;
    if (missing > 0)
        report += "zorhost: " + name + ": " + counted(missing, "missing date") +
                  " written as NaN\n";
    if (faultCount > 0) {
        report += "zorhost: " + name + ": " + counted(faultCount, "bad value") +
                  " written as NaN; the first:\n";
        for (const std::string& fault : faults) report += "  " + fault + "\n";
    }
    std::fwrite(report.data(), 1, report.size(), stderr);
    return faultCount;
}

}  // namespace

std::size_t runCsv(const Module& module, const CsvJob& job, std::string& afterFailure) {
#if defined(__GLIBC__)
    // A block's matrices and texts, each under a few MiB, are made and freed
    // over and over on every thread. glibc would map each one afresh and
    // give it back (or trim it off the heap) when freed, so that its pages
    // fault in again each time, and with many threads the faults and
    // unmappings wait on each other; kept, the room is reused.
    mallopt(M_MMAP_THRESHOLD, kMallocKeptBytes);
    mallopt(M_TRIM_THRESHOLD, 2 * kMallocKeptBytes);
    // Each thread's heap grows by what a request lacks plus this, by
    // default 128 KiB: the first blocks then grow the heaps about a hundred
    // times, each growth a change to the process's mappings, which the
    // page faults of every other thread wait for. On 15 threads the first
    // 30 blocks took 1.9 ms each with the default, 1.1 ms with this, and
    // later ones 0.33 ms. The room is only address space until it is used.
    mallopt(M_TOP_PAD, kHeapGrowthBytes);
#endif
    const std::string name = inputName(job.input);
    InputReader reader(job.input);
    std::vector<KeptFile> kept;
    if (const auto input = reader.identity()) kept.push_back({*input, "the input itself"});
    if (const auto moduleFile = identityOfPath(module.path()))
        kept.push_back({*moduleFile, "the module file"});
    ResultOutput output(job.output, kept);
    const bool toStandardOutput = job.output.empty() || job.output == "-";
    Progress progress(reader.size(), toStandardOutput && ::isatty(1) != 0);
    try {
        const std::size_t faults = convertAll(module, job, name, reader, output, progress);
        reader.checkReadAsItWas();
        output.commit();
        return faults;
    } catch (...) {
        if (output.keepsPartialOutput() && output.written() > 0)
            afterFailure = "zorhost: " + output.name() +
                           " is incomplete: it holds the rows before the failure";
        // A line cut short under the reader is no fault of the file's own.
        reader.checkUnchanged();
        throw;
    }
}

}  // namespace zorhost::cli
