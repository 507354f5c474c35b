// literal.h - host literals: how an argument array is written on the
// command line.
//
//   number   -5  2.5  +1e3  -2.5E-3  NaN  Inf  -Inf      a 1 x 1 double
//   matrix   [2000 1 1; 2001 2 3]  [1,2,3]  []           rows x cols double
//   text     'abc'  'it''s'  ''                          1 x N text, '' is 0 x 0
//
// A matrix holds numbers only: rows end at ';', elements are apart by spaces
// and/or one comma, and every row has the same length.
#ifndef ZORHOST_CLI_LITERAL_H
#define ZORHOST_CLI_LITERAL_H

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kw_host.h"
#include "number.h"
#include "text.h"

namespace zorhost::cli {

class LiteralError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The array a literal stands for; spaces around it do not count. Throws
// LiteralError saying what is wrong.
kw::Array parseLiteral(std::string_view text);

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_LITERAL_H
