#pragma once
// The number conversion of the workers' command lines.

#include <cstdint>

namespace vorn::workers {

// Decimal: leading blanks and a sign, digits up to the first other character; no digits give 0.
// Values beyond the 64-bit range stay at the last one that fits.
std::int64_t decimalArgument(const char* text);

// Strict decimal: an optional sign and digits, with nothing but blanks before or after, within 64
// bits. False for anything else (an empty text, a word, "12abc", "1e2").
bool wholeNumber(const char* text, std::int64_t& value);

// The number of a numeric argument. A malformed one is refused before anything starts: the line
// `ERROR: Invalid <what> "<text>". Expected a whole number.` on standard output, and exit code 1.
std::int64_t numberArgument(const char* text, const char* what);
// That refusal.
[[noreturn]] void refuseNumber(const char* text, const char* what);

}  // namespace vorn::workers
