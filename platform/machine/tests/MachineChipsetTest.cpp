// The chipset, memory and residency additions of the machine: per-CPU loads, the package C0
// residency, DIMM temperatures and the chipset's range temperatures in whole degrees.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/machine/Machine.h"
#include "platform/machine/MachineProfile.h"

namespace {

using vorn::platform::Machine;
using vorn::platform::MachineProfile;
using vorn::platform::ManualClock;
using vorn::platform::ProfileError;

// Edits a copy of the shipped document and parses it again, so the new load passes through the
// same checks as a profile read from disk.
MachineProfile WithLoad(const nlohmann::json& load) {
    auto document = MachineProfile::load("pellor-s").raw();
    document["load"] = load;
    return MachineProfile::fromJson(document, "pellor-s");
}

TEST(MachineChipsetTest, LoadListsAreValidated) {
    EXPECT_NO_THROW(WithLoad(std::vector<double>{1.0, 0.0, 0.25}));
    // The braces make one-element lists of "host" and -0.1, so what is refused is a bad entry
    // inside a list. The others are a list with no entries and one with an entry above 1.
    for (const nlohmann::json& bad :
         {nlohmann::json::array(), nlohmann::json{1.0, 1.5}, nlohmann::json{"host"}, nlohmann::json{-0.1}}) {
        EXPECT_THROW(WithLoad(bad), ProfileError) << bad.dump();
    }
}

// Two CPUs, each busy half the time, leave the package idle only when both rest: 1 - 0.5 x 0.5 =
// 0.75.
TEST(MachineChipsetTest, PackageC0IsTheTimeInNoPackageIdleState) {
    const struct {
        std::vector<double> load;
        double c0;  // share of the interval
    } cases[] = {{{1.0}, 1.0}, {{0.0}, 0.0}, {{0.5, 0.5}, 0.75}};
    for (const auto& c : cases) {
        auto clock = std::make_shared<ManualClock>(10'000'000'000);
        Machine machine(WithLoad(c.load), clock);
        const auto tsc0 = machine.readMsr(0, 0x10);
        const auto c00 = machine.readMsr(0, 0x658);
        std::uint64_t deeper0 = 0;
        for (std::uint32_t msr : {0x60D, 0x3F8, 0x3F9, 0x3FA, 0x630, 0x631, 0x632})
            deeper0 += machine.readMsr(0, msr);
        clock->advanceNs(2'000'000'000);
        // Residency is counted in time-stamp ticks, so dividing a counter's growth by the growth
        // of 0x10 gives a share of the interval. Only differences count; the counters need not
        // start at zero.
        const double ticks = static_cast<double>(machine.readMsr(0, 0x10) - tsc0);
        const double c0 = static_cast<double>(machine.readMsr(0, 0x658) - c00) / ticks;
        std::uint64_t deeper1 = 0;
        for (std::uint32_t msr : {0x60D, 0x3F8, 0x3F9, 0x3FA, 0x630, 0x631, 0x632})
            deeper1 += machine.readMsr(0, msr);
        EXPECT_NEAR(c0, c.c0, 0.01);
        // Shares of C0 and of the deeper states must fill the interval, so no time is lost or
        // counted twice.
        EXPECT_NEAR(c0 + static_cast<double>(deeper1 - deeper0) / ticks, 1.0, 0.01);
    }
}

TEST(MachineChipsetTest, DimmAndChipsetRangeTemperatures) {
    auto clock = std::make_shared<ManualClock>(10'000'000'000);
    Machine machine(WithLoad(0.5), clock);
    const std::uint64_t channel0 = machine.readPhysical(0xFED10000 + 0x58B0, 4);
    // One byte per module, in steps of half a degree: a raw value of 80 reads as 40.0. Halves are
    // exact in a double, so the difference of three steps can be compared as exactly 1.5.
    const double dimm0 = (channel0 & 0xFF) * 0.5, dimm1 = ((channel0 >> 8) & 0xFF) * 0.5;
    EXPECT_GT(dimm0, 25.0);
    EXPECT_LT(dimm0, 85.0);
    EXPECT_DOUBLE_EQ(dimm1 - dimm0, 1.5);
    EXPECT_EQ(channel0 >> 16, 0u);  // two modules on the channel
    // The low nine bits hold whole degrees, so no scaling is needed here.
    const auto minimum = static_cast<int>(machine.readPhysical(0xFE000000 + 0x1500, 4) & 0x1FF);
    const auto maximum = static_cast<int>(machine.readPhysical(0xFE000000 + 0x1504, 4) & 0x1FF);
    EXPECT_EQ(maximum - minimum, 7);
    EXPECT_GT(minimum, 20);
    EXPECT_LT(maximum, 100);
}

}  // namespace
