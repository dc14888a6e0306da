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

// How wide a bracket may be and still place the read well enough, and how long a read keeps
// trying for a narrower one, in the clock's units. For the millisecond clock: a register read
// takes a tick at most; a mailbox command, which may wait a millisecond for its reply, more.
struct OsBracket {
    std::uint64_t narrow;
    std::uint64_t budget;
};
inline constexpr OsBracket kOsRegisterBracketMs{1, 250};
inline constexpr OsBracket kOsMailboxBracketMs{3, 250};
// How many brackets one read may try before it keeps the narrowest.
inline constexpr unsigned kOsBracketAttempts = 64;

// now(std::uint64_t*) -> status, read(Value*) -> status. On success *value holds the read of the
// narrowest bracket, *at its midpoint and *width (when asked) its width; a failed clock or read
// answers its status at once.
template <typename Value, typename Now, typename Read>
HaldenStatus osReadAtOneMoment(Now&& now, Read&& read, Value* value, double* at,
                               OsBracket bracket = kOsRegisterBracketMs, std::uint64_t* width = nullptr) {
    std::uint64_t narrowest = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t first = 0;
    for (unsigned attempt = 0; attempt < kOsBracketAttempts; ++attempt) {
        std::uint64_t before = 0;
        HaldenStatus status = now(&before);
        if (status != HALDEN_SUCCESS) return status;
        if (attempt == 0) first = before;
        Value fresh{};
        status = read(&fresh);
        if (status != HALDEN_SUCCESS) return status;
        std::uint64_t after = 0;
        status = now(&after);
        if (status != HALDEN_SUCCESS) return status;
        const std::uint64_t span = after > before ? after - before : 0;
        if (span < narrowest) {
            narrowest = span;
            *value = fresh;
            *at = static_cast<double>(before) + static_cast<double>(span) / 2.0;
        }
        if (narrowest <= bracket.narrow || (after > first && after - first >= bracket.budget)) break;
    }
    if (width != nullptr) *width = narrowest;
    return HALDEN_SUCCESS;
}
