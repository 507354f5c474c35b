// block_work.h - parsing a block: its records read a part at a time into
// matrices, each date of a part converted (conversion.h, or what a test puts
// in its place), and the values formatted after what the block's output
// holds. A block is whole records of the file; it knows nothing of the
// blocks around it but where the header and the first data record are.
#ifndef ZORHOST_CLI_BLOCK_WORK_H
#define ZORHOST_CLI_BLOCK_WORK_H

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "blocks.h"
#include "buffer.h"
#include "csv.h"
#include "kw_host.h"

namespace zorhost::cli {

// A block past this holds a line longer than a block.
inline constexpr std::size_t kLongBlockBytes = 2 * kBlockBytes;
// Most lines one module call takes: a block of short or blank lines is
// converted a part at a time, so that its matrix stays small.
inline constexpr std::size_t kCallLines = 32768;

// One block on its way through: its text in, its output text out.
struct BlockWork {
    Buffer text;
    std::optional<std::size_t> headerIndex;  // the header's record
    std::size_t prelude = 0;                 // records before the first data record
    // A block read ahead, by the worker; missed when it is not what reading
    // in order would have given.
    std::optional<AheadPlace> ahead;
    bool missed = false;
    Buffer out;
    std::size_t outSize = 0;
    std::size_t lines = 0;    // of text
    std::size_t records = 0;
    std::size_t rows = 0;     // values written
    std::size_t faultCount = 0;
    std::vector<LineFault> faults;  // the first kKeptFaults, lines from 0 in the block
    std::size_t missing = 0;        // dates with a value missing
    std::optional<std::string> moduleError;
    std::exception_ptr failure;
    std::atomic<bool> done = false;

    // Everything the block gave forgotten, before it is worked on again.
    void clearResults();
    bool isLong() const { return text.size() > kLongBlockBytes; }
    // A long block's room goes back at once rather than waiting for reuse.
    void releaseIfLong();
};

// What every block of a job is read and written by.
struct BlockFormat {
    const Layout& layout;
    bool nanOnError;
    bool append;     // each record as it came with its values as last fields
    char delimiter;  // between the values, and before them with append
    const std::vector<std::string>& names;  // of the fields added, for the header with append
};

// Converting date d of a part: as convertDate (conversion.h).
using ConvertDate = std::function<const double*(const Block& block, std::size_t d,
                                                kw::Array& result, kw::CreationLog& created,
                                                std::optional<std::string>& moduleError)>;

// The first records of text, at most kCallLines of them: counted a word at
// a time where no quote can hold a line break, else walked. lines gets
// their lines of text, and whether a quote is among them, when they were
// counted.
std::string_view firstRecords(std::string_view text, std::optional<Lines>& lines);

// Parses, converts and formats work.text, a part at a time, into work's
// results (cleared before). Stops at the first bad value without
// nanOnError, and at a module's error.
void parseBlock(BlockWork& work, const BlockFormat& format, const ConvertDate& convert);

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_BLOCK_WORK_H
