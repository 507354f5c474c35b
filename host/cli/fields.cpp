// fields.cpp - splitting a CSV record into its fields.
//
// The splitter is a small state machine over the record's bytes: at the
// start of a field (blanks passed over), inside an unquoted field, inside a
// quoted one (where a quote either doubles or closes), and after a closing
// quote (blanks, then a delimiter or the record's end). A field costs
// about its length, and nothing is copied.

#include "fields.h"

namespace zorhost::cli {

std::string_view describe(FieldError error) {
    switch (error) {
        case FieldError::quoteInField:
            return "a quote inside a field that does not start with one (quote the whole field "
                   "and write the quote twice)";
        case FieldError::textAfterQuote:
            return "text after the closing quote of a field";
        case FieldError::unclosedQuote:
            return "a quoted field without its closing quote";
        case FieldError::none: break;
    }
    return "no error";
}

FieldSplitter::FieldSplitter(std::string_view record, char delimiter)
    : p_(record.data()), last_(record.data() + record.size()), delimiter_(delimiter) {
    if (delimiter_ != kWhitespace) return;
    while (p_ != last_ && isBlank(*p_)) ++p_;
    while (last_ != p_ && isBlank(last_[-1])) --last_;
}

bool FieldSplitter::fail(FieldError error, const char* at) {
    error_ = error;
    errorAt_ = at;
    done_ = true;
    return false;
}

bool FieldSplitter::next(Field& field) {
    if (done_) return false;
    const bool whitespace = delimiter_ == kWhitespace;
    const char* p = p_;
    while (p != last_ && isBlank(*p)) ++p;
    field.start = p;
    const char* after = nullptr;  // the delimiter, the first blank of a run, or last_
    if (p != last_ && *p == '"') {
        // Fields are short: a loop is quicker than a call.
        const char* q = p + 1;
        for (;; q += 2) {
            while (q != last_ && *q != '"') ++q;
            if (q == last_) return fail(FieldError::unclosedQuote, p);
            if (q + 1 == last_ || q[1] != '"') break;
        }
        field.text = {p + 1, std::size_t(q - p - 1)};
        field.quoted = true;
        after = q + 1;
        if (!whitespace)
            while (after != last_ && isBlank(*after)) ++after;
        if (after != last_ && (whitespace ? !isBlank(*after) : *after != delimiter_))
            return fail(FieldError::textAfterQuote, after);
    } else {
        after = p;
        if (whitespace)
            while (after != last_ && !isBlank(*after) && *after != '"') ++after;
        else
            while (after != last_ && *after != delimiter_ && *after != '"') ++after;
        if (after != last_ && *after == '"') return fail(FieldError::quoteInField, after);
        const char* end = after;
        while (end != p && isBlank(end[-1])) --end;
        field.text = {p, std::size_t(end - p)};
        field.quoted = false;
    }
    if (after == last_) {
        done_ = true;
        return true;
    }
    p_ = after + 1;
    if (whitespace)
        while (p_ != last_ && isBlank(*p_)) ++p_;
    return true;
}

std::string unquoted(const Field& field) {
    std::string text;
    text.reserve(field.text.size());
    for (std::size_t i = 0; i < field.text.size(); ++i) {
        text += field.text[i];
        if (field.quoted && field.text[i] == '"') ++i;
    }
    return text;
}

}  // namespace zorhost::cli
