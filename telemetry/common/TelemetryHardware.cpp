/*
 * Gives the telemetry libraries their access to registers, CPUID and the clock. Hardware() hands
 * out the binding last stored by BindHardware, or the SDK-backed one while that pointer is null.
 * The SDK-backed class repacks calls into the SDK's records and sized buffers where those are
 * needed, and copies such results out only on success. The Shared functions work over whichever
 * binding they are given: they look for a reply in the calling thread's poll and go to the binding
 * for what is missing.
 */
#include "telemetry/common/TelemetryHardware.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "sdk/cpuutil/CpuUtility.h"
#include "sdk/os/OsLayer.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaPoll.h"
#include "sdk/topology/TopologyLib.h"

namespace telemetry {
namespace {

// Production binding: the hardware access library for registers, the OS layer for time.
class SdkHardware final : public IHardwareAccess {
  public:
    // A failed read leaves both outputs as the caller had them.
    HaldenStatus ReadMSR(std::uint32_t cpu, std::uint32_t msr, std::uint32_t* high,
                         std::uint32_t* low) override {
        if (high == nullptr || low == nullptr) return kNullPointer;
        MSRRecord record{};
        record.cpu = cpu;
        record.msr = msr;
        // The leading :: selects the SDK's function; the bare name would find this member instead.
        const HaldenStatus status = ::ReadMSR(&record);
        if (status == kSuccess) {
            *high = record.hiContent;
            *low = record.loContent;
        }
        return status;
    }

    void ReadMSRList(MsrListRead* reads, std::size_t count) override {
        if (reads == nullptr || count == 0) return;
        std::vector<MSRRecord> records(count);
        // Preset to failure, so an entry the list call leaves unanswered is reported as failed and
        // not as a reading.
        std::vector<std::uint32_t> statuses(count, kFailure);
        for (std::size_t i = 0; i < count; ++i) {
            records[i].cpu = reads[i].cpu;
            records[i].msr = reads[i].msr;
        }
        // When the request as a whole fails, the base class repeats the reads one by one, so each
        // entry still gets a status of its own. The qualified name matters: a plain ReadMSRList
        // would dispatch back here and recurse.
        if (::ReadMSRList(records.data(), static_cast<std::uint32_t>(count), statuses.data()) != kSuccess) {
            IHardwareAccess::ReadMSRList(reads, count);
            return;
        }
        for (std::size_t i = 0; i < count; ++i) {
            reads[i].status = statuses[i];
            if (statuses[i] == kSuccess) {
                reads[i].high = records[i].hiContent;
                reads[i].low = records[i].loContent;
            }
        }
    }

    HaldenStatus WriteMSR(std::uint32_t cpu, std::uint32_t msr, std::uint32_t high,
                          std::uint32_t low) override {
        MSRRecord record{};
        record.cpu = cpu;
        record.msr = msr;
        record.hiContent = high;
        record.loContent = low;
        return ::WriteMSR(&record);
    }

    HaldenStatus PCIRead(std::uint32_t bdf, std::uint32_t offset, void* data, std::uint32_t size) override {
        if (data == nullptr) return kNullPointer;
        // The SDK takes one block with the byte count in front and room for the data. For a 4-byte
        // read the vector holds sizeof(SizedBuffer) + 4 bytes and the count is 4; the count must
        // be set before the call.
        std::vector<std::uint8_t> buffer(sizeof(SizedBuffer) + size);
        auto* sized = reinterpret_cast<SizedBuffer*>(buffer.data());
        sized->size = size;
        const HaldenStatus status = ::PCIRead(bdf, offset, sized);
        if (status == kSuccess) std::memcpy(data, SizedBufferData(sized), size);
        return status;
    }

    HaldenStatus PCIWrite(std::uint32_t bdf, std::uint32_t offset, const void* data,
                          std::uint32_t size) override {
        if (data == nullptr) return kNullPointer;
        std::vector<std::uint8_t> buffer(sizeof(SizedBuffer) + size);
        auto* sized = reinterpret_cast<SizedBuffer*>(buffer.data());
        sized->size = size;
        // The data has to be in the block before the call, since the SDK sees only the block and
        // not the caller's pointer.
        std::memcpy(SizedBufferData(sized), data, size);
        return ::PCIWrite(bdf, offset, sized);
    }

    // Passed through without a block of its own, unlike the PCI operations; checking the arguments
    // is left to the SDK.
    HaldenStatus ReadMMIOStored(std::uint64_t base, std::uint32_t offset, void* destination,
                                std::uint32_t size) override {
        return ::ReadMMIOStored(base, offset, destination, size);
    }

    HaldenStatus WriteMMIOStored(std::uint64_t base, std::uint32_t offset, const void* source,
                                 std::uint32_t size) override {
        // The library copies the source before anything is written.
        return ::WriteMMIOStored(base, offset, const_cast<void*>(source), size);
    }

    // The CPU utility library's start-up comes down to starting the hardware access library.
    HaldenStatus InitCPUUtility() override { return ::PlexaInitialize(); }

    // The CPU utility library's measurement: one running average for the process, and a
    // measurement begun ahead of the libraries' start serves them all.
    HaldenStatus GetBusClockFrequency(double* busClockMHz, double* tscMHz) override {
        return ::GetBusClockFrequency(busClockMHz, tscMHz);
    }

    // The topology library answers this while its user has it started; otherwise the callers fall
    // back to one processor.
    HaldenStatus GetLogicalProcessorCount(std::uint32_t* count) override {
        if (count == nullptr) return kNullPointer;
        // The record lives on the heap rather than on the caller's stack, starts out
        // value-initialised and is freed on return.
        auto details = std::make_unique<ProcDetails>();
        const HaldenStatus status = LibTopologygetProcDetails(details.get());
        if (status == kSuccess) *count = details->LogicalCoreCount;
        return status;
    }

    HaldenStatus GetCurrentTimeInMilliSec(std::uint64_t* milliseconds) override {
        if (milliseconds == nullptr) return kNullPointer;
        return osGetCurrentTimeInMilliSec(milliseconds);
    }

    void SleepMilliSec(std::uint32_t milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }

    HaldenStatus ReadCPUID(std::uint32_t cpu, std::uint32_t leaf, std::uint32_t subleaf,
                           std::uint32_t regs[4]) override {
        if (regs == nullptr) return kNullPointer;
        CPUIDRecord record{};
        // The same record carries the request and the reply: EAX and ECX go in as leaf and subleaf
        // and are read back below as results, so regs is filled only after a successful call.
        record.eax = leaf;
        record.ecx = subleaf;
        const HaldenStatus status = ::ReadCPUID(cpu, &record);
        if (status == kSuccess) {
            regs[0] = record.eax;
            regs[1] = record.ebx;
            regs[2] = record.ecx;
            regs[3] = record.edx;
        }
        return status;
    }

    HaldenStatus IsTurboSupportEnabled(std::uint32_t cpu, std::uint32_t* state) override {
        return ::IsTurboSupportEnabled(cpu, state);
    }

    HaldenStatus PlexaInitialize() override { return ::PlexaInitialize(); }
    HaldenStatus PlexaTerminate() override { return ::PlexaTerminate(); }

    HaldenStatus ReadPCIBarDynamic(DynamicBarDescriptor descriptor, void* data, std::uint32_t size) override {
        if (data == nullptr) return kNullPointer;
        std::vector<std::uint8_t> buffer(sizeof(SizedBuffer) + size);
        auto* sized = reinterpret_cast<SizedBuffer*>(buffer.data());
        sized->size = size;
        const HaldenStatus status = ::ReadValuesfromPCIBarAddressDynamic(descriptor, sized);
        if (status == kSuccess) std::memcpy(data, SizedBufferData(sized), size);
        return status;
    }
};

std::atomic<IHardwareAccess*> g_bound{nullptr};  // the binding; null means production

}  // namespace

// Goes through the virtual ReadMSR, so a binding that implements only that still serves lists. A
// failed entry does not stop the ones after it.
void IHardwareAccess::ReadMSRList(MsrListRead* reads, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        MsrListRead& r = reads[i];
        r.status = ReadMSR(r.cpu, r.msr, &r.high, &r.low);
    }
}

// Leaves regs untouched, so the status must be checked before they are used.
HaldenStatus IHardwareAccess::ReadCPUID(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t*) {
    return kFailure;
}

HaldenStatus IHardwareAccess::IsTurboSupportEnabled(std::uint32_t, std::uint32_t*) {
    return kFailure;
}

HaldenStatus IHardwareAccess::PlexaInitialize() {
    return kFailure;
}

HaldenStatus IHardwareAccess::PlexaTerminate() {
    return kFailure;
}

HaldenStatus IHardwareAccess::ReadPCIBarDynamic(DynamicBarDescriptor, void*, std::uint32_t) {
    return kFailure;
}

// Built on the first call; the language guarantees a single construction even when threads race to
// it.
IHardwareAccess& ProductionHardware() {
    static SdkHardware hardware;
    return hardware;
}

// The acquire load pairs with the release store in BindHardware: a thread that sees the new
// pointer also sees the object as it was set up before binding.
IHardwareAccess& Hardware() {
    IHardwareAccess* bound = g_bound.load(std::memory_order_acquire);
    return bound != nullptr ? *bound : ProductionHardware();
}

// Stores the pointer only. References already obtained from Hardware() keep naming the previous
// binding.
void BindHardware(IHardwareAccess* hardware) {
    g_bound.store(hardware, std::memory_order_release);
}

// Null outputs go straight to the binding, whose own check answers them. Otherwise the value
// travels low half first, in the layout and under the key that SharedReadMSRList uses: high 1 and
// low 5 become {5, 1}.
HaldenStatus SharedReadMSR(IHardwareAccess& hardware, std::uint32_t cpu, std::uint32_t msr,
                           std::uint32_t* high, std::uint32_t* low) {
    if (high == nullptr || low == nullptr) return hardware.ReadMSR(cpu, msr, high, low);
    std::uint32_t halves[2] = {*low, *high};
    const HaldenStatus status =
        plexa::PollShared({plexa::PollSpace::Msr, cpu, msr, sizeof(halves)}, halves,
                          [&] { return hardware.ReadMSR(cpu, msr, &halves[1], &halves[0]); });
    if (status == kSuccess) {
        *low = halves[0];
        *high = halves[1];
    }
    return status;
}

// Looks up the whole list before reading anything, so an MSR listed twice and not yet held is
// requested twice.
void SharedReadMSRList(IHardwareAccess& hardware, MsrListRead* reads, std::size_t count) {
    if (reads == nullptr || count == 0) return;
    if (!plexa::PollOpen()) {
        hardware.ReadMSRList(reads, count);
        return;
    }
    const auto keyOf = [](const MsrListRead& r) {
        return plexa::PollKey{plexa::PollSpace::Msr, r.cpu, r.msr, 2 * sizeof(std::uint32_t)};
    };
    std::vector<MsrListRead> missing;
    // Position in `reads` of each entry of `missing`. If entries 1 and 3 of four are held, `where`
    // is {0, 2}, and the second reply goes back to reads[2].
    std::vector<std::size_t> where;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t halves[2] = {reads[i].low, reads[i].high};
        if (plexa::detail::pollLookup(keyOf(reads[i]), &reads[i].status, halves)) {
            reads[i].low = halves[0];
            reads[i].high = halves[1];
        } else {
            missing.push_back(reads[i]);
            where.push_back(i);
        }
    }
    if (missing.empty()) return;
    hardware.ReadMSRList(missing.data(), missing.size());
    for (std::size_t k = 0; k < missing.size(); ++k) {
        MsrListRead& r = reads[where[k]];
        r = missing[k];
        const std::uint32_t halves[2] = {r.low, r.high};
        // Failed replies are handed over too, together with their status.
        plexa::detail::pollKeep(keyOf(r), r.status, halves);
    }
}

// The key holds the summed address, so base 0x1000 with offset 0x20 and base 0x1020 with offset 0
// share a reply. The size is part of it as well: a 4-byte and an 8-byte read at one address have
// different keys.
HaldenStatus SharedReadMMIO(IHardwareAccess& hardware, std::uint64_t base, std::uint32_t offset,
                            void* destination, std::uint32_t size) {
    if (destination == nullptr || size == 0) return hardware.ReadMMIOStored(base, offset, destination, size);
    return plexa::PollShared({plexa::PollSpace::Mmio, 0, base + offset, size}, destination,
                             [&] { return hardware.ReadMMIOStored(base, offset, destination, size); });
}

HaldenStatus SharedReadCPUID(IHardwareAccess& hardware, std::uint32_t cpu, std::uint32_t leaf,
                             std::uint32_t subleaf, std::uint32_t regs[4]) {
    if (regs == nullptr) return hardware.ReadCPUID(cpu, leaf, subleaf, regs);
    // Leaf and subleaf share one 64-bit key: leaf 4, subleaf 1 gives 0x400000001. The leaf is
    // widened first because shifting a 32-bit value by 32 is undefined.
    return plexa::PollShared(
        {plexa::PollSpace::Cpuid, cpu, (std::uint64_t{leaf} << 32) | subleaf, 4 * sizeof(std::uint32_t)},
        regs, [&] { return hardware.ReadCPUID(cpu, leaf, subleaf, regs); });
}

}  // namespace telemetry
