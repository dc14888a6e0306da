// The memory model family over simulated servers of every generation: class and geometry, the
// populated slots against the machine's map, register locations, counter programming as the
// machine logged it, the counters, and the configuration base decode.
#include <gtest/gtest.h>

#include <typeindex>
#include <vector>

#include "readers/memory/MemGenerations.h"
#include "readers/memory/tests/MemoryTestSupport.h"

namespace vorn {
namespace {

using test::PackageMemory;
using test::SimulatedPackage;

// One row of expectations: the CPU signature and register layout fed to the simulator, the
// concrete class that must be chosen, then controllers per package, channels per controller, slots
// per channel and thermal groups per package.
struct Generation {
    const char* signature;
    const char* layout;  // "config_space", "bar1", "bar2" or "" (no register layout)
    std::type_index type;
    std::int32_t controllers, channels, slots, groups;
};

// Rows with an empty layout still expect a class and a geometry, but no populated slot and no
// register write. The test names come from the signatures, so each signature may appear only once.
const Generation kGenerations[] = {
    {"0x206A1", "", typeid(CorrinMEM), 2, 4, 3, 0},
    {"0x306E4", "", typeid(DelletEPMEM), 2, 4, 3, 0},
    {"0x306F2", "", typeid(FenwyrEPMEM), 2, 4, 3, 4},
    {"0x50654", "config_space", typeid(HollinEPMEM), 2, 3, 2, 0},
    {"0x606A6", "bar1", typeid(MarrelSPMEM), 4, 2, 2, 0},
    {"0x606C1", "bar1", typeid(MarrelSPMEM), 4, 2, 2, 0},
    {"0x806F8", "bar2", typeid(SorvelSPMEM), 4, 2, 2, 0},
    {"0x906A0", "", typeid(GenericMEM), 2, 2, 3, 0},
};

class GenerationTest : public ::testing::TestWithParam<Generation> {
  protected:
    // Built from the row under test, so each test starts on a fresh two-package server of that
    // generation.
    SimulatedPackage sim{"wendro", test::generation(GetParam().signature, GetParam().layout)};
    platform::MachineTestAccess& machine() { return sim.machine().testAccess(); }
};

TEST_P(GenerationTest, ClassGeometryAndPopulatedSlotsFollowTheMachine) {
    const auto& g = GetParam();
    const bool layout = *g.layout != '\0';
    // Package 0 is built once, outside the loop, because the reader for package 1 is given its CPU
    // object. It must therefore outlive every reader made inside the loop.
    PackageMemory first(sim, 0);
    for (std::int32_t p = 0; p < 2; ++p) {
        PackageMemory other(sim, p, first.cpu.get());
        MEM& mem = p == 0 ? *first.mem : *other.mem;
        // The typeid of a reference yields the dynamic type, so this checks which derived class
        // was created and not merely that a MEM exists.
        EXPECT_EQ(std::type_index(typeid(mem)), g.type);
        EXPECT_EQ(mem.GetControllerCount(), g.controllers);
        EXPECT_EQ(mem.GetChannelCount(), g.channels);
        EXPECT_EQ(mem.GetSlotCount(), g.slots);
        EXPECT_EQ(mem.GetThermalGroupCount(), g.groups);
        ASSERT_EQ(mem.GetThermalGroups().size(), static_cast<std::size_t>(g.groups));
        // Thermal groups are allocated on the generation that has four of them, yet none is
        // expected to be marked present.
        for (const auto& group : mem.GetThermalGroups()) EXPECT_FALSE(group.present);

        std::int32_t dimms = 0;
        const auto& controllers = mem.GetControllers();
        ASSERT_EQ(controllers.size(), static_cast<std::size_t>(g.controllers));
        for (std::int32_t c = 0; c < g.controllers; ++c) {
            bool controllerPopulated = false;
            for (std::int32_t h = 0; h < g.channels; ++h) {
                bool channelPopulated = false;
                for (std::int32_t s = 0; s < g.slots; ++s) {
                    const auto& slot = controllers[c].channels[h].slots[s];
                    // The simulated machine reports temperature 0 for a slot without a DIMM, so
                    // nonzero means fitted. Without a register layout the reader cannot locate
                    // slots, and every one must then be reported empty whatever the machine holds.
                    const bool inMap = layout && machine().dimmTemperature(p, c, h, s) != 0;
                    EXPECT_EQ(slot.populated, inMap) << p << "/" << c << "/" << h << "/" << s;
                    // The id packs package, controller, channel and slot into bit fields from bits
                    // 12, 8, 4 and 0. Package 1, controller 2, channel 1, slot 1 gives 0x1211.
                    // Empty slots carry their id too.
                    EXPECT_EQ(slot.slotId, static_cast<std::uint32_t>((p << 12) | (c << 8) | (h << 4) | s));
                    dimms += inMap;
                    channelPopulated |= inMap;
                }
                // Presence rolls upwards: a channel is populated if at least one of its slots is,
                // and a controller if at least one of its channels is.
                EXPECT_EQ(controllers[c].channels[h].populated, channelPopulated);
                controllerPopulated |= channelPopulated;
            }
            EXPECT_EQ(controllers[c].populated, controllerPopulated);
        }
        EXPECT_EQ(mem.GetDimmCount(), dimms);
        // Keeps the comparison from passing on an empty map: each generation with a layout must
        // show at least one DIMM in both packages.
        if (layout) {
            EXPECT_GT(dimms, 0);
        }
    }
}

// The programming sequence of one channel: (register, value) with register 0 the box control
// and 1 to 4 counter controls 0 to 3.
std::vector<std::pair<unsigned, std::uint32_t>> programming(const std::string& signature) {
    // This generation takes six writes per channel: the box control is cleared, each counter
    // control is written once, and the box control is written again last.
    if (signature == "0x806F8") return {{0, 0}, {1, 0xCF05}, {2, 0xF005}, {3, 0xE3}, {4, 0xE7}, {0, 0x200}};
    // The other two layouts take twelve writes per channel. Each counter control is written twice,
    // first with 0x400000 alone and then with its final value. Only the final values of controls 0
    // and 1 differ between the two layouts.
    const bool hollin = signature == "0x50654";
    return {{0, 0x30000},  {0, 0x30100},
            {1, 0x400000}, {1, hollin ? 0x400304u : 0x400F04u},
            {2, 0x400000}, {2, hollin ? 0x400C04u : 0x403004u},
            {3, 0x400000}, {3, 0x4000E3},
            {4, 0x400000}, {4, 0x4000E7},
            {0, 0x30102},  {0, 0x30000}};
}

TEST_P(GenerationTest, CountersAreProgrammedInOrderAndThenCount) {
    const auto& g = GetParam();
    PackageMemory pkg(sim, 0);
    // Building the package may already touch registers, so the log is emptied to leave only what
    // InitChannelCounters writes.
    machine().clearMemoryWrites();
    pkg.stats->InitChannelCounters();
    const auto writes = machine().memoryWrites();
    if (*g.layout == '\0') {
        // Without a layout the initialisation must be silent, and a counter still reads 0 after a
        // simulated second instead of failing.
        EXPECT_TRUE(writes.empty());
        sim.advanceMs(1000);
        EXPECT_EQ(pkg.mem->ReadChannelCounter(0, 0, 0), 0u);
        return;
    }

    // What the machine logged, register by register, against each channel's sequence.
    const auto steps = programming(g.signature);
    // Bus numbers as the simulated package 0 has them: b0 holds the registers that give the
    // memory-mapped bases, b2 the channel devices of the configuration-space layout.
    const std::uint32_t b0 = 0, b2 = 61;
    // Filled controller by controller, channel by channel, step by step. The comparison below goes
    // by index, so a change in the order of programming fails the test even if the same values are
    // written.
    std::vector<platform::MemoryRegisterWrite> expected;
    for (std::int32_t c = 0; c < g.controllers; ++c)
        for (std::int32_t h = 0; h < g.channels; ++h)
            for (const auto& [reg, value] : steps) {
                platform::MemoryRegisterWrite w;
                w.value = value;
                if (std::string(g.layout) == "config_space") {
                    // Device and function for each controller and channel; controller 0, channel 2
                    // is device 11, function 2.
                    const unsigned functions[2][3][2] = {{{10, 2}, {10, 6}, {11, 2}},
                                                         {{12, 2}, {12, 6}, {13, 2}}};
                    w.bus = b2;
                    w.device = functions[c][h][0];
                    w.function = functions[c][h][1];
                    // The box control sits apart at 0xF4, while the counter controls are
                    // consecutive 4-byte registers from 0xD8. Control 3 is reg 4, so its offset is
                    // 0xD8 + 12 = 0xE4.
                    w.offset = reg == 0 ? 0xF4 : 0xD8 + 4 * (reg - 1);
                } else {
                    // Widened to 64 bits before the shift, as the upper bits of the register would
                    // otherwise be lost.
                    const std::uint64_t high = std::uint64_t{sim.machine().readPciConfig(b0, 0, 1, 0xD0, 4)}
                                               << 23;
                    // Each controller has its own base register, 4 bytes apart from 0xD8. Its low
                    // 11 bits become address bits 12 to 22 and the shared high part starts at bit
                    // 23, so the two never overlap in the OR. A field of 0x40 contributes 0x40000.
                    const std::uint64_t base =
                        (std::uint64_t{sim.machine().readPciConfig(b0, 0, 1, 0xD8 + 4 * c, 4) & 0x7FF}
                         << 12) |
                        high;
                    const bool second = std::string(g.layout) == "bar2";
                    // Channel 0 has the same box offset in both BAR layouts; channel 1 lies 0x4000
                    // further in the first and 0x8000 further in the second.
                    const std::uint64_t box = h == 0 ? 0x22800 : second ? 0x2A800 : 0x26800;
                    w.address = base + box + (reg == 0 ? 0 : 0x40 + 4 * (reg - 1));
                }
                expected.push_back(w);
            }
    // Must be fatal, because the loop below indexes both lists by the same position.
    ASSERT_EQ(writes.size(), expected.size());
    for (std::size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(writes[i], expected[i]) << "write " << i;

    // Once programmed the counters run at the channel's traffic: 64-byte transfers.
    sim.advanceMs(1000);
    // Traffic is in MB/s and exactly one second has passed, so the count is the rate times 1e6 /
    // 64, truncated: 64 MB/s gives 1000000. All channels are checked, with or without a DIMM.
    for (std::int32_t c = 0; c < g.controllers; ++c)
        for (std::int32_t h = 0; h < g.channels; ++h) {
            const auto traffic = machine().memoryTraffic(0, c, h);
            for (std::int32_t k = 0; k < 4; ++k)
                EXPECT_EQ(pkg.mem->ReadChannelCounter(c, h, k),
                          static_cast<std::uint64_t>(traffic[k] * 1e6 / 64))
                    << c << "/" << h << " counter " << k;
        }
    // Counter 4 and the controller index one past the end must both answer 0 instead of reaching
    // outside the tables.
    EXPECT_EQ(pkg.mem->ReadChannelCounter(0, 0, 4), 0u);
    EXPECT_EQ(pkg.mem->ReadChannelCounter(g.controllers, 0, 0), 0u);
}

// Skips the "0x" of the signature, so the first row is named sig206A1. GoogleTest accepts only
// unique names without punctuation here.
INSTANTIATE_TEST_SUITE_P(Signatures, GenerationTest, ::testing::ValuesIn(kGenerations),
                         [](const auto& info) { return std::string("sig") + (info.param.signature + 2); });

TEST(RegisterMapTest, AddressesOfTheLayouts) {
    {
        // First BAR variant: controller 2, channel 1, slot 1 temperature.
        SimulatedPackage sim{"wendro", test::generation("0x606C0", "bar1")};
        PackageMemory pkg(sim, 0);
        // Controller 2's base register is at 0xD8 + 4 * 2 = 0xE0.
        const std::uint64_t bar = sim.machine().readPciConfig(0, 0, 1, 0xE0, 4) & 0x7FF;
        const std::uint64_t high = std::uint64_t{sim.machine().readPciConfig(0, 0, 1, 0xD0, 4)} << 23;
        EXPECT_EQ(pkg.mem->GetBarBaseHigh(), high);
        EXPECT_EQ(pkg.mem->GetControllers()[2].channels[1].slots[1].temperatureAddress,
                  ((bar << 12) | high) + 0x26430);
        EXPECT_EQ(
            pkg.mem->GetControllers()[0].channels[0].slots[0].temperatureAddress,
            ((std::uint64_t{sim.machine().readPciConfig(0, 0, 1, 0xD8, 4) & 0x7FF} << 12) | high) + 0x224D4);
    }
    {
        // Second BAR variant: channel 1, counter control 3.
        SimulatedPackage sim{"wendro", test::generation("0x806F0", "bar2")};
        PackageMemory pkg(sim, 0);
        const std::uint64_t base =
            (std::uint64_t{sim.machine().readPciConfig(0, 0, 1, 0xD8, 4) & 0x7FF} << 12) |
            pkg.mem->GetBarBaseHigh();
        // The offset is the channel 1 box at 0x2A800, plus 0x40 for the first counter control,
        // plus 4 * 3: 0x2A84C.
        EXPECT_EQ(pkg.mem->GetControllers()[0].channels[1].registers[kCounterControl0 + 3].address,
                  base + 0x2A84C);
    }
    {
        // Configuration-space layout: controller 1, channel 1, counter 2 on bus number 2.
        SimulatedPackage sim{"wendro", test::generation("0x50650", "config_space")};
        // Two ways of addressing are checked on one package. Counter registers are named by bus,
        // device, function and offset, while slot registers have a flat address: for bus 61,
        // device 11, function 2 and offset 0x154 that is 0xC3D5A154.
        PackageMemory pkg(sim, 0);
        const auto& counter = pkg.mem->GetControllers()[1].channels[1].registers[kCounter0 + 2];
        EXPECT_TRUE(counter.valid);
        EXPECT_EQ(counter.bus, 61u);
        EXPECT_EQ(counter.device, 12u);
        EXPECT_EQ(counter.function, 6u);
        EXPECT_EQ(counter.offset, 0xB0u);
        // Stays 0 because this register is reached through its bus, device, function and offset,
        // not through a memory address.
        EXPECT_EQ(counter.address, 0u);
        // The slot registers sit in the memory-mapped configuration space.
        EXPECT_EQ(pkg.mem->GetControllers()[0].channels[2].slots[1].temperatureAddress,
                  0xC0000000u | (61u << 20) | (11u << 15) | (2u << 12) | 0x154u);
    }
}

TEST(ConfigurationDecodeTest, PackageGroupsShiftTheBase) {
    struct Case {
        const char* what;
        const char* signature;
        int groups;
        nlohmann::json slotRegister;  // of package 1
        std::uint64_t added;          // to package 1's base
    };
    // The slot register is read as eight 4-bit fields whose top bit marks a slot, so 0x8000 marks
    // slot 3 and 0x800000 slot 5. The additions on the adjusted generations fit slot * groups / 8,
    // rounded down, times 0x10000000: slot 3 gives 3 with 8 groups, 1 with 4 and 0 with 2. In
    // 0x8808 slots 0, 2 and 3 are marked and slot 0 decides.
    const Case cases[] = {
        {"8 groups, slot 3", "0x50650", 8, "0x8000", 0x30000000},
        {"4 groups, slot 3", "0x50650", 4, "0x8000", 0x10000000},
        {"2 groups, slot 3", "0x806F0", 2, "0x8000", 0},
        {"2 groups, slot 5", "0x806F0", 2, "0x800000", 0x10000000},
        {"1 group, slot 7", "0x806F0", 1, "0x80000000", 0},
        {"8 groups, no slot marked: the top field", "0x806F0", 8, "0x70000000", 0x70000000},
        {"8 groups, the lowest marked field wins", "0x806F0", 8, "0x8808", 0},
        {"older generation: never adjusted", "0x306F0", 8, "0x8000", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string layout = std::string(c.signature) == "0x50650" ? "config_space" : "bar2";
        nlohmann::json changes = test::generation(c.signature, layout);
        changes["server_memory"]["groups"] = c.groups;
        auto packages = changes["server_memory"]["packages"];
        // Only package 1 gets the marked slot; package 0 keeps its own register, and its base must
        // stay at 0xC0000000 in every adjusted case.
        packages[1]["slot_register"] = c.slotRegister;
        changes["server_memory"]["packages"] = packages;
        SimulatedPackage sim{"wendro", changes};
        PackageMemory first(sim, 0);
        PackageMemory second(sim, 1, first.cpu.get());
        if (std::string(c.signature) == "0x306F0") {
            // Device 5 of bus 0 holds the base on this generation; the simulated server has none.
            EXPECT_EQ(second.info.getConfigBase(), 0u);
            continue;
        }
        EXPECT_EQ(first.info.groupCount(), static_cast<std::uint32_t>(c.groups));
        EXPECT_EQ(first.info.getConfigBase(), 0xC0000000u);
        EXPECT_EQ(second.info.getConfigBase(), 0xC0000000u + c.added);
    }
}

TEST(FailureTest, NoBaseMeansNoRegisterAccess) {
    // The configuration base register reads 0: nothing is located, read or written.
    SimulatedPackage sim{"wendro", {{"load", 0.5}, {"server_memory", {{"mmcfg_base", 0}}}}};
    PackageMemory pkg(sim, 0);
    EXPECT_EQ(pkg.info.getConfigBase(), 0u);
    // With no base there is no address to read from, so the read answers 0.
    EXPECT_EQ(pkg.info.readConfigRegister(4), 0u);
    EXPECT_EQ(pkg.mem->GetDimmCount(), 0);
    sim.machine().testAccess().clearMemoryWrites();
    pkg.stats->InitChannelCounters();
    EXPECT_TRUE(sim.machine().testAccess().memoryWrites().empty());
}

TEST(FailureTest, ControllersWhoseBarReadsZeroAreLeftAlone) {
    struct Case {
        nlohmann::json bars;
        std::size_t writes;
        // With -1 no index m matches, so every controller is expected to be unpopulated.
        std::int32_t populatedController;  // -1: none
    };
    // The expected writes are channels times the six steps of this layout's sequence, so one
    // located controller with two channels gives 12.
    const Case cases[] = {
        {{"0x0", "0x40", "0x0", "0x0"}, 2 * 6, 1},  // controller 1's two channels only
        {{"0x0", "0x0", "0x0", "0x0"}, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bars.dump());
        auto changes = test::generation("0x806F0", "bar2");
        changes["server_memory"]["packages"][0]["bars"] = c.bars;
        SimulatedPackage sim{"wendro", changes};
        PackageMemory pkg(sim, 0);
        for (std::int32_t m = 0; m < 4; ++m) {
            EXPECT_EQ(pkg.mem->GetControllers()[m].populated, m == c.populatedController);
            if (m != c.populatedController) {
                // The address must be exactly 0, not the shared high part plus the slot offset,
                // which would look like a usable address.
                EXPECT_EQ(pkg.mem->GetControllers()[m].channels[0].slots[0].temperatureAddress, 0u);
            }
        }
        sim.machine().testAccess().clearMemoryWrites();
        pkg.stats->InitChannelCounters();
        EXPECT_EQ(sim.machine().testAccess().memoryWrites().size(), c.writes);
    }
}

TEST(FailureTest, AFailedBusNumberReadLocatesNothing) {
    SimulatedPackage sim{"wendro",
                         {{"load", 0.5}, {"msr", {{"0x128", {{"scope", "package"}, {"fail", true}}}}}}};
    // The failed register read is not reported as an error: the package is still built, but it has
    // no DIMMs and its counter initialisation writes nothing.
    PackageMemory pkg(sim, 0);
    EXPECT_EQ(pkg.mem->GetDimmCount(), 0);
    sim.machine().testAccess().clearMemoryWrites();
    pkg.stats->InitChannelCounters();
    EXPECT_TRUE(sim.machine().testAccess().memoryWrites().empty());
}

}  // namespace
}  // namespace vorn
