/*
 * Answers the hardware calls of telemetry::IHardwareAccess from in-memory maps, so a test fills
 * the maps, runs the library and then inspects the maps and the log. The MSR, PCI and MMIO calls
 * share one order: refuse bad arguments without a trace, count and log the request, apply injected
 * failures, then touch the map. A request that fails by injection therefore still shows in the
 * log. Writes to MSR 0x150 and to the pcode interface register also run a callback within the
 * write, so a test must install its reply beforehand.
 */
#include "telemetry/cputhermal/tests/FakeRegisterMachine.h"

#include <cstdio>
#include <cstring>

namespace cputhermal_test {
namespace {

// Numbers are printed without leading zeros, so prefixes given to Count must be written the same
// way. The casts match %llx on platforms where std::uint64_t is unsigned long.
std::string Hex(const char* what, std::uint64_t a, std::uint64_t b) {
    char text[96];
    std::snprintf(text, sizeof(text), "%s 0x%llx 0x%llx", what, static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b));
    return text;
}

constexpr std::uint32_t kInterface = 0x5DA4;
constexpr std::uint32_t kData = 0x5DA0;

}  // namespace

// Both callbacks get a default because calling an empty std::function throws. The two mailbox
// registers must exist from the start, since MMIO addresses missing from the map fail.
FakeRegisterMachine::FakeRegisterMachine() {
    pcode = [](std::uint32_t, std::uint32_t) { return 0u; };
    ocMailbox = [](std::uint32_t) { return 0u; };
    mmio[kMchBar + kInterface] = 0;
    mmio[kMchBar + kData] = 0;
}

// The first call for a device makes it present, with zeros in all other bytes. The copy is
// unchecked, so offset may be at most 252. Setup calls like this one are neither logged nor
// counted.
void FakeRegisterMachine::SetPci32(std::uint32_t bdf, std::uint32_t offset, std::uint32_t value) {
    auto [it, added] = pci.try_emplace(bdf);
    if (added) it->second.fill(0);
    std::memcpy(it->second.data() + offset, &value, sizeof(value));
}

// The low dword goes to the lower offset: 0x6000000004 stores 0x00000004 at offset and 0x60 at
// offset + 4.
void FakeRegisterMachine::SetPci64(std::uint32_t bdf, std::uint32_t offset, std::uint64_t value) {
    SetPci32(bdf, offset, static_cast<std::uint32_t>(value));
    SetPci32(bdf, offset + 4, static_cast<std::uint32_t>(value >> 32));
}

std::uint32_t FakeRegisterMachine::Pci32(std::uint32_t bdf, std::uint32_t offset) {
    std::uint32_t value = 0xFFFFFFFF;
    auto it = pci.find(bdf);
    if (it != pci.end()) std::memcpy(&value, it->second.data() + offset, sizeof(value));
    return value;
}

// Searching backwards from position 0 can match only at the start of a line. The prefix "msrr
// 0x61" also counts 0x610 and 0x611; a trailing space limits it to one register.
std::size_t FakeRegisterMachine::Count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const std::string& line : log) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// A value in msrOnCpu hides the shared one for that CPU. On any failure *high and *low are left
// untouched.
HaldenStatus FakeRegisterMachine::ReadMSR(std::uint32_t cpu, std::uint32_t index, std::uint32_t* high,
                                          std::uint32_t* low) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (index == 0 || index == 0xFFFF) return 2;  // the SDK refuses these before any request
    ++registerAccesses;
    log.push_back(Hex("msrr", index, cpu));
    if (failingMsr.count(index) != 0) return 0;
    auto perCpu = msrOnCpu.find({cpu, index});
    if (perCpu != msrOnCpu.end()) {
        *high = static_cast<std::uint32_t>(perCpu->second >> 32);
        *low = static_cast<std::uint32_t>(perCpu->second);
        return 1;
    }
    auto it = msr.find(index);
    if (it == msr.end()) return 0;
    *high = static_cast<std::uint32_t>(it->second >> 32);
    *low = static_cast<std::uint32_t>(it->second);
    return 1;
}

// The CPU number is ignored and only the shared map changes, so a value in msrOnCpu goes on hiding
// what was written here.
HaldenStatus FakeRegisterMachine::WriteMSR(std::uint32_t, std::uint32_t index, std::uint32_t high,
                                           std::uint32_t low) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (index == 0 || index == 0xFFFF) return 2;
    ++registerAccesses;
    log.push_back(Hex("msrw", index, (std::uint64_t{high} << 32) | low));
    if (failingMsr.count(index) != 0) return 0;
    // The command completes within the write: the top bit is cleared and the reply replaces the
    // low dword, so a high dword of 0x80000011 reads back as 0x00000011. The callback sees the
    // high dword with its top bit still set. The entry is created if the test did not set one.
    if (index == 0x150) {
        msr[index] = (std::uint64_t{high & 0x7FFFFFFF} << 32) | ocMailbox(high);
        return 1;
    }
    auto it = msr.find(index);
    if (it == msr.end()) return 0;
    it->second = (std::uint64_t{high} << 32) | low;
    return 1;
}

HaldenStatus FakeRegisterMachine::PCIRead(std::uint32_t bdf, std::uint32_t offset, void* data,
                                          std::uint32_t size) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (data == nullptr) return 4;
    // The last dword that fits starts at 252.
    if (offset + size > 256 || offset == 0xFFFF) return 2;
    ++registerAccesses;
    log.push_back(Hex("pcir", bdf, offset));
    if (failPci) return 0;
    auto it = pci.find(bdf);
    // An absent device is no error: the read succeeds with all ones, as on a real PCI bus.
    if (it == pci.end()) {
        std::memset(data, 0xFF, size);
    } else {
        std::memcpy(data, it->second.data() + offset, size);
    }
    return 1;
}

HaldenStatus FakeRegisterMachine::PCIWrite(std::uint32_t bdf, std::uint32_t offset, const void* data,
                                           std::uint32_t size) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (data == nullptr) return 4;
    if (offset + size > 256 || offset == 0xFFFF) return 2;
    ++registerAccesses;
    // The log keeps at most the first four bytes, so an 8-byte write shows only its low dword.
    std::uint32_t value = 0;
    std::memcpy(&value, data, size < 4 ? size : 4);
    log.push_back(Hex("pciw", offset, value));
    if (failPci) return 0;
    auto [it, added] = pci.try_emplace(bdf);
    // A device created by a write starts as all ones, unlike in SetPci32, so its unwritten bytes
    // still read as they did while it was absent.
    if (added) it->second.fill(0xFF);
    std::memcpy(it->second.data() + offset, data, size);
    return 1;
}

HaldenStatus FakeRegisterMachine::ReadMMIOStored(std::uint64_t base, std::uint32_t offset, void* destination,
                                                 std::uint32_t size) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (destination == nullptr || size == 0) return 2;
    ++registerAccesses;
    const std::uint64_t address = base + offset;
    log.push_back(Hex("mmior", address, 0));
    auto it = mmio.find(address);
    // The address must equal a map key exactly; an offset into the middle of a held register
    // fails.
    if (it == mmio.end() || failingMmio.count(address) != 0 || (size != 1 && size != 2 && size != 4))
        return 0;
    std::memcpy(destination, &it->second, size);
    return 1;
}

HaldenStatus FakeRegisterMachine::WriteMMIOStored(std::uint64_t base, std::uint32_t offset,
                                                  const void* source, std::uint32_t size) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (source == nullptr || size == 0) return 2;
    ++registerAccesses;
    const std::uint64_t address = base + offset;
    std::uint32_t value = 0;
    std::memcpy(&value, source, size < 4 ? size : 4);
    log.push_back(Hex("mmiow", address, value));
    auto it = mmio.find(address);
    if (it == mmio.end() || failingMmio.count(address) != 0 || (size != 1 && size != 2 && size != 4))
        return 0;
    // A narrow write keeps the upper bytes: writing the byte 0xAA over 0x11223344 leaves
    // 0x112233AA. Size 4 is handled apart because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t kept = size == 4 ? 0 : it->second & ~((1u << (8 * size)) - 1);
    it->second = kept | value;
    // Bit 31 starts a command. Word 0x80000105 calls pcode with 0x105 and the current data, stores
    // the reply in the data register and, with completion code 0, leaves 0x00000100 in the
    // interface register.
    if (address == kMchBar + kInterface && (value & 0x80000000u) != 0) {
        pcodeCommands.push_back(value);
        // The command is recorded, but bit 31 stays set and the data stays unchanged, so a polling
        // caller runs into its timeout.
        if (mailboxStuckBusy) return 1;
        mmio[kMchBar + kData] = pcode(value & 0x7FFFFFFF, mmio[kMchBar + kData]);
        it->second = (value & 0x7FFFFF00u) | (completionCode & 0xFF);
    }
    return 1;
}

HaldenStatus FakeRegisterMachine::GetBusClockFrequency(double* busClock, double* tsc) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Failed measurements count too.
    ++busClockMeasurements;
    if (busClockStatus != 1) return busClockStatus;
    *busClock = busClockMHz;
    *tsc = tscMHz;
    return 1;
}

// The subleaf is ignored, so each subleaf of a leaf gets the same registers.
HaldenStatus FakeRegisterMachine::ReadCPUID(std::uint32_t cpu, std::uint32_t leaf, std::uint32_t,
                                            std::uint32_t regs[4]) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ++registerAccesses;
    log.push_back(Hex("cpuid", leaf, cpu));
    auto it = cpuid.find({cpu, leaf});
    if (it == cpuid.end()) return 0;
    std::memcpy(regs, it->second.data(), 4 * sizeof(std::uint32_t));
    return 1;
}

HaldenStatus FakeRegisterMachine::IsTurboSupportEnabled(std::uint32_t, std::uint32_t* state) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (turboStatus != 1) return turboStatus;
    *state = turboState;
    return 1;
}

HaldenStatus FakeRegisterMachine::GetLogicalProcessorCount(std::uint32_t* count) {
    if (logicalCountStatus != 1) return logicalCountStatus;
    *count = logicalCount;
    return 1;
}

HaldenStatus FakeRegisterMachine::GetCurrentTimeInMilliSec(std::uint64_t* milliseconds) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (failTime) return 5;
    // The clock moves before it answers: with a step of 5, the first reading from 1000000 is
    // 1000005. A failed reading does not move it.
    nowMs += msPerTimeRead;
    *milliseconds = nowMs;
    return 1;
}

}  // namespace cputhermal_test
