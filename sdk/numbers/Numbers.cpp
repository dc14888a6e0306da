/*
 * Reads decimal text into range-checked numbers and tests doubles for wholeness or a place on a
 * grid. For integers, whole takes its grammar from wholeForm and then does its own
 * overflow-checked arithmetic, while real walks the grammar itself and leaves the conversion to
 * strtod. The readers answer nullopt both for a wrong spelling and for a value out of bounds.
 */
#include "sdk/numbers/Numbers.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace vorn::numbers {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

bool wholeForm(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), isDigit)) return false;
    if (text.size() > 1 && text.front() == '0') return false;
    return !(negative && text == "0");
}

std::optional<std::int64_t> whole(std::string_view text, std::int64_t low, std::int64_t high) {
    if (!wholeForm(text)) return std::nullopt;
    const bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    // Counted towards the negative end, which holds one more than the positive one.
    std::int64_t n = 0;
    for (const char c : text) {
        const int digit = c - '0';
        // Division truncates towards zero, so this refuses exactly the steps that would pass
        // kWholeMin: from -922337203685477580 a digit 8 lands on the minimum, and a 9 is refused.
        if (n < (kWholeMin + digit) / 10) return std::nullopt;
        n = n * 10 - digit;
    }
    // Plain 9223372036854775808 gets this far, and negating it would overflow.
    if (!negative && n == kWholeMin) return std::nullopt;
    const std::int64_t value = negative ? n : -n;
    if (value < low || value > high) return std::nullopt;
    return value;
}

std::optional<double> real(std::string_view text, double low, double high) {
    // The grammar is checked here; strtod only converts what it has passed, so "inf", "nan",
    // hexadecimal and blanks never reach it.
    std::size_t i = 0;
    const bool negative = i < text.size() && text[i] == '-';
    if (negative) ++i;
    std::size_t digits = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    // Only integer digits are counted so far, so "0.5" passes and "05" does not.
    if (digits > 1 && text[i - digits] == '0') return std::nullopt;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent = 0;
        while (i < text.size() && isDigit(text[i])) ++i, ++exponent;
        if (exponent == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    const std::string copy(text);
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    // ERANGE also reports underflow, so only large values are refused for it: "1e-400" may read as
    // 0, but "-1e-400" gives a negative zero and is refused.
    if (end != copy.c_str() + copy.size() || !std::isfinite(value) ||
        (errno == ERANGE && std::abs(value) > 1.0) || (negative && value == 0.0)) {
        return std::nullopt;
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

std::optional<std::int64_t> wholeOfReal(double value, std::int64_t low, std::int64_t high) {
    // 2^63 is the first double past the 64-bit range; every double below it converts exactly.
    if (!std::isfinite(value) || value != std::trunc(value) || value < -9223372036854775808.0 ||
        value >= 9223372036854775808.0) {
        return std::nullopt;
    }
    // The cast is defined only because the range was checked first.
    const auto v = static_cast<std::int64_t>(value);
    if (v < low || v > high) return std::nullopt;
    return v;
}

bool onStep(double value, double low, double step) {
    if (!(step > 0.0)) return true;
    const double steps = (value - low) / step;
    // The tolerance grows with the step count: 0.3 / 0.1 falls just below 3 in binary, yet counts
    // as on the grid.
    return std::abs(steps - std::round(steps)) <= 1e-9 * std::max(1.0, std::abs(steps));
}

}  // namespace vorn::numbers
