#pragma once
// A fresh library bound to a fake machine with a host bridge, a graphics device and the power
// registers of a 35 W part.
#include <gtest/gtest.h>

#include "telemetry/cputhermal/CPUThermal.h"
#include "telemetry/cputhermal/CPUThermalInternal.h"
#include "telemetry/cputhermal/tests/FakeRegisterMachine.h"

namespace cputhermal_test {

inline constexpr std::uint32_t kHostBridge = 0;
inline constexpr std::uint32_t kGraphics = 0x200;
inline constexpr std::uint64_t kUnits = 0x000A0E03;            // 1/8 W, 1/16384 J, 1/1024 s
inline constexpr std::uint64_t kLimits = 0x00428190'00DC8118;  // PL2 50 W, PL1 35 W over 28 s

class CpuThermalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cputhermal::ResetLibraryForTesting();
        machine.SetPci64(kHostBridge, 0x48, kMchBar | 1);
        machine.SetPci64(kGraphics, 0x10, kGttmBar | 0x4);
        machine.msr[0x606] = kUnits;
        machine.msr[0x610] = kLimits;
        machine.msr[0x611] = 0x1000;
        machine.msr[0x639] = 0x1000;
        machine.msr[0x641] = 0x1000;
        machine.msr[0x614] = 0;
        machine.msr[0x615] = 0;
        machine.msr[0x65C] = kLimits;
        machine.msr[0x64D] = 0x1000;
        machine.msr[0x601] = 0;
        machine.mmio[kMchBar + 0x59A0] = 0x00DC8118;
        machine.mmio[kMchBar + 0x59A4] = 0x00428190;
        machine.mmio[kMchBar + 0x5B08] = 0;
        telemetry::BindHardware(&machine);
    }
    void TearDown() override { telemetry::BindHardware(nullptr); }

    void Init(const KeyValueNode* list = nullptr) { ASSERT_EQ(InitCPUThermalLib(list), 1u); }

    FakeRegisterMachine machine;
};

// A key-value list built from pairs, kept alive by the holder.
struct KeyValueList {
    explicit KeyValueList(std::initializer_list<std::pair<const char*, std::uint32_t>> pairs) {
        nodes.resize(pairs.size());
        std::size_t i = 0;
        for (const auto& [name, value] : pairs) {
            KeyValueNode& node = nodes[i];
            std::snprintf(node.name, sizeof(node.name), "%s", name);
            node.value = value;
            node.next = i + 1 < pairs.size() ? &nodes[i + 1] : nullptr;
            ++i;
        }
    }
    const KeyValueNode* head() const { return nodes.empty() ? nullptr : nodes.data(); }
    std::vector<KeyValueNode> nodes;
};

}  // namespace cputhermal_test
