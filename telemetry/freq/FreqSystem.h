#pragma once
// The one seam through which the frequency library reaches the SDK: the hardware access library
// (registers, the ACPI table, the driver's non-turbo measurement), the topology and CPU utility
// libraries, and the thread binding. Production binds the SDK; tests bind a machine of their own.
#include <cstdint>
#include <vector>

#include "sdk/status/HaldenStatus.h"

namespace freq {

// The driver's measurement record: in cpu, counter MSR and PM timer port; out the timer ticks
// and the counter increments over one short interval.
struct NonTurboMeasurement {
    std::uint32_t cpu;
    std::uint32_t counterMsr;
    std::uint32_t pmTimerPort;
    std::uint32_t ticks;
    std::uint32_t count;
};

// What a binding saved of the thread's affinity, to put back afterwards.
struct ThreadBinding {
    bool saved = false;
    std::uint64_t mask = 0;
    std::uint16_t group = 0;
};

class IFreqSystem {
  public:
    virtual ~IFreqSystem() = default;

    virtual HaldenStatus PlexaInitialize() = 0;
    virtual HaldenStatus PlexaTerminate() = 0;
    virtual HaldenStatus LibTopologyInit() = 0;
    virtual HaldenStatus LibTopologyTerminate() = 0;
    virtual HaldenStatus GetLogicalProcessorCount(std::uint16_t* count) = 0;
    virtual HaldenStatus InitCPUUtility() = 0;
    // 0 not supported, 2 enabled, 3 disabled (the CPU utility library's states).
    virtual HaldenStatus IsTurboSupportEnabled(std::uint32_t cpu, std::uint32_t* state) = 0;
    virtual HaldenStatus IsThrottleEnabled(std::uint32_t cpu, std::uint32_t* onDemand,
                                           std::uint32_t* automatic) = 0;
    virtual HaldenStatus GetBusClockFrequency(double* busClockMHz) = 0;

    virtual HaldenStatus ReadMSR(std::uint32_t cpu, std::uint32_t msr, std::uint64_t* value) = 0;
    virtual HaldenStatus WriteMSR(std::uint32_t cpu, std::uint32_t msr, std::uint64_t value) = 0;
    // Two registers of one CPU in one request, so that both readings show one moment; the status
    // is the first failing read's, else success. A binding without such a request reads them one
    // after the other.
    virtual HaldenStatus ReadMSRPair(std::uint32_t cpu, const std::uint32_t msrs[2], std::uint64_t values[2]);
    virtual HaldenStatus PCIRead(std::uint32_t bdf, std::uint32_t offset, void* data, std::uint32_t size) = 0;
    virtual HaldenStatus ReadMMIO(std::uint64_t base, std::uint32_t offset, void* data,
                                  std::uint32_t size) = 0;
    // The table's bytes (without the length word); 5 when the table is absent.
    virtual HaldenStatus GetACPITable(const char* signature, std::vector<std::uint8_t>* table) = 0;
    virtual HaldenStatus CalcFreqNonTurbo(NonTurboMeasurement* measurement) = 0;

    // Binds the calling thread to one logical CPU, saving the affinity it had.
    virtual HaldenStatus BindThread(std::uint32_t cpu, ThreadBinding* saved) = 0;
    virtual void RestoreThread(const ThreadBinding& saved) = 0;
};

// The bound system, or the production binding; never null.
IFreqSystem& System();
// Binds `system` for the process (null: the production binding); the caller keeps it alive.
void BindSystem(IFreqSystem* system);

// Puts the module state back as at load; for tests.
void ResetFreqLibForTesting();

}  // namespace freq
