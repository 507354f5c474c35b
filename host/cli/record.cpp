// record.cpp - the record state machine, and the counts and scans that
// find records faster.
//
// The machine takes a field a call: each state reads a run of bytes with a
// loop of its own, so that a field costs about its length, and nothing is
// copied. Fields are short: a loop is quicker than a call to memchr.

#include "record.h"

#include "scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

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

std::string unquoted(const Field& field) {
    std::string text;
    text.reserve(field.text.size());
    for (std::size_t i = 0; i < field.text.size(); ++i) {
        text += field.text[i];
        if (field.quoted && field.text[i] == '"') ++i;
    }
    return text;
}

std::size_t RecordReader::lineEndAt(const char* p) const {
    if (bounded_ || p == last_) return 0;
    if (*p == '\n') return 1;
    if (*p != '\r') return 0;
    if (p + 1 == last_) return 1;  // a CRLF cut short by the text's end
    return p[1] == '\n' ? 2 : 0;
}

bool RecordReader::fail(FieldError error, const char* at, const char* scanFrom, bool odd) {
    error_ = error;
    errorAt_ = at;
    state_ = State::failed;
    p_ = scanFrom;
    oddQuotes_ = odd;
    return false;
}

void RecordReader::endAt(const char* lineEnd) {
    contentEnd_ = lineEnd;
    recordEnd_ = lineEnd + lineEndAt(lineEnd);
    whole_ = recordEnd_ != lineEnd && recordEnd_[-1] == '\n';
    state_ = State::ended;
}

bool RecordReader::next(Field& field) {
    return bounded_ ? nextField<true>(field) : nextField<false>(field);
}

// A field a call, the states in the order they come: at the start of the
// field, then in a quoted field and after its closing quote, or in an
// unquoted one; then at the delimiter or the line end. The record's bytes
// are kept in locals, which a write to field cannot change; a record taken
// alone has no line end to look for.
template <bool bounded>
bool RecordReader::nextField(Field& field) {
    if (state_ != State::fieldStart) return false;
    const char delimiter = dialect_.delimiter;
    const bool whitespace = delimiter == kWhitespace;
    // No byte is -1: a dialect without a quote has none.
    const int quote = dialect_.quote != 0 ? static_cast<unsigned char>(dialect_.quote) : -1;
    const auto isQuote = [&](char c) { return static_cast<unsigned char>(c) == quote; };
    const auto isBlank = [&](char c) { return c == ' ' || (c == '\t' && delimiter != '\t'); };
    const char* const last = last_;
    const auto lineEnd = [&](const char* at) { return bounded ? 0 : lineEndAt(at); };

    // At the start of the field.
    const char* p = p_;
    while (p != last && isBlank(*p)) ++p;
    field.start = p;
    const char* after = nullptr;  // past the field: its delimiter, or where the record ends
    if (p != last && isQuote(*p)) {
        // In a quoted field, to the closing quote: at a quote, one after it
        // is a quote written twice, and anything else closes the field.
        const char* q = p + 1;
        for (;; q += 2) {
            while (q != last && !isQuote(*q)) ++q;
            if (q == last) return fail(FieldError::unclosedQuote, p, last, true);
            if (q + 1 == last || !isQuote(q[1])) break;
        }
        field.text = {p + 1, std::size_t(q - p - 1)};
        field.quoted = true;
        // After the closing quote: blanks, then the delimiter or the line end.
        after = q + 1;
        if (!whitespace)
            while (after != last && isBlank(*after)) ++after;
        if (after != last && lineEnd(after) == 0 &&
            (whitespace ? !isBlank(*after) : *after != delimiter))
            return fail(FieldError::textAfterQuote, after, after + 1, isQuote(*after));
    } else {
        // In an unquoted field, up to the delimiter (for kWhitespace, a
        // blank), a quote or the line end; a CR that does not end the line
        // is text.
        const auto stops = [&](char c) {
            return (whitespace ? isBlank(c) : c == delimiter) || isQuote(c) ||
                   (!bounded && (c == '\n' || c == '\r'));
        };
        after = p;
        for (;; ++after) {
            while (after != last && !stops(*after)) ++after;
            if (bounded || after == last || *after != '\r' || lineEnd(after) != 0) break;
        }
        if (after != last && isQuote(*after))
            return fail(FieldError::quoteInField, after, after + 1, true);
        const char* end = after;
        while (end != p && isBlank(end[-1])) --end;
        field.text = {p, std::size_t(end - p)};
        field.quoted = false;
    }

    // At the delimiter, or where the record ends.
    if (after == last || lineEnd(after) != 0) {
        endAt(after);
        return true;
    }
    p = after + 1;
    if (whitespace) {
        // Blanks at the record's end part no field from the next.
        while (p != last && isBlank(*p)) ++p;
        if (p == last || lineEnd(p) != 0) endAt(p);
    }
    p_ = p;
    return true;
}

void RecordReader::finish() {
    for (Field field{}; next(field);) {
    }
    if (state_ == State::ended) return;
    // Failed: the record ends at the first newline after which the quotes
    // are even in number, as they are on every record that reads.
    state_ = State::ended;
    recordEnd_ = last_;
    if (!bounded_) {
        bool odd = oddQuotes_;
        for (const char* p = p_;;) {
            const char* const newline =
                static_cast<const char*>(std::memchr(p, '\n', std::size_t(last_ - p)));
            if (dialect_.quote != 0) odd ^= oddQuotes(p, newline != nullptr ? newline : last_, dialect_.quote);
            if (newline == nullptr) break;
            if (!odd) {
                recordEnd_ = newline + 1;
                whole_ = true;
                break;
            }
            p = newline + 1;
        }
    }
    const std::string_view bytes(recordStart_, std::size_t(recordEnd_ - recordStart_));
    contentEnd_ = recordEnd_ - (bounded_ ? 0 : lineEndSize(bytes, recordEnd_ == last_));
}

std::size_t RecordReader::end() {
    finish();
    return std::size_t(recordEnd_ - text_);
}

std::string_view RecordReader::record() {
    finish();
    return {recordStart_, std::size_t(contentEnd_ - recordStart_)};
}

std::string_view RecordReader::ending() {
    finish();
    return {contentEnd_, std::size_t(recordEnd_ - contentEnd_)};
}

bool RecordReader::whole() {
    finish();
    return whole_;
}

// The counts and scans.

namespace detail {

std::size_t newlinesInWords(const char* p, std::size_t size) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7f;
    std::uint64_t counts = 0;
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        const std::uint64_t x = word ^ (kOnes * '\n');  // 0 where a newline is
        // The top bit of each byte: set where the byte is 0.
        counts += (~(((x & kLow7) + kLow7) | x | kLow7) >> 7);
    }
    // Pairs of bytes into sixteen bits (up to 510 each), then the four
    // pairs added in the top sixteen (up to 2040).
    constexpr std::uint64_t kEvenBytes = 0x00ff00ff00ff00ff;
    const std::uint64_t pairs = (counts & kEvenBytes) + ((counts >> 8) & kEvenBytes);
    return std::size_t((pairs * 0x0001000100010001) >> 48);
}

}  // namespace detail

namespace {

// Newlines are counted with a count a byte in each byte of a register, summed
// before a byte can wrap: at most kFold bytes at once, whole registers of
// it (on x86 a run that is 127 registers of 32 bytes, or 254 of 16, both
// widths of the one run). With vectors the
// quotes are looked for in the loads the count has made already; words of
// eight leave them to memchr.
#if defined(__SSE2__)
constexpr std::size_t kCountBytes = 16;
constexpr std::size_t kFold = 127 * 32;

std::size_t newlinesIn(const char* p, std::size_t size, bool& quote) {
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i quoteMark = _mm_set1_epi8('"');
    __m128i counts = _mm_setzero_si128();
    __m128i quotes = _mm_setzero_si128();
    for (std::size_t i = 0; i < size; i += kCountBytes) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(bytes, newline));  // -1 where a newline is
        quotes = _mm_or_si128(quotes, _mm_cmpeq_epi8(bytes, quoteMark));
    }
    quote = _mm_movemask_epi8(quotes) != 0;
    // Each half's eight counts added into its low 16 bits.
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    return std::size_t(_mm_cvtsi128_si32(sums)) + std::size_t(_mm_extract_epi16(sums, 4));
}

#if defined(ZORHOST_SCAN_AVX2)
constexpr std::size_t kWideCountBytes = 32;

// Half the loads and compares of the one above, for a size a multiple of 32.
ZORHOST_SCAN_AVX2_TARGET std::size_t newlinesInAvx2(const char* p, std::size_t size, bool& quote) {
    const __m256i newline = _mm256_set1_epi8('\n');
    const __m256i quoteMark = _mm256_set1_epi8('"');
    __m256i counts = _mm256_setzero_si256();
    __m256i quotes = _mm256_setzero_si256();
    for (std::size_t i = 0; i < size; i += kWideCountBytes) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        counts = _mm256_sub_epi8(counts, _mm256_cmpeq_epi8(bytes, newline));
        quotes = _mm256_or_si256(quotes, _mm256_cmpeq_epi8(bytes, quoteMark));
    }
    quote = _mm256_movemask_epi8(quotes) != 0;
    const __m256i sums = _mm256_sad_epu8(counts, _mm256_setzero_si256());
    return std::size_t(_mm256_extract_epi64(sums, 0)) + std::size_t(_mm256_extract_epi64(sums, 1)) +
           std::size_t(_mm256_extract_epi64(sums, 2)) + std::size_t(_mm256_extract_epi64(sums, 3));
}
#endif
#elif defined(__aarch64__) && defined(__ARM_NEON)
constexpr std::size_t kCountBytes = 16;
constexpr std::size_t kFold = 255 * kCountBytes;

std::size_t newlinesIn(const char* p, std::size_t size, bool& quote) {
    const uint8x16_t newline = vdupq_n_u8('\n');
    const uint8x16_t quoteMark = vdupq_n_u8('"');
    uint8x16_t counts = vdupq_n_u8(0);
    uint8x16_t quotes = vdupq_n_u8(0);
    for (std::size_t i = 0; i < size; i += kCountBytes) {
        const uint8x16_t bytes = vld1q_u8(reinterpret_cast<const std::uint8_t*>(p + i));
        counts = vsubq_u8(counts, vceqq_u8(bytes, newline));  // all ones where a newline is
        quotes = vorrq_u8(quotes, vceqq_u8(bytes, quoteMark));
    }
    quote = vmaxvq_u8(quotes) != 0;
    return vaddlvq_u8(counts);
}
#else
constexpr std::size_t kCountBytes = 8;
constexpr std::size_t kFold = 255 * kCountBytes;

std::size_t newlinesIn(const char* p, std::size_t size, bool& quote) {
    quote = std::memchr(p, '"', size) != nullptr;
    return detail::newlinesInWords(p, size);
}
#endif

}  // namespace

namespace detail {

Lines firstLinesWith(std::string_view text, std::size_t most, bool wide) {
    // The run of whole registers that would pass most, and the bytes after
    // the last, are counted again a byte at a time.
#if defined(ZORHOST_SCAN_AVX2)
    const std::size_t step = wide ? kWideCountBytes : kCountBytes;
#else
    static_cast<void>(wide);
    const std::size_t step = kCountBytes;
#endif
    const char* const p = text.data();
    std::size_t count = 0;
    std::size_t at = 0;
    bool quote = false;
    while (text.size() - at >= step) {
        const std::size_t size = std::min(kFold, (text.size() - at) / step * step);
        bool quoteHere = false;
#if defined(ZORHOST_SCAN_AVX2)
        const std::size_t found =
            wide ? newlinesInAvx2(p + at, size, quoteHere) : newlinesIn(p + at, size, quoteHere);
#else
        const std::size_t found = newlinesIn(p + at, size, quoteHere);
#endif
        if (count + found >= most) break;
        count += found;
        quote = quote || quoteHere;
        at += size;
    }
    for (; at < text.size(); ++at) {
        if (count == most) return {count, at, quote};
        if (p[at] == '\n') ++count;
        quote = quote || p[at] == '"';
    }
    // A last line without its newline.
    if (count < most && !text.empty() && text.back() != '\n') ++count;
    return {count, text.size(), quote};
}

}  // namespace detail

Lines firstLines(std::string_view text, std::size_t most) {
#if defined(ZORHOST_SCAN_AVX2)
    return detail::firstLinesWith(text, most, hasAvx2());
#else
    return detail::firstLinesWith(text, most, false);
#endif
}

void RecordScan::advance(std::string_view text) {
    const char* const first = text.data() + scanned;
    const char* const last = text.data() + text.size();
    const bool before = inQuotes;
    const bool quotes = std::memchr(first, '"', std::size_t(last - first)) != nullptr;
    if (quotes) inQuotes ^= oddQuotes(first, last);
    scanned = text.size();
    if (!before && !quotes) {
        const std::size_t newline = text.substr(std::size_t(first - text.data())).rfind('\n');
        if (newline != std::string_view::npos)
            whole = std::size_t(first - text.data()) + newline + 1;
        return;
    }
    // Back from the end, the quotes passed say whether a newline is
    // inside a quoted field; a record ends at most lines back.
    bool quotedHere = inQuotes;
    for (const char* p = last; p != first;) {
        const char c = *--p;
        if (c == '"') quotedHere = !quotedHere;
        else if (c == '\n' && !quotedHere) {
            whole = std::size_t(p - text.data()) + 1;
            return;
        }
    }
}

}  // namespace zorhost::cli
