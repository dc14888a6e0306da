#pragma once
// SHA-1 (RFC 3174), used only for the Sec-WebSocket-Accept value of the opening handshake.

#include <cstdint>

inline constexpr unsigned kSha1DigestSize = 20;

struct Sha1Context {
    std::uint32_t state[5];
    std::uint64_t lengthBits;  // message length so far
    std::uint8_t block[64];
    std::uint32_t blockIndex;  // bytes waiting in block
};

// Processes the 64 bytes waiting in the context's block.
void sha1ProcessBlock(Sha1Context* context);
// Appends the padding and the 64-bit message length, processing the last block or two.
void sha1PadMessage(Sha1Context* context);

// Writes the 20-byte digest of count bytes; returns 0 on success, 1 on a null argument.
int sha1(std::uint8_t digest[kSha1DigestSize], const void* bytes, std::uint64_t count);
