#include "program/ComWebSock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "app/ServiceManager.h"
#include "comm/SocketServer.h"

namespace vorn {
namespace {

constexpr std::size_t kStatusBufferSize = 256;
// Without the wake (no descriptor left for it) the loop looks at the stop flag this often.
constexpr int kWaitSliceMs = 1000;
// How long the end of the service waits for the client's socket to take the close frame.
constexpr int kCloseWaitMs = 1000;
// How long after the stop signal the connection is cut when the loop has not ended by itself: the
// loop is woken by the signal, and the close frame needs at most kCloseWaitMs more.
constexpr int kCutAfterMs = 3000;

// The socket of the client being served, for the SIGINT handler; -1 when there is none.
std::atomic<int> interruptibleSocket{-1};
static_assert(std::atomic<int>::is_always_lock_free);
// Raised by the SIGINT handler so the loop's waits end at once: an idle service sleeps until a
// client, its bytes or the signal come. Made once and never closed, so the handler never writes to
// a descriptor that has been closed and given to another file.
std::atomic<int> receiverWake{-1};

int makeReceiverWake() {
    static const int wake = [] {
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        receiverWake = fd;
        return fd;
    }();
    return wake;
}

}  // namespace

bool ComWebSock::waitFor(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, wake_ >= 0 ? 2 : 1, wake_ >= 0 ? -1 : kWaitSliceMs) <= 0) return false;
    // A wake whose signal's flag was cleared since is taken, so the next wait sleeps again.
    if ((p[1].revents & POLLIN) != 0 && stopFlag_ != SIGINT) {
        eventfd_t taken = 0;
        ::eventfd_read(wake_, &taken);
    }
    return p[0].revents != 0;
}

ClientSender webSocketClientSender() {
    return [](CommConnectionHandle connection, const std::string& text) {
        return SendData(static_cast<CommHandle>(connection), COMM_FRAME_TEXT, text.size(), text.data(),
                        nullptr) == COMM_STATUS_SUCCESS;
    };
}

ComWebSock::ComWebSock(const CommServiceParams& params, const std::atomic<int>& stopFlag)
    : params_(params), stopFlag_(stopFlag) {
    if (initCommunicationLib(0) != COMM_STATUS_SUCCESS) {
        throw std::runtime_error("initCommunicationLib failed");
    }
    libraryInitialised_ = true;
    if (CreateCommunicationService(params_, &service_, nullptr) != COMM_STATUS_SUCCESS) {
        // The service's one port is fixed: a program that already listens on it (another Vorn, in
        // this network) is the usual cause, and the one a user can act on.
        const bool taken = commSocketError() == COMM_WSAEADDRINUSE;
        service_ = nullptr;
        terminateCommunicationLib();
        libraryInitialised_ = false;
        const std::string address =
            std::string(params_.ipAddress) + ":" + std::to_string(params_.port & 0xFFFFU);
        throw std::runtime_error(taken ? "CreateCommunicationService failed: " + address +
                                             " is already in use (another Vorn serving?); end that "
                                             "program first"
                                       : "CreateCommunicationService failed");
    }
    // Not taken while the flag holds SIGINT: every later wait ends at once too.
    wake_ = makeReceiverWake();
}

void ComWebSock::interruptClient() noexcept {
    // Only the receiving side: a receive blocked on a stalled peer returns, and the close frame
    // can still go out (sends are bounded by the library's send time-out).
    const int socket = interruptibleSocket.load();
    if (socket >= 0) ::shutdown(socket, SHUT_RD);
    if (const int wake = receiverWake.load(); wake >= 0) ::eventfd_write(wake, 1);
}

void ComWebSock::closeClient() {
    // No reply or push may follow the close frame; clearing the sender waits for one in flight.
    ServiceManager::getInstance().setClientSender(nullptr);
    // 1001 with its reason, "going away": the service is ending. Sent only when the socket takes
    // it without waiting longer than the bound, so a client that reads nothing cannot hold the
    // end of the service.
    static constexpr std::uint8_t kGoingAway[] = {0x88, 0x0C, 0x03, 0xE9, 'g', 'o', 'i',
                                                  'n',  'g',  ' ',  'a',  'w', 'a', 'y'};
    pollfd p{};
    p.fd = client_->socket;
    p.events = POLLOUT;
    if (::poll(&p, 1, kCloseWaitMs) > 0 && (p.revents & POLLOUT) != 0) {
        SendWebSockData(client_->socket, COMM_FRAME_CLOSING, sizeof kGoingAway, kGoingAway, nullptr, 0,
                        nullptr, &client_->sendLock);
    }
    ::shutdown(client_->socket, SHUT_WR);
    dropClient();
}

void ComWebSock::dropClient() {
    interruptibleSocket = -1;
    DestroyConnection(client_, nullptr);
    client_ = nullptr;
}

ComWebSock::~ComWebSock() {
    // No reply may go out on a connection that is being closed.
    ServiceManager::getInstance().setClientSender(nullptr);
    if (client_ != nullptr) dropClient();
    if (service_ != nullptr) DestroyConnection(service_, nullptr);
    if (libraryInitialised_) terminateCommunicationLib();
}

bool ComWebSock::waitForData() const {
    // An error or hang-up is for the receive to report.
    return waitFor(client_->socket);
}

bool ComWebSock::acceptClient() {
    // The signal's wake stays raised, so a signal that came just before the wait began ends it too.
    for (;;) {
        if (stopFlag_ == SIGINT) return false;
        if (waitFor(service_->socket)) break;
    }
    if (AddClientToService(service_, 0, &client_, nullptr) != COMM_STATUS_SUCCESS) {
        client_ = nullptr;
        // SIGINT interrupts the wait for a client: the service ends as it does while serving.
        if (stopFlag_ == SIGINT) return false;
        throw std::runtime_error("AddClientToService failed");
    }
    interruptibleSocket = client_->socket;
    if (stopFlag_ == SIGINT) return false;  // the signal came before the socket could be shut
    ServiceManager::getInstance().setClient(client_);
    return true;
}

void ComWebSock::cutAfterCloseBound() {
    std::unique_lock lock(endMutex_);
    if (endCv_.wait_for(lock, std::chrono::milliseconds(kCutAfterMs), [this] { return served_; })) return;
    const int socket = interruptibleSocket.load();
    if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
}

void ComWebSock::messageReceiver() {
    // However the loop ends, a watch waiting to cut the connection learns it is over.
    struct Served {
        ComWebSock& self;
        ~Served() {
            {
                std::lock_guard lock(self.endMutex_);
                self.served_ = true;
            }
            self.endCv_.notify_all();
        }
    } served{*this};

    // The launcher reads this line through a pipe before it opens the user interface.
    std::cout << "waiting for client" << std::endl;

    if (!acceptClient()) return;

    // Zero-filled as fresh pages come from the system: only the pages a request reaches become
    // resident, not all 4 MiB at once.
    const std::unique_ptr<char, decltype(&std::free)> buffer(
        static_cast<char*>(std::calloc(kReceiveBufferSize, 1)), &std::free);
    if (!buffer) throw std::bad_alloc();
    ServiceManager& dispatcher = ServiceManager::getInstance();
    dispatcher.setClientSender(webSocketClientSender());

    char status[kStatusBufferSize];
    while (stopFlag_ != SIGINT) {
        // Wait until the client has sent something or SIGINT came. A handshake is read at once: the
        // library bounds it, so a peer that connects and sends nothing is dropped too.
        if (client_->currentState != COMM_FRAME_OPENING && !waitForData()) continue;
        std::uint64_t length = 0;
        std::uint32_t frameType = COMM_FRAME_ERROR;
        std::memset(status, 0, sizeof status);
        if (RecieveData(client_, kReceiveBufferSize, &frameType, buffer.get(), &length, status) !=
            COMM_STATUS_SUCCESS) {
            // A peer that never completed the opening handshake (a probe, a refused page, any
            // local process that connected first) is not the user interface: close it and wait
            // for the next one instead of ending the service.
            if (!client_->upgraded) {
                dropClient();
                if (!acceptClient()) break;
                continue;
            }
            break;
        }
        if (frameType == COMM_FRAME_CLOSING) break;
        if (frameType == COMM_FRAME_TEXT) {
            dispatcher.processCommand(CommMsg(client_, static_cast<std::int64_t>(length), buffer.get()));
        }
        // Opening (a refused handshake; the next one is awaited), error, binary, ping and pong
        // frames are not for the dispatcher.
    }
    // Ended by the stop signal while the client was connected, whether or not it has sent a frame
    // yet: it is told with a close frame, unless one has gone out already (its close answered, a
    // frame refused).
    if (stopFlag_ == SIGINT && client_ != nullptr && client_->upgraded &&
        client_->currentState != COMM_FRAME_CLOSING && client_->currentState != COMM_FRAME_ERROR)
        closeClient();
}

}  // namespace vorn
