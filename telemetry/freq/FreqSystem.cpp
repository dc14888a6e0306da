// The frequency library's production binding: the hardware access, topology and CPU utility
// libraries of the SDK, and the OS layer's processor groups for the thread binding.
#include "telemetry/freq/FreqSystem.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "platform/win/Win.h"
#include "sdk/cpuutil/CpuUtility.h"
#include "sdk/os/OsLayer.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/topology/TopologyLib.h"
#include "telemetry/common/TelemetryHardware.h"

namespace freq {
namespace {

namespace win = vorn::win;

// Forwards to the SDK and converts where the two sides differ: split register halves to 64-bit
// values, sized buffers to plain bytes, and the driver's request to the library's measurement
// record. It has no data members, so one static object serves every caller.
class SdkSystem final : public IFreqSystem {
  public:
    // The leading `::` selects the SDK's global function; without it the call would find this
    // member of the same name and recurse without end.
    HaldenStatus PlexaInitialize() override { return ::PlexaInitialize(); }
    HaldenStatus PlexaTerminate() override { return ::PlexaTerminate(); }
    HaldenStatus LibTopologyInit() override { return ::LibTopologyInit(); }
    HaldenStatus LibTopologyTerminate() override { return ::LibTopologyTerminate(); }

    HaldenStatus GetLogicalProcessorCount(std::uint16_t* count) override {
        // The details hold tables for the largest machine: too big for the stack.
        std::unique_ptr<ProcDetails> details(new (std::nothrow) ProcDetails{});
        if (details == nullptr) return HALDEN_NO_MEMORY;
        const HaldenStatus status = ::LibTopologygetProcDetails(details.get());
        // The caller's count is written only on success.
        if (status == HALDEN_SUCCESS) *count = details->LogicalCoreCount;
        return status;
    }

    HaldenStatus InitCPUUtility() override { return ::InitCPUUtility(); }
    HaldenStatus IsTurboSupportEnabled(std::uint32_t cpu, std::uint32_t* state) override {
        return ::IsTurboSupportEnabled(cpu, state);
    }
    HaldenStatus IsThrottleEnabled(std::uint32_t cpu, std::uint32_t* onDemand,
                                   std::uint32_t* automatic) override {
        return ::IsThrottleEnabled(cpu, onDemand, automatic);
    }
    HaldenStatus GetBusClockFrequency(double* busClockMHz) override {
        // The SDK call also delivers a second value, which this interface does not pass on.
        double tsc = 0.0;
        return ::GetBusClockFrequency(busClockMHz, &tsc);
    }

    // Registers through the production binding of the hardware seam.
    HaldenStatus ReadMSR(std::uint32_t cpu, std::uint32_t msr, std::uint64_t* value) override {
        std::uint32_t high = 0, low = 0;
        const HaldenStatus status = telemetry::ProductionHardware().ReadMSR(cpu, msr, &high, &low);
        // The high half is widened before the shift, because shifting a 32-bit value by 32 is
        // undefined. High 0x1 and low 0x2 give 0x100000002. On failure *value stays as it was.
        if (status == HALDEN_SUCCESS) *value = (std::uint64_t{high} << 32) | low;
        return status;
    }
    HaldenStatus ReadMSRPair(std::uint32_t cpu, const std::uint32_t msrs[2],
                             std::uint64_t values[2]) override {
        telemetry::MsrListRead reads[2];
        for (int k = 0; k < 2; ++k) {
            reads[k].cpu = cpu;
            reads[k].msr = msrs[k];
        }
        // Both reads go out in one list, and each entry carries its own status, which the loop
        // below checks in order.
        telemetry::ProductionHardware().ReadMSRList(reads, 2);
        for (int k = 0; k < 2; ++k) {
            if (reads[k].status != HALDEN_SUCCESS) return reads[k].status;
            // When the second read fails, values[0] has already been written, so a caller must use
            // neither value unless the status is success.
            values[k] = (std::uint64_t{reads[k].high} << 32) | reads[k].low;
        }
        return HALDEN_SUCCESS;
    }
    HaldenStatus WriteMSR(std::uint32_t cpu, std::uint32_t msr, std::uint64_t value) override {
        return telemetry::ProductionHardware().WriteMSR(cpu, msr, static_cast<std::uint32_t>(value >> 32),
                                                        static_cast<std::uint32_t>(value));
    }

    HaldenStatus PCIRead(std::uint32_t bdf, std::uint32_t offset, void* data, std::uint32_t size) override {
        // The SDK fills a buffer with a header in front, so the allocation is the header plus the
        // wanted bytes. The header's size is set before the call, and the payload is copied to the
        // caller only on success.
        std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[sizeof(SizedBuffer) + size]);
        if (buffer == nullptr) return HALDEN_NO_MEMORY;
        auto* sized = reinterpret_cast<SizedBuffer*>(buffer.get());
        sized->size = size;
        const HaldenStatus status = ::PCIRead(bdf, offset, sized);
        if (status == HALDEN_SUCCESS) std::memcpy(data, SizedBufferData(sized), size);
        return status;
    }
    HaldenStatus ReadMMIO(std::uint64_t base, std::uint32_t offset, void* data, std::uint32_t size) override {
        return ::ReadMMIOStored(base, offset, data, size);
    }

    HaldenStatus GetACPITable(const char* signature, std::vector<std::uint8_t>* table) override {
        SizedBuffer* buffer = nullptr;
        // The library hands over a buffer that this method must release with os_free; both ways
        // out after the null check do so.
        const HaldenStatus status = ::GetACPITable(signature, &buffer);
        if (status != HALDEN_SUCCESS) return status;
        // Success without a buffer is reported as a failure, so a caller never takes it for a
        // table that was read.
        if (buffer == nullptr) return HALDEN_FAILURE;
        try {
            const std::uint8_t* bytes = SizedBufferData(buffer);
            table->assign(bytes, bytes + buffer->size);
        } catch (const std::bad_alloc&) {
            // The copy into the vector can throw. Catching it here releases the buffer and turns
            // the exception into a status like every other failure of this interface.
            os_free(buffer);
            return HALDEN_NO_MEMORY;
        }
        os_free(buffer);
        return HALDEN_SUCCESS;
    }

    HaldenStatus CalcFreqNonTurbo(NonTurboMeasurement* measurement) override {
        NonTurboRequest request{};
        request.cpu = measurement->cpu;
        request.msr = measurement->counterMsr;
        request.pmTimerPort = measurement->pmTimerPort;
        const HaldenStatus status = ::CalcFreqNonTurbo(&request);
        // Copied whatever the status. The request starts zeroed, so ticks may still be 0 after a
        // failure; check the status before dividing by it.
        measurement->ticks = request.ticks;
        measurement->count = request.count;
        return status;
    }

    HaldenStatus BindThread(std::uint32_t cpu, ThreadBinding* saved) override {
        win::GROUP_AFFINITY previous{};
        // The old affinity is fetched before anything changes, so that a failure here leaves the
        // thread as it was.
        if (win::GetThreadGroupAffinity(win::GetCurrentThread(), &previous) == win::FALSE)
            return HALDEN_FAILURE;
        win::GROUP_AFFINITY target{};
        HaldenStatus status = osGetCPUGroupAffinity(cpu, &target);
        if (status != HALDEN_SUCCESS) return status;
        // The binding only chooses the processor the measurement's requests name: the host thread
        // need not move.
        if (win::SetThreadRequestAffinity(win::GetCurrentThread(), &target, nullptr) == win::FALSE)
            return HALDEN_FAILURE;
        // Set only once the new affinity is in force. After any earlier failure the record keeps
        // its default false, and RestoreThread then does nothing.
        saved->saved = true;
        saved->mask = previous.Mask;
        saved->group = previous.Group;
        return HALDEN_SUCCESS;
    }

    void RestoreThread(const ThreadBinding& saved) override {
        // Lets a caller restore unconditionally, even when the binding failed.
        if (!saved.saved) return;
        win::GROUP_AFFINITY previous{};
        previous.Mask = saved.mask;
        previous.Group = saved.group;
        win::SetThreadGroupAffinity(win::GetCurrentThread(), &previous, nullptr);
    }
};

SdkSystem production;
// Null means the production object, so no start-up call is needed before System() can be used.
std::atomic<IFreqSystem*> bound{nullptr};

}  // namespace

// Fallback for bindings without a paired request. It stops at the first failing read, by which
// time values[0] may already be set, and a counter can advance between the two reads.
HaldenStatus IFreqSystem::ReadMSRPair(std::uint32_t cpu, const std::uint32_t msrs[2],
                                      std::uint64_t values[2]) {
    for (int k = 0; k < 2; ++k) {
        if (const HaldenStatus status = ReadMSR(cpu, msrs[k], &values[k]); status != HALDEN_SUCCESS)
            return status;
    }
    return HALDEN_SUCCESS;
}

IFreqSystem& System() {
    // The acquire load pairs with the release store in BindSystem: a thread that sees the new
    // pointer also sees what was written to that system before it was bound.
    IFreqSystem* system = bound.load(std::memory_order_acquire);
    return system != nullptr ? *system : production;
}

void BindSystem(IFreqSystem* system) {
    bound.store(system, std::memory_order_release);
}

}  // namespace freq
