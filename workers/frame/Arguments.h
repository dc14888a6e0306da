#pragma once
// How every CPU worker reads a numeric argument.

#include <cctype>
#include <cstdint>

namespace vorn::workers {

// Decimal: leading blanks and a sign, digits up to the first other character; none gives 0. Digits
// beyond what 64 bits hold are read and dropped.
inline std::int64_t decimal(const char* text) {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    std::int64_t value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        if (value < (INT64_MAX - 9) / 10) value = value * 10 + (*text - '0');
    }
    return negative ? -value : value;
}

}  // namespace vorn::workers
