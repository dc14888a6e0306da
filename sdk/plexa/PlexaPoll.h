// A poll: one pass of a reader over the values selected in it (the engine's GetFeatureValues of a
// reader, or a single GetValue). Inside a poll a register that several values come from is read
// once and its reply shared: the status, limit, temperature and identity reads that ask for it go
// through PollShared; counters, mailboxes and every read that does not ask stay fresh.
//
// A poll belongs to the thread that opened it and ends with its outermost scope, so no reply
// outlives its poll and two polls never share one. A write request sent from the poll's thread
// ends the sharing of what it may have changed for the rest of the poll: an MSR write that MSR on
// every CPU, any other write every shared memory-mapped reply. A write from another thread shows
// in the next poll.
#pragma once

#include <compare>
#include <cstdint>

namespace plexa {

enum class PollSpace : std::uint8_t { Msr, Cpuid, Mmio };

struct PollKey {
    PollSpace space = PollSpace::Msr;
    std::uint32_t cpu = 0;      // the CPU the request names (CPU_ANY stands for itself); MMIO 0
    std::uint64_t address = 0;  // MSR number; CPUID leaf << 32 | subleaf; MMIO physical address
    std::uint32_t size = 0;     // bytes of the reply
    auto operator<=>(const PollKey&) const = default;
};

// Opens a poll on the calling thread, or joins the one already open there.
class PollScope {
  public:
    PollScope();
    ~PollScope();
    PollScope(const PollScope&) = delete;
    PollScope& operator=(const PollScope&) = delete;
};

// Whether a poll is open on the calling thread.
bool PollOpen();

namespace detail {
// The shared reply of `key`: its status, and `size` bytes into `out` when it succeeded.
bool pollLookup(const PollKey& key, std::uint32_t* status, void* out);
void pollKeep(const PollKey& key, std::uint32_t status, const void* bytes);
// A request about to be sent from the calling thread (the device hook of every request).
void pollSeeRequest(std::uint32_t code, const void* in, std::uint32_t inLength);
}  // namespace detail

// `key.size` bytes into `out` from `read` (which returns the request's status, 1 for success),
// or from the reply the calling thread's poll already holds for `key`. A failed reply is shared
// too, leaving `out` as it was. Outside a poll every call reads.
template <class Read>
std::uint32_t PollShared(const PollKey& key, void* out, Read&& read) {
    std::uint32_t status = 0;
    if (detail::pollLookup(key, &status, out)) return status;
    status = read();
    detail::pollKeep(key, status, out);
    return status;
}

}  // namespace plexa
