#pragma once
// CommunicationLib: the local command server's transport. A listening TCP service on one IPv4
// address and port that accepts clients one call at a time and receives and sends messages on
// them, speaking either WebSocket (RFC 6455) or plain TCP. Procedural, with status codes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

// Status codes shared with the other procedural libraries.
enum CommLibStatus : std::int32_t {
    COMM_STATUS_SUCCESS = 1,
    COMM_STATUS_INVALID_ARGUMENT = 2,
    COMM_STATUS_NO_MEMORY = 3,
    COMM_STATUS_NULL_POINTER = 4,
    COMM_STATUS_FAILURE = 5,
    COMM_STATUS_NOT_IMPLEMENTED = 6,
};

// Frame type of the last receive of a connection, and the type of a frame to send.
enum CommFrameType : std::uint32_t {
    COMM_FRAME_ERROR = 0,  // the last frame was refused and a close frame was sent
    COMM_FRAME_TEXT = 1,
    COMM_FRAME_BINARY = 2,  // also every plain-TCP message
    COMM_FRAME_PING = 3,    // answered with a pong inside the receive
    COMM_FRAME_PONG = 4,
    COMM_FRAME_OPENING = 5,  // the opening handshake is awaited, or the last request was refused
    COMM_FRAME_CLOSING = 6,  // the client sent a close frame and a close frame was sent back
};

inline constexpr std::uint32_t COMM_INTERFACE_WEBSOCKET = 0;
inline constexpr std::uint32_t COMM_INTERFACE_PURE_SOCKET = 4;
inline constexpr std::uint32_t COMM_IP_V4 = 0;
// options bit 31 of CommServiceParams: every client connection dumps its traffic to a file.
inline constexpr std::uint32_t COMM_OPTION_DUMP_TRAFFIC = 0x80000000U;

// Status texts of operations and connection records hold 128 characters with the NUL.
inline constexpr std::size_t COMM_STATUS_TEXT_SIZE = 128;
// Bounds on waits for a peer: a WebSocket opening handshake must arrive whole within this time
// of the receive that reads it, and a send that the peer does not read for this long fails and
// ends the connection.
inline constexpr int COMM_HANDSHAKE_TIMEOUT_MS = 5000;
inline constexpr int COMM_SEND_TIMEOUT_SEC = 10;

using CommLibinitOptions_t = std::uint32_t;  // bit 0: trace the package
using CommSocket = int;
inline constexpr CommSocket COMM_INVALID_SOCKET = -1;

struct CommServiceParams {
    std::uint32_t options;
    char serviceName[32];
    std::uint32_t InterfaceType;
    std::uint32_t reserved;
    std::uint8_t maskFrames;
    std::uint8_t maskKey[4];
    std::uint32_t maxConnections;  // 0: no limit; also the listen backlog
    std::uint32_t retryCount;
    std::uint32_t recvTimeoutSec;  // 0: a receive waits without limit
    std::uint32_t eIpAddrType;
    char ipAddress[128];  // empty: every local address
    std::uint32_t port;   // low 16 bits used
};

inline constexpr std::int32_t COMM_KIND_SERVICE = 0;
inline constexpr std::int32_t COMM_KIND_CLIENT = 1;

// A service or a client connection; the handles the API gives out point to one.
struct CommConnection {
    std::int32_t kind = COMM_KIND_SERVICE;
    CommServiceParams parameters{};
    CommSocket socket = COMM_INVALID_SOCKET;
    // Last outcome text of the record; statusLock guards it, since receives and sends on one
    // connection run on different threads.
    char statusText[COMM_STATUS_TEXT_SIZE] = {};
    std::mutex statusLock;
    std::int32_t currentState = COMM_FRAME_OPENING;  // written by the receiving thread only
    std::atomic<std::uint32_t> connectionCount{0};   // service: clients added and not destroyed
    std::FILE* dumpFile = nullptr;                   // client: open traffic dump, or none
    CommConnection* service = nullptr;               // client: the service that accepted it
    // WebSocket client: a receive has answered the opening handshake with 101 (receiving thread
    // only). The state stays opening until the first frame: this tells a client that has sent
    // none yet from a peer whose handshake is not done.
    bool upgraded = false;
    // One frame at a time goes out on the socket: replies, pushes and the receive's pong and
    // close answers come from different threads.
    std::mutex sendLock;
};

using CommHandle = CommConnection*;

// Every function returns a CommLibStatus; status is an optional caller buffer of
// COMM_STATUS_TEXT_SIZE characters that receives the operation's outcome text.
std::int32_t initCommunicationLib(CommLibinitOptions_t options);
std::int32_t terminateCommunicationLib();
std::int32_t CreateCommunicationService(CommServiceParams params, CommHandle* service, char* status);
std::int32_t AddClientToService(CommHandle service, std::uint64_t options, CommHandle* client, char* status);
std::int32_t RecieveData(CommHandle client, std::uint64_t bufLength, std::uint32_t* frameType, void* data,
                         std::uint64_t* dataLength, char* status);
std::int32_t SendData(CommHandle client, std::uint32_t frameType, std::uint64_t length, const void* data,
                      char* status);
std::int32_t DestroyConnection(CommHandle handle, char* status);

// Count of initCommunicationLib calls not yet balanced by terminateCommunicationLib.
std::int32_t commLibInitCount();
