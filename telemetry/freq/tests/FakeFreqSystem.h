/*
 * Answers the library from public maps, queues and status fields that a test fills in, and records
 * writes, PCI reads and measurement requests for the test to inspect. A register read first runs
 * the beforeRequest hook and then goes through Lookup; register writes land in the same map, so
 * later reads see them. The members are plain data without a lock, so the test and the library
 * must use an object from one thread at a time.
 */
#pragma once
// A frequency-library system for tests: per-CPU registers, PCI and MMIO words, an optional FADT
// and a scripted non-turbo measurement, with counters of the calls that reach the hardware.
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "telemetry/freq/FreqSystem.h"

namespace freq_test {

class FakeFreqSystem : public freq::IFreqSystem {
  public:
    // The comma operator counts the user and then yields success. Each terminate counts down, so a
    // test can check that plexaUsers returns to 0 after a failed start.
    HaldenStatus PlexaInitialize() override { return ++plexaUsers, HALDEN_SUCCESS; }
    HaldenStatus PlexaTerminate() override { return --plexaUsers, HALDEN_SUCCESS; }
    HaldenStatus LibTopologyInit() override {
        // A failed start is not counted, because the library does not terminate a topology library
        // that never came up.
        if (topologyStatus == HALDEN_SUCCESS) ++topologyUsers;
        return topologyStatus;
    }
    HaldenStatus LibTopologyTerminate() override { return --topologyUsers, HALDEN_SUCCESS; }
    HaldenStatus GetLogicalProcessorCount(std::uint16_t* count) override {
        *count = logicalCount;
        return HALDEN_SUCCESS;
    }
    HaldenStatus InitCPUUtility() override { return cpuUtilityStatus; }
    HaldenStatus IsTurboSupportEnabled(std::uint32_t, std::uint32_t* state) override {
        ++hardwareCalls;
        *state = turboState;
        return HALDEN_SUCCESS;
    }
    HaldenStatus IsThrottleEnabled(std::uint32_t, std::uint32_t* onDemand,
                                   std::uint32_t* automatic) override {
        ++hardwareCalls;
        *onDemand = onDemandThrottle;
        *automatic = autoThrottle;
        return HALDEN_SUCCESS;
    }
    HaldenStatus GetBusClockFrequency(double* bus) override {
        *bus = busClock;
        return HALDEN_SUCCESS;
    }

    HaldenStatus ReadMSR(std::uint32_t cpu, std::uint32_t msr, std::uint64_t* value) override {
        ++hardwareCalls;
        // The hook runs before the lookup, so counters it moves are already visible to this read.
        if (beforeRequest) beforeRequest();
        return Lookup(cpu, msr, value);
    }
    // One request: both registers show one moment.
    HaldenStatus ReadMSRPair(std::uint32_t cpu, const std::uint32_t pair[2],
                             std::uint64_t values[2]) override {
        ++hardwareCalls;
        // Runs once for the pair, not once per register, so both values come from the same state
        // of the map.
        if (beforeRequest) beforeRequest();
        for (int k = 0; k < 2; ++k) {
            if (const HaldenStatus status = Lookup(cpu, pair[k], &values[k]); status != HALDEN_SUCCESS)
                return status;
        }
        return HALDEN_SUCCESS;
    }
    HaldenStatus WriteMSR(std::uint32_t cpu, std::uint32_t msr, std::uint64_t value) override {
        ++hardwareCalls;
        // A failing register neither records the write nor changes its stored value.
        if (failingMsrs.count(msr) != 0) return 0;
        writes.push_back({cpu, msr, value});
        // Stored under the exact CPU, so this CPU's later reads find it ahead of a kAnyCpu entry
        // for the same register.
        msrs[{cpu, msr}] = value;
        return HALDEN_SUCCESS;
    }
    HaldenStatus PCIRead(std::uint32_t bdf, std::uint32_t offset, void* data, std::uint32_t size) override {
        ++hardwareCalls;
        // Recorded before the lookup, so reads of absent words appear in the list too.
        pciReads.push_back({bdf, offset});
        auto it = pci.find({bdf, offset});
        if (it == pci.end()) return 0;
        std::uint64_t value = it->second;
        // Copies no more than the stored 8 bytes; for a larger size the rest of the caller's data
        // is left untouched.
        std::memcpy(data, &value, size <= 8 ? size : 8);
        return HALDEN_SUCCESS;
    }
    HaldenStatus ReadMMIO(std::uint64_t base, std::uint32_t offset, void* data, std::uint32_t size) override {
        ++hardwareCalls;
        // Keyed by the sum of base and offset, so a test enters absolute addresses.
        auto it = mmio.find(base + offset);
        if (it == mmio.end()) return 0;
        std::memcpy(data, &it->second, size <= 4 ? size : 4);
        return HALDEN_SUCCESS;
    }
    HaldenStatus GetACPITable(const char*, std::vector<std::uint8_t>* table) override {
        ++hardwareCalls;
        // The signature is ignored: every request gets this one table, or a failure when none is
        // set.
        if (!fadt) return HALDEN_FAILURE;
        *table = *fadt;
        return HALDEN_SUCCESS;
    }
    HaldenStatus CalcFreqNonTurbo(freq::NonTurboMeasurement* m) override {
        ++hardwareCalls;
        // Recorded as passed in, before the results are filled in.
        measured.push_back(*m);
        if (measurements.empty()) return 0;
        // The pair is copied, so it outlives the pop below. With A and B queued, the calls answer
        // A, B, B and so on, because the last entry is never removed.
        const auto [ticks, count] = measurements.size() > 1 ? measurements.front() : measurements.back();
        if (measurements.size() > 1) measurements.pop_front();
        m->ticks = ticks;
        m->count = count;
        return HALDEN_SUCCESS;
    }
    HaldenStatus BindThread(std::uint32_t cpu, freq::ThreadBinding* saved) override {
        boundCpu = cpu;
        saved->saved = true;
        return HALDEN_SUCCESS;
    }
    // Back to kAnyCpu, which here means not bound, so a test can tell that the library released
    // its binding.
    void RestoreThread(const freq::ThreadBinding&) override { boundCpu = kAnyCpu; }

    HaldenStatus Lookup(std::uint32_t cpu, std::uint32_t msr, std::uint64_t* value) const {
        // The failing set comes first and overrides any stored value. After it the CPU's own entry
        // is tried, then the shared one: {kAnyCpu, 0xCE} answers for every CPU except one that has
        // its own 0xCE entry.
        if (failingMsrs.count(msr) != 0) return 0;
        auto it = msrs.find({cpu, msr});
        if (it == msrs.end()) it = msrs.find({kAnyCpu, msr});
        if (it == msrs.end()) return 0;
        *value = it->second;
        return HALDEN_SUCCESS;
    }

    // Readings of the non-turbo measurement in MHz: {ticks, count} with count / ticks x 3.579545 =
    // mhz exactly (ticks = 3579545 / 5).
    void QueueMhz(std::uint32_t mhz) { measurements.push_back({715909, mhz * 200000u}); }

    struct Write {
        std::uint32_t cpu, msr;
        std::uint64_t value;
    };
    static constexpr std::uint32_t kAnyCpu = 0xFFFFFFFF;

    std::uint16_t logicalCount = 4;
    HaldenStatus topologyStatus = HALDEN_SUCCESS;
    HaldenStatus cpuUtilityStatus = HALDEN_SUCCESS;
    std::uint32_t turboState = 2, onDemandThrottle = 3, autoThrottle = 3;
    double busClock = 100.0;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> msrs;  // {cpu or kAnyCpu, msr}
    std::set<std::uint32_t> failingMsrs;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> pci;  // {bdf, offset}
    std::map<std::uint64_t, std::uint32_t> mmio;
    std::optional<std::vector<std::uint8_t>> fadt;
    // QueueMhz(2400) adds {715909, 480000000}, and 480000000 / 715909 x 3.579545 gives 2400. The
    // 32-bit count wraps from 21475 MHz upwards.
    std::deque<std::pair<std::uint32_t, std::uint32_t>> measurements;  // the last one repeats
    std::vector<freq::NonTurboMeasurement> measured;
    std::vector<Write> writes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pciReads;
    std::uint32_t boundCpu = kAnyCpu;
    // Runs before each request that reads registers: a test moves its counters there.
    std::function<void()> beforeRequest;
    // hardwareCalls also counts failing calls, but not the library start and stop calls, the
    // processor count, the bus clock or the thread binding.
    int plexaUsers = 0, topologyUsers = 0, hardwareCalls = 0;
};

}  // namespace freq_test
