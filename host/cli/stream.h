// stream.h - a CSV of dates through a module in bounded memory: the file is
// read in blocks of whole lines (blocks.h), each block is parsed, converted
// by one module call a date and formatted (block_work.h, conversion.h) on a
// pool of worker threads (pool.h), and the results are written in the order
// of the input as soon as their block is done (ordered_output.h; a file
// named for them takes them all at once, when the job has succeeded).
#ifndef ZORHOST_CLI_STREAM_H
#define ZORHOST_CLI_STREAM_H

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "conversion.h"
#include "csv.h"
#include "module.h"

namespace zorhost::cli {

struct CsvJob {
    std::string input;   // a path; "-" is standard input
    std::string output;  // a path; empty or "-" is standard output
    CsvOptions options;
    bool append = false;    // each line with its serial day numbers added as its last fields
    std::vector<std::string> names;  // of the fields added; empty: after their dates
    std::size_t threads = 0;  // 0: one for each core this process may run on
};

// Runs the job with module. Gives the count of bad values, which only
// nanOnError lets through (written as NaN); their count and the first
// kKeptFaults of them are on standard error by then, and so is the count of
// dates with a value missing (NaN too). Throws InputError for an input that
// cannot be read, or changed while it was read, and for a bad line,
// OutputError for an output that cannot be written, ModuleError, and
// std::runtime_error when the module's result is not one value a line; an
// output file is then as it was, and where the output could not be taken
// back afterFailure gets the line that says so, for after the message.
std::size_t runCsv(const Module& module, const CsvJob& job, std::string& afterFailure);

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_STREAM_H
