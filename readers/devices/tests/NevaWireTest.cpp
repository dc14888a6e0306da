// The NEVA client's wire: the command frame, the upgrade request and the check of its answer, and
// the reassembly of replies from the bytes as they come, split, fragmented, masked or refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm/WebSocketCodec.h"
#include "readers/devices/NevaWire.h"

namespace {

using namespace vorn::api::neva;
using Status = ReplyAssembler::Status;

// A frame as a server writes it: first byte, the length in its shortest form (or forced to the
// 16- or 64-bit form), an optional key.
std::vector<std::uint8_t> serverFrame(std::uint8_t first, std::string_view payload, bool masked = false,
                                      int lengthBytes = -1) {
    std::vector<std::uint8_t> frame{first};
    const std::uint8_t mask = masked ? 0x80 : 0x00;
    const std::uint64_t n = payload.size();
    // A negative lengthBytes asks for the shortest form: up to 125 fits the second byte itself, up
    // to 65535 takes two more bytes, anything longer takes eight. A test passes 8 to force the
    // long form on a short payload.
    if (lengthBytes < 0) lengthBytes = n <= 125 ? 0 : n <= 0xFFFF ? 2 : 8;
    if (lengthBytes == 0) {
        frame.push_back(static_cast<std::uint8_t>(mask | n));
    } else {
        frame.push_back(static_cast<std::uint8_t>(mask | (lengthBytes == 2 ? 126 : 127)));
        // The length goes out highest byte first, as WebSocket frames need: 60022 is 0xEA76, so
        // the two-byte form writes 0xEA and then 0x76.
        for (int i = lengthBytes - 1; i >= 0; --i) frame.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    }
    // The key is fixed so that a failing masked case gives the same bytes on each run.
    const MaskKey key{0x12, 0x34, 0x56, 0x78};
    if (masked) frame.insert(frame.end(), key.begin(), key.end());
    // The key repeats every four payload bytes, counted from the start of this payload. Without a
    // mask each byte is XORed with 0 and stays as it is.
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame.push_back(static_cast<std::uint8_t>(payload[i] ^ (masked ? key[i % 4] : 0)));
    return frame;
}

std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> frames) {
    std::vector<std::uint8_t> all;
    for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
    return all;
}

// The outcome of one decode run; consumed is the sum over all feeds, so it can be compared with
// the length of the whole input.
struct Decoded {
    Status status;
    std::string payload;
    std::size_t consumed;
};

// Feeds the bytes in receives of `chunk` bytes, as a socket might hand them over.
Decoded decode(const std::vector<std::uint8_t>& bytes, std::size_t chunk,
               std::size_t maxFrame = kReplyBufferSize) {
    ReplyAssembler assembler;
    assembler.reset(maxFrame);
    std::size_t total = 0;
    // The loop stops at the first status other than NeedMore, so bytes after a complete or failed
    // reply are not fed. It advances by chunk and not by consumed, which relies on feed taking the
    // whole piece while it still needs more.
    for (std::size_t at = 0; at < bytes.size() && assembler.status() == Status::NeedMore; at += chunk) {
        std::size_t consumed = 0;
        // The last receive may be shorter: 10 bytes in receives of 3 arrive as 3, 3, 3 and 1.
        const std::size_t n = std::min(chunk, bytes.size() - at);
        assembler.feed({bytes.data() + at, n}, consumed);
        total += consumed;
    }
    return {assembler.status(), assembler.payload(), total};
}

TEST(NevaWireTest, CommandFrameForStatusIs17MaskedBytes) {
    const MaskKey key{0xA1, 0x02, 0xF3, 0x44};
    const auto frame = commandFrame(4444, "status", key);
    // Two header bytes, four key bytes and the 11 characters of "4444:status" make 17.
    ASSERT_EQ(frame.size(), 17U);
    // 0x81 is a final text frame; 0x8B below is the mask bit 0x80 together with the length 11.
    EXPECT_EQ(frame[0], 0x81);
    EXPECT_EQ(frame[1], 0x8B);
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin() + 2, frame.begin() + 6),
              std::vector<std::uint8_t>(key.begin(), key.end()));
    std::string payload;
    // The payload starts at byte 6, so the key index is counted from there and not from the start
    // of the frame.
    for (std::size_t i = 6; i < frame.size(); ++i) payload += static_cast<char>(frame[i] ^ key[(i - 6) % 4]);
    EXPECT_EQ(payload, "4444:status");
}

TEST(NevaWireTest, KeysAndNoncesAreFreshEachTime) {
    EXPECT_NE(randomMaskKey(), randomMaskKey());
    const std::string nonce = randomNonce();
    // Base64 turns the 16 random bytes of a WebSocket key into 24 characters, padding included.
    EXPECT_EQ(nonce.size(), 24U);
    EXPECT_NE(nonce, randomNonce());
}

TEST(NevaWireTest, PayloadsNeedingAnExtendedLengthAreNotFramed) {
    EXPECT_TRUE(commandFrame(1, std::string(123, 'x'), randomMaskKey()).size() == 131);  // "1:" + 123 = 125
    // "1:" and 124 characters make 126, one more than the second byte can hold as a length. The
    // answer is then an empty frame, which a caller has to check for before sending.
    EXPECT_TRUE(commandFrame(1, std::string(124, 'x'), randomMaskKey()).empty());
}

TEST(NevaWireTest, UpgradeRequestKeepsItsLines) {
    // The request is compared byte for byte, so the order and spelling of the lines and the
    // closing blank line are all fixed. The port shows up in both Host and Origin.
    EXPECT_EQ(upgradeRequest(8888, "NONCE"),
              "GET / HTTP/1.1\r\nAccent: */*\r\nUser-Agent: webClient/1.0\r\nHost: 127.0.0.1:8888\r\n"
              "Origin: http://127.0.0.1:8888\r\nUpgrade: websocket\r\nSec-WebSocket-Key: NONCE\r\n"
              "Sec-WebSocket-Version: 13\r\nConnection: Upgrade\r\n\r\n");
}

TEST(NevaWireTest, UpgradeAnswerNeeds101AndTheRightAccept) {
    const std::string nonce = "dGhlIHNhbXBsZSBub25jZQ==";
    EXPECT_EQ(webSocketAccept(nonce), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");  // RFC 6455's example
    // These are header lines only: each case adds its own status line and, where the answer is to
    // be whole, the closing blank line.
    const std::string good =
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + webSocketAccept(nonce);
    struct Case {
        std::string answer;
        UpgradeAnswer expected;
    };
    // Only a blank line ends an answer, so good headers without it, and even a lone "x", are
    // Incomplete and not Refused. The second case shows that the reason phrase and the other two
    // headers may be absent, that the header's name matches in any case and that spaces around its
    // value are dropped. "1010" shows that 101 has to be the whole code and not just its
    // beginning.
    const Case cases[] = {
        {"HTTP/1.1 101 Switching Protocols\r\n" + good + "\r\n\r\n", UpgradeAnswer::Accepted},
        {"HTTP/1.1 101\r\nsec-websocket-accept:  " + webSocketAccept(nonce) + " \r\n\r\n",
         UpgradeAnswer::Accepted},
        {"HTTP/1.1 101 Switching Protocols\r\n" + good, UpgradeAnswer::Incomplete},
        {"HTTP/1.1 200 OK\r\n" + good + "\r\n\r\n", UpgradeAnswer::Refused},
        {"HTTP/1.1 1010\r\n" + good + "\r\n\r\n", UpgradeAnswer::Refused},
        {"HTTP/1.0 101 Switching Protocols\r\n" + good + "\r\n\r\n", UpgradeAnswer::Refused},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", UpgradeAnswer::Refused},
        {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + webSocketAccept("other") + "\r\n\r\n",
         UpgradeAnswer::Refused},
        {"x", UpgradeAnswer::Incomplete},
    };
    for (const auto& c : cases) EXPECT_EQ(checkUpgradeAnswer(c.answer, nonce), c.expected) << c.answer;
}

TEST(NevaWireTest, RepliesAreJoinedWhateverTheirPieces) {
    // 13, 60000 and 9 characters give 60022, which needs the 16-bit length; the 70000 below are
    // past 65535 and need the 64-bit one.
    const std::string xml60k = "4444:<status>" + std::string(60'000, 'v') + "</status>";
    const std::string big = std::string(70'000, 'b');
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string payload;
    };
    // First bytes used here: 0x01 opens a fragmented text, 0x00 continues it, 0x80 ends it, 0x89
    // is a ping and 0x8A a pong. Control frames may stand before or between the fragments and
    // leave nothing in the payload. The ping between masked fragments is unmasked, so masking has
    // to be taken from each frame's own header.
    const Case cases[] = {
        {"one final text frame", serverFrame(0x81, "4444:<a/>"), "4444:<a/>"},
        {"masked", serverFrame(0x81, "4444:<a/>", true), "4444:<a/>"},
        {"16-bit length", serverFrame(0x81, xml60k), xml60k},
        {"16-bit length, masked", serverFrame(0x81, xml60k, true), xml60k},
        {"64-bit length form for a short payload", serverFrame(0x81, "4444:<a/>", false, 8), "4444:<a/>"},
        {"fragments",
         join({serverFrame(0x01, "4444:<a>"), serverFrame(0x00, "12"), serverFrame(0x80, "</a>")}),
         "4444:<a>12</a>"},
        {"masked fragments with a ping between",
         join({serverFrame(0x01, "4444:<a>", true), serverFrame(0x89, "ping"),
               serverFrame(0x80, "</a>", true)}),
         "4444:<a></a>"},
        {"a pong first", join({serverFrame(0x8A, ""), serverFrame(0x81, "1:<b/>")}), "1:<b/>"},
        {"empty final continuation", join({serverFrame(0x01, "4444:<a/>"), serverFrame(0x80, "")}),
         "4444:<a/>"},
    };
    for (const auto& c : cases) {
        // Receives of one byte cut through the header, the length and the key; 3 and 7 are out of
        // step with the four-byte key, so its position must survive from one feed to the next.
        for (const std::size_t chunk :
             {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}, kReplyBufferSize}) {
            const auto d = decode(c.bytes, chunk);
            EXPECT_EQ(d.status, Status::Complete) << c.what << " in receives of " << chunk;
            EXPECT_EQ(d.payload, c.payload) << c.what << " in receives of " << chunk;
            // Headers, keys and control frames count as consumed too, not just the payload.
            EXPECT_EQ(d.consumed, c.bytes.size()) << c.what;
        }
    }
    // A frame over the buffer, header included, fails, even before its payload is there.
    EXPECT_EQ(decode(serverFrame(0x81, big), kReplyBufferSize).status, Status::Failed);
    // The eight length bytes say 0x10001, that is 65537, and not one payload byte follows: the
    // announced length alone is enough to fail.
    EXPECT_EQ(decode({0x81, 0x7F, 0, 0, 0, 0, 0, 1, 0, 1}, 1).status, Status::Failed);
    // 65532 bytes and a four-byte header make 65536, the largest frame that fits; one byte more,
    // on the next line, fails.
    EXPECT_EQ(decode(serverFrame(0x81, std::string(65'532, 'x')), kReplyBufferSize).status, Status::Complete);
    EXPECT_EQ(decode(serverFrame(0x81, std::string(65'533, 'x')), kReplyBufferSize).status, Status::Failed);
    // The limit comes from reset and not from the size of a receive: with 100000 allowed, the
    // 70010-byte frame passes in two receives.
    EXPECT_EQ(decode(serverFrame(0x81, big), kReplyBufferSize, 100'000).payload, big);
}

TEST(NevaWireTest, OutOfOrderAndClosingFramesFailTheReply) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    // 0xC1 sets a reserved bit on a text frame, 0x83 uses opcode 3, and 0x09 is a ping without the
    // final bit. The last ping carries 126 bytes, one over the limit for control frames.
    const Case cases[] = {
        {"close", serverFrame(0x88, "")},
        {"close between fragments", join({serverFrame(0x01, "4444:<a>"), serverFrame(0x88, "")})},
        {"continuation first", serverFrame(0x80, "4444:<a/>")},
        {"a new message inside a fragmented one",
         join({serverFrame(0x01, "4444:<a>"), serverFrame(0x81, "<b/>")})},
        {"reserved bit", serverFrame(0xC1, "4444:<a/>")},
        {"unknown opcode", serverFrame(0x83, "4444:<a/>")},
        {"fragmented ping", serverFrame(0x09, "p")},
        {"long ping", serverFrame(0x89, std::string(126, 'p'))},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.bytes, 5).status, Status::Failed) << c.what;
}

TEST(NevaWireTest, BytesAfterTheReplyAreLeft) {
    const auto first = serverFrame(0x81, "4444:<a/>");
    const auto bytes = join({first, serverFrame(0x81, "4444:<b/>")});
    ReplyAssembler assembler;
    std::size_t consumed = 0;
    EXPECT_EQ(assembler.feed(bytes, consumed), Status::Complete);
    // Feed stops at the end of the first reply: two header bytes and nine of payload, 11 in all.
    // The caller keeps the rest for the next reply.
    EXPECT_EQ(consumed, first.size());
    EXPECT_EQ(assembler.payload(), "4444:<a/>");
    // The assembler is reset before it gets the next reply, which starts from an empty payload.
    assembler.reset(kReplyBufferSize);
    // The span is built from the old value of consumed before feed runs and overwrites that same
    // variable.
    EXPECT_EQ(assembler.feed({bytes.data() + consumed, bytes.size() - consumed}, consumed), Status::Complete);
    EXPECT_EQ(assembler.payload(), "4444:<b/>");
}

TEST(NevaWireTest, SequencePrefixIsReadBeforeTheFirstAngleBracket) {
    // 40 characters, long enough to go past the prefix without any "<".
    const std::string noBracket = "4444:" + std::string(35, 'y');
    struct Case {
        std::string payload;
        bool valid;
        bool matches;
        std::string xml;
    };
    // The number is looked for in the first 31 bytes at most. A "<" inside them ends the prefix
    // early and starts the XML; without one, the payload needs at least 31 bytes and the XML is
    // what follows them. So 5 + 25 = 30 bytes are refused, while 5 + 26 = 31 put the "<" at index
    // 31 and pass. A leading space and a missing colon are accepted, a prefix without a number or
    // with one too large is not.
    const Case cases[] = {
        {"4444:<a/>", true, true, "<a/>"},
        {"4445:<a/>", true, false, "<a/>"},  // the XML is kept, the sequence does not match
        {" 4444:<a/>", true, true, "<a/>"},
        {"4444<a/>", true, true, "<a/>"},
        {"<a/>", false, false, ""},
        {"abc:<a/>", false, false, ""},
        {"4444:", false, false, ""},                         // short, no "<": nothing to read after a prefix
        {"4444:" + std::string(25, 'x'), false, false, ""},  // 30 bytes
        {"4444:" + std::string(26, 'x') + "<a/>", true, true, "<a/>"},  // "<" just past the prefix
        {noBracket, true, true, noBracket.substr(31)},                  // 31 bytes or more without "<"
        {"99999999999:<a/>", false, false, ""},
    };
    for (const auto& c : cases) {
        const auto text = splitReply(c.payload, 4444);
        EXPECT_EQ(text.valid, c.valid) << c.payload;
        EXPECT_EQ(text.sequenceMatches, c.matches) << c.payload;
        EXPECT_EQ(text.xml, c.xml) << c.payload;
    }
}

}  // namespace
