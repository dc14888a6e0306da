/*
 * Computes a SHA-1 digest in one call, with all working state in a context on the caller's stack,
 * so concurrent calls share nothing. Input is gathered into a 64-byte block that is folded into
 * five state words whenever it fills; padding then closes the message, and the words are written
 * out high byte first. The order is fixed: reset, input, padding once, then reading the state.
 */
#include "comm/Sha1.h"

#include <cstring>

namespace {

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit value.
std::uint32_t rotl(std::uint32_t v, unsigned n) {
    return (v << n) | (v >> (32U - n));
}

void sha1Reset(Sha1Context* c) {
    c->state[0] = 0x67452301U;
    c->state[1] = 0xEFCDAB89U;
    c->state[2] = 0x98BADCFEU;
    c->state[3] = 0x10325476U;
    c->state[4] = 0xC3D2E1F0U;
    c->lengthBits = 0;
    c->blockIndex = 0;
}

void sha1Input(Sha1Context* c, const std::uint8_t* data, std::uint64_t count) {
    while (count > 0) {
        const std::uint64_t room = 64U - c->blockIndex;
        const std::uint64_t take = count < room ? count : room;
        std::memcpy(c->block + c->blockIndex, data, static_cast<std::size_t>(take));
        c->blockIndex += static_cast<std::uint32_t>(take);
        c->lengthBits += take * 8U;
        data += take;
        count -= take;
        // Folding a full block at once keeps blockIndex below 64 between calls, so padding has
        // room for its first byte.
        if (c->blockIndex == 64U) {
            sha1ProcessBlock(c);
        }
    }
}

}  // namespace

void sha1ProcessBlock(Sha1Context* c) {
    std::uint32_t w[80];
    for (unsigned t = 0; t < 16; ++t) {
        // Assembled high byte first whatever the host's byte order: 61 62 63 80 (hex) becomes
        // 0x61626380.
        w[t] = (std::uint32_t{c->block[t * 4]} << 24) | (std::uint32_t{c->block[t * 4 + 1]} << 16) |
               (std::uint32_t{c->block[t * 4 + 2]} << 8) | std::uint32_t{c->block[t * 4 + 3]};
    }
    for (unsigned t = 16; t < 80; ++t) {
        w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    }
    std::uint32_t a = c->state[0], b = c->state[1], cc = c->state[2], d = c->state[3], e = c->state[4];
    for (unsigned t = 0; t < 80; ++t) {
        std::uint32_t f;
        std::uint32_t k;
        if (t < 20) {
            f = (b & cc) | (~b & d);
            k = 0x5A827999U;
        } else if (t < 40) {
            f = b ^ cc ^ d;
            k = 0x6ED9EBA1U;
        } else if (t < 60) {
            f = (b & cc) | (b & d) | (cc & d);
            k = 0x8F1BBCDCU;
        } else {
            f = b ^ cc ^ d;
            k = 0xCA62C1D6U;
        }
        const std::uint32_t temp = rotl(a, 5) + f + e + w[t] + k;
        e = d;
        d = cc;
        cc = rotl(b, 30);
        b = a;
        a = temp;
    }
    // Added to the old state, not stored over it, so each block's result depends on all blocks
    // before it.
    c->state[0] += a;
    c->state[1] += b;
    c->state[2] += cc;
    c->state[3] += d;
    c->state[4] += e;
    c->blockIndex = 0;
}

void sha1PadMessage(Sha1Context* c) {
    const std::uint64_t bits = c->lengthBits;
    c->block[c->blockIndex++] = 0x80;
    // The length needs the last 8 bytes. A 55-byte message reaches index 56 and fits one block; 56
    // bytes reach 57 and need a second.
    if (c->blockIndex > 56U) {
        std::memset(c->block + c->blockIndex, 0, 64U - c->blockIndex);
        c->blockIndex = 64;
        sha1ProcessBlock(c);
    }
    std::memset(c->block + c->blockIndex, 0, 56U - c->blockIndex);
    for (unsigned i = 0; i < 8; ++i) {
        c->block[56 + i] = static_cast<std::uint8_t>(bits >> (56U - 8U * i));
    }
    c->blockIndex = 64;
    sha1ProcessBlock(c);
}

// Null bytes are accepted when count is 0; padding alone then forms the block.
int sha1(std::uint8_t digest[kSha1DigestSize], const void* bytes, std::uint64_t count) {
    if (digest == nullptr || (bytes == nullptr && count > 0)) {
        return 1;
    }
    Sha1Context c;
    sha1Reset(&c);
    if (count > 0) {
        sha1Input(&c, static_cast<const std::uint8_t*>(bytes), count);
    }
    sha1PadMessage(&c);
    for (unsigned i = 0; i < 5; ++i) {
        digest[i * 4] = static_cast<std::uint8_t>(c.state[i] >> 24);
        digest[i * 4 + 1] = static_cast<std::uint8_t>(c.state[i] >> 16);
        digest[i * 4 + 2] = static_cast<std::uint8_t>(c.state[i] >> 8);
        digest[i * 4 + 3] = static_cast<std::uint8_t>(c.state[i]);
    }
    return 0;
}
