#pragma once
// The CPU controls agent over the simulated machine in process (the driver's dispatch in place of
// the device), with the topology library over it and the controls tests' configuration.
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "app/Clock.h"
#include "controls/CpuControlCfgReader.h"
#include "controls/CpuControlsAgent.h"
#include "controls/tests/ControlConfig.h"
#include "hardware/PlexaAccess.h"
#include "hardware/Topology.h"
#include "hardware/TopologyLibrary.h"
#include "platform/machine/MachineClock.h"
#include "platform/machine/MachineProfile.h"
#include "platform/machine/MachineTestAccess.h"
#include "platform/win/Handles.h"
#include "platform/win/Processors.h"
#include "sdk/topology/TopologySeams.h"
#include "testing/InProcessDriver.h"
#include "testing/TempFolder.h"

namespace vorn::test {

inline constexpr std::uint32_t kRigClockMod = 0x19A;
inline constexpr std::uint32_t kRigLimits = 0x610;

inline nlohmann::json cores(int count, int threads) {
    return {
        {"topology",
         {{"cores", nlohmann::json::array({{{"type", "big"}, {"threads", threads}, {"count", count}}})}}}};
}

// Runs the calling thread on one processor while it lives: the processor a request on "any"
// processor lands on.
struct RunOn {
    explicit RunOn(unsigned cpu) {
        const platform::LogicalCpu& where = platform::MachineProfile::current().cpu(cpu);
        const win::GROUP_AFFINITY affinity{
            std::uint64_t{1} << where.groupBit, static_cast<win::WORD>(where.group), {0, 0, 0}};
        bound = win::SetThreadGroupAffinity(win::GetCurrentThread(), &affinity, &previous) != 0;
    }
    ~RunOn() {
        if (bound) win::SetThreadGroupAffinity(win::GetCurrentThread(), &previous, nullptr);
    }
    RunOn(const RunOn&) = delete;
    RunOn& operator=(const RunOn&) = delete;
    win::GROUP_AFFINITY previous{};
    bool bound = false;
};

// The topology library over the device in place (no service to start); its use is given back at
// the end.
struct TopologyInPlace {
    TopologyInPlace() {
        TopologySetHardwareAccess({[] { return std::uint32_t{1}; }, [] { return std::uint32_t{1}; }});
    }
    ~TopologyInPlace() {
        boundTopologyLibrary()->LibTopologyTerminate();
        TopologySetHardwareAccess({});
    }
};

// A machine of `profile` with `changes`, and the agent over it.
struct AgentRig {
    explicit AgentRig(const nlohmann::json& changes, bool failLimits = false,
                      const char* profile = "pellor-s")
        : driver(useProfile(profile, changes), clock), topology(*boundTopologyLibrary()) {
        if (failLimits) driver.machine().testAccess().failMsr(kRigLimits, true);
        CpuControlSources sources;
        sources.access = &access;
        sources.config = &config;
        sources.topology = &topology;
        sources.clock = std::make_shared<ManualClock>(true);
        agent = std::make_unique<CpuControlsAgent>(sources);
        driver.machine().testAccess().failMsr(kRigLimits, false);
    }
    ~AgentRig() { agent.reset(); }

    platform::MachineTestAccess test() { return driver.machine().testAccess(); }
    std::int32_t processor(std::uint16_t n) const { return topology.getOsThreadForLogicalCore(0, n); }
    // The processors whose clock modulation is on.
    std::set<std::int32_t> modulated() {
        std::set<std::int32_t> on;
        for (unsigned cpu = 0; cpu < driver.machine().logicalCpuCount(); ++cpu) {
            if ((driver.machine().readMsr(cpu, kRigClockMod) >> 4) & 1)
                on.insert(static_cast<std::int32_t>(cpu));
        }
        return on;
    }

    StateFolder state;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(10'000'000'000);
    InProcessDriver driver;
    PlexaAccess access{telemetry::ProductionHardware()};
    TopologyInPlace topologyUse;
    Topology topology;
    CpuControlCfgReader config{controlConfig()};
    std::unique_ptr<CpuControlsAgent> agent;
};

}  // namespace vorn::test
