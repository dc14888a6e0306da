#pragma once
// Feeds fuzz input to the WebSocket receive machine through a socket pair, as a client would.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "comm/SocketServer.h"

namespace commfuzz {

// Runs receives in the given start state until one fails or the input is used up; every receive
// must keep to its buffer and report a known state.
inline void runReceiveMachine(const std::uint8_t* data, std::size_t size, std::int32_t startState,
                              std::uint64_t usableLength) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        return;
    }
    const timeval timeout{2, 0};
    ::setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The input fits the pair's buffer, so it is written whole before the machine runs.
    const std::size_t feed = size < 65536 ? size : 65536;
    std::size_t written = 0;
    while (written < feed) {
        const ssize_t k = ::send(sv[1], data + written, feed - written, MSG_NOSIGNAL);
        if (k <= 0) {
            break;
        }
        written += static_cast<std::size_t>(k);
    }
    ::shutdown(sv[1], SHUT_WR);
    // Pings and closes make the machine answer; a peer that never read would fill the pair's
    // buffer and block the answer for ever.
    std::thread drain([peer = sv[1]] {
        std::uint8_t sink[4096];
        while (::recv(peer, sink, sizeof sink, 0) > 0) {
        }
    });
    std::vector<std::uint8_t> buffer(usableLength + 1);
    std::int32_t state = startState;
    for (int i = 0; i < 256; ++i) {
        std::uint64_t length = 0;
        const std::int32_t result =
            RecieveWebSockData(sv[0], usableLength, &state, buffer.data(), &length, nullptr, nullptr);
        if (length > usableLength || (result == COMM_STATUS_SUCCESS && buffer[length] != 0) ||
            state < static_cast<std::int32_t>(COMM_FRAME_ERROR) ||
            state > static_cast<std::int32_t>(COMM_FRAME_CLOSING)) {
            std::abort();
        }
        if (result != COMM_STATUS_SUCCESS) {
            break;
        }
    }
    ::close(sv[0]);
    drain.join();
    ::close(sv[1]);
}

}  // namespace commfuzz
