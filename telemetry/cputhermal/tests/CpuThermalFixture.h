#pragma once
// A fresh library bound to a fake machine with a host bridge, a graphics device and the power
// registers of a 35 W part.
#include <gtest/gtest.h>

#include "telemetry/cputhermal/CPUThermal.h"
#include "telemetry/cputhermal/CPUThermalInternal.h"
#include "testing/KeyValueList.h"
#include "testing/RegisterFake.h"

namespace cputhermal_test {

using vorn::test::KeyValueList;
using vorn::test::RegisterFake;

inline constexpr std::uint64_t kMchBar = 0xFED10000;
inline constexpr std::uint64_t kGttmBar = 0x6000000000;  // bits 42:22 only

inline constexpr std::uint32_t kHostBridge = 0;
inline constexpr std::uint32_t kGraphics = 0x200;
inline constexpr std::uint64_t kUnits = 0x000A0E03;            // 1/8 W, 1/16384 J, 1/1024 s
inline constexpr std::uint64_t kLimits = 0x00428190'00DC8118;  // PL2 50 W, PL1 35 W over 28 s

class CpuThermalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cputhermal::ResetLibraryForTesting();
        machine.AddPcodeMailbox(kMchBar);
        machine.ocMailbox = [](std::uint32_t) { return 0u; };
        machine.SetPci(kHostBridge, 0x48, kMchBar | 1, 8);
        machine.SetPci(kGraphics, 0x10, kGttmBar | 0x4, 8);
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

    RegisterFake machine;
};

}  // namespace cputhermal_test
