#pragma once
// The driver host's thread that serves the request rings of every connection (DeviceIoRing.h).
// It takes the rings in turn, one request of each per turn, so that no client waits behind more
// than one request of each other; each request it takes goes through the host's sequential queue
// like a request of the socket. Having found no request for a short while it sleeps until a
// doorbell rings: an idle host uses no CPU.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/deviceio/DeviceIoRing.h"

namespace vorn::kernel {

class RingDispatcher {
  public:
    // serve answers a request of the ring (RingHostEnd::complete); broken is told once the ring's
    // client broke its rules, after which no request of that ring is taken.
    using Serve = std::function<void(platform::deviceio::RingHostEnd::Request&)>;
    using Broken = std::function<void()>;

    // Starts the thread. Throws std::system_error when it cannot make its wait.
    RingDispatcher();
    // Stops the thread; every ring must have been detached.
    ~RingDispatcher();
    RingDispatcher(const RingDispatcher&) = delete;
    RingDispatcher& operator=(const RingDispatcher&) = delete;

    void attach(platform::deviceio::RingHostEnd& ring, Serve serve, Broken broken);
    // Returns once no request of the ring runs and none will start: the ring may go.
    void detach(platform::deviceio::RingHostEnd& ring);

  private:
    struct Entry {
        platform::deviceio::RingHostEnd* ring = nullptr;
        Serve serve;
        Broken broken;
        bool dead = false;
    };
    struct Change {
        bool attach = false;
        Entry entry;
    };

    void run();
    // Applies attaches and detaches; false once the dispatcher stops.
    bool applyChanges();
    // Turns without a request done: the thread sleeps until a doorbell or a change wakes it.
    void sleep();
    void wake();

    std::mutex mutex_;  // guards changes_, requested_, applied_ and stopping_
    std::condition_variable appliedCv_;
    std::vector<Change> changes_;
    std::uint64_t requested_ = 0;  // changes asked for
    std::uint64_t applied_ = 0;    // changes the thread has made
    bool stopping_ = false;
    std::atomic<bool> changed_{false};

    int epoll_ = -1;
    int wakeFd_ = -1;
    bool spin_ = false;                                 // the host may run on more than one CPU
    bool detached_ = false;                             // a ring went since the thread last slept
    std::vector<Entry> rings_;                          // the thread's own
    platform::deviceio::RingHostEnd::Request request_;  // the thread's, reused for every request
    std::thread thread_;
};

}  // namespace vorn::kernel
