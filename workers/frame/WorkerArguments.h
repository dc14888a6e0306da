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

// The number of a numeric argument that the worker takes only from `low` to `high`: a malformed
// one is refused as above, one outside with `ERROR: Invalid <what> "<text>". Expected <expected>.`
// and exit code 1. Cut to the worker's width, it would run what nobody typed.
std::int64_t rangedArgument(const char* text, const char* what, std::int64_t low, std::int64_t high,
                            const char* expected);
// A number the worker does not take, refused with what was typed and what it takes; exit code 1.
[[noreturn]] void refuseArgument(const char* text, const char* what, const char* expected);

}  // namespace vorn::workers
