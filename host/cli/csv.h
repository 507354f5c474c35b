// csv.h - a numeric CSV file as one host matrix: a date per line, a field
// per column.
//
// Fields are apart by commas and may have spaces or tabs around them; lines
// end in LF or CRLF, and blank lines do not count. Every field is a number as
// a host literal writes one, and every line has as many fields as the first.
#ifndef ZORHOST_CLI_CSV_H
#define ZORHOST_CLI_CSV_H

#include <stdexcept>
#include <string>
#include <string_view>

#include "kw_host.h"

namespace zorhost::cli {

// A file that cannot be read, or text that is not such a CSV. The message
// starts with the file's name, and with the line and column where the text
// goes wrong.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How messages name the file at path; "-" is standard input.
std::string inputName(const std::string& path);

// The whole content of the file at path, or of standard input for "-".
std::string readInput(const std::string& path);

// The lines x fields double matrix of text; without a data line, 0 x 3.
// name is the file's name for messages.
kw::Array parseCsv(std::string_view text, std::string_view name);

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_CSV_H
