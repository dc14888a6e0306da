#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "app/IComLib.h"
#include "app/ServiceManager.h"
#include "comm/CommunicationLib.h"

namespace vorn {

// The dispatcher's way to a client connection of the communication library: each message goes
// out as one text frame, on the calling thread.
ClientSender webSocketClientSender();

// The service-mode transport: one WebSocket client of the communication library, whose text frames
// go to the dispatcher. Replies go back through ServiceManager::sendOneResponse.
class ComWebSock : public IComLib {
  public:
    static constexpr std::uint64_t kReceiveBufferSize = 4194304;

    // Initialises the communication library and creates the listening service; throws
    // std::runtime_error "initCommunicationLib failed" or "CreateCommunicationService failed" (with
    // ": <address>:<port> is already in use ..." when another program listens there).
    // The receive loop ends when `stopFlag` holds SIGINT.
    ComWebSock(const CommServiceParams& params, const std::atomic<int>& stopFlag);
    ~ComWebSock() override;
    ComWebSock(const ComWebSock&) = delete;
    ComWebSock& operator=(const ComWebSock&) = delete;

    // Prints "waiting for client", accepts one client and serves it until it closes, a receive
    // fails or SIGINT arrives; throws "AddClientToService failed" when no client can be accepted.
    // A peer that closes, fails or does not complete the opening handshake within its bound is
    // dropped and the next one accepted; once the handshake is answered the peer is the client,
    // and losing it ends the loop as its close does.
    void messageReceiver() override;

    // From a SIGINT handler (async-signal-safe; errno is the handler's to keep): ends the loop's
    // wait, and shuts the receiving side of the served client's socket down, so that a receive
    // blocked on a stalled peer returns at once; the loop then tells the client with a close frame.
    static void interruptClient() noexcept;

    // Once the stop signal came (from another thread): waits, bounded, for the receive loop to
    // tell its client and end, and cuts the connection when it has not (a peer that reads nothing
    // holds a send, and with it the loop, until the cut).
    void cutAfterCloseBound();

  private:
    // Accepts the next client and tells the dispatcher; false when SIGINT ended the wait; throws
    // "AddClientToService failed" otherwise.
    bool acceptClient();
    // Waits for `fd` to be readable or for the stop signal; true when `fd` is ready.
    bool waitFor(int fd) const;
    // Waits for the client's next bytes or the stop signal; true when there are bytes to receive.
    bool waitForData() const;
    // Drops the current client (also from the signal handler's reach).
    void dropClient();
    // Ends the connection from this side: a close frame (1001, "going away"), then the socket.
    void closeClient();

    // Raised under endMutex_ when messageReceiver returns.
    std::mutex endMutex_;
    std::condition_variable endCv_;
    bool served_ = false;

    CommServiceParams params_;
    const std::atomic<int>& stopFlag_;
    CommHandle service_ = nullptr;
    CommHandle client_ = nullptr;
    bool libraryInitialised_ = false;
    int wake_ = -1;  // raised by interruptClient; the process's one, never closed
};

}  // namespace vorn
