#pragma once
// A connection to a driver host's device socket that speaks the transport's records itself
// (platform/deviceio/DeviceIoProtocol.h, DeviceIoRing.h): tests play clients that keep the rules of the
// ring, and clients that break them.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/deviceio/DeviceIoRing.h"

namespace vorn::test {

class RawDeviceConnection {
  public:
    // Connects, asks for the connection's ring and takes the Hello and the ring's descriptors (reads
    // bounded to 20 s).
    explicit RawDeviceConnection(const std::filesystem::path& socket);
    ~RawDeviceConnection();
    RawDeviceConnection(const RawDeviceConnection&) = delete;
    RawDeviceConnection& operator=(const RawDeviceConnection&) = delete;

    // Connected, with a Hello of status 0 and a ring.
    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    pid_t hostPid() const { return hostPid_; }
    // A client's end of the ring, as DeviceIoControl uses it (one per connection).
    std::unique_ptr<platform::deviceio::RingClientEnd> clientEnd() const;
    // The ring's memory, mapped here: what a client writes, right or wrong.
    platform::deviceio::RingControl& control() const;
    platform::deviceio::RingSlotHeader& slot(std::uint32_t sequence) const;
    // Stores the ring's tail, as a client that has published requests up to `tail` does, and rings
    // the doorbell.
    void publish(std::uint32_t tail) const;
    // Waits (up to timeoutMs) until the slot of request `sequence` holds its reply.
    bool replied(std::uint32_t sequence, int timeoutMs) const;
    // True when the host has ended the connection (the socket reads its end within timeoutMs).
    bool endedByHost(int timeoutMs) const;
    // Ends the connection as a client that goes away does.
    void close();

  private:
    int fd_ = -1;
    int memoryFd_ = -1;
    int doorbellFd_ = -1;
    void* ring_ = nullptr;
    bool ok_ = false;
    pid_t hostPid_ = 0;
};

}  // namespace vorn::test
