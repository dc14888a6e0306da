// Voltage-regulator configuration, per-rail commands, current limits and voltages.
#include "telemetry/cputhermal/tests/CpuThermalFixture.h"

namespace cputhermal_test {
namespace {

// Command 0x18 with both its parameter and its regulator address zero. Reply sees words without
// bit 31, though the recorded commands have it set.
constexpr std::uint32_t kConfigWord = 0x00000018;  // VR configuration, as the mailbox sees it

// A command word has the command in bits 7:0, its parameter in bits 15:8 and the regulator address
// from bit 16 up.
std::uint32_t Command(std::uint32_t word) {
    return word & 0xFF;
}
std::uint32_t Param1(std::uint32_t word) {
    return (word >> 8) & 0xFF;
}

// Stands in for the firmware behind the mailbox: Reply answers every command word, and a test
// moves the regulators by changing `config`. The getters for a rail first read that configuration
// to find the rail's address, then send the command there, so a change takes effect on the next
// call.
class VoltageRegulatorsTest : public CpuThermalTest {
  protected:
    void SetUp() override {
        CpuThermalTest::SetUp();
        // The offset is in bits 39:32 and the slope in bits 49:40.
        machine.msr[0x603] = 0x000300F0'00000000;  // offset byte 0xF0, slope 0x300
        machine.msr[0x601] = 0x3E8;
        // Captures the fixture rather than a copy of its values, so tests can change `config` and
        // `peciIccMax` after this point.
        machine.pcode = [this](std::uint32_t word, std::uint32_t data) { return Reply(word, data); };
    }

    // The firmware's answers; the VR configuration puts IA at 0, GT at `gtAddress`, SA at 3.
    std::uint32_t Reply(std::uint32_t word, std::uint32_t) {
        // Compared as a whole word because the rail commands share command byte 0x18 and differ
        // only in parameter and address.
        if (word == kConfigWord) return config;
        if (Command(word) == 0x03 && Param1(word) == 0x1E) return 0x000A0E03;  // units: 1/1024 s
        if (Command(word) == 0x03 && Param1(word) == 0x0F) return peciIccMax;
        if (Command(word) == 0x18) {
            switch (Param1(word)) {
                case 0x1C:
                    // The bits above the low four are set to show that they are dropped: the slew
                    // rate read from this is 2.
                    return 0xFFFFFFF2;  // slew rate 2
                case 0x01:
                    return 0x00A000A0;
                case 0x13:
                    return 0x12345678;
                case 0x07:
                    return 0x2000;
                case 0x05:
                    return 0x190;
                case 0x0A:
                    return 0x1900;
            }
        }
        // In units of 1/8 A, 800 is 100 A; the exponent 10 in bits 21:17 gives 2^10 / 1024 = 1 s.
        if (Command(word) == 0x19) return 800 | 10u << 17;  // 100 A over 1 s
        if (Command(word) == 0x07) return 0xCAFE;
        return 0;
    }

    // GT's address starts at bit 20, IA's at bit 5 and SA's at bit 0, so this puts GT at 1, IA at
    // 0 and SA at 3.
    std::uint32_t config = 1u << 20 | 3u;
    std::uint32_t peciIccMax = 0x7D00;
};

TEST_F(VoltageRegulatorsTest, ConfigurationDecodesWithTheDefaultKeys) {
    Init();
    // The addresses are five bits apart, starting at bits 0, 5, 10, 15 and 20; the last row gives
    // four of them different values so that swapped fields would show. Bit 31 sets two of the
    // flags together, bit 30 just one.
    struct Case {
        std::uint32_t reply;
        cputhermal::VrConfig expected;
    } const cases[] = {
        {1u << 20, {0, 1, 0, 0, 0, 0, 0, 0}},
        {0x80000000, {0, 0, 0, 0, 0, 1, 0, 1}},
        {0x40000000, {0, 0, 0, 0, 0, 0, 1, 0}},
        {2u << 5 | 3u << 15 | 4u << 10 | 5u, {2, 0, 5, 3, 4, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        config = c.reply;
        cputhermal::VrConfig got{};
        ASSERT_EQ(cputhermal::ReadVRConfigFromMailBox(&got), 1u);
        EXPECT_EQ(got.iaVrAddress, c.expected.iaVrAddress);
        EXPECT_EQ(got.gtVrAddress, c.expected.gtVrAddress);
        EXPECT_EQ(got.saVrAddress, c.expected.saVrAddress);
        EXPECT_EQ(got.gtuVrAddress, c.expected.gtuVrAddress);
        EXPECT_EQ(got.clrVrAddress, c.expected.clrVrAddress);
        EXPECT_EQ(got.hwImonDisable, c.expected.hwImonDisable);
        EXPECT_EQ(got.svidDisable, c.expected.svidDisable);
        EXPECT_EQ(got.psysDisable, c.expected.psysDisable);
    }
}

TEST_F(VoltageRegulatorsTest, PerRailCommandsGoToTheRailsRegulator) {
    Init();
    // An address with bit 4 set, such as 0x10 or 0x11, means no command is sent: only the
    // configuration read is recorded, the answer is 5 and the rate keeps its 99. A usable address
    // costs two commands.
    struct Case {
        const char* name;
        std::uint32_t gtAddress;
        HaldenStatus status;
        std::size_t commands;
        std::uint32_t rate;
    } const cases[] = {
        {"GT at address 1", 1, 1, 2, 2},
        {"GT address 0x11 sends bits 3:0", 0x11, 5, 1, 99},
        {"no GT regulator", 0x10, 5, 1, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config = c.gtAddress << 20;
        // Cleared for each row so that the count covers this call alone.
        machine.pcodeCommands.clear();
        std::uint32_t rate = 99;
        EXPECT_EQ(getVRSlewRateFromMailBox(1, &rate), c.status);
        EXPECT_EQ(rate, c.rate);
        ASSERT_EQ(machine.pcodeCommands.size(), c.commands);
        if (c.commands == 2) {
            // Bit 31, address 1 from bit 16, parameter 0x1C and command 0x18.
            EXPECT_EQ(machine.pcodeCommands[1], 0x80011C18u);
        }
    }
    // Rail 2 must now be reached at address 3, which shows in the command as 0x0003 above the
    // parameter.
    config = 3u;  // SA at 3
    std::uint32_t value = 0;
    ASSERT_EQ(getVRLoadLineFromMailBox(2, &value), 1u);
    EXPECT_EQ(value, 0x00A000A0u);
    EXPECT_EQ(machine.pcodeCommands.back(), 0x80030118u);
    ASSERT_EQ(getVRPsCutoffFromMailBox(2, &value), 1u);
    EXPECT_EQ(value, 0x12345678u);
    // This setting belongs to no rail, so the call takes none.
    ASSERT_EQ(getAcousticMitigationFromMailBox(&value), 1u);
    EXPECT_EQ(value, 0xCAFEu);
    std::uint32_t address = 0;
    ASSERT_EQ(GetVRAddress(2, &address), 1u);
    EXPECT_EQ(address, 3u);
    ASSERT_EQ(GetVRAddress(9, &address), 1u);
    EXPECT_EQ(address, 0u) << "an unknown rail has address 0";
}

TEST_F(VoltageRegulatorsTest, AFailedConfigurationReadIsReportedNotGuessed) {
    Init();
    // Every mailbox command now completes with an error. Had a failed reply been decoded as zero,
    // each rail would seem to sit at address 0 and the command would go to whichever regulator is
    // there.
    machine.completionCode = 1;
    machine.pcodeCommands.clear();
    std::uint32_t value = 77;
    double volts = 7;
    EXPECT_EQ(getVRSlewRateFromMailBox(0, &value), 5u);
    EXPECT_EQ(getVRLoadLineFromMailBox(1, &value), 5u);
    EXPECT_EQ(getVRPsCutoffFromMailBox(2, &value), 5u);
    EXPECT_EQ(getVRVoltageFromMailBox(0, 0, &volts), 5u);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(volts, 7.0);
    EXPECT_EQ(machine.pcodeCommands.size(), 4u) << "one configuration read each, no rail command";
    double tdc[2] = {7, 7};
    EXPECT_EQ(GetVRTDCInfo(0, 1, tdc), 5u);
    EXPECT_EQ(tdc[0], 7.0);
}

TEST_F(VoltageRegulatorsTest, ThermalDesignCurrentByEachRoute) {
    Init();
    // Rail 2 is SA, at address 3, so the first route sends 3 in the address bits. Algorithm 2 puts
    // the rail number there without looking it up and sends 2. The third row is GT, at address 1.
    struct Case {
        const char* name;
        std::int32_t algo;
        std::uint32_t rail;
        std::uint32_t sent;  // the TDC command word as the mailbox sees it
    } const cases[] = {
        {"by VR address", 0, 2, 0x00030019},
        {"rail number itself", 2, 2, 0x00020019},
        {"solver, by VR address", 3, 1, 0x00010019},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine.pcodeCommands.clear();
        double out[2] = {0, 0};
        ASSERT_EQ(GetVRTDCInfo(c.algo, c.rail, out), 1u);
        EXPECT_DOUBLE_EQ(out[0], 100.0);
        EXPECT_DOUBLE_EQ(out[1], 1.0);
        bool sent = false;
        // Bit 31 is masked off to match the table, and the whole list is searched because a route
        // may send other commands, such as the configuration read, beside this one.
        for (std::uint32_t word : machine.pcodeCommands) sent = sent || (word & 0x7FFFFFFF) == c.sent;
        EXPECT_TRUE(sent);
    }
    double out[2] = {0, 0};
    // Bit 4 of the GT address is set, so the rail has no regulator to ask.
    config = 0x10u << 20;
    EXPECT_EQ(GetVRTDCInfo(1, 1, out), 5u) << "no GT regulator";
    EXPECT_EQ(GetVRTDCInfo(4, 1, out), 5u);
}

TEST_F(VoltageRegulatorsTest, CurrentLimitsVoltagesAndPsysPmax) {
    // Command 4 returns a configuration in the same layout as the other mailbox. Command 0x16
    // carries the regulator address in bits 15:8 and answers in quarter amps: 0x190 is 400, so 100
    // A at address 1, and 0x64 is 100, so 25 A elsewhere.
    machine.ocMailbox = [](std::uint32_t high) -> std::uint32_t {
        const std::uint32_t command = high & 0xFF;
        if (command == 4) return 1u << 20 | 2u << 5;  // IA at 2, GT at 1
        if (command == 0x16) return ((high >> 8) & 0xFF) == 1 ? 0x190 : 0x64;
        return 0;
    };
    Init();
    double amps = 0;
    ASSERT_EQ(GetVRImaxInfo(0, 1, &amps), 1u);
    EXPECT_DOUBLE_EQ(amps, 100.0);
    ASSERT_EQ(GetVRImaxInfo(1, 0, &amps), 1u);
    EXPECT_DOUBLE_EQ(amps, 25.0);
    ASSERT_EQ(GetVRImaxInfo(2, 0, &amps), 1u);
    EXPECT_DOUBLE_EQ(amps, 100.0) << "solver read of bits 11:0 / 4";

    // 0x3E8 is 1000, and 1000 / 8 = 125 A.
    ASSERT_EQ(getICCMaxMsr(0, &amps), 1u);
    EXPECT_DOUBLE_EQ(amps, 125.0);
    // Algorithm 2 takes the reply in 1/256 A, so 0x7D00 = 32000 gives 125 A. Algorithm 1 takes it
    // in 1/8 A, so the reply has to become 0x3E8 to give the same current.
    ASSERT_EQ(getICCMaxPECIMMIO(2, &amps), 1u);
    EXPECT_DOUBLE_EQ(amps, 125.0);
    peciIccMax = 0x3E8;
    ASSERT_EQ(getICCMaxPECIMMIO(1, &amps), 1u);
    EXPECT_DOUBLE_EQ(amps, 125.0);
    ASSERT_EQ(getFIVRIccMaxFromMailBox(0, 3, &amps), 1u);
    EXPECT_DOUBLE_EQ(amps, 100.0);
    // The 3 passed in appears as the regulator address, with parameter 0x05; the reply 0x190 in
    // quarter amps is 100 A.
    EXPECT_EQ(machine.pcodeCommands.back(), 0x80030518u);
    ASSERT_EQ(getFIVRIccMaxFromMailBox(1, 3, &amps), 1u);
    EXPECT_EQ(getFIVRIccMaxFromMailBox(2, 3, &amps), 5u);

    double volts = 0;
    ASSERT_EQ(getVRVoltageFromMailBox(0, 0, &volts), 1u);
    // The reply 0x2000 is 8192, in units of 1/8192 V.
    EXPECT_DOUBLE_EQ(volts, 1.0);
    ASSERT_EQ(getVRVoltageFromMailBox(1, 0, &volts), 1u);
    EXPECT_EQ(getVRVoltageFromMailBox(2, 0, &volts), 5u);

    double pmax = 0;
    ASSERT_EQ(getPsysPmaxVRInfo(0, &pmax), 1u);
    EXPECT_DOUBLE_EQ(pmax, 100.0);

    // On failure this getter sets its output to 0, unlike the mailbox getters above, which leave
    // the caller's value as it was.
    machine.failingMsr.insert(0x601);
    amps = 9;
    EXPECT_NE(getICCMaxMsr(0, &amps), 1u);
    EXPECT_EQ(amps, 0.0);
}

TEST_F(VoltageRegulatorsTest, OffsetAndSlope) {
    Init();
    // The offset is a signed byte scaled by 100 / 2048: 0xF0 is -16, giving -0.78125. The slope is
    // ten bits in units of 1/512: 0x300 is 768, giving 1.5. The last row takes both fields to
    // their largest positive values and sets the whole lower half, which must not affect either.
    struct Case {
        std::uint64_t value;
        double offset, slope;
    } const cases[] = {
        {0x000300F0'00000000, -0.78125, 1.5},
        {0x00020010'00000000, 16 * 100.0 / 2048, 1.0},
        {0x0003FF7F'FFFFFFFF, 127 * 100.0 / 2048, 1023 / 512.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        machine.msr[0x603] = c.value;
        double offset = 0, slope = 0;
        ASSERT_EQ(GetVR(0, &offset, &slope), 1u);
        EXPECT_DOUBLE_EQ(offset, c.offset);
        EXPECT_DOUBLE_EQ(slope, c.slope);
    }
}

}  // namespace
}  // namespace cputhermal_test
