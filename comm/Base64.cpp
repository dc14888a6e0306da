/*
 * Packs every three input bytes into a 24-bit number, writes it as four 6-bit alphabet indexes
 * from the high bits down, and pads a shorter last group.
 */
#include "comm/Base64.h"

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

void base64Encode(char* text, const void* bytes, std::uint64_t count) {
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    std::uint64_t i = 0;
    for (; i + 3 <= count; i += 3) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        *text++ = kAlphabet[(v >> 18) & 0x3F];
        *text++ = kAlphabet[(v >> 12) & 0x3F];
        *text++ = kAlphabet[(v >> 6) & 0x3F];
        *text++ = kAlphabet[v & 0x3F];
    }
    const std::uint64_t rest = count - i;
    if (rest > 0) {
        // The missing low bytes count as zero bits: a lone 0x4D gives indexes 19 and 16, written
        // as "TQ==".
        std::uint32_t v = std::uint32_t{in[i]} << 16;
        if (rest == 2) {
            v |= std::uint32_t{in[i + 1]} << 8;
        }
        *text++ = kAlphabet[(v >> 18) & 0x3F];
        *text++ = kAlphabet[(v >> 12) & 0x3F];
        *text++ = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        *text++ = '=';
    }
    *text = '\0';
}
