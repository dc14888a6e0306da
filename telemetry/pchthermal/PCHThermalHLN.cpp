// The cross-throttle configuration read of the HLN generation, at the power-management base.
#include "telemetry/pchthermal/PCHThermalInternal.h"

namespace pchthermal {

// Reads the register offset from the shared state without locking, so the caller must hold the
// state lock, as RunFacade does.
HaldenStatus GetCrossThrottleInfoHLN(std::uint64_t base, CrossThrottleInfo* info) {
    if (base == 0xFFFFFFFFFFFFFFFFull) return telemetry::kFailure;
    if (info == nullptr) return telemetry::kNullPointer;
    std::uint32_t word = 0;
    const HaldenStatus status = telemetry::Hardware().ReadMMIOStored(
        base, State().registers.PCH_CROSS_THR_CONFIG, &word, sizeof(word));
    if (status != telemetry::kSuccess) {
        PCH_TRACE(telemetry::kTraceError, "\n ReadMMIOStored failed ");
        return status;
    }
    // The fields are written only after a good read. A word of 0x86000000 gives bit31 = 1, bit26 =
    // 1 and bits25to24 = 2.
    info->bit31 = static_cast<std::uint8_t>((word >> 31) & 1);
    info->bit26 = static_cast<std::uint8_t>((word >> 26) & 1);
    info->bits25to24 = static_cast<std::uint8_t>((word >> 24) & 3);
    return telemetry::kSuccess;
}

}  // namespace pchthermal
