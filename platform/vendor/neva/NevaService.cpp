#include "platform/vendor/neva/NevaService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <system_error>

#include "comm/WebSocketCodec.h"
#include "platform/vendor/neva/NevaReplies.h"

namespace vorn::neva {

void FixedNevaValues::set(NevaValues values) {
    std::lock_guard lock(mutex_);
    values_ = std::move(values);
}

NevaValues FixedNevaValues::values() {
    std::lock_guard lock(mutex_);
    return values_;
}

namespace {

constexpr std::size_t kMaxHandshake = 8192;
constexpr std::uint64_t kMaxRequestPayload = 1 << 20;
constexpr std::int64_t kSplitGapNs = 3'000'000;
// How long the listener is left alone when nothing could be taken from it (no descriptor free).
constexpr std::int64_t kListenerPauseNs = 1'000'000'000;

constexpr std::uint8_t kOpContinuation = 0x0;
constexpr std::uint8_t kOpText = 0x1;
constexpr std::uint8_t kOpBinary = 0x2;
constexpr std::uint8_t kOpClose = 0x8;
constexpr std::uint8_t kOpPing = 0x9;
constexpr std::uint8_t kOpPong = 0xA;

constexpr std::uint16_t kCloseProtocolError = 1002;
constexpr std::uint16_t kCloseUnsupported = 1003;
constexpr std::uint16_t kCloseInvalidPayload = 1007;
constexpr std::uint16_t kCloseTooBig = 1009;

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Chunk {
    std::string bytes;
    std::size_t sent = 0;
    std::int64_t notBeforeNs = 0;  // written no earlier than this
};

struct Frame {
    bool fin = false;
    std::uint8_t opcode = 0;
    std::string payload;
};

struct Connection {
    int fd = -1;
    std::string input;
    bool upgraded = false;
    bool closing = false;  // reads nothing more; closes once the output is written
    std::deque<Chunk> output;
    std::size_t replies = 0;
    bool inMessage = false;  // a fragmented request is being joined in `message`
    std::string message;
};

bool equalsNoCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// The value of a header of an HTTP head, or nothing.
std::optional<std::string_view> headerValue(std::string_view head, std::string_view name) {
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && equalsNoCase(trim(line.substr(0, colon)), name)) {
            return trim(line.substr(colon + 1));
        }
        at = end;
    }
    return std::nullopt;
}

// "<decimal>:<command>" with an optional minus sign, or nothing.
std::optional<std::pair<std::int64_t, std::string>> parseRequest(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 12) {
        return std::nullopt;
    }
    std::int64_t sequence = 0;
    const char* first = text.data();
    const char* last = text.data() + colon;
    if (*first == '+') {
        return std::nullopt;
    }
    auto [end, error] = std::from_chars(first, last, sequence);
    if (error != std::errc() || end != last) {
        return std::nullopt;
    }
    return std::pair{sequence, std::string(text.substr(colon + 1))};
}

}  // namespace

struct NevaService::State {
    std::shared_ptr<NevaValueSource> source;
    int listenFd = -1;
    int wakeFd = -1;
    // Kept for a peer that comes while every descriptor is taken: given up for a moment, it lets
    // the service take the peer and close it rather than spin on a listener that stays readable.
    int reserveFd = -1;
    std::uint16_t port = 0;

    mutable std::mutex mutex;  // guards everything down to `stop`
    mutable std::condition_variable changed;
    NevaServiceOptions options;
    std::map<std::string, std::string, std::less<>> replyXml;
    std::size_t served = 0;
    std::size_t received = 0;
    std::size_t accepted = 0;
    bool stop = false;

    // Touched by the service thread only.
    std::list<Connection> connections;
    std::mt19937 random{std::random_device{}()};
    std::array<char, 65536> readBuffer{};
    // The listener is left alone until a connection ends or this time passes: nothing could be
    // taken from it.
    std::optional<std::int64_t> listenerPausedUntilNs;

    ~State() {
        for (auto& c : connections) {
            ::close(c.fd);
        }
        if (listenFd >= 0) {
            ::close(listenFd);
        }
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
        if (reserveFd >= 0) {
            ::close(reserveFd);
        }
    }

    NevaServiceOptions currentOptions() {
        std::lock_guard lock(mutex);
        return options;
    }

    void run();
    void acceptAll();
    bool readFrom(Connection& c);
    bool writeTo(Connection& c);
    void process(Connection& c);
    void answerUpgrade(Connection& c, std::string_view head);
    std::optional<Frame> takeFrame(Connection& c);
    void handleFrame(Connection& c, Frame frame);
    void handleRequest(Connection& c, std::string_view text);
    std::string replyXmlFor(const std::string& command, std::int64_t payloadSize, bool longReply);
    std::string encodeFrame(bool fin, std::uint8_t opcode, std::string_view payload, bool mask);
    void queue(Connection& c, std::string bytes, bool split);
    void sendClose(Connection& c, std::uint16_t code);
    void closeConnection(Connection& c);
};

void NevaService::State::run() {
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({wakeFd, POLLIN, 0});
        int timeoutMs = -1;
        const std::int64_t now = nowNs();
        if (listenerPausedUntilNs && now >= *listenerPausedUntilNs) {
            listenerPausedUntilNs.reset();
        }
        if (listenerPausedUntilNs) {
            timeoutMs = static_cast<int>((*listenerPausedUntilNs - now + 999'999) / 1'000'000);
        }
        fds.push_back({listenFd, static_cast<short>(listenerPausedUntilNs ? 0 : POLLIN), 0});
        for (auto& c : connections) {
            short events = c.closing ? 0 : POLLIN;
            if (!c.output.empty()) {
                const std::int64_t wait = c.output.front().notBeforeNs - now;
                if (wait <= 0) {
                    events |= POLLOUT;
                } else {
                    const int ms = static_cast<int>((wait + 999'999) / 1'000'000);
                    timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
                }
            }
            fds.push_back({c.fd, events, 0});
        }
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
            return;
        }
        if (fds[0].revents != 0) {
            std::uint64_t count;
            (void)!::read(wakeFd, &count, sizeof count);
            std::lock_guard lock(mutex);
            if (stop) {
                return;
            }
        }
        std::size_t i = 2;
        for (auto it = connections.begin(); it != connections.end(); ++i) {
            Connection& c = *it;
            const short revents = fds[i].revents;
            bool keep = true;
            if (c.closing && (revents & (POLLHUP | POLLERR)) != 0) {
                keep = false;
            } else if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                keep = readFrom(c);
            }
            keep = keep && writeTo(c);
            if (!keep || (c.closing && c.output.empty())) {
                closeConnection(c);
                it = connections.erase(it);
                listenerPausedUntilNs.reset();
            } else {
                ++it;
            }
        }
        if ((fds[1].revents & POLLIN) != 0) {
            acceptAll();
        }
    }
}

void NevaService::State::acceptAll() {
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            }
            if ((errno == EMFILE || errno == ENFILE) && reserveFd >= 0) {
                // No descriptor for the peer: it is taken with the reserve's and closed.
                ::close(reserveFd);
                const int refused = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (refused >= 0) {
                    ::close(refused);
                }
                reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (refused >= 0) {
                    continue;
                }
            }
            listenerPausedUntilNs = nowNs() + kListenerPauseNs;
            return;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connections.push_back(Connection{});
        connections.back().fd = fd;
        std::lock_guard lock(mutex);
        ++accepted;
    }
}

void NevaService::State::closeConnection(Connection& c) {
    // What the peer sent and we did not read would turn the close into a reset, which may cost
    // the peer the last reply.
    for (int i = 0; i < 16 && ::recv(c.fd, readBuffer.data(), readBuffer.size(), MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(c.fd);
    c.fd = -1;
}

bool NevaService::State::readFrom(Connection& c) {
    // A few buffers per turn, so that one busy peer does not hold up the others.
    for (int turn = 0; turn < 16; ++turn) {
        const ssize_t n = ::recv(c.fd, readBuffer.data(), readBuffer.size(), MSG_DONTWAIT);
        if (n == 0) {
            return false;
        }
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        if (!c.closing) {
            c.input.append(readBuffer.data(), static_cast<std::size_t>(n));
            process(c);
        }
    }
    return true;
}

bool NevaService::State::writeTo(Connection& c) {
    const std::int64_t now = nowNs();
    while (!c.output.empty() && c.output.front().notBeforeNs <= now) {
        Chunk& chunk = c.output.front();
        const ssize_t n = ::send(c.fd, chunk.bytes.data() + chunk.sent, chunk.bytes.size() - chunk.sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        chunk.sent += static_cast<std::size_t>(n);
        if (chunk.sent == chunk.bytes.size()) {
            c.output.pop_front();
        }
    }
    return true;
}

void NevaService::State::process(Connection& c) {
    while (!c.closing) {
        if (!c.upgraded) {
            const std::size_t end = c.input.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (c.input.size() > kMaxHandshake) {
                    queue(c, "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n\r\n",
                          false);
                    c.closing = true;
                }
                return;
            }
            const std::string head = c.input.substr(0, end + 4);
            c.input.erase(0, end + 4);
            answerUpgrade(c, head);
            continue;
        }
        auto frame = takeFrame(c);
        if (!frame) {
            return;
        }
        handleFrame(c, std::move(*frame));
    }
    c.input.clear();
}

void NevaService::State::answerUpgrade(Connection& c, std::string_view head) {
    constexpr std::string_view kRefusal =
        "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    const NevaServiceOptions o = currentOptions();
    const auto key = headerValue(head, "Sec-WebSocket-Key");
    if (!head.starts_with("GET ") || !key || key->empty() || o.refuseUpgrade) {
        queue(c, std::string(kRefusal), false);
        c.closing = true;
        return;
    }
    const std::string accept =
        o.badUpgrade ? webSocketAccept(std::string(*key) + "-") : webSocketAccept(*key);
    queue(c,
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
              accept + "\r\n\r\n",
          false);
    c.upgraded = true;
    if (o.closeAfterReplies == 0) {
        c.closing = true;
    }
}

std::optional<Frame> NevaService::State::takeFrame(Connection& c) {
    const std::string& in = c.input;
    if (in.size() < 2) {
        return std::nullopt;
    }
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
    // A client masks every frame; a server closes on one that is not masked.
    if ((byte(1) & 0x80) == 0 || (byte(0) & 0x70) != 0) {
        sendClose(c, kCloseProtocolError);
        return std::nullopt;
    }
    std::uint64_t length = byte(1) & 0x7F;
    std::size_t header = 2;
    if (length == 126) {
        if (in.size() < 4) {
            return std::nullopt;
        }
        length = (std::uint64_t{byte(2)} << 8) | byte(3);
        header = 4;
    } else if (length == 127) {
        if (in.size() < 10) {
            return std::nullopt;
        }
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) {
            length = (length << 8) | byte(i);
        }
        header = 10;
    }
    if (length > kMaxRequestPayload) {
        sendClose(c, kCloseTooBig);
        return std::nullopt;
    }
    header += 4;
    if (in.size() < header + length) {
        return std::nullopt;
    }
    Frame frame;
    frame.fin = (byte(0) & 0x80) != 0;
    frame.opcode = byte(0) & 0x0F;
    frame.payload = in.substr(header, static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < frame.payload.size(); ++i) {
        frame.payload[i] = static_cast<char>(frame.payload[i] ^ in[header - 4 + i % 4]);
    }
    c.input.erase(0, header + static_cast<std::size_t>(length));
    return frame;
}

void NevaService::State::handleFrame(Connection& c, Frame frame) {
    const bool control = (frame.opcode & 0x8) != 0;
    if (control && (!frame.fin || frame.payload.size() > 125)) {
        sendClose(c, kCloseProtocolError);
        return;
    }
    switch (frame.opcode) {
        case kOpClose: {
            const std::uint16_t code =
                frame.payload.size() >= 2
                    ? static_cast<std::uint16_t>((static_cast<std::uint8_t>(frame.payload[0]) << 8) |
                                                 static_cast<std::uint8_t>(frame.payload[1]))
                    : 1000;
            sendClose(c, code);
            return;
        }
        case kOpPing:
            queue(c, encodeFrame(true, kOpPong, frame.payload, currentOptions().maskReplies), false);
            return;
        case kOpPong:
            return;
        case kOpText:
            if (c.inMessage) {
                sendClose(c, kCloseProtocolError);
            } else if (frame.fin) {
                handleRequest(c, frame.payload);
            } else {
                c.inMessage = true;
                c.message = std::move(frame.payload);
            }
            return;
        case kOpContinuation:
            if (!c.inMessage) {
                sendClose(c, kCloseProtocolError);
                return;
            }
            if (c.message.size() + frame.payload.size() > kMaxRequestPayload) {
                sendClose(c, kCloseTooBig);
                return;
            }
            c.message += frame.payload;
            if (frame.fin) {
                c.inMessage = false;
                const std::string text = std::move(c.message);
                c.message.clear();
                handleRequest(c, text);
            }
            return;
        case kOpBinary:
            sendClose(c, kCloseUnsupported);
            return;
        default:
            sendClose(c, kCloseProtocolError);
            return;
    }
}

void NevaService::State::handleRequest(Connection& c, std::string_view text) {
    NevaServiceOptions o;
    {
        std::lock_guard lock(mutex);
        ++received;
        o = options;
    }
    changed.notify_all();
    if (o.closeAfterReplies >= 0 && c.replies >= static_cast<std::size_t>(o.closeAfterReplies)) {
        c.closing = true;
        return;
    }
    if (o.hangAfterReplies >= 0 && c.replies >= static_cast<std::size_t>(o.hangAfterReplies)) {
        return;
    }
    const auto request = parseRequest(text);
    if (!request) {
        sendClose(c, kCloseInvalidPayload);
        return;
    }
    const auto& [sequence, command] = *request;
    std::string payload =
        o.replyPrefix ? *o.replyPrefix : std::to_string(o.wrongSequence ? sequence + 1 : sequence) + ":";
    const bool longReply = o.longReplies && command == "status";
    payload += replyXmlFor(command, static_cast<std::int64_t>(kLongReplyPayload - payload.size()), longReply);
    if (longReply && payload.size() < kLongReplyPayload) {
        payload.append(kLongReplyPayload - payload.size(), ' ');
    }
    if (o.oversizeReplies && payload.size() < kOversizeReplyPayload) {
        payload.append(kOversizeReplyPayload - payload.size(), ' ');
    }
    if (o.fragmentReplies && payload.size() >= 3) {
        const std::size_t third = payload.size() / 3;
        const std::string_view p(payload);
        queue(c, encodeFrame(false, kOpText, p.substr(0, third), o.maskReplies), o.splitFrames);
        queue(c, encodeFrame(false, kOpContinuation, p.substr(third, third), o.maskReplies), o.splitFrames);
        queue(c, encodeFrame(true, kOpContinuation, p.substr(2 * third), o.maskReplies), o.splitFrames);
    } else {
        queue(c, encodeFrame(true, kOpText, payload, o.maskReplies), o.splitFrames);
    }
    ++c.replies;
    {
        std::lock_guard lock(mutex);
        ++served;
    }
    changed.notify_all();
    if (o.closeAfterReplies >= 0 && c.replies >= static_cast<std::size_t>(o.closeAfterReplies)) {
        c.closing = true;
    }
}

std::string NevaService::State::replyXmlFor(const std::string& command, std::int64_t payloadSize,
                                            bool longReply) {
    {
        std::lock_guard lock(mutex);
        if (auto it = replyXml.find(command); it != replyXml.end()) {
            return it->second;
        }
    }
    if (command != "about" && command != "status" && command != "participants") {
        return errorXml(command, "unknown command");
    }
    NevaValues values;
    try {
        values = source->values();
    } catch (const std::exception& e) {
        return errorXml(command, std::string("the machine's values could not be read: ") + e.what());
    }
    if (command == "about") {
        return aboutXml(values);
    }
    if (command == "participants") {
        return participantsXml(values);
    }
    return statusXml(values, longReply && payloadSize > 0 ? static_cast<std::size_t>(payloadSize) : 0);
}

std::string NevaService::State::encodeFrame(bool fin, std::uint8_t opcode, std::string_view payload,
                                            bool mask) {
    std::string f;
    f.reserve(payload.size() + 14);
    f += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
    const std::uint8_t maskBit = mask ? 0x80 : 0x00;
    const std::uint64_t n = payload.size();
    if (n < 126) {
        f += static_cast<char>(maskBit | n);
    } else if (n <= 0xFFFF) {
        f += static_cast<char>(maskBit | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            f += static_cast<char>((n >> shift) & 0xFF);
        }
    }
    if (!mask) {
        f += payload;
        return f;
    }
    const std::uint32_t key = random();
    const char keyBytes[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16),
                              static_cast<char>(key >> 8), static_cast<char>(key)};
    f.append(keyBytes, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        f += static_cast<char>(payload[i] ^ keyBytes[i % 4]);
    }
    return f;
}

void NevaService::State::queue(Connection& c, std::string bytes, bool split) {
    if (!split || bytes.size() < 2) {
        c.output.push_back(Chunk{std::move(bytes), 0, 0});
        return;
    }
    // One byte, the next three, half of the rest, the rest: a reader that takes a frame from
    // one receive sees the header cut, then the payload.
    const std::size_t cuts[] = {1, std::min<std::size_t>(4, bytes.size()), 4 + (bytes.size() - 4) / 2,
                                bytes.size()};
    std::int64_t at = nowNs();
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        if (cut > from && cut <= bytes.size()) {
            c.output.push_back(Chunk{bytes.substr(from, cut - from), 0, at});
            at += kSplitGapNs;
            from = cut;
        }
    }
}

void NevaService::State::sendClose(Connection& c, std::uint16_t code) {
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    queue(c, encodeFrame(true, kOpClose, std::string_view(payload, 2), currentOptions().maskReplies), false);
    c.closing = true;
}

NevaService::NevaService(NevaServiceOptions options, std::shared_ptr<NevaValueSource> values)
    : state_(std::make_unique<State>()) {
    state_->source = values ? std::move(values) : std::make_shared<FixedNevaValues>();
    state_->options = options;
    state_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->wakeFd < 0) {
        throw std::system_error(errno, std::generic_category(), "NEVA service: eventfd");
    }
    state_->reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    state_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (state_->listenFd < 0) {
        throw std::system_error(errno, std::generic_category(), "NEVA service: socket");
    }
    const int one = 1;
    ::setsockopt(state_->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(state_->listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(state_->listenFd, 16) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "NEVA service: cannot listen on 127.0.0.1:" + std::to_string(options.port));
    }
    socklen_t length = sizeof address;
    ::getsockname(state_->listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    state_->port = ntohs(address.sin_port);
    state_->options.port = state_->port;
    thread_ = std::thread([state = state_.get()] { state->run(); });
}

NevaService::~NevaService() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(state_->wakeFd, &one, sizeof one);
    thread_.join();
}

std::uint16_t NevaService::port() const {
    return state_->port;
}

void NevaService::setOptions(const NevaServiceOptions& options) {
    std::lock_guard lock(state_->mutex);
    state_->options = options;
    state_->options.port = state_->port;
}

NevaServiceOptions NevaService::options() const {
    std::lock_guard lock(state_->mutex);
    return state_->options;
}

void NevaService::setReplyXml(const std::string& command, std::optional<std::string> xml) {
    std::lock_guard lock(state_->mutex);
    if (xml) {
        state_->replyXml[command] = std::move(*xml);
    } else {
        state_->replyXml.erase(command);
    }
}

std::size_t NevaService::requestsServed() const {
    std::lock_guard lock(state_->mutex);
    return state_->served;
}

std::size_t NevaService::requestsReceived() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

std::size_t NevaService::connectionsAccepted() const {
    std::lock_guard lock(state_->mutex);
    return state_->accepted;
}

bool NevaService::waitForRequestsReceived(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->received >= count; });
}

}  // namespace vorn::neva
