/*
 * Plays the client's half of the handshake over a Unix stream socket: it asks for a ring, checks
 * the Hello, takes two descriptors from the reply and maps the ring's memory. A failed step
 * returns from the constructor with ok_ still false, and the destructor's close() releases what
 * was opened until then. After that the caller works on the shared mapping directly, with the
 * doorbell to signal the host and the socket's end to tell that the host is gone.
 */
#include "testing/RawDeviceConnection.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace vorn::test {

namespace dio = platform::deviceio;

RawDeviceConnection::RawDeviceConnection(const std::filesystem::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    // Set before the first read: a silent host then fails the length checks below instead of
    // hanging the test.
    timeval bound{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return;
    }
    dio::RequestHeader ask;
    ask.magic = dio::kRingAskMagic;
    dio::Hello hello;
    if (!dio::sendAll(fd_, &ask, sizeof ask) ||
        ::recv(fd_, &hello, sizeof hello, MSG_WAITALL) != static_cast<ssize_t>(sizeof hello) ||
        hello.magic != dio::kHelloMagic || hello.status != 0) {
        return;
    }
    dio::ReplyHeader given;
    iovec iov{&given, sizeof given};
    alignas(cmsghdr) char controlBytes[CMSG_SPACE(2 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = controlBytes;
    msg.msg_controllen = sizeof controlBytes;
    if (::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC | MSG_WAITALL) != static_cast<ssize_t>(sizeof given) ||
        given.magic != dio::kReplyMagic || given.status != 0) {
        return;
    }
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
        // Only a message with exactly two descriptors is taken; otherwise memoryFd_ stays -1 and
        // the constructor gives up below.
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS &&
            cm->cmsg_len == CMSG_LEN(2 * sizeof(int))) {
            int fds[2];
            std::memcpy(fds, CMSG_DATA(cm), sizeof fds);
            memoryFd_ = fds[0];
            doorbellFd_ = fds[1];
        }
    }
    if (memoryFd_ < 0) {
        return;
    }
    void* ring = ::mmap(nullptr, dio::kRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memoryFd_, 0);
    if (ring == MAP_FAILED) {
        return;
    }
    ring_ = ring;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        hostPid_ = cred.pid;
    }
    ok_ = true;
}

RawDeviceConnection::~RawDeviceConnection() {
    close();
}

// Resets each member it releases, so the destructor may run it again after an explicit call.
void RawDeviceConnection::close() {
    if (ring_ != nullptr) {
        ::munmap(ring_, dio::kRingBytes);
        ring_ = nullptr;
    }
    for (int* fd : {&fd_, &memoryFd_, &doorbellFd_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    ok_ = false;
}

std::unique_ptr<dio::RingClientEnd> RawDeviceConnection::clientEnd() const {
    if (memoryFd_ < 0) {
        return nullptr;
    }
    // Duplicates, so close() here leaves the attached end's descriptors open.
    return dio::RingClientEnd::attach(::dup(memoryFd_), ::dup(doorbellFd_));
}

dio::RingControl& RawDeviceConnection::control() const {
    return dio::ringControl(ring_);
}

dio::RingSlotHeader& RawDeviceConnection::slot(std::uint32_t sequence) const {
    return dio::ringSlot(ring_, sequence);
}

void RawDeviceConnection::publish(std::uint32_t tail) const {
    // The tail goes first, so that a host woken by the doorbell finds the new value.
    std::atomic_ref<std::uint32_t>(control().tail).store(tail, std::memory_order_seq_cst);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(doorbellFd_, &one, sizeof one);
}

bool RawDeviceConnection::replied(std::uint32_t sequence, int timeoutMs) const {
    std::atomic_ref<std::uint32_t> done(slot(sequence).done);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The slot is answered when done is one past the sequence: request 5 waits for 6, and
    // 0xFFFFFFFF wraps to 0.
    while (done.load(std::memory_order_acquire) != sequence + 1) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

bool RawDeviceConnection::endedByHost(int timeoutMs) const {
    // Input is not asked for, so unread bytes alone do not end the wait.
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, timeoutMs) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

}  // namespace vorn::test
