/*
 * Gives Winsock callers start-up, clean-up and error codes on top of POSIX sockets. Start-up only
 * fills in the caller's record and clean-up does nothing, so no state links the two. The last
 * error isn't stored either: it is worked out from the thread's errno at the moment of asking,
 * through the one errno table.
 */
#include "platform/win/Sockets.h"

#include <cerrno>
#include <cstring>

namespace vorn::win {

int WSAStartup(WORD versionRequested, LPWSADATA data) {
    if (data != nullptr) {
        std::memset(data, 0, sizeof *data);
        const WORD highest = 0x0202;
        // The major version is the low byte and the minor the high byte, so they are compared
        // apart: 0x0302 (2.3) is lowered to 0x0202, while 0x0101 (1.1) is answered as asked.
        const bool above =
            (versionRequested & 0xFF) > 2 || ((versionRequested & 0xFF) == 2 && (versionRequested >> 8) > 2);
        data->wVersion = above ? highest : versionRequested;
        data->wHighVersion = highest;
        std::strcpy(data->szDescription, "Sockets");
        std::strcpy(data->szSystemStatus, "Running");
    }
    return 0;
}

int WSACleanup() {
    return 0;
}

int WSAGetLastError() {
    // Ask straight after the failing call, since a later library call may change errno.
    return wsaErrorFromErrno(errno);
}

int wsaErrorFromErrno(int err) {
    switch (err) {
        case 0:
            return 0;
        case EINTR:
            return WSAEINTR;
        case EBADF:
            return WSAEBADF;
        case EACCES:
        case EPERM:
            return WSAEACCES;
        case EFAULT:
            return WSAEFAULT;
        case EINVAL:
            return WSAEINVAL;
        case EMFILE:
            return WSAEMFILE;
        case EAGAIN:
            return WSAEWOULDBLOCK;  // also a receive timeout; callers with SO_RCVTIMEO read it as
                                    // WSAETIMEDOUT
        case EINPROGRESS:
            return WSAEINPROGRESS;
        case ENOTSOCK:
            return WSAENOTSOCK;
        case EADDRINUSE:
            return WSAEADDRINUSE;
        case EADDRNOTAVAIL:
            return WSAEADDRNOTAVAIL;
        case ENETDOWN:
            return WSAENETDOWN;
        case ENETUNREACH:
            return WSAENETUNREACH;
        case ECONNABORTED:
            return WSAECONNABORTED;
        case ECONNRESET:
        case EPIPE:
            return WSAECONNRESET;
        case ENOBUFS:
            return WSAENOBUFS;
        case ENOTCONN:
            return WSAENOTCONN;
        case ESHUTDOWN:
            return WSAESHUTDOWN;
        case ETIMEDOUT:
            return WSAETIMEDOUT;
        case ECONNREFUSED:
            return WSAECONNREFUSED;
        case EHOSTUNREACH:
            return WSAEHOSTUNREACH;
        // Unlisted errno values also end here, so WSAEINVAL does not prove a bad argument.
        default:
            return WSAEINVAL;
    }
}

}  // namespace vorn::win
