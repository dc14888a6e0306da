#pragma once
// The smallest WebSocket client that shows what the NEVA stand-in puts on the wire: it writes
// the bytes it is told to and reads frames by their declared length, every wait bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorn::neva::test {

// RFC 6455's sample nonce and the accept value it gives.
inline constexpr std::string_view kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr std::string_view kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

struct RawFrame {
    bool fin = false;
    std::uint8_t opcode = 0;
    bool masked = false;
    std::uint8_t length7 = 0;  // the length field of the second byte
    std::uint64_t declaredLength = 0;
    std::string payload;  // unmasked
};

class RawClient {
  public:
    using Ms = std::chrono::milliseconds;

    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot connect to the service");
        }
    }
    ~RawClient() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void sendBytes(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                throw std::runtime_error("send failed");
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Sends the upgrade request and reads the head of the answer.
    std::string upgrade(std::string_view key = kSampleKey, Ms timeout = Ms(3000)) {
        sendBytes(
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: " +
            std::string(key) + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
        return readHead(timeout);
    }

    // The head of an answer (up to the blank line), or whatever came before the connection
    // closed or the time ran out.
    std::string readHead(Ms timeout = Ms(3000)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore(deadline)) {
                return std::exchange(buffer_, {});
            }
        }
        std::string head = buffer_.substr(0, end + 4);
        buffer_.erase(0, end + 4);
        return head;
    }

    // One frame of a client: FIN, the opcode, the mask bit and key (or none), the payload.
    void sendFrame(std::string_view payload, bool masked = true, std::uint8_t opcode = 0x1, bool fin = true) {
        std::string f;
        f += static_cast<char>((fin ? 0x80 : 0) | opcode);
        const std::uint8_t maskBit = masked ? 0x80 : 0;
        if (payload.size() < 126) {
            f += static_cast<char>(maskBit | payload.size());
        } else {
            f += static_cast<char>(maskBit | 126);
            f += static_cast<char>(payload.size() >> 8);
            f += static_cast<char>(payload.size() & 0xFF);
        }
        const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
        if (masked) {
            f.append(key, 4);
        }
        for (std::size_t i = 0; i < payload.size(); ++i) {
            f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
        }
        sendBytes(f);
    }

    // The next frame, read by its declared length; nothing on a close, an error or the timeout.
    std::optional<RawFrame> readFrame(Ms timeout = Ms(3000)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        if (!fill(2, deadline)) {
            return std::nullopt;
        }
        RawFrame frame;
        const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer_[i]); };
        frame.fin = (byte(0) & 0x80) != 0;
        frame.opcode = byte(0) & 0x0F;
        frame.masked = (byte(1) & 0x80) != 0;
        frame.length7 = byte(1) & 0x7F;
        std::size_t header = 2;
        frame.declaredLength = frame.length7;
        if (frame.length7 >= 126) {
            const std::size_t bytes = frame.length7 == 126 ? 2 : 8;
            if (!fill(2 + bytes, deadline)) {
                return std::nullopt;
            }
            frame.declaredLength = 0;
            for (std::size_t i = 0; i < bytes; ++i) {
                frame.declaredLength = (frame.declaredLength << 8) | byte(2 + i);
            }
            header += bytes;
        }
        const std::size_t keyAt = header;
        if (frame.masked) {
            header += 4;
        }
        if (frame.declaredLength > (1u << 24) || !fill(header + frame.declaredLength, deadline)) {
            return std::nullopt;
        }
        frame.payload = buffer_.substr(header, frame.declaredLength);
        if (frame.masked) {
            for (std::size_t i = 0; i < frame.payload.size(); ++i) {
                frame.payload[i] = static_cast<char>(frame.payload[i] ^ buffer_[keyAt + i % 4]);
            }
        }
        buffer_.erase(0, header + frame.declaredLength);
        return frame;
    }

    // A whole message: its frames' payloads joined up to the frame with FIN.
    std::optional<std::string> readMessage(Ms timeout = Ms(3000)) {
        std::string message;
        for (;;) {
            auto frame = readFrame(timeout);
            if (!frame) {
                return std::nullopt;
            }
            message += frame->payload;
            if (frame->fin) {
                return message;
            }
        }
    }

    std::optional<std::string> exchange(std::string_view request) {
        sendFrame(request);
        return readMessage();
    }

    // True when the service closed the connection (after any bytes still to read) within the time.
    bool closedByPeer(Ms timeout = Ms(3000)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (readMore(deadline)) {
        }
        return closed_;
    }

    // True when nothing arrives within the time (and the connection stays open).
    bool silentFor(Ms time) {
        const auto deadline = std::chrono::steady_clock::now() + time;
        return buffer_.empty() && !readMore(deadline) && !closed_;
    }

  private:
    bool fill(std::size_t size, std::chrono::steady_clock::time_point deadline) {
        while (buffer_.size() < size) {
            if (!readMore(deadline)) {
                return false;
            }
        }
        return true;
    }

    bool readMore(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        if (closed_ || left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) {
            return false;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
    bool closed_ = false;
};

}  // namespace vorn::neva::test
