// whole_csv.cpp - a CSV text read whole, as the program reads it a block
// at a time.

#include "whole_csv.h"

#include "csv.h"

namespace zorhost::cli {

kw::Array parseCsv(std::string_view text, std::string_view name, const CsvOptions& options) {
    text = withoutByteOrderMark(text);
    const Layout layout = *findLayout(text, true, name, options);
    if (layout.firstDataLine == 0) return kw::makeDouble(0, 3);
    const Block block = readBlock(text, layout, layout.dataRecord, options.nanOnError);
    if (block.faultCount > 0 && !options.nanOnError) {
        const LineFault& fault = block.faults.front();
        throw InputError(placed(name, fault.line + 1, fault.column, fault.what));
    }

    const std::size_t rows = block.lines - block.skipped.size();
    // Starts unset, so the loop below must write every element.
    kw::Array matrix = kw::makeUnsetDouble(static_cast<int>(rows), static_cast<int>(block.width));
    const double* from = kwGetPr(block.matrix.get());
    double* to = kwGetPr(matrix.get());
    std::size_t row = 0;
    // One forward pass needs the skipped lines ascending and without repeats; an entry already
    // passed would hold the cursor there.
    auto skip = block.skipped.begin();
    for (std::size_t line = 0; line < block.lines; ++line) {
        if (skip != block.skipped.end() && *skip == line) {
            ++skip;
            continue;
        }
        for (std::size_t c = 0; c < block.width; ++c)
            to[row + c * rows] = from[line + c * block.lines];
        ++row;
    }
    return matrix;
}

}  // namespace zorhost::cli
