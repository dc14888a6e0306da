// The PMC library over the register fake.
#include <gtest/gtest.h>

#include <optional>

#include "telemetry/common/TelemetryHardware.h"
#include "telemetry/pmc/Pmc.h"
#include "testing/RegisterFake.h"

namespace {

constexpr std::uint32_t kPmc = 0x5F00;  // 0:31.2
// The default base 0xFE000000 plus the register offset 0x30C.
constexpr std::uint64_t kLtrIgnore = 0xFE00030C;

class PmcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // An injected fault returns 5, which differs from the library's own 2 for bad arguments,
        // so a test can tell a passed-on status from a refusal.
        fake.faultStatus = 5;
        SetPmcBase(0xFE000000u);
        fake.SetMmio(kLtrIgnore, 0);
        telemetry::BindHardware(&fake);
    }
    void TearDown() override { telemetry::BindHardware(nullptr); }

    // None: the configuration read fails.
    void SetPmcBase(std::optional<std::uint32_t> base) {
        // Assigned on both paths, so a case with a value also ends the failure set up by an
        // earlier one.
        fake.failPci = !base;
        if (base) fake.SetPci(kPmc, 0x48, *base);
    }

    vorn::test::RegisterFake fake;
};

TEST_F(PmcTest, PwrmBaseFromTheConfigurationSpaceOrTheDefault) {
    // Only the second row is used as read; 0xFD800004 keeps its low bits. All ones, 0 and the
    // failed read fall back to the default, and the start still returns 1 for each. The first row
    // gives the same base by reading it.
    const struct {
        std::optional<std::uint32_t> read;
        std::uint64_t base;
    } cases[] = {{0xFE000000u, 0xFE000000u},
                 {0xFD800004u, 0xFD800004u},
                 {0xFFFFFFFFu, 0xFE000000u},
                 {0u, 0xFE000000u},
                 {std::nullopt, 0xFE000000u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.read.value_or(0xDEAD));
        SetPmcBase(c.read);
        ASSERT_EQ(InitPmcLib(0), 1u);
        EXPECT_EQ(PmcPwrmBase(), c.base);
    }
}

TEST_F(PmcTest, FailedStartReturnsItsStatus) {
    // The status of the hardware start is handed on unchanged, not turned into a general error.
    fake.plexaStatus = 5;
    EXPECT_EQ(InitPmcLib(0), 5u);
}

TEST_F(PmcTest, LtrIgnoreSetsAndClearsOneBit) {
    ASSERT_EQ(InitPmcLib(0), 1u);
    const struct {
        std::uint32_t before;
        std::int32_t type, clear, bit;
        std::uint32_t after;
    } cases[] = {
        {0x80000001u, 1, 0, 5, 0x80000021u},  {0x80000021u, 1, 1, 5, 0x80000001u},
        {0x00000000u, 0, 0, 31, 0x80000000u}, {0xFFFFFFFFu, 1, 7, 0, 0xFFFFFFFEu},
        {0x00000000u, 1, 0, 37, 0x00000020u}, {0x00000020u, 1, 0, 5, 0x00000020u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bit);
        fake.SetMmio(kLtrIgnore, c.before);
        // Drops the accesses of the start and of earlier cases. The two counts below then show
        // that this call made one write in all and that it went to the LTR-ignore register.
        fake.log.clear();
        EXPECT_EQ(LtrIgnore(c.type, 0, c.clear, c.bit, nullptr), 1u);
        EXPECT_EQ(fake.Mmio(kLtrIgnore), c.after);
        EXPECT_EQ(fake.Count("mmiow"), 1u);
        EXPECT_EQ(fake.Count("mmiow 0xfe00030c"), 1u);
    }
}

TEST_F(PmcTest, LtrIgnoreReadsOneBitInverted) {
    ASSERT_EQ(InitPmcLib(0), 1u);
    // 0x44 sets bits 2 and 6, which read as 0 because the result is inverted; clear bits read as
    // 1. Bit 38 wraps to 38 & 31 = 6 and so also gives 0.
    fake.SetMmio(kLtrIgnore, 0x00000044u);
    fake.log.clear();
    const struct { std::int32_t bit, notIgnored; } cases[] = {{6, 0}, {2, 0}, {0, 1}, {31, 1}, {38, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bit);
        std::int32_t out = -1;
        EXPECT_EQ(LtrIgnore(1, 1, 0, c.bit, &out), 1u);
        EXPECT_EQ(out, c.notIgnored);
    }
    // The log was cleared before the loop, so this covers all five reads: the read operation must
    // not write the register back.
    EXPECT_EQ(fake.Count("mmiow"), 0u);
    fake.failingMmio.insert(kLtrIgnore);
    std::int32_t out = -1;
    EXPECT_EQ(LtrIgnore(1, 1, 0, 6, &out), 5u);
    EXPECT_EQ(out, -1);
}

TEST_F(PmcTest, FailuresWriteNothingBackOrReportTheWrite) {
    ASSERT_EQ(InitPmcLib(0), 1u);
    fake.SetMmio(kLtrIgnore, 0x0000F000u);
    fake.log.clear();
    // With the read failing, the old bits are unknown, so the call must stop before its write. The
    // register keeps 0x0000F000 and the read's status comes back.
    fake.failingMmio.insert(kLtrIgnore);
    EXPECT_EQ(LtrIgnore(1, 0, 0, 5, nullptr), 5u);
    EXPECT_EQ(fake.Count("mmiow"), 0u);
    EXPECT_EQ(fake.Mmio(kLtrIgnore), 0x0000F000u);

    fake.failingMmio.clear();
    // Now the read works and only the write fails, so the 5 below is the status of the write.
    fake.failingMmioWrites.insert(kLtrIgnore);
    EXPECT_EQ(LtrIgnore(1, 0, 0, 5, nullptr), 5u);

    // Types and operations the library does not know touch nothing.
    fake.failingMmioWrites.clear();
    // The calls above logged their own reads and writes, which would spoil the zero counts at the
    // end.
    fake.log.clear();
    EXPECT_EQ(LtrIgnore(2, 0, 0, 5, nullptr), 2u);
    EXPECT_EQ(LtrIgnore(1, 1, 0, 5, nullptr), 2u);  // a read needs somewhere to put the bit
    EXPECT_EQ(LtrIgnore(1, 2, 0, 5, nullptr), 2u);
    EXPECT_EQ(LtrIgnore(-1, 0, 0, 5, nullptr), 2u);
    EXPECT_EQ(fake.Count("mmior"), 0u);
    EXPECT_EQ(fake.Count("mmiow"), 0u);
}

}  // namespace
