// fields.h - the records and fields of CSV text, RFC 4180.
//
// A record is a line, or several when a quoted field holds a line break: a
// newline ends a record only where the quotes before it on the record are
// even in number. A field is text up to the next delimiter, or a quoted
// field: a quote, any bytes (delimiters and line breaks included) with a
// quote written twice, and the closing quote. Spaces and tabs around a
// field are not part of it; with the delimiter kWhitespace, a run of them
// parts the fields and those at either end of the record are passed over.
//
//   2000,"1",1                 three fields: 2000, 1, 1
//   "say ""hi""", "a,b"        say "hi"   a,b
//   "two\nlines",2000,1,1      one record of two lines, four fields
//
// A quote inside an unquoted field, text after a closing quote and a quote
// that is never closed are errors, never guessed at, so that a record ends
// where the count of its quotes says.
#ifndef ZORHOST_CLI_FIELDS_H
#define ZORHOST_CLI_FIELDS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zorhost::cli {

// The delimiter that stands for runs of spaces and tabs.
inline constexpr char kWhitespace = ' ';

// Whether the bytes from first to last hold an odd number of quotes: a
// parity alone, which compilers make a loop of whole vectors.
inline bool oddQuotes(const char* first, const char* last) {
    unsigned char odd = 0;
    for (const char* p = first; p != last; ++p) odd ^= static_cast<unsigned char>(*p == '"');
    return odd != 0;
}

// Past the newline that ends the record starting at pos in text, or npos
// when the text ends first (inside quotes, too).
inline std::size_t recordEnd(std::string_view text, std::size_t pos) {
    const char* p = text.data() + pos;
    const char* const last = text.data() + text.size();
    bool inQuotes = false;
    for (;;) {
        const void* found = std::memchr(p, '\n', std::size_t(last - p));
        const char* const newline = static_cast<const char*>(found);
        const char* const end = newline != nullptr ? newline : last;
        inQuotes ^= oddQuotes(p, end);
        if (newline == nullptr) return std::string_view::npos;
        if (!inQuotes) return std::size_t(newline - text.data()) + 1;
        p = newline + 1;
    }
}

// Past the end of the record starting at pos: its newline, or the text's end.
inline std::size_t endOfRecord(std::string_view text, std::size_t pos) {
    return std::min(recordEnd(text, pos), text.size());
}

// The record at pos without its line end (LF or CRLF, or at the very end
// of the text a CR alone, a CRLF cut short), which ending gets ("" after
// the last record when the text ends without one); pos moves past it.
inline std::string_view takeRecord(std::string_view text, std::size_t& pos,
                                   std::string_view& ending) {
    const std::size_t end = endOfRecord(text, pos);
    std::string_view record = text.substr(pos, end - pos);
    pos = end;
    ending = {};
    if (!record.empty() && record.back() == '\n') {
        const bool crlf = record.size() >= 2 && record[record.size() - 2] == '\r';
        ending = record.substr(record.size() - (crlf ? 2 : 1));
        record.remove_suffix(ending.size());
    } else if (end == text.size() && !record.empty() && record.back() == '\r') {
        ending = record.substr(record.size() - 1);
        record.remove_suffix(1);
    }
    return record;
}

enum class FieldError : std::uint8_t { none, quoteInField, textAfterQuote, unclosedQuote };

// What a FieldError says, for a message.
std::string_view describe(FieldError error);

struct Field {
    std::string_view text;  // between the quotes of a quoted field, quotes doubled as written
    const char* start;      // the first byte of the field, its opening quote if it has one
    bool quoted;
};

// The fields of one record in turn. Reads only the record's bytes and holds
// nothing of its own.
class FieldSplitter {
public:
    FieldSplitter(std::string_view record, char delimiter);

    // The next field into field; false after the last one, or at an error.
    bool next(Field& field);

    FieldError error() const { return error_; }
    const char* errorAt() const { return errorAt_; }

private:
    bool isBlank(char c) const { return c == ' ' || (c == '\t' && delimiter_ != '\t'); }
    bool fail(FieldError error, const char* at);

    const char* p_;
    const char* last_;
    char delimiter_;
    bool done_ = false;
    FieldError error_ = FieldError::none;
    const char* errorAt_ = nullptr;
};

// The text of a field as it reads: a quoted field's doubled quotes made one.
std::string unquoted(const Field& field);

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_FIELDS_H
