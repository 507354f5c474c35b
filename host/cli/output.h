// output.h - printing results so that they read back: every number in the
// shortest form that the literal parser turns into the same binary64, with
// NaN, Inf and -Inf spelt the way it reads them.
#ifndef ZORHOST_CLI_OUTPUT_H
#define ZORHOST_CLI_OUTPUT_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kw.h"

namespace zorhost::cli {

// Room formatNumber needs: the longest shortest double is 24 characters, and
// it may write up to 34 bytes of which it keeps fewer.
inline constexpr std::size_t kNumberChars = 48;

// Writes value at out, which has kNumberChars of room; gives the end.
char* formatNumber(double value, char* out);
std::string formatNumber(double value);

// Collects output in one large buffer and hands it to the stream a buffer
// at a time, so that ten million lines cost a few hundred writes.
class Printer {
public:
    explicit Printer(std::FILE* stream);

    void put(std::string_view text);
    void put(char c);
    void put(double value);
    // Passes on everything held so far; false once the stream has refused
    // anything.
    bool flush();

private:
    void makeRoom(std::size_t needed);

    std::FILE* stream_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    bool failed_ = false;
};

// The shape on a line of its own ("2x3"), then each row on a line, its
// values apart by single spaces. A double array.
void printMatrix(Printer& out, const kwHandle* array);

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_OUTPUT_H
