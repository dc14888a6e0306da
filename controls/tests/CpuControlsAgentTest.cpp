// The CPU controls agent over the simulated machine in process (the driver's dispatch in place of
// the device) with four two-thread cores and eight single-thread cores: which processors a request
// reaches, its answers and refusals (which write nothing), and the order of a reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "app/Clock.h"
#include "controls/CpuControlCfgReader.h"
#include "controls/CpuControlsAgent.h"
#include "controls/cpu/CpuControlPmax.h"
#include "controls/tests/AgentRig.h"
#include "controls/tests/ControlConfig.h"
#include "hardware/PlexaAccess.h"
#include "hardware/Topology.h"
#include "hardware/TopologyLibrary.h"
#include "platform/machine/MachineClock.h"
#include "platform/machine/MachineProfile.h"
#include "platform/machine/MachineTestAccess.h"
#include "sdk/topology/TopologySeams.h"
#include "testing/InProcessDriver.h"
#include "testing/ShippedProfiles.h"
#include "testing/TempFolder.h"

namespace vorn::controls_agent_test {
namespace {

using nlohmann::json;

constexpr std::uint32_t kClockMod = 0x19A;
constexpr std::uint32_t kMisc = 0x1A0;
constexpr std::uint32_t kLimits = 0x610;
constexpr const char* kAccepted = "Input Json so far successful, from CpuControlsAgent";

using test::AgentRig;
using test::cores;
using test::RunOn;

json entry(const char* control, json elements) {
    return {{"control", control}, {"set_level", std::move(elements)}};
}

TEST(CpuControlsAgentTest, CoreNamesReachTheThreadsOfTheirCore) {
    const struct {
        int cores, threads;
        std::vector<std::uint16_t> core5;
    } layouts[] = {{4, 2, {4, 5}}, {8, 1, {5}}};
    for (const auto& layout : layouts) {
        AgentRig rig(cores(layout.cores, layout.threads));
        ASSERT_EQ(rig.agent->logicalProcessorCount(), 8);
        EXPECT_EQ(rig.agent->getCoreThreads(5), layout.core5);

        // Every element sets the core it names.
        const json request = json::array({entry(
            "cpu_od_clk_mod", {{{"test", "core_5"}, {"level", 50}}, {{"test", "core_1"}, {"level", 50}}})});
        EXPECT_EQ(rig.agent->setCpuControls(request)["CommandStatus"]["Message"], kAccepted);
        std::set<std::int32_t> expected;
        for (const std::uint16_t n : layout.core5) expected.insert(rig.processor(n));
        for (const std::uint16_t n : rig.agent->getCoreThreads(1)) expected.insert(rig.processor(n));
        EXPECT_EQ(rig.modulated(), expected) << layout.cores << "x" << layout.threads;

        // Turbo: every processor whatever the core named; no element means level 0.
        rig.test().recordMsrWrites(true);
        EXPECT_EQ(rig.agent->setCpuControls(
                      json::array({entry("cpu_turbo", {{{"test", "core_3"}, {"level", 1}}})})),
                  json({{"CommandStatus", {{"Message", kAccepted}, {"Status", 0}}}}));
        EXPECT_EQ(rig.test().msrWrites().size(), 8u);
        EXPECT_EQ((rig.driver.machine().readMsr(0, kMisc) >> 38) & 1, 1u);
        rig.test().recordMsrWrites(true);
        EXPECT_EQ(rig.agent->setCpuControls(
                      json::array({entry("cpu_turbo", json::array())}))["CommandStatus"]["Status"],
                  0);
        EXPECT_EQ(rig.test().msrWrites().size(), 8u);
        EXPECT_EQ((rig.driver.machine().readMsr(0, kMisc) >> 38) & 1, 0u);
    }
}

TEST(CpuControlsAgentTest, RefusalsAnswerTheirReasonAndWriteNothing) {
    AgentRig rig(cores(4, 2));
    const struct {
        json request;
        const char* reason;
    } cases[] = {
        {json::array({entry("cpu_od_clk_mod", {{{"test", "core_9"}, {"level", 50}}})}), "Wrong Core Name"},
        {json::array({entry("cpu_turbo", {{{"test", "core_8"}, {"level", 1}}})}), "Wrong Core Name"},
        {json::array({entry("cpu_od_clk_mod", {{{"test", "core"}, {"level", 50}}})}), "Wrong Core Name"},
        {json::array({entry("cpu_od_clk_mod", {{{"test", "core_x"}, {"level", 50}}})}), "Wrong Core Name"},
        {json::array({entry("cpu_od_clk_mod", {{{"test", "core_-1"}, {"level", 50}}})}), "Wrong Core Name"},
        {json::array({entry("cpu_od_clk_mod", {{{"test", "core_2abc"}, {"level", 50}}})}), "Wrong Core Name"},
        {json::array({entry("cpu_turbo", {{{"test", "core_1.5"}, {"level", 1}}})}), "Wrong Core Name"},
        {json::array({entry("cpu_turbo", {{{"test", " core_1"}, {"level", 1}}})}), "Wrong Core Name"},
        {json::array({entry("cpu_od_clk_mod", {{{"test", "cpu_1"}, {"level", 50}}})}), "Wrong Core Name"},
        {json::array({entry("cpu_od_clk_mod", {{{"test", "core_2"}, {"level", 51}}})}),
         "Level 51 refused: \"cpu_od_clk_mod\" takes 0 to 93.75 in steps of 6.25"},
        {json::array({entry("cpu_od_clk_mod", {{{"test", "core_2"}, {"level", "50"}}})}),
         "Level \"50\" refused: \"cpu_od_clk_mod\" takes 0 to 93.75 in steps of 6.25"},
        {json::array({entry("cpu_package", {{{"test", "cpu_msr_pl1_pow"}, {"level", 25}}})}),
         "Level 25 refused: \"cpu_msr_pl1_pow\" takes 10 to 19.75 in steps of 0.25"},
        {json::array({entry("cpu_package", {{{"test", "cpu_msr_pl2_pow"}, {"level", 1e12}}})}),
         "Level 1000000000000.0 refused: \"cpu_msr_pl2_pow\" takes 50 to 100 in steps of 10"},
        {json::array({entry("cpu_package", {{{"test", "cpu_mmio_pl1_pow"}, {"level", 15.5}}})}),
         "Level 15.5 refused: \"cpu_mmio_pl1_pow\" takes 10 to 19 in steps of 1"},
        {json::array({entry("cpu_package", {{{"test", "cpu_no_leaf"}, {"level", 1}}})}),
         "Unsupported package leaf command name"},
        {json::array({entry("cpu_pstate", {{{"test", "cpu_pstate_run_interval"}, {"level", 10}}})}),
         "Level 10 refused: \"cpu_pstate_run_interval\" takes the position of an entry of its "
         "\"DropDownValue\": 0 (\"1 Min\") to 9 (\"24 Hours\")"},
        {json::array({entry("cpu_pstate", {{{"test", "cpu_pd_act_dur"}, {"level", 1}}})}),
         "Unsupported Pstate leaf command name"},
        {json::array({entry("cpu_pmax", {{{"test", "cpu_pd_act_dur"}, {"level", 0}}})}),
         "Level 0 refused: \"cpu_pd_act_dur\" takes 1 to 100 in steps of 1"},
        {json::array({entry("cpu_pmax", {{{"test", "cpu_pmax"}, {"level", 1}}})}),
         "Unsupported pmax leaf command name"},
        {json::array({entry("cpu_gfx", {{{"test", "cpu_gfx"}, {"level", 1}}})}),
         "Unsupported gfx leaf command name"},
        {json::array({entry("cpu_fan", json::array())}), "Unsupported sub-component command name"},
        {json::array({json{{"set_level", json::array()}}}), "Unsupported sub-component command name"},
        {json::array({"cpu_turbo"}), "Unsupported sub-component command name"},
        {json::array({json{{"control", "cpu_package"}}}), "Something wrong with processEachControl!"},
        {json::array({entry("cpu_package", {{{"level", 1}}})}), "Something wrong with processEachControl!"},
        {json::object(), "Unsupported sub-component command name"},
    };
    for (const auto& c : cases) {
        rig.test().recordMsrWrites(true);
        const json answer = rig.agent->setCpuControls(c.request);
        EXPECT_EQ(answer, json({{"Command", "StartControl"},
                                {"CommandStatus", {{"Status", "Failure"}, {"Message", c.reason}}},
                                {"Data", {{"params", c.request}}}}))
            << c.request;
        EXPECT_TRUE(rig.test().msrWrites().empty()) << c.request;
    }
    rig.test().recordMsrWrites(true);
    EXPECT_EQ(rig.agent->setCpuControls(
                  json::array({entry("dg_gfx", json::array()),
                               entry("soix_ltr_ignore", json::array())}))["CommandStatus"]["Status"],
              0);
    EXPECT_TRUE(rig.test().msrWrites().empty());
}

TEST(CpuControlsAgentTest, ElementsApplyInOrderOnlyWhenNoneIsRefused) {
    AgentRig rig(cores(4, 2));
    const std::uint64_t found = rig.driver.machine().readMsr(0, kLimits);
    json request = json::array({entry("cpu_package", {{{"test", "cpu_msr_pl1_pow"}, {"level", 12.5}},
                                                      {{"test", "cpu_unknown"}, {"level", 1}},
                                                      {{"test", "cpu_msr_pl2_pow"}, {"level", 60}}})});
    rig.test().recordMsrWrites(true);
    EXPECT_EQ(
        rig.agent->setCpuControls(request)["CommandStatus"]["Message"],
        "Unsupported package leaf command name (params[0] \"cpu_package\", set_level[1] \"cpu_unknown\")");
    EXPECT_TRUE(rig.test().msrWrites().empty());
    EXPECT_EQ(rig.driver.machine().readMsr(0, kLimits), found) << "nothing set";
    // Without the refused element every one is set, in order: the later PL1 stays.
    request[0]["set_level"][1] = {{"test", "cpu_msr_pl1_pow"}, {"level", 12.5}};
    request[0]["set_level"][0]["level"] = 15;
    EXPECT_EQ(rig.agent->setCpuControls(request)["CommandStatus"]["Message"], kAccepted);
    const std::uint64_t now = rig.driver.machine().readMsr(0, kLimits);
    EXPECT_EQ(now & 0xFFFF, 0x8000u | 100) << "PL1 set";
    EXPECT_NE(now >> 32, found >> 32) << "PL2 set";
    EXPECT_EQ(rig.agent->getControlPtr(0, "cpu_msr_pl2_pow")->getView()["currentLevel"], 60);

    ASSERT_EQ(rig.agent->setCpuControls(json::array({entry(
                  "cpu_pmax", {{{"test", "cpu_pd_idle_dur"}, {"level", 42.0}}})}))["CommandStatus"]["Status"],
              0);
    EXPECT_EQ(CpuControlPmax::idleDuration(), 42);
    EXPECT_EQ(rig.agent->getControlPtr(0, "cpu_pmax")->getLeafView("cpu_pd_idle_dur")["currentLevel"], 42);

    // MMIO PL1 takes whole watts alone.
    ASSERT_EQ(
        rig.agent->setCpuControls(json::array({entry(
            "cpu_package", {{{"test", "cpu_mmio_pl1_pow"}, {"level", 15}}})}))["CommandStatus"]["Status"],
        0);
    EXPECT_EQ(rig.agent->getControlPtr(0, "cpu_mmio_pl1_pow")->getView()["currentLevel"], 15);
    // Its slider shows whole watts, so the Max it shows is a level it takes.
    const json shownMax = rig.agent->getControlPtr(0, "cpu_mmio_pl1_pow")->getView()["Max"];
    ASSERT_EQ(rig.agent->setCpuControls(json::array(
                  {entry("cpu_package",
                         {{{"test", "cpu_mmio_pl1_pow"}, {"level", shownMax}}})}))["CommandStatus"]["Status"],
              0);
    EXPECT_EQ(rig.agent->getControlPtr(0, "cpu_mmio_pl1_pow")->getView()["currentLevel"], 19);
    rig.agent->resetAll();
    EXPECT_EQ(rig.driver.machine().readMsr(0, kLimits), found);
    EXPECT_EQ(CpuControlPmax::idleDuration(), 0);
}

TEST(CpuControlsAgentTest, ControlSetsOfEveryProcessor) {
    AgentRig rig(cores(4, 2), true);
    EXPECT_EQ(rig.agent->getControlPtr(0, "cpu_msr_pl1_pow")->getView()["currentLevel"],
              "Get Msr Pl1 Power operation Failed")
        << "built with 0x610 faulting";
    for (std::uint16_t n = 0; n < 8; ++n) {
        for (const std::string id : {"cpu_od_clk_mod", "cpu_turbo", "cpu_gfx_freq", "cpu_pstate_cycles"}) {
            const bool everywhere = id == "cpu_od_clk_mod" || id == "cpu_turbo";
            EXPECT_EQ(rig.agent->getControlPtr(n, id) != nullptr, everywhere || n == 0) << n << " " << id;
        }
    }
    EXPECT_EQ(rig.agent->getControlPtr(8, "cpu_turbo"), nullptr);
    EXPECT_EQ(rig.agent->getControlPtr(0, "cpu_pstate_cycles"),
              rig.agent->getControlPtr(0, "cpu_pstate_start_cycling"));
}

TEST(CpuControlsAgentTest, TheOrderOfAReset) {
    // Every register control writes once on a reset, processor 0 first with its ids in byte order.
    AgentRig fresh(cores(4, 2));
    fresh.test().recordMsrWrites(true);
    fresh.agent->resetAll();
    std::vector<std::uint32_t> order;
    for (const auto& write : fresh.test().msrWrites()) order.push_back(write.index);
    // The platform's five (cpu_psys_pl1_pow to cpu_psys_pl2_sta) all write 0x65C, its window too.
    std::vector<std::uint32_t> expected = {kLimits, kLimits, kLimits, kClockMod, 0x65C, 0x65C,
                                           0x65C,   0x65C,   0x65C,   0x601,     kMisc};
    for (int n = 1; n < 8; ++n) {
        expected.push_back(kClockMod);
        expected.push_back(kMisc);
    }
    EXPECT_EQ(order, expected);
}

TEST(CpuControlsAgentTest, WithoutATopologyProcessorZeroAlone) {
    AgentRig rig(cores(4, 2));
    CpuControlSources sources;
    sources.access = &rig.access;
    sources.config = &rig.config;
    CpuControlsAgent alone(sources);
    EXPECT_EQ(alone.logicalProcessorCount(), 1);
    EXPECT_NE(alone.getControlPtr(0, "cpu_msr_pl1_pow"), nullptr);
    EXPECT_EQ(alone.getControlPtr(1, "cpu_turbo"), nullptr);
    EXPECT_EQ(alone.getCoreThreads(3), std::vector<std::uint16_t>{3});
    EXPECT_THROW(CpuControlsAgent(CpuControlSources{}), std::invalid_argument);
}

// A core name's number is read whole: leading digits, a blank, a fraction or a number past int name
// no processor.
TEST(CpuControlsAgentTest, CoreNameNumberIsReadWhole) {
    const std::pair<const char*, int> cases[] = {
        {"core_12", 12},
        {"core_0", 0},
        {"core_12abc", -1},
        {"core_ 7", -1},
        {"core_7 ", -1},
        {"core_1.5", -1},
        {"core_1e1", -1},
        {"core_0x3", -1},
        {"core_", -1},
        {"core", -1},
        {"core_-1", -1},
        {"core_99999999999", -1},
        {"core_2147483647", INT_MAX},
        // One spelling per number: no "+", no leading zero.
        {"core_+5", -1},
        {"core_05", -1},
        {"core_-0", -1},
    };
    for (const auto& [text, index] : cases)
        EXPECT_EQ(CpuControlsAgent::parseCoreIndex(text, '_'), index) << text;
}

// A machine of two packages: the control sets number its processors package after package, and a
// request reaches the processors of the second package as well as those of the first.
TEST(CpuControlsAgentTest, EveryPackageIsReached) {
    const json twoPackages = {
        {"topology",
         {{"packages", 2}, {"cores", json::array({{{"type", "big"}, {"threads", 2}, {"count", 2}}})}}}};
    AgentRig rig(twoPackages);
    ASSERT_EQ(rig.agent->logicalProcessorCount(), 8);
    ASSERT_EQ(rig.driver.machine().logicalCpuCount(), 8u);
    EXPECT_EQ(rig.agent->getCoreThreads(5), (std::vector<std::uint16_t>{4, 5}));

    rig.test().recordMsrWrites(true);
    EXPECT_EQ(
        rig.agent->setCpuControls(json::array({entry("cpu_turbo", {{{"test", "core_0"}, {"level", 1}}})})),
        json({{"CommandStatus", {{"Message", kAccepted}, {"Status", 0}}}}));
    EXPECT_EQ(rig.test().msrWrites().size(), 8u);
    for (unsigned cpu = 0; cpu < 8; ++cpu)
        EXPECT_EQ((rig.driver.machine().readMsr(cpu, kMisc) >> 38) & 1, 1u) << "processor " << cpu;
    for (std::uint16_t n = 0; n < 8; ++n)
        EXPECT_EQ(rig.agent->getControlPtr(n, "cpu_turbo")->getView()["currentLevel"], "Disable") << n;

    // core_5 is the second package's first core.
    EXPECT_EQ(rig.agent->setCpuControls(json::array({entry(
                  "cpu_od_clk_mod", {{{"test", "core_5"}, {"level", 50}}})}))["CommandStatus"]["Status"],
              0);
    EXPECT_EQ(rig.modulated(), (std::set<std::int32_t>{rig.topology.getOsThreadForLogicalCore(1, 0),
                                                       rig.topology.getOsThreadForLogicalCore(1, 1)}));
    EXPECT_EQ(rig.agent->getControlPtr(5, "cpu_od_clk_mod")->getView()["currentLevel"], 50.0);
}

// What the rig's agent is built over: for another agent over the machine as a test left it.
CpuControlSources sourcesOf(AgentRig& rig) {
    CpuControlSources sources;
    sources.access = &rig.access;
    sources.config = &rig.config;
    sources.topology = &rig.topology;
    sources.clock = std::make_shared<ManualClock>(true);
    return sources;
}

// A server of two packages (the second spanning both processor groups): the package and platform
// limits are every package's. A level lands on both packages and a reset puts back each package's
// own bits, whichever package the calling thread runs on when it sets or resets; a reset that
// cannot put a limit back says which, and a later one can.
TEST(CpuControlsAgentTest, PackageLimitsReachEveryPackage) {
    AgentRig rig(json::object(), false, "wendro-groups-40-24");
    platform::Machine& machine = rig.driver.machine();
    const auto first = static_cast<unsigned>(rig.topology.getOsThreadForLogicalCore(0, 0));
    const auto second = static_cast<unsigned>(rig.topology.getOsThreadForLogicalCore(1, 0));
    ASSERT_EQ(platform::MachineProfile::current().cpu(first).package, 0u);
    ASSERT_EQ(platform::MachineProfile::current().cpu(second).package, 1u);
    // The second package found with limits of its own: PL1 180 W and PL2 400 W with another
    // window, its platform PL1 enabled at 50 W, PL4 at 500 W.
    machine.writeMsr(second, kLimits, 0x00428C8000A085A0);
    machine.writeMsr(second, 0x65C, 0x8190);
    machine.writeMsr(second, 0x601, (machine.readMsr(second, 0x601) & ~0x1FFFull) | 4000);
    CpuControlsAgent agent(sourcesOf(rig));

    const std::uint32_t registers[] = {kLimits, 0x65C, 0x601};
    const auto values = [&](unsigned cpu) {
        std::vector<std::uint64_t> all;
        for (const std::uint32_t msr : registers) all.push_back(machine.readMsr(cpu, msr));
        return all;
    };
    const std::vector<std::uint64_t> found[] = {values(first), values(second)};
    ASSERT_NE(found[0], found[1]);
    // PL1 15 W (120 eighths, enabled), PL2 70 W (560), the fourth window (Y 10, Z 3), the
    // platform PL1 15 W, PL4 40 W (320). The platform PL1 is written enabled, also once a reset
    // has put it back disabled as the first package found it.
    const json request = json::array({entry("cpu_package", {{{"test", "cpu_msr_pl1_pow"}, {"level", 15}},
                                                            {{"test", "cpu_msr_pl2_pow"}, {"level", 70}},
                                                            {{"test", "cpu_msr_pl1_tau"}, {"level", 3}},
                                                            {{"test", "cpu_psys_pl1_pow"}, {"level", 15}},
                                                            {{"test", "cpu_psys_pl4_pow"}, {"level", 40}}})});
    const auto expectSet = [&](unsigned package, const std::vector<std::uint64_t>& now) {
        const std::vector<std::uint64_t>& was = found[package];
        EXPECT_EQ(now[0], (was[0] & ~0x0000FFFF00FEFFFFull) | 0x0000823000D48078) << "package " << package;
        EXPECT_EQ(now[1], (was[1] & ~0xFFFFull) | 0x8000 | 120) << "package " << package;
        EXPECT_EQ(now[2], (was[2] & ~0x1FFFull) | 320) << "package " << package;
    };
    const struct {
        unsigned setOn, resetOn;
    } cases[] = {{first, second}, {second, first}, {second, second}, {first, first}};
    for (const auto& c : cases) {
        SCOPED_TRACE("set on " + std::to_string(c.setOn) + ", reset on " + std::to_string(c.resetOn));
        {
            RunOn on(c.setOn);
            ASSERT_TRUE(on.bound);
            EXPECT_EQ(agent.setCpuControls(request)["CommandStatus"]["Message"], kAccepted);
        }
        expectSet(0, values(first));
        expectSet(1, values(second));
        EXPECT_EQ(agent.getControlPtr(0, "cpu_msr_pl1_pow")->getView()["currentLevel"], 15.0);
        RunOn on(c.resetOn);
        ASSERT_TRUE(on.bound);
        EXPECT_EQ(agent.resetAll(), "");
        EXPECT_EQ(values(first), found[0]);
        EXPECT_EQ(values(second), found[1]);
        // The first package's limit is the one shown: 205 W.
        EXPECT_EQ(agent.getControlPtr(0, "cpu_msr_pl1_pow")->getView()["currentLevel"], 205.0);
    }

    // A package limit that cannot be written back: the reset names every control left changed,
    // the others are put back, and the level shown stays the one in the hardware.
    EXPECT_EQ(agent.setCpuControls(request)["CommandStatus"]["Message"], kAccepted);
    rig.test().failMsrWrites(kLimits, true);
    // The platform window lives in 0x65C, so it is put back.
    EXPECT_EQ(agent.resetAll(), "Could not reset cpu_msr_pl1_pow, cpu_msr_pl1_tau, cpu_msr_pl2_pow");
    EXPECT_EQ(agent.getControlPtr(0, "cpu_msr_pl1_pow")->getView()["currentLevel"], 15.0);
    EXPECT_EQ(values(first)[1], found[0][1]);
    EXPECT_EQ(values(second)[2], found[1][2]);
    rig.test().failMsrWrites(kLimits, false);
    EXPECT_EQ(agent.resetAll(), "");
    EXPECT_EQ(values(first), found[0]);
    EXPECT_EQ(values(second), found[1]);
}

// The enable leaves show what the register holds: a power level enables its limit, and so does one
// set after a reset has put the limit back disabled, as the first one did.
TEST(CpuControlsAgentTest, EnableLeavesReadTheRegisterAndAPowerLevelHoldsAfterAReset) {
    AgentRig rig(json::object());
    platform::Machine& machine = rig.driver.machine();
    const unsigned cpu = static_cast<unsigned>(rig.processor(0));
    const std::uint64_t platformFound = machine.readMsr(cpu, 0x65C) & ~0x0000800000008000ull;
    machine.writeMsr(cpu, 0x65C, platformFound);
    const std::uint64_t hubLimits = (machine.readPciConfig(0, 0, 0, 0x48, 4) & ~0xFFFull) + 0x59A0;
    const std::uint64_t hubFound = machine.readPhysical(hubLimits, 8) & ~0x0000800000008000ull;
    machine.writePhysical(hubLimits, 8, hubFound);
    CpuControlsAgent agent(sourcesOf(rig));
    const char* leaves[] = {"cpu_psys_pl1_sta", "cpu_psys_pl2_sta", "cpu_mmio_pl1_sta", "cpu_mmio_pl2_sta"};
    const auto shown = [&] {
        std::vector<std::string> levels;
        for (const char* leaf : leaves)
            levels.push_back(agent.getControlPtr(0, leaf)->getView()["currentLevel"].get<std::string>());
        return levels;
    };
    const std::vector<std::string> disabled(4, "Disable");
    const std::vector<std::string> enabled(4, "Enable");
    EXPECT_EQ(shown(), disabled);
    // Platform PL1 15 W and PL2 60 W, the hub's PL1 15 W and PL2 60 W, in eighths of a watt.
    const json request = json::array({entry("cpu_package", {{{"test", "cpu_psys_pl1_pow"}, {"level", 15}},
                                                            {{"test", "cpu_psys_pl2_pow"}, {"level", 60}},
                                                            {{"test", "cpu_mmio_pl1_pow"}, {"level", 15}},
                                                            {{"test", "cpu_mmio_pl2_pow"}, {"level", 60}}})});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first set" : "set after a reset");
        ASSERT_EQ(agent.setCpuControls(request)["CommandStatus"]["Message"], kAccepted);
        EXPECT_EQ(machine.readMsr(cpu, 0x65C) & 0x0000FFFF0000FFFFull, 0x000081E000008078ull);
        EXPECT_EQ(machine.readPhysical(hubLimits, 8) & 0x0000FFFF0000FFFFull, 0x000081E000008078ull);
        EXPECT_EQ(shown(), enabled);
        ASSERT_EQ(agent.resetAll(), "");
        EXPECT_EQ(machine.readMsr(cpu, 0x65C), platformFound);
        EXPECT_EQ(machine.readPhysical(hubLimits, 8), hubFound);
        EXPECT_EQ(shown(), disabled);
    }
    // A leaf set on its own reads back as the register holds it, the power as it was.
    ASSERT_EQ(
        agent.setCpuControls(json::array({entry(
            "cpu_package", {{{"test", "cpu_psys_pl1_sta"}, {"level", 0}}})}))["CommandStatus"]["Message"],
        kAccepted);
    EXPECT_EQ(machine.readMsr(cpu, 0x65C), platformFound | 0x8000);
    EXPECT_EQ(agent.getControlPtr(0, "cpu_psys_pl1_sta")->getView()["currentLevel"], "Enable");
    agent.resetAll();
}

// Locked limits (the platform limits of both packages and the memory controller hub's copy of the
// package limits) cannot be set; a reset finds them as they were and answers no failure.
TEST(CpuControlsAgentTest, LockedLimitsHaveNothingToPutBack) {
    AgentRig rig(json::object(), false, "wendro-groups-40-24");
    platform::Machine& machine = rig.driver.machine();
    constexpr std::uint64_t kLock = 1ull << 63;
    const auto first = static_cast<unsigned>(rig.topology.getOsThreadForLogicalCore(0, 0));
    const auto second = static_cast<unsigned>(rig.topology.getOsThreadForLogicalCore(1, 0));
    for (const unsigned cpu : {first, second}) machine.writeMsr(cpu, 0x65C, kLock | 0x8190);
    const std::uint64_t hubLimits = (machine.readPciConfig(0, 0, 0, 0x48, 4) & ~0xFFFull) + 0x59A0;
    machine.writePhysical(hubLimits, 8, machine.readPhysical(hubLimits, 8) | kLock);
    CpuControlsAgent agent(sourcesOf(rig));
    const std::uint64_t hubFound = machine.readPhysical(hubLimits, 8);

    const struct {
        const char* leaf;
        int level;
    } locked[] = {
        {"cpu_psys_pl1_pow", 15}, {"cpu_psys_pl1_sta", 1}, {"cpu_mmio_pl1_pow", 15}, {"cpu_mmio_pl1_sta", 1}};
    for (const auto& c : locked) {
        EXPECT_EQ(agent.setCpuControls(json::array({entry(
                      "cpu_package", {{{"test", c.leaf}, {"level", c.level}}})}))["CommandStatus"]["Message"],
                  "Something wrong with processEachControl!")
            << c.leaf;
    }
    EXPECT_EQ(agent.resetAll(), "");
    EXPECT_EQ(machine.readMsr(first, 0x65C), kLock | 0x8190);
    EXPECT_EQ(machine.readMsr(second, 0x65C), kLock | 0x8190);
    EXPECT_EQ(machine.readPhysical(hubLimits, 8), hubFound);
}

// Turbo and clock modulation reach every processor of the rig's machine: turbo named on core 0
// lands on all of them (each answering for its control); clock modulation named on a processor
// lands on the processors of its core, the last processor's included; a reset takes every one back.
void expectEveryProcessorReached(AgentRig& rig) {
    const platform::MachineProfile& profile = platform::MachineProfile::current();
    const unsigned count = rig.driver.machine().logicalCpuCount();
    ASSERT_EQ(rig.agent->logicalProcessorCount(), count);
    for (std::uint16_t n = 0; n < count; ++n) {
        ASSERT_TRUE(rig.agent->getControlPtr(n, "cpu_turbo")->isSupported()) << "processor " << n;
        ASSERT_TRUE(rig.agent->getControlPtr(n, "cpu_od_clk_mod")->isSupported()) << "processor " << n;
    }

    rig.test().recordMsrWrites(true);
    EXPECT_EQ(
        rig.agent->setCpuControls(json::array({entry("cpu_turbo", {{{"test", "core_0"}, {"level", 1}}})})),
        json({{"CommandStatus", {{"Message", kAccepted}, {"Status", 0}}}}));
    EXPECT_EQ(rig.test().msrWrites().size(), count);
    for (unsigned cpu = 0; cpu < count; ++cpu)
        EXPECT_EQ((rig.driver.machine().readMsr(cpu, kMisc) >> 38) & 1, 1u) << "processor " << cpu;

    // The processors of the core that holds processor n, as the machine numbers them. Leaves that
    // tell no cores apart leave the topology knowing fewer cores: a processor none of them holds
    // is a core of its own.
    const auto coreOf = [&](unsigned n) {
        std::set<std::int32_t> threads;
        if (profile.legacyTopologyLeaves()) {
            for (std::int32_t core = 0; core < rig.topology.getCoreCount(-1); ++core) {
                const auto known = rig.topology.getCoreThreads(core);
                if (std::find(known.begin(), known.end(), static_cast<std::int32_t>(n)) != known.end())
                    return std::set<std::int32_t>(known.begin(), known.end());
            }
            return std::set<std::int32_t>{static_cast<std::int32_t>(n)};
        }
        for (const auto& cpu : profile.logicalCpus()) {
            if (cpu.globalCore == profile.cpu(n).globalCore)
                threads.insert(static_cast<std::int32_t>(cpu.index));
        }
        return threads;
    };
    const std::string last = "core_" + std::to_string(count - 1);
    EXPECT_EQ(
        rig.agent->setCpuControls(json::array({entry("cpu_od_clk_mod", {{{"test", last}, {"level", 50}}})})),
        json({{"CommandStatus", {{"Message", kAccepted}, {"Status", 0}}}}));
    EXPECT_EQ(rig.modulated(), coreOf(count - 1));
    // Every processor named in turn; on a machine of hundreds, the two at each end of every package.
    const auto named = [&](unsigned n) {
        const auto packageOf = [&](unsigned m) { return profile.cpu(m).package; };
        return count <= 64 || n < 2 || n + 2 >= count || packageOf(n - 2) != packageOf(n) ||
               packageOf(n + 2) != packageOf(n);
    };
    std::set<std::int32_t> all;
    for (unsigned n = 0; n < count; ++n) {
        if (!named(n)) continue;
        const std::string core = "core_" + std::to_string(n);
        ASSERT_EQ(rig.agent->setCpuControls(json::array({entry(
                      "cpu_od_clk_mod", {{{"test", core}, {"level", 25}}})}))["CommandStatus"]["Status"],
                  0)
            << core;
        for (const std::int32_t cpu : coreOf(n)) {
            EXPECT_EQ(rig.driver.machine().readMsr(static_cast<unsigned>(cpu), kClockMod) & 0x1F, 0x14u)
                << core << " on processor " << cpu;
        }
        for (const std::int32_t cpu : coreOf(n)) all.insert(cpu);
    }
    EXPECT_EQ(rig.modulated(), all);

    rig.agent->resetAll();
    EXPECT_TRUE(rig.modulated().empty());
    for (unsigned cpu = 0; cpu < count; ++cpu)
        EXPECT_EQ((rig.driver.machine().readMsr(cpu, kMisc) >> 38) & 1, 0u) << "processor " << cpu;
}

// A hybrid part's big cores run two threads and its small cores one, so a package holds more
// processors than cores times threads per core (20 on 14 cores): every processor of every package
// is reached, with one package and with several.
TEST(CpuControlsAgentTest, EveryProcessorOfAHybridPartIsReached) {
    for (const int packages : {1, 2}) {
        SCOPED_TRACE(std::to_string(packages) + " packages");
        AgentRig rig({{"topology", {{"packages", packages}}}}, false, "orvane-s");
        ASSERT_EQ(rig.driver.machine().logicalCpuCount(), 20u * static_cast<unsigned>(packages));
        ASSERT_EQ(rig.topology.getCoreCount(-1), 14 * packages);
        expectEveryProcessorReached(rig);
    }
}

// Every shipped machine: the hybrid parts, the one- and two-package parts and the largest.
class CpuControlsOnEveryProfile : public ::testing::TestWithParam<std::string> {};

TEST_P(CpuControlsOnEveryProfile, EveryProcessorIsReached) {
    AgentRig rig(json::object(), false, GetParam().c_str());
    expectEveryProcessorReached(rig);
}

// The quick listing the profile cases are made from names the profiles whose whole reading gives
// the processor's vendor as GenuineQuorl, though devices deeper in a profile name vendors too.
TEST(ShippedProfilesTest, TheQuickListingAgreesWithTheWholeProfiles) {
    std::vector<std::string> expected;
    for (const auto& file :
         std::filesystem::directory_iterator(platform::MachineProfile::profilesDirectory())) {
        if (file.path().extension() != ".json") continue;
        const std::string name = file.path().stem().string();
        if (platform::MachineProfile::load(name).vendor() == "GenuineQuorl") expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(test::quorlProfileNames(), expected);
    EXPECT_GT(expected.size(), 20u);
    EXPECT_EQ(std::count(expected.begin(), expected.end(), "pellor-s-othervendor"), 0);
}

INSTANTIATE_TEST_SUITE_P(Shipped, CpuControlsOnEveryProfile, ::testing::ValuesIn(test::quorlProfileNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// The topology library with one logical processor of package 0 that has no operating-system
// processor.
class LibraryMissingOne final : public TopologyLibrary {
  public:
    LibraryMissingOne(TopologyLibrary& library, std::int32_t missing)
        : library_(library), missing_(missing) {}
    std::uint32_t LibTopologyInit() override { return library_.LibTopologyInit(); }
    std::uint32_t LibTopologyTerminate() override { return library_.LibTopologyTerminate(); }
    std::uint32_t LibTopologygetProcDetails(TopologyDetails* details) override {
        return library_.LibTopologygetProcDetails(details);
    }
    std::uint32_t IsHybridTopology(std::uint8_t* hybrid) override {
        return library_.IsHybridTopology(hybrid);
    }
    std::uint32_t GetOSThreadforLogicalCore(std::int32_t package, std::int32_t index,
                                            std::uint32_t* processor) override {
        if (package == 0 && index == missing_) return 2;
        return library_.GetOSThreadforLogicalCore(package, index, processor);
    }
    std::uint32_t GetOSThreadforPhysicalCore(std::int32_t package, std::int32_t core,
                                             std::uint32_t* processor) override {
        return library_.GetOSThreadforPhysicalCore(package, core, processor);
    }
    std::uint32_t GetHeteroCoreTypes(std::vector<std::string>* coreTypes) override {
        return library_.GetHeteroCoreTypes(coreTypes);
    }

  private:
    TopologyLibrary& library_;
    std::int32_t missing_;
};

// A request that one processor's control cannot take is refused before anything is written: the
// answer is a failure and no processor changed.
TEST(CpuControlsAgentTest, AControlThatCannotActRefusesTheWholeRequest) {
    AgentRig rig(cores(4, 2));
    LibraryMissingOne library(*boundTopologyLibrary(), 6);
    Topology topology(library);
    // The wrapper takes a use of the library that it does not give back; given back here, so the
    // next machine's topology is read afresh.
    struct GiveBack {
        TopologyLibrary& library;
        ~GiveBack() { library.LibTopologyTerminate(); }
    } giveBack{library};
    CpuControlSources sources;
    sources.access = &rig.access;
    sources.config = &rig.config;
    sources.topology = &topology;
    CpuControlsAgent agent(sources);
    ASSERT_FALSE(agent.getControlPtr(6, "cpu_turbo")->isSupported());
    ASSERT_TRUE(agent.getControlPtr(5, "cpu_turbo")->isSupported());

    const struct {
        json request;
        const char* id;
    } cases[] = {
        {json::array({entry("cpu_turbo", {{{"test", "core_0"}, {"level", 1}}})}), "cpu_turbo"},
        {json::array({entry("cpu_od_clk_mod", {{{"test", "core_7"}, {"level", 50}}})}), "cpu_od_clk_mod"},
    };
    for (const auto& c : cases) {
        const auto levels = [&] {
            json all = json::array();
            for (std::uint16_t n = 0; n < 8; ++n) all.push_back(agent.getControlPtr(n, c.id)->getView());
            return all;
        };
        const json before = levels();
        rig.test().recordMsrWrites(true);
        EXPECT_EQ(agent.setCpuControls(c.request)["CommandStatus"],
                  json({{"Status", "Failure"}, {"Message", "Something wrong with processEachControl!"}}))
            << c.request;
        EXPECT_TRUE(rig.test().msrWrites().empty()) << c.request;
        EXPECT_EQ(levels(), before) << c.request;
    }
}

// The process's agent is the one the program's owner installed, and none once it is taken back.
TEST(CpuControlsAgentTest, TheProcessAgentIsTheInstalledOne) {
    AgentRig rig(cores(4, 2));
    ASSERT_EQ(CpuControlsAgent::existingInstance(), nullptr);
    EXPECT_THROW(CpuControlsAgent::getInstance(), std::invalid_argument);
    CpuControlsAgent::install(rig.agent.get());
    EXPECT_EQ(&CpuControlsAgent::getInstance(), rig.agent.get());
    EXPECT_EQ(CpuControlsAgent::existingInstance(), rig.agent.get());
    CpuControlsAgent::install(nullptr);
    EXPECT_EQ(CpuControlsAgent::existingInstance(), nullptr);
    EXPECT_THROW(CpuControlsAgent::getInstance(), std::invalid_argument);
}

}  // namespace
}  // namespace vorn::controls_agent_test
