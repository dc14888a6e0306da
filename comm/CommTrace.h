#pragma once
// Trace seam of the communication library. Every trace call of the library goes through here;
// the package "CommunicationLib" is registered with the SDK trace library once that library is
// linked in. Until then the calls are checked at compile time and write nothing.

#include <cstdint>

namespace comm_trace {

// Levels of the trace package: entry with parameters, information, errors, returned status.
inline constexpr std::uint32_t kEntry = 1;
inline constexpr std::uint32_t kInfo = 2;
inline constexpr std::uint32_t kError = 16;
inline constexpr std::uint32_t kStatus = 32;

// Registers the package; a null handle leaves the library untraced and never fails it.
inline void* registerPackage(const char* /*name*/) {
    return nullptr;
}
inline void releasePackage(void* /*handle*/) {}
inline void switchLevels(void* /*handle*/, bool /*on*/) {}

[[gnu::format(printf, 4, 5)]] inline void print(std::uint32_t /*level*/, const char* /*function*/,
                                                int /*line*/, const char* /*format*/, ...) {}

}  // namespace comm_trace

#define COMM_TRACE(level, ...) ::comm_trace::print((level), __func__, __LINE__, __VA_ARGS__)
