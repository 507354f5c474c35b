// conversion.cpp - a block's dates through the module.

#include "conversion.h"

#include "zor_host.h"

namespace zorhost::cli {

// The result goes in an array made here without zeros: the host hands it to
// the module's kwCreateDoubleMatrix.
const double* convertDate(const Module& module, const Block& block, std::size_t d,
                          kw::Array& result, kw::CreationLog& created,
                          std::optional<std::string>& moduleError) {
    const kw::Array own = dateMatrix(block, d);
    const kwHandle* argument = own ? own.get() : block.matrix.get();
    result = kw::makeUnsetDouble(static_cast<int>(block.lines), 1);
    kwHandle* slot = nullptr;
    {
        const kw::ResultReuse reuse(result.get());
        moduleError = zor::invoke(module.entry(), 1, &slot, 1, &argument);
    }
    if (moduleError) return nullptr;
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

}  // namespace zorhost::cli
