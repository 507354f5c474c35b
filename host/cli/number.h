// number.h - reading numbers and ISO 8601 dates from text.
//
//   number   -5  2.5  +1e3  -2.5E-3  .5  5.  NaN  Inf  -Inf
//   date     2000-01-01  2000-01-01T12:00:00  2000-01-01 12:00  2000-01-01T12:00:00.25
//
// Both read the same whatever the locale.
#ifndef ZORHOST_CLI_NUMBER_H
#define ZORHOST_CLI_NUMBER_H

#include <optional>
#include <string_view>

namespace zorhost::cli {

enum class NumberStatus { ok, notANumber, outOfRange };

// One number, the whole of text: an optional sign, then decimal digits with
// an optional point and exponent, or Inf or NaN in any letter case. The
// value is the nearest binary64. A decimal whose value lies beyond the
// finite doubles, or is not zero but nearer zero than the smallest
// subnormal, is outOfRange: Inf and 0 have literals of their own.
NumberStatus readNumber(std::string_view text, double& value);

// The value when readNumber gives ok; nullopt otherwise.
std::optional<double> parseNumber(std::string_view text);

// The quick case of readNumber: an optional sign, at most 15 digits and an
// optional point, no exponent; such a decimal is an exact integer divided by
// an exact power of ten, so one division rounds it correctly. Reads from
// first up to last and gives where it stopped, or null when the text there
// does not start that way; whether the number ends there is the caller's to
// check. Bytes up to readable (at least last) may be loaded, though only
// those before last count, and the byte at last (if below readable) must
// not be a digit.
const char* readShortDecimal(const char* first, const char* last, const char* readable,
                             double& value);

enum class DateStatus { ok, notADate, noSuchDate };

// A date, YYYY-MM-DD, optionally followed by T or a space and a time,
// hh:mm, hh:mm:ss or hh:mm:ss.fff (any number of fraction digits), the whole
// of text. fields gets year, month, day, hour, minute, second (the time 0
// without one); hasTime says whether there was one. A date or time that does
// not exist (2001-02-29, 24:00) is noSuchDate.
DateStatus readDate(std::string_view text, double fields[6], bool& hasTime);

// Whether text starts the way a date does: four digits and a hyphen.
bool looksLikeDate(std::string_view text);

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_NUMBER_H
