/*
 * Runs the library's mailbox transactions against a fake machine whose firmware answers as each
 * test dictates: through a callback, a completion code, a delay or a busy bit that never clears.
 * The tests then compare the returned status, the output value and the commands the machine
 * recorded. Status 1 is success, 5 a refused or failed transaction, 0 a failed hardware access and
 * 6 a missing graphics base address. Clip percentages also depend on counters that the library
 * keeps between calls, and the last test shares the mailbox among four threads.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "telemetry/common/HostBridgeLocks.h"
#include "telemetry/cputhermal/tests/CpuThermalFixture.h"

namespace cputhermal_test {
namespace {

using namespace cputhermal;

constexpr std::uint64_t kInterfaceAddress = kMchBar + 0x5DA4;
constexpr std::uint64_t kDataAddress = kMchBar + 0x5DA0;

// Initialisation touches the hardware too, so its log entries are cleared before each test; checks
// such as log.front() and log.size() rely on that. The separate pcodeCommands list is not cleared
// here, so tests that compare it in full also require that Init sent no such command.
class MailboxTest : public CpuThermalTest {
  protected:
    void SetUp() override {
        CpuThermalTest::SetUp();
        Init();
        machine.log.clear();
    }
};

TEST_F(MailboxTest, ABusyMailboxTakesNoCommand) {
    // Bit 31 of the interface register means a command is still running. Writing over it would
    // disturb that command's owner, so the call must fail without a single MMIO write.
    machine.mmio[kInterfaceAddress] = 0x80000003;
    const std::uint32_t word = 0x80001E03;
    EXPECT_EQ(MailBoxCommand(kMchBar, 0x5DA4, &word, 4), 5u);
    EXPECT_EQ(machine.Count("mmiow"), 0u);
}

TEST_F(MailboxTest, CompletionCodeDecidesTheTransaction) {
    struct Case {
        std::uint32_t completion;
        HaldenStatus status;
    };
    // Only completion code 0 counts as success; an otherwise finished command with code 1 or 0x20
    // is reported as 5.
    for (const Case& c : {Case{0, 1}, Case{1, 5}, Case{0x20, 5}}) {
        machine.completionCode = c.completion;
        const std::uint32_t word = 0x80001E03;
        EXPECT_EQ(MailBoxCommand(kMchBar, 0x5DA4, &word, 4), c.status) << c.completion;
    }
}

TEST_F(MailboxTest, PeciReadSendsItsWordAndReturnsTheReply) {
    // The callback sees the word without bit 31, while pcodeCommands keeps it: 0x1E03 here is
    // 0x80001E03 there. Index 0x1E sits in bits 15:8 and command 3 in the low byte.
    machine.pcode = [](std::uint32_t word, std::uint32_t) { return word == 0x1E03 ? 0x000A0E03u : 0u; };
    std::uint32_t reply = 0;
    ASSERT_EQ(GetPECIMmioMailBox(0x1E, 0, &reply), 1u);
    ASSERT_EQ(machine.pcodeCommands.size(), 1u);
    EXPECT_EQ(machine.pcodeCommands[0], 0x80001E03u);
    EXPECT_EQ(reply, 0x000A0E03u);
}

TEST_F(MailboxTest, FailedTransactionsReportFailureInsteadOfTheDataRegister) {
    machine.mmio[kDataAddress] = 0xDEADBEEF;  // a reply left by someone else
    machine.completionCode = 1;
    // The start value 7 tells the two failure styles apart: GetPECIMmioMailBox clears its output
    // to 0, whereas the other readers leave it alone. Callers can depend on either.
    std::uint32_t out = 7;
    EXPECT_EQ(GetPECIMmioMailBox(0x1A, 0, &out), 5u);
    EXPECT_EQ(out, 0u);
    out = 7;
    EXPECT_EQ(ReadPcodeMailBox(0x25, 0, 0, &out), 5u);
    EXPECT_EQ(out, 7u);
    EXPECT_EQ(WritePcodeMailBox(0x25, 0, 4, 0x10), 5u);
    out = 7;
    EXPECT_EQ(getDataFromMmioMailBox(MailboxRequest{0, 0x18, 0}, 0x5DA4, 0x5DA0, &out), 5u);
    EXPECT_EQ(out, 7u);
}

TEST_F(MailboxTest, StuckBusyFirmware) {
    machine.mailboxStuckBusy = true;
    std::uint32_t out = 7;
    EXPECT_EQ(ReadPcodeMailBox(0x25, 0, 0, &out), 5u);
    EXPECT_EQ(out, 7u);

    // The solver form waits by the clock: about one second, then gives up.
    machine.msPerTimeRead = 1;
    // The fake clock advances by 1 ms each time it is read, so the polling loop reaches its
    // deadline without real waiting. The upper bound of 1100 leaves room for a few extra clock
    // reads.
    const std::uint64_t start = machine.nowMs;
    EXPECT_EQ(getMailBoxDataForSolver(MailboxRequest{0, 3, 0x1E}, 0x5DA4, 0x5DA0, &out), 5u);
    EXPECT_GE(machine.nowMs - start, 1000u);
    EXPECT_LT(machine.nowMs - start, 1100u);
    EXPECT_EQ(out, 7u);
}

// An idle firmware costs no sleep; a slow one gets 1 ms before the transaction fails.
TEST_F(MailboxTest, FirmwareLatencyDecidesTheWait) {
    machine.pcode = [](std::uint32_t word, std::uint32_t) { return word == 0x25 ? 0x77u : 0u; };
    struct Case {
        std::uint64_t latencyMs;
        HaldenStatus status;
        std::uint64_t sleptMs;
    };
    // With no delay the reply is there at once. With 1 ms a single sleep is enough, and with 2 ms
    // the mailbox is still busy after that sleep, so the call returns 5 and leaves the output at
    // 7.
    for (const Case& c : {Case{0, 1, 0}, Case{1, 1, 1}, Case{2, 5, 1}}) {
        machine.mailboxLatencyMs = c.latencyMs;
        std::uint32_t out = 7;
        const std::uint64_t start = machine.nowMs;
        EXPECT_EQ(ReadPcodeMailBox(0x25, 0, 0, &out), c.status) << c.latencyMs;
        EXPECT_EQ(machine.nowMs - start, c.sleptMs) << c.latencyMs;
        EXPECT_EQ(out, c.status == 1 ? 0x77u : 7u) << c.latencyMs;
        machine.nowMs += 100;  // a command still running finishes
    }
}

TEST_F(MailboxTest, SolverFormReadsTheReply) {
    machine.pcode = [](std::uint32_t word, std::uint32_t) { return word == 0x1A03 ? 0x00DC8118u : 0u; };
    std::uint32_t out = 0;
    ASSERT_EQ(getMailBoxDataForSolver(MailboxRequest{0, 3, 0x1A}, 0x5DA4, 0x5DA0, &out), 1u);
    EXPECT_EQ(out, 0x00DC8118u);
    machine.completionCode = 2;
    EXPECT_EQ(getMailBoxDataForSolver(MailboxRequest{0, 3, 0x1A}, 0x5DA4, 0x5DA0, &out), 5u);
}

TEST_F(MailboxTest, RequestFieldsArePlacedUnmasked) {
    std::uint32_t out = 0;
    // The first field starts at bit 16, the third at bit 8 and the second at bit 0, so 2, 0x19 and
    // 1 give 0x00020119, and bit 31 starts the command.
    ASSERT_EQ(getDataFromMmioMailBox(MailboxRequest{0x2, 0x19, 0x1}, 0x5DA4, 0x5DA0, &out), 1u);
    EXPECT_EQ(machine.pcodeCommands.back(), 0x80020119u);
}

TEST_F(MailboxTest, OverclockingMailbox) {
    machine.ocMailbox = [](std::uint32_t high) { return high == 0x80000004u ? 0x1234u : 0u; };
    std::uint32_t out = 0;
    ASSERT_EQ(GetOCMailBoxInfo(0, 0, 4, &out), 1u);
    // The command travels in the high half of the 64-bit MSR and the data in the low half, here 0.
    // The write must be the first access, before the reply is read.
    EXPECT_EQ(machine.log.front(), "msrw 0x150 0x8000000400000000");
    EXPECT_EQ(out, 0x1234u);
    machine.failingMsr.insert(0x150);
    EXPECT_EQ(GetOCMailBoxInfo(0, 0, 4, &out), 0u);
    EXPECT_EQ(out, 0u);
}

TEST_F(MailboxTest, GraphicsMailbox) {
    machine.mmio[kGttmBar + 0x138124] = 0;
    machine.mmio[kGttmBar + 0x138128] = 42;
    std::uint32_t reply = 0;
    ASSERT_EQ(ReadGraphicsMailBox(&reply), 1u);
    EXPECT_EQ(reply, 42u);
    // Bit 31 starts command 0x16 at the first register; the reply of 42 comes from the one after
    // it.
    EXPECT_EQ(machine.Count("mmiow 0x6000138124 0x80000016"), 1u);
    State().gttmBar = 0;
    EXPECT_EQ(ReadGraphicsMailBox(&reply), 6u);
}

TEST_F(MailboxTest, SidebandUsesConfigurationWritesThenReadsTheData) {
    struct Case {
        std::uint32_t reg;
        std::vector<std::string> writes;
    };
    // The message is opcode, port, low register byte and 0xF0: 06, 14, 08, F0. Register 0x1D8 does
    // not fit in one byte, so its upper part, 0x100, goes to 0xD8 first; it has to be in place
    // when the write to 0xD0 launches the message.
    const Case cases[] = {
        {0x08, {"pciw 0xd0 0x61408f0"}},
        {0x1D8, {"pciw 0xd8 0x100", "pciw 0xd0 0x604d8f0"}},
    };
    for (const Case& c : cases) {
        machine.log.clear();
        machine.SetPci(kHostBridge, 0xD4, 0x0000C3D0, 4);
        std::uint32_t out = 0;
        ASSERT_EQ(SidebandRead(c.reg == 0x08 ? 0x14 : 0x04, c.reg, 15, 8, 6, &out), 1u);
        // Bits 15 to 8 of 0xC3D0 are 0xC3.
        EXPECT_EQ(out, 0xC3u);
        std::vector<std::string> writes;
        for (const auto& line : machine.log)
            if (line.rfind("pciw", 0) == 0 || line.rfind("mmiow", 0) == 0) writes.push_back(line);
        EXPECT_EQ(writes, c.writes) << c.reg;
        EXPECT_EQ(machine.log.back(), "pcir 0x0 0xd4");
    }
}

TEST_F(MailboxTest, SidebandFailureStopsTheSequence) {
    machine.failPci = true;
    std::uint32_t out = 9;
    // Register 0x1D8 normally needs two writes and a read, so a single log entry proves that the
    // sequence ended at the first failure.
    EXPECT_EQ(SidebandRead(4, 0x1D8, 7, 0, 6, &out), 0u);
    EXPECT_EQ(machine.log.size(), 1u);
    EXPECT_EQ(out, 9u);
}

TEST_F(MailboxTest, ClipDurationPercentage) {
    std::uint32_t counter0 = 0;
    std::uint32_t counter3 = 0;
    // Writes get their own data back, and the two counters are captured by reference so that each
    // step can move them.
    machine.pcode = [&](std::uint32_t word, std::uint32_t data) {
        if (word == 0x0025) return counter0;
        if (word == 0x0325) return counter3;
        return data;
    };
    double percent = -1;
    ASSERT_EQ(GetAvgPAlpaClipDurationPercentage(0, &percent), 1u);
    EXPECT_DOUBLE_EQ(percent, 0.0);
    const std::vector<std::uint32_t> programmed(machine.pcodeCommands);
    // Selector 0 sends two writes to each of the counters 0 to 3, with 4 and 5 in the upper half
    // of the word, and reads nothing.
    EXPECT_EQ(programmed, (std::vector<std::uint32_t>{0x80040025, 0x80050025, 0x80040125, 0x80050125,
                                                      0x80040225, 0x80050225, 0x80040325, 0x80050325}));

    struct Step {
        std::uint32_t counter0, counter3;
        double expected;
    };
    // The percentage is the growth of counter 3 over the growth of counter 0 since the last call.
    // The last row also shows that a rejected sample still becomes the new baseline: 0x1580 -
    // 0x1500 = 0x80 out of 0x2100 - 0x2000 = 0x100 is 50 %.
    const Step steps[] = {
        {0x1000, 0x400, 25.0},   // from 0: 0x400 of 0x1000
        {0x1000, 0x400, 25.0},   // no time in counter 0: the previous percentage
        {0x2000, 0x1500, 25.0},  // above 100 %: the previous percentage
        {0x2100, 0x1580, 50.0},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        counter0 = steps[i].counter0;
        counter3 = steps[i].counter3;
        ASSERT_EQ(GetAvgPAlpaClipDurationPercentage(1, &percent), 1u);
        EXPECT_DOUBLE_EQ(percent, steps[i].expected) << i;
    }
    // Both counters wrap: 0xFFFFFFF0 -> 0x10 counts 0x20.
    State().clip.previousCounter0 = 0xFFFFFFF0;
    // Unsigned 32-bit subtraction absorbs the wrap: 0 - 0xFFFFFFF0 is 0x10.
    State().clip.previousCounter3 = 0xFFFFFFF0;
    counter0 = 0x10;
    counter3 = 0x0;
    ASSERT_EQ(GetAvgPAlpaClipDurationPercentage(1, &percent), 1u);
    EXPECT_DOUBLE_EQ(percent, 50.0);  // 0x10 of 0x20
}

// The mailbox is one resource for the whole process: a transaction from another thread (or
// another library holding the same lock) never lands between a command and its data read.
TEST_F(MailboxTest, ConcurrentTransactionsDoNotInterleave) {
    // The firmware echoes the index from bits 15:8, and each thread uses an index of its own, so a
    // reply taken from another thread's command cannot match.
    machine.pcode = [](std::uint32_t word, std::uint32_t) { return (word >> 8) & 0xFF; };
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                std::uint32_t reply = 0;
                const std::uint32_t index = 0x10 + t;
                if (GetPECIMmioMailBox(index, 0, &reply) != 1 || reply != index) ++wrong;
            }
        });
    }
    // The threads use local variables by reference, so they must all be joined before the counter
    // is read and the test returns.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace cputhermal_test
