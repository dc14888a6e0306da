/*
 * Answers register requests from the maps a test fills, with status 1 for success. A request that
 * passes its argument checks is counted and logged before the failure switches and maps are
 * consulted, so faulting accesses appear in the log too, while the setters leave no trace there.
 * Writes to the pcode mailbox's interface register or to the overclocking MSR run the test's
 * callbacks, whose replies land in the same maps for later reads. One simulated clock, nowMs,
 * drives time reads, sleeps, running counters and delayed mailbox commands, and a sleep takes no
 * real time.
 */
#include "testing/RegisterFake.h"

#include <cstdio>
#include <cstring>

namespace vorn::test {
namespace {

std::string Line(const char* what, std::uint64_t a, std::uint64_t b) {
    char text[96];
    std::snprintf(text, sizeof(text), "%s 0x%llx 0x%llx", what, static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b));
    return text;
}

constexpr std::uint32_t kInterface = 0x5DA4;
constexpr std::uint32_t kData = 0x5DA0;
// The same bit starts a command and, while it stays in the stored word, reads as busy.
constexpr std::uint32_t kRunBusy = 0x80000000u;
constexpr std::uint32_t kOcMailboxMsr = 0x150;

// Register values are held in 8 bytes, so this check must come before a copy out of one or a shift
// by its width.
bool validMmioSize(std::uint32_t size) {
    return size == 1 || size == 2 || size == 4 || size == 8;
}

}  // namespace

// A value set for one CPU keeps hiding the shared one, even when the shared one is set later.
void RegisterFake::SetMsr(std::uint32_t index, std::uint64_t value, std::uint32_t cpu) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (cpu == kAnyCpu)
        msr[index] = value;
    else
        msrOnCpu[{cpu, index}] = value;
}

void RegisterFake::SetPci(std::uint32_t bdf, std::uint32_t offset, std::uint64_t value, std::uint32_t bytes) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto [it, added] = pci.try_emplace(bdf);
    // A function first declared here starts as zeros, while one first touched by PCIWrite starts
    // as all ones.
    if (added) it->second.fill(0);
    // Not checked: the caller keeps bytes within 8 and offset + bytes within 256.
    std::memcpy(it->second.data() + offset, &value, bytes);
}

std::uint64_t RegisterFake::Pci(std::uint32_t bdf, std::uint32_t offset, std::uint32_t bytes) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The answer for an absent function, all ones in the width asked for: 2 bytes give 0xFFFF.
    // Eight bytes are handled apart because a shift by 64 is undefined.
    std::uint64_t value = bytes >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * bytes)) - 1;
    auto it = pci.find(bdf);
    if (it != pci.end()) {
        value = 0;
        std::memcpy(&value, it->second.data() + offset, bytes);
    }
    return value;
}

void RegisterFake::SetMmio(std::uint64_t address, std::uint64_t value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    mmio[address] = value;
}

std::uint64_t RegisterFake::Mmio(std::uint64_t address) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Throws std::out_of_range for an address never set, rather than passing off a 0 as its
    // content.
    return mmio.at(address);
}

void RegisterFake::AddPcodeMailbox(std::uint64_t base) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    mailboxBase = base;
    mmio[base + kInterface] = 0;
    mmio[base + kData] = 0;
}

std::size_t RegisterFake::Count(const std::string& prefix) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::size_t n = 0;
    // Matches only at the start of a line. "msrw 0x1" also counts "msrw 0x150 ...", so end the
    // prefix with a space to name one register.
    for (const std::string& line : log) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

void RegisterFake::Advance(std::uint64_t ms) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    nowMs += ms;
}

HaldenStatus RegisterFake::ReadMSR(std::uint32_t cpu, std::uint32_t index, std::uint32_t* high,
                                   std::uint32_t* low) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (high == nullptr || low == nullptr) return 4;
    if (index == 0 || index == 0xFFFF) return 2;  // the SDK refuses these before any request
    ++registerAccesses;
    log.push_back(Line("msrr", index, cpu));
    if (failingMsr.count(index) != 0) return faultStatus;
    // The CPU's own entry wins over the shared one. With neither, the read faults and leaves the
    // outputs untouched.
    auto it = msrOnCpu.find({cpu, index});
    const std::uint64_t* value = it != msrOnCpu.end() ? &it->second : nullptr;
    if (value == nullptr) {
        auto all = msr.find(index);
        if (all == msr.end()) return faultStatus;
        value = &all->second;
    }
    *high = static_cast<std::uint32_t>(*value >> 32);
    *low = static_cast<std::uint32_t>(*value);
    return 1;
}

HaldenStatus RegisterFake::WriteMSR(std::uint32_t cpu, std::uint32_t index, std::uint32_t high,
                                    std::uint32_t low) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (index == 0 || index == 0xFFFF) return 2;
    ++registerAccesses;
    log.push_back(Line("msrw", index, (std::uint64_t{high} << 32) | low));
    if (failingMsr.count(index) != 0) return faultStatus;
    if (index == kOcMailboxMsr && ocMailbox) {
        // The reply replaces the whole register: the command without bit 31 above, the callback's
        // answer below. A high dword of 0x80000001 answered with 0x20 leaves 0x0000000100000020.
        // The callback itself sees bit 31 still set, and the low dword written is dropped.
        msr[index] = (std::uint64_t{high & 0x7FFFFFFF} << 32) | ocMailbox(high);
        return 1;
    }
    // Writes where a read from this CPU would look, so without an entry of its own the new value
    // shows on other CPUs as well. A write never creates a register.
    auto it = msrOnCpu.find({cpu, index});
    std::uint64_t* value = it != msrOnCpu.end() ? &it->second : nullptr;
    if (value == nullptr) {
        auto all = msr.find(index);
        if (all == msr.end()) return faultStatus;
        value = &all->second;
    }
    *value = (std::uint64_t{high} << 32) | low;
    return 1;
}

HaldenStatus RegisterFake::PCIRead(std::uint32_t bdf, std::uint32_t offset, void* data, std::uint32_t size) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (data == nullptr) return 4;
    // The access must end within the 256 bytes: 4 bytes at 0xFC pass, at 0xFD they are refused,
    // neither counted nor logged.
    if (offset + size > 256) return 2;
    ++registerAccesses;
    log.push_back(Line("pcir", bdf, offset));
    if (failPci) return faultStatus;
    auto it = pci.find(bdf);
    if (it == pci.end())
        std::memset(data, 0xFF, size);
    else
        std::memcpy(data, it->second.data() + offset, size);
    return 1;
}

HaldenStatus RegisterFake::PCIWrite(std::uint32_t bdf, std::uint32_t offset, const void* data,
                                    std::uint32_t size) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (data == nullptr) return 4;
    if (offset + size > 256) return 2;
    ++registerAccesses;
    std::uint64_t value = 0;
    // Only the logged value is cut to 8 bytes; the copy into the configuration space below takes
    // the full size.
    std::memcpy(&value, data, size < 8 ? size : 8);
    log.push_back(Line("pciw", offset, value));
    if (failPci) return faultStatus;
    auto [it, added] = pci.try_emplace(bdf);
    if (added) it->second.fill(0xFF);
    std::memcpy(it->second.data() + offset, data, size);
    return 1;
}

HaldenStatus RegisterFake::ReadMMIOStored(std::uint64_t base, std::uint32_t offset, void* destination,
                                          std::uint32_t size) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (destination == nullptr || size == 0) return 2;
    ++registerAccesses;
    const std::uint64_t address = base + offset;
    log.push_back(Line("mmior", address, size));
    // A delayed command finishes inside the first interface read at or after its due time, before
    // the value is fetched, so that same read sees it done. Written at 1000 ms with a latency of
    // 5, it reads busy at 1004 and done at 1005. Until such a read the data register keeps its old
    // content.
    if (pendingCommandDoneMs_ && address == mailboxBase + kInterface && nowMs >= *pendingCommandDoneMs_) {
        pendingCommandDoneMs_.reset();
        finishPcodeCommand();
    }
    auto it = mmio.find(address);
    if (it == mmio.end() || failingMmio.count(address) != 0 || !validMmioSize(size)) return faultStatus;
    const auto running = mmioCountsPerMs.find(address);
    // The sum is made in 64 bits and cut by the copy: 0xFFFFFFF0 at 4 counts per ms and a clock of
    // 8 ms gives 0x100000010, which a 4-byte read returns as 0x10. The stored value does not
    // change.
    const std::uint64_t value = it->second + (running == mmioCountsPerMs.end() ? 0 : running->second * nowMs);
    std::memcpy(destination, &value, size);
    return 1;
}

HaldenStatus RegisterFake::ReadPCIBarDynamic(DynamicBarDescriptor descriptor, void* data,
                                             std::uint32_t size) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (data == nullptr || size == 0) return 2;
    ++registerAccesses;
    auto function = pci.find(descriptor.bdf);
    std::uint64_t bar = 0;
    // An absent function, or a BAR that would run past the 256 bytes, leaves bar at 0, which
    // faults below.
    if (function != pci.end() && descriptor.barOffset + 8 <= 256)
        std::memcpy(&bar, function->second.data() + descriptor.barOffset, 8);
    bar = plexa::barBase(descriptor.barKind, bar);
    const std::uint64_t address = bar + descriptor.offset;
    log.push_back(Line("bar", address, size));
    // failPci covers this path too, as the BAR comes from configuration space; failingMmio still
    // applies to the final address.
    if (bar == 0 || failPci) return faultStatus;
    auto it = mmio.find(address);
    if (it == mmio.end() || failingMmio.count(address) != 0 || !validMmioSize(size)) return faultStatus;
    const auto running = mmioCountsPerMs.find(address);
    const std::uint64_t value = it->second + (running == mmioCountsPerMs.end() ? 0 : running->second * nowMs);
    std::memcpy(data, &value, size);
    return 1;
}

HaldenStatus RegisterFake::WriteMMIOStored(std::uint64_t base, std::uint32_t offset, const void* source,
                                           std::uint32_t size) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (source == nullptr || size == 0) return 2;
    ++registerAccesses;
    const std::uint64_t address = base + offset;
    std::uint64_t value = 0;
    std::memcpy(&value, source, size < 8 ? size : 8);
    log.push_back(Line("mmiow", address, value));
    auto it = mmio.find(address);
    if (it == mmio.end() || failingMmio.count(address) != 0 || failingMmioWrites.count(address) != 0 ||
        !validMmioSize(size)) {
        return faultStatus;
    }
    // Keeps the bytes above the written width: 2 bytes of 0xBEEF over 0x11223344 give 0x1122BEEF.
    // Size 8 keeps nothing and must avoid the undefined shift by 64.
    const std::uint64_t kept = size == 8 ? 0 : it->second & ~((std::uint64_t{1} << (8 * size)) - 1);
    it->second = kept | value;
    if (mailboxBase != 0 && address == mailboxBase + kInterface && (value & kRunBusy) != 0) {
        // Recorded before the busy and latency cases, so a command that never finishes is still
        // listed.
        pcodeCommands.push_back(static_cast<std::uint32_t>(value));
        if (mailboxStuckBusy) return 1;
        if (mailboxLatencyMs != 0) {
            // A further command written before this one is finished replaces the due time.
            pendingCommandDoneMs_ = nowMs + mailboxLatencyMs;
            return 1;
        }
        finishPcodeCommand();
    }
    return 1;
}

// Runs with the lock held by its caller; the lock is recursive, so pcode may call the fake again
// on the same thread. The references stay valid if it adds registers, since std::map does not move
// its entries.
void RegisterFake::finishPcodeCommand() {
    std::uint64_t& interface = mmio[mailboxBase + kInterface];
    std::uint64_t& data = mmio[mailboxBase + kData];
    // Must come before the interface is rewritten, as the command is read from there.
    data = pcode ? pcode(static_cast<std::uint32_t>(interface) & ~kRunBusy, static_cast<std::uint32_t>(data))
                 : 0;
    // Clears the busy bit and puts the completion code in the low byte: 0x80000105 with code 0x10
    // becomes 0x00000110.
    interface = (interface & 0x7FFFFF00u) | (completionCode & 0xFF);
}

HaldenStatus RegisterFake::InitCPUUtility() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return initStatus;
}

HaldenStatus RegisterFake::GetBusClockFrequency(double* busClock, double* tsc) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Counted before the status check, so failed measurements count too.
    ++busClockMeasurements;
    if (busClockStatus != 1) return busClockStatus;
    *busClock = busClockMHz;
    *tsc = tscMHz;
    return 1;
}

HaldenStatus RegisterFake::GetLogicalProcessorCount(std::uint32_t* count) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (logicalCountStatus != 1) return logicalCountStatus;
    *count = logicalCount;
    return 1;
}

HaldenStatus RegisterFake::GetCurrentTimeInMilliSec(std::uint64_t* milliseconds) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // A failing clock neither moves nor uses up an entry of the hold lists.
    if (failTime) return 5;
    nowMs += msPerTimeRead;
    // Time held before is part of the answer, time held after shows only in later ones. From 100
    // with msPerTimeRead 1, 5 before and 20 after, the answer is 106 and the clock then stands at
    // 126. Reads past the end of a list are not held.
    if (timeReads < heldBeforeTimeReadMs.size()) nowMs += heldBeforeTimeReadMs[timeReads];
    *milliseconds = nowMs;
    if (timeReads < heldAfterTimeReadMs.size()) nowMs += heldAfterTimeReadMs[timeReads];
    ++timeReads;
    return 1;
}

void RegisterFake::SleepMilliSec(std::uint32_t milliseconds) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    nowMs += milliseconds;
}

// The subleaf is ignored: a leaf answers alike for all of them.
HaldenStatus RegisterFake::ReadCPUID(std::uint32_t cpu, std::uint32_t leaf, std::uint32_t,
                                     std::uint32_t regs[4]) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ++registerAccesses;
    log.push_back(Line("cpuid", leaf, cpu));
    auto it = cpuid.find({cpu, leaf});
    if (it == cpuid.end()) return faultStatus;
    std::memcpy(regs, it->second.data(), 4 * sizeof(std::uint32_t));
    return 1;
}

HaldenStatus RegisterFake::IsTurboSupportEnabled(std::uint32_t, std::uint32_t* state) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (turboStatus != 1) return turboStatus;
    *state = turboState;
    return 1;
}

HaldenStatus RegisterFake::PlexaInitialize() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Only a successful start counts as a user that needs a release.
    if (plexaStatus == 1) ++plexaUsers;
    return plexaStatus;
}

HaldenStatus RegisterFake::PlexaTerminate() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // A release without a start is refused, which keeps the count from going below 0.
    if (plexaUsers == 0) return 5;
    --plexaUsers;
    return 1;
}

}  // namespace vorn::test
