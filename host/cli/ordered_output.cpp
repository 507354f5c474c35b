// ordered_output.cpp - finished blocks out in the order of the input.

#include "ordered_output.h"

#include <algorithm>
#include <utility>

#include "conversion.h"
#include "text.h"

namespace zorhost::cli {

// Blocks must arrive in input order, since nothing here checks it and line numbers build on the
// lines of earlier blocks. A block that ends the job throws before any of its text goes out.
// Totals kept between calls feed the messages, the progress and the closing report.
OrderedOutput::OrderedOutput(std::string name, bool nanOnError, std::string mark,
                             ResultOutput& output, Progress& progress)
    : name_(std::move(name)),
      nanOnError_(nanOnError),
      mark_(std::move(mark)),
      output_(output),
      progress_(progress) {}

void OrderedOutput::write(const BlockWork& work, std::uint64_t consumed) {
    if (work.failure) std::rethrow_exception(work.failure);
    for (const LineFault& fault : work.faults)
        if (faults_.size() < kKeptFaults)
            faults_.push_back(placed(name_, lines_ + fault.line + 1, fault.column, fault.what));
    faultCount_ += work.faultCount;
    missing_ += work.missing;
    if (work.faultCount > 0 && !nanOnError_) throw InputError(faults_.front());
    if (work.moduleError) throw ModuleError(*work.moduleError);
    // The progress line goes with progress, before a message is printed.
    progress_.beforeOutput();
    if (!mark_.empty()) {
        output_.write(mark_);
        // Cleared so that later blocks don't repeat it.
        mark_.clear();
    }
    output_.write({work.out.data(), work.outSize});
    lines_ += work.lines;
    rows_ += work.rows;
    // A block without ahead leaves the earlier reach standing.
    if (work.ahead) readAhead_ = work.ahead->at + work.ahead->span;
    progress_.show(rows_, std::max(readAhead_, consumed));
}

std::string OrderedOutput::report() const {
    std::string report;
    if (missing_ > 0)
        report += "zorhost: " + name_ + ": " + counted(missing_, "missing date") +
                  " written as NaN\n";
    if (faultCount_ > 0) {
        report += "zorhost: " + name_ + ": " + counted(faultCount_, "bad value") +
                  " written as NaN; the first:\n";
        // Lists at most kKeptFaults entries, though the count above covers them all.
        for (const std::string& fault : faults_) report += "  " + fault + "\n";
    }
    return report;
}

}  // namespace zorhost::cli
