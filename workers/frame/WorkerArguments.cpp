#include "workers/frame/WorkerArguments.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace vorn::workers {

std::int64_t decimalArgument(const char* text) {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    std::int64_t value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        if (value < (INT64_MAX - 9) / 10) value = value * 10 + (*text - '0');
    }
    return negative ? -value : value;
}

bool wholeNumber(const char* text, std::int64_t& value) {
    // Blanks around the number are no part of it: the main program's command lines end with one.
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    // Counted towards the negative end, which holds one more than the positive.
    std::int64_t n = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        const int digit = *p - '0';
        if (n < (INT64_MIN + digit) / 10) return false;
        n = n * 10 - digit;
    }
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p != '\0') return false;
    if (!negative && n == INT64_MIN) return false;
    value = negative ? n : -n;
    return true;
}

std::int64_t numberArgument(const char* text, const char* what) {
    std::int64_t value = 0;
    if (wholeNumber(text, value)) return value;
    refuseNumber(text, what);
}

void refuseNumber(const char* text, const char* what) {
    // Taken for 0 it would start a run nobody asked for, or name the wrong argument in its refusal.
    refuseArgument(text, what, "a whole number");
}

std::int64_t rangedArgument(const char* text, const char* what, std::int64_t low, std::int64_t high,
                            const char* expected) {
    const std::int64_t value = numberArgument(text, what);
    if (value < low || value > high) refuseArgument(text, what, expected);
    return value;
}

void refuseArgument(const char* text, const char* what, const char* expected) {
    std::printf("ERROR: Invalid %s \"%s\". Expected %s.\n", what, text, expected);
    std::fflush(stdout);
    std::_Exit(1);
}

}  // namespace vorn::workers
