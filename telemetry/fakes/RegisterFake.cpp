/*
 * Answers the IHardwareAccess calls from in-memory maps that a test seeds through the setters. A
 * register access takes the recursive lock, checks its arguments where it has such checks, adds a
 * line to the log, and then consults the failure switches and the map. Refused accesses are
 * therefore still counted, while calls with bad arguments leave no trace. Status 1 means done, 5 a
 * register that is not held or is set to fail, and 2 and 4 bad arguments.
 */
#include "telemetry/fakes/RegisterFake.h"

#include <cstdio>
#include <cstring>

namespace telemetry_test {
namespace {

// Both numbers are printed in hex without padding, so Line("msr", 2, 0x198) gives "msr 0x2 0x198";
// prefixes given to Count must be written the same way.
std::string Line(const char* what, std::uint64_t a, std::uint64_t b) {
    char text[96];
    std::snprintf(text, sizeof(text), "%s 0x%llx 0x%llx", what, static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b));
    return text;
}

constexpr std::uint32_t kInterface = 0x5DA4;
constexpr std::uint32_t kData = 0x5DA0;
constexpr std::uint32_t kRunBusy = 0x80000000u;

}  // namespace

// The first call for a function creates its 256 bytes as zeros, so bytes never set then read 0.
// Nothing checks the range: `bytes` must be at most 8 and `offset` + `bytes` at most 256.
void RegisterFake::SetPci(std::uint32_t bdf, std::uint32_t offset, std::uint64_t value, std::uint32_t bytes) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto [it, added] = pci_.try_emplace(bdf);
    if (added) it->second.fill(0);
    std::memcpy(it->second.data() + offset, &value, bytes);
}

// Reads without logging. An absent function gives all 64 bits set whatever `bytes` is; a present
// one is zero-extended.
std::uint64_t RegisterFake::Pci(std::uint32_t bdf, std::uint32_t offset, std::uint32_t bytes) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::uint64_t value = ~std::uint64_t{0};
    auto it = pci_.find(bdf);
    if (it != pci_.end()) {
        value = 0;
        std::memcpy(&value, it->second.data() + offset, bytes);
    }
    return value;
}

std::size_t RegisterFake::Count(const std::string& prefix) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::size_t n = 0;
    // A match at position 0 is a starts-with test: "msr" also counts the "msrw" lines, "msr " with
    // a space only the reads.
    for (const std::string& line : log) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

HaldenStatus RegisterFake::ReadMSR(std::uint32_t cpu, std::uint32_t index, std::uint32_t* high,
                                   std::uint32_t* low) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    log.push_back(Line("msr", cpu, index));
    if (failingMsr.count(index) != 0) return 5;
    auto it = msr_.find({cpu, index});
    // A value set for this CPU wins over the one shared under kAnyCpu.
    if (it == msr_.end()) it = msr_.find({kAnyCpu, index});
    if (it == msr_.end()) return 5;
    *high = static_cast<std::uint32_t>(it->second >> 32);
    *low = static_cast<std::uint32_t>(it->second);
    return 1;
}

HaldenStatus RegisterFake::WriteMSR(std::uint32_t cpu, std::uint32_t index, std::uint32_t high,
                                    std::uint32_t low) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    log.push_back(Line("msrw", cpu, index));
    auto it = msr_.find({cpu, index});
    // Without an entry of its own the CPU writes the shared one, which changes the value for the
    // other CPUs that rely on it.
    if (it == msr_.end()) it = msr_.find({kAnyCpu, index});
    if (it == msr_.end() || failingMsr.count(index) != 0) return 5;
    it->second = std::uint64_t{high} << 32 | low;
    return 1;
}

HaldenStatus RegisterFake::PCIRead(std::uint32_t bdf, std::uint32_t offset, void* data, std::uint32_t size) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (data == nullptr) return 4;
    if (offset + size > 256) return 2;
    log.push_back(Line("pcir", bdf, offset));
    if (failPci) return 5;
    auto it = pci_.find(bdf);
    if (it == pci_.end())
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
    std::uint64_t value = 0;
    std::memcpy(&value, data, size < 8 ? size : 8);
    // Unlike "pcir", this line holds the offset and the first eight bytes of data, not the
    // function.
    log.push_back(Line("pciw", offset, value));
    if (failPci) return 5;
    auto [it, added] = pci_.try_emplace(bdf);
    // Ones, not the zeros of SetPci: the bytes around the written ones go on reading as they did
    // while the function was absent.
    if (added) it->second.fill(0xFF);
    std::memcpy(it->second.data() + offset, data, size);
    return 1;
}

HaldenStatus RegisterFake::ReadMMIOStored(std::uint64_t base, std::uint32_t offset, void* destination,
                                          std::uint32_t size) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (destination == nullptr || size == 0 || size > 8) return 2;
    const std::uint64_t address = base + offset;
    log.push_back(Line("mmior", address, size));
    // Only the exact address set matches; an access into the middle of a wider register fails with
    // 5.
    auto it = mmio_.find(address);
    if (it == mmio_.end() || failingMmio.count(address) != 0) return 5;
    std::memcpy(destination, &it->second, size);
    return 1;
}

HaldenStatus RegisterFake::WriteMMIOStored(std::uint64_t base, std::uint32_t offset, const void* source,
                                           std::uint32_t size) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (source == nullptr || size == 0 || size > 8) return 2;
    const std::uint64_t address = base + offset;
    std::uint64_t value = 0;
    std::memcpy(&value, source, size);
    log.push_back(Line("mmiow", address, value));
    auto it = mmio_.find(address);
    if (it == mmio_.end() || failingMmio.count(address) != 0) return 5;
    // A narrow write replaces the whole stored value and leaves its upper bytes zero.
    it->second = value;
    if (mailboxBase != 0 && address == mailboxBase + kInterface && (value & kRunBusy) != 0 &&
        !mailboxStuckBusy) {
        // The handler runs under the lock, which is recursive so that it may call back into the
        // fake on this thread.
        mmio_[mailboxBase + kData] = pcode(static_cast<std::uint32_t>(value));
        // Clears the busy bit and puts the completion code in the low byte: 0x80000105 with code 0
        // reads back as 0x100.
        it->second = (value & 0x7FFFFF00u) | (completionCode & 0xFF);
    }
    return 1;
}

HaldenStatus RegisterFake::GetCurrentTimeInMilliSec(std::uint64_t* milliseconds) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (failTime) return 5;
    *milliseconds = nowMs;
    return 1;
}

void RegisterFake::SleepMilliSec(std::uint32_t milliseconds) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Returns at once, so code that waits with a timeout runs through it without real delay.
    nowMs += milliseconds;
}

}  // namespace telemetry_test
