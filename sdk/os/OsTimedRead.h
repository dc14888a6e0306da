// A register read and the millisecond clock that times it, taken as one moment.
//
// A counter read through the driver and a clock read of the caller are two accesses; a host that
// holds the thread up between them (a busy machine, a preempted caller) puts the clock's answer
// anywhere after the counter's. So the clock is read before and after the counter: the counter was
// read inside that bracket, and its midpoint is its time. A bracket wider than a tick or two is
// tried again, for a short while, and the narrowest one found is kept.
#pragma once

#include <cstdint>
#include <limits>

#include "sdk/status/HaldenStatus.h"

// A bracket this wide (whole milliseconds of the clock) places the read well enough; a mailbox
// command, which may wait a millisecond for its reply, needs more.
inline constexpr std::uint64_t kOsNarrowBracketMs = 1;
inline constexpr std::uint64_t kOsMailboxBracketMs = 3;
// How many brackets one read may try, and for how long, before it keeps the narrowest.
inline constexpr unsigned kOsBracketAttempts = 16;
inline constexpr std::uint64_t kOsBracketBudgetMs = 250;

// nowMs(std::uint64_t*) -> status, read(Value*) -> status. On success *value holds the read of the
// narrowest bracket and *atMs its midpoint; a failed clock or read answers its status at once. A
// read that takes time of its own (a mailbox command that waits for its reply) passes how wide its
// bracket may be without a host's hold in it.
template <typename Value, typename NowMs, typename Read>
HaldenStatus osReadAtOneMoment(NowMs&& nowMs, Read&& read, Value* value, double* atMs,
                               std::uint64_t narrowMs = kOsNarrowBracketMs) {
    std::uint64_t narrowest = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t first = 0;
    for (unsigned attempt = 0; attempt < kOsBracketAttempts; ++attempt) {
        std::uint64_t before = 0;
        HaldenStatus status = nowMs(&before);
        if (status != HALDEN_SUCCESS) return status;
        if (attempt == 0) first = before;
        Value fresh{};
        status = read(&fresh);
        if (status != HALDEN_SUCCESS) return status;
        std::uint64_t after = 0;
        status = nowMs(&after);
        if (status != HALDEN_SUCCESS) return status;
        const std::uint64_t width = after > before ? after - before : 0;
        if (width < narrowest) {
            narrowest = width;
            *value = fresh;
            *atMs = static_cast<double>(before) + static_cast<double>(width) / 2.0;
        }
        if (narrowest <= narrowMs || (after > first && after - first >= kOsBracketBudgetMs)) break;
    }
    return HALDEN_SUCCESS;
}
