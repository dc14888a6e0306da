// The general performance counters a handle took. A counter pair is taken by programming its
// event select and stays taken until someone clears it; a client that ended without clearing
// its selects (killed, or a library with no release step) would keep them from every later
// client. The driver remembers, per logical processor and select, the value before the first
// write that changed it and the handle that wrote last; when that handle is cleaned up, the select
// gets its earlier value back, unless another write changed it since.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "driver/CpuLib.h"
#include "driver/DriverPlatform.h"
#include "driver/PlexaIoctl.h"

namespace plexa::drv {

class CounterClaims {
  public:
    // The event selects of the general counters (IA32_PERFEVTSEL0 to 7).
    static constexpr std::uint32_t kFirstSelect = 0x186;
    static constexpr std::uint32_t kLastSelect = 0x18D;
    static constexpr bool covers(std::uint32_t msr) { return msr >= kFirstSelect && msr <= kLastSelect; }

    CounterClaims(DriverPlatform& platform, CpuLib& cpu) : platform_(platform), cpu_(cpu) {}

    // WriteMSR of an event select for `client`, noting what it changed.
    NtStatus write(const MSRRecord& record, std::uint64_t client);
    // The handle was cleaned up: the selects it programmed go back to what they held before.
    void releaseClient(std::uint64_t client);
    // Unload: nothing is remembered any more.
    void clear() { claims_.clear(); }

    std::size_t claimed(std::uint64_t client) const;

  private:
    DriverPlatform& platform_;
    CpuLib& cpu_;
    struct Claim {
        std::uint64_t client = 0;
        std::uint64_t before = 0;   // the value before the first write that changed it
        std::uint64_t written = 0;  // what the select held after the client's last write
    };
    std::map<std::pair<std::uint32_t, std::uint32_t>, Claim> claims_;  // by (processor, select)
};

}  // namespace plexa::drv
