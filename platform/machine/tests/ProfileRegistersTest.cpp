// Every shipped profile's registers agree with the profile's own description: the turbo ratio
// limits with its maximum turbo, the residency counters with the load, the DRAM power limit's two
// copies with each other, the graphics clock with the graphics capability, the package sensor with
// its cores, the chipset's power-management block and the DIMM thermal states with the DIMMs.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/machine/Machine.h"
#include "platform/machine/MachineFault.h"
#include "platform/machine/MachineTestAccess.h"

using namespace vorn::platform;

namespace {

constexpr std::uint64_t kPwrmFallback = 0xFE000000;

std::vector<MachineProfile> shippedProfiles() {
    std::vector<MachineProfile> out;
    for (const auto& entry : std::filesystem::directory_iterator(MachineProfile::profilesDirectory())) {
        if (entry.path().extension() == ".json") out.push_back(MachineProfile::fromFile(entry.path()));
    }
    return out;
}

// A profile with a fixed load on a clock the test moves.
struct Rig {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000'000'000);
    Machine machine;
    Rig(const MachineProfile& profile, double load)
        : machine(MachineProfile::fromJson(
                      [&] {
                          auto doc = profile.raw();
                          doc["load"] = load;
                          return doc;
                      }(),
                      profile.name()),
                  clock) {}
    void run(double seconds) {
        for (int i = 0; i < static_cast<int>(seconds * 100); ++i) {
            clock->advanceNs(10'000'000);
            machine.power();
        }
    }
    std::uint64_t mchbar() { return machine.readPciConfig(0, 0, 0, 0x48, 4) & ~std::uint64_t{0xF}; }
    std::optional<std::uint64_t> msr(unsigned cpu, std::uint32_t index) {
        try {
            return machine.readMsr(cpu, index);
        } catch (const MachineFault&) {
            return std::nullopt;
        }
    }
};

std::uint8_t byteOf(std::uint64_t word, unsigned i) {
    return static_cast<std::uint8_t>(word >> (8 * i));
}

}  // namespace

// The groups' active-core counts (MSR 0x1AE big cores, 0x651 small cores) reach every core of
// their kind in a package, so each number of active cores has its limit.
TEST(ProfileRegisters, TurboRatioGroupsCoverEveryCore) {
    for (const auto& profile : shippedProfiles()) {
        Rig rig(profile, 0.0);
        unsigned big = 0, small = 0, all = 0;
        for (const auto& type : profile.coreTypes()) {
            all += type.count;
            (type.name == "big" ? big : small) += type.name == "big" || type.name == "small" ? type.count : 0;
        }
        for (const auto& [index, cores] :
             {std::pair{0x1AEu, big != 0 ? big : all}, std::pair{0x651u, small != 0 ? small : all}}) {
            const auto counts = rig.msr(0, index);
            if (!counts) continue;
            EXPECT_GE(byteOf(*counts, 7), std::min(cores, 8u)) << profile.name() << " MSR " << index;
            EXPECT_GE(byteOf(*counts, 7), cores) << profile.name() << " MSR " << index;
            for (unsigned i = 1; i < 8; ++i) {
                EXPECT_GT(byteOf(*counts, i), byteOf(*counts, i - 1)) << profile.name() << " MSR " << index;
            }
        }
    }
}

TEST(ProfileRegisters, TurboRatioLimitsAgreeWithTheMaximumTurbo) {
    for (const auto& profile : shippedProfiles()) {
        Rig rig(profile, 0.0);
        const unsigned top = profile.pstates().maxTurboRatio;
        for (std::uint32_t index : {0x1ADu, 0x650u}) {
            const auto limits = rig.msr(0, index);
            if (!limits) continue;
            if (index == 0x1AD) {
                EXPECT_EQ(byteOf(*limits, 0), top) << profile.name();
            }
            for (unsigned i = 0; i < 8; ++i) {
                EXPECT_LE(byteOf(*limits, i), top) << profile.name() << " MSR " << index << " byte " << i;
                EXPECT_GE(byteOf(*limits, i), profile.pstates().minRatio) << profile.name();
                if (i > 0) {
                    EXPECT_LE(byteOf(*limits, i), byteOf(*limits, i - 1)) << profile.name();
                }
            }
        }
    }
}

// An idle second is counted whole by the core residency counters the profile declares; on the
// server generation, whose C0 is 100 - C1 - C6, those two alone count it, so C0 follows the load.
TEST(ProfileRegisters, ResidencyCountersCountTheIdleTime) {
    for (const auto& profile : shippedProfiles()) {
        for (double load : {0.0, 0.5}) {
            Rig rig(profile, load);
            const auto tsc0 = *rig.msr(0, 0x10);
            std::vector<std::optional<std::uint64_t>> before;
            for (std::uint32_t index : {0x660u, 0x3FCu, 0x3FDu, 0x3FEu}) before.push_back(rig.msr(0, index));
            rig.run(1.0);
            const double ticks = static_cast<double>(*rig.msr(0, 0x10) - tsc0);
            double counted = 0;
            std::vector<double> shares;
            unsigned i = 0;
            for (std::uint32_t index : {0x660u, 0x3FCu, 0x3FDu, 0x3FEu}) {
                const auto after = rig.msr(0, index);
                ASSERT_EQ(after.has_value(), before[i].has_value());
                shares.push_back(after ? 100.0 * static_cast<double>(*after - *before[i]) / ticks : 0.0);
                counted += shares.back();
                ++i;
            }
            // The threads of core 0 at the load: the core is idle while all of them are.
            const unsigned threads = profile.coreTypes()[profile.cpu(0).coreType].threads;
            const double idle = 100.0 * std::pow(1.0 - load, threads);
            EXPECT_NEAR(counted, idle, 0.5) << profile.name() << " at load " << load;
            if (profile.name().rfind("wendro", 0) == 0) {
                EXPECT_FALSE(rig.msr(0, 0x3FC)) << profile.name() << ": no C3 counter";
                EXPECT_FALSE(rig.msr(0, 0x3FE)) << profile.name() << ": no C7 counter";
                EXPECT_NEAR(100.0 - shares[0] - shares[2], 100.0 - idle, 0.5)
                    << profile.name() << ": C0 at load " << load;
            }
        }
    }
}

// MSR 0x618 and its MMIO copy in the memory controller hub hold the same DRAM power limit.
TEST(ProfileRegisters, TheDramPowerLimitsTwoCopiesAgree) {
    for (const auto& profile : shippedProfiles()) {
        Rig rig(profile, 0.0);
        const auto limit = rig.msr(0, 0x618);
        ASSERT_TRUE(limit) << profile.name();
        EXPECT_EQ(*limit & 0xFFFFFFFF, rig.machine.readPhysical(rig.mchbar() + 0x58E0, 4)) << profile.name();
        EXPECT_EQ(*limit >> 32, rig.machine.readPhysical(rig.mchbar() + 0x58E4, 4)) << profile.name();
        EXPECT_NE(*limit & 0x7FFF, 0u) << profile.name() << ": a limit of 0 W";
    }
}

// The graphics clock (MCHBAR 0x5948, 9-bit fields at 11 and 20 in 100/6 MHz) runs from the
// capability's lowest ratio at idle to its highest at full graphics load (MCHBAR 0x5998, 50 MHz).
TEST(ProfileRegisters, TheGraphicsClockFollowsTheGraphicsLoadWithinItsCapability) {
    for (const auto& profile : shippedProfiles()) {
        Rig rig(profile, 0.0);
        const auto mhz = [&] {
            const auto word = rig.machine.readPhysical(rig.mchbar() + 0x5948, 4);
            const auto unslice = (word >> 11) & 0x1FF, slice = (word >> 20) & 0x1FF;
            EXPECT_EQ(unslice, slice) << profile.name();
            return static_cast<double>(unslice) * 100.0 / 6.0;
        };
        const auto caps = rig.machine.readPhysical(rig.mchbar() + 0x5998, 4);
        const double highest = byteOf(caps, 0) * 50.0, lowest = byteOf(caps, 2) * 50.0;
        if (!profile.graphicsDeviceId()) {
            EXPECT_EQ(mhz(), 0.0) << profile.name();
            continue;
        }
        EXPECT_NEAR(mhz(), lowest, 100.0 / 6.0) << profile.name();
        rig.machine.testAccess().setGraphicsBusy(0.5);
        EXPECT_NEAR(mhz(), (lowest + highest) / 2, 100.0 / 6.0) << profile.name();
        rig.machine.testAccess().setGraphicsBusy(1.0);
        EXPECT_NEAR(mhz(), highest, 100.0 / 6.0) << profile.name();
    }
}

// The package sensor reads the hottest point of the package: never cooler than a core, under load
// as at idle (both as degrees below TjMax in bits 22:16 of the thermal status registers).
TEST(ProfileRegisters, ThePackageIsNeverCoolerThanItsHottestCore) {
    for (const auto& profile : shippedProfiles()) {
        for (double load : {0.0, 1.0}) {
            Rig rig(profile, load);
            rig.run(5.0);
            const auto below = [](std::uint64_t status) { return (status >> 16) & 0x7F; };
            const auto package = below(*rig.msr(0, 0x1B1));
            for (unsigned cpu = 0; cpu < rig.machine.logicalCpuCount(); cpu += 7) {
                EXPECT_LE(package, below(*rig.msr(cpu, 0x19C)))
                    << profile.name() << " CPU " << cpu << " at load " << load;
            }
            const auto margin = static_cast<std::int16_t>(*rig.msr(0, 0x1A1));
            EXPECT_LE(margin / 256, static_cast<int>(below(*rig.msr(0, 0x19C)))) << profile.name();
        }
    }
}

// The chipset's power-management block answers at the fallback base whether or not the PMC
// function is visible: its minimum and maximum temperatures and the LTR-ignore control.
TEST(ProfileRegisters, ThePowerManagementBlockAnswersAtTheFallbackBase) {
    for (const auto& profile : shippedProfiles()) {
        Rig rig(profile, 0.0);
        auto& m = rig.machine;
        const auto minimum = m.readPhysical(kPwrmFallback + 0x1500, 4) & 0x1FF;
        const auto maximum = m.readPhysical(kPwrmFallback + 0x1504, 4) & 0x1FF;
        EXPECT_LT(minimum, maximum) << profile.name();
        EXPECT_GT(minimum, 0u) << profile.name();
        m.writePhysical(kPwrmFallback + 0x30C, 4, 1u << 5);
        EXPECT_EQ(m.readPhysical(kPwrmFallback + 0x30C, 4), 1u << 5) << profile.name();
    }
}

// The DIMM thermal status (MCHBAR 0x588C, two bits per DIMM, a byte per channel) follows each
// DIMM's temperature (0x58B0 + 4 x channel) against its thresholds (0x5890 + 4 x (DIMM + 2 x
// channel): warm in byte 0, hot in byte 1, half degrees): cold at idle, warm and hot above.
TEST(ProfileRegisters, DimmThermalStatesFollowTheDimmTemperatures) {
    for (const auto& profile : shippedProfiles()) {
        Rig rig(profile, 0.0);
        auto& m = rig.machine;
        const auto mch = rig.mchbar();
        EXPECT_EQ(m.readPhysical(mch + 0x588C, 4), 0u) << profile.name() << ": cold at idle";
        for (unsigned channel = 0; channel < 2; ++channel) {
            const auto temperatures = m.readPhysical(mch + 0x58B0 + 4 * channel, 4);
            for (unsigned dimm = 0; dimm < 2; ++dimm) {
                const auto threshold = mch + 0x5890 + 4 * (dimm + 2 * channel);
                const auto t = byteOf(temperatures, dimm);
                const auto saved = m.readPhysical(threshold, 4);
                const auto state = [&] {
                    return (m.readPhysical(mch + 0x588C, 4) >> (8 * channel + 2 * dimm)) & 3;
                };
                if (t == 0) continue;  // no module in that slot
                EXPECT_GT(byteOf(saved, 0), t) << profile.name() << ": idle below warm";
                EXPECT_GT(byteOf(saved, 1), byteOf(saved, 0)) << profile.name() << ": hot above warm";
                m.writePhysical(threshold, 4, (t + 4u) << 8 | t);  // warm reached, hot not
                EXPECT_EQ(state(), 1u) << profile.name() << " channel " << channel << " DIMM " << dimm;
                m.writePhysical(threshold, 4, t << 8 | (t - 4u));  // hot reached
                EXPECT_EQ(state(), 3u) << profile.name() << " channel " << channel << " DIMM " << dimm;
                m.writePhysical(threshold, 4, saved);
                EXPECT_EQ(state(), 0u) << profile.name();
            }
        }
    }
}

// Under a full load the DIMMs warm past the profile's warm threshold.
TEST(ProfileRegisters, ALoadedPackageWarmsItsDimms) {
    MachineProfile profile = MachineProfile::load("pellor-s");
    Rig rig(profile, 1.0);
    rig.run(60.0);
    const auto status = rig.machine.readPhysical(rig.mchbar() + 0x588C, 4);
    EXPECT_NE(status & 0x3, 0u) << "channel 0 DIMM 0 after a minute of full load";
}
