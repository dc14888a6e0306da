#pragma once
// WebSocket codec of the communication library (server side of RFC 6455): parses the opening
// handshake and frame headers, formats the 101 answer, builds frames. It does no input or output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "comm/CommunicationLib.h"

// Result of parseHandshake and parseFrame; 0x0 to 0xF is the opcode of a frame header that was read.
enum WsParseResult : std::uint32_t {
    WS_PARSE_NOTHING = 0xF0,
    WS_PARSE_MALFORMED = 0xF1,
    WS_PARSE_INCOMPLETE = 0xF2,
    WS_PARSE_HANDSHAKE_COMPLETE = 0xF3,
};

inline constexpr std::uint8_t kWsOpContinuation = 0x0;
inline constexpr std::uint8_t kWsOpText = 0x1;
inline constexpr std::uint8_t kWsOpBinary = 0x2;
inline constexpr std::uint8_t kWsOpClose = 0x8;
inline constexpr std::uint8_t kWsOpPing = 0x9;
inline constexpr std::uint8_t kWsOpPong = 0xA;

// Close codes the server sends when it refuses a frame it cannot take.
inline constexpr std::uint16_t kWsCloseProtocolError = 1002;
inline constexpr std::uint16_t kWsCloseInvalidPayload = 1007;
inline constexpr std::uint16_t kWsCloseMessageTooBig = 1009;

// Largest payload of a control frame (close, ping, pong).
inline constexpr std::uint64_t kWsMaxControlPayload = 125;
// Largest frame header: 2 bytes, 8 length bytes, 4 key bytes.
inline constexpr unsigned kWsMaxHeaderSize = 14;

// The only resource the service serves.
inline constexpr std::string_view kWsResource = "/echo";
inline constexpr std::string_view kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The only protocol version the service speaks.
inline constexpr std::string_view kWsVersion = "13";

// Answers of the handshake.
inline constexpr std::string_view kWsAnswerNotFound = "HTTP/1.1 404 Not Found\r\n\r\n";
inline constexpr std::string_view kWsAnswerHandshakeFailure =
    "HTTP/1.1 400 Bad Request\r\nHandshake failure\r\n\r\n";
inline constexpr std::string_view kWsAnswerBadRequest =
    "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\n\r\n";
inline constexpr std::string_view kWsAnswerForbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";
inline constexpr std::string_view kWsAnswerUpgradeRequired =
    "HTTP/1.1 426 Upgrade Required\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";
// Room the 101 answer needs, with its 28-character accept value.
inline constexpr std::uint64_t kWsHandshakeAnswerSize = 160;

// Handshake record of one receive call.
struct WsHandshake {
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::optional<std::string> key;
    std::optional<std::string> resource;
    std::optional<std::string> version;  // Sec-WebSocket-Version
    std::uint32_t result = WS_PARSE_NOTHING;
};

// One complete frame header.
struct WsFrameHeader {
    std::uint8_t opcode = 0;
    std::uint8_t masked = 0;
    std::uint8_t maskKey[4] = {0, 0, 0, 0};
    std::uint64_t payloadLength = 0;
    std::uint32_t headerLength = 0;  // bytes of the header, key included
};

void resetHandshake(WsHandshake* record);

// The text up to the next CR LF (or its end), whole; none without memory.
std::optional<std::string> copyLine(std::string_view text);

// Parses an opening handshake request of length bytes: WS_PARSE_HANDSHAKE_COMPLETE,
// WS_PARSE_MALFORMED or WS_PARSE_INCOMPLETE (no empty line yet). Header names match without case.
std::uint32_t parseHandshake(const char* text, std::uint64_t length, WsHandshake* record);

// Formats the 101 answer; *answerLength is the buffer's size in, the answer's length out.
// Returns 1, 3 (no memory) or 5 (no buffer, incomplete record, no key, buffer too small).
// The Sec-WebSocket-Accept value answering the handshake key `key`: base64 of the SHA-1 of the key
// and kWsGuid (RFC 6455, 4.2.2).
std::string webSocketAccept(std::string_view key);

CommLibStatus buildHandshakeAnswer(const WsHandshake* record, char* answer, std::uint64_t* answerLength);

// Whether the Origin of a handshake may drive the service: none (a local tool), "null" and
// "file://" pages (the user interface opened from a file), and pages served by localhost,
// 127.0.0.1 or [::1] on any scheme and port.
bool isLocalOrigin(const std::optional<std::string>& origin);

// Reads the first two header bytes: WS_PARSE_INCOMPLETE, WS_PARSE_MALFORMED (FIN clear or a
// reserved bit set) or the opcode. The length code is given out for data and control opcodes only.
std::uint32_t parseFrame(const std::uint8_t* bytes, std::uint64_t count, std::uint8_t* maskFlag,
                         std::uint64_t* lengthCode);

// Size of the whole header announced by its first two bytes (2 to 14).
std::uint32_t frameHeaderSize(const std::uint8_t* firstTwo);

// Parses a complete header: WS_PARSE_INCOMPLETE, WS_PARSE_MALFORMED (as parseFrame, or a 64-bit
// length with its top bit set) or the opcode, with the header filled in.
std::uint32_t parseFrameHeader(const std::uint8_t* bytes, std::uint64_t count, WsFrameHeader* header);

// Writes the header of a frame (key included when masked) and returns its length.
// Control frames are never masked.
std::uint32_t makeFrameHeader(std::uint64_t length, std::uint8_t opcode, std::uint8_t maskFlag,
                              const std::uint8_t* maskKey, std::uint8_t header[kWsMaxHeaderSize]);

// Builds one frame into a buffer of at least length + 14 bytes.
void makeFrame(const void* data, std::uint64_t length, std::uint8_t* frame, std::uint64_t bufferSize,
               std::uint64_t* frameLength, std::uint8_t opcode, std::uint8_t maskFlag,
               const std::uint8_t* maskKey);

// XORs count bytes with the key, starting at payload position offset.
void applyMask(std::uint8_t* data, std::uint64_t count, const std::uint8_t* maskKey, std::uint64_t offset);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF), as the payload of a text frame and the reason of a close frame must be.
bool isValidUtf8(const std::uint8_t* data, std::uint64_t length);

// The status code of the close frame that answers a client's close with this payload: the
// client's own code, 0 for none when it sent none, kWsCloseProtocolError for a one-byte payload
// or a code no endpoint may send, kWsCloseInvalidPayload for a reason that is not UTF-8.
std::uint16_t closeAnswerCode(const std::uint8_t* payload, std::uint64_t length);
