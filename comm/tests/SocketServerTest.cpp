// Byte-level scenarios of the socket layer over socket pairs: the WebSocket receive machine,
// frame sends, plain TCP, and the pure helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <thread>

#include "comm/SocketServer.h"
#include "comm/WebSocketCodec.h"
#include "comm/tests/CommTestSupport.h"

using namespace commtest;

namespace {

// The close frame as the server sends it: FIN with opcode 8, no mask bit, a payload of two bytes
// and the code with its high byte first. Code 1000 is 0x03E8, so the frame is 88 02 03 E8.
Bytes closeWithCode(std::uint16_t code) {
    return {0x88, 0x02, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
}
const Bytes kEmptyClose = {0x88, 0x00};

// Built from the iterators, so NUL bytes inside the payload are kept.
std::string asString(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

}  // namespace

// Each case runs on a fresh connection with one receive call. An accepted handshake does not
// return by itself: the call goes on to the first frame, which is why those cases carry "hi"
// behind the request and expect a text frame.
TEST(WebSocketHandshake, AnswersAndOutcomes) {
    struct Case {
        const char* name;
        std::string request;
        std::string answer;
        // 1 goes with a request for another resource too: it is answered, the state stays opening
        // and the connection remains usable. 5 marks a handshake that was refused for good.
        std::int32_t result;
        std::uint32_t frameType;
        std::string data;
    };
    const std::string hi = asString(textFrame("hi"));
    // The combined cases fix the order of the checks. A foreign origin asking for another resource
    // gets the forbidden answer, so the origin comes before the resource; a missing version with
    // another resource gets not found, so the resource comes before the version.
    const Case cases[] = {
        // The first frame may follow the request at once: it is left in the socket for frame mode.
        {"rfc key, frame right behind", request("/echo") + hi, rfcAnswer(), 1, COMM_FRAME_TEXT, "hi"},
        {"other resource", request("/chat"), std::string(kWsAnswerNotFound), 1, COMM_FRAME_OPENING, ""},
        {"post", "POST /echo HTTP/1.1\r\n\r\n", std::string(kWsAnswerBadRequest), 5, COMM_FRAME_OPENING, ""},
        {"no key", request("/echo", "", ""), std::string(kWsAnswerHandshakeFailure), 5, COMM_FRAME_OPENING,
         ""},
        {"cross origin", request("/echo", "Origin: http://example.com\r\n"), std::string(kWsAnswerForbidden),
         5, COMM_FRAME_OPENING, ""},
        {"cross origin, other resource", request("/chat", "Origin: https://example.com:64900\r\n"),
         std::string(kWsAnswerForbidden), 5, COMM_FRAME_OPENING, ""},
        {"origin null", request("/echo", "Origin: null\r\n") + hi, rfcAnswer(), 1, COMM_FRAME_TEXT, "hi"},
        {"origin file", request("/echo", "Origin: file://\r\n") + hi, rfcAnswer(), 1, COMM_FRAME_TEXT, "hi"},
        {"origin localhost", request("/echo", "Origin: http://localhost:8080\r\n") + hi, rfcAnswer(), 1,
         COMM_FRAME_TEXT, "hi"},
        {"lower-case names",
         "GET /echo HTTP/1.1\r\nhost: x\r\nsec-websocket-key: " + std::string(kRfcKey) +
             "\r\nsec-websocket-version:13\r\n\r\n" + hi,
         rfcAnswer(), 1, COMM_FRAME_TEXT, "hi"},
        // Only version 13 is spoken: another is refused with the version that is, none is a bad request.
        {"version 8", request("/echo", "", kRfcKey, "8") + hi, std::string(kWsAnswerUpgradeRequired), 5,
         COMM_FRAME_OPENING, ""},
        {"version 14", request("/echo", "", kRfcKey, "14"), std::string(kWsAnswerUpgradeRequired), 5,
         COMM_FRAME_OPENING, ""},
        {"two versions", request("/echo", "", kRfcKey, "13, 8"), std::string(kWsAnswerUpgradeRequired), 5,
         COMM_FRAME_OPENING, ""},
        {"no version", request("/echo", "", kRfcKey, ""), std::string(kWsAnswerBadRequest), 5,
         COMM_FRAME_OPENING, ""},
        {"no version, other resource", request("/chat", "", kRfcKey, ""), std::string(kWsAnswerNotFound), 1,
         COMM_FRAME_OPENING, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairConnection conn;
        writeAll(conn.peer, c.request);
        const Received r = receive(conn.record);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.frameType, c.frameType);
        EXPECT_EQ(r.data, c.data);
        EXPECT_EQ(readHttpAnswer(conn.peer), c.answer);
        EXPECT_EQ(pendingBytes(conn.peer), 0U);  // nothing but the answer
        EXPECT_EQ(conn.record->upgraded, c.answer == rfcAnswer()) << "a 101 answer, and only one, upgrades";
    }
}

// A not-found answer must leave the connection in its opening state, so that a second request on
// the same socket is parsed from its start and can still be upgraded. Leftover bytes or a changed
// state from the first request would break the second receive.
TEST(WebSocketHandshake, OtherResourceThenEchoOnTheSameConnection) {
    PairConnection conn;
    writeAll(conn.peer, request("/chat"));
    Received r = receive(conn.record);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.frameType, COMM_FRAME_OPENING);
    EXPECT_EQ(readHttpAnswer(conn.peer), kWsAnswerNotFound);
    EXPECT_FALSE(conn.record->upgraded);

    writeAll(conn.peer, request("/echo"));
    writeAll(conn.peer, textFrame("{\"Command\":\"GetSettings\"}"));
    r = receive(conn.record);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.frameType, COMM_FRAME_TEXT);
    EXPECT_EQ(r.data, "{\"Command\":\"GetSettings\"}");
    EXPECT_EQ(readHttpAnswer(conn.peer), rfcAnswer());
}

// The request arrives one byte at a time, so a single read can't be taken for a whole request; the
// receive has to gather bytes until the empty line that ends the headers.
TEST(WebSocketHandshake, RequestInPiecesIsReadToItsEmptyLine) {
    PairConnection conn;
    const std::string req = request("/echo");
    std::thread writer([&] {
        for (char c : req) {
            writeAll(conn.peer, &c, 1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        writeAll(conn.peer, textFrame("first"));
    });
    const Received r = receive(conn.record);
    // The writer uses the connection and the request by reference, so it is joined before the test
    // can leave this scope.
    writer.join();
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.data, "first");
    EXPECT_EQ(readHttpAnswer(conn.peer), rfcAnswer());
}

// The request is 628 bytes long and has no empty line, while the receive gets room for 256. It
// must end with an answer to the peer instead of waiting for more or writing past its buffer.
TEST(WebSocketHandshake, RequestThatFillsTheBufferWithoutEmptyLineIsBadRequest) {
    PairConnection conn;
    writeAll(conn.peer, "GET /echo HTTP/1.1\r\nX-Long: " + std::string(600, 'x'));
    const Received r = receive(conn.record, 256);
    EXPECT_EQ(r.result, 5);
    EXPECT_EQ(r.frameType, COMM_FRAME_OPENING);
    EXPECT_EQ(readHttpAnswer(conn.peer), kWsAnswerBadRequest);
}

// Shutting down the peer's write side gives the receiver an end of stream after the first header
// line, which has to fail the receive instead of counting as an empty read to repeat.
TEST(WebSocketHandshake, PeerClosingMidRequestFails) {
    PairConnection conn;
    writeAll(conn.peer, "GET /echo HTTP/1.1\r\n");
    ::shutdown(conn.peer, SHUT_WR);
    const Received r = receive(conn.record);
    EXPECT_EQ(r.result, 5);
    EXPECT_EQ(r.frameType, COMM_FRAME_OPENING);
}

// A peer that sends nothing, or stops inside its request, is given up after the handshake bound:
// the receive fails (no retry) and the connection is still opening, not upgraded, so the server
// drops it.
TEST(WebSocketHandshake, AStalledHandshakeIsGivenUpWithinItsBound) {
    const struct {
        const char* name;
        std::string sent;
    } cases[] = {{"silent", ""}, {"half a request", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PairConnection conn;
        // With ten retries allowed, a time-out treated as an ordinary one would start the wait
        // again and overrun the upper limit checked below.
        conn.record->parameters.retryCount = 10;
        writeAll(conn.peer, c.sent);
        // The steady clock does not jump when the system time is set, so the difference is the
        // time really waited.
        const auto start = std::chrono::steady_clock::now();
        const Received r = receive(conn.record);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.result, 5);
        EXPECT_EQ(r.frameType, COMM_FRAME_OPENING);
        EXPECT_FALSE(conn.record->upgraded);
        EXPECT_EQ(r.status, "Connection Aborted");
        // Not before the bound, and well before the 20 s the test connection itself would wait.
        EXPECT_GE(took, std::chrono::milliseconds(COMM_HANDSHAKE_TIMEOUT_MS - 50));
        EXPECT_LT(took, std::chrono::milliseconds(COMM_HANDSHAKE_TIMEOUT_MS + 10000));
    }
}

// After the 101 the peer is the client: leaving before (or inside) its first frame fails the receive
// with the state still opening, and the connection tells that the handshake was done; no close frame
// goes out (none was refused).
TEST(WebSocketHandshake, AClientLeavingAfterThe101IsKnownAsUpgraded) {
    // The payload is 25 bytes, so the masked frame starts with two header bytes and four key
    // bytes. Cutting it after nine leaves three payload bytes, an end of stream in the middle of
    // the payload.
    const Bytes frame = textFrame("{\"Command\":\"GetSettings\"}");
    const struct {
        const char* name;
        Bytes after;
    } cases[] = {{"no frame", {}}, {"half a frame", Bytes(frame.begin(), frame.begin() + 9)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PairConnection conn;
        writeAll(conn.peer, request("/echo"));
        writeAll(conn.peer, c.after);
        ::shutdown(conn.peer, SHUT_WR);
        const Received r = receive(conn.record);
        EXPECT_EQ(r.result, 5);
        EXPECT_EQ(r.frameType, COMM_FRAME_OPENING);
        // The frame type is still opening here, just as after a failed handshake, so this flag is
        // what tells the two apart.
        EXPECT_TRUE(conn.record->upgraded);
        EXPECT_EQ(readHttpAnswer(conn.peer), rfcAnswer());
        EXPECT_EQ(pendingBytes(conn.peer), 0U);
    }
}

// The expected answer is built directly with the codec from the same request and compared with
// what came over the socket. The accept value depends on the whole key, so a key shortened
// anywhere on the way would show in the answer.
TEST(WebSocketHandshake, KeyLongerThan255CharactersIsUsedWhole) {
    PairConnection conn;
    const std::string key(300, 'Q');
    writeAll(conn.peer, request("/echo", "", key));
    writeAll(conn.peer, textFrame("x"));
    ASSERT_EQ(receive(conn.record).result, 1);
    WsHandshake record;
    resetHandshake(&record);
    const std::string req = request("/echo", "", key);
    ASSERT_EQ(parseHandshake(req.c_str(), req.size(), &record), WS_PARSE_HANDSHAKE_COMPLETE);
    char expected[kWsHandshakeAnswerSize];
    // Carries the capacity in and the length of the answer out, which is why it is set again
    // before the second call.
    std::uint64_t length = sizeof expected;
    ASSERT_EQ(buildHandshakeAnswer(&record, expected, &length), COMM_STATUS_SUCCESS);
    const std::string answer = readHttpAnswer(conn.peer);
    EXPECT_EQ(answer, std::string(expected, length));
    // 300 % 256 is 44, so this record holds the first 44 characters. The answers must differ,
    // which proves that the comparison above can tell a shortened key from a whole one.
    record.key = key.substr(0, 300 % 256);  // what a length kept in 8 bits would have used
    length = sizeof expected;
    ASSERT_EQ(buildHandshakeAnswer(&record, expected, &length), COMM_STATUS_SUCCESS);
    EXPECT_NE(answer, std::string(expected, length));
}

// 70000 does not fit in a 16-bit length, so the frame uses the 64-bit form: two header bytes,
// eight length bytes and four key bytes, 14 in all before the payload. Reads that return less than
// was asked for must be continued in each of these parts.
TEST(WebSocketFrames, MaskedFrameOf70000BytesInPiecesArrivesWhole) {
    PairConnection conn(COMM_INTERFACE_WEBSOCKET, COMM_FRAME_TEXT);
    const Bytes payload = pattern(70000);
    const Bytes frame = clientFrame(0x81, payload);
    ASSERT_EQ(frame[1], 0x80 | 127);
    std::thread writer([&] {
        // Header, length and key a byte at a time, then the payload in odd-sized pieces.
        std::size_t at = 0;
        for (; at < 14; ++at) {
            writeAll(conn.peer, &frame[at], 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        while (at < frame.size()) {
            // The last piece is shorter: 17 pieces of 4093 bytes make 69581, which leaves 419.
            const std::size_t n = std::min<std::size_t>(4093, frame.size() - at);
            writeAll(conn.peer, &frame[at], n);
            at += n;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        // A second frame right behind the first shows that the receive took exactly the bytes of
        // the first one; one byte more or less would make this header unreadable.
        writeAll(conn.peer, textFrame("next"));
    });
    const Received r = receive(conn.record);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.frameType, COMM_FRAME_TEXT);
    EXPECT_EQ(r.data, asString(payload));
    const Received next = receive(conn.record);
    // Joined after the second receive, since the writer may still be sending the first payload
    // while the main thread reads it.
    writer.join();
    EXPECT_EQ(next.data, "next");
}

// Frames of several types are queued before the first receive, so each call must stop exactly at
// the end of its frame. The ping is not among the expected results: it is answered inside the
// receive that then returns the text behind it.
TEST(WebSocketFrames, DataAndControlFrames) {
    PairConnection conn(COMM_INTERFACE_WEBSOCKET, COMM_FRAME_TEXT);
    // An empty text, a binary, a pong, then a ping whose pong goes back unmasked while the receive
    // goes on to the text behind it.
    writeAll(conn.peer, clientFrame(0x81, {}));
    writeAll(conn.peer, clientFrame(0x82, {0, 1, 2}));
    writeAll(conn.peer, clientFrame(0x8A, bytesOf("pp")));
    writeAll(conn.peer, clientFrame(0x89, bytesOf("ab")));
    writeAll(conn.peer, textFrame("after ping"));
    const struct {
        std::uint32_t type;
        std::string data;
    } expected[] = {{COMM_FRAME_TEXT, ""},
                    {COMM_FRAME_BINARY, std::string("\0\1\2", 3)},
                    {COMM_FRAME_PONG, "pp"},
                    {COMM_FRAME_TEXT, "after ping"}};
    for (const auto& e : expected) {
        const Received r = receive(conn.record);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.frameType, e.type);
        EXPECT_EQ(r.data, e.data);
    }
    // These are the first bytes the peer gets, so the frames before the ping caused no answer.
    EXPECT_EQ(readExactly(conn.peer, 4), (Bytes{0x8A, 0x02, 'a', 'b'}));

    writeAll(conn.peer, clientFrame(0x88, {0x03, 0xE8}));  // close 1000, its payload is read too
    const Received closed = receive(conn.record);
    EXPECT_EQ(closed.result, 1);
    EXPECT_EQ(closed.frameType, COMM_FRAME_CLOSING);
    // The status code is used for the answer but is not handed to the caller as data.
    EXPECT_EQ(closed.data, "");
    EXPECT_EQ(readExactly(conn.peer, 4), closeWithCode(1000));
    // Looks at the server's end of the pair: nothing of the client's close frame may be left
    // unread.
    EXPECT_EQ(pendingBytes(conn.record->socket), 0U);
}

// The close that answers a client's close carries the client's status code back; a close without
// one is answered without one, a malformed one with the code that says what is wrong with it.
TEST(WebSocketFrames, CloseIsAnsweredWithTheClientsCode) {
    // Builds the close payload: the code with its high byte first, then the reason. 1001 with
    // "bye" gives 03 E9 62 79 65.
    const auto closeOf = [](std::uint16_t code, const std::string& reason) {
        Bytes payload{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
        payload.insert(payload.end(), reason.begin(), reason.end());
        return payload;
    };
    struct Case {
        const char* name;
        Bytes payload;
        Bytes answer;
    };
    // Answers hold at most the two code bytes; a valid reason is checked but not sent back. One
    // byte can't hold a 16-bit code, so it counts as malformed and not as missing. In the last
    // case 0x28 is no continuation byte after 0xC3, while the code itself is valid, so the answer
    // names the payload and not the protocol.
    const Case cases[] = {
        {"no code", {}, kEmptyClose},
        {"normal", closeOf(1000, ""), closeWithCode(1000)},
        {"going away with a reason", closeOf(1001, "bye"), closeWithCode(1001)},
        {"application code, UTF-8 reason", closeOf(4000, "gr\xc3\xbc\xc3\x9f"), closeWithCode(4000)},
        {"one byte", {0x03}, closeWithCode(kWsCloseProtocolError)},
        {"reserved 1005", closeOf(1005, ""), closeWithCode(kWsCloseProtocolError)},
        {"below 1000", closeOf(999, ""), closeWithCode(kWsCloseProtocolError)},
        {"unassigned 1016", closeOf(1016, ""), closeWithCode(kWsCloseProtocolError)},
        {"past 4999", closeOf(5000, ""), closeWithCode(kWsCloseProtocolError)},
        {"reason not UTF-8", closeOf(1000, "\xc3\x28"), closeWithCode(kWsCloseInvalidPayload)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairConnection conn(COMM_INTERFACE_WEBSOCKET, COMM_FRAME_TEXT);
        writeAll(conn.peer, clientFrame(0x88, c.payload));
        const Received closed = receive(conn.record);
        // Even a malformed close counts as a received close and gives 1 with the closing type,
        // unlike other refused frames, which give 5 and the error type.
        EXPECT_EQ(closed.result, 1);
        EXPECT_EQ(closed.frameType, COMM_FRAME_CLOSING);
        EXPECT_EQ(readExactly(conn.peer, c.answer.size()), c.answer);
        EXPECT_EQ(pendingBytes(conn.peer), 0U);
    }
}

// A text frame that is not UTF-8 fails the connection with 1007 and reaches no caller; a binary
// frame may carry any bytes.
TEST(WebSocketFrames, TextFramesMustBeUtf8) {
    // Covers sequences of one to four bytes up to the edges: EF BF BF is U+FFFF, the last code
    // point in three bytes, and F4 8F BF BF is U+10FFFF, the last one there is.
    const std::string valid =
        "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9d\x84\x9e \xef\xbf\xbf \xf4\x8f\xbf\xbf";
    PairConnection good(COMM_INTERFACE_WEBSOCKET, COMM_FRAME_TEXT);
    writeAll(good.peer, textFrame(valid));
    writeAll(good.peer, clientFrame(0x82, {0xC0, 0xAF, 0xFF}));
    Received r = receive(good.record);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.data, valid);
    r = receive(good.record);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.frameType, COMM_FRAME_BINARY);
    EXPECT_EQ(r.data, "\xc0\xaf\xff");

    // In order: a lone continuation byte, an overlong slash, the surrogate U+D800, U+110000 just
    // past the last code point, a sequence cut off before its third byte, a byte that UTF-8 never
    // uses, and a five-byte form.
    for (const std::string bad : {"\x80", "ab\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82",
                                  "long ASCII run then \xff", "\xf8\x88\x80\x80\x80"}) {
        SCOPED_TRACE(bad);
        PairConnection conn(COMM_INTERFACE_WEBSOCKET, COMM_FRAME_TEXT);
        writeAll(conn.peer, textFrame(bad));
        r = receive(conn.record);
        EXPECT_EQ(r.result, 5);
        EXPECT_EQ(r.frameType, COMM_FRAME_ERROR);
        // The payload was read in order to be checked, yet the caller is told of no data.
        EXPECT_EQ(r.data, "");
        EXPECT_EQ(readExactly(conn.peer, 4), closeWithCode(kWsCloseInvalidPayload));
    }
}

TEST(WebSocketFrames, RefusedFramesCloseTheConnection) {
    struct Case {
        const char* name;
        Bytes frame;
        Bytes close;
    };
    // A masked binary frame with the 64-bit length 0x8000000000000001. The protocol requires the
    // top bit of that length to be zero, so the frame is refused on its header, with no payload
    // sent at all.
    Bytes topBit = {0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4};
    // The first byte decides most of these cases: 0x01 is text without FIN, 0xC1 has a reserved
    // bit set, 0x80 continues a message that never began, and 0x83 and 0x8B carry opcodes the
    // protocol keeps in reserve. The ping has 126 bytes, one more than a control frame may carry.
    // The first three cases are answered by a close without a code, the others by the protocol
    // error code.
    const Case cases[] = {
        {"FIN clear", clientFrame(0x01, bytesOf("part")), kEmptyClose},
        {"reserved bit", clientFrame(0xC1, bytesOf("x")), kEmptyClose},
        {"length with its top bit", topBit, kEmptyClose},
        {"continuation", clientFrame(0x80, bytesOf("more")), closeWithCode(kWsCloseProtocolError)},
        {"reserved data opcode", clientFrame(0x83, bytesOf("x")), closeWithCode(kWsCloseProtocolError)},
        {"reserved control opcode", clientFrame(0x8B, bytesOf("x")), closeWithCode(kWsCloseProtocolError)},
        {"long ping", clientFrame(0x89, pattern(126)), closeWithCode(kWsCloseProtocolError)},
        // A client masks every frame; an unmasked one is neither run nor answered.
        {"unmasked text", textFrame("{\"Command\":\"GetToolInfo\"}", false),
         closeWithCode(kWsCloseProtocolError)},
        {"unmasked binary", clientFrame(0x82, {0, 1, 2}, false), closeWithCode(kWsCloseProtocolError)},
        {"unmasked ping", clientFrame(0x89, bytesOf("ab"), false), closeWithCode(kWsCloseProtocolError)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairConnection conn(COMM_INTERFACE_WEBSOCKET, COMM_FRAME_TEXT);
        writeAll(conn.peer, c.frame);
        const Received r = receive(conn.record);
        EXPECT_EQ(r.result, 5);
        EXPECT_EQ(r.frameType, COMM_FRAME_ERROR);
        EXPECT_EQ(readExactly(conn.peer, c.close.size()), c.close);
    }
}

// The limit is checked on the length in the header, before payload bytes are read. The receive
// ends its data with a NUL, so a buffer of 1024 bytes takes a payload of at most 1023.
TEST(WebSocketFrames, FrameLongerThanTheBufferIsRefusedBeforeItsPayload) {
    PairConnection conn(COMM_INTERFACE_WEBSOCKET, COMM_FRAME_TEXT);
    constexpr std::uint64_t kBuffer = 1024;
    std::vector<char> buffer(kBuffer + 64, '#');               // the tail past the buffer must stay untouched
    writeAll(conn.peer, clientFrame(0x81, pattern(kBuffer)));  // one byte too many for the NUL
    std::uint32_t type = 0;
    std::uint64_t length = 0;
    // Called directly and not through the helper, because the test has to see the memory behind
    // the size it passes.
    EXPECT_EQ(RecieveData(conn.record, kBuffer, &type, buffer.data(), &length, nullptr), 5);
    EXPECT_EQ(type, COMM_FRAME_ERROR);
    EXPECT_EQ(length, 0U);
    EXPECT_EQ(std::string(buffer.data() + kBuffer, 64), std::string(64, '#'));
    EXPECT_EQ(readExactly(conn.peer, 4), closeWithCode(kWsCloseMessageTooBig));
    // Header, extended length and key, eight bytes together, are gone from the socket; the 1024
    // payload bytes are still there.
    EXPECT_EQ(pendingBytes(conn.record->socket), std::min<std::size_t>(kBuffer, 65536));  // payload unread

    PairConnection fits(COMM_INTERFACE_WEBSOCKET, COMM_FRAME_TEXT);
    // 1023 bytes is the largest payload that fits; the NUL then takes the last byte of the buffer,
    // index 1023.
    writeAll(fits.peer, clientFrame(0x81, pattern(kBuffer - 1)));
    EXPECT_EQ(RecieveData(fits.record, kBuffer, &type, buffer.data(), &length, nullptr), 1);
    EXPECT_EQ(length, kBuffer - 1);
    EXPECT_EQ(buffer[kBuffer - 1], '\0');
}

TEST(WebSocketFrames, FailedFrameLeavesTheStateAsItWas) {
    PairConnection conn(COMM_INTERFACE_WEBSOCKET, COMM_FRAME_TEXT);
    // A state that neither the start of the connection nor the frame below would give, so finding
    // it again after the failure shows that it was left alone.
    conn.record->currentState = COMM_FRAME_PONG;
    const Bytes frame = textFrame("cut short");
    // Five bytes are the two header bytes and three of the four key bytes, so the type of the
    // frame is already known when the stream ends.
    writeAll(conn.peer, frame.data(), 5);
    ::shutdown(conn.peer, SHUT_WR);
    const Received r = receive(conn.record);
    EXPECT_EQ(r.result, 5);
    EXPECT_EQ(r.frameType, COMM_FRAME_PONG);
    EXPECT_EQ(r.status, "recv() command failed");
}

// A time-out between frames is retried; one inside a frame is not, since the stream could only
// be resumed in the middle of that frame.
TEST(WebSocketFrames, TimeOutInsideAFrameIsNotRetried) {
    PairConnection conn(COMM_INTERFACE_WEBSOCKET, COMM_FRAME_TEXT);
    conn.record->parameters.retryCount = 5;
    // Replaces the socket's own receive time-out, so that each wait ends after one second.
    const timeval second{1, 0};
    ::setsockopt(conn.record->socket, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
    std::thread writer([&] {
        // The wait that ends at 1.0 s falls between frames and is retried. At 1.5 s two header
        // bytes and two key bytes arrive, and the next time-out falls inside the frame, where it
        // must end the receive although retries are left.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // one time-out between frames
        writeAll(conn.peer, textFrame("cut").data(), 4);               // then a frame that stops
    });
    const Received r = receive(conn.record);
    writer.join();
    EXPECT_EQ(r.result, 5);
    EXPECT_EQ(r.frameType, COMM_FRAME_TEXT);
    // Reported as an abort and not as a time-out, so a caller that repeats time-outs will not read
    // on in the middle of a frame.
    EXPECT_EQ(r.status, "Connection Aborted");
    EXPECT_EQ(commSocketError(), COMM_WSAECONNABORTED);
}

TEST(WebSocketSend, FramesAsTheClientSeesThem) {
    PairConnection conn(COMM_INTERFACE_WEBSOCKET, COMM_FRAME_TEXT);
    char status[COMM_STATUS_TEXT_SIZE];
    const struct {
        std::uint64_t length;
        std::size_t headerLength;
    } sizes[] = {{125, 2}, {126, 4}, {65536, 10}};
    for (const auto& s : sizes) {
        const Bytes data = pattern(s.length);
        // Reads while the send is running, since a large frame may not fit into the socket's
        // buffers and the send would then block for good.
        std::thread reader([&] {
            const Bytes got = readExactly(conn.peer, s.headerLength + s.length);
            EXPECT_EQ(got[0], 0x81);
            EXPECT_EQ(Bytes(got.begin() + static_cast<long>(s.headerLength), got.end()), data);
        });
        EXPECT_EQ(SendData(conn.record, COMM_FRAME_TEXT, s.length, data.data(), status), 1);
        reader.join();
    }
    // Pongs and closes are refused with 2 as types a caller may not send; the library sends them
    // itself while it receives.
    EXPECT_EQ(SendData(conn.record, COMM_FRAME_PONG, 3, "abc", status), 2);
    EXPECT_STREQ(status, "Bad arguments passed");
    EXPECT_EQ(SendData(conn.record, COMM_FRAME_CLOSING, 3, "abc", status), 2);
    // A length of zero is checked before the data pointer matters: null data gives success with a
    // note, and no empty frame is sent.
    EXPECT_EQ(SendData(conn.record, COMM_FRAME_TEXT, 0, nullptr, status), 1);
    EXPECT_STREQ(status, "No data to send");
    EXPECT_EQ(SendData(nullptr, COMM_FRAME_TEXT, 3, "abc", status), 5);
    // None of the four calls above put a byte on the wire.
    EXPECT_EQ(pendingBytes(conn.peer), 0U);

    conn.record->parameters.maskFrames = 1;
    std::memcpy(conn.record->parameters.maskKey, kKey, 4);
    const std::string hello = "Hello";
    EXPECT_EQ(SendData(conn.record, COMM_FRAME_TEXT, hello.size(), hello.data(), status), 1);
    EXPECT_EQ(hello, "Hello");  // the caller's data is not masked in place
    // Two header bytes, four key bytes and five payload bytes.
    EXPECT_EQ(readExactly(conn.peer, 11), clientFrame(0x81, bytesOf(hello), true));
    EXPECT_EQ(SendData(conn.record, COMM_FRAME_PING, hello.size(), hello.data(), status), 1);
    // A ping goes out unmasked even with masking switched on, so its frame is seven bytes long,
    // without a key.
    EXPECT_EQ(readExactly(conn.peer, 7), clientFrame(0x89, bytesOf(hello), false));
}

// Replies and pushes from several threads, with the receive's pong answers among them, reach
// the client as whole frames even when the socket takes each frame in several pieces.
TEST(WebSocketSend, ConcurrentSendersNeverInterleaveFrames) {
    PairConnection conn(COMM_INTERFACE_WEBSOCKET, COMM_FRAME_TEXT);
    const int small = 4096;
    ::setsockopt(conn.record->socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    constexpr int kThreads = 4;
    constexpr int kFrames = 60;
    constexpr int kPings = 40;
    std::map<std::string, int> seen;
    int pongs = 0;
    std::atomic<bool> readerFailed{false};
    std::thread reader([&] {
        // 4 * 60 texts and 40 pongs make 280 frames. The "done" text travels the other way and is
        // not counted.
        const int total = kThreads * kFrames + kPings;
        for (int i = 0; i < total; ++i) {
            const Bytes h = readExactly(conn.peer, 2);
            // A short read means that the stream ended or stalled. The reader then gives up, and
            // the failure is reported after the threads are joined.
            if (h.size() != 2) {
                readerFailed = true;
                return;
            }
            // The server's frames carry no key, so the payload follows the length at once. If two
            // frames were ever mixed, payload bytes would be read as a header here and the count
            // or the contents would go wrong.
            std::uint64_t n = h[1] & 0x7F;
            if (n == 126) {
                const Bytes l = readExactly(conn.peer, 2);
                n = (std::uint64_t{l[0]} << 8) | l[1];
            } else if (n == 127) {
                const Bytes l = readExactly(conn.peer, 8);
                n = 0;
                for (std::uint8_t b : l) {
                    n = (n << 8) | b;
                }
            }
            const Bytes p = readExactly(conn.peer, n);
            if (h[0] == 0x8A) {
                pongs += p == bytesOf("pi") ? 1 : 0;
            } else {
                // Counted by the complete payload, so a damaged frame lands under a key of its own
                // and the expected one is missed below.
                seen[asString(p)]++;
            }
        }
    });
    // The thread and frame numbers in front make each payload unique, and the sizes spread over
    // the three length forms. Thread 1, frame 0 gives 1 + 104729 % 70000 = 34730 pattern bytes
    // behind "1:0:". It depends on its arguments alone, so the final check can build the same text
    // again.
    auto payloadOf = [](int thread, int frame) {
        const std::size_t size = static_cast<std::size_t>(1 + (frame * 7919 + thread * 104729) % 70000);
        std::string s = std::to_string(thread) + ":" + std::to_string(frame) + ":";
        s += asString(pattern(size, static_cast<unsigned>(thread + frame)));
        return s;
    };
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, because the loop changes it while the threads
        // run.
        senders.emplace_back([&, t] {
            for (int f = 0; f < kFrames; ++f) {
                const std::string p = payloadOf(t, f);
                EXPECT_EQ(SendData(conn.record, COMM_FRAME_TEXT, p.size(), p.data(), nullptr), 1);
            }
        });
    }
    std::thread pinger([&] {
        for (int i = 0; i < kPings; ++i) {
            writeAll(conn.peer, clientFrame(0x89, bytesOf("pi")));
        }
        // Queued behind the pings on the same stream, so the receive can't return this text before
        // it has handled each of them.
        writeAll(conn.peer, textFrame("done"));
    });
    const Received r = receive(conn.record);  // answers every ping while the senders run
    EXPECT_EQ(r.data, "done");
    for (auto& s : senders) {
        s.join();
    }
    pinger.join();
    reader.join();
    // Checked after the joins: leaving the test with a thread still joinable would end the whole
    // process. The joins also make it correct to read the map and the pong count without a lock.
    ASSERT_FALSE(readerFailed);
    EXPECT_EQ(pongs, kPings);
    for (int t = 0; t < kThreads; ++t) {
        for (int f = 0; f < kFrames; ++f) {
            EXPECT_EQ(seen[payloadOf(t, f)], 1) << t << ":" << f;
        }
    }
}

TEST(PureSocket, ProbeIsEchoedAndTheReceiveGoesOn) {
    PairConnection conn(COMM_INTERFACE_PURE_SOCKET, COMM_FRAME_BINARY);
    writeAll(conn.peer, std::string_view(kPureSockProbe, sizeof kPureSockProbe));
    // Sends "hello" after the echo has arrived. A byte stream keeps no message borders, so data
    // sent right behind the probe could be read together with it.
    std::thread later([&] {
        EXPECT_EQ(readExactly(conn.peer, 21), Bytes(kPureSockProbe, kPureSockProbe + 21));
        writeAll(conn.peer, "hello");
    });
    const Received r = receive(conn.record);
    later.join();
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.frameType, COMM_FRAME_BINARY);
    EXPECT_EQ(r.data, "hello");
    EXPECT_EQ(r.status, "recv() command successfully exicuted");

    char status[COMM_STATUS_TEXT_SIZE];
    EXPECT_EQ(SendData(conn.record, COMM_FRAME_PONG, 5, "reply", status), 1);  // type unused
    EXPECT_EQ(readExactly(conn.peer, 5), bytesOf("reply"));
    // Null data with a length above zero fails here with 5.
    EXPECT_EQ(SendData(conn.record, COMM_FRAME_TEXT, 5, nullptr, status), 5);
}

// An end of stream is a failure and not an empty message; the reported type stays the one the
// connection had.
TEST(PureSocket, PeerCloseFails) {
    PairConnection conn(COMM_INTERFACE_PURE_SOCKET, COMM_FRAME_BINARY);
    ::shutdown(conn.peer, SHUT_WR);
    const Received r = receive(conn.record);
    EXPECT_EQ(r.result, 5);
    EXPECT_EQ(r.frameType, COMM_FRAME_BINARY);
    EXPECT_EQ(r.status, "recv() command failed");
}

TEST(SocketHelpers, LocalAddressFilter) {
    const std::pair<const char*, bool> cases[] = {
        {"10.0.0.0", true},        {"10.1.2.3", true},       {"10.255.255.255", true},
        {"172.16.0.0", true},      {"172.31.255.255", true}, {"172.15.255.255", false},
        {"172.32.0.1", false},     {"192.168.0.0", true},    {"192.168.1.20", true},
        {"192.168.255.255", true}, {"192.169.0.1", false},   {"192.167.255.255", false},
        {"127.0.0.1", false},      {"127.0.0.2", false},     {"8.8.8.8", false},
        {"0.0.0.0", false},        {"11.0.0.1", false},      {"", false},
        {"10.0.0", false},         {"10.0.0.1.5", false},    {"10.0.0.256", false},
        {"10.a.0.1", false},       {"10..0.1", false},       {"-10.0.0.1", false},
        {"192.168.1.20 ", false},  {"1000.0.0.1", false},
    };
    for (const auto& [address, local] : cases) {
        EXPECT_EQ(isLocalIpAddress(address), local) << address;
    }
    EXPECT_FALSE(isLocalIpAddress(nullptr));
}

TEST(SocketHelpers, RetryDecisionFollowsTheLastSocketError) {
    struct Case {
        int error;
        std::uint32_t attempt, limit;
        std::int32_t result;
        const char* text;
    };
    // Just the time-out is worth another try, and only while the attempt is below the limit: with
    // a limit of 10, attempt 9 is retried and attempt 10 is not. Error 0 and an interrupted call
    // fail at once and leave the text alone.
    const Case cases[] = {
        {COMM_WSAETIMEDOUT, 0, 10, 1, "unchanged"},
        {COMM_WSAETIMEDOUT, 9, 10, 1, "unchanged"},
        {COMM_WSAETIMEDOUT, 10, 10, 5, "Connection Timeout"},
        {COMM_WSAECONNRESET, 0, 10, 5, "Connection Reset"},
        {COMM_WSAECONNABORTED, 0, 10, 5, "Connection Aborted"},
        {COMM_WSAECONNREFUSED, 0, 10, 5, "Connection Refused"},
        {0, 0, 10, 5, "unchanged"},
        {COMM_WSAEINTR, 0, 10, 5, "unchanged"},
    };
    for (const Case& c : cases) {
        // The preset text shows whether the function wrote a message or kept the caller's.
        char status[COMM_STATUS_TEXT_SIZE] = "unchanged";
        commSetSocketError(c.error);
        EXPECT_EQ(checkRecvRetry(c.attempt, c.limit, status), c.result) << c.error;
        EXPECT_STREQ(status, c.text) << c.error;
    }
}

TEST(SocketHelpers, PosixErrorsMapToWindowsSocketErrors) {
    // EAGAIN stands for a time-out because that is what a blocking receive reports when its
    // SO_RCVTIMEO runs out. EPIPE, a write to a peer that has gone, is treated as a reset.
    const std::pair<int, int> cases[] = {
        {0, 0},
        {EAGAIN, COMM_WSAETIMEDOUT},
        {ETIMEDOUT, COMM_WSAETIMEDOUT},
        {ECONNRESET, COMM_WSAECONNRESET},
        {EPIPE, COMM_WSAECONNRESET},
        {ECONNABORTED, COMM_WSAECONNABORTED},
        {ECONNREFUSED, COMM_WSAECONNREFUSED},
        {EADDRINUSE, COMM_WSAEADDRINUSE},
        {EINTR, COMM_WSAEINTR},
        {ENOTSOCK, COMM_WSAENOTSOCK},
    };
    for (const auto& [posix, windows] : cases) {
        EXPECT_EQ(mapSocketError(posix), windows) << posix;
    }
}

// A short read, 5 of 10 bytes, is a success, since the caller can read on. Zero is the end of the
// stream, -1 an error, and more than was asked for can't be a valid count; these three fail and
// set the text.
TEST(SocketHelpers, ReadOutcomes) {
    const struct {
        std::int64_t received;
        std::uint64_t requested;
        std::int32_t result;
    } cases[] = {{1, 1, 1}, {10, 10, 1}, {5, 10, 1}, {0, 10, 5}, {-1, 10, 5}, {11, 10, 5}};
    for (const auto& c : cases) {
        char status[COMM_STATUS_TEXT_SIZE] = "";
        EXPECT_EQ(sockReadFailure(c.received, c.requested, nullptr, 3, status), c.result) << c.received;
        EXPECT_STREQ(status, c.result == 1 ? "" : "recv() command failed");
    }
}

// A peer that comes while every descriptor of the process is taken is closed (through the
// descriptor the library keeps in reserve) and the service waits for the next one, which it takes
// once descriptors are free: the service neither ends nor spins on a listener it can take nothing
// from.
TEST(SocketService, APeerComingWhenNoDescriptorIsLeftIsClosedAndTheWaitGoesOn) {
#if defined(VORN_ADDRESS_SANITIZER)
    // The sanitizers' runtime checks memory through descriptors of its own (a pipe), which a process
    // with none left cannot give it: it then reports objects as broken that are not.
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
    SockParams params{};
    params.eIpAddrType = COMM_IP_V4;
    std::strcpy(params.ipAddress, "127.0.0.1");
    // Port 0 lets the system pick a free port, which getsockname reads back for the peers to
    // connect to.
    params.port = 0;
    params.backlog = 4;
    CommSocket listener = COMM_INVALID_SOCKET;
    ASSERT_EQ(CreateSockService(params, &listener, nullptr), COMM_STATUS_SUCCESS);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Both peers get their sockets now, because no descriptor can be opened once the limit is
    // reached; connecting later needs no new one.
    const int early = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int later = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(later, 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Lowers the soft limit to 256 at most, so that few files are needed to use it up. The hard
    // limit stays, so the saved value can be set again.
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    // Makes sure that the loop ended because the process has no descriptor left, and not for some
    // other reason.
    ASSERT_EQ(errno, EMFILE);
    // Succeeds before anyone accepts: the kernel completes the connection and keeps it in the
    // listener's queue.
    ASSERT_EQ(::connect(early, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    std::atomic<bool> returned{false};
    CommSocket client = COMM_INVALID_SOCKET;
    std::int32_t added = COMM_STATUS_FAILURE;
    std::thread service([&] {
        added = AddClientToSockService(listener, 0, &client, nullptr);
        returned = true;
    });
    // The early peer is closed; the service waits on, asleep.
    timeval bound{10, 0};
    ::setsockopt(early, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char byte = 0;
    // 0 is an orderly close by the service. Had it left the peer open, the receive would give -1
    // after the ten-second bound instead of hanging.
    EXPECT_EQ(::recv(early, &byte, 1, 0), 0) << "the early peer was closed";
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::getrusage(RUSAGE_SELF, &after);
    // User and system time together in microseconds, for the whole process.
    const auto micros = [](const rusage& u) {
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000L + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
    };
    // The main thread sleeps through the interval, so the time used is mainly the service's. A
    // loop that kept failing to accept would use close to 300 ms; the limit is a quarter of that.
    EXPECT_LT(micros(after) - micros(before), 75000L) << "CPU spent in 300 ms of waiting";
    EXPECT_FALSE(returned.load()) << "the service ended with status " << added;
    // Descriptors are freed before the second peer connects, so that the service can accept it.
    for (int fd : taken) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(::connect(later, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    service.join();
    ASSERT_EQ(added, COMM_STATUS_SUCCESS);
    // The client taken is the later peer.
    sockaddr_in mine{}, theirs{};
    socklen_t a = sizeof mine, b = sizeof theirs;
    ::getsockname(later, reinterpret_cast<sockaddr*>(&mine), &a);
    ::getpeername(client, reinterpret_cast<sockaddr*>(&theirs), &b);
    // The local port of the later socket must be the remote port of the accepted one. Both are in
    // network byte order, so they compare without conversion.
    EXPECT_EQ(mine.sin_port, theirs.sin_port);
    DestroyClientConnection(client, nullptr);
    DestroyServerConnection(listener, nullptr);
    ::close(early);
    ::close(later);
}
