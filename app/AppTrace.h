#pragma once

#include <string_view>

namespace vorn {

// Trace point of the application: it carries the function, the line and a message and produces
// no output (what the user sees goes to standard output and standard error).
inline void appTrace(std::string_view /*function*/, int /*line*/, std::string_view /*message*/) {}

}  // namespace vorn
