#pragma once
// The register key-value list that an application hands to a telemetry library's initialisation.
#include <cstdint>

struct KeyValueNode {
    char name[64];  // up to 63 characters and a terminating zero
    std::uint32_t value;
    KeyValueNode* next;
};
