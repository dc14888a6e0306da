#include "workers/frame/WorkerArguments.h"

#include <cctype>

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

}  // namespace vorn::workers
