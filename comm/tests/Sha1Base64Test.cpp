/*
 * Checks a SHA-1 routine and a Base64 encoder against published vectors, and the digest also
 * against null arguments. The two text helpers run the routine under test, check its return value
 * or its terminator on the way, and hand back a plain string, so that the table loops compare text
 * with text.
 */
#include <gtest/gtest.h>

#include <string>

#include "comm/Base64.h"
#include "comm/Sha1.h"

namespace {

std::string hex(const std::uint8_t* d, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

std::string sha1Hex(const std::string& text) {
    std::uint8_t digest[kSha1DigestSize];
    EXPECT_EQ(sha1(digest, text.data(), text.size()), 0);
    return hex(digest, sizeof digest);
}

// The encoded size counts a terminating NUL, which is checked and then cut off: "f" takes five
// bytes, "Zg==" and the NUL.
std::string base64(const std::string& text) {
    std::string out(base64EncodedSize(text.size()), '?');
    base64Encode(out.data(), text.data(), text.size());
    EXPECT_EQ(out.back(), '\0');
    out.pop_back();
    return out;
}

}  // namespace

// Test vectors of RFC 3174 and FIPS 180, with the block-boundary lengths around 55, 56 and 64 bytes.
TEST(Sha1, KnownDigests) {
    struct Case {
        std::string text;
        const char* digest;
    };
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sha1Hex(c.text), c.digest) << "length " << c.text.size();
    }
}

TEST(Sha1, NullArgumentsAreRefused) {
    std::uint8_t digest[kSha1DigestSize];
    EXPECT_EQ(sha1(nullptr, "a", 1), 1);
    // Null data is refused with a length of 1 but accepted with a length of 0, as for an empty
    // message.
    EXPECT_EQ(sha1(digest, nullptr, 1), 1);
    EXPECT_EQ(sha1(digest, nullptr, 0), 0);
}

// Test vectors of RFC 4648 section 10.
TEST(Base64, KnownEncodings) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(base64(in), out) << in;
    }
    // The explicit length keeps the NUL byte in the input. FB FF 00 splits into the six-bit values
    // 62, 63, 60 and 0, which reaches both non-alphanumeric characters.
    EXPECT_EQ(base64(std::string("\xFB\xFF\x00", 3)), "+/8A");
}
