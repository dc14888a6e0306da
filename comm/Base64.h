#pragma once
// Base64 (RFC 4648, standard alphabet, "=" padding).

#include <cstdint>

// Characters base64Encode writes for count bytes, including the terminating NUL.
constexpr std::uint64_t base64EncodedSize(std::uint64_t count) {
    return (count + 2U) / 3U * 4U + 1U;
}

// Writes 4 characters for every 3 bytes (the last group padded with "="), then a NUL.
// text must hold base64EncodedSize(count) characters.
void base64Encode(char* text, const void* bytes, std::uint64_t count);
