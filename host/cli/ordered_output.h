// ordered_output.h - writing in order: each finished block's output text
// goes out after the blocks before it, its bad values and missing dates are
// counted, and its first fault or a module's error ends the job.
#ifndef ZORHOST_CLI_ORDERED_OUTPUT_H
#define ZORHOST_CLI_ORDERED_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "block_work.h"
#include "output_file.h"
#include "progress.h"

namespace zorhost::cli {

class OrderedOutput {
public:
    // name: the input's, for messages. mark: bytes that go out before the
    // first block (the input's byte-order mark, with append).
    OrderedOutput(std::string name, bool nanOnError, std::string mark, ResultOutput& output,
                  Progress& progress);

    // Writes the next block, done and not missed; consumed is how much of
    // the input has been read in order. Rethrows what the block's task
    // threw; throws InputError at its first bad value without nanOnError,
    // and ModuleError at a module's error.
    void write(const BlockWork& work, std::uint64_t consumed);

    // Lines of text written so far.
    std::uint64_t lines() const { return lines_; }
    std::uint64_t rows() const { return rows_; }
    std::size_t faultCount() const { return faultCount_; }
    // What the job says on standard error at its end: the missing dates,
    // and the bad values with the first of them.
    std::string report() const;

private:
    std::string name_;
    bool nanOnError_;
    std::string mark_;
    ResultOutput& output_;
    Progress& progress_;
    std::uint64_t lines_ = 0;
    std::uint64_t rows_ = 0;
    std::uint64_t readAhead_ = 0;  // how far the blocks read ahead reach
    std::size_t faultCount_ = 0;
    std::size_t missing_ = 0;
    std::vector<std::string> faults_;
};

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_ORDERED_OUTPUT_H
