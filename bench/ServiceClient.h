/*
 * Drives one service process from start to exit. A run constructs Vorn, waits in waitForReady,
 * connects with openWebSocket, then sends clientFrame buffers through sendAll and takes answers
 * with readFrame. closeWebSocket ends the connection and finish collects the exit status. Sockets
 * are plain descriptors that the caller holds until closeWebSocket.
 */
#pragma once
// A WebSocket client of `Vorn -ui` for the benchmarks of service mode: the program started with its
// output on a pipe, a connection on the fixed service port, masked text frames out and frames in.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/StreamSocket.h"

extern char** environ;

namespace vorn_bench {

inline constexpr std::uint16_t kServicePort = 64900;

inline int connectLoopback(std::uint16_t port) {
    // 200 attempts with 10 ms pauses give a server that is not listening yet about two seconds.
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Each attempt takes a new socket, since the state of one whose connect failed is not
        // specified for reuse.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            // Without TCP_NODELAY small frames could be held back for earlier acknowledgements,
            // which would show up in measured latency.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("cannot connect");
}

// A masked client frame of the given opcode.
inline std::vector<std::uint8_t> clientFrame(std::uint8_t opcode, const std::string& payload) {
    static const std::uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
    std::vector<std::uint8_t> f;
    // The high bit marks a complete message in one frame; in the next byte the same bit announces
    // the mask.
    f.push_back(static_cast<std::uint8_t>(0x80 | opcode));
    if (payload.size() < 126) {
        f.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
    } else {
        // From 126 bytes on, the marker 126 is followed by the length in two bytes, high byte
        // first: 300 becomes 0x01 0x2C. This form reaches up to 65535 bytes.
        f.push_back(0x80 | 126);
        f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        f.push_back(static_cast<std::uint8_t>(payload.size()));
    }
    f.insert(f.end(), key, key + 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        f.push_back(static_cast<std::uint8_t>(payload[i]) ^ key[i % 4]);
    }
    return f;
}

// Reads one unmasked server frame; its payload.
inline bool readFrame(int fd, std::string& payload) {
    std::uint8_t h[2];
    if (!recvAll(fd, h, 2)) return false;
    // The low seven bits are the length itself up to 125; 126 and 127 announce a two-byte or
    // eight-byte length instead. The opcode in h[0] is not examined, so control frames are
    // returned like data.
    std::uint64_t n = h[1] & 0x7F;
    if (n == 126) {
        std::uint8_t e[2];
        if (!recvAll(fd, e, 2)) return false;
        n = (static_cast<std::uint64_t>(e[0]) << 8) | e[1];
    } else if (n == 127) {
        std::uint8_t e[8];
        if (!recvAll(fd, e, 8)) return false;
        n = 0;
        for (auto b : e) n = (n << 8) | b;
    }
    payload.resize(n);
    return n == 0 || recvAll(fd, payload.data(), n);
}

inline int openWebSocket(std::uint16_t port = kServicePort) {
    const int fd = connectLoopback(port);
    const std::string hello =
        "GET /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    sendAll(fd, hello.data(), hello.size());
    std::string answer;
    // Reading one byte at a time stops exactly at the blank line, so no byte of a following frame
    // is swallowed with the headers.
    char c = 0;
    while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) answer.push_back(c);
    if (answer.find(" 101 ") == std::string::npos) throw std::runtime_error("handshake refused");
    return fd;
}

inline void closeWebSocket(int fd) {
    const auto close = clientFrame(0x8, "");
    sendAll(fd, close.data(), close.size());
    // Takes one more frame from the server before closing the socket, whatever that frame is.
    std::string ignored;
    readFrame(fd, ignored);
    ::close(fd);
}

// `Vorn -ui` with its output on a pipe.
struct Vorn {
    pid_t pid = -1;
    int out = -1;

    explicit Vorn(const std::string& path) {
        int p[2];
        // O_CLOEXEC keeps both pipe ends from reaching the child under their own numbers; the copy
        // that dup2 puts on its standard output stays open.
        if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, p[1], STDOUT_FILENO);
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("-ui"), nullptr};
        if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) != 0) {
            throw std::runtime_error("cannot start " + path);
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(p[1]);
        // The parent's write end is closed by now, so reading `out` can report end of file once
        // the child's side is gone.
        out = p[0];
    }

    bool waitForReady() const {
        std::string seen;
        char buffer[256];
        // The text is gathered across reads because the phrase may arrive in pieces.
        while (seen.find("waiting for client") == std::string::npos) {
            pollfd p{out, POLLIN, 0};
            // The 60 seconds apply to each wait for output, not to the whole start.
            if (::poll(&p, 1, 60000) <= 0) return false;
            const ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n <= 0) return false;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Sends no signal, so it blocks until the program exits by itself. Gives the exit code, or -1
    // when a signal ended it.
    int finish() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(out);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

inline double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace vorn_bench
