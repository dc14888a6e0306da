#pragma once
// The number conversion of the workers' command lines.

#include <cstdint>

namespace vorn::workers {

// Decimal: leading blanks and a sign, digits up to the first other character; no digits give 0.
// Values beyond the 64-bit range stay at the last one that fits.
std::int64_t decimalArgument(const char* text);

}  // namespace vorn::workers
