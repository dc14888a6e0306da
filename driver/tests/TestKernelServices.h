// The kernel services of the test platforms: pool lock, contiguous memory, memory-target
// mappings, DPCs, IRQL, waits and time. Mappings and DPCs are bookkeeping the tests can read;
// a thread wait at raised IRQL is counted (a real system would stop), never allowed silently.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "driver/DriverPlatform.h"

namespace plexa::drv::test {

// Each resource handed out is entered in a public container and removed by its matching release,
// so whatever remains there after a driver stops was not given back. The fail flags make single
// steps fail, which lets a test check how the driver unwinds the steps before. Derived platforms
// supply the RAM and the clock.
class TestKernelServices : public DriverPlatform {
  public:
    // Observations and forced failures.
    int waitsAtRaisedIrql = 0;
    std::uint8_t irql = 0;
    int raises = 0;
    std::uint64_t delayedMs = 0;
    bool failFastMutex = false;
    bool failPoolPage = false;
    bool failDpcs = false;
    bool notRam = false;  // every range answers "not RAM"
    bool failKernelView = false, failMdl = false, failUserMapping = false, raiseOnUserMapping = false;
    std::map<std::uint64_t, std::uint64_t> kernelViews;  // address -> size
    std::set<std::uint64_t> mdls, userMappings, contiguous;
    std::set<std::uint32_t> queuedDpcs;
    bool dpcsCreated = false;

    std::unique_ptr<PlatformLock> createFastMutex() override {
        if (failFastMutex) return nullptr;
        struct Lock final : PlatformLock {
            std::mutex m;
            void acquire() override { m.lock(); }
            void release() override { m.unlock(); }
        };
        return std::make_unique<Lock>();
    }

    ContiguousBlock allocateContiguous(std::uint64_t size, std::uint64_t highestAddress) override {
        // Only the physical address is recorded; the system address is that plus kSystemBase, and
        // freeContiguous subtracts the base again to find the entry.
        const auto a = reserveRam(size, highestAddress);
        if (!a) return {};
        contiguous.insert(*a);
        return {kSystemBase + *a, *a};
    }
    void freeContiguous(std::uint64_t systemAddress) override {
        // erase reports whether the address was known, so RAM is released once and an unknown or
        // repeated address does nothing.
        if (contiguous.erase(systemAddress - kSystemBase)) releaseRam(systemAddress - kSystemBase);
    }
    ContiguousBlock allocatePoolPage() override {
        if (failPoolPage) return {};
        // Goes through allocateContiguous, so pool pages are tracked in the same set.
        return allocateContiguous(4096, ~std::uint64_t{0});
    }
    void freePoolPage(std::uint64_t systemAddress) override { freeContiguous(systemAddress); }

    bool physicalRangeIsRam(std::uint64_t, std::uint64_t) override { return !notRam; }
    std::uint64_t mapKernelView(std::uint64_t physical, std::uint64_t size, CacheType) override {
        if (failKernelView || size == 0) return 0;
        // The serial number gives every view its own address, even for the same physical range,
        // and starts at 1 so that views stay apart from the contiguous block at that range. On a
        // fresh object the first view of 0x1000 is 0xFFFF810000001000.
        const std::uint64_t a = kSystemBase + physical + (++serial_ << 40);
        kernelViews[a] = size;
        return a;
    }
    void unmapKernelView(std::uint64_t kernelAddress, std::uint64_t) override {
        kernelViews.erase(kernelAddress);
    }
    std::uint64_t allocateMdl(std::uint64_t kernelAddress, std::uint64_t) override {
        // An MDL needs a live kernel view that starts at exactly this address, and a user mapping
        // below needs a live MDL, so a step taken out of order fails.
        if (failMdl || !kernelViews.count(kernelAddress)) return 0;
        const std::uint64_t m = 0xFFFF900000000000ull + (++serial_ << 12);
        mdls.insert(m);
        return m;
    }
    void freeMdl(std::uint64_t mdl) override { mdls.erase(mdl); }
    std::uint64_t mapLockedPagesToCaller(std::uint64_t mdl, CacheType) override {
        // The mapping can fail in two ways, by an exception or by returning 0, and the driver has
        // to clean up after either.
        if (raiseOnUserMapping) throw HardwareFault{kStatusAccessViolation};
        if (failUserMapping || !mdls.count(mdl)) return 0;
        const std::uint64_t u = 0x3E0000000000ull + (++serial_ << 32);
        userMappings.insert(u);
        return u;
    }
    void unmapLockedPagesFromCaller(std::uint64_t userAddress, std::uint64_t) override {
        userMappings.erase(userAddress);
    }

    bool createProcessorDpcs(std::uint32_t) override {
        dpcsCreated = !failDpcs;
        return dpcsCreated;
    }
    void freeProcessorDpcs() override {
        dpcsCreated = false;
        queuedDpcs.clear();
    }
    // False means the processor's DPC is already queued. Entries stay queued here until
    // freeProcessorDpcs clears them.
    bool queueProcessorDpc(std::uint32_t index) override { return queuedDpcs.insert(index).second; }

    std::uint8_t raiseIrqlToDispatch() override {
        ++raises;
        const std::uint8_t old = irql;
        // 2 is DISPATCH_LEVEL, the level from which a thread may no longer wait.
        irql = 2;
        return old;
    }
    void lowerIrql(std::uint8_t previous) override { irql = previous; }
    void delayMilliseconds(std::uint32_t ms) override {
        if (irql >= 2) ++waitsAtRaisedIrql;
        delayedMs += ms;
        // Widened before multiplying: 5000 ms is 5,000,000,000 ns, more than 32 bits hold.
        advanceNs(std::int64_t{ms} * 1'000'000);
    }
    // Each reading moves time on by a microsecond, so a poll loop meets its limit.
    std::uint64_t systemTime100ns() override {
        advanceNs(1000);
        // Nanoseconds to units of 100 ns, so each reading is at least 10 above the last unless the
        // clock is set back.
        return static_cast<std::uint64_t>(nowNs() / 100);
    }

  protected:
    static constexpr std::uint64_t kSystemBase = 0xFFFF800000000000ull;
    // RAM for contiguous memory: an address below the limit, or none.
    virtual std::optional<std::uint64_t> reserveRam(std::uint64_t size, std::uint64_t highestAddress) = 0;
    virtual void releaseRam(std::uint64_t address) = 0;
    virtual void advanceNs(std::int64_t ns) = 0;
    virtual std::int64_t nowNs() = 0;

  private:
    std::uint64_t serial_ = 0;
};

}  // namespace plexa::drv::test
