// Raw thermal status and clip-cause words.
#include "telemetry/cputhermal/tests/CpuThermalFixture.h"

namespace cputhermal_test {
namespace {

// Both addresses are named because SetUp fills them and FailedReadsReportTheFailureAndNoCause
// later makes the same two fail; the two uses must agree.
constexpr std::uint64_t kIaClip = kMchBar + 0x70B0;
constexpr std::uint64_t kGtClip = kGttmBar + 0x138184;

class ClipCausesTest : public CpuThermalTest {
  protected:
    // Only fills registers and leaves Init to each test, so a test can still change the machine
    // before start-up reads it.
    void SetUp() override {
        CpuThermalTest::SetUp();
        machine.msr[0x1B1] = 0x88450003;
        machine.msr[0x19C] = 0;
        machine.msr[0x690] = 0;
        machine.msr[0x6B0] = 0x00010002;
        // The upper half, 0x8028, is set so that the graphics status test can show it being
        // dropped: only 0x55AA may come back.
        machine.mmio[kMchBar + 0x59C0] = 0x802855AA;
        machine.mmio[kIaClip] = 0x00000402;
        machine.mmio[kGtClip] = 0x00000800;
    }
};

TEST_F(ClipCausesTest, ThermalStatusWordsAreRaw) {
    Init();
    std::uint32_t status = 0;
    ASSERT_EQ(GetIAThermalStatus(0, &status), 1u);
    EXPECT_EQ(status, 0x88450003u);
    ASSERT_EQ(GetGTThermalStatus(0, &status), 1u);
    EXPECT_EQ(status, 0x55AAu) << "a 16-bit register";
    // The count is taken after the good reads, so an unchanged count proves that Algo 1 is refused
    // before any register is touched.
    const int before = machine.registerAccesses;
    EXPECT_EQ(GetIAThermalStatus(1, &status), 5u);
    EXPECT_EQ(GetGTThermalStatus(1, &status), 5u);
    EXPECT_EQ(machine.registerAccesses, before);
}

TEST_F(ClipCausesTest, ClipCauseWordsByAlgorithm) {
    Init();
    struct Case {
        const char* name;
        HaldenStatus (*read)(std::int32_t, ClipCauseRecord*);
        std::int32_t algo;
        std::uint32_t reasons;  // MSR 0x690 low dword
        // Only the folded form, Algo 2, uses this word: bit 12 becomes bit 0 and bit 14 becomes
        // bit 1, so 0x5000 adds 0x3 and 0x4000 alone gives 0x2.
        std::uint32_t thermal;  // MSR 0x19C low dword
        HaldenStatus status;
        // In the folded form the limit reasons move up two places within 32 bits: 0x00010002 gives
        // bits 3 and 18, while 0x80000001 gives 0x4 because bit 31 falls off the top. 0xDEAD is
        // the starting value and marks rows where nothing may be written.
        std::uint64_t clipCauses;
    } const cases[] = {
        {"plain limit reasons", GetCpuClippingCauseMsr, 0, 0x00010002, 0, 1, 0x00010002},
        {"folded, bits 1 and 16 with both limits", GetCpuClippingCauseMsr, 2, 0x00010002, 0x5000, 1,
         (1u << 0) | (1u << 1) | (1u << 3) | (1u << 18)},
        {"folded, bit 31 is lost", GetCpuClippingCauseMsr, 2, 0x80000001, 0, 1, 0x4},
        {"folded, cross-domain only", GetCpuClippingCauseMsr, 2, 0, 0x4000, 1, 0x2},
        {"unknown algorithm", GetCpuClippingCauseMsr, 3, 0x1, 0, 5, 0xDEAD},
        {"graphics limit reasons", GetGtClippingCauseMsr, 1, 0, 0, 1, 0x00010002},
        {"memory-mapped core clip causes", GetCpuClippingCauseMMIO, 5, 0, 0, 1, 0x402},
        {"memory-mapped graphics clip causes", GetGtClippingCauseMMIO, 5, 0, 0, 1, 0x800},
        {"memory-mapped forms answer Algo 5 only", GetGtClippingCauseMMIO, 0, 0, 0, 5, 0xDEAD},
        {"memory-mapped forms answer Algo 5 only", GetCpuClippingCauseMMIO, 1, 0, 0, 5, 0xDEAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine.msr[0x690] = c.reasons;
        machine.msr[0x19C] = c.thermal;
        // Fresh marker values for each row: a refused call must leave 0xDEAD in place, and
        // reserved must stay 0x1111 even when the call succeeds.
        ClipCauseRecord record{0x1111, 0xDEAD};
        EXPECT_EQ(c.read(c.algo, &record), c.status);
        EXPECT_EQ(record.clipCauses, c.clipCauses);
        EXPECT_EQ(record.reserved, 0x1111u);
    }
}

TEST_F(ClipCausesTest, FailedReadsReportTheFailureAndNoCause) {
    Init();
    // One record serves all four calls, so the single check at the end covers every failed read.
    ClipCauseRecord record{0, 0xDEAD};
    machine.failingMmio.insert(kIaClip);
    EXPECT_NE(GetCpuClippingCauseMMIO(5, &record), 1u);
    machine.failingMmio.insert(kGtClip);
    EXPECT_NE(GetGtClippingCauseMMIO(5, &record), 1u);
    machine.failingMsr.insert(0x19C);
    EXPECT_NE(GetCpuClippingCauseMsr(2, &record), 1u);
    machine.failingMsr.insert(0x6B0);
    EXPECT_NE(GetGtClippingCauseMsr(0, &record), 1u);
    EXPECT_EQ(record.clipCauses, 0xDEADu);
}

TEST_F(ClipCausesTest, NoGraphicsBaseIsNotSupported) {
    // Must come before Init, since the graphics base is looked up during start-up. The refusal is
    // then status 6, distinct from the 5 given for an unknown Algo.
    machine.pci.erase(kGraphics);
    Init();
    ClipCauseRecord record{0, 0xDEAD};
    EXPECT_EQ(GetGtClippingCauseMMIO(5, &record), 6u);
    EXPECT_EQ(record.clipCauses, 0xDEADu);
}

}  // namespace
}  // namespace cputhermal_test
