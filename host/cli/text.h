// text.h - how messages show what the user wrote: a field or an argument
// echoed short and escaped, the column an editor means, and counts with
// their nouns.
#ifndef ZORHOST_CLI_TEXT_H
#define ZORHOST_CLI_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace zorhost::cli {

// Most bytes of a text that a message echoes; a longer text is cut there and
// its length given.
inline constexpr std::size_t kEchoBytes = 40;

// text in single quotes for a message: control bytes, bytes that are not
// UTF-8, and the invisible byte-order mark written \xNN, so that a stray
// byte can neither cut the message short, hide in it, nor reach a terminal.
// Beyond kEchoBytes it is cut at a character's edge: 'abc...' (1048576 bytes).
std::string quoted(std::string_view text);

// The 1-based character position at which the end of before stands on its
// line: before is the line's text up to that point, and every UTF-8
// character in it counts one.
std::size_t columnAfter(std::string_view before);

// "1 field", "2 fields".
std::string counted(std::size_t count, std::string_view noun);

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_TEXT_H
