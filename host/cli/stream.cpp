// stream.cpp - a CSV of dates through a module, a block at a time: the
// stages wired together.
//
// The main thread reads blocks of whole lines (blocks.h) and writes
// finished blocks out in order (ordered_output.h); worker threads (pool.h)
// read the blocks read ahead, and parse, convert and format
// (block_work.h, conversion.h). Rows are independent in the one-matrix
// form, so one call a block gives what one call for the whole file would.
//
// Memory is bounded by the settings, not by the input: at most
// kBlocksPerThread blocks a thread, and kMostBlocksUnderWay in all, are
// under way, each about kBlockBytes of text with its matrix and output
// text, and beyond them at most one block that holds a line longer than a
// block (up to kLongestLine).

#include "stream.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "block_work.h"
#include "blocks.h"
#include "buffer.h"
#include "files.h"
#include "input.h"
#include "ordered_output.h"
#include "output_file.h"
#include "pool.h"
#include "progress.h"
#include "text.h"

namespace zorhost::cli {

namespace {

constexpr std::size_t kBlocksPerThread = 2;
// Most blocks under way whatever the threads, each up to a few times
// kLongBlockBytes with its output; no more threads than this are started,
// since more would have nothing to do.
constexpr std::size_t kMostBlocksUnderWay = 64;
constexpr std::string_view kResultName = "serial_day";  // the header of the added field
// Allocations up to this size are kept for reuse rather than given back.
constexpr int kMallocKeptBytes = 4 << 20;
// How much more than a request lacks each thread's heap grows by (below).
constexpr int kHeapGrowthBytes = 4 << 20;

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

// The message for a record longer than kLongestLine at line.
InputError longLineError(const std::string& name, std::size_t line, const LongLine& what) {
    std::string message = std::string("a line longer than ") + kLongestLineText;
    if (what.carriageReturns && line == 1)
        message = "no LF in the first " + std::string(kLongestLineText) +
                  ", but CRs: lines that end in CR alone (as on old Macs) are not read; "
                  "convert them first, e.g. tr '\\r' '\\n'";
    else if (what.inQuotes)
        message += " (a quote opens a field that is not closed before it)";
    return InputError(placed(name, line, 1, message));
}

// The first lines, up to the first data line, which fix the layout, read
// into first; nullopt for an input with no data line.
std::optional<Layout> readLayout(InputReader& reader, const CsvJob& job, const std::string& name,
                                 Buffer& first) {
    std::optional<Layout> found;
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
        throw longLineError(
            name, std::size_t(std::count(first.data(), first.data() + first.size(), '\n')) + 1,
            what);
    }
    return found;
}

// The job's blocks, read, converted and written in order; gives the count of
// bad lines let through as NaN.
std::size_t convertAll(const Module& module, const CsvJob& job, const std::string& name,
                       InputReader& reader, ResultOutput& output, Progress& progress) {
    Buffer first;
    const std::optional<Layout> found = readLayout(reader, job, name, first);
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

    const BlockFormat format{layout, job.options.nanOnError, job.append, outputDelimiter, names};
    const ConvertDate convert = [&](const Block& block, std::size_t d, kw::Array& result,
                                    kw::CreationLog& created,
                                    std::optional<std::string>& moduleError) {
        return convertDate(module, block, d, result, created, moduleError);
    };
    const auto task = [&](BlockWork& work) {
        work.clearResults();
        if (work.ahead) {
            // A block read ahead has no quote, or is read again in order.
            work.missed = !readAhead(reader, *work.ahead, work.text);
            if (!work.missed) parseBlock(work, format, convert);
            return;
        }
        parseBlock(work, format, convert);
    };

    const std::size_t threads = job.threads != 0 ? job.threads : usableCores();
    const std::size_t window =
        threads == 1 ? 1 : std::min(kBlocksPerThread * threads, kMostBlocksUnderWay);
    // The blocks outlive the pool, whose threads may hold them.
    std::deque<std::unique_ptr<BlockWork>> underWay;
    std::vector<std::unique_ptr<BlockWork>> spare;
    WorkerPool<BlockWork> pool(threads == 1 ? 0 : std::min(threads, window), task);

    // A regular file without quotes in its first block is read ahead.
    BlockSource source(reader, threads > 1 && std::memchr(first.data(), '"', first.size()) == nullptr);
    OrderedOutput ordered(name, job.options.nanOnError, std::move(mark), output, progress);
    bool more = true;
    bool longUnderWay = false;  // a block past kLongBlockBytes
    for (;;) {
        // A quiet input has every block under way written before more is
        // read, however few.
        bool flush = false;
        while (more && !flush && !longUnderWay && underWay.size() < window) {
            std::unique_ptr<BlockWork> work;
            if (spare.empty()) {
                work = std::make_unique<BlockWork>();
            } else {
                work = std::move(spare.back());
                spare.pop_back();
            }
            work->headerIndex.reset();
            work->prelude = 0;
            work->ahead.reset();
            if (!first.empty()) {
                work->text = std::move(first);
                first.clear();
                if (layout.headerLine != 0) work->headerIndex = layout.headerRecord;
                work->prelude = layout.dataRecord;
            } else {
                more = source.next(work->ahead, work->text, !underWay.empty());
                flush = source.quiet();
                if (!more || (!work->ahead && work->text.empty())) {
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
            BlockWork& work = *underWay.front();
            pool.wait(work);
            if (work.missed) {
                // The blocks after it may start inside a record too.
                for (const std::unique_ptr<BlockWork>& later : underWay) pool.wait(*later);
                source.resumeAt(work.ahead->at);
                more = true;
                longUnderWay = false;
                for (; !underWay.empty(); underWay.pop_front())
                    spare.push_back(std::move(underWay.front()));
                break;
            }
            ordered.write(work, reader.consumed());
            if (work.isLong()) longUnderWay = false;
            work.releaseIfLong();
            spare.push_back(std::move(underWay.front()));
            underWay.pop_front();
        } while (flush && !underWay.empty());
    }
    if (source.longLine()) throw longLineError(name, ordered.lines() + 1, *source.longLine());
    progress.finish(ordered.rows(), ordered.faultCount());

    const std::string report = ordered.report();
    std::fwrite(report.data(), 1, report.size(), stderr);
    return ordered.faultCount();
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
    Progress progress(reader.size(), isStandardOutput(job.output) && isTerminal(1));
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
