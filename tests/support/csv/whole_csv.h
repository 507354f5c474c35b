// whole_csv.h - the whole of a CSV text as one matrix, for the tests and the
// fuzzers of zorhost's readers: the layout of its first records, then its
// records as one block, as the program reads each block.
#ifndef TEMBRAX_SUPPORT_CSV_WHOLE_CSV_H
#define TEMBRAX_SUPPORT_CSV_WHOLE_CSV_H

#include <string_view>

#include "kw_host.h"
#include "layout.h"

namespace zorhost::cli {

// The data records of text as one matrix, every date's values side by
// side; without a data record, 0 x 3. Throws InputError at the first bad
// value, unless options let bad values through.
kw::Array parseCsv(std::string_view text, std::string_view name, const CsvOptions& options = {});

}  // namespace zorhost::cli

#endif  // TEMBRAX_SUPPORT_CSV_WHOLE_CSV_H
