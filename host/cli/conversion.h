// conversion.h - converting: one date of a block through the module, by one
// call of the one-matrix form, its result checked for one value a row.
#ifndef ZORHOST_CLI_CONVERSION_H
#define ZORHOST_CLI_CONVERSION_H

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "csv.h"
#include "kw_host.h"
#include "module.h"

namespace zorhost::cli {

// A host error the module raised; the message is the module's own.
class ModuleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The values of date d of block as the module gives them, one a row, in
// result or in an array the module made, which created records. Null when
// the module raised an error, which moduleError then holds. Throws
// std::runtime_error when the result is not one value a row.
const double* convertDate(const Module& module, const Block& block, std::size_t d,
                          kw::Array& result, kw::CreationLog& created,
                          std::optional<std::string>& moduleError);

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_CONVERSION_H
