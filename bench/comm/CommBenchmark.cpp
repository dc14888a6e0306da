// Prints the communication library's figures:
// 1. round trip of a 200-byte text frame through the service's receive and send path on
//    loopback, against a raw loopback TCP echo of the same bytes in the same run (p50, p99);
// 2. frame parse (header and unmasking) and build throughput for 1 KiB and 1 MiB frames.
// Each echo server blocks in recv, so a round trip includes waking it. Run pinned to one CPU
// (taskset -c N comm_bench) for figures that do not depend on where the scheduler puts the
// threads: on a virtual machine, waking an idle CPU can add tens of microseconds to either path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/StreamSocket.h"
#include "comm/CommunicationLib.h"
#include "comm/WebSocketCodec.h"

namespace {

using Clock = std::chrono::steady_clock;

// Has to stay between 126 and 255: clientFrame() writes the 16-bit length form with a high byte of
// 0 and this value in the low byte, and the reply check in roundTrips() expects the same layout.
constexpr std::size_t kPayload = 200;
// Trips of each kind made before the first sample; their times are not taken.
constexpr int kWarmUp = 2000;
constexpr int kRounds = 10;  // alternating blocks of both kinds, so drift hits both alike
constexpr int kPerRound = 3000;
const std::uint8_t kKey[4] = {0x37, 0xFA, 0x21, 0x3D};

using vorn_bench::recvAll;
using vorn_bench::sendAll;

// Gives a connected socket that the caller has to close, and ends the program when the connection
// fails. TCP_NODELAY sends each small frame at once instead of letting Nagle's algorithm hold it
// back, which would show up in the round trip.
int connectLoopback(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return s;
}

// Reads back the port a socket is bound to, so a client can find a listener whose port the kernel
// chose. The value is converted to host order, which connectLoopback() expects.
std::uint16_t portOf(int s) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// The client frame: 200 bytes of text, masked as a browser sends it: a 16-bit length, so
// 208 bytes on the wire.
std::vector<std::uint8_t> clientFrame() {
    // 0x81 is a final text frame; 0x80 sets the mask bit and 126 announces a 16-bit length, here
    // the bytes 0 and 200. With the 4 key bytes the header takes 8 bytes.
    std::vector<std::uint8_t> f = {0x81, 0x80 | 126, 0, static_cast<std::uint8_t>(kPayload)};
    f.insert(f.end(), kKey, kKey + 4);
    for (std::size_t i = 0; i < kPayload; ++i) {
        // Each byte is XORed with the key byte at its position modulo 4: the first, 'a' (0x61),
        // goes out as 0x61 ^ 0x37 = 0x56.
        f.push_back(static_cast<std::uint8_t>(('a' + i % 26) ^ kKey[i % 4]));
    }
    return f;
}

// The library's service: receive one frame, send it back, as the command path does.
struct LibraryEcho {
    CommHandle service = nullptr;
    std::thread thread;
    int client = -1;

    // Brings up the library, the service and the echo thread, then plays the client on the calling
    // thread up to the end of the upgrade answer. On return the connection carries only frames, so
    // the first timed trip holds no handshake work.
    void start() {
        initCommunicationLib(0);
        CommServiceParams p{};
        std::snprintf(p.serviceName, sizeof p.serviceName, "Bench");
        std::snprintf(p.ipAddress, sizeof p.ipAddress, "127.0.0.1");
        p.maxConnections = 5;
        if (CreateCommunicationService(p, &service, nullptr) != 1) {
            std::fprintf(stderr, "service creation failed\n");
            std::exit(1);
        }
        thread = std::thread([this] {
            CommHandle c = nullptr;
            if (AddClientToService(service, 0, &c, nullptr) != 1) {
                return;
            }
            // Allocated once for the whole connection, so no trip pays for it.
            std::vector<char> buffer(4U << 20);
            for (;;) {
                std::uint32_t type = 0;
                std::uint64_t length = 0;
                // A failed receive or a frame that is not text ends the loop; the close frame sent
                // by stop() is what ends it in a normal run.
                if (RecieveData(c, buffer.size(), &type, buffer.data(), &length, nullptr) != 1 ||
                    type != COMM_FRAME_TEXT) {
                    break;
                }
                SendData(c, COMM_FRAME_TEXT, length, buffer.data(), nullptr);
            }
            DestroyConnection(c, nullptr);
        });
        client = connectLoopback(portOf(service->socket));
        const std::string request =
            "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        sendAll(client, reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
        std::string answer;
        // Reads a byte at a time so that nothing after the blank line is taken from the stream;
        // what follows belongs to the first reply frame.
        while (answer.find("\r\n\r\n") == std::string::npos) {
            std::uint8_t c = 0;
            if (!recvAll(client, &c, 1)) {
                std::exit(1);
            }
            answer.push_back(static_cast<char>(c));
        }
    }
    void stop() {
        // An empty close frame: 0x88 is final plus the close opcode, 0x80 is the mask bit with
        // length 0, and four zero bytes are the key. An unmasked empty answer is 2 bytes, hence
        // the size of the reply.
        const std::uint8_t close[6] = {0x88, 0x80, 0, 0, 0, 0};
        sendAll(client, close, sizeof close);
        std::uint8_t reply[2];
        recvAll(client, reply, 2);
        // The thread destroys its own connection before it ends, so it is joined before the
        // service and then the library are taken down.
        thread.join();
        ::close(client);
        DestroyConnection(service, nullptr);
        terminateCommunicationLib();
    }
};

// A raw TCP echo of the same bytes, with plain recv and send.
struct RawEcho {
    int listener = -1;
    std::thread thread;
    int client = -1;

    void start() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so bind lets the kernel pick a free one, which portOf() reads back for
        // the client.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 1);
        // The socket already listens here, so the client's connect succeeds even if this thread
        // has not reached accept yet.
        thread = std::thread([this] {
            const int s = ::accept(listener, nullptr, nullptr);
            // Exactly one client frame, 208 bytes: each pass waits for a whole frame and returns
            // it unchanged, header and mask included.
            std::uint8_t buffer[kPayload + 8];
            while (recvAll(s, buffer, sizeof buffer) && sendAll(s, buffer, sizeof buffer)) {
            }
            ::close(s);
        });
        client = connectLoopback(portOf(listener));
    }
    // Closing only the sending side makes the echo thread's recvAll meet the end of the stream,
    // which ends its loop. Joining before that would wait forever.
    void stop() {
        ::shutdown(client, SHUT_WR);
        thread.join();
        ::close(client);
        ::close(listener);
    }
};

// Sorts its own copy and takes the sample at the rank rounded down, without interpolation: for
// 30000 samples p50 is index 14999 and p99 index 29699. The vector must not be empty.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void roundTrips() {
    LibraryEcho library;
    RawEcho raw;
    library.start();
    raw.start();
    const std::vector<std::uint8_t> frame = clientFrame();
    // Sized for the larger answer: the raw echo returns all 208 bytes, the service 204.
    std::vector<std::uint8_t> reply(kPayload + 8);
    // Besides the byte count this checks the opcode, the missing mask bit and the low length byte,
    // so a different kind of frame stops the program instead of becoming a sample.
    auto libraryOnce = [&] {
        // The reply is unmasked: a 4-byte header and the 200 bytes.
        if (!sendAll(library.client, frame.data(), frame.size()) ||
            !recvAll(library.client, reply.data(), kPayload + 4) || reply[0] != 0x81 || reply[1] != 126 ||
            reply[3] != kPayload) {
            std::fprintf(stderr, "the service's echo failed\n");
            std::exit(1);
        }
    };
    auto rawOnce = [&] {
        if (!sendAll(raw.client, frame.data(), frame.size()) ||
            !recvAll(raw.client, reply.data(), frame.size())) {
            std::fprintf(stderr, "the raw echo failed\n");
            std::exit(1);
        }
    };
    for (int i = 0; i < kWarmUp; ++i) {
        libraryOnce();
        rawOnce();
    }
    std::vector<double> libraryUs, rawUs;
    for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < kPerRound; ++i) {
            const auto t0 = Clock::now();
            libraryOnce();
            libraryUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        for (int i = 0; i < kPerRound; ++i) {
            const auto t0 = Clock::now();
            rawOnce();
            rawUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
    }
    library.stop();
    raw.stop();
    const double l50 = percentile(libraryUs, 0.50), l99 = percentile(libraryUs, 0.99);
    const double r50 = percentile(rawUs, 0.50), r99 = percentile(rawUs, 0.99);
    std::printf("Round trip of a 200-byte text frame on loopback (%d samples each)\n", kRounds * kPerRound);
    std::printf("  %-28s p50 %8.1f us   p99 %8.1f us\n", "service receive + send", l50, l99);
    std::printf("  %-28s p50 %8.1f us   p99 %8.1f us\n", "raw TCP echo", r50, r99);
    // These are quotients of the two percentiles, not percentiles of paired trips: 30 us against
    // 15 us gives 2.00 x.
    std::printf("  %-28s p50 %8.2f x    p99 %8.2f x    (goal: at most 3 x)\n", "ratio", l50 / r50, l99 / r99);
}

// Repeats body for at least half a second and reads the clock once per 16 calls, which keeps the
// clock's cost out of short bodies. The final division reads the time again, so the last batch is
// counted in both calls and time: 1000 calls of 1 MiB in 0.5 s give about 2097 MB/s.
template <typename Body>
double megabytesPerSecond(std::size_t bytesPerCall, Body body) {
    std::uint64_t calls = 0;
    const auto t0 = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    while (elapsed() < 0.5) {
        for (int i = 0; i < 16; ++i) {
            body();
        }
        calls += 16;
    }
    return static_cast<double>(calls) * static_cast<double>(bytesPerCall) / elapsed() / 1e6;
}

void throughput() {
    std::printf("\nFrame throughput (MB = 10^6 bytes of payload per second)\n");
    std::printf("  %-8s %14s %18s %16s\n", "payload", "parse+unmask", "build (unmasked)", "build (masked)");
    // Each body folds a byte of its result into this volatile, so the compiler cannot drop the
    // work as unused.
    volatile std::uint8_t sink = 0;
    for (std::size_t size : {std::size_t{1024}, std::size_t{1} << 20}) {
        std::vector<std::uint8_t> data(size);
        for (std::size_t i = 0; i < size; ++i) {
            data[i] = static_cast<std::uint8_t>('a' + i % 26);
        }
        std::vector<std::uint8_t> frame(size + kWsMaxHeaderSize);
        std::uint64_t frameLength = 0;
        makeFrame(data.data(), size, frame.data(), frame.size(), &frameLength, kWsOpText, 1, kKey);
        const double parse = megabytesPerSecond(size, [&] {
            WsFrameHeader h;
            parseFrameHeader(frame.data(), frameLength, &h);
            // Unmasks in place, so every second call masks the payload again. XOR costs the same
            // both ways and the header is left alone, so the frame can be parsed repeatedly
            // without a fresh copy.
            applyMask(frame.data() + h.headerLength, h.payloadLength, h.maskKey, 0);
            sink = sink ^ frame[h.headerLength + h.payloadLength - 1];
        });
        std::vector<std::uint8_t> out(size + kWsMaxHeaderSize);
        const double buildPlain = megabytesPerSecond(size, [&] {
            std::uint64_t n = 0;
            makeFrame(data.data(), size, out.data(), out.size(), &n, kWsOpText, 0, nullptr);
            sink = sink ^ out[n - 1];
        });
        const double buildMasked = megabytesPerSecond(size, [&] {
            std::uint64_t n = 0;
            makeFrame(data.data(), size, out.data(), out.size(), &n, kWsOpText, 1, kKey);
            sink = sink ^ out[n - 1];
        });
        std::printf("  %-8s %14.0f %18.0f %16.0f\n", size == 1024 ? "1 KiB" : "1 MiB", parse, buildPlain,
                    buildMasked);
    }
}

}  // namespace

int main() {
    roundTrips();
    throughput();
    return 0;
}
