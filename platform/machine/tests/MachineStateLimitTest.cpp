// The processor follows the operating system's cap on its performance state: below 100 % the
// ratio is held to that share of the base ratio (turbo ends), 100 % gives turbo back, and PERF_CTL,
// turbo disengage and the cap combine to the lowest.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/machine/Machine.h"

using namespace vorn::platform;

namespace {

struct Rig {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000'000'000);
    std::unique_ptr<Machine> machine;
    std::atomic<unsigned> percent{100};
    Rig() {
        auto doc = MachineProfile::load("pellor-s").raw();
        doc["load"] = 0.5;
        machine = std::make_unique<Machine>(MachineProfile::fromJson(doc, "pellor-s"), clock);
        machine->setProcessorStateLimitSource([this] { return percent.load(); });
    }
    // The ratio CPU `cpu` ran at over the last 50 ms (the cap is asked again every 20 ms).
    unsigned ratio(unsigned cpu) {
        clock->advanceNs(50'000'000);
        machine->readMsr(cpu, 0x198);
        clock->advanceNs(50'000'000);
        return static_cast<unsigned>((machine->readMsr(cpu, 0x198) >> 8) & 0xFF);
    }
    // Every core busy on both threads half the time: six of the eight cores at once, so turbo runs
    // at the turbo ratio limit of six active cores (MSR 0x1AD byte 5).
    unsigned turbo() { return static_cast<unsigned>((machine->readMsr(0, 0x1AD) >> 40) & 0xFF); }
};

}  // namespace

TEST(MachineStateLimit, TheCapHoldsTheRatioToItsShareOfTheBase) {
    Rig rig;
    const PStates ps = MachineProfile::load("pellor-s").pstates();
    struct Case {
        unsigned percent, ratio;
    };
    ASSERT_EQ(rig.turbo(), ps.maxTurboRatio - 3);
    for (const Case& c :
         {Case{100, rig.turbo()}, Case{99, (ps.baseRatio * 99 + 50) / 100},
          Case{50, (ps.baseRatio * 50 + 50) / 100}, Case{1, ps.minRatio}, Case{100, rig.turbo()}}) {
        rig.percent = c.percent;
        EXPECT_EQ(rig.ratio(0), c.ratio) << c.percent << " %";
        EXPECT_EQ(rig.ratio(3), c.ratio) << c.percent << " %";
    }
}

TEST(MachineStateLimit, PerfCtlTurboAndTheCapTakeTheLowest) {
    Rig rig;
    const PStates ps = MachineProfile::load("pellor-s").pstates();
    rig.percent = 80;
    const unsigned capped = (ps.baseRatio * 80 + 50) / 100;
    rig.machine->writeMsr(1, 0x199, std::uint64_t{capped - 2} << 8);
    EXPECT_EQ(rig.ratio(1), capped - 2);
    rig.machine->writeMsr(1, 0x199, std::uint64_t{ps.maxTurboRatio} << 8);
    EXPECT_EQ(rig.ratio(1), capped);
    rig.percent = 100;
    rig.machine->writeMsr(0, 0x1A0, rig.machine->readMsr(0, 0x1A0) | (std::uint64_t{1} << 38));
    EXPECT_EQ(rig.ratio(1), ps.baseRatio);
    // Without a source the cap is gone.
    rig.machine->writeMsr(0, 0x1A0, rig.machine->readMsr(0, 0x1A0) & ~(std::uint64_t{1} << 38));
    rig.percent = 30;
    rig.machine->setProcessorStateLimitSource({});
    EXPECT_EQ(rig.ratio(1), rig.turbo());
}
