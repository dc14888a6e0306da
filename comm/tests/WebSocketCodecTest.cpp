/*
 * Checks the WebSocket codec on text and bytes in memory, with no socket involved. The handshake
 * tests go through parse, which fills a record from request text, and the answer is then built
 * from that same record, so building depends on a parse that ended complete. The frame tests read
 * headers, build frames and apply masks, with lengths chosen around the points where the header
 * changes its form.
 */
#include <gtest/gtest.h>

#include <string>

#include "comm/WebSocketCodec.h"
#include "comm/tests/CommTestSupport.h"

using namespace commtest;

namespace {

// The reset comes first so that one record can serve several requests in a test:
// VersionIsRecordedAsSent expects no version right after a request that left "13".
std::uint32_t parse(const std::string& text, WsHandshake* record) {
    resetHandshake(record);
    return parseHandshake(text.c_str(), text.size(), record);
}

std::string answerFor(const std::string& text) {
    WsHandshake record;
    EXPECT_EQ(parse(text, &record), WS_PARSE_HANDSHAKE_COMPLETE);
    char answer[kWsHandshakeAnswerSize];
    // Goes in as the room in the buffer and comes out as the length of the answer, which sets the
    // length of the returned string.
    std::uint64_t length = sizeof answer;
    EXPECT_EQ(buildHandshakeAnswer(&record, answer, &length), COMM_STATUS_SUCCESS);
    return std::string(answer, length);
}

}  // namespace

TEST(WebSocketCodec, RfcExampleKeyGivesRfcAcceptValue) {
    EXPECT_EQ(answerFor(request("/echo")), rfcAnswer());
}

TEST(WebSocketCodec, HandshakeRequestsAreSortedOut) {
    struct Case {
        const char* name;
        std::string text;
        std::uint32_t result;
    };
    // Complete means only that the request line is well formed and the empty line has arrived: a
    // request with no headers passes, since the missing key matters only when the answer is built.
    // Two spaces after GET leave an empty resource between them.
    const Case cases[] = {
        {"complete", request("/echo"), WS_PARSE_HANDSHAKE_COMPLETE},
        {"no empty line yet", "GET /echo HTTP/1.1\r\nHost: x\r\n", WS_PARSE_INCOMPLETE},
        {"post", "POST /echo HTTP/1.1\r\n\r\n", WS_PARSE_MALFORMED},
        {"lower-case get", "get /echo HTTP/1.1\r\n\r\n", WS_PARSE_MALFORMED},
        {"no second space", "GET /echo\r\nHost: x\r\n\r\n", WS_PARSE_MALFORMED},
        {"empty resource", "GET  /echo HTTP/1.1\r\n\r\n", WS_PARSE_MALFORMED},
        {"control character in resource", "GET /ec\tho HTTP/1.1\r\n\r\n", WS_PARSE_MALFORMED},
        {"only a request line", "GET / HTTP/1.1\r\n\r\n", WS_PARSE_HANDSHAKE_COMPLETE},
        {"version 8", request("/echo", "", kRfcKey, "8"), WS_PARSE_HANDSHAKE_COMPLETE},
    };
    for (const Case& c : cases) {
        WsHandshake record;
        EXPECT_EQ(parse(c.text, &record), c.result) << c.name;
    }
}

// The parser records the version as sent; the server decides on it.
TEST(WebSocketCodec, VersionIsRecordedAsSent) {
    WsHandshake record;
    ASSERT_EQ(parse(request("/echo", "", kRfcKey, "8"), &record), WS_PARSE_HANDSHAKE_COMPLETE);
    EXPECT_EQ(record.version, "8");
    ASSERT_EQ(parse("GET /echo HTTP/1.1\r\nSEC-WEBSOCKET-VERSION:  13 \r\n\r\n", &record),
              WS_PARSE_HANDSHAKE_COMPLETE);
    EXPECT_EQ(record.version, "13");
    ASSERT_EQ(parse(request("/echo", "", kRfcKey, ""), &record), WS_PARSE_HANDSHAKE_COMPLETE);
    EXPECT_EQ(record.version, std::nullopt);
}

// Each boundary of the well-formed sequences, and a fault behind a run of ASCII at every offset
// of the eight-byte steps.
TEST(WebSocketCodec, Utf8Validation) {
    // Many cases sit in pairs around a limit. C1 BF would spell U+007F in two bytes and is
    // refused, while C2 80 is U+0080, the first code point that needs two. ED 9F BF is U+D7FF, and
    // ED A0 80 is U+D800, the first surrogate.
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain ASCII text", true},
        {"\x7f", true},
        {"\xc2\x80", true},
        {"\xc1\xbf", false},  // overlong
        {"\xdf\xbf", true},
        {"\xe0\xa0\x80", true},
        {"\xe0\x9f\xbf", false},  // overlong
        {"\xed\x9f\xbf", true},
        {"\xed\xa0\x80", false},  // surrogate
        {"\xee\x80\x80", true},
        {"\xf0\x90\x80\x80", true},
        {"\xf0\x8f\xbf\xbf", false},  // overlong
        {"\xf4\x8f\xbf\xbf", true},
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"\x80", false},
        {"\xe2\x82", false},          // cut at the end
        {"\xe2\x28\xac", false},      // a non-continuation inside
        {"\xf0\x9d\x84\x41", false},  // the same at the last byte
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(isValidUtf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), valid)
            << ::testing::PrintToString(text);
    }
    // Twenty-four bytes make three steps of eight. A lone continuation byte must be found at each
    // place, and the two-byte character put there next must pass, even across two steps: at 7 it
    // fills bytes 7 and 8.
    for (std::size_t at = 0; at < 24; ++at) {
        std::string text(24, 'a');
        text[at] = '\x80';
        EXPECT_FALSE(isValidUtf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) << at;
        text.replace(at, 1, "\xc3\xa9");
        EXPECT_TRUE(isValidUtf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) << at;
    }
    EXPECT_TRUE(isValidUtf8(nullptr, 0));
}

TEST(WebSocketCodec, HeaderNamesMatchWithoutCaseAndValuesAreWhole) {
    const std::string longKey(300, 'k');
    // The value of X-Other contains the name of the key header, and an Origin line follows the
    // empty line. Neither may change the record: a name counts only at the start of a line, and
    // the headers end at the empty line.
    const std::string text =
        "GET /echo?x=1 HTTP/1.1\r\nhost: h1\r\nORIGIN:   null  \r\nsec-websocket-key:" + longKey +
        "\r\nX-Other: Sec-WebSocket-Key: no\r\nHost: h2\r\n\r\nOrigin: after-the-end\r\n";
    WsHandshake record;
    ASSERT_EQ(parse(text, &record), WS_PARSE_HANDSHAKE_COMPLETE);
    EXPECT_EQ(record.resource, "/echo?x=1");
    EXPECT_EQ(record.host, "h2");  // a later value replaces an earlier one
    EXPECT_EQ(record.origin, "null");
    EXPECT_EQ(record.key, longKey);
}

TEST(WebSocketCodec, AnswerIsRefusedWithoutKeyRecordOrRoom) {
    WsHandshake record;
    char answer[kWsHandshakeAnswerSize];
    std::uint64_t length = sizeof answer;
    ASSERT_EQ(parse("GET /echo HTTP/1.1\r\n\r\n", &record), WS_PARSE_HANDSHAKE_COMPLETE);
    EXPECT_EQ(buildHandshakeAnswer(&record, answer, &length), COMM_STATUS_FAILURE);
    ASSERT_EQ(parse(request("/echo", "", ""), &record), WS_PARSE_HANDSHAKE_COMPLETE);
    EXPECT_EQ(buildHandshakeAnswer(&record, answer, &length), COMM_STATUS_FAILURE);
    ASSERT_EQ(parse(request("/echo", "", " "), &record), WS_PARSE_HANDSHAKE_COMPLETE);  // blank key
    EXPECT_EQ(buildHandshakeAnswer(&record, answer, &length), COMM_STATUS_FAILURE);

    // The key is set by hand on a record that was only reset. A key alone is not enough for an
    // answer: the parse must have completed too.
    WsHandshake incomplete;
    resetHandshake(&incomplete);
    incomplete.key = kRfcKey;
    EXPECT_EQ(buildHandshakeAnswer(&incomplete, answer, &length), COMM_STATUS_FAILURE);
    EXPECT_EQ(buildHandshakeAnswer(nullptr, answer, &length), COMM_STATUS_FAILURE);

    ASSERT_EQ(parse(request("/echo"), &record), WS_PARSE_HANDSHAKE_COMPLETE);
    std::uint64_t small = 50;  // a cut answer is never given out
    EXPECT_EQ(buildHandshakeAnswer(&record, answer, &small), COMM_STATUS_FAILURE);
    std::uint64_t zero = 0;
    EXPECT_EQ(buildHandshakeAnswer(&record, answer, &zero), COMM_STATUS_FAILURE);
}

TEST(WebSocketCodec, OriginsOfLocalPagesOnly) {
    // The host has to match as a whole, so "localhost.example.com" is refused although it begins
    // with an accepted name, and an "@" is refused whichever side the local name is on. A lone
    // slash after the port passes but "/page" does not, while a file origin may carry a path.
    const std::pair<const char*, bool> cases[] = {
        {"null", true},
        {"NULL", true},
        {"file://", true},
        {"file:///home/user/UI/index.html", true},
        {"http://localhost", true},
        {"http://localhost:8080", true},
        {"https://LOCALHOST:443/", true},
        {"http://127.0.0.1", true},
        {"http://127.0.0.1:64900", true},
        {"http://[::1]", true},
        {"https://[::1]:8443", true},
        {"chrome-extension://localhost", true},
        {"http://example.com", false},
        {"http://localhost.example.com", false},
        {"http://127.0.0.1.example.com", false},
        {"http://evil@localhost", false},
        {"http://localhost@evil.com", false},
        {"http://127.0.0.2", false},
        {"http://192.168.1.20", false},
        {"http://[::2]", false},
        {"http://localhost:abc", false},
        {"http://localhost:123456", false},
        {"http://localhost/page", false},
        {"localhost", false},
        {"://localhost", false},
        {"", false},
    };
    for (const auto& [origin, allowed] : cases) {
        EXPECT_EQ(isLocalOrigin(std::string(origin)), allowed) << origin;
    }
    EXPECT_TRUE(isLocalOrigin(std::nullopt));
}

TEST(WebSocketCodec, FrameHeadersAreParsed) {
    struct Case {
        std::uint8_t b0, b1;
        std::uint64_t count;
        std::uint32_t result;
        std::uint8_t mask;
        std::uint64_t lengthCode;
    };
    // The first byte holds FIN and the opcode, the second the mask bit and the length code: 0x81
    // 0x85 is a final text frame, masked, with 5 bytes of payload. Code 126 is handed back as it
    // stands, because the real length lies in later bytes.
    const Case cases[] = {
        {0x81, 0x85, 2, kWsOpText, 1, 5},
        {0x82, 0x7E, 2, kWsOpBinary, 0, 126},
        {0x88, 0x80, 2, kWsOpClose, 1, 0},
        {0x89, 0x02, 2, kWsOpPing, 0, 2},
        {0x8A, 0x00, 2, kWsOpPong, 0, 0},
        {0x01, 0x05, 2, WS_PARSE_MALFORMED, 0, 99},  // FIN clear
        {0xC1, 0x05, 2, WS_PARSE_MALFORMED, 0, 99},  // reserved bit
        {0xA1, 0x05, 2, WS_PARSE_MALFORMED, 0, 99},
        {0x80, 0x85, 2, kWsOpContinuation, 1, 99},  // length code left as it was
        {0x83, 0x05, 2, 0x3, 0, 99},
        {0x81, 0x85, 1, WS_PARSE_INCOMPLETE, 0, 99},
    };
    for (const Case& c : cases) {
        const std::uint8_t bytes[2] = {c.b0, c.b1};
        // No case expects a mask of 7, so the parser has to write the mask even for refused or
        // incomplete input. A code still at 99 shows that the length code was not touched.
        std::uint8_t mask = 7;
        std::uint64_t code = 99;
        EXPECT_EQ(parseFrame(bytes, c.count, &mask, &code), c.result)
            << std::hex << int{c.b0} << " " << int{c.b1};
        EXPECT_EQ(mask, c.mask);
        EXPECT_EQ(code, c.lengthCode);
    }
}

TEST(WebSocketCodec, WholeHeadersGiveLengthAndKey) {
    WsFrameHeader h;
    // A length of 70000 does not fit in 16 bits, so the header takes 2 bytes, 8 of length and 4 of
    // key, 14 in all; 13 bytes are one short.
    const Bytes f70000 = clientFrame(0x81, pattern(70000));
    EXPECT_EQ(parseFrameHeader(f70000.data(), 13, &h), WS_PARSE_INCOMPLETE);
    ASSERT_EQ(parseFrameHeader(f70000.data(), f70000.size(), &h), kWsOpText);
    EXPECT_EQ(h.payloadLength, 70000U);
    EXPECT_EQ(h.headerLength, 14U);
    EXPECT_EQ(h.masked, 1);
    EXPECT_EQ(0, std::memcmp(h.maskKey, kKey, 4));

    const Bytes f300 = clientFrame(0x82, pattern(300), false);
    ASSERT_EQ(parseFrameHeader(f300.data(), f300.size(), &h), kWsOpBinary);
    EXPECT_EQ(h.payloadLength, 300U);
    EXPECT_EQ(h.headerLength, 4U);
    EXPECT_EQ(h.masked, 0);

    // The protocol requires the top bit of the 64-bit length to be zero, so this header is refused
    // although all ten bytes are there.
    const std::uint8_t topBit[10] = {0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(parseFrameHeader(topBit, sizeof topBit, &h), WS_PARSE_MALFORMED);
}

TEST(WebSocketCodec, BuiltFramesHaveTheRightHeader) {
    struct Case {
        std::uint64_t length;
        std::uint64_t headerLength;
        Bytes lengthBytes;
    };
    // Up to 125 the length sits in the second byte; from 126 it follows in two bytes and from
    // 65536 in eight, highest byte first. For 126 that gives the code 126 and then 0x00 0x7E.
    const Case cases[] = {
        {0, 2, {0}},
        {125, 2, {125}},
        {126, 4, {126, 0x00, 0x7E}},
        {65535, 4, {126, 0xFF, 0xFF}},
        {65536, 10, {127, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        const Bytes data = pattern(c.length);
        Bytes frame(c.length + kWsMaxHeaderSize);
        std::uint64_t frameLength = 0;
        makeFrame(data.data(), c.length, frame.data(), frame.size(), &frameLength, kWsOpText, 0, nullptr);
        ASSERT_EQ(frameLength, c.headerLength + c.length) << c.length;
        EXPECT_EQ(frame[0], 0x81);
        EXPECT_EQ(Bytes(frame.begin() + 1, frame.begin() + 1 + c.lengthBytes.size()), c.lengthBytes)
            << c.length;
        EXPECT_EQ(Bytes(frame.begin() + c.headerLength, frame.begin() + frameLength), data);
    }
}

TEST(WebSocketCodec, MaskingAppliesToDataFramesOnly) {
    const Bytes data = bytesOf("Hello");
    Bytes frame(64);
    std::uint64_t length = 0;
    makeFrame(data.data(), data.size(), frame.data(), frame.size(), &length, kWsOpText, 1, kKey);
    ASSERT_EQ(length, 2U + 4U + 5U);
    EXPECT_EQ(frame[1], 0x85);
    EXPECT_EQ(0, std::memcmp(frame.data() + 2, kKey, 4));
    Bytes payload(frame.begin() + 6, frame.begin() + 11);
    applyMask(payload.data(), payload.size(), kKey, 0);
    EXPECT_EQ(payload, data);

    // A mask is asked for again, but a ping goes out without one: the mask bit is clear and no key
    // is written, so the length is 2 + 5 = 7.
    makeFrame(data.data(), data.size(), frame.data(), frame.size(), &length, kWsOpPing, 1, kKey);
    EXPECT_EQ(length, 7U);
    EXPECT_EQ(frame[0], 0x89);
    EXPECT_EQ(frame[1], 0x05);
    EXPECT_EQ(Bytes(frame.begin() + 2, frame.begin() + 7), data);
}

TEST(WebSocketCodec, MaskingResumesAtAnyOffset) {
    Bytes whole = pattern(1000);
    Bytes pieces = whole;
    applyMask(whole.data(), whole.size(), kKey, 0);
    std::uint64_t at = 0;
    // The steps add up to 1000 and start at offsets 0, 1, 4, 21 and 85. The last argument is the
    // place of the piece in the payload, so the key goes on at that offset modulo 4; restarting it
    // would garble the pieces at 1, 21 and 85.
    for (std::uint64_t step : {1U, 3U, 17U, 64U, 915U}) {
        applyMask(pieces.data() + at, step, kKey, at);
        at += step;
    }
    EXPECT_EQ(pieces, whole);
}

TEST(WebSocketCodec, CopyLineKeepsTheWholeLine) {
    const std::string longValue(700, 'v');
    EXPECT_EQ(copyLine(longValue + "\r\nnext"), longValue);
    EXPECT_EQ(copyLine("no line end"), "no line end");
    EXPECT_EQ(copyLine("\r\n"), "");
}
