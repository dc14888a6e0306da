// The PMC library through the hardware access library and the real driver host, on the default
// simulated machine (its PMC at 0:31.2 and the PWRM block's LTR-ignore register).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "sdk/plexa/Plexa.h"
#include "telemetry/common/TelemetryHardware.h"
#include "telemetry/pmc/Pmc.h"
#include "testing/DriverHost.h"

namespace {

class PmcDriverTest : public ::testing::Test {
  protected:
    void SetUp() override { telemetry::BindHardware(nullptr); }

    static std::uint32_t ltrIgnoreRegister() {
        std::uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(ReadMMIOStored(PmcPwrmBase(), kPmcLtrIgnoreOffset, &value, sizeof value), 1u);
        return value;
    }

    vorn::test::DriverHost host_;  // the default profile
};

TEST_F(PmcDriverTest, LtrIgnoreSetsBitFiveAndNothingElse) {
    ASSERT_EQ(InitPmcLib(0), 1u);
    EXPECT_EQ(PmcPwrmBase(), 0xFE000000u);
    std::uint32_t others = 0x00C00003u;
    ASSERT_EQ(WriteMMIOStored(PmcPwrmBase(), kPmcLtrIgnoreOffset, &others, sizeof others), 1u);

    EXPECT_EQ(LtrIgnore(1, 0, 0, 5, nullptr), 1u);
    EXPECT_EQ(ltrIgnoreRegister(), others | (1u << 5));
    EXPECT_EQ(LtrIgnore(1, 0, 1, 5, nullptr), 1u);
    EXPECT_EQ(ltrIgnoreRegister(), others);
}

}  // namespace
