// The PMC library against registers of the test's own (PmcHardware seam).
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "telemetry/pmc/Pmc.h"
#include "telemetry/pmc/PmcHardware.h"

namespace {

// One register machine for the process; tests run one at a time within this executable.
struct FakeRegisters {
    std::uint32_t initializeStatus = 1;
    std::optional<std::uint32_t> pmcBase;  // none: the configuration read fails
    std::uint32_t ltrIgnore = 0;
    std::uint32_t readStatus = 1;
    std::uint32_t writeStatus = 1;
    std::vector<std::uint64_t> readAddresses;
    std::vector<std::uint64_t> writeAddresses;
};
FakeRegisters regs;

const PmcHardware kFake = {
    [] { return regs.initializeStatus; },
    [](std::uint32_t bdf, std::uint32_t offset, std::uint32_t* value) -> std::uint32_t {
        if (bdf != 0x5F00 || offset != 0x48 || !regs.pmcBase) {
            return 5;
        }
        *value = *regs.pmcBase;
        return 1;
    },
    [](std::uint64_t base, std::uint32_t offset, std::uint32_t* value) -> std::uint32_t {
        regs.readAddresses.push_back(base + offset);
        if (regs.readStatus == 1) {
            *value = regs.ltrIgnore;
        }
        return regs.readStatus;
    },
    [](std::uint64_t base, std::uint32_t offset, std::uint32_t value) -> std::uint32_t {
        regs.writeAddresses.push_back(base + offset);
        if (regs.writeStatus == 1) {
            regs.ltrIgnore = value;
        }
        return regs.writeStatus;
    },
};

class PmcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        regs = FakeRegisters{};
        regs.pmcBase = 0xFE000000u;
        PmcBindHardware(&kFake);
    }
    void TearDown() override { PmcBindHardware(nullptr); }
};

TEST_F(PmcTest, PwrmBaseFromTheConfigurationSpaceOrTheDefault) {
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
        regs.pmcBase = c.read;
        ASSERT_EQ(InitPmcLib(0), 1u);
        EXPECT_EQ(PmcPwrmBase(), c.base);
    }
}

TEST_F(PmcTest, FailedStartReturnsItsStatus) {
    regs.initializeStatus = 5;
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
        regs.ltrIgnore = c.before;
        regs.writeAddresses.clear();
        EXPECT_EQ(LtrIgnore(c.type, 0, c.clear, c.bit, nullptr), 1u);
        EXPECT_EQ(regs.ltrIgnore, c.after);
        ASSERT_EQ(regs.writeAddresses.size(), 1u);
        EXPECT_EQ(regs.writeAddresses[0], 0xFE00030Cu);
    }
}

TEST_F(PmcTest, FailuresWriteNothingBackOrReportTheWrite) {
    ASSERT_EQ(InitPmcLib(0), 1u);
    regs.ltrIgnore = 0x0000F000u;
    regs.readStatus = 5;
    EXPECT_EQ(LtrIgnore(1, 0, 0, 5, nullptr), 5u);
    EXPECT_TRUE(regs.writeAddresses.empty());
    EXPECT_EQ(regs.ltrIgnore, 0x0000F000u);

    regs.readStatus = 1;
    regs.writeStatus = 5;
    EXPECT_EQ(LtrIgnore(1, 0, 0, 5, nullptr), 5u);

    // Types and operations the library does not know touch nothing.
    regs.writeStatus = 1;
    regs.readAddresses.clear();
    regs.writeAddresses.clear();
    EXPECT_EQ(LtrIgnore(2, 0, 0, 5, nullptr), 2u);
    EXPECT_EQ(LtrIgnore(1, 1, 0, 5, nullptr), 2u);
    EXPECT_EQ(LtrIgnore(-1, 0, 0, 5, nullptr), 2u);
    EXPECT_TRUE(regs.readAddresses.empty());
    EXPECT_TRUE(regs.writeAddresses.empty());
}

}  // namespace
