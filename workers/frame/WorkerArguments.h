#pragma once
// The arguments of the workers' command lines: each number is read whole by the project's one
// reading of numbers (sdk/numbers), and a command line the worker cannot run is refused before
// anything starts, with what was typed and what the worker takes, and exit code 1.

#include <cstdint>

namespace vorn::workers {

// The number of a numeric argument. A malformed one is refused before anything starts: the line
// `ERROR: Invalid <what> "<text>". Expected a whole number.` on standard output, and exit code 1.
std::int64_t numberArgument(const char* text, const char* what);

// The number of a numeric argument that the worker takes only from `low` to `high`: a malformed
// one is refused as above, one outside with `ERROR: Invalid <what> "<text>". Expected <expected>.`
// and exit code 1. Cut to the worker's width, it would run what nobody typed.
std::int64_t rangedArgument(const char* text, const char* what, std::int64_t low, std::int64_t high,
                            const char* expected);
// A number the worker does not take, refused with what was typed and what it takes; exit code 1.
[[noreturn]] void refuseArgument(const char* text, const char* what, const char* expected);

// A command line of another length: `ERROR: Invalid number of parameters specified. Expected
// <expected>, given <given>.` and the usage lines (each ended by a line end), exit code 1.
[[noreturn]] void refuseCount(int given, int expected, const char* usage);

}  // namespace vorn::workers
