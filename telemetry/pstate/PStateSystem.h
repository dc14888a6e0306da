#pragma once
// The one seam through which the P-state library reaches the SDK: the hardware access library's
// lifecycle, MSR and CPUID reads, the bus-clock measurement and the OS layer's power-scheme
// helpers. Production binds the SDK; tests bind a machine of their own.
#include <cstdint>

#include "sdk/os/OsPowerScheme.h"
#include "sdk/status/HaldenStatus.h"

namespace pstate {

class IPStateSystem {
  public:
    virtual ~IPStateSystem() = default;

    virtual HaldenStatus PlexaInitialize() = 0;
    virtual HaldenStatus PlexaTerminate() = 0;
    virtual HaldenStatus ReadMSR(std::uint32_t cpu, std::uint32_t msr, std::uint64_t* value) = 0;
    // regs: eax, ebx, ecx, edx.
    virtual HaldenStatus ReadCPUID(std::uint32_t cpu, std::uint32_t leaf, std::uint32_t subleaf,
                                   std::uint32_t regs[4]) = 0;
    virtual HaldenStatus GetBusClockFrequency(double* busClockMHz) = 0;

    // The OS layer's P-state helpers; the table handed to osGetPStates holds OS_PSTATE_TABLE_SIZE rows.
    virtual HaldenStatus osGetPStates(PStateEntry* table, std::uint32_t* count) = 0;
    virtual HaldenStatus osGetCurrentPState(std::uint32_t* index, std::uint32_t count,
                                            const PStateEntry* table) = 0;
    virtual HaldenStatus osSetPState(const PStateEntry* entry) = 0;
    virtual HaldenStatus osInitializePowerScheme() = 0;
    virtual HaldenStatus osRestorePowerScheme() = 0;
};

// The bound system, or the production binding; never null.
IPStateSystem& System();
// Binds `system` for the process (null: the production binding); the caller keeps it alive.
void BindSystem(IPStateSystem* system);

// Puts the module state back as at load (use count, P-state count, saved flag); for tests.
void ResetPStateLibForTesting();

}  // namespace pstate
