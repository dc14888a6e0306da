// A small, deterministic machine under the driver for unit tests: a few processors with declared
// MSRs, PCI functions behind 0xCF8/0xCFC, the HAL and an ECAM window, sparse physical memory, a
// power-management timer and a counter MSR running from an injectable clock.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "driver/DriverPlatform.h"
#include "driver/tests/TestKernelServices.h"

namespace plexa::drv::test {

// Tests set the public fields to describe the machine, run driver code, then read the observation
// fields back. Nothing here consults real time: the clock moves through stallMicroseconds,
// advanceNs or a direct write to clockUs, which keeps timer results repeatable. No member takes a
// lock, so callers on several threads need their own ordering.
class FakePlatform : public TestKernelServices {
  public:
    FakePlatform();

    // Machine description.
    std::uint32_t cpus = 4;
    std::string vendor = "GenuineQuorl";
    bool sdevTable = false;
    // Drives both the flag in the FADT and the width of the timer port, so the table and the timer
    // stay in agreement.
    bool fadtTimer32 = false;
    // The 256 MiB from here go to pci before memory is looked at, so bytes declared inside the
    // window are hidden.
    std::uint64_t ecamBase = 0xE0000000;
    std::uint16_t pmTimerPort = 0x1808;
    // This index is answered from the clock before msrs is searched, so an entry for it in the map
    // has no effect.
    std::uint32_t counterMsr = 0xC1;  // counts at counterMhz while running
    double counterMhz = 2400.0;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> msrs;  // (cpu, index)
    // Ports and HAL calls reach the first 256 bytes of a function; the rest is visible only
    // through ECAM.
    std::map<std::uint32_t, std::array<std::uint8_t, 4096>> pci;            // bus << 8 | dev << 3 | fn
    std::map<std::uint64_t, std::uint8_t> memory;                           // declared physical bytes

    // Observations.
    std::uint32_t current = 0;  // the calling thread's processor
    int binds = 0, restores = 0, wbinvds = 0, invds = 0, smis = 0;
    int burstsBegun = 0, burstsEnded = 0;
    // A value of 0 marks a read made outside a beginRegisterBurst/endRegisterBurst pair.
    std::vector<int> readsInBurst;  // per MSR read: the bursts open around it
    std::uint32_t lastHaltUs = 0, lastMwaitUs = 0;
    std::vector<std::string> printed;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> portWrites;
    double clockUs = 1000.0;

    // Fields are not masked: a device above 31 or a function above 7 would spill into its
    // neighbour and name another function.
    static std::uint32_t pciKey(std::uint32_t bus, std::uint32_t dev, std::uint32_t fn) {
        return bus << 8 | dev << 3 | fn;
    }
    void addPciFunction(std::uint32_t bus, std::uint32_t dev, std::uint32_t fn, std::uint32_t id);
    void setConfig32(std::uint32_t bus, std::uint32_t dev, std::uint32_t fn, std::uint32_t off,
                     std::uint32_t v);
    // One map entry per byte, so large regions are costly; declaring a range again resets its
    // contents to fill.
    void declareMemory(std::uint64_t base, std::size_t size, std::uint8_t fill = 0);

    // DriverPlatform
    std::uint32_t activeProcessorCount() override { return cpus; }
    AffinityToken bindThreadToProcessor(std::uint32_t index) override;
    void restoreAffinity(const AffinityToken& previous) override;
    std::uint32_t currentProcessor() override { return current; }
    CpuidRegs cpuid(std::uint32_t leaf, std::uint32_t subleaf) override;
    std::uint64_t readMsr(std::uint32_t index) override;
    void beginRegisterBurst() override { ++burstsBegun; }
    void endRegisterBurst() override { ++burstsEnded; }
    void writeMsr(std::uint32_t index, std::uint64_t value) override;
    std::uint64_t readControlRegister(unsigned n) override { return 0x80050033u + n; }
    void writeControlRegister(unsigned, std::uint64_t) override {}
    // Bits above 32 are set, so a caller that truncates the register to 32 bits gets a visibly
    // different value.
    std::uint64_t readDebugRegister(unsigned n) override { return 0xFFFF0FF0ull + n + 0x1234500000000ull; }
    void storeGdtr(std::uint8_t out[10]) override;
    std::uint16_t storeLdtr() override { return 0x28; }
    std::uint32_t storeMachineStatusWord() override { return 0x80050033u; }
    std::uint32_t loadAccessRights(std::uint16_t) override { return 0; }
    // Only the requested limit is noted; the clock does not advance, and mwait behaves the same
    // way.
    void halt(std::uint32_t maxWaitUs) override { lastHaltUs = maxWaitUs; }
    void invalidateTlbEntry(std::uint64_t) override {}
    void writeBackInvalidateCaches() override { ++wbinvds; }
    void monitor(std::uint64_t, std::uint32_t, std::uint32_t) override {}
    void mwait(std::uint32_t, std::uint32_t, std::uint32_t maxWaitUs) override { lastMwaitUs = maxWaitUs; }
    std::uint32_t portIn(std::uint16_t port, unsigned width) override;
    void portOut(std::uint16_t port, unsigned width, std::uint32_t value) override;
    SmiResult generateSmi(std::uint16_t port, std::uint64_t rax, std::uint64_t rbx) override;
    bool disableInterrupts() override { return true; }
    void restoreInterrupts(bool) override {}
    std::uint32_t halGetBusData(std::uint32_t bus, std::uint32_t slot, void* buffer, std::uint32_t offset,
                                std::uint32_t length) override;
    std::uint32_t halSetBusData(std::uint32_t bus, std::uint32_t slot, const void* buffer,
                                std::uint32_t offset, std::uint32_t length) override;
    std::unique_ptr<IoMapping> mapIoSpace(std::uint64_t physical, std::size_t size, CacheType cache) override;
    // Stalling advances the shared clock, so the timer port and the counter MSR move along with
    // it.
    void stallMicroseconds(std::uint32_t us) override { clockUs += us; }
    std::uint32_t firmwareTable(std::uint32_t provider, std::uint32_t signature, void* buffer,
                                std::uint32_t capacity) override;
    // The view is copied into an owned string, so the caller's buffer may be reused afterwards.
    void debugPrint(std::string_view text) override { printed.emplace_back(text); }

    // Physical space as the mappings see it; undeclared bytes fault.
    std::uint8_t physRead(std::uint64_t address);
    void physWrite(std::uint64_t address, std::uint8_t v);

  protected:
    std::optional<std::uint64_t> reserveRam(std::uint64_t size, std::uint64_t highestAddress) override {
        const std::uint64_t a = nextRam_;
        // The size test comes first so that the subtraction cannot wrap. The block's last byte may
        // equal highestAddress but not pass it, and 64 MiB is the ceiling.
        if (size > highestAddress || a > highestAddress - size + 1 || size > (64u << 20)) return std::nullopt;
        declareMemory(a, size);
        // Rounds up to whole 4 KiB pages, so the next block starts page-aligned: a size of 0x1800
        // advances by 0x2000.
        nextRam_ += (size + 0xFFF) & ~std::uint64_t{0xFFF};
        return a;
    }
    // Released memory stays declared and its addresses are not handed out again, so a late access
    // does not fault here.
    void releaseRam(std::uint64_t) override {}
    void advanceNs(std::int64_t ns) override { clockUs += static_cast<double>(ns) / 1000.0; }
    std::int64_t nowNs() override { return static_cast<std::int64_t>(clockUs * 1000.0); }

  private:
    std::uint64_t nextRam_ = 0x7000000000;  // contiguous memory, away from what the tests declare
    std::uint32_t cf8_ = 0;
    // Starts at 0 while clockUs starts at 1000, so a counter never written already reads 2,400,000
    // at the default rate.
    double counterStartUs_ = 0;
    std::uint64_t counterBase_ = 0;
};

}  // namespace plexa::drv::test
