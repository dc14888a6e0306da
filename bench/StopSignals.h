#pragma once
// SIGINT, SIGTERM, SIGHUP and SIGPIPE (its output closed, as by `| head`) in a benchmark that
// starts processes or the driver service: the signals are held while the run goes and taken in its
// waits, so that the run gives back what it holds (its processes, the driver service, its folders)
// and then ends as the signal ends a program. A signal the starter ignores (SIGINT of a background
// job) still ends the run; SIGHUP stays ignored for a run meant to outlive its terminal (nohup).

#include <signal.h>
#include <spawn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>

namespace vorn::bench {

namespace detail {
inline sigset_t stopSet;
inline int caught = 0;
}  // namespace detail

// Holds the stop signals; once, before the run starts anything.
inline void holdStopSignals() {
    sigemptyset(&detail::stopSet);
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction current {};
        if (number == SIGHUP && ::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        ::signal(number, SIG_DFL);
        sigaddset(&detail::stopSet, number);
    }
    ::sigprocmask(SIG_BLOCK, &detail::stopSet, nullptr);
}

// The stop signal that came, or 0.
inline int stopSignal() {
    return detail::caught;
}

// Waits `span`, or less when a stop signal comes; true when one has come (now or before). A span
// of 0 only takes a signal that is pending.
inline bool pauseFor(std::chrono::nanoseconds span) {
    using namespace std::chrono;
    const auto end = steady_clock::now() + span;
    while (detail::caught == 0) {
        const auto left =
            std::max(nanoseconds::zero(), duration_cast<nanoseconds>(end - steady_clock::now()));
        const auto whole = duration_cast<seconds>(left);
        const timespec wait{static_cast<std::time_t>(whole.count()),
                            static_cast<long>((left - whole).count())};
        const int number = ::sigtimedwait(&detail::stopSet, nullptr, &wait);
        if (number > 0) detail::caught = number;
        if (left == nanoseconds::zero()) break;
    }
    return detail::caught != 0;
}

// Spawn attributes for a child: no signal blocked, the stop signals at their default actions.
inline void setChildSignals(posix_spawnattr_t& attributes) {
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &detail::stopSet);
    short flags = 0;
    posix_spawnattr_getflags(&attributes, &flags);
    posix_spawnattr_setflags(&attributes,
                             static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

// Ends the process as the stop signal that came ends a program; the caller has given back what
// the run held.
[[noreturn]] inline void endByStopSignal() {
    const int number = detail::caught;
    ::signal(number, SIG_DFL);
    ::sigprocmask(SIG_UNBLOCK, &detail::stopSet, nullptr);
    ::raise(number);
    std::_Exit(128 + number);
}

}  // namespace vorn::bench
