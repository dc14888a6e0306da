// The device identifiers over the real driver host on simulated machines.
#include <gtest/gtest.h>

#include "sdk/plexa/Plexa.h"
#include "telemetry/cputhermal/CPUThermalDeviceIds.h"
#include "testing/DriverHost.h"

namespace {

TEST(CPUThermalDeviceIdsTest, ReadsHostBridgeAndGraphicsIdentifiers) {
    vorn::test::DriverHost host("pellor-px");
    std::uint32_t id = 0x1234;
    EXPECT_NE(GetHostDeviceID(0, &id), 1u) << "no request succeeds before the library is started";
    ASSERT_EQ(PlexaInitialize(), 1u);
    struct Case {
        std::int32_t algo;
        std::uint32_t (*query)(std::int32_t, std::uint32_t*);
        std::uint32_t status;
        std::uint32_t id;
    };
    // Algo 0 and 1 give the same identifier for both queries. The last two rows take an unlisted
    // Algo, which is answered with 5 and leaves value at zero.
    const Case cases[] = {
        {0, GetHostDeviceID, 1, 0xA709},     {1, GetHostDeviceID, 1, 0xA709},
        {0, GetGraphicsDeviceID, 1, 0xA7A8}, {1, GetGraphicsDeviceID, 1, 0xA7A8},
        {3, GetHostDeviceID, 5, 0},          {2, GetGraphicsDeviceID, 5, 0},
    };
    for (const auto& c : cases) {
        // Reset for each row, so an identifier from the row before cannot pass for this one's.
        std::uint32_t value = 0;
        EXPECT_EQ(c.query(c.algo, &value), c.status) << "algo " << c.algo;
        EXPECT_EQ(value, c.id) << "algo " << c.algo;
    }
    // The library is started and Algo 0 is valid here, so status 4 can come only from the null
    // output.
    EXPECT_EQ(GetHostDeviceID(0, nullptr), 4u);
    EXPECT_EQ(GetGraphicsDeviceID(0, nullptr), 4u);
}

TEST(CPUThermalDeviceIdsTest, AMachineWithoutGraphicsFailsTheGraphicsQuery) {
    vorn::test::DriverHost host("pellor-s-nogfx");
    ASSERT_EQ(PlexaInitialize(), 1u);
    std::uint32_t id = 0;
    // The host bridge query runs first to show that the library itself works, so the later failure
    // belongs to the missing graphics device alone.
    EXPECT_EQ(GetHostDeviceID(0, &id), 1u);
    EXPECT_EQ(id, 0xA700u);
    id = 0x77;
    EXPECT_NE(GetGraphicsDeviceID(0, &id), 1u);
    EXPECT_EQ(id, 0x77u) << "the output stays when the read fails";
}

}  // namespace
