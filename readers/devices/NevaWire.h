#pragma once
// The NEVA service's wire, client side: the WebSocket upgrade request and the check of its answer,
// the masked text frame of one command, and the reassembly of a reply from the bytes received.
// None of it does input or output.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::api::neva {

using MaskKey = std::array<std::uint8_t, 4>;

// Bytes of a reply frame, header included, that one command accepts.
inline constexpr std::size_t kReplyBufferSize = 65'536;
// The reply of one command (its fragments joined) is at most this long: what the XML reader takes.
inline constexpr std::size_t kMaxReplyText = 4 * 1024 * 1024;
// A reply's sequence prefix is at most this many bytes before the XML's first "<".
inline constexpr std::size_t kMaxPrefix = 31;

// The upgrade request for 127.0.0.1:port, its lines ended by CR LF, then an empty line.
std::string upgradeRequest(std::uint16_t port, std::string_view nonce);
// A fresh nonce: 16 random bytes in base64 (24 characters).
std::string randomNonce();
MaskKey randomMaskKey();

// How much of an upgrade answer has arrived: Incomplete until the empty line that ends its headers.
enum class UpgradeAnswer { Incomplete, Accepted, Refused };
// Accepted only for a status line beginning "HTTP/1.1 101" and a Sec-WebSocket-Accept header
// (name in any case) that equals webSocketAccept(nonce) (comm/WebSocketCodec.h).
UpgradeAnswer checkUpgradeAnswer(std::string_view answer, std::string_view nonce);

// The frame of one command: 0x81, 0x80 | payload length, the key, the payload "<sequence>:<command>"
// masked with it. Empty when the payload would need an extended length (126 bytes or more).
std::vector<std::uint8_t> commandFrame(std::int32_t sequence, std::string_view command, const MaskKey& key);

// Reassembles one reply from the bytes received, in whatever pieces they arrive: frames are read
// by their declared lengths and unmasked as their bytes come; a data message ends with its
// final-fragment bit, continuation frames joined to it; pings and pongs between are passed over.
class ReplyAssembler {
  public:
    enum class Status { NeedMore, Complete, Failed };

    // `maxFrame`: the largest frame, header included, that is accepted.
    explicit ReplyAssembler(std::size_t maxFrame = kReplyBufferSize);

    // Starts a new reply of frames up to `maxFrame` bytes, keeping the memory of the last one.
    void reset(std::size_t maxFrame);
    // Takes received bytes. `consumed` is how many belong to this reply (bytes after its last
    // frame are not). Failed for a frame over maxFrame, a close frame, a data frame out of order,
    // a reserved bit or a reply over kMaxReplyText; once failed or complete it takes nothing more.
    Status feed(std::span<const std::uint8_t> bytes, std::size_t& consumed);
    Status status() const { return status_; }
    // Why the reply failed (for the trace).
    const std::string& failure() const { return failure_; }

    // The joined payload of a complete reply.
    const std::string& payload() const { return payload_; }

  private:
    Status fail(std::string why);
    // Decodes a header once all its bytes are in header_; why it is refused, or null.
    const char* startFrame();

    std::size_t maxFrame_;
    Status status_ = Status::NeedMore;
    std::string failure_;
    std::string payload_;
    std::array<std::uint8_t, 14> header_{};
    std::size_t headerHave_ = 0;
    bool inFrame_ = false;    // header read, payload bytes pending
    bool inMessage_ = false;  // a data frame without its final bit was read
    bool keep_ = false;       // payload of the current frame belongs to the reply
    bool final_ = false;
    bool masked_ = false;
    MaskKey key_{};
    std::uint64_t remaining_ = 0;
    std::uint64_t offset_ = 0;  // position in the current frame's payload (for the mask)
};

// The reply text of a complete payload, as the client reads it: up to kMaxPrefix bytes before the
// first "<" are the sequence prefix, whose leading decimal number must be `sequence`.
struct ReplyText {
    bool valid = false;            // false: no number in the prefix, or a short payload without "<"
    bool sequenceMatches = false;  // the prefix holds `sequence`
    std::string_view xml;          // the payload after the prefix (kept even when the number differs)
};
ReplyText splitReply(std::string_view payload, std::int32_t sequence);

}  // namespace vorn::api::neva
