// record.h - what a CSV record and its fields are, RFC 4180, in one place.
//
// A record is a line, or several when a quoted field holds a line break: a
// newline ends a record only where the quotes before it on the record are
// even in number. Its line end is LF or CRLF, or at the very end of the
// text a CR alone (a CRLF cut short). A field is text up to the next
// delimiter, or a quoted field: a quote, any bytes (delimiters and line
// breaks included) with a quote written twice, and the closing quote.
// Spaces and tabs around a field are not part of it; with the delimiter
// kWhitespace, a run of them parts the fields and those at either end of
// the record are passed over.
//
//   2000,"1",1                 three fields: 2000, 1, 1
//   "say ""hi""", "a,b"        say "hi"   a,b
//   "two\nlines",2000,1,1      one record of two lines, four fields
//
// A quote inside an unquoted field, text after a closing quote and a quote
// that is never closed are errors, never guessed at, so that a record ends
// where the count of its quotes says.
//
// The dialect is data: the delimiter, the quote and the comment mark. In a
// dialect without a quote every line is a record: the text's lines are its
// records.
//
// RecordReader is the definition, a small state machine; the functions
// after it find record ends faster, by memchr and the parity of quotes, and
// fuzz/csv_records_fuzzer.cpp holds them to it.
#ifndef ZORHOST_CLI_RECORD_H
#define ZORHOST_CLI_RECORD_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zorhost::cli {

// The delimiter that stands for runs of spaces and tabs.
inline constexpr char kWhitespace = ' ';

// The delimiter is neither the quote nor a line end's byte.
struct Dialect {
    char delimiter = ',';  // kWhitespace: runs of spaces and tabs
    char quote = '"';      // 0: none, and every line is a record
    char comment = 0;      // the mark that starts a comment record (isComment); 0: none

    // A space, or a tab where the tab is not the delimiter.
    bool isBlank(char c) const { return c == ' ' || (c == '\t' && delimiter != '\t'); }
};

enum class FieldError : std::uint8_t { none, quoteInField, textAfterQuote, unclosedQuote };

// What a FieldError says, for a message.
std::string_view describe(FieldError error);

struct Field {
    std::string_view text;  // between the quotes of a quoted field, quotes doubled as written
    const char* start;      // the first byte of the field, its opening quote if it has one
    bool quoted;
};

// The text of a field as it reads: a quoted field's doubled quotes made one.
std::string unquoted(const Field& field);

// One record: its fields in turn, and where it ends. Reads only the bytes
// of the record (and of its line end) and holds nothing of its own.
//
// The states: at the start of a field (blanks passed over); in a quoted
// field, where at a quote the next byte says whether it is written twice
// or closes the field; after the closing quote (blanks, then the delimiter
// or the line end); in an unquoted field; ended; and failed, where only the
// parity of the quotes is kept, to find the line end. The quotes are odd
// in number only in a quoted field (or, failed, as they count), and a
// newline ends the record in every other state.
class RecordReader {
public:
    // The record that starts at pos in text.
    RecordReader(std::string_view text, std::size_t pos, const Dialect& dialect)
        : text_(text.data()),
          recordStart_(text.data() + pos),
          p_(recordStart_),
          last_(text.data() + text.size()),
          dialect_(dialect),
          bounded_(false) {}
    // A record already taken from its text without its line end: every byte
    // is the record's, newlines and a CR at its end included.
    RecordReader(std::string_view record, const Dialect& dialect)
        : text_(record.data()),
          recordStart_(record.data()),
          p_(record.data()),
          last_(record.data() + record.size()),
          dialect_(dialect),
          bounded_(true) {}

    // The next field into field; false after the last one, or at an error.
    bool next(Field& field);

    FieldError error() const { return error_; }
    const char* errorAt() const { return errorAt_; }

    // Where the record ends, its fields read to the end first if they have
    // not been: past its line end (the text's size when the text ends
    // first), the record without it, and the line end itself.
    std::size_t end();
    std::string_view record();
    std::string_view ending();
    // Whether a newline outside quotes ended it: a record that more text
    // after it cannot change. (A text that ends inside quotes with a
    // newline gives that newline as the line end, and the record is not
    // whole.)
    bool whole();

private:
    // Where it rests between fields.
    enum class State : std::uint8_t { fieldStart, failed, ended };

    // How many bytes the line end at p takes, 0 for none (always for a
    // record taken from its text).
    std::size_t lineEndAt(const char* p) const;
    template <bool bounded>
    bool nextField(Field& field);
    bool fail(FieldError error, const char* at, const char* scanFrom, bool odd);
    void endAt(const char* lineEnd);
    void finish();

    const char* text_;        // the text's first byte
    const char* recordStart_;
    const char* p_;
    const char* last_;
    Dialect dialect_;
    bool bounded_;            // the record was taken from its text: no line end in it
    State state_ = State::fieldStart;
    FieldError error_ = FieldError::none;
    const char* errorAt_ = nullptr;
    bool oddQuotes_ = false;  // failed: the parity of the quotes so far
    const char* contentEnd_ = nullptr;  // ended: where the line end starts
    const char* recordEnd_ = nullptr;   // ended: past the line end
    bool whole_ = false;
};

// Fast paths, equal to RecordReader's end, record and ending.

// Whether the bytes from first to last hold an odd number of quotes: a
// parity alone, which compilers make a loop of whole vectors.
inline bool oddQuotes(const char* first, const char* last, char quote = '"') {
    unsigned char odd = 0;
    for (const char* p = first; p != last; ++p) odd ^= static_cast<unsigned char>(*p == quote);
    return odd != 0;
}

// Past the newline that ends the record starting at pos in text, or npos
// when the text ends first (inside quotes, too).
inline std::size_t recordEnd(std::string_view text, std::size_t pos, char quote = '"') {
    const char* p = text.data() + pos;
    const char* const last = text.data() + text.size();
    bool inQuotes = false;
    for (;;) {
        const void* found = std::memchr(p, '\n', std::size_t(last - p));
        const char* const newline = static_cast<const char*>(found);
        const char* const end = newline != nullptr ? newline : last;
        if (quote != 0) inQuotes ^= oddQuotes(p, end, quote);
        if (newline == nullptr) return std::string_view::npos;
        if (!inQuotes) return std::size_t(newline - text.data()) + 1;
        p = newline + 1;
    }
}

// Past the end of the record starting at pos: its newline, or the text's end.
inline std::size_t endOfRecord(std::string_view text, std::size_t pos, char quote = '"') {
    return std::min(recordEnd(text, pos, quote), text.size());
}

// The line end of the bytes of a record, line end and all, that end at
// the text's end or not.
inline std::size_t lineEndSize(std::string_view record, bool atTextEnd) {
    if (!record.empty() && record.back() == '\n')
        return record.size() >= 2 && record[record.size() - 2] == '\r' ? 2 : 1;
    return atTextEnd && !record.empty() && record.back() == '\r' ? 1 : 0;
}

// The record at pos without its line end, which ending gets ("" after the
// last record when the text ends without one); pos moves past it.
inline std::string_view takeRecord(std::string_view text, std::size_t& pos,
                                   std::string_view& ending, char quote = '"') {
    const std::size_t end = endOfRecord(text, pos, quote);
    std::string_view record = text.substr(pos, end - pos);
    pos = end;
    const std::size_t endSize = lineEndSize(record, end == text.size());
    ending = record.substr(record.size() - endSize);
    record.remove_suffix(endSize);
    return record;
}

// The same, the line end passed over.
inline std::string_view nextRecord(std::string_view text, std::size_t& pos) {
    std::string_view ending;
    return takeRecord(text, pos, ending);
}

// The line at pos without its line end, pos moved past it (one further
// than the text's end after a last line without a newline): the record of
// a dialect without a quote, in the fewest steps, for the loops over a
// block's lines.
[[gnu::always_inline]] inline std::string_view takeLine(std::string_view text, std::size_t& pos) {
    const std::size_t newline = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, newline - pos);
    pos = newline + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The whole lines at the start of text, up to most of them (a last line
// without its newline counts too), where they end, and whether a quote is
// among them: the records of a dialect without a quote, counted a word at
// a time, and a quote looked for in the same pass.
struct Lines {
    std::size_t count;
    std::size_t end;
    bool quote = false;
};
Lines firstLines(std::string_view text, std::size_t most);

namespace detail {
// The newlines in the size bytes at p, a multiple of 8 up to 2040, counted
// in words of eight: firstLines's count on targets without SSE2 or NEON,
// here for the tests to check it on every target.
std::size_t newlinesInWords(const char* p, std::size_t size);
// firstLines, 32 bytes at a time where wide and the CPU has AVX2, and 16
// (or a word) otherwise; wide is only asked of a CPU that has AVX2.
Lines firstLinesWith(std::string_view text, std::size_t most, bool wide);
}  // namespace detail

// Where the whole records of a text end, found a part at a time as the
// text grows: at the last newline after which the quotes are as many as at
// the end of the text, odd or even, as the quotes before it say. The text
// from the scan's start on starts with a record.
struct RecordScan {
    std::size_t scanned = 0;  // bytes looked at
    std::size_t whole = 0;    // past the last record that ended; where the scan began for none
    bool inQuotes = false;    // at the end of what was looked at

    void advance(std::string_view text);
};

// A record of spaces and tabs alone, where a tab is not the delimiter: a
// tab-delimited line of tabs is a record of empty fields. Inline, as the
// loops over a block's lines ask it of every line.
inline bool isBlankRecord(std::string_view record, const Dialect& dialect) {
    return std::all_of(record.begin(), record.end(), [&](char c) { return dialect.isBlank(c); });
}
// A record passed over as a comment: its first byte that is not a space
// or a tab is the dialect's comment mark.
inline bool isComment(std::string_view record, const Dialect& dialect) {
    if (dialect.comment == 0) return false;
    const std::size_t at = record.find_first_not_of(" \t");
    return at != std::string_view::npos && record[at] == dialect.comment;
}

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_RECORD_H
