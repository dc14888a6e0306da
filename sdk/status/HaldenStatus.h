#pragma once
// Status codes and the version record of the procedural libraries (SDK, communication and
// telemetry). Every procedural function answers a HaldenStatus; results travel through
// output pointers.

#include <cstdint>

using HaldenStatus = std::uint32_t;

enum : HaldenStatus {
    HALDEN_SUCCESS = 1,
    // Invalid argument, value out of range, item or index not found, object not registered or locked.
    HALDEN_INVALID_ARGUMENT = 2,
    HALDEN_NO_MEMORY = 3,
    // Null pointer argument, or an empty or uninitialised object.
    HALDEN_NULL_OR_EMPTY = 4,
    // Operating-system, driver or generic failure.
    HALDEN_FAILURE = 5,
    HALDEN_NOT_SUPPORTED = 6,
    HALDEN_BUFFER_TOO_SMALL = 11,
};

// Size of the status text that interfaces to the application fill, terminating NUL included.
inline constexpr std::uint32_t HALDEN_STATUS_TEXT_SIZE = 128;

// The 16-byte version record of the SDK libraries: four NUL-terminated decimal texts.
struct LibVersion {
    char major[3];
    char minor[3];
    char build[5];
    char revision[5];
};
static_assert(sizeof(LibVersion) == 16, "LibVersion is a 16-byte record");

// The version every SDK library of this build carries.
inline constexpr LibVersion kSdkLibVersion = {
    {'0', '4', '\0'}, {'0', '2', '\0'}, {'0', '0', '\0'}, {'1', '0', '1', '7', '\0'}};

// The record the trace and container libraries set: this build's, unless the form of the SDK the
// program carries gives its own while the program starts, before main (the power-level worker's
// form gives its last text). Constant-initialised, so that the form's change always comes after.
inline LibVersion sdkCarriedLibVersion = kSdkLibVersion;
