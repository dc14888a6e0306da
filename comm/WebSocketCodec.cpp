/*
 * Turns WebSocket bytes into checked values and back, without any socket I/O and with no state of
 * its own between calls. For the opening, resetHandshake clears a caller-owned record,
 * parseHandshake fills it from the request text, and buildHandshakeAnswer turns a completed record
 * into the 101 answer; isLocalOrigin judges the stored origin separately. For frames, parseFrame
 * and frameHeaderSize feed parseFrameHeader on the way in, while makeFrameHeader and applyMask
 * serve makeFrame on the way out. Incomplete or malformed input comes back as a result code,
 * whereas a broken caller precondition ends the process through require.
 */
#include "comm/WebSocketCodec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "comm/Base64.h"
#include "comm/Sha1.h"

namespace {

// A broken precondition is a programming error of the caller, not bad input.
void require(bool condition, const char* what) {
    // Unlike assert, this check stays active when NDEBUG is defined, so code after a require call
    // may rely on its condition in every build.
    if (!condition) {
        std::fprintf(stderr, "WebSocket codec: precondition failed: %s\n", what);
        std::abort();
    }
}

// Folds ASCII letters only and ignores the locale, so header names and origins compare the same on
// every machine.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Narrows the view without copying, so the result lives only as long as the text behind v. A value
// of nothing but blanks becomes an empty view.
std::string_view trimBlanks(std::string_view v) {
    while (!v.empty() && isBlank(v.front())) {
        v.remove_prefix(1);
    }
    while (!v.empty() && isBlank(v.back())) {
        v.remove_suffix(1);
    }
    return v;
}

// Stores the trimmed value of a header line; an earlier value of the same header is replaced.
bool storeValue(std::optional<std::string>& field, std::string_view value) {
    // The copy is made before field is touched, so running out of memory returns false and leaves
    // the earlier value in place.
    auto copy = copyLine(trimBlanks(value));
    if (!copy) {
        return false;
    }
    field = std::move(copy);
    return true;
}

bool isDigits(std::string_view v, std::size_t maxLength) {
    if (v.empty() || v.size() > maxLength) {
        return false;
    }
    for (char c : v) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Accepts lower-case letters only; isLocalOrigin folds the whole origin before it calls this.
bool isSchemeText(std::string_view v) {
    if (v.empty() || !(v[0] >= 'a' && v[0] <= 'z')) {
        return false;
    }
    for (char c : v) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Needed before a record is used for another request: parseHandshake writes only the headers it
// finds and sets result only on success, so old values would otherwise survive.
void resetHandshake(WsHandshake* record) {
    require(record != nullptr, "handshake record");
    record->host.reset();
    record->origin.reset();
    record->key.reset();
    record->resource.reset();
    record->version.reset();
    record->result = WS_PARSE_NOTHING;
}

std::optional<std::string> copyLine(std::string_view text) {
    // With no CR LF in the text, end is npos and substr takes everything.
    const std::size_t end = text.find("\r\n");
    try {
        return std::string(text.substr(0, end));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// Returns WS_PARSE_INCOMPLETE, with the record untouched, until the blank line that ends the head
// has arrived; the caller can then read more and parse again from the start. Bytes after that
// blank line are ignored. A failed copy for lack of memory is reported as WS_PARSE_MALFORMED too.
std::uint32_t parseHandshake(const char* text, std::uint64_t length, WsHandshake* record) {
    require(text != nullptr && record != nullptr, "handshake text and record");
    const std::string_view request(text, static_cast<std::size_t>(length));
    const std::size_t headEnd = request.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
        return WS_PARSE_INCOMPLETE;
    }
    const std::string_view head = request.substr(0, headEnd + 2);  // every line with its CR LF
    if (head.substr(0, 4) != "GET ") {
        return WS_PARSE_MALFORMED;
    }
    const std::size_t lineEnd = head.find("\r\n");
    const std::size_t secondSpace = head.find(' ', 4);
    // The search for the second space runs over the whole head, so it may hit one in a later
    // header. In "GET /" CR LF "Host: x", lineEnd is 5 and the space is found at 12, which shows
    // that the request line itself has no second space.
    if (secondSpace == std::string_view::npos || secondSpace > lineEnd) {
        return WS_PARSE_MALFORMED;
    }
    const std::string_view resource = head.substr(4, secondSpace - 4);
    if (resource.empty()) {
        return WS_PARSE_MALFORMED;
    }
    for (char c : resource) {
        // The cast matters where char is signed: without it, bytes from 0x80 up would be negative
        // and be refused as control characters.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
            return WS_PARSE_MALFORMED;
        }
    }
    if (!storeValue(record->resource, resource)) {
        return WS_PARSE_MALFORMED;
    }

    std::size_t pos = lineEnd + 2;
    while (pos < head.size()) {
        // Always finds a line end, because head was cut to include the CR LF of its last line; end
        // + 2 therefore never passes head.size().
        const std::size_t end = head.find("\r\n", pos);
        const std::string_view line = head.substr(pos, end - pos);
        pos = end + 2;
        const std::size_t colon = line.find(':');
        // A line without a colon is skipped and does not fail the handshake.
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 1);
        bool stored = true;
        if (equalsNoCase(name, "Host")) {
            stored = storeValue(record->host, value);
        } else if (equalsNoCase(name, "Origin")) {
            stored = storeValue(record->origin, value);
        } else if (equalsNoCase(name, "Sec-WebSocket-Key")) {
            stored = storeValue(record->key, value);
        } else if (equalsNoCase(name, "Sec-WebSocket-Version")) {
            stored = storeValue(record->version, value);
        }
        // Sec-WebSocket-Protocol, Connection, Upgrade and every other header are read past; the
        // server decides on the version.
        if (!stored) {
            return WS_PARSE_MALFORMED;
        }
    }
    record->result = WS_PARSE_HANDSHAKE_COMPLETE;
    return WS_PARSE_HANDSHAKE_COMPLETE;
}

// The key goes into the hash exactly as the client sent it, as Base64 text and not decoded. The
// 20-byte SHA-1 digest becomes 28 Base64 characters.
std::string webSocketAccept(std::string_view key) {
    std::string text;
    text.reserve(key.size() + kWsGuid.size());
    text.append(key).append(kWsGuid);
    std::uint8_t digest[kSha1DigestSize];
    sha1(digest, text.data(), text.size());
    char accept[base64EncodedSize(kSha1DigestSize)];
    base64Encode(accept, digest, sizeof digest);
    return accept;
}

// On entry *answerLength is the capacity of answer, on success the number of characters without
// the NUL. It becomes 0 when memory runs out and keeps the capacity on the other failures, so it
// is a length only after COMM_STATUS_SUCCESS.
CommLibStatus buildHandshakeAnswer(const WsHandshake* record, char* answer, std::uint64_t* answerLength) {
    if (answer == nullptr || answerLength == nullptr || *answerLength == 0 || record == nullptr ||
        record->result != WS_PARSE_HANDSHAKE_COMPLETE || !record->key || record->key->empty()) {
        return COMM_STATUS_FAILURE;
    }
    std::string accept;
    try {
        accept = webSocketAccept(*record->key);
    } catch (const std::bad_alloc&) {
        *answerLength = 0;
        return COMM_STATUS_NO_MEMORY;
    }
    const int written = std::snprintf(answer, static_cast<std::size_t>(*answerLength),
                                      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                      "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n",
                                      accept.c_str());
    // snprintf returns the length the full text needs, without the NUL, so equality already means
    // a cut. The fixed text has 101 characters and the accept value 28, which makes 129 and
    // requires a capacity of at least 130.
    if (written < 0 || static_cast<std::uint64_t>(written) >= *answerLength) {
        // A cut answer would fail the client's check; refuse rather than send it.
        return COMM_STATUS_FAILURE;
    }
    *answerLength = static_cast<std::uint64_t>(written);
    return COMM_STATUS_SUCCESS;
}

bool isLocalOrigin(const std::optional<std::string>& origin) {
    if (!origin) {
        return true;
    }
    std::string text(trimBlanks(*origin));
    for (char& c : text) {
        c = lower(c);
    }
    if (text == "null" || text.starts_with("file://")) {
        return true;
    }
    const std::size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos || !isSchemeText(std::string_view(text).substr(0, schemeEnd))) {
        return false;
    }
    std::string_view rest = std::string_view(text).substr(schemeEnd + 3);
    std::string_view host;
    // An IPv6 host contains colons, so it is taken up to its closing bracket; the search for ':'
    // below would cut "[::1]" after the bracket and the first digits.
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        host = rest.substr(0, close + 1);
    } else {
        host = rest.substr(0, rest.find_first_of(":/"));
    }
    rest.remove_prefix(host.size());
    if (rest.starts_with(':')) {
        const std::size_t portEnd = rest.find('/');
        // The port needs one to five digits, so a bare colon as in "localhost:" is refused.
        // Without a slash, portEnd is npos and serves as the count that takes the rest of the
        // text.
        if (!isDigits(rest.substr(1, portEnd == std::string_view::npos ? portEnd : portEnd - 1), 5)) {
            return false;
        }
        rest.remove_prefix(portEnd == std::string_view::npos ? rest.size() : portEnd);
    }
    if (!rest.empty() && rest != "/") {
        return false;
    }
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// Returns either a WS_PARSE code or the opcode from the low four bits of the first byte.
// *lengthCode is the raw 7-bit field, where 126 and 127 announce a longer length field and are not
// lengths themselves. It is written only for the five opcodes listed, so a caller must set it
// beforehand or not read it for others.
std::uint32_t parseFrame(const std::uint8_t* bytes, std::uint64_t count, std::uint8_t* maskFlag,
                         std::uint64_t* lengthCode) {
    require(bytes != nullptr && count > 0 && maskFlag != nullptr && lengthCode != nullptr,
            "frame header bytes");
    *maskFlag = 0;
    if (count < 2) {
        return WS_PARSE_INCOMPLETE;
    }
    // Refuses any of the three reserved bits, and a frame without the FIN bit, so a message split
    // over several frames is malformed here. 0x81 passes as a final text frame, 0x01 does not.
    if ((bytes[0] & 0x70U) != 0 || (bytes[0] & 0x80U) == 0) {
        return WS_PARSE_MALFORMED;
    }
    *maskFlag = (bytes[1] & 0x80U) != 0 ? 1 : 0;
    const std::uint8_t opcode = bytes[0] & 0x0FU;
    switch (opcode) {
        case kWsOpText:
        case kWsOpBinary:
        case kWsOpClose:
        case kWsOpPing:
        case kWsOpPong:
            *lengthCode = bytes[1] & 0x7FU;
            break;
        default:
            break;
    }
    return opcode;
}

// Needs just the first two bytes, so a reader can learn how many more to fetch before parsing the
// header. For 0x81 0xFE the code is 126 with the mask bit set, giving 2 + 2 + 4 = 8 bytes.
std::uint32_t frameHeaderSize(const std::uint8_t* firstTwo) {
    require(firstTwo != nullptr, "frame header bytes");
    const std::uint8_t code = firstTwo[1] & 0x7FU;
    std::uint32_t size = 2;
    if (code == 126) {
        size += 2;
    } else if (code == 127) {
        size += 8;
    }
    if ((firstTwo[1] & 0x80U) != 0) {
        size += 4;
    }
    return size;
}

// Fills header only when the whole header is present and well formed; on any other result it is
// left as it was. The payload need not have arrived. The bytes 81 FE 01 00 and a four-byte key
// give a payload length of 256 and a header length of 8.
std::uint32_t parseFrameHeader(const std::uint8_t* bytes, std::uint64_t count, WsFrameHeader* header) {
    require(bytes != nullptr && header != nullptr, "frame header bytes and record");
    if (count < 2) {
        return WS_PARSE_INCOMPLETE;
    }
    std::uint8_t masked = 0;
    std::uint64_t code = 0;
    const std::uint32_t result = parseFrame(bytes, count, &masked, &code);
    if (result == WS_PARSE_MALFORMED) {
        return result;
    }
    const std::uint32_t size = frameHeaderSize(bytes);
    if (count < size) {
        return WS_PARSE_INCOMPLETE;
    }
    // Read again from the byte itself, since parseFrame leaves the code unset for opcodes it does
    // not list.
    code = bytes[1] & 0x7FU;
    std::uint64_t length = code;
    std::uint32_t at = 2;
    if (code == 126) {
        length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
        at = 4;
    } else if (code == 127) {
        length = 0;
        for (unsigned i = 0; i < 8; ++i) {
            length = (length << 8) | bytes[2 + i];
        }
        // The protocol requires the top bit of the 64-bit length to be 0.
        if ((length >> 63) != 0) {
            return WS_PARSE_MALFORMED;
        }
        at = 10;
    }
    header->opcode = static_cast<std::uint8_t>(result);
    header->masked = masked;
    header->payloadLength = length;
    header->headerLength = size;
    if (masked != 0) {
        std::memcpy(header->maskKey, bytes + at, 4);
    } else {
        std::memset(header->maskKey, 0, 4);
    }
    return result;
}

std::uint32_t makeFrameHeader(std::uint64_t length, std::uint8_t opcode, std::uint8_t maskFlag,
                              const std::uint8_t* maskKey, std::uint8_t header[kWsMaxHeaderSize]) {
    require(opcode < 0x10, "opcode below 0x10");
    // Only text and binary frames are masked; a control frame goes out unmasked even when maskFlag
    // is set, and then maskKey may be null.
    const bool masked = maskFlag != 0 && (opcode == kWsOpText || opcode == kWsOpBinary);
    require(!masked || maskKey != nullptr, "masking key");
    header[0] = static_cast<std::uint8_t>(0x80U | opcode);
    std::uint32_t size;
    // Picks the shortest length form, in network byte order. 300 is 0x012C and becomes 126, 0x01,
    // 0x2C; 70000 no longer fits 16 bits and becomes 127 followed by 00 00 00 00 00 01 11 70.
    if (length <= 125) {
        header[1] = static_cast<std::uint8_t>(length);
        size = 2;
    } else if (length <= 0xFFFF) {
        header[1] = 126;
        header[2] = static_cast<std::uint8_t>(length >> 8);
        header[3] = static_cast<std::uint8_t>(length);
        size = 4;
    } else {
        header[1] = 127;
        for (unsigned i = 0; i < 8; ++i) {
            header[2 + i] = static_cast<std::uint8_t>(length >> (56U - 8U * i));
        }
        size = 10;
    }
    if (masked) {
        // Has to follow the length branches, which assign header[1] outright and would wipe the
        // mask bit.
        header[1] |= 0x80U;
        std::memcpy(header + size, maskKey, 4);
        size += 4;
    }
    return size;
}

void makeFrame(const void* data, std::uint64_t length, std::uint8_t* frame, std::uint64_t bufferSize,
               std::uint64_t* frameLength, std::uint8_t opcode, std::uint8_t maskFlag,
               const std::uint8_t* maskKey) {
    require(frame != nullptr && frameLength != nullptr, "frame buffer");
    // The first half keeps length + kWsMaxHeaderSize from wrapping around. The buffer must have
    // room for the largest header even when the actual one is shorter.
    require(length <= UINT64_MAX - kWsMaxHeaderSize && bufferSize >= length + kWsMaxHeaderSize,
            "frame buffer size");
    require(data != nullptr || length == 0, "frame data");
    std::uint8_t header[kWsMaxHeaderSize];
    const std::uint32_t headerLength = makeFrameHeader(length, opcode, maskFlag, maskKey, header);
    std::memcpy(frame, header, headerLength);
    if (length > 0) {
        std::memcpy(frame + headerLength, data, static_cast<std::size_t>(length));
        // Asks the finished header, not maskFlag, whether to mask, so payload and mask bit agree
        // for control frames as well. The mask is applied to the copy, and the caller's data stays
        // unchanged.
        if ((header[1] & 0x80U) != 0) {
            applyMask(frame + headerLength, length, maskKey, 0);
        }
    }
    *frameLength = headerLength + length;
}

// XORs in place, so a second call with the same key and offset restores the data. For a payload
// handled in pieces, offset is the number of payload bytes before this piece: with offset 5 the
// first byte meets maskKey[1].
void applyMask(std::uint8_t* data, std::uint64_t count, const std::uint8_t* maskKey, std::uint64_t offset) {
    std::uint8_t key[8];
    for (unsigned i = 0; i < 8; ++i) {
        key[i] = maskKey[(offset + i) % 4];
    }
    std::uint64_t wide;
    // Key and data are both loaded by memcpy, which makes the wide XOR independent of byte order
    // and of the alignment of data.
    std::memcpy(&wide, key, 8);
    std::uint64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, data + i, 8);
        chunk ^= wide;
        std::memcpy(data + i, &chunk, 8);
    }
    for (; i < count; ++i) {
        // The wide loop stops at a multiple of 8, so key[i % 8] continues the pattern without a
        // break.
        data[i] ^= key[i % 8];
    }
}

// Expects a whole text: a sequence cut off at the end counts as invalid, so a partial message
// cannot be checked piece by piece.
bool isValidUtf8(const std::uint8_t* data, std::uint64_t length) {
    require(data != nullptr || length == 0, "text bytes");
    std::uint64_t i = 0;
    while (i < length) {
        // Runs of ASCII, eight bytes at a time: most messages are nothing else.
        if (length - i >= 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, data + i, 8);
            // A set top bit in any of the eight bytes marks non-ASCII; the code then handles one
            // character and tries the wide step again.
            if ((chunk & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const std::uint8_t lead = data[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The well-formed sequences of Unicode (RFC 3629): the second byte's range depends on the
        // lead, which rules out overlong forms, surrogates and code points past U+10FFFF.
        std::uint64_t trail;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            trail = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            trail = 2;
            low = lead == 0xE0 ? 0xA0 : low;
            high = lead == 0xED ? 0x9F : high;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            trail = 3;
            low = lead == 0xF0 ? 0x90 : low;
            high = lead == 0xF4 ? 0x8F : high;
        } else {
            return false;
        }
        // The length test comes first and keeps data[i + 1] and the later trail bytes within the
        // buffer. E2 82 AC passes with trail 2; E0 80 80 fails because E0 demands a second byte of
        // at least 0xA0.
        if (length - i - 1 < trail || data[i + 1] < low || data[i + 1] > high) {
            return false;
        }
        for (std::uint64_t k = 2; k <= trail; ++k) {
            if ((data[i + k] & 0xC0U) != 0x80U) {
                return false;
            }
        }
        i += trail + 1;
    }
    return true;
}

// Gives the code to answer a peer's close frame with: the peer's own code when it is acceptable,
// otherwise an error code. 0 means the peer sent no code and is not itself a status to send.
std::uint16_t closeAnswerCode(const std::uint8_t* payload, std::uint64_t length) {
    require(payload != nullptr || length == 0, "close payload");
    if (length == 0) {
        return 0;
    }
    // A status code takes two bytes, so a single byte cannot be one.
    if (length == 1) {
        return kWsCloseProtocolError;
    }
    // The code is in network byte order: 03 E8 is 3 * 256 + 232 = 1000.
    const auto code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
    // The codes an endpoint may send (RFC 6455, 7.4, and the IANA registry): 1004 to 1006 and
    // 1015 are reserved, 1016 to 2999 unassigned, below 1000 and from 5000 on undefined.
    const bool sendable =
        (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
    if (!sendable) {
        return kWsCloseProtocolError;
    }
    // Whatever follows the code is the reason text, which must be UTF-8; with a length of 2 it is
    // empty and passes.
    if (!isValidUtf8(payload + 2, length - 2)) {
        return kWsCloseInvalidPayload;
    }
    return code;
}
