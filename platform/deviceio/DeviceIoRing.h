#pragma once
// The request ring of one device connection: memory shared by a client's handle and the driver
// host, so that a request that fits a slot costs no socket round trip (DeviceIoProtocol.h has the
// socket beside it, which still carries the hello, views and descriptors, larger requests and the
// end of the connection).
//
// The host makes a ring for each connection that asks for one and passes it with the reply: a
// memfd whose size is sealed (so that no client can make the host's view fault) and an eventfd,
// the doorbell. Nobody but the two ends maps it. It holds a control page and kRingSlots slots of
// kRingSlotStride bytes each: a slot header and kRingSlotBytes for the request's input, which the
// output replaces, as a buffered I/O control does.
//
// Requests are numbered (32 bits, wrapping); request n lives in slot n % kRingSlots. The client
// writes the request and its number into the slot and publishes it by storing n + 1 in the tail.
// The host serves the published requests in order, copies each out of the slot before it looks at
// it, answers in the slot and stores n + 1 in the slot's `done`, the word the client waits on (a
// futex); it wakes the client only when the client said it sleeps. A host that has seen no request
// for a while sleeps, says so in `hostSleeping`, and a client that publishes while it is set rings
// the doorbell. Neither end ever waits for the other without a bound: the client checks, each time
// a bounded sleep ends, whether the host is still there (the socket), and the host never waits for
// a client at all.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/deviceio/DeviceIoProtocol.h"

namespace vorn::platform::deviceio {

constexpr std::uint32_t kRingMagic = 0x474E5252;  // "RRNG"
constexpr std::uint32_t kRingSlots = 8;
constexpr std::uint32_t kRingSlotStride = 8192;
constexpr std::uint32_t kRingSlotHeaderBytes = 64;
// The most a request may carry in (input) or ask back (output) through the ring.
constexpr std::uint32_t kRingSlotBytes = kRingSlotStride - kRingSlotHeaderBytes;
constexpr std::size_t kRingControlBytes = 4096;
constexpr std::size_t kRingBytes = kRingControlBytes + std::size_t{kRingSlots} * kRingSlotStride;
// The status of a request the host refuses unread (a slot that does not hold a request).
constexpr std::int32_t kRingRefusedStatus = static_cast<std::int32_t>(0xC000000Du);  // invalid parameter

// The control page. Each word is written by one end only.
struct RingControl {
    std::uint32_t magic;                     // host, at creation
    std::uint32_t slots;                     // host, at creation
    std::uint32_t slotStride;                // host, at creation
    std::uint32_t slotBytes;                 // host, at creation
    alignas(64) std::uint32_t tail;          // client: the number of the next request it publishes
    alignas(64) std::uint32_t hostSleeping;  // host: 1 while the doorbell must wake it
};

struct RingSlotHeader {
    RequestHeader request;   // client
    std::uint32_t sequence;  // client: the request's number
    std::uint32_t waiting;   // client: 1 while it sleeps on `done`
    std::uint32_t done;      // host: sequence + 1 once the reply is in (the client sets it to sequence)
    // host: magic kReplyMagic, or kReplyMappedMagic when the reply waits on the socket (it carries
    // views, whose memory only the socket can pass)
    ReplyHeader reply;
};
static_assert(sizeof(RingSlotHeader) <= kRingSlotHeaderBytes);

// The control page, the slot of request `sequence` and its bytes, in a ring's memory.
inline RingControl& ringControl(void* memory) {
    return *static_cast<RingControl*>(memory);
}
inline RingSlotHeader& ringSlot(void* memory, std::uint32_t sequence) {
    return *reinterpret_cast<RingSlotHeader*>(static_cast<char*>(memory) + kRingControlBytes +
                                              std::size_t{sequence % kRingSlots} * kRingSlotStride);
}
inline std::uint8_t* ringSlotData(void* memory, std::uint32_t sequence) {
    return reinterpret_cast<std::uint8_t*>(&ringSlot(memory, sequence)) + kRingSlotHeaderBytes;
}

// The host's end of one connection's ring.
class RingHostEnd {
  public:
    // Makes the memory and the doorbell. firstSequence numbers the first request (tests start near
    // the wrap). Throws std::system_error when the memory or the eventfd cannot be made.
    explicit RingHostEnd(std::uint32_t firstSequence = 0);
    ~RingHostEnd();
    RingHostEnd(const RingHostEnd&) = delete;
    RingHostEnd& operator=(const RingHostEnd&) = delete;

    // What the client receives in reply to its ask. The memory's descriptor may be closed once it
    // has been passed (closeMemoryFd); the doorbell stays the host's to wait on.
    int memoryFd() const { return memoryFd_; }
    int doorbellFd() const { return doorbellFd_; }
    void closeMemoryFd();

    struct Request {
        std::uint32_t sequence = 0;
        RequestHeader header;
        std::vector<std::uint8_t> input;  // header.inputLength bytes
    };
    enum class Taken {
        None,     // nothing published
        Request,  // `out` holds the next request, copied out of its slot
        Refused,  // the slot held no request of this ring (answered with kRingRefusedStatus)
        Broken,   // the client published more requests than there are slots: the ring is useless
    };
    // The next published request. Its header and input are read from the shared memory once, into
    // `out`; whatever the client writes into the slot afterwards changes nothing.
    Taken take(Request& out);
    // True when a published request waits to be taken.
    bool published() const;
    // Answers request `sequence` in its slot (n output bytes, at most kRingSlotBytes; onSocket: the
    // whole reply waits on the socket) and wakes its client if it sleeps.
    void complete(std::uint32_t sequence, std::int32_t status, std::uint32_t information,
                  const std::uint8_t* output, std::uint32_t n, bool onSocket = false);
    // Sets or clears hostSleeping.
    void setSleeping(bool sleeping);

    // The shared memory itself (tests play a hostile client with it).
    void* memory() const { return base_; }

  private:
    void* base_ = nullptr;
    int memoryFd_ = -1;
    int doorbellFd_ = -1;
    std::uint32_t head_ = 0;  // the next request to take; the host's own, never read from the ring
};

// The client's end of one connection's ring. Requests of several threads may be in it at once.
class RingClientEnd {
  public:
    // Maps the ring whose memory and doorbell came with the reply to the ask and takes both
    // descriptors (they are closed on failure too). Null when the memory is no ring of this layout.
    static std::unique_ptr<RingClientEnd> attach(int memoryFd, int doorbellFd);
    ~RingClientEnd();
    RingClientEnd(const RingClientEnd&) = delete;
    RingClientEnd& operator=(const RingClientEnd&) = delete;

    // True when a request of these lengths fits a slot.
    static bool fits(std::uint32_t inputLength, std::uint32_t outputLength);
    // Writes the request into its slot and publishes it; its number, or nothing when it does not
    // fit a slot or its slot still holds a request whose reply has not been collected (the ring is
    // full). Rings the doorbell when the host sleeps.
    std::optional<std::uint32_t> submit(const RequestHeader& header, const void* input);

    enum class Wait { Replied, PeerGone };
    // Waits for the reply of `sequence`: spins a little where another CPU may serve it meanwhile,
    // then sleeps in bounded steps; peerGone() is asked after each step that ended without the
    // reply, and PeerGone returned once it says so (the slot then stays taken).
    Wait wait(std::uint32_t sequence, const std::function<bool()>& peerGone);

    struct Reply {
        bool valid = false;     // false: the slot held no reply fit for the request
        bool onSocket = false;  // the reply waits on the socket
        ReplyHeader header;
    };
    // Reads the reply of `sequence` (once replied): copies its output bytes (at most outputLength)
    // to output, and frees the slot.
    Reply collect(std::uint32_t sequence, void* output, std::uint32_t outputLength);

    // A sleeping client asks peerGone this often (milliseconds).
    static constexpr std::uint32_t kPeerCheckMs = 50;

  private:
    RingClientEnd(void* base, int doorbellFd, bool spin);
    void* base_ = nullptr;
    int doorbellFd_ = -1;
    bool spin_ = false;  // another CPU may run the host while this thread waits
    std::mutex mutex_;   // guards tail_ and taken_
    std::uint32_t tail_ = 0;
    std::array<bool, kRingSlots> taken_{};
};

}  // namespace vorn::platform::deviceio
