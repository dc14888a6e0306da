/*
 * Offers a handle interface over the socket layer, where a listening service and its accepted
 * clients are both CommConnection records told apart by kind. A service is created first, clients
 * are accepted from it, data moves through the client handles, and DestroyConnection ends either
 * kind. Clients keep a pointer to their service and count against its limit, so they must be
 * destroyed before it. Socket work goes to helpers chosen by interface type. Calls gather their
 * status text locally, then store it in a record and copy it to the caller.
 */
#include "comm/CommunicationLib.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>

#include "comm/CommTrace.h"
#include "comm/SocketServer.h"

namespace {

// Library users and the trace package; initLock guards both.
std::mutex initLock;
// Counts init calls not yet matched by a terminate call; the trace handle is registered on the
// step from 0 to 1 and released on the step back to 0.
std::int32_t libCommInitCount = 0;
void* traceHandle = nullptr;

constexpr std::size_t kDumpPathSize = 1024;

bool isInterfaceServed(std::uint32_t interfaceType) {
    return interfaceType == COMM_INTERFACE_WEBSOCKET || interfaceType == COMM_INTERFACE_PURE_SOCKET;
}

// A null destination is skipped, which is what lets callers pass no status buffer. Any other
// destination must hold COMM_STATUS_TEXT_SIZE characters, since that is the only bound applied.
void copyText(char* destination, const char* source) {
    if (destination != nullptr) {
        std::snprintf(destination, COMM_STATUS_TEXT_SIZE, "%s", source);
    }
}

// The record's status text becomes the call's; the caller's buffer receives the call's own text,
// so that a send on another thread cannot change what this call reports.
void publishStatus(CommConnection* record, const char* callText, char* callerStatus) {
    {
        // The lock covers only the record's text, which other threads may read or replace. The
        // caller's buffer is filled after it is released, from the call's own text.
        std::lock_guard<std::mutex> hold(record->statusLock);
        std::snprintf(record->statusText, COMM_STATUS_TEXT_SIZE, "%s", callText);
    }
    copyText(callerStatus, callText);
}

void readStatus(CommConnection* record, char* out) {
    std::lock_guard<std::mutex> hold(record->statusLock);
    std::snprintf(out, COMM_STATUS_TEXT_SIZE, "%s", record->statusText);
}

// Folder of the traffic dumps below the working folder.
bool getConfigLocationCommLib(char* folder, std::size_t size) {
    char cwd[kDumpPathSize];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
        return false;
    }
    // snprintf returns the length it wanted to write, so n equal to size already means a cut path:
    // 1024 characters do not fit in 1024 bytes together with the NUL.
    const int n = std::snprintf(folder, size, "%s/CommLibDataDump", cwd);
    return n > 0 && static_cast<std::size_t>(n) < size;
}

void cerateDataDumpDirectory(const char* folder) {
    ::mkdir(folder, 0700);  // an existing folder is fine; any other failure shows at the open
}

// Opens the dump file of a new client; failures go into the service's status text and leave
// the connection without a dump. The traffic is in clear text, so only the owner may read it.
std::FILE* openDumpFile(CommConnection* service, const CommServiceParams& params) {
    char base[kDumpPathSize];
    std::snprintf(base, sizeof base, "%s_IP%s_P%u", params.serviceName, params.ipAddress, params.port);
    char* folder = new (std::nothrow) char[kDumpPathSize];
    // Both failures share one exit, because delete[] on a null pointer does nothing.
    if (folder == nullptr || !getConfigLocationCommLib(folder, kDumpPathSize)) {
        delete[] folder;
        COMM_TRACE(comm_trace::kError, "Not enough memory\n");
        publishStatus(service, "Not enough memory", nullptr);
        return nullptr;
    }
    cerateDataDumpDirectory(folder);
    const std::time_t now = std::time(nullptr);
    // localtime_r fills this local structure, so threads opening or writing dumps at the same time
    // do not share a static result.
    std::tm local{};
    ::localtime_r(&now, &local);
    std::FILE* file = nullptr;
    // Two connections in the same second get files of their own rather than one emptying the other's.
    for (int copy = 1; copy <= 100 && file == nullptr; ++copy) {
        char path[kDumpPathSize];
        // The first attempt has no suffix, the second gets "_2", and the last possible one gets
        // "_100".
        char suffix[16] = "";
        if (copy > 1) {
            std::snprintf(suffix, sizeof suffix, "_%d", copy);
        }
        // tm_mon counts from 0 and tm_year from 1900, so the stored values 2 and 124 appear as 3
        // and 2024. The fields are not padded with zeros.
        const int n = std::snprintf(path, sizeof path, "%s/%s_%d-%d-%d_%dH-%dM-%dS%s.txt", folder, base,
                                    local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour,
                                    local.tm_min, local.tm_sec, suffix);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
            break;  // a cut path would name another file
        }
        // O_EXCL makes the open fail with EEXIST when the name is taken, which is what drives the
        // loop to the next suffix. O_CLOEXEC keeps the descriptor out of programs started by exec.
        const int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Only a taken name is worth another suffix; other errors, such as a missing folder,
            // end the search.
            if (errno == EEXIST) {
                continue;
            }
            break;
        }
        // On success the stream owns the descriptor and fclose closes it too. On failure the
        // descriptor still belongs to this function and has to be closed here.
        file = ::fdopen(fd, "w+");
        if (file == nullptr) {
            ::close(fd);
            break;
        }
    }
    delete[] folder;
    if (file == nullptr) {
        COMM_TRACE(comm_trace::kError, "File cannot be created\n");
        publishStatus(service, "File creation error", nullptr);
    }
    return file;
}

// Appends one timestamped entry to the client's dump. A problem changes only the status text, so
// the send or receive being recorded keeps its result.
void dumpDataToFile(CommConnection* client, const char* direction, const void* data, std::uint64_t length,
                    char* status) {
    if (client->dumpFile == nullptr) {
        COMM_TRACE(comm_trace::kError, "Data dump file error.\n");
        copyText(status, "File write error");
        return;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    const auto* text = static_cast<const char*>(data);
    // Stops at the first NUL or at length, whichever comes first, so data without a terminator is
    // not overrun. The five bytes "ab", NUL, "cd" are logged as "ab".
    const std::size_t textLength = strnlen(text, static_cast<std::size_t>(length));
    // The precision of "%.*s" is an int, hence the cap at INT_MAX before the cast.
    std::fprintf(client->dumpFile, "--->%s [Socket Id:%d Time:%dH-%dM-%dS] :%.*s\n", direction,
                 client->socket, local.tm_hour, local.tm_min, local.tm_sec,
                 static_cast<int>(textLength > INT_MAX ? INT_MAX : textLength), text);
    // Flushing after each entry hands it to the system at once, so entries already written survive
    // if the process ends abruptly.
    std::fflush(client->dumpFile);
}

}  // namespace

// May be called repeatedly, each call to be paired with terminateCommunicationLib. The trace
// switch is shared by all users and follows bit 0 of the latest call: options 3 asks for on,
// options 2 for off.
std::int32_t initCommunicationLib(CommLibinitOptions_t options) {
    std::lock_guard<std::mutex> hold(initLock);
    if (libCommInitCount == 0) {
        traceHandle = comm_trace::registerPackage("CommunicationLib");
    }
    ++libCommInitCount;
    comm_trace::switchLevels(traceHandle, (options & 1U) != 0);
    COMM_TRACE(comm_trace::kEntry, "CommLibinitOptions_t 0x%p",
               reinterpret_cast<void*>(std::uintptr_t{options}));
    initSocImpl();
    return COMM_STATUS_SUCCESS;
}

std::int32_t terminateCommunicationLib() {
    std::lock_guard<std::mutex> hold(initLock);
    if (libCommInitCount == 0) {
        return COMM_STATUS_SUCCESS;  // unbalanced: nothing to release
    }
    --libCommInitCount;
    COMM_TRACE(comm_trace::kStatus, "return status : 0x%x libCommInitCount=%d", COMM_STATUS_SUCCESS,
               libCommInitCount);
    // Only the last user releases the package. Clearing the handle leaves a clean start for a
    // later init, which registers again because the count is back at 0.
    if (libCommInitCount == 0) {
        comm_trace::releasePackage(traceHandle);
        traceHandle = nullptr;
    }
    return COMM_STATUS_SUCCESS;
}

std::int32_t commLibInitCount() {
    std::lock_guard<std::mutex> hold(initLock);
    return libCommInitCount;
}

// Takes params by value, so the adjustments below stay out of the caller's copy. *service is
// written only on success.
std::int32_t CreateCommunicationService(CommServiceParams params, CommHandle* service, char* status) {
    if (service == nullptr) {
        copyText(status, "Bad arguments passed");
        return COMM_STATUS_NULL_POINTER;
    }
    // Zero stands for no limit. The replacement is the largest 32-bit value, so the comparison in
    // AddClientToService needs no special case; the same number is also passed on as the backlog.
    if (params.maxConnections == 0) {
        params.maxConnections = 0xFFFFFFFFU;
    }
    // Forces a terminator, because openDumpFile later prints the name with "%s".
    params.serviceName[sizeof params.serviceName - 1] = 0;
    auto* record = new (std::nothrow) CommConnection();
    if (record == nullptr) {
        COMM_TRACE(comm_trace::kError, "Not Enough Memory to start server\n");
        copyText(status, "Memory allocation failure");
        return COMM_STATUS_NO_MEMORY;
    }
    record->kind = COMM_KIND_SERVICE;
    record->parameters = params;
    char text[COMM_STATUS_TEXT_SIZE] = {};
    std::int32_t result;
    if (!isInterfaceServed(params.InterfaceType)) {
        COMM_TRACE(comm_trace::kError, "InterfaceType %u not implemented \n", params.InterfaceType);
        copyText(text, "Interface type not supported");
        result = COMM_STATUS_NOT_IMPLEMENTED;
    } else {
        SockParams sock{};
        sock.reserved = params.reserved;
        sock.InterfaceType = params.InterfaceType;
        sock.eIpAddrType = params.eIpAddrType;
        // Copies as many bytes as the destination holds, so the ipAddress field of
        // CommServiceParams must be at least as large as the one in SockParams.
        std::memcpy(sock.ipAddress, params.ipAddress, sizeof sock.ipAddress);
        sock.port = params.port;
        sock.backlog = params.maxConnections;
        sock.retryCount = params.retryCount;
        sock.recvTimeoutSec = params.recvTimeoutSec;
        result = CreateSockService(sock, &record->socket, text);
    }
    // Has to come before the delete below: on failure the record disappears and the caller's
    // buffer is the only place the text remains.
    publishStatus(record, text, status);
    if (result != COMM_STATUS_SUCCESS) {
        delete record;
        return result;
    }
    COMM_TRACE(comm_trace::kInfo, "\nConnection opened at %s:%u\n", params.ipAddress, params.port & 0xFFFFU);
    *service = record;
    return COMM_STATUS_SUCCESS;
}

std::int32_t AddClientToService(CommHandle service, std::uint64_t options, CommHandle* client, char* status) {
    if (service == nullptr || client == nullptr) {
        copyText(status, "invalid arg. NULL pointer passed");
        return COMM_STATUS_NULL_POINTER;
    }
    if (service->kind != COMM_KIND_SERVICE) {
        copyText(status, "Bad arguments passed");
        return COMM_STATUS_INVALID_ARGUMENT;
    }
    // Allocated before the accept, so that running out of memory cannot leave an accepted socket
    // without an owner.
    auto* record = new (std::nothrow) CommConnection();
    if (record == nullptr) {
        COMM_TRACE(comm_trace::kError, "Not Enough Memory to add the client\n");
        copyText(status, "Memory allocation failure");
        return COMM_STATUS_NO_MEMORY;
    }
    // Tested before accepting, so a refused client is not taken from the listening socket. With a
    // limit of 2, the call made while the count is 2 fails.
    if (service->connectionCount.load() >= service->parameters.maxConnections) {
        delete record;
        copyText(status, "Failed. Max connections reached");
        return COMM_STATUS_FAILURE;
    }
    const CommServiceParams& params = service->parameters;
    char text[COMM_STATUS_TEXT_SIZE] = {};
    if (!isInterfaceServed(params.InterfaceType)) {
        delete record;
        publishStatus(service, "Interface type not supported", status);
        return COMM_STATUS_INVALID_ARGUMENT;
    }
    CommSocket accepted = COMM_INVALID_SOCKET;
    if (AddClientToSockService(service->socket, options, &accepted, text) != COMM_STATUS_SUCCESS) {
        COMM_TRACE(comm_trace::kError, "Adding client failed -- %s \n", text);
        COMM_TRACE(comm_trace::kError, "Adding new client failed\n");
        delete record;
        publishStatus(service, text, status);
        return COMM_STATUS_FAILURE;
    }
    // Stores the accept text in the service only; the caller's buffer is filled at the end, once a
    // dump problem may have replaced it.
    publishStatus(service, text, nullptr);
    // Zero leaves the socket without a receive timeout. A timeout that was asked for but cannot be
    // set refuses the client, and the accepted socket is closed because no record owns it yet.
    if (params.recvTimeoutSec != 0) {
        timeval timeout{};
        timeout.tv_sec = static_cast<time_t>(params.recvTimeoutSec);
        if (::setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
            // errno is saved before the close below, which could overwrite it.
            commSetSocketError(mapSocketError(errno));
            COMM_TRACE(comm_trace::kError, "setsockopt for SO_RCVTIMEO failed with error:%d\n",
                       commSocketError());
            ::close(accepted);
            delete record;
            publishStatus(service, "Socket creation failed", status);
            return COMM_STATUS_FAILURE;
        }
    }
    // Bounds how long a blocked send can wait. Unlike the receive timeout, a failure to set this
    // or the next option does not refuse the client.
    timeval sendBound{};
    sendBound.tv_sec = COMM_SEND_TIMEOUT_SEC;
    ::setsockopt(accepted, SOL_SOCKET, SO_SNDTIMEO, &sendBound, sizeof sendBound);
    // Every send hands one whole message to the socket, so nothing is gained by holding a short
    // one back until the peer has acknowledged the last: a push after a reply (or another push)
    // would otherwise wait for the client's delayed acknowledgement, tens of milliseconds.
    const int noDelay = 1;
    ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    record->kind = COMM_KIND_CLIENT;
    // The client keeps its own copy of the settings, which RecieveData and SendData read without
    // going through the service.
    record->parameters = params;
    record->socket = accepted;
    // A WebSocket client starts in the opening state, and RecieveWebSockData is given a pointer to
    // update it. For a pure socket the state is not passed on, so RecieveData reports binary
    // frames.
    record->currentState =
        params.InterfaceType == COMM_INTERFACE_WEBSOCKET ? COMM_FRAME_OPENING : COMM_FRAME_BINARY;
    record->service = service;
    // Written without statusLock, since no other thread can know the record before *client is set.
    std::snprintf(record->statusText, COMM_STATUS_TEXT_SIZE, "%s", text);
    if ((params.options & COMM_OPTION_DUMP_TRAFFIC) != 0) {
        record->dumpFile = openDumpFile(service, params);
    }
    // Raised only after the last step that can refuse the client, so the error returns above have
    // nothing to undo. DestroyConnection lowers it again.
    service->connectionCount.fetch_add(1);
    *client = record;
    // Read back from the service because openDumpFile reports there. The caller can therefore see
    // "File creation error" together with COMM_STATUS_SUCCESS, and the client works without a
    // dump.
    readStatus(service, text);
    copyText(status, text);
    return COMM_STATUS_SUCCESS;
}

std::int32_t RecieveData(CommHandle client, std::uint64_t bufLength, std::uint32_t* frameType, void* data,
                         std::uint64_t* dataLength, char* status) {
    if (client == nullptr || bufLength == 0 || data == nullptr || dataLength == nullptr) {
        COMM_TRACE(comm_trace::kError, "Connection handler corrupted. Error :: %d\n", COMM_STATUS_FAILURE);
        copyText(status, "Bad arguments passed");
        return COMM_STATUS_FAILURE;
    }
    // bufLength is at least 1 here, so this byte exists. Data and length are cleared first, so a
    // call that fails early still leaves an empty text and a length of 0.
    static_cast<char*>(data)[0] = 0;
    *dataLength = 0;
    if (client->kind != COMM_KIND_CLIENT) {
        copyText(status, "Bad arguments passed");
        return COMM_STATUS_FAILURE;
    }
    const CommServiceParams& params = client->parameters;
    char text[COMM_STATUS_TEXT_SIZE] = {};
    std::int32_t result = COMM_STATUS_FAILURE;
    if (params.InterfaceType == COMM_INTERFACE_WEBSOCKET ||
        params.InterfaceType == COMM_INTERFACE_PURE_SOCKET) {
        // The loop has no bound of its own: it ends on success or when checkRecvRetry, given the
        // attempt number from 0 and the configured retryCount, returns anything but success.
        for (std::uint32_t attempt = 0;; ++attempt) {
            if (params.InterfaceType == COMM_INTERFACE_WEBSOCKET) {
                // The helper is told one byte less than the buffer holds, 4095 for 4096, which
                // keeps the last byte out of its reach. It also gets the same sendLock that
                // SendData passes.
                result = RecieveWebSockData(client->socket, bufLength - 1, &client->currentState, data,
                                            dataLength, text, &client->sendLock, &client->upgraded);
            } else {
                result = RecievePureSockData(client->socket, bufLength - 1, data, dataLength, text,
                                             &client->sendLock);
            }
            // Set after each attempt, failed ones included, so the caller learns the connection's
            // state along with an error.
            if (frameType != nullptr) {
                *frameType = static_cast<std::uint32_t>(client->currentState);
            }
            if (result == COMM_STATUS_SUCCESS) {
                break;
            }
            COMM_TRACE(comm_trace::kError, "socketId = %d frameType = %d  ", client->socket,
                       client->currentState);
            COMM_TRACE(comm_trace::kError, "Receiving information failed. Error :: %d\n", commSocketError());
            if (checkRecvRetry(attempt, params.retryCount, text) != COMM_STATUS_SUCCESS) {
                // Whatever code the helper returned, the caller sees the general failure; the
                // detail is left to the status text.
                result = COMM_STATUS_FAILURE;
                break;
            }
        }
        if (result == COMM_STATUS_SUCCESS && (params.options & COMM_OPTION_DUMP_TRAFFIC) != 0) {
            dumpDataToFile(client, "RECV", data, *dataLength, text);
        }
    } else {
        copyText(text, "Interface type not supported");
        result = COMM_STATUS_INVALID_ARGUMENT;
    }
    publishStatus(client, text, status);
    return result;
}

std::int32_t SendData(CommHandle client, std::uint32_t frameType, std::uint64_t length, const void* data,
                      char* status) {
    // Checked before the handle, so a zero length succeeds even with a null client and leaves the
    // record's status text alone.
    if (length == 0) {
        COMM_TRACE(comm_trace::kInfo, "Length of the data:%d .No Data to send \n", 0);
        copyText(status, "No data to send");
        return COMM_STATUS_SUCCESS;
    }
    if (client == nullptr || client->kind != COMM_KIND_CLIENT) {
        COMM_TRACE(comm_trace::kError, "Connection handler corrupted\n Error :: %d\n", COMM_STATUS_FAILURE);
        copyText(status, "Bad arguments passed");
        return COMM_STATUS_FAILURE;
    }
    const CommServiceParams& params = client->parameters;
    char text[COMM_STATUS_TEXT_SIZE] = {};
    std::int32_t result;
    // Callers may send only text, binary and ping frames on a WebSocket. Other types and null data
    // are refused before anything reaches the socket.
    if (params.InterfaceType == COMM_INTERFACE_WEBSOCKET) {
        if ((frameType != COMM_FRAME_TEXT && frameType != COMM_FRAME_BINARY &&
             frameType != COMM_FRAME_PING) ||
            data == nullptr) {
            COMM_TRACE(comm_trace::kError, "Frame %u not allowed to send \n", frameType);
            publishStatus(client, "Bad arguments passed", status);
            return COMM_STATUS_INVALID_ARGUMENT;
        }
        result = SendWebSockData(client->socket, frameType, length, data, text, params.maskFrames,
                                 params.maskKey, &client->sendLock);
    } else if (params.InterfaceType == COMM_INTERFACE_PURE_SOCKET) {
        result = SendPureSockData(client->socket, length, data, text, &client->sendLock);
    } else {
        publishStatus(client, "Interface type not supported", status);
        return COMM_STATUS_INVALID_ARGUMENT;
    }
    if (result != COMM_STATUS_SUCCESS) {
        checkRecvRetry(0, 1, text);
        COMM_TRACE(comm_trace::kError, "socketId = %d frameType = %u  ", client->socket, frameType);
        COMM_TRACE(comm_trace::kError, "Sending information failed. Error : %d\n", commSocketError());
        result = COMM_STATUS_FAILURE;
    } else if ((params.options & COMM_OPTION_DUMP_TRAFFIC) != 0) {
        // Runs only after a successful send. If the dump has no file, the text becomes "File write
        // error" while the result stays success.
        dumpDataToFile(client, "SEND", data, length, text);
    }
    publishStatus(client, text, status);
    return result;
}

// Once the handle's kind is recognised, the record is deleted even if closing the socket fails, so
// the handle must not be used again whatever the result. No other thread may still be using it.
std::int32_t DestroyConnection(CommHandle handle, char* status) {
    if (handle == nullptr) {
        COMM_TRACE(comm_trace::kError, "empty handle passed\n");
        copyText(status, "Bad arguments passed");
        return COMM_STATUS_FAILURE;
    }
    char text[COMM_STATUS_TEXT_SIZE] = {};
    // Starts from the record's last text, which is what the caller gets if the close helper writes
    // none of its own.
    readStatus(handle, text);
    std::int32_t result = COMM_STATUS_FAILURE;
    const bool served = isInterfaceServed(handle->parameters.InterfaceType);
    if (handle->kind == COMM_KIND_CLIENT) {
        // Closed whether or not the socket closes properly, because the record holding this
        // pointer is deleted below.
        if (handle->dumpFile != nullptr) {
            std::fclose(handle->dumpFile);
            handle->dumpFile = nullptr;
        }
        if (served && DestroyClientConnection(handle->socket, text) == COMM_STATUS_SUCCESS) {
            // Reaches into the service record to free a place under maxConnections, which is why
            // that record must still exist at this point.
            if (handle->service != nullptr) {
                handle->service->connectionCount.fetch_sub(1);
            }
            result = COMM_STATUS_SUCCESS;
        } else {
            COMM_TRACE(comm_trace::kError, "Client Socket could not be closed\n");
        }
    } else if (handle->kind == COMM_KIND_SERVICE) {
        if (served && DestroyServerConnection(handle->socket, text) == COMM_STATUS_SUCCESS) {
            result = COMM_STATUS_SUCCESS;
        } else {
            COMM_TRACE(comm_trace::kError, "Server Socket could not be closed\n");
        }
    } else {
        COMM_TRACE(comm_trace::kError, "Bad arguments passed\n");
        copyText(status, "Bad arguments passed");
        return COMM_STATUS_FAILURE;
    }
    copyText(status, text);
    delete handle;
    return result;
}
