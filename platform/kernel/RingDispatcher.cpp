#include "platform/kernel/RingDispatcher.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace vorn::kernel {

namespace {

using DispatchClock = std::chrono::steady_clock;
namespace dio = platform::deviceio;

// After its last request the thread looks for the next one this long before it sleeps: a client
// that sends request after request (a poll of every register, whose reader works and moves between
// processors between two requests) finds it awake and rings no doorbell, and an idle host stops
// spending CPU within a millisecond.
constexpr auto kIdleSpin = std::chrono::microseconds(500);
constexpr std::uint64_t kWakeEvent = 1;
constexpr std::uint64_t kDoorbellEvent = 2;

}  // namespace

RingDispatcher::RingDispatcher() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeEvent;
    if (epoll_ < 0 || wakeFd_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) {
        const int e = errno;
        if (epoll_ >= 0) {
            ::close(epoll_);
        }
        if (wakeFd_ >= 0) {
            ::close(wakeFd_);
        }
        throw std::system_error(e, std::generic_category(), "cannot make the ring dispatcher's wait");
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    spin_ = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= 2;
    thread_ = std::thread([this] { run(); });
}

RingDispatcher::~RingDispatcher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_ = true;
    }
    wake();
    thread_.join();
    ::close(epoll_);
    ::close(wakeFd_);
}

void RingDispatcher::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wakeFd_, &one, sizeof one);
}

void RingDispatcher::attach(dio::RingHostEnd& ring, Serve serve, Broken broken) {
    {
        std::lock_guard lock(mutex_);
        Change c;
        c.attach = true;
        c.entry.ring = &ring;
        c.entry.serve = std::move(serve);
        c.entry.broken = std::move(broken);
        changes_.push_back(std::move(c));
        ++requested_;
        changed_ = true;
    }
    wake();
}

void RingDispatcher::detach(dio::RingHostEnd& ring) {
    std::unique_lock lock(mutex_);
    Change c;
    c.entry.ring = &ring;
    changes_.push_back(std::move(c));
    const std::uint64_t ticket = ++requested_;
    changed_ = true;
    wake();
    appliedCv_.wait(lock, [&] { return applied_ >= ticket; });
}

bool RingDispatcher::applyChanges() {
    std::vector<Change> changes;
    std::uint64_t ticket = 0;
    bool stopping = false;
    {
        std::lock_guard lock(mutex_);
        changes.swap(changes_);
        ticket = requested_;
        stopping = stopping_;
        changed_ = false;
    }
    for (auto& c : changes) {
        if (c.attach) {
            // Edge-triggered: every ring of the doorbell is an event, and the host never reads the
            // counter (a client could make a read of it block).
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLET;
            ev.data.u64 = kDoorbellEvent;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.entry.ring->doorbellFd(), &ev);
            rings_.push_back(std::move(c.entry));
        } else {
            const auto it = std::find_if(rings_.begin(), rings_.end(),
                                         [&](const Entry& e) { return e.ring == c.entry.ring; });
            if (it != rings_.end()) {
                ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->ring->doorbellFd(), nullptr);
                rings_.erase(it);
                detached_ = true;
            }
        }
    }
    {
        std::lock_guard lock(mutex_);
        applied_ = ticket;
    }
    appliedCv_.notify_all();
    return !stopping;
}

void RingDispatcher::sleep() {
    for (auto& e : rings_) {
        if (!e.dead) {
            e.ring->setSleeping(true);
        }
    }
    // Against a client's "publish, then look at hostSleeping": one of the two sees the other.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    bool ready = changed_.load();
    for (const auto& e : rings_) {
        ready = ready || (!e.dead && e.ring->published());
    }
    if (!ready) {
        epoll_event events[16];
        const int n = ::epoll_wait(epoll_, events, 16, -1);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeEvent) {
                std::uint64_t v = 0;
                [[maybe_unused]] auto r = ::read(wakeFd_, &v, sizeof v);
            }
        }
    }
    for (auto& e : rings_) {
        if (!e.dead) {
            e.ring->setSleeping(false);
        }
    }
}

void RingDispatcher::run() {
    DispatchClock::time_point idleSince;
    unsigned idleTurns = 0;
    for (;;) {
        if (changed_.load(std::memory_order_acquire) && !applyChanges()) {
            return;
        }
        bool worked = false;
        for (auto& e : rings_) {
            if (e.dead) {
                continue;
            }
            switch (e.ring->take(request_)) {
                case dio::RingHostEnd::Taken::Request:
                    e.serve(request_);
                    worked = true;
                    break;
                case dio::RingHostEnd::Taken::Refused:
                    worked = true;
                    break;
                case dio::RingHostEnd::Taken::Broken:
                    e.dead = true;
                    e.broken();
                    break;
                case dio::RingHostEnd::Taken::None:
                    break;
            }
        }
        if (worked) {
            idleTurns = 0;
            continue;
        }
        if (idleTurns++ == 0) {
            idleSince = DispatchClock::now();
        }
        // A ring that went ends the wait for more: its client closed its handle rather than send
        // another request, and the thread leaves the CPU to the clients and the serving loop (a
        // client that still sends rings the doorbell).
        if (spin_ && !detached_ && DispatchClock::now() - idleSince < kIdleSpin) {
            // A client woken on this CPU gets it now and then.
            if (idleTurns % 64 == 0) {
                std::this_thread::yield();
            } else {
                __builtin_ia32_pause();
            }
            continue;
        }
        sleep();
        idleTurns = 0;
        detached_ = false;
    }
}

}  // namespace vorn::kernel
