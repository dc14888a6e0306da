/*
 * Writes model-specific registers for clients and remembers, per processor and register, the value
 * held before the first change. A further write updates the claim's client and written value but
 * keeps that first value. When a client is released, its registers go back, unless they no longer
 * hold what was last written through here.
 */
#include "driver/CounterClaims.h"

#include <algorithm>

namespace plexa::drv {

namespace {
std::uint64_t valueOf(const MSRRecord& r) {
    return static_cast<std::uint64_t>(r.hiContent) << 32 | r.loContent;
}
}  // namespace

NtStatus CounterClaims::write(const MSRRecord& record, std::uint64_t client) {
    MSRRecord seen = record;
    NtStatus status = cpu_.ReadMSROnCPU(&seen);
    if (status != kStatusSuccess) return status;
    const std::uint64_t before = valueOf(seen);
    if ((status = cpu_.WriteMSROnCPU(&record)) != kStatusSuccess) return status;
    // What the select holds now: its writable bits decide, not the record.
    if ((status = cpu_.ReadMSROnCPU(&seen)) != kStatusSuccess) return status;
    const std::uint32_t processor = record.cpu == CPU_ANY ? platform_.currentProcessor() : record.cpu;
    const auto key = std::make_pair(processor, record.msr);
    auto it = claims_.find(key);
    if (it == claims_.end()) {
        // A write that changed nothing leaves nothing to restore, so no claim is made.
        if (valueOf(seen) != before) claims_[key] = {client, before, valueOf(seen)};
    } else if (valueOf(seen) == it->second.before) {
        claims_.erase(it);  // given back by the write itself
    } else {
        it->second.client = client;
        it->second.written = valueOf(seen);
    }
    return kStatusSuccess;
}

void CounterClaims::releaseClient(std::uint64_t client) {
    for (auto it = claims_.begin(); it != claims_.end();) {
        if (it->second.client != client) {
            ++it;
            continue;
        }
        const auto [processor, msr] = it->first;
        // Copied because the erase invalidates the entry. Erasing first also drops the claim if
        // the restore fails.
        const Claim claim = it->second;
        it = claims_.erase(it);
        // Outside any request there is no exception block: a fault here is contained, and the
        // remaining selects still go back.
        try {
            MSRRecord current{0, processor, msr, 0, 0};
            // A different value means something else has written the register since, and restoring
            // would overwrite that.
            if (cpu_.ReadMSROnCPU(&current) != kStatusSuccess || valueOf(current) != claim.written) continue;
            const MSRRecord restore{0, processor, msr, static_cast<std::uint32_t>(claim.before >> 32),
                                    static_cast<std::uint32_t>(claim.before)};
            cpu_.WriteMSROnCPU(&restore);
        } catch (const HardwareFault&) {
            platform_.debugPrint("a counter's event select was given back with a fault\n");
        }
    }
}

std::size_t CounterClaims::claimed(std::uint64_t client) const {
    return static_cast<std::size_t>(std::count_if(claims_.begin(), claims_.end(),
                                                  [&](const auto& c) { return c.second.client == client; }));
}

}  // namespace plexa::drv
