/*
 * Passes the library's hardware requests to a simulated machine and gives each outcome back as an
 * SDK status. Status 1 is success, 2 and 4 refuse an argument, 5 is a failed clock measurement,
 * and 0 stands for an exception the machine threw on an MSR or MMIO access. The BAR read, the
 * clock measurement and the turbo query are built from the basic reads, so their traffic counts in
 * `requests_` too. Time comes from the manual clock alone: sleeping moves it forward and returns
 * at once.
 */
#include "testing/SimulatedMachineHardware.h"

#include <cmath>
#include <cstring>
#include <exception>

namespace vorn::test {
namespace {

constexpr HaldenStatus kRefused = 0;  // what the SDK answers for a request the driver refused

// Unpacks the SDK's packed address: bits 0 to 7 are the bus, 8 to 12 the device, 13 to 15 the
// function. For example 0x2802 is bus 2, device 8, function 1.
void Bdf(std::uint32_t bdf, unsigned& bus, unsigned& device, unsigned& function) {
    bus = bdf & 0xFF;
    device = (bdf >> 8) & 0x1F;
    function = (bdf >> 13) & 0x7;
}

}  // namespace

// A request for any CPU is served by CPU 0, so repeated requests read the same processor.
unsigned SimulatedMachineHardware::Cpu(std::uint32_t cpu) const {
    return cpu == CPU_ANY ? 0u : cpu;
}

HaldenStatus SimulatedMachineHardware::ReadMSR(std::uint32_t cpu, std::uint32_t msr, std::uint32_t* high,
                                               std::uint32_t* low) {
    ++requests_;
    // Counted above even though it is refused here, before the machine sees it.
    if (msr == 0 || msr == 0xFFFF) return 2;
    try {
        // The outputs are written only after the read has succeeded; when the machine throws, the
        // caller's values stay as they were.
        const std::uint64_t value = machine_.readMsr(Cpu(cpu), msr);
        *high = static_cast<std::uint32_t>(value >> 32);
        *low = static_cast<std::uint32_t>(value);
        return 1;
    } catch (const std::exception&) {
        return kRefused;
    }
}

HaldenStatus SimulatedMachineHardware::WriteMSR(std::uint32_t cpu, std::uint32_t msr, std::uint32_t high,
                                                std::uint32_t low) {
    ++requests_;
    if (msr == 0 || msr == 0xFFFF) return 2;
    try {
        machine_.writeMsr(Cpu(cpu), msr, (std::uint64_t{high} << 32) | low);
        return 1;
    } catch (const std::exception&) {
        return kRefused;
    }
}

HaldenStatus SimulatedMachineHardware::PCIRead(std::uint32_t bdf, std::uint32_t offset, void* data,
                                               std::uint32_t size) {
    ++requests_;
    if (data == nullptr) return 4;
    // Configuration space is 256 bytes here: four bytes at offset 252 are the last that fit, and
    // at 253 they are refused.
    if (offset + size > 256 || offset == 0xFFFF) return 2;
    unsigned bus, device, function;
    Bdf(bdf, bus, device, function);
    auto* bytes = static_cast<std::uint8_t*>(data);
    // The machine is asked for aligned dwords only, and the wanted bytes are cut out of them. Four
    // bytes at offset 6 take bytes 2 and 3 of the dword at 4, then bytes 0 and 1 of the dword at
    // 8.
    for (std::uint32_t done = 0; done < size;) {
        const std::uint32_t at = offset + done;
        const std::uint32_t aligned = at & ~3u;
        const std::uint32_t dword = machine_.readPciConfig(bus, device, function, aligned, 4);
        for (std::uint32_t i = at - aligned; i < 4 && done < size; ++i, ++done) {
            bytes[done] = static_cast<std::uint8_t>(dword >> (8 * i));
        }
    }
    return 1;
}

HaldenStatus SimulatedMachineHardware::PCIWrite(std::uint32_t bdf, std::uint32_t offset, const void* data,
                                                std::uint32_t size) {
    ++requests_;
    if (data == nullptr) return 4;
    if (offset + size > 256 || offset == 0xFFFF) return 2;
    if (size != 4 || (offset & 3) != 0) return 2;  // the library writes whole dwords only
    unsigned bus, device, function;
    Bdf(bdf, bus, device, function);
    std::uint32_t value = 0;
    std::memcpy(&value, data, 4);
    machine_.writePciConfig(bus, device, function, offset, 4, value);
    return 1;
}

HaldenStatus SimulatedMachineHardware::ReadMMIOStored(std::uint64_t base, std::uint32_t offset,
                                                      void* destination, std::uint32_t size) {
    ++requests_;
    if (destination == nullptr || size == 0) return 2;
    if (size != 1 && size != 2 && size != 4 && size != 8) return 2;
    try {
        const std::uint64_t value = machine_.readPhysical(base + offset, size);
        std::memcpy(destination, &value, size);
        return 1;
    } catch (const std::exception&) {
        return kRefused;
    }
}

HaldenStatus SimulatedMachineHardware::WriteMMIOStored(std::uint64_t base, std::uint32_t offset,
                                                       const void* source, std::uint32_t size) {
    ++requests_;
    if (source == nullptr || size == 0) return 2;
    if (size != 1 && size != 2 && size != 4 && size != 8) return 2;
    try {
        // Zeroed first, because a source of one, two or four bytes fills only part of the value.
        std::uint64_t value = 0;
        std::memcpy(&value, source, size);
        machine_.writePhysical(base + offset, size, value);
        return 1;
    } catch (const std::exception&) {
        return kRefused;
    }
}

HaldenStatus SimulatedMachineHardware::ReadPCIBarDynamic(DynamicBarDescriptor descriptor, void* data,
                                                         std::uint32_t size) {
    std::uint64_t bar = 0;
    // 248 is the last offset at which the eight bytes of a BAR still fit into the 256. Any failure
    // of this read is reported as 2, whatever its own status was.
    if (descriptor.barOffset > 248 || PCIRead(descriptor.bdf, descriptor.barOffset, &bar, 8) != 1) return 2;
    if (bar == 0 || bar == 0xFFFFFFFFu) return 2;
    return ReadMMIOStored(plexa::barBase(descriptor.barKind, bar), descriptor.offset, data, size);
}

HaldenStatus SimulatedMachineHardware::GetBusClockFrequency(double* busClockMHz, double* tscMHz) {
    std::uint32_t high = 0, low = 0;
    if (ReadMSR(1, 0x10, &high, &low) != 1) return 5;
    const std::uint64_t tsc0 = (std::uint64_t{high} << 32) | low;
    std::uint64_t t0 = 0, t1 = 0;
    GetCurrentTimeInMilliSec(&t0);
    // Moves the clock by exactly 1000 ms, which is what makes t1 - t0 the measured interval.
    SleepMilliSec(1000);
    GetCurrentTimeInMilliSec(&t1);
    if (ReadMSR(1, 0x10, &high, &low) != 1) return 5;
    const std::uint64_t tsc1 = (std::uint64_t{high} << 32) | low;
    if (ReadMSR(1, 0xCE, &high, &low) != 1) return 5;
    // Bits 8 to 15 hold the ratio.
    const std::uint32_t ratio = (low >> 8) & 0xFF;
    // Both values are divisors below.
    if (ratio == 0 || t1 <= t0) return 5;
    // Ticks per microsecond are MHz: 3,000,000,000 ticks in 1000 ms give 3000, and with a ratio of
    // 30 the bus clock is 100.
    const double tsc = static_cast<double>(tsc1 - tsc0) / (static_cast<double>(t1 - t0) * 1000.0);
    *tscMHz = tsc;
    *busClockMHz = std::round(tsc / ratio);
    return 1;
}

HaldenStatus SimulatedMachineHardware::GetLogicalProcessorCount(std::uint32_t* count) {
    *count = machine_.logicalCpuCount();
    return 1;
}

HaldenStatus SimulatedMachineHardware::GetCurrentTimeInMilliSec(std::uint64_t* milliseconds) {
    *milliseconds = static_cast<std::uint64_t>(clock_->nowNs() / 1'000'000);
    return 1;
}

void SimulatedMachineHardware::SleepMilliSec(std::uint32_t milliseconds) {
    // Widened before the multiplication, since 5000 ms is already more nanoseconds than 32 bits
    // hold.
    clock_->advanceNs(std::int64_t{milliseconds} * 1'000'000);
}

HaldenStatus SimulatedMachineHardware::ReadCPUID(std::uint32_t cpu, std::uint32_t leaf, std::uint32_t subleaf,
                                                 std::uint32_t regs[4]) {
    ++requests_;
    // A processor number beyond the machine's count is refused before the machine is asked.
    if (Cpu(cpu) >= machine_.logicalCpuCount()) return kRefused;
    const vorn::platform::CpuidRegisters r = machine_.cpuid(Cpu(cpu), leaf, subleaf);
    regs[0] = r.eax;
    regs[1] = r.ebx;
    regs[2] = r.ecx;
    regs[3] = r.edx;
    return 1;
}

HaldenStatus SimulatedMachineHardware::IsTurboSupportEnabled(std::uint32_t cpu, std::uint32_t* state) {
    std::uint32_t regs[4] = {};
    const HaldenStatus status = ReadCPUID(cpu, 6, 0, regs);
    if (status != 1) return status;
    std::uint32_t high = 0, low = 0;
    const HaldenStatus msrStatus = ReadMSR(cpu, 0x1A0, &high, &low);
    if (msrStatus != 1) return msrStatus;
    const bool available = (regs[0] & 0x2) != 0;
    // Bit 38 of the whole register is bit 6 of its high half, hence 0x40. When set it decides the
    // state alone: 3, even if CPUID reports turbo as available.
    const bool disengaged = (high & 0x40) != 0;
    *state = disengaged ? 3 : (available ? 2 : 0);
    return 1;
}

}  // namespace vorn::test
