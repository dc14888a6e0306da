#pragma once
// Socket layer of the communication library: the listening IPv4 TCP socket, accept with the
// local-address filter, plain-TCP receive and send, WebSocket frame send and the WebSocket
// receive state machine. Status texts are buffers of COMM_STATUS_TEXT_SIZE characters.

#include <cstdint>
#include <mutex>

#include "comm/CommunicationLib.h"

// Socket error values as the Windows socket library numbers them; a failed socket call leaves
// the thread's last error in this numbering (see commSocketError).
inline constexpr int COMM_WSAEINTR = 10004;
inline constexpr int COMM_WSAEBADF = 10009;
inline constexpr int COMM_WSAEACCES = 10013;
inline constexpr int COMM_WSAEINVAL = 10022;
inline constexpr int COMM_WSAEMFILE = 10024;
inline constexpr int COMM_WSAENOTSOCK = 10038;
inline constexpr int COMM_WSAEMSGSIZE = 10040;
inline constexpr int COMM_WSAEADDRINUSE = 10048;
inline constexpr int COMM_WSAEADDRNOTAVAIL = 10049;
inline constexpr int COMM_WSAENETDOWN = 10050;
inline constexpr int COMM_WSAECONNABORTED = 10053;
inline constexpr int COMM_WSAECONNRESET = 10054;
inline constexpr int COMM_WSAENOBUFS = 10055;
inline constexpr int COMM_WSAENOTCONN = 10057;
inline constexpr int COMM_WSAETIMEDOUT = 10060;
inline constexpr int COMM_WSAECONNREFUSED = 10061;

// The Windows socket error for a POSIX errno (0 for 0; an errno with no Windows counterpart
// keeps its own number).
int mapSocketError(int posixError);
// The calling thread's last socket error; 0 after a successful call or a peer's orderly close.
int commSocketError();
void commSetSocketError(int windowsError);

// Parameters of the socket layer, filled by CreateCommunicationService.
struct SockParams {
    char name[32];
    std::uint32_t reserved;
    std::uint8_t maskFrames;
    std::uint8_t maskKey[4];
    std::uint32_t InterfaceType;
    std::uint32_t eIpAddrType;
    char ipAddress[128];
    std::uint32_t port;
    std::uint32_t backlog;
    std::uint32_t retryCount;
    std::uint32_t recvTimeoutSec;
};

// The probe a plain-TCP client sends to learn whether the service listens; it is echoed back.
inline constexpr char kPureSockProbe[] = "Is Service Listening";

std::int32_t initSocImpl();
std::int32_t CreateSockService(SockParams params, CommSocket* listenSocket, char* status);
// Waits for a client from a local address; a peer from elsewhere, or one that comes while no
// descriptor is left for it, is closed and the wait goes on.
std::int32_t AddClientToSockService(CommSocket listenSocket, std::uint64_t options, CommSocket* clientSocket,
                                    char* status);
std::int32_t DestroyClientConnection(CommSocket clientSocket, char* status);
std::int32_t DestroyServerConnection(CommSocket listenSocket, char* status);

// Whether a dotted IPv4 text lies in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool isLocalIpAddress(const char* address);

// 1 when one receive returned at least 1 and at most the requested count, else 5.
std::int32_t sockReadFailure(std::int64_t received, std::uint64_t requested, const void* data,
                             CommSocket socket, char* status);
// 1 when the last socket error is a time-out and attempt < limit (try again), else 5 with the
// text of a reset, time-out, abort or refusal.
std::int32_t checkRecvRetry(std::uint32_t attempt, std::uint32_t limit, char* status);

// sendLock (may be null) is the connection's lock around each whole message sent.
std::int32_t RecievePureSockData(CommSocket socket, std::uint64_t usableLength, void* data,
                                 std::uint64_t* dataLength, char* status, std::mutex* sendLock);
std::int32_t SendPureSockData(CommSocket socket, std::uint64_t length, const void* data, char* status,
                              std::mutex* sendLock);
std::int32_t SendWebSockData(CommSocket socket, std::uint32_t frameType, std::uint64_t length,
                             const void* data, char* status, std::uint8_t maskFlag,
                             const std::uint8_t* maskKey, std::mutex* sendLock);
// data holds usableLength + 1 bytes: a message of up to usableLength bytes and its NUL. *upgraded
// (when given) is raised once the call has answered the opening handshake with 101: the peer is then
// a WebSocket client, whether or not its first frame arrives.
std::int32_t RecieveWebSockData(CommSocket socket, std::uint64_t usableLength, std::int32_t* currentState,
                                void* data, std::uint64_t* dataLength, char* status, std::mutex* sendLock,
                                bool* upgraded = nullptr);

// Writes text into a status buffer, cut to fit; a null buffer is left alone.
void commSetStatus(char* status, const char* text);
