#pragma once
// A P-state system for tests of the P-state library and its users: registers, a performance-state report and
// a power-scheme store kept in memory, with counters of the calls that matter.
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "telemetry/pstate/PStateSystem.h"

namespace pstate_test {

class FakePStateSystem : public pstate::IPStateSystem {
  public:
    HaldenStatus PlexaInitialize() override {
        ++plexaInitialized;
        return plexaInitStatus;
    }
    HaldenStatus PlexaTerminate() override {
        ++plexaTerminated;
        return HALDEN_SUCCESS;
    }
    HaldenStatus ReadMSR(std::uint32_t cpu, std::uint32_t msr, std::uint64_t* value) override {
        ++msrReads;
        if (failingMsrs.count(msr) != 0) return 0;
        auto it = msrs.find(msr);
        if (it == msrs.end()) return 0;  // undeclared: the driver refuses
        (void)cpu;
        *value = it->second;
        return HALDEN_SUCCESS;
    }
    HaldenStatus ReadCPUID(std::uint32_t, std::uint32_t leaf, std::uint32_t, std::uint32_t regs[4]) override {
        regs[0] = leaf == 6 ? cpuid6Eax : 0;
        regs[1] = regs[2] = regs[3] = 0;
        return HALDEN_SUCCESS;
    }
    HaldenStatus GetBusClockFrequency(double* bus) override {
        ++busClockMeasurements;
        *bus = busClock;
        return HALDEN_SUCCESS;
    }
    HaldenStatus osGetPStates(PStateEntry* table, std::uint32_t* count) override {
        if (report.empty()) return HALDEN_NOT_SUPPORTED;
        // The report may list more states than fit the OS layer's table; the layer stops there.
        std::uint32_t n = 0;
        for (; n < report.size() && n < OS_PSTATE_TABLE_SIZE; ++n) table[n] = report[n];
        *count = n;
        return HALDEN_SUCCESS;
    }
    HaldenStatus osGetCurrentPState(std::uint32_t* index, std::uint32_t count, const PStateEntry*) override {
        lastCurrentCount = count;
        *index = currentIndex;
        return currentStatus;
    }
    HaldenStatus osSetPState(const PStateEntry* entry) override {
        setPercentages.push_back(entry->percentage);
        return HALDEN_SUCCESS;
    }
    HaldenStatus osInitializePowerScheme() override {
        ++saves;
        return saveStatus;
    }
    HaldenStatus osRestorePowerScheme() override {
        ++restores;
        return HALDEN_SUCCESS;
    }

    HaldenStatus plexaInitStatus = HALDEN_SUCCESS;
    HaldenStatus saveStatus = HALDEN_SUCCESS;
    HaldenStatus currentStatus = HALDEN_SUCCESS;
    std::uint32_t currentIndex = 0;
    std::uint32_t lastCurrentCount = 0;
    std::map<std::uint32_t, std::uint64_t> msrs;
    std::set<std::uint32_t> failingMsrs;
    std::uint32_t cpuid6Eax = 0x2;  // turbo available
    double busClock = 100.0;
    std::vector<PStateEntry> report;
    std::vector<std::uint32_t> setPercentages;
    int plexaInitialized = 0, plexaTerminated = 0, saves = 0, restores = 0, busClockMeasurements = 0,
        msrReads = 0;
};

}  // namespace pstate_test
