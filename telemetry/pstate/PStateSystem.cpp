// The P-state library's production binding: the hardware access library, the CPU utility
// library's bus clock and the OS layer's power-scheme helpers.
#include "telemetry/pstate/PStateSystem.h"

#include <atomic>

#include "sdk/cpuutil/CpuUtility.h"
#include "sdk/plexa/Plexa.h"
#include "telemetry/common/TelemetryHardware.h"

namespace pstate {
namespace {

// Passes each seam operation on to the SDK, adding only what the signatures need: two 32-bit
// register halves joined into one value, and a second bus-clock output dropped. The `::`
// qualifiers matter, since an unqualified call would find the member of the same name and recurse.
// System() picks the target at each call, so a binding made by BindSystem takes effect with the
// next one.
class SdkSystem final : public IPStateSystem {
  public:
    HaldenStatus PlexaInitialize() override { return ::PlexaInitialize(); }
    HaldenStatus PlexaTerminate() override { return ::PlexaTerminate(); }

    // Registers through the production binding of the hardware seam.
    HaldenStatus ReadMSR(std::uint32_t cpu, std::uint32_t msr, std::uint64_t* value) override {
        if (value == nullptr) return HALDEN_NULL_OR_EMPTY;
        std::uint32_t high = 0, low = 0;
        const HaldenStatus status = telemetry::ProductionHardware().ReadMSR(cpu, msr, &high, &low);
        // `high` is widened before the shift, as shifting a 32-bit value by 32 is undefined: 0x1
        // and 0x2 give 0x100000002. On failure *value keeps what it held.
        if (status == HALDEN_SUCCESS) *value = (std::uint64_t{high} << 32) | low;
        return status;
    }

    HaldenStatus ReadCPUID(std::uint32_t cpu, std::uint32_t leaf, std::uint32_t subleaf,
                           std::uint32_t regs[4]) override {
        return telemetry::ProductionHardware().ReadCPUID(cpu, leaf, subleaf, regs);
    }

    HaldenStatus GetBusClockFrequency(double* busClockMHz) override {
        double tsc = 0.0;
        return ::GetBusClockFrequency(busClockMHz, &tsc);
    }

    HaldenStatus osGetPStates(PStateEntry* table, std::uint32_t* count) override {
        return ::osGetPStates(table, count);
    }
    HaldenStatus osGetCurrentPState(std::uint32_t* index, std::uint32_t count,
                                    const PStateEntry* table) override {
        return ::osGetCurrentPState(index, count, table);
    }
    HaldenStatus osSetPState(const PStateEntry* entry) override { return ::osSetPState(entry); }
    HaldenStatus osInitializePowerScheme() override { return ::osInitializePowerScheme(); }
    HaldenStatus osRestorePowerScheme() override { return ::osRestorePowerScheme(); }
};

SdkSystem production;
std::atomic<IPStateSystem*> bound{nullptr};

}  // namespace

IPStateSystem& System() {
    // The acquire pairs with the release in BindSystem, so a thread that sees the pointer also
    // sees the object as it was set up before binding.
    IPStateSystem* system = bound.load(std::memory_order_acquire);
    return system != nullptr ? *system : production;
}

void BindSystem(IPStateSystem* system) {
    bound.store(system, std::memory_order_release);
}

}  // namespace pstate
