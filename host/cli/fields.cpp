// fields.cpp - splitting a CSV record into its fields.
//
// The splitter is a small state machine over the record's bytes: at the
// start of a field (blanks passed over), inside an unquoted field, inside a
// quoted one (where a quote either doubles or closes), and after a closing
// quote (blanks, then a delimiter or the record's end). memchr finds the
// byte that changes the state, so a field costs about its length.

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
        const char* q = p + 1;
        for (;;) {
            const void* quote = std::memchr(q, '"', std::size_t(last_ - q));
            if (quote == nullptr) return fail(FieldError::unclosedQuote, p);
            q = static_cast<const char*>(quote);
            if (q + 1 == last_ || q[1] != '"') break;
            q += 2;
        }
        field.text = {p + 1, std::size_t(q - p - 1)};
        field.quoted = true;
        after = q + 1;
        if (!whitespace)
            while (after != last_ && isBlank(*after)) ++after;
        if (after != last_ && (whitespace ? !isBlank(*after) : *after != delimiter_))
            return fail(FieldError::textAfterQuote, after);
    } else {
        if (whitespace) {
            after = p;
            while (after != last_ && !isBlank(*after)) ++after;
        } else {
            const void* found = std::memchr(p, delimiter_, std::size_t(last_ - p));
            after = found != nullptr ? static_cast<const char*>(found) : last_;
        }
        if (const void* quote = std::memchr(p, '"', std::size_t(after - p)); quote != nullptr)
            return fail(FieldError::quoteInField, static_cast<const char*>(quote));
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
