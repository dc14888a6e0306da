#pragma once
// The memory reader's objects over a simulated server (hardware's SimulatedPackage: the driver's
// dispatch over the machine in process, on a clock the test moves), and the server memory layouts
// of the generations that have one.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "hardware/CPU.h"
#include "hardware/tests/SimulatedPackage.h"
#include "platform/machine/MachineTestAccess.h"
#include "readers/memory/MEM.h"
#include "readers/memory/MEMControllerInfo.h"
#include "readers/memory/MEMReader.h"
#include "readers/memory/MEMStatistics.h"
#include "testing/SimulatedMachineHardware.h"

namespace vorn::test {

// Profile changes that turn the "wendro" server into a server of the given generation and register
// layout whose two packages have bus numbers and memory of their own: "bar1", "bar2" four
// controllers of two channels of two slots, "config_space" two controllers of three channels of
// two slots on bus 2; "" keeps the profile's memory, which that generation does not reach.
inline nlohmann::json generation(const std::string& signature, const std::string& layout) {
    nlohmann::json changes = {{"signature", signature}, {"load", 0.5}};
    // These generations count DRAM energy in 1/65536 J.
    const nlohmann::json dram = {
        {"scope", "package"}, {"behaviour", "energy"}, {"domain", "dram"}, {"width", 32}, {"unit_bits", 16}};
    if (layout == "bar1" || layout == "bar2") {
        // Two packages on buses of their own, the second with a controller that holds no DIMM.
        changes["server_memory"] = {
            {"layout", layout},
            {"bus_msr", "0x128"},
            {"packages",
             {{{"buses", {0, 30, 61, 92, 123, 154}},
               {"slot", 0},
               {"bars", {"0x10", "0x40", "0x70", "0xA0"}},
               {"dimms", {"0/0/0", "0/1/0", "1/0/0", "1/1/0", "2/0/0", "2/1/1", "3/0/0", "3/1/0"}}},
              {{"buses", {128, 144, 160, 176, 192, 208}},
               {"slot", 1},
               {"bars", {"0x100", "0x130", "0x160", "0x190"}},
               {"dimms", {"0/0/0", "0/0/1", "0/1/0", "1/0/0", "2/1/0"}}}}}};
        if (layout == "bar1") changes["msr"] = {{"0x619", dram}};
    } else if (layout == "config_space") {
        changes["server_memory"] = {
            {"layout", "config_space"},
            {"bus_msr", "0x300"},
            {"packages",
             {{{"buses", {0, 30, 61, 92, 123, 154}},
               {"slot", 0},
               {"dimms", {"0/0/0", "0/1/0", "0/2/1", "1/0/0"}}},
              {{"buses", {128, 144, 160, 176, 192, 208}}, {"slot", 1}, {"dimms", {"0/0/0", "1/2/1"}}}}}};
        changes["msr"] = {{"0x619", dram}};
    }
    return changes;
}

// The shipped register file, no inventory and no memory workload unless a test gives them.
inline api::MEMReader::Sources memorySources(
    MemoryChipQuery chips = [](std::string_view) { return std::optional<std::vector<std::string>>(); },
    std::function<nlohmann::json()> workload = [] { return nlohmann::json(); }) {
    return {VORN_BIN_DIR "/DDRThermal_KeyValue.json", std::move(chips), std::move(workload)};
}

// One package's memory objects, built as the reader builds them.
struct PackageMemory {
    PackageMemory(SimulatedPackage& sim, std::int32_t package, CPU* first = nullptr)
        : cpu(createCpuModel(package, sim.access, &sim.topology)),
          info(package, first != nullptr ? first : cpu.get(), cpu.get(), sim.access, &sim.topology),
          mem(CreateMEM(cpu.get(), &info, sim.access, &sim.topology)) {
        mem->BuildTopology();
        const auto clock = sim.clock;
        stats = std::make_unique<MEMStatistics>(
            cpu.get(), mem.get(), &info, sim.access, &sim.topology,
            [clock] { return static_cast<std::uint64_t>(clock->nowNs() / 1000); });
    }

    std::unique_ptr<CPU> cpu;
    MEMControllerInfo info;
    std::unique_ptr<MEM> mem;
    std::unique_ptr<MEMStatistics> stats;
};

}  // namespace vorn::test
