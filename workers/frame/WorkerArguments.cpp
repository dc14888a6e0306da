#include "workers/frame/WorkerArguments.h"

#include <cstdio>
#include <cstdlib>

#include "sdk/numbers/Numbers.h"

namespace vorn::workers {

std::int64_t numberArgument(const char* text, const char* what) {
    // The main program's command lines end with a blank; their split leaves it out of every
    // argument, so an argument is read as it stands.
    if (const auto value = numbers::whole(text)) return *value;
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

void refuseCount(int given, int expected, const char* usage) {
    std::printf("ERROR: Invalid number of parameters specified. Expected %d, given %d.\n%s", expected, given,
                usage);
    std::fflush(stdout);
    std::_Exit(1);
}

}  // namespace vorn::workers
