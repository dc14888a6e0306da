#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "app/CommMsg.h"
#include "app/ICommandFactory.h"
#include "app/VornObserver.h"

namespace vorn {

// Sends one text frame to a client connection; true when the transport took it. The transport
// sets it before it serves the client.
using ClientSender = std::function<bool(CommConnectionHandle connection, const std::string& text)>;

// The dispatcher every command passes through: parses the request, finds the handler in the
// command table and delivers every response, to the client (server mode) or to the observers
// (observer mode).
//
// Commands are serialised: commandLock_ is held for the whole of each command, whichever thread
// runs it. It is recursive, so a handler may run a command itself; a handler must not wait for a
// thread that is itself about to run a command, unless it first asks that thread to stop (see
// runAsCommand). Responses (sendOneResponse) take no command lock: worker threads push messages
// while a command runs.
class ServiceManager {
  public:
    static constexpr int kObserverMode = 0;
    static constexpr int kServerMode = 1;

    // The program's dispatcher, a member of the program's owner; the first call builds the command
    // table. Defined by the top layer (program/Program.cpp), which alone knows every handler: only
    // the executables and their tests link it.
    static ServiceManager& getInstance();
    // The program's dispatcher once its owner has built it, null before and after; for code below
    // the top layer that sends to it.
    static ServiceManager* processInstance();
    // The program's owner sets its dispatcher once built, and null before it ends.
    static void setProcessInstance(ServiceManager* dispatcher);

    // A dispatcher over the given command table (already initialised).
    explicit ServiceManager(std::unique_ptr<ICommandFactory> factory);
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    // Runs the command the message carries; returns after its reply has been sent.
    void processCommand(CommMsg message);
    void executeCommandsNow(CommMsg message);

    // Runs work as a command runs, under the command lock, for another thread that calls
    // operations the command thread owns (a script's log rows). It waits while a command runs and
    // gives up, false with work not run, once stop is requested before the lock came free: a
    // command that stops that thread and waits for its end (a script's stop) is never waited for
    // in turn.
    bool runAsCommand(const std::function<void()>& work, std::stop_token stop);

    // Hands a response on: in server mode to the client sender on the response's connection, in
    // observer mode to every registered observer in address order (always true).
    bool sendOneResponse(CommMsg response);

    void setMode(int mode);
    int getMode() const;
    void registerObserver(VornObserver* observer);
    void unregisterObserver(VornObserver* observer);
    std::size_t observerCount() const;

    // Passes the accepted client connection on to the command table.
    void setClient(CommConnectionHandle connection);
    // The transport's way to the client in server mode. Replacing or clearing it waits for a send
    // in flight.
    void setClientSender(ClientSender sender);
    // Releases the CPU utility library at the end of the run; its status.
    std::uint32_t uninitialize();

  private:
    void sendErrorReply(const CommMsg& request, const nlohmann::json& command, const std::string& commandName,
                        const std::string& message);

    static std::atomic<ServiceManager*> processInstance_;  // set by the program's owner

    // A recursive lock whose wait ends on a stop request.
    class CommandLock {
      public:
        void lock() { (void)lock(std::stop_token()); }
        // False when stop was requested while another thread held the lock.
        bool lock(std::stop_token stop);
        void unlock();

      private:
        std::mutex mutex_;  // guards owner_ and depth_
        std::condition_variable_any freed_;
        std::thread::id owner_;
        std::uint32_t depth_ = 0;
    };

    CommandLock commandLock_;  // serialises commands; guards factory_ use
    std::unique_ptr<ICommandFactory> factory_;

    mutable std::mutex deliveryMutex_;  // guards mode_ and observers_
    int mode_ = kObserverMode;
    std::set<VornObserver*> observers_;
    std::mutex sendMutex_;  // guards sender_ and is held for each whole send
    ClientSender sender_;
};

}  // namespace vorn
