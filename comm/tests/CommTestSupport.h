#pragma once
// Shared helpers of the communication library's tests: client-side frame and request builders
// written independently of the library's codec, and connections over socket pairs.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "comm/CommunicationLib.h"

namespace commtest {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kKey[4] = {0x37, 0xFA, 0x21, 0x3D};
inline constexpr char kRfcKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr char kRfcAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

inline Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// A frame as a client sends it. firstByte carries FIN, reserved bits and opcode.
inline Bytes clientFrame(std::uint8_t firstByte, const Bytes& payload, bool masked = true) {
    Bytes f{firstByte};
    const std::uint64_t n = payload.size();
    const std::uint8_t maskBit = masked ? 0x80 : 0x00;
    if (n <= 125) {
        f.push_back(static_cast<std::uint8_t>(maskBit | n));
    } else if (n <= 0xFFFF) {
        f.push_back(maskBit | 126);
        f.push_back(static_cast<std::uint8_t>(n >> 8));
        f.push_back(static_cast<std::uint8_t>(n));
    } else {
        f.push_back(maskBit | 127);
        for (int i = 7; i >= 0; --i) {
            f.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        }
    }
    if (masked) {
        f.insert(f.end(), kKey, kKey + 4);
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        f.push_back(masked ? static_cast<std::uint8_t>(payload[i] ^ kKey[i % 4]) : payload[i]);
    }
    return f;
}

inline Bytes textFrame(std::string_view text, bool masked = true) {
    return clientFrame(0x81, bytesOf(text), masked);
}

inline Bytes pattern(std::size_t n, unsigned seed = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>('a' + (i * 7 + seed) % 26);
    }
    return b;
}

// An opening handshake request; an empty key or version leaves its header out.
inline std::string request(std::string_view resource, std::string_view extraHeaders = "",
                           std::string_view key = kRfcKey, std::string_view version = "13") {
    std::string r = "GET " + std::string(resource) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\n";
    if (!key.empty()) {
        r += "Sec-WebSocket-Key: " + std::string(key) + "\r\n";
    }
    if (!version.empty()) {
        r += "Sec-WebSocket-Version: " + std::string(version) + "\r\n";
    }
    r += extraHeaders;
    r += "\r\n";
    return r;
}

inline std::string rfcAnswer() {
    return std::string(
               "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: ") +
           kRfcAccept + "\r\n\r\n";
}

inline void writeAll(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) {
            return;
        }
        p += k;
        n -= static_cast<std::size_t>(k);
    }
}
inline void writeAll(int fd, const Bytes& b) {
    writeAll(fd, b.data(), b.size());
}
inline void writeAll(int fd, std::string_view s) {
    writeAll(fd, s.data(), s.size());
}

// Reads n bytes, waiting at most 20 s in all; fewer bytes come back when the peer stops.
inline Bytes readExactly(int fd, std::size_t n) {
    Bytes out;
    out.reserve(n);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::uint8_t chunk[65536];
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) {
            continue;
        }
        const std::size_t want = std::min(sizeof chunk, n - out.size());
        const ssize_t k = ::recv(fd, chunk, want, 0);
        if (k <= 0) {
            break;
        }
        out.insert(out.end(), chunk, chunk + k);
    }
    return out;
}

// Reads an HTTP answer up to its empty line.
inline std::string readHttpAnswer(int fd) {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
        const Bytes b = readExactly(fd, 1);
        if (b.empty()) {
            break;
        }
        out.push_back(static_cast<char>(b[0]));
    }
    return out;
}

// Bytes already waiting on fd, without waiting.
inline std::size_t pendingBytes(int fd) {
    std::uint8_t chunk[65536];
    const ssize_t k = ::recv(fd, chunk, sizeof chunk, MSG_PEEK | MSG_DONTWAIT);
    return k > 0 ? static_cast<std::size_t>(k) : 0;
}

// A client connection record over one end of a socket pair; the test holds the other end.
// Receives on the record's end give up after 20 s, so a fault fails the test instead of hanging it.
struct PairConnection {
    CommConnection* record = nullptr;
    int peer = -1;

    explicit PairConnection(std::uint32_t interfaceType = COMM_INTERFACE_WEBSOCKET,
                            std::int32_t state = COMM_FRAME_OPENING) {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        timeval timeout{20, 0};
        ::setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        record = new CommConnection();
        record->kind = COMM_KIND_CLIENT;
        record->parameters.InterfaceType = interfaceType;
        record->socket = sv[0];
        record->currentState = state;
        peer = sv[1];
    }
    ~PairConnection() {
        if (record != nullptr) {
            DestroyConnection(record, nullptr);
        }
        ::close(peer);
    }
    PairConnection(const PairConnection&) = delete;
    PairConnection& operator=(const PairConnection&) = delete;
};

// The outcome of one RecieveData.
struct Received {
    std::int32_t result = 0;
    std::uint32_t frameType = 0xFFFFFFFFU;
    std::string data;
    std::string status;
};

inline Received receive(CommConnection* record, std::uint64_t bufLength = 1U << 20) {
    std::vector<char> buffer(bufLength);
    Received r;
    std::uint64_t length = 0;
    char status[COMM_STATUS_TEXT_SIZE] = {};
    r.result = RecieveData(record, bufLength, &r.frameType, buffer.data(), &length, status);
    r.data.assign(buffer.data(), length);
    r.status = status;
    return r;
}

}  // namespace commtest
