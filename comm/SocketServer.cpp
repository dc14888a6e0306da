#include "comm/SocketServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>

#include "comm/CommTrace.h"
#include "comm/WebSocketCodec.h"

namespace {

thread_local int lastSocketError = 0;

// A descriptor kept for a peer that comes while every descriptor of the process is taken: given up
// for a moment, it lets the service take the peer and close it, rather than fail or be asked again
// and again by a listener that stays readable.
constexpr int kNoDescriptorWaitMs = 1000;
std::mutex reserveMutex;  // guards reserveFd
int reserveFd = -1;

void keepReserve() {
    std::lock_guard lock(reserveMutex);
    if (reserveFd < 0) {
        reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
}

// Takes the waiting peer with the reserve's descriptor and closes it; false when there is no
// reserve or no peer could be taken.
bool refuseWithReserve(CommSocket listenSocket) {
    std::lock_guard lock(reserveMutex);
    if (reserveFd < 0) {
        return false;
    }
    ::close(reserveFd);
    // Without waiting: a peer that left meanwhile must not leave the service blocked here.
    const int flags = ::fcntl(listenSocket, F_GETFL);
    ::fcntl(listenSocket, F_SETFL, flags | O_NONBLOCK);
    const CommSocket peer = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    ::fcntl(listenSocket, F_SETFL, flags);
    if (peer >= 0) {
        ::close(peer);
    }
    reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return peer >= 0;
}

void recordErrno() {
    lastSocketError = mapSocketError(errno);
}

// Reads of one message. Once part of it was consumed, a signal no longer ends the read and a
// time-out is an abort: the stream cannot be resumed at a frame boundary.
struct MessageReader {
    CommSocket socket;
    bool started = false;
    // A bound on the whole read (the opening handshake): none when unset.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::int64_t receiveTimeoutMs = 0;  // the socket's own receive time-out (SO_RCVTIMEO), 0 for none

    // Waits until the socket has something or the deadline passes (then a time-out that ends the
    // connection: a peer that holds its handshake back must not hold the service).
    bool awaitDeadline() {
        while (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                lastSocketError = COMM_WSAECONNABORTED;
                return false;
            }
            if (receiveTimeoutMs > 0 && receiveTimeoutMs < left.count()) {
                return true;  // the socket's own, shorter time-out ends the receive and is retried
            }
            pollfd p{socket, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready > 0) {
                return true;
            }
            if (ready < 0 && (errno != EINTR || !started)) {
                recordErrno();  // a signal ends a wait that has not taken a byte yet
                return false;
            }
        }
        return true;
    }

    // One receive; returns the count, 0 on the peer's close, -1 on failure.
    std::int64_t receiveSome(std::uint8_t* buffer, std::uint64_t count, int flags) {
        for (;;) {
            if (!awaitDeadline()) {
                return -1;
            }
            const ssize_t got = ::recv(socket, buffer, static_cast<std::size_t>(count), flags);
            if (got > 0) {
                lastSocketError = 0;
                return got;
            }
            if (got == 0) {
                lastSocketError = 0;
                return 0;
            }
            if (errno == EINTR && started) {
                continue;
            }
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && started) {
                lastSocketError = COMM_WSAECONNABORTED;
                return -1;
            }
            recordErrno();
            return -1;
        }
    }

    bool receiveExact(std::uint8_t* buffer, std::uint64_t count) {
        std::uint64_t have = 0;
        while (have < count) {
            const std::int64_t got = receiveSome(buffer + have, count - have, 0);
            if (got <= 0) {
                return false;
            }
            started = true;
            have += static_cast<std::uint64_t>(got);
        }
        return true;
    }
};

// Sends every byte of the pieces, looping over partial sends, under the connection's lock.
bool sendAll(CommSocket socket, iovec* pieces, int count, std::mutex* sendLock) {
    std::unique_lock<std::mutex> hold;
    if (sendLock != nullptr) {
        hold = std::unique_lock<std::mutex>(*sendLock);
    }
    while (count > 0) {
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            recordErrno();
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // The peer has not read for the whole send bound: part of a message may have gone
                // out, so the stream is lost; the connection ends for every user of it.
                ::shutdown(socket, SHUT_RDWR);
            }
            return false;
        }
        lastSocketError = 0;
        auto left = static_cast<std::size_t>(sent);
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<std::uint8_t*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
    return true;
}

bool sendBytes(CommSocket socket, const void* data, std::uint64_t length, std::mutex* sendLock) {
    iovec piece{const_cast<void*>(data), static_cast<std::size_t>(length)};
    return sendAll(socket, &piece, 1, sendLock);
}

bool parseDecimalPart(std::string_view text, unsigned* value) {
    if (text.empty() || text.size() > 3) {
        return false;
    }
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10U + static_cast<unsigned>(c - '0');
    }
    if (v > 255) {
        return false;
    }
    *value = v;
    return true;
}

// Sends a close frame with the status code (none when 0), as raw bytes of the given frame type.
void sendClose(CommSocket socket, std::uint16_t closeCode, std::uint32_t frameType, char* status,
               std::mutex* sendLock) {
    const std::uint8_t close[4] = {0x88, static_cast<std::uint8_t>(closeCode != 0 ? 2 : 0),
                                   static_cast<std::uint8_t>(closeCode >> 8),
                                   static_cast<std::uint8_t>(closeCode)};
    SendWebSockData(socket, frameType, closeCode != 0 ? 4 : 2, close, status, 0, nullptr, sendLock);
}

// Refuses a frame: a close frame (with a code unless 0) goes out, the connection turns to error.
std::int32_t refuseFrame(CommSocket socket, std::uint16_t closeCode, std::int32_t* currentState, char* status,
                         std::mutex* sendLock) {
    COMM_TRACE(comm_trace::kError, "frame refused, close code %u\n", static_cast<unsigned>(closeCode));
    sendClose(socket, closeCode, COMM_FRAME_ERROR, status, sendLock);
    *currentState = COMM_FRAME_ERROR;
    commSetStatus(status, "Frame refused");
    commSetSocketError(0);  // a refusal is final: no retry
    return COMM_STATUS_FAILURE;
}

// Handshake mode: reads one request up to its empty line, never past it, and answers it.
// Returns 1 and sets *frameMode after a 101 answer; otherwise the call's result.
std::int32_t serveHandshake(MessageReader& reader, std::uint64_t usableLength, std::int32_t* currentState,
                            std::uint8_t* data, char* status, std::mutex* sendLock, bool* frameMode) {
    *frameMode = false;
    const CommSocket socket = reader.socket;
    reader.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(COMM_HANDSHAKE_TIMEOUT_MS);
    timeval configured{};
    socklen_t configuredLength = sizeof configured;
    if (::getsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &configured, &configuredLength) == 0) {
        reader.receiveTimeoutMs = std::int64_t{configured.tv_sec} * 1000 + configured.tv_usec / 1000;
    }
    std::uint64_t have = 0;
    bool complete = false;
    while (have < usableLength) {
        // Look at what has arrived, then take only up to the end of the request, so that a
        // frame sent right behind it stays in the socket.
        const std::int64_t got = reader.receiveSome(data + have, usableLength - have, MSG_PEEK);
        if (sockReadFailure(got, usableLength - have, data, socket, status) != COMM_STATUS_SUCCESS) {
            COMM_TRACE(comm_trace::kError, "sockReadFailure for non text frame recv\n");
            return COMM_STATUS_FAILURE;
        }
        const std::uint64_t from = have >= 3 ? have - 3 : 0;
        const std::uint64_t seen = have + static_cast<std::uint64_t>(got);
        const std::string_view view(reinterpret_cast<const char*>(data) + from, seen - from);
        const std::size_t end = view.find("\r\n\r\n");
        const std::uint64_t take = end == std::string_view::npos ? seen - have : from + end + 4 - have;
        if (!reader.receiveExact(data + have, take)) {
            return COMM_STATUS_FAILURE;
        }
        have += take;
        if (end != std::string_view::npos) {
            complete = true;
            break;
        }
    }
    data[have] = 0;

    WsHandshake request;
    resetHandshake(&request);
    const std::uint32_t parsed = complete
                                     ? parseHandshake(reinterpret_cast<const char*>(data), have, &request)
                                     : static_cast<std::uint32_t>(WS_PARSE_MALFORMED);
    data[0] = 0;
    *currentState = COMM_FRAME_OPENING;
    auto answer = [&](std::string_view text) {
        return SendWebSockData(socket, COMM_FRAME_OPENING, text.size(), text.data(), status, 0, nullptr,
                               sendLock);
    };
    if (parsed != WS_PARSE_HANDSHAKE_COMPLETE) {
        answer(kWsAnswerBadRequest);
        commSetStatus(status, "Bad handshake request");
        return COMM_STATUS_FAILURE;
    }
    if (!isLocalOrigin(request.origin)) {
        // A page of another site may not drive the service through the user's browser.
        COMM_TRACE(comm_trace::kError, "Origin refused: %s\n", request.origin->c_str());
        answer(kWsAnswerForbidden);
        commSetStatus(status, "Origin not allowed");
        return COMM_STATUS_FAILURE;
    }
    if (*request.resource != kWsResource) {
        const std::int32_t sent = answer(kWsAnswerNotFound);
        commSetStatus(status, "Resource not found");
        return sent;
    }
    // A request without a version is incomplete; one for another version learns which one is spoken.
    if (!request.version) {
        answer(kWsAnswerBadRequest);
        commSetStatus(status, "Bad handshake request");
        return COMM_STATUS_FAILURE;
    }
    if (*request.version != kWsVersion) {
        answer(kWsAnswerUpgradeRequired);
        commSetStatus(status, "WebSocket version not supported");
        return COMM_STATUS_FAILURE;
    }
    char accept[kWsHandshakeAnswerSize];
    std::uint64_t acceptLength = sizeof accept;
    const CommLibStatus built = buildHandshakeAnswer(&request, accept, &acceptLength);
    if (built != COMM_STATUS_SUCCESS) {
        answer(kWsAnswerHandshakeFailure);
        commSetStatus(status, "Handshake failure");
        return built;
    }
    if (answer(std::string_view(accept, acceptLength)) != COMM_STATUS_SUCCESS) {
        return COMM_STATUS_FAILURE;
    }
    *frameMode = true;
    return COMM_STATUS_SUCCESS;
}

bool isFrameMode(std::int32_t state) {
    return state == COMM_FRAME_TEXT || state == COMM_FRAME_BINARY || state == COMM_FRAME_PING ||
           state == COMM_FRAME_PONG;
}

}  // namespace

int mapSocketError(int posixError) {
    switch (posixError) {
        case 0:
            return 0;
        case EINTR:
            return COMM_WSAEINTR;
        case EBADF:
            return COMM_WSAEBADF;
        case EACCES:
            return COMM_WSAEACCES;
        case EINVAL:
            return COMM_WSAEINVAL;
        case EMFILE:
            return COMM_WSAEMFILE;
        case ENOTSOCK:
            return COMM_WSAENOTSOCK;
        case EMSGSIZE:
            return COMM_WSAEMSGSIZE;
        case EADDRINUSE:
            return COMM_WSAEADDRINUSE;
        case EADDRNOTAVAIL:
            return COMM_WSAEADDRNOTAVAIL;
        case ENETDOWN:
            return COMM_WSAENETDOWN;
        case ECONNABORTED:
            return COMM_WSAECONNABORTED;
        case ECONNRESET:
        case EPIPE:
            return COMM_WSAECONNRESET;
        case ENOBUFS:
            return COMM_WSAENOBUFS;
        case ENOTCONN:
            return COMM_WSAENOTCONN;
        // A receive time-out (SO_RCVTIMEO) ends with EAGAIN here and WSAETIMEDOUT there.
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case ETIMEDOUT:
            return COMM_WSAETIMEDOUT;
        case ECONNREFUSED:
            return COMM_WSAECONNREFUSED;
        default:
            return posixError;
    }
}

int commSocketError() {
    return lastSocketError;
}
void commSetSocketError(int windowsError) {
    lastSocketError = windowsError;
}

void commSetStatus(char* status, const char* text) {
    if (status != nullptr) {
        std::snprintf(status, COMM_STATUS_TEXT_SIZE, "%s", text);
    }
}

std::int32_t initSocImpl() {
    COMM_TRACE(comm_trace::kEntry, "initSocImpl\n");
    return COMM_STATUS_SUCCESS;
}

std::int32_t CreateSockService(SockParams params, CommSocket* listenSocket, char* status) {
    commSetStatus(status, "");
    if (params.eIpAddrType != COMM_IP_V4) {
        COMM_TRACE(comm_trace::kError, "eIpAddrType: %u not implemented \n", params.eIpAddrType);
        commSetStatus(status, "IP address type not implemented");
        return COMM_STATUS_NOT_IMPLEMENTED;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(params.port & 0xFFFFU));
    if (std::memchr(params.ipAddress, 0, sizeof params.ipAddress) == nullptr) {
        commSetStatus(status, "bind() command failed");
        return COMM_STATUS_FAILURE;
    }
    if (params.ipAddress[0] == 0) {
        address.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (::inet_pton(AF_INET, params.ipAddress, &address.sin_addr) != 1) {
        // Binding some other address than the one asked for would expose the service.
        COMM_TRACE(comm_trace::kError, "Not a dotted IPv4 address: %s\n", params.ipAddress);
        commSetStatus(status, "bind() command failed");
        return COMM_STATUS_FAILURE;
    }
    const CommSocket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        recordErrno();
        COMM_TRACE(comm_trace::kError, "Socket creation failed. Error:%d\n", lastSocketError);
        commSetStatus(status, "Socket creation failed");
        return COMM_STATUS_FAILURE;
    }
    // Lets a restarted service bind while connections of the last run linger in TIME_WAIT, as a
    // Windows socket may; a port that another socket listens on is still refused.
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        recordErrno();
        COMM_TRACE(comm_trace::kError, "Error in bind command. Error:%d\n", lastSocketError);
        ::close(s);
        commSetStatus(status, "bind() command failed");
        return COMM_STATUS_FAILURE;
    }
    const int backlog =
        params.backlog > static_cast<std::uint32_t>(SOMAXCONN) ? SOMAXCONN : static_cast<int>(params.backlog);
    if (::listen(s, backlog) != 0) {
        recordErrno();
        COMM_TRACE(comm_trace::kError, "Error in listen command. Error:%d\n", lastSocketError);
        ::close(s);
        commSetStatus(status, "listen() command failed");
        return COMM_STATUS_FAILURE;
    }
    keepReserve();
    *listenSocket = s;
    commSetStatus(status, "Web socket service was successfully created");
    return COMM_STATUS_SUCCESS;
}

std::int32_t AddClientToSockService(CommSocket listenSocket, std::uint64_t options, CommSocket* clientSocket,
                                    char* status) {
    COMM_TRACE(comm_trace::kEntry, "listenSocket %d options 0x%llx\n", listenSocket,
               static_cast<unsigned long long>(options));
    keepReserve();
    bool peerWaiting = false;  // seen by the last wait while no descriptor was free
    for (;;) {
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const CommSocket s =
            ::accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (s < 0) {
            if (errno == ECONNABORTED) {
                continue;  // the peer left before it was taken
            }
            if (errno == EMFILE || errno == ENFILE) {
                if (peerWaiting) {
                    peerWaiting = false;
                    if (refuseWithReserve(listenSocket)) {
                        // No descriptor for the peer: it is closed, and the service waits on.
                        COMM_TRACE(comm_trace::kError, "No descriptor left for a client: it was closed\n");
                        commSetStatus(status, "too many open files: a client was closed");
                        continue;
                    }
                    ::poll(nullptr, 0, kNoDescriptorWaitMs);  // no reserve: not asked again at once
                }
                // accept fails at once while no descriptor is free, whether a peer waits or not:
                // the service waits for a peer here, a while at a time, as a descriptor may be
                // freed meanwhile. A signal ends the wait as it ends an accept.
                pollfd p{listenSocket, POLLIN, 0};
                const int ready = ::poll(&p, 1, kNoDescriptorWaitMs);
                if (ready >= 0) {
                    peerWaiting = ready > 0;
                    continue;
                }
            }
            recordErrno();
            COMM_TRACE(comm_trace::kError, "Error in accept command\n");
            commSetStatus(status, "accept() command failed");
            return COMM_STATUS_FAILURE;
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        if (std::strcmp(text, "127.0.0.1") == 0 || isLocalIpAddress(text)) {
            *clientSocket = s;
            commSetStatus(status, "client successfully added");
            return COMM_STATUS_SUCCESS;
        }
        // A peer from elsewhere is closed at once; the service goes on waiting for its client.
        char ignored[COMM_STATUS_TEXT_SIZE];
        if (DestroyClientConnection(s, ignored) != COMM_STATUS_SUCCESS) {
            COMM_TRACE(comm_trace::kError, "Client Socket could not be closed\n");
        }
        COMM_TRACE(comm_trace::kError, "Not in valid local IP Range\n");
        commSetStatus(status, "not in valid local IP range");
    }
}

std::int32_t DestroyClientConnection(CommSocket clientSocket, char* status) {
    if (::shutdown(clientSocket, SHUT_RD) != 0 && errno != ENOTCONN) {
        // Only a handle that is no socket gets here; it is not closed, since it may be another's.
        recordErrno();
        COMM_TRACE(comm_trace::kError, "Socket could not be shutdown\n");
        commSetStatus(status, "Socket could not be shutdown");
        return COMM_STATUS_FAILURE;
    }
    ::close(clientSocket);
    commSetStatus(status, "Socket successfully shutdown");
    return COMM_STATUS_SUCCESS;
}

std::int32_t DestroyServerConnection(CommSocket listenSocket, char* status) {
    ::shutdown(listenSocket, SHUT_RD);
    if (::close(listenSocket) != 0) {
        recordErrno();
        COMM_TRACE(comm_trace::kError, "close socket failed. Error:%d\n", lastSocketError);
        return COMM_STATUS_FAILURE;
    }
    commSetStatus(status, "Socket successfully shutdown");
    return COMM_STATUS_SUCCESS;
}

bool isLocalIpAddress(const char* address) {
    if (address == nullptr) {
        return false;
    }
    unsigned parts[4];
    std::string_view rest(address);
    for (unsigned i = 0; i < 4; ++i) {
        const std::size_t dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        if (!parseDecimalPart(part, &parts[i])) {
            return false;
        }
        if (i < 3) {
            if (dot == std::string_view::npos) {
                return false;
            }
            rest.remove_prefix(dot + 1);
        } else if (dot != std::string_view::npos) {
            return false;
        }
    }
    switch (parts[0]) {
        case 10:
            return true;
        case 172:
            return parts[1] >= 16 && parts[1] <= 31;
        case 192:
            return parts[1] == 168;
        default:
            return false;
    }
}

std::int32_t sockReadFailure(std::int64_t received, std::uint64_t requested, const void* data,
                             CommSocket socket, char* status) {
    const auto count = static_cast<std::uint64_t>(received);
    if (count >= 1 && count <= requested) {
        return COMM_STATUS_SUCCESS;
    }
    COMM_TRACE(comm_trace::kError, "recv() command failed\n");
    COMM_TRACE(comm_trace::kStatus, "return status : 0x%x SocketID:%d Recieved data:%s", COMM_STATUS_FAILURE,
               socket, data != nullptr ? "(binary)" : "");
    commSetStatus(status, "recv() command failed");
    return COMM_STATUS_FAILURE;
}

std::int32_t checkRecvRetry(std::uint32_t attempt, std::uint32_t limit, char* status) {
    switch (commSocketError()) {
        case COMM_WSAETIMEDOUT:
            if (attempt < limit) {
                return COMM_STATUS_SUCCESS;
            }
            commSetStatus(status, "Connection Timeout");
            return COMM_STATUS_FAILURE;
        case COMM_WSAECONNRESET:
            commSetStatus(status, "Connection Reset");
            return COMM_STATUS_FAILURE;
        case COMM_WSAECONNABORTED:
            commSetStatus(status, "Connection Aborted");
            return COMM_STATUS_FAILURE;
        case COMM_WSAECONNREFUSED:
            commSetStatus(status, "Connection Refused");
            return COMM_STATUS_FAILURE;
        default:
            return COMM_STATUS_FAILURE;
    }
}

std::int32_t RecievePureSockData(CommSocket socket, std::uint64_t usableLength, void* data,
                                 std::uint64_t* dataLength, char* status, std::mutex* sendLock) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    for (;;) {
        *dataLength = 0;
        MessageReader reader{socket};
        const std::int64_t got = reader.receiveSome(bytes, usableLength, 0);
        if (sockReadFailure(got, usableLength, data, socket, status) != COMM_STATUS_SUCCESS) {
            COMM_TRACE(comm_trace::kError, "sockReadFailure for socket recv\n");
            bytes[0] = 0;
            return COMM_STATUS_FAILURE;
        }
        bytes[got] = 0;
        *dataLength = static_cast<std::uint64_t>(got);
        commSetStatus(status, "recv() command successfully exicuted");
        if (std::strcmp(reinterpret_cast<const char*>(bytes), kPureSockProbe) != 0) {
            return COMM_STATUS_SUCCESS;
        }
        if (SendPureSockData(socket, sizeof kPureSockProbe, kPureSockProbe, status, sendLock) !=
            COMM_STATUS_SUCCESS) {
            COMM_TRACE(comm_trace::kError, "Pure Sockets hand shake response Sending failed. Error : %d\n",
                       commSocketError());
            return COMM_STATUS_FAILURE;
        }
    }
}

std::int32_t SendPureSockData(CommSocket socket, std::uint64_t length, const void* data, char* status,
                              std::mutex* sendLock) {
    if (data == nullptr || !sendBytes(socket, data, length, sendLock)) {
        COMM_TRACE(comm_trace::kError, "send() command failed\n ");
        commSetStatus(status, "send() command failed");
        return COMM_STATUS_FAILURE;
    }
    COMM_TRACE(comm_trace::kInfo, "\n errorNo status after pure socket send ::%d \n", commSocketError());
    commSetStatus(status, "send() command successfully exicuted");
    return COMM_STATUS_SUCCESS;
}

std::int32_t SendWebSockData(CommSocket socket, std::uint32_t frameType, std::uint64_t length,
                             const void* data, char* status, std::uint8_t maskFlag,
                             const std::uint8_t* maskKey, std::mutex* sendLock) {
    if (data == nullptr && length > 0) {
        commSetStatus(status, "send() command failed");
        return COMM_STATUS_FAILURE;
    }
    bool sent;
    if (frameType >= COMM_FRAME_TEXT && frameType <= COMM_FRAME_PONG) {
        static constexpr std::uint8_t kOpcodes[] = {0, kWsOpText, kWsOpBinary, kWsOpPing, kWsOpPong};
        const std::uint8_t opcode = kOpcodes[frameType];
        std::uint8_t header[kWsMaxHeaderSize];
        const std::uint32_t headerLength = makeFrameHeader(length, opcode, maskFlag, maskKey, header);
        const bool masked = (header[1] & 0x80U) != 0;
        if (masked && length > 0) {
            // The caller's data stays as it is; the masked copy is built aside.
            auto* payload = new (std::nothrow) std::uint8_t[length];
            if (payload == nullptr) {
                COMM_TRACE(comm_trace::kError, "Not enough memory\n");
                commSetStatus(status, "Not enough memory");
                return COMM_STATUS_NO_MEMORY;
            }
            std::memcpy(payload, data, static_cast<std::size_t>(length));
            applyMask(payload, length, maskKey, 0);
            iovec pieces[2] = {{header, headerLength}, {payload, static_cast<std::size_t>(length)}};
            sent = sendAll(socket, pieces, 2, sendLock);
            delete[] payload;
        } else {
            iovec pieces[2] = {{header, headerLength},
                               {const_cast<void*>(data), static_cast<std::size_t>(length)}};
            sent = sendAll(socket, pieces, length > 0 ? 2 : 1, sendLock);
        }
    } else {
        sent = sendBytes(socket, data, length, sendLock);
    }
    if (!sent) {
        COMM_TRACE(comm_trace::kError, "send() command failed\n");
        commSetStatus(status, "send() command failed");
        return COMM_STATUS_FAILURE;
    }
    commSetStatus(status, "send() command successfully exicuted");
    return COMM_STATUS_SUCCESS;
}

std::int32_t RecieveWebSockData(CommSocket socket, std::uint64_t usableLength, std::int32_t* currentState,
                                void* data, std::uint64_t* dataLength, char* status, std::mutex* sendLock,
                                bool* upgraded) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    *dataLength = 0;
    bool frameMode = isFrameMode(*currentState);
    std::int32_t result = COMM_STATUS_FAILURE;
    MessageReader reader{socket};
    if (!frameMode) {
        result = serveHandshake(reader, usableLength, currentState, bytes, status, sendLock, &frameMode);
        if (!frameMode) {
            return result;
        }
        // The state stays opening until the first frame; the caller learns the upgrade here, so
        // a client lost before its first frame is not taken for a refused handshake.
        if (upgraded != nullptr) *upgraded = true;
        reader.deadline.reset();
    }
    // A frame that fails to arrive leaves the state as it was.
    for (;;) {
        reader.started = false;
        std::uint8_t header[kWsMaxHeaderSize];
        if (!reader.receiveExact(header, 2)) {
            sockReadFailure(-1, 2, data, socket, status);
            COMM_TRACE(comm_trace::kError, "sockReadFailure for socket header recv\n");
            return COMM_STATUS_FAILURE;
        }
        std::uint8_t maskFlag = 0;
        std::uint64_t lengthCode = 0;
        if (parseFrame(header, 2, &maskFlag, &lengthCode) == WS_PARSE_MALFORMED) {
            return refuseFrame(socket, 0, currentState, status, sendLock);
        }
        const std::uint32_t headerLength = frameHeaderSize(header);
        if (!reader.receiveExact(header + 2, headerLength - 2)) {
            sockReadFailure(-1, headerLength - 2, data, socket, status);
            COMM_TRACE(comm_trace::kError, "sockReadFailure for payloadLen or mask key recv\n");
            return COMM_STATUS_FAILURE;
        }
        WsFrameHeader frame;
        const std::uint32_t opcode = parseFrameHeader(header, headerLength, &frame);
        if (opcode == WS_PARSE_MALFORMED) {
            return refuseFrame(socket, 0, currentState, status, sendLock);
        }
        if (frame.masked == 0) {
            // Clients mask every frame; a server closes on one that is not masked.
            return refuseFrame(socket, kWsCloseProtocolError, currentState, status, sendLock);
        }
        const bool control = opcode == kWsOpClose || opcode == kWsOpPing || opcode == kWsOpPong;
        if (!control && opcode != kWsOpText && opcode != kWsOpBinary) {
            // Continuations of fragmented messages and reserved opcodes are not served.
            return refuseFrame(socket, kWsCloseProtocolError, currentState, status, sendLock);
        }
        if (control && frame.payloadLength > kWsMaxControlPayload) {
            return refuseFrame(socket, kWsCloseProtocolError, currentState, status, sendLock);
        }
        if (opcode == kWsOpClose) {
            std::uint8_t payload[kWsMaxControlPayload];
            if (!reader.receiveExact(payload, frame.payloadLength)) {
                sockReadFailure(-1, frame.payloadLength, data, socket, status);
                return COMM_STATUS_FAILURE;
            }
            applyMask(payload, frame.payloadLength, frame.maskKey, 0);
            // The answer carries the client's status code back, or none when it sent none.
            sendClose(socket, closeAnswerCode(payload, frame.payloadLength), COMM_FRAME_CLOSING, status,
                      sendLock);
            *currentState = COMM_FRAME_CLOSING;
            bytes[0] = 0;
            commSetStatus(status, "recv() command successfully exicuted");
            return COMM_STATUS_SUCCESS;
        }
        if (frame.payloadLength > usableLength) {
            // Refused before its payload is read: the buffer holds no more.
            return refuseFrame(socket, kWsCloseMessageTooBig, currentState, status, sendLock);
        }
        if (!reader.receiveExact(bytes, frame.payloadLength)) {
            sockReadFailure(-1, frame.payloadLength, data, socket, status);
            COMM_TRACE(comm_trace::kError, "sockReadFailure for text frame recv\n");
            return COMM_STATUS_FAILURE;
        }
        if (frame.masked != 0) {
            applyMask(bytes, frame.payloadLength, frame.maskKey, 0);
        }
        if (opcode == kWsOpText && !isValidUtf8(bytes, frame.payloadLength)) {
            bytes[0] = 0;
            return refuseFrame(socket, kWsCloseInvalidPayload, currentState, status, sendLock);
        }
        bytes[frame.payloadLength] = 0;
        *dataLength = frame.payloadLength;
        if (opcode == kWsOpPing) {
            *currentState = COMM_FRAME_PING;
            const std::int32_t pong = SendWebSockData(socket, COMM_FRAME_PONG, frame.payloadLength, bytes,
                                                      status, 0, nullptr, sendLock);
            if (pong != COMM_STATUS_SUCCESS) {
                COMM_TRACE(comm_trace::kError, "SendWebSockData for Pong frame failed\n");
                return pong;
            }
            *dataLength = 0;
            bytes[0] = 0;
            continue;
        }
        *currentState = opcode == kWsOpText     ? COMM_FRAME_TEXT
                        : opcode == kWsOpBinary ? COMM_FRAME_BINARY
                                                : COMM_FRAME_PONG;
        commSetStatus(status, "recv() command successfully exicuted");
        return COMM_STATUS_SUCCESS;
    }
}
