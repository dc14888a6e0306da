// The CPU controls through the hardware access library and the real driver host: every level is
// set through the control and read back from the simulated machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "app/Clock.h"
#include "controls/CpuControlCfgReader.h"
#include "controls/CpuControlsAgent.h"
#include "controls/cpu/CpuControlClockMod.h"
#include "controls/cpu/CpuControlMsrPl1Pow.h"
#include "controls/cpu/CpuControlMsrPl1Tau.h"
#include "controls/cpu/CpuControlMsrPl2Pow.h"
#include "controls/cpu/CpuControlTurbo.h"
#include "controls/cpu/PsysPowerLimitControls.h"
#include "controls/tests/AgentRig.h"
#include "controls/tests/ControlConfig.h"
#include "hardware/PlexaAccess.h"
#include "hardware/Topology.h"
#include "hardware/TopologyLibrary.h"
#include "platform/machine/MachineProfile.h"
#include "telemetry/cputhermal/CPUThermal.h"
#include "testing/DriverHost.h"

namespace vorn {
namespace {

using nlohmann::json;

// The tests decode this register by bits: PL1 power in 14:0, its enable bit 15, its time window in
// 23:17, and PL2 laid out the same way from bit 32.
constexpr std::uint32_t kLimits = 0x610;
// Bit 4 switches clock modulation on. The duty index sits in bits 3:0 with the extended field and
// in bits 3:1 without it.
constexpr std::uint32_t kClockMod = 0x19A;
// The turbo control sets bit 38 to disable turbo and clears it to enable it.
constexpr std::uint32_t kMisc = 0x1A0;
// Passed as the processor number where it does not matter which processor answers. The test with
// two packages names its processors instead, because there the answer depends on the package.
constexpr std::int32_t kAnyCpu = 2036;

// Each test calls Start() itself, because a change to the machine profile has to be given before
// the host starts. Start() then opens the register access and builds the topology, and the
// controls under test are built on those two. Expected values come from read(), which goes to the
// register and not to a control's own idea of its level.
class ControlsDriverTest : public test::DriverHostTest {
  protected:
    // With no argument the profile is used unedited. The order matters: host first, then the
    // process's profile, then access, then the topology that sets cpus_.
    void Start(const std::function<void(json&)>& edit = {}) {
        StartWith(0.25, edit);
        platform::MachineProfile::useForThisProcess(
            platform::MachineProfile::fromJson(profile_, "controls-test"));
        ASSERT_EQ(access_.initialize(), 1u);
        // A topology of this host's own: the process's object would keep the first host's library.
        ASSERT_NO_THROW(ownTopology_ = std::make_unique<Topology>(*boundTopologyLibrary()));
        topology_ = ownTopology_.get();
        cpus_ = static_cast<unsigned>(topology_->getLogicalProcessorCount());
    }
    // Goes in the reverse order of Start(): topology library, topology object, access, then the
    // host. The test on ownTopology_ covers a Start() that stopped early, where there is no
    // topology of this fixture's to close.
    void TearDown() override {
        if (ownTopology_) boundTopologyLibrary()->LibTopologyTerminate();
        ownTopology_.reset();
        access_.terminate();
        DriverHostTest::TearDown();
    }

    static CpuControlCfgReader config(const json& patch = json::object()) {
        return CpuControlCfgReader(test::controlConfig(patch));
    }
    // An agent's sources over the host's machine and `cfg`, with a clock of its own.
    CpuControlSources agentSources(const CpuControlCfgReader& cfg) {
        CpuControlSources sources;
        sources.access = &access_;
        sources.config = &cfg;
        sources.topology = topology_;
        sources.clock = std::make_shared<ManualClock>(true);
        return sources;
    }
    // A value is returned, so the check is an EXPECT: gtest's ASSERT works only in functions
    // returning void. A failed read therefore marks the test failed and lets it run on.
    std::uint64_t read(std::uint32_t msr, std::int32_t cpu = kAnyCpu) {
        std::uint64_t value = 0;
        EXPECT_TRUE(access_.readMsr(cpu, msr, &value)) << std::hex << msr;
        return value;
    }
    void write(std::uint32_t msr, std::uint64_t value) { ASSERT_TRUE(access_.writeMsr(kAnyCpu, msr, value)); }
    // 0x610 and every processor's 0x19A and 0x1A0.
    std::vector<std::uint64_t> snapshot() {
        std::vector<std::uint64_t> values = {read(kLimits)};
        for (unsigned cpu = 0; cpu < cpus_; ++cpu) {
            values.push_back(read(kClockMod, static_cast<std::int32_t>(cpu)));
            values.push_back(read(kMisc, static_cast<std::int32_t>(cpu)));
        }
        return values;
    }

    // Each time window has its own register: with `msr` faulting the agent still builds, `failing`
    // shows its failure text and `working`, whose window is in the other register, is supported.
    void AgentWithFaulting(const char* msr, const char* failing, const char* text, const char* working) {
        Start([&](json& profile) {
            // Assigning a whole object replaces the register's entry if the profile has one and
            // creates it otherwise, so the same line serves for either register.
            profile["msr"][msr] = {{"scope", "package"}, {"reset", "0x0"}, {"fail", true}};
        });
        const auto cfg = config();
        // Filled by hand, without the clock that agentSources() adds.
        CpuControlSources sources;
        sources.access = &access_;
        sources.config = &cfg;
        sources.topology = topology_;
        // Declared outside the macro so that the agent built inside ASSERT_NO_THROW outlives that
        // statement.
        std::unique_ptr<CpuControlsAgent> agent;
        ASSERT_NO_THROW(agent = std::make_unique<CpuControlsAgent>(sources));
        EXPECT_EQ(agent->logicalProcessorCount(), cpus_);
        EXPECT_EQ(agent->getControlPtr(0, failing)->getView()["currentLevel"], text);
        EXPECT_TRUE(agent->getControlPtr(0, working)->isSupported());
        // A reset with one register still faulting has to get through as well. Its result is not
        // checked here.
        agent->resetAll();
    }

    // Constructed with the fixture but usable only after Start() has initialised it.
    PlexaAccess access_{telemetry::ProductionHardware()};
    std::unique_ptr<Topology> ownTopology_;
    // Points into ownTopology_, so it is valid from Start() until TearDown().
    Topology* topology_ = nullptr;
    // Zero until Start() has read the topology. Tests use it as a loop bound and in `cpus_ - 1`,
    // so they must call Start() first.
    unsigned cpus_ = 0;
};

TEST_F(ControlsDriverTest, PowerLimitsSetAndReadBack) {
    Start();
    const std::uint64_t found = read(kLimits);

    CpuControlMsrPl1Pow pl1(access_, config());
    // From 10 W in steps of 1/4 W and stopping short of 20 W: (20 - 10) * 4 = 40 levels, the last
    // one 19.75.
    ASSERT_EQ(pl1.levels().size(), 40u);
    const json view = pl1.getView();
    EXPECT_EQ(view["Min"], 10.0);
    EXPECT_EQ(view["Max"], 19.75);
    EXPECT_EQ(view["Stepsize"], 0.25);
    ASSERT_TRUE(pl1.setControl(12.25));
    // Power is counted in eighths of a watt: 12.25 * 8 = 98, with 0x8000 as the enable bit.
    EXPECT_EQ(read(kLimits) & 0xFFFF, 0x8000u | 98);
    // A divisor of 0 acts as 1, giving whole watts from 10 to 19.
    EXPECT_EQ(CpuControlMsrPl1Pow(access_, config({{"PL1StepDivisor", 0}})).levels().size(), 10u);

    CpuControlMsrPl2Pow pl2(access_, config());
    // Unlike the PL1 list, this one includes its upper end: 50 to 100 in tens makes six levels.
    EXPECT_EQ(pl2.levels(), (std::vector<double>{50, 60, 70, 80, 90, 100}));
    ASSERT_TRUE(pl2.setControl(70));
    // 70 * 8 = 560, written to the upper half of the register, which the shift brings down.
    EXPECT_EQ((read(kLimits) >> 32) & 0xFFFF, 0x8000u | 560);

    // Built while PL1 stands at 12.25 W, so that is the level this control will restore, not the
    // one the machine started with.
    CpuControlMsrPl1Pow wide(access_, config({{"PL1Min", 4}, {"PL1Max", 200}, {"PL1StepDivisor", 8}}));
    const std::uint64_t before = read(kLimits);
    ASSERT_TRUE(wide.setControl(45.3));
    // 45.3 * 8 is 362.4 and the fraction is dropped, so the register holds 362, which is 45.25 W.
    EXPECT_EQ(read(kLimits), (before & ~0xFFFFull) | 0x8000 | 362) << "bits 31:16 and the PL2 half kept";

    // One level below the PL1 list, one at its excluded upper end and one above the PL2 list.
    for (const bool refused : {pl1.setControl(9.5), pl1.setControl(20), pl2.setControl(110)})
        EXPECT_FALSE(refused);
    EXPECT_EQ(read(kLimits), (before & ~0xFFFFull) | 0x8000 | 362);

    // Each control writes back what it found: the last one built first.
    wide.reset();
    // Has to come after wide.reset(), which puts back 12.25 W; only this control remembers the PL1
    // found at the start. PL2 has its own half, so its place in the order is free.
    pl1.reset();
    pl2.reset();
    EXPECT_EQ(read(kLimits), found);
}

TEST_F(ControlsDriverTest, TauCalcAlgo3AndADisabledLimit) {
    Start();
    const std::uint64_t found = read(kLimits);
    // Replaces bits 14:0 and sets the enable bit, leaving the time window and the PL2 half as
    // found.
    const std::uint64_t with1600 = (found & ~0x7FFFull) | 0x8000 | 1600;
    write(kLimits, with1600);
    CpuControlMsrPl1Pow pl1(access_, config({{"TauCalcAlgo", 3}, {"PL1Min", 4}, {"PL1Max", 200}}));
    // Under this setting a count is 1/32 W, so 1600 counts show as 50 W.
    EXPECT_EQ(pl1.getView()["currentLevel"], 50.0);
    ASSERT_TRUE(pl1.setControl(50));
    // Setting the displayed 50 W does not give 1600 again: 50 * 1.024 * 32 = 1638.4, cut to 1638.
    // The reset must therefore write the raw bits it saved and not encode the level anew.
    EXPECT_EQ(read(kLimits) & 0x7FFF, 1638u);
    pl1.reset();
    EXPECT_EQ(read(kLimits), with1600);

    // Clears just the enable bit, so the power value is still there but the limit is off.
    const std::uint64_t disabled = found & ~0x8000ull;
    write(kLimits, disabled);
    CpuControlMsrPl1Pow off(access_, config());
    // A limit found disabled makes the control unsupported: it refuses levels, and its reset must
    // not switch the limit on.
    EXPECT_FALSE(off.isSupported());
    EXPECT_FALSE(off.setControl(15));
    off.reset();
    EXPECT_EQ(read(kLimits), disabled) << "nothing written";
}

TEST_F(ControlsDriverTest, TimeWindowLists) {
    Start();
    const std::uint64_t found = read(kLimits);
    CpuControlMsrPl1Tau tau(access_, config());
    // The windows are 2^Y * (1 + Z/4) / 1024 seconds for Y from 10 to 21 and Z from 0 to 3, which
    // makes 12 * 4 = 48 entries.
    ASSERT_EQ(tau.list().levels.size(), 48u);
    EXPECT_EQ(tau.list().levels.front(), 1);
    EXPECT_EQ(tau.list().levels.back(), 3584);
    // The argument is an index into the list, not seconds. Index 5 is Y 11, Z 1: 2048 * 1.25 /
    // 1024 = 2.5 s.
    ASSERT_TRUE(tau.setControl(5));
    EXPECT_EQ((read(kLimits) >> 17) & 0x1F, 11u);
    EXPECT_EQ((read(kLimits) >> 22) & 0x3, 1u);
    EXPECT_FALSE(tau.setControl(-1));
    EXPECT_FALSE(tau.setControl(48));
    tau.reset();
    EXPECT_EQ(read(kLimits), found);

    // In these two modes bits 23:17 hold one plain number instead of Y and Z. Index 4 is written
    // as 4 under algorithm 2 and as 5 under algorithm 3.
    for (const auto& [algo, field] : {std::pair{2, 4u}, std::pair{3, 5u}}) {
        CpuControlMsrPl1Tau direct(access_, config({{"TauCalcAlgo", algo}, {"PL1TauLevels", 10}}));
        EXPECT_EQ(direct.list().levels.size(), 10u);
        ASSERT_TRUE(direct.setControl(4));
        EXPECT_EQ((read(kLimits) >> 17) & 0x7F, field) << "algo " << algo;
        direct.reset();
        EXPECT_EQ(read(kLimits), found) << "a window that matched no level is written back as found";
    }
}

TEST_F(ControlsDriverTest, ClockModulationAndTurboOnEveryProcessor) {
    Start();
    // Taken before the controls are built, so the comparison at the end covers whatever building,
    // setting and resetting did.
    const std::vector<std::uint64_t> before = snapshot();
    std::vector<std::unique_ptr<CpuControlClockMod>> clockMods;
    std::vector<std::unique_ptr<CpuControlTurbo>> turbos;
    for (unsigned cpu = 0; cpu < cpus_; ++cpu) {
        const auto core = static_cast<std::uint16_t>(cpu);
        clockMods.push_back(std::make_unique<CpuControlClockMod>(core, access_, processorsOf(topology_)));
        turbos.push_back(std::make_unique<CpuControlTurbo>(core, access_, processorsOf(topology_)));
    }
    // Controls are built by core number but registers are read by processor number, so each read
    // back goes through the same topology.
    const auto processor = [&](unsigned cpu) {
        return topology_->getOsThreadForLogicalCore(0, static_cast<std::int32_t>(cpu));
    };
    for (unsigned cpu = 0; cpu < cpus_; ++cpu) {
        ASSERT_TRUE(clockMods[cpu]->extended());
        // The step is 6.25 percent and bit 4 enables: 37.5 is index 6, so 0x16, and 93.75 is index
        // 15, so 0x1F. Zero switches modulation off and clears the field.
        for (const auto& [level, low] :
             {std::pair{37.5, 0x16u}, std::pair{93.75, 0x1Fu}, std::pair{0.0, 0x0u}}) {
            ASSERT_TRUE(clockMods[cpu]->setControl(level)) << cpu;
            EXPECT_EQ(read(kClockMod, processor(cpu)) & 0xFFFFFFFF, low) << cpu << " " << level;
        }
        // Leaves differing duties behind, so that the reset has to bring back many processors from
        // different states. Processor 5 ends at 31.25 and processor 16 at 0 again.
        ASSERT_TRUE(clockMods[cpu]->setControl(6.25 * (cpu % 16)));
    }
    // Any level other than 0 disables turbo, so 7 acts like 1. Ending on 7 leaves bit 38 set for
    // the reset to undo.
    for (const auto& [level, disabled] : {std::pair{0, false}, std::pair{1, true}, std::pair{7, true}}) {
        ASSERT_TRUE(turbos[cpus_ - 1]->setControl(level));
        EXPECT_EQ((read(kMisc, processor(cpus_ - 1)) >> 38) & 1, disabled ? 1u : 0u) << level;
    }
    // Shows that something did change; otherwise the equality after the resets would prove
    // nothing.
    EXPECT_NE(snapshot(), before);
    for (auto& c : clockMods) c->reset();
    for (auto& t : turbos) t->reset();
    EXPECT_EQ(snapshot(), before);
}

TEST_F(ControlsDriverTest, ClockModulationWithoutTheExtendedField) {
    // Bit 5 of this EAX value is clear, which tells the control that there is no extended duty
    // field.
    Start([](json& profile) { profile["cpuid"]["0x6"] = {{"eax", "0x0001DFD7"}}; });
    CpuControlClockMod control(1, access_, processorsOf(topology_));
    ASSERT_FALSE(control.extended());
    const std::int32_t cpu = topology_->getOsThreadForLogicalCore(0, 1);
    ASSERT_TRUE(control.setControl(87.5));
    // The step is now 12.5 percent and the index starts at bit 1: 87.5 is index 7, 7 << 1 is 0xE,
    // and the enable bit makes it 0x1E.
    EXPECT_EQ(read(kClockMod, cpu), 0x1Eu);
    // 93.75 would need bit 0, which is not part of the duty field here, so the level is refused
    // and the register keeps 0x1E.
    EXPECT_FALSE(control.setControl(93.75));
    EXPECT_EQ(read(kClockMod, cpu), 0x1Eu);
    control.reset();
    EXPECT_EQ(read(kClockMod, cpu), 0u);
}

TEST_F(ControlsDriverTest, FaultingRegistersLeaveControlsUnsupported) {
    Start([](json& profile) {
        // Adds the fault to the register's existing entry, while the next line supplies a complete
        // entry with its own reset value.
        profile["msr"]["0x610"]["fail"] = true;
        profile["msr"]["0x1A0"] = {{"scope", "package"}, {"reset", "0x850089"}, {"fail", true}};
    });
    std::unique_ptr<CpuControlMsrPl1Pow> pl1;
    ASSERT_NO_THROW(pl1 = std::make_unique<CpuControlMsrPl1Pow>(access_, config()));
    EXPECT_EQ(pl1->getView()["currentLevel"], "Get Msr Pl1 Power operation Failed");
    EXPECT_EQ(CpuControlMsrPl2Pow(access_, config()).getView()["currentLevel"],
              "Get Msr Pl2 Power operation Failed");
    EXPECT_EQ(CpuControlMsrPl1Tau(access_, config()).getView()["currentLevel"],
              "Get Msr Pl1 Tau operation Failed");
    CpuControlTurbo turbo(0, access_, processorsOf(topology_));
    EXPECT_FALSE(turbo.isSupported());
    // An unreadable register is shown as "Disable", even though the reset value 0x850089 has bit
    // 38 clear. The text alone does not tell a fault from turbo being off; isSupported() does.
    EXPECT_EQ(turbo.getView()["currentLevel"], "Disable");
    EXPECT_FALSE(turbo.setControl(0));
}

// Accepted requests on pellor-s under the test configuration, one entry each.
json acceptedEntry(std::mt19937& random, unsigned cpus) {
    const auto pick = [&](std::initializer_list<json> values) {
        std::vector<json> v(values);
        return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(random)];
    };
    // Builds the shape the agent takes: a control name and a "set_level" array holding one test
    // with its level.
    const auto one = [](const char* control, const std::string& test, const json& level) {
        return json{{"control", control}, {"set_level", json::array({{{"test", test}, {"level", level}}})}};
    };
    // Drawn on every call, also when the case chosen below does not use it.
    const std::string core =
        "core_" + std::to_string(std::uniform_int_distribution<unsigned>(0, cpus - 1)(random));
    // Each row pairs a test name with levels it accepts. The "pow" rows are in watts, the "tau"
    // rows are list indices and the "sta" rows are 0 or 1.
    const json packageLeaves[][2] = {
        {"cpu_msr_pl1_pow", {10, 12.5, 19.75}}, {"cpu_msr_pl2_pow", {50, 70}},
        {"cpu_msr_pl1_tau", {0, 5, 47}},        {"cpu_mmio_pl1_pow", {10, 15, 19}},
        {"cpu_mmio_pl2_pow", {60, 100}},        {"cpu_mmio_pl1_sta", {0, 1}},
        {"cpu_mmio_pl2_sta", {0, 1}},           {"cpu_mmio_pl1_tau", {3, 10}},
        {"cpu_psys_pl1_sta", {0, 1}},           {"cpu_psys_pl2_sta", {0, 1}},
        {"cpu_psys_pl1_pow", {10.5, 15}},       {"cpu_psys_pl2_pow", {50, 80}},
        {"cpu_psys_pl1_tau", {2, 20}},          {"cpu_psys_pl4_pow", {10, 50, 99}},
    };
    switch (std::uniform_int_distribution<int>(0, 5)(random)) {
        case 0:
            return one("cpu_od_clk_mod", core, pick({0, 12.5, 25, 50, 87.5}));
        case 1:
            return one("cpu_turbo", core, pick({0, 1}));
        case 2: {
            // The bound 13 is the last of the fourteen rows and must change together with the
            // table.
            const auto& leaf = packageLeaves[std::uniform_int_distribution<std::size_t>(0, 13)(random)];
            const std::vector<json> levels(leaf[1].begin(), leaf[1].end());
            return one("cpu_package", leaf[0].get<std::string>(),
                       levels[std::uniform_int_distribution<std::size_t>(0, levels.size() - 1)(random)]);
        }
        case 3:
            return one("cpu_gfx", "cpu_gfx_freq", pick({0, 1, 5, 25}));
        case 4:
            return one("cpu_pmax", "cpu_pd_start_delay", pick({0, 50, 100}));
        default:
            return one("cpu_pstate", "cpu_pstate_start_cycling", 0);
    }
}

TEST_F(ControlsDriverTest, TheAgentResetsEveryRegisterBitExactAfterRandomRequests) {
    Start();
    ASSERT_EQ(InitCPUThermalLib(nullptr), 1u);
    const auto cfg = config();
    CpuControlsAgent agent(agentSources(cfg));
    // Checked up front because acceptedEntry() can draw this control, and an unsupported one could
    // not accept its request.
    ASSERT_TRUE(agent.getControlPtr(0, "cpu_gfx_freq")->isSupported());

    std::uint64_t mchbar = 0;
    ASSERT_EQ(GetMCHBarAddress(&mchbar), 1u);
    // Reads the memory-mapped copy of the limits at an offset from the base address; `size` is in
    // bytes.
    const auto mmio = [&](std::uint32_t offset, std::uint32_t size) {
        std::uint64_t value = 0;
        EXPECT_EQ(access_.hardware().ReadMMIOStored(mchbar, offset, &value, size), 1u);
        return value;
    };
    // Extends snapshot() with the registers behind the platform and memory-mapped limits, since
    // the random requests are not confined to the three that snapshot() covers.
    const auto registers = [&] {
        std::vector<std::uint64_t> values = snapshot();
        for (std::uint32_t msr : {0x65Cu, 0x601u}) values.push_back(read(msr));
        values.push_back(mmio(0x59A0, 8));
        values.push_back(mmio(0x5994, 2));
        return values;
    };
    const std::vector<std::uint64_t> found = registers();
    // The fixed seed makes a failing sequence repeat from run to run on the same standard library.
    std::mt19937 random(38);
    // One agent serves all four rounds, so it must still know the values first found after it has
    // already reset once.
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 25; ++i) {
            const json request = json::array({acceptedEntry(random, cpus_)});
            ASSERT_EQ(agent.setCpuControls(request)["CommandStatus"]["Status"], 0) << request;
        }
        EXPECT_NE(registers(), found) << "round " << round;
        agent.resetAll();
        EXPECT_EQ(registers(), found) << "round " << round;
    }
}

// Through the real host on a machine of two packages: a package limit set while the calling thread
// runs on one package and reset while it runs on the other lands on both packages and goes back
// to what each held.
TEST_F(ControlsDriverTest, PackageLimitsReachBothPackagesWhereverTheCallerRuns) {
    Start([](json& profile) { profile["topology"]["packages"] = 2; });
    ASSERT_EQ(topology_->getPackageCount(), 2);
    // One processor of each package, through which that package's copy of the register is read and
    // written.
    const std::int32_t packages[] = {topology_->getOsThreadForLogicalCore(0, 0),
                                     topology_->getOsThreadForLogicalCore(1, 0)};
    // The second package holds a PL1 of its own: 15 W.
    ASSERT_TRUE(access_.writeMsr(packages[1], kLimits, (read(kLimits, packages[1]) & ~0x7FFFull) | 120));
    // 15 W is 120 eighths. Two different starting values are needed: a reset that wrote one
    // package's value to both would otherwise go unnoticed.
    const std::uint64_t found[] = {read(kLimits, packages[0]), read(kLimits, packages[1])};
    ASSERT_NE(found[0], found[1]);
    const auto cfg = config();
    CpuControlsAgent agent(agentSources(cfg));
    const json request = json::array(
        {{{"control", "cpu_package"}, {"set_level", {{{"test", "cpu_msr_pl1_pow"}, {"level", 12.5}}}}}});
    // Both directions are run, so neither package is favoured by being the one the caller set from
    // or reset from.
    for (const auto& [setOn, resetOn] : {std::pair{1, 0}, std::pair{0, 1}}) {
        SCOPED_TRACE("set on package " + std::to_string(setOn) + ", reset on package " +
                     std::to_string(resetOn));
        {
            // Lives in a block of its own so that this binding is gone before the thread is bound
            // to the other package for the reset.
            test::RunOn on(static_cast<unsigned>(packages[setOn]));
            ASSERT_TRUE(on.bound);
            ASSERT_EQ(agent.setCpuControls(request)["CommandStatus"]["Status"], 0);
        }
        for (int package = 0; package < 2; ++package) {
            // 12.5 W is 100 eighths. Only bits 15:0 are replaced; the others must still be those
            // of the same package.
            EXPECT_EQ(read(kLimits, packages[package]), (found[package] & ~0xFFFFull) | 0x8000 | 100)
                << "package " << package;
        }
        test::RunOn on(static_cast<unsigned>(packages[resetOn]));
        ASSERT_TRUE(on.bound);
        EXPECT_EQ(agent.resetAll(), "");
        EXPECT_EQ(read(kLimits, packages[0]), found[0]);
        EXPECT_EQ(read(kLimits, packages[1]), found[1]);
    }
}

TEST_F(ControlsDriverTest, TheAgentBuildsWithThePackageLimitRegisterFaulting) {
    // Faults the package register and expects the platform window to go on working. The next test
    // swaps the two.
    AgentWithFaulting("0x610", "cpu_msr_pl1_tau", "Get Msr Pl1 Tau operation Failed", "cpu_psys_pl1_tau");
}

TEST_F(ControlsDriverTest, TheAgentBuildsWithThePlatformLimitRegisterFaulting) {
    AgentWithFaulting("0x65C", "cpu_psys_pl1_tau", "Get Psys PL1 Tau operation Failed", "cpu_msr_pl1_tau");
}

// The platform window set through its control is what the CPU thermal library reads as the psys
// PL1 window (the reader's MSR_PSYS_PL1_TIME); the package's window stays as it was.
TEST_F(ControlsDriverTest, PsysTimeWindowIsWhatThePlatformLimitReads) {
    Start();
    ASSERT_EQ(InitCPUThermalLib(nullptr), 1u);
    const std::uint64_t package = read(kLimits);
    const std::uint64_t system = read(0x65C);
    // Both controls are built before any window is set, so each holds the state found at the
    // start.
    CpuControlPsysPl1Tau tau(access_, config());
    CpuControlMsrPl1Tau packageTau(access_, config());
    const json packageView = packageTau.getView();
    struct Case {
        int index;
        const char* seconds;
    };
    // Indices into the computed list: 19 is Y 14, Z 3, or 16 * 1.75 = 28 s; 5 is 2 * 1.25 = 2.5 s;
    // 0 is 1 s.
    for (const Case& c : {Case{19, "28.000000"}, Case{5, "2.500000"}, Case{0, "1.000000"}}) {
        ASSERT_TRUE(tau.setControl(c.index)) << c.index;
        PowerLimitInfo limits{};
        ASSERT_EQ(GetSystemTurboPowerLimitMsr(1, &limits), 1u);
        char text[32];
        // The reader's number and the control's are both compared as text with six decimals, so a
        // difference in their floating-point types does not matter.
        std::snprintf(text, sizeof text, "%f", limits.pl1TimeWindow);
        EXPECT_STREQ(text, c.seconds);
        std::snprintf(text, sizeof text, "%f", tau.getView()["currentLevel"].get<double>());
        EXPECT_STREQ(text, c.seconds);
        EXPECT_EQ(read(kLimits), package) << c.index;
    }
    // A newly built control reads the register afresh, so an equal view shows that the package
    // window did not move in hardware either.
    EXPECT_EQ(CpuControlMsrPl1Tau(access_, config()).getView(), packageView);
    tau.reset();
    EXPECT_EQ(read(0x65C), system);
}

}  // namespace
}  // namespace vorn
