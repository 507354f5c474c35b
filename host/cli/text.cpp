// text.cpp - echoing what the user wrote in messages.

#include "text.h"

namespace zorhost::cli {

namespace {

// Turns user text into pieces of messages. The echo is first cut to length, then walked one
// character at a time: malformed, control and invisible characters become hex escapes and the rest
// is copied. The cut and the column count both rest on this test, true for bytes 0x80 to 0xbf.
bool isContinuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The length of the well-formed UTF-8 character at the start of text, or 0
// when its bytes are not one (overlong forms and surrogates included).
std::size_t characterLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads the first byte unchecked, so text must not be empty; the loop in quoted ensures that.
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // After 0xe0 a second byte below 0xa0 would be overlong; after 0xed one above 0x9f would
        // encode a surrogate.
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    // The size test comes first, so a character cut off by the end gives 0 without reading past
    // it.
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!isContinuation(byte(i))) return 0;
    return length;
}

// Characters a reader cannot see: C1 controls and the byte-order mark.
bool isInvisible(std::string_view character) {
    return (character.size() == 2 && static_cast<unsigned char>(character[0]) == 0xc2 &&
            static_cast<unsigned char>(character[1]) < 0xa0) ||
           character == "\xef\xbb\xbf";
}

void appendEscaped(std::string& out, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
    }
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string_view shown = text;
    if (text.size() > kEchoBytes) {
        // With a three-byte character at offsets 39 to 41, text[40] is a continuation byte, so cut
        // drops to 39.
        std::size_t cut = kEchoBytes;
        while (cut > 0 && isContinuation(static_cast<unsigned char>(text[cut]))) --cut;
        shown = text.substr(0, cut);
    }
    std::string out = "'";
    for (std::size_t i = 0; i < shown.size();) {
        const std::size_t length = characterLength(shown.substr(i));
        // A malformed byte is taken alone, so the loop still advances and the next byte is tried
        // as a lead.
        const std::string_view character = shown.substr(i, length == 0 ? 1 : length);
        const auto byte = static_cast<unsigned char>(character[0]);
        if (length == 0 || byte < 0x20 || byte == 0x7f || isInvisible(character))
            appendEscaped(out, character);
        else
            out += character;
        i += character.size();
    }
    if (shown.size() == text.size()) return out + "'";
    return out + "...' (" + std::to_string(text.size()) + " bytes)";
}

std::size_t columnAfter(std::string_view before) {
    std::size_t column = 1;
    // Two characters in three bytes, one of them two bytes long, give column 3.
    for (const char c : before) column += !isContinuation(static_cast<unsigned char>(c));
    return column;
}

std::string counted(std::size_t count, std::string_view noun) {
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

}  // namespace zorhost::cli
