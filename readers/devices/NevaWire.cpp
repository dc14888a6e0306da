/*
 * Holds the client side of a WebSocket exchange with a service on the loopback address, without
 * doing the socket reads and writes itself. The nonce put into upgradeRequest must be kept,
 * because checkUpgradeAnswer derives the expected accept value from it. Once the upgrade is
 * accepted, commandFrame wraps a numbered command, ReplyAssembler collects the reply from chunks
 * of whatever size, and splitReply parts the sequence number from the XML. The assembler stops
 * after one message and needs reset before the next.
 */
#include "readers/devices/NevaWire.h"

#include <algorithm>
#include <cctype>
#include <random>

#include "comm/Base64.h"
#include "comm/WebSocketCodec.h"
#include "readers/devices/DeviceReader.h"

namespace vorn::api::neva {
namespace {

constexpr std::uint8_t kFinal = 0x80;
constexpr std::uint8_t kReserved = 0x70;
constexpr std::uint8_t kMaskBit = 0x80;
// The largest length the 7-bit field can state directly, as 126 and 127 announce a longer length
// field. Control frames are held to the same limit.
constexpr std::size_t kMaxShortPayload = 125;

std::string base64(const void* bytes, std::size_t count) {
    // The encoded size counts a terminating NUL, so 16 bytes need 25 characters here and leave 24
    // after the cut.
    std::string text(base64EncodedSize(count), '\0');
    base64Encode(text.data(), bytes, count);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

template <std::size_t N>
std::array<std::uint8_t, N> randomBytes() {
    // The key and the nonce must not be predictable by anything between the client and the
    // service (RFC 6455, 5.3 and 4.1).
    thread_local std::random_device source;
    std::array<std::uint8_t, N> bytes{};
    // A draw supplies four bytes, so a nonce takes four draws and a mask key one. The second bound
    // on k covers an N that is not a multiple of 4.
    for (std::size_t i = 0; i < N; i += 4) {
        const auto word = source();
        for (std::size_t k = 0; k < 4 && i + k < N; ++k)
            bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    return bytes;
}

// Sizes are compared first because std::equal is given no end for b. The casts matter because
// tolower is undefined for negative char values.
bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string upgradeRequest(std::uint16_t port, std::string_view nonce) {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    std::string request;
    request += "GET / HTTP/1.1\r\n";
    request += "Accent: */*\r\n";  // so spelt: the service may expect the line as it has always been
    request += "User-Agent: webClient/1.0\r\n";
    request += "Host: " + address + "\r\n";
    request += "Origin: http://" + address + "\r\n";
    request += "Upgrade: websocket\r\n";
    request += "Sec-WebSocket-Key: ";
    request += nonce;
    request += "\r\n";
    request += "Sec-WebSocket-Version: 13\r\n";
    request += "Connection: Upgrade\r\n";
    request += "\r\n";
    return request;
}

std::string randomNonce() {
    const auto bytes = randomBytes<16>();
    return base64(bytes.data(), bytes.size());
}

MaskKey randomMaskKey() {
    return randomBytes<4>();
}

// Incomplete asks the caller to read more and try again with the longer text; Refused is final for
// this answer.
UpgradeAnswer checkUpgradeAnswer(std::string_view answer, std::string_view nonce) {
    const auto end = answer.find("\r\n\r\n");
    if (end == std::string_view::npos) return UpgradeAnswer::Incomplete;
    // Keeps the line break of the last header, so the searches below find an end for that line too
    // and the loop finishes on an empty view.
    std::string_view headers = answer.substr(0, end + 2);
    auto lineEnd = headers.find("\r\n");
    const std::string_view status = headers.substr(0, lineEnd);
    constexpr std::string_view kSwitching = "HTTP/1.1 101";
    // The character after the code must be a space or absent, so "HTTP/1.1 1010" does not pass as
    // 101.
    if (status.substr(0, kSwitching.size()) != kSwitching ||
        (status.size() > kSwitching.size() && status[kSwitching.size()] != ' '))
        return UpgradeAnswer::Refused;
    const std::string expected = webSocketAccept(nonce);
    bool accepted = false;
    // The step uses the lineEnd found in the loop body, also after continue. If the accept header
    // appears more than once, the last one decides.
    for (headers.remove_prefix(lineEnd + 2); !headers.empty(); headers.remove_prefix(lineEnd + 2)) {
        lineEnd = headers.find("\r\n");
        const std::string_view line = headers.substr(0, lineEnd);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (equalsNoCase(trimmed(line.substr(0, colon)), "Sec-WebSocket-Accept"))
            accepted = trimmed(line.substr(colon + 1)) == expected;
    }
    return accepted ? UpgradeAnswer::Accepted : UpgradeAnswer::Refused;
}

// Sequence 7 with "abc" gives the payload "7:abc": its length byte is 0x80 | 5 = 0x85 and the
// frame has 2 + 4 + 5 = 11 bytes. A payload over 125 bytes gives an empty vector, which the caller
// must check for.
std::vector<std::uint8_t> commandFrame(std::int32_t sequence, std::string_view command, const MaskKey& key) {
    std::string payload = std::to_string(sequence);
    payload += ':';
    payload += command;
    if (payload.size() > kMaxShortPayload) return {};
    std::vector<std::uint8_t> frame;
    frame.reserve(6 + payload.size());
    frame.push_back(kFinal | kWsOpText);
    frame.push_back(static_cast<std::uint8_t>(kMaskBit | payload.size()));
    frame.insert(frame.end(), key.begin(), key.end());
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(payload[i]) ^ key[i % 4]));
    return frame;
}

ReplyAssembler::ReplyAssembler(std::size_t maxFrame) : maxFrame_(maxFrame) {}

// header_ and key_ may keep old bytes, because headerHave_ = 0 has the header read anew and a
// masked frame sets its key before use.
void ReplyAssembler::reset(std::size_t maxFrame) {
    maxFrame_ = maxFrame;
    status_ = Status::NeedMore;
    failure_.clear();
    payload_.clear();
    headerHave_ = 0;
    inFrame_ = inMessage_ = keep_ = final_ = masked_ = false;
    remaining_ = offset_ = 0;
}

// The failure lasts until reset: feed does nothing unless the status is NeedMore.
ReplyAssembler::Status ReplyAssembler::fail(std::string why) {
    failure_ = std::move(why);
    status_ = Status::Failed;
    return status_;
}

// Needs the complete header in header_. Returns null once the frame is accepted and set up, or
// else the reason feed passes to fail.
const char* ReplyAssembler::startFrame() {
    const std::uint8_t first = header_[0];
    const std::uint8_t opcode = first & 0x0F;
    final_ = (first & kFinal) != 0;
    masked_ = (header_[1] & kMaskBit) != 0;
    const std::uint8_t code = header_[1] & 0x7F;
    std::uint64_t length = code;
    std::size_t at = 2;
    if (code == 126) {
        // Extended lengths come high byte first: 0x01, 0x00 means 256.
        length = (std::uint64_t{header_[2]} << 8) | header_[3];
        at = 4;
    } else if (code == 127) {
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | header_[i];
        at = 10;
    }
    if (masked_) std::copy_n(header_.begin() + static_cast<std::ptrdiff_t>(at), 4, key_.begin());
    const std::size_t headerSize = at + (masked_ ? 4 : 0);

    if ((first & kReserved) != 0) return "reserved bits set";
    // length is tested alone first, so a huge 64-bit value is refused before the sum could wrap
    // round.
    if (length > maxFrame_ || headerSize + length > maxFrame_) return "frame longer than the buffer";
    const bool control = (opcode & 0x08) != 0;
    if (control) {
        if (opcode == kWsOpClose) return "closed by the service";
        if (opcode != kWsOpPing && opcode != kWsOpPong) return "unknown control frame";
        if (!final_ || length > kMaxShortPayload) return "malformed control frame";
        // Ping and pong payloads are read past and dropped. inMessage_ is left alone, so they may
        // come between the fragments of a message.
        keep_ = false;
    } else {
        if (opcode == kWsOpContinuation) {
            if (!inMessage_) return "continuation without a message";
        } else if (opcode == kWsOpText || opcode == kWsOpBinary) {
            if (inMessage_) return "new message inside a fragmented one";
        } else {
            return "unknown data frame";
        }
        if (payload_.size() + length > kMaxReplyText) return "reply too long";
        inMessage_ = !final_;
        keep_ = true;
        payload_.reserve(payload_.size() + length);
    }
    remaining_ = length;
    offset_ = 0;
    inFrame_ = true;
    return nullptr;
}

// Takes a chunk cut at whatever point and keeps its place between calls. consumed tells how much
// was used; bytes after a completed message are left to the caller.
ReplyAssembler::Status ReplyAssembler::feed(std::span<const std::uint8_t> bytes, std::size_t& consumed) {
    std::size_t i = 0;
    while (status_ == Status::NeedMore) {
        if (!inFrame_) {
            // Two bytes are enough to learn the full header size, so the need is worked out again
            // once they are in.
            const std::size_t need = headerHave_ >= 2 ? frameHeaderSize(header_.data()) : 2;
            if (headerHave_ < need) {
                if (i == bytes.size()) break;
                const std::size_t take = std::min(need - headerHave_, bytes.size() - i);
                std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(i), take,
                            header_.begin() + static_cast<std::ptrdiff_t>(headerHave_));
                headerHave_ += take;
                i += take;
                continue;  // the length code of the first two bytes may ask for more
            }
            if (const char* refused = startFrame()) {
                fail(refused);
                break;
            }
        } else {
            if (i == bytes.size()) break;
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - i));
            if (keep_) {
                const std::size_t start = payload_.size();
                payload_.append(reinterpret_cast<const char*>(bytes.data() + i), take);
                if (masked_) {
                    // offset_ counts the frame's payload bytes from earlier chunks, which keeps
                    // the key in step: at offset 5 the next byte uses key_[1].
                    for (std::size_t k = 0; k < take; ++k)
                        payload_[start + k] =
                            static_cast<char>(payload_[start + k] ^ key_[(offset_ + k) & 3]);
                }
            }
            i += take;
            remaining_ -= take;
            offset_ += take;
        }
        // Checked right after the header as well, so an empty frame ends without waiting for more
        // input. keep_ stops a final ping or pong from completing the message.
        if (inFrame_ && remaining_ == 0) {
            inFrame_ = false;
            headerHave_ = 0;
            if (keep_ && final_) status_ = Status::Complete;
        }
    }
    consumed = i;
    return status_;
}

// For "12:<a/>" and sequence 12 the prefix is 3 characters long, the number matches and xml is
// "<a/>". A reply with another number is still valid, so callers must look at sequenceMatches too.
ReplyText splitReply(std::string_view payload, std::int32_t sequence) {
    ReplyText text;
    const std::string_view head = payload.substr(0, kMaxPrefix);
    std::size_t prefix = head.find('<');
    if (prefix == std::string_view::npos) {
        // No "<" in a short payload leaves nothing after the prefix to read.
        if (payload.size() < kMaxPrefix) return text;
        prefix = kMaxPrefix;
    }
    std::int32_t number = 0;
    if (!DeviceReader::leadingInt(payload.substr(0, prefix), number)) return text;
    text.valid = true;
    text.sequenceMatches = number == sequence;
    text.xml = payload.substr(prefix);
    return text;
}

}  // namespace vorn::api::neva
