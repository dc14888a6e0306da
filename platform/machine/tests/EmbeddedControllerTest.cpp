/*
 * Drives the embedded controller model through its two port pairs and, in the last tests, a whole
 * Machine through its ports and RAM. The Host helper sends command and data bytes and drains the
 * reply while the status shows output waiting. Each test builds its own controller or machine, but
 * the order within a test matters: a block is sent before it is addressed and committed, and later
 * flash checks rely on earlier erases.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <vector>

#include "platform/machine/EmbeddedController.h"
#include "platform/machine/Machine.h"

using namespace vorn::platform;

namespace {

using Ec = EmbeddedController;

// Writes through an interface as a driver would, without waiting (the controller takes bytes at once).
struct Host {
    Ec& ec;
    std::uint16_t data, command;
    void cmd(std::uint8_t b) { ec.writePort(command, b); }
    void out(std::vector<std::uint8_t> bytes) {
        for (auto b : bytes) {
            ec.writePort(data, b);
        }
    }
    std::uint8_t status() { return ec.readPort(command); }
    // Reads until the output flag clears, so an empty result means nothing was answered. A reply
    // left undrained would show up in front of the next one.
    std::vector<std::uint8_t> drain() {
        std::vector<std::uint8_t> got;
        while (status() & Ec::kObf) {
            got.push_back(ec.readPort(data));
        }
        return got;
    }
};

}  // namespace

TEST(EmbeddedController, FirstInterfaceEchoesSumsAndProgramsBlocks) {
    Ec ec;
    Host h{ec, 0x62, 0x66};
    EXPECT_EQ(h.status(), 0) << "idle: nothing to read, input buffer empty";
    h.cmd(0x91);
    h.out({3, 0, 10, 20, 250});
    // The sum is kept to 8 bits: 10 + 20 + 250 = 280, which leaves 24. The leading 3 and 0 enter
    // neither the sum nor lastHeader().
    EXPECT_EQ(h.drain(), std::vector<std::uint8_t>{static_cast<std::uint8_t>(10 + 20 + 250)});
    EXPECT_EQ(ec.lastHeader(), (std::vector<std::uint8_t>{10, 20, 250}));

    h.cmd(0x06);
    std::vector<std::uint8_t> block(128, 2);
    h.out(block);
    EXPECT_EQ(h.drain(), std::vector<std::uint8_t>{0});  // 128 x 2 wraps to 0 in 8 bits
    // The address goes low byte first, so 0x80, 0x01, 0x00 is 0x180. The block sent before is
    // recorded there once 0x08 has answered 0.
    h.cmd(0x07);
    h.out({0x80, 0x01, 0x00});
    h.cmd(0x08);
    EXPECT_EQ(h.drain(), std::vector<std::uint8_t>{0});
    ASSERT_EQ(ec.programmedBlocks().size(), 1u);
    EXPECT_EQ(ec.programmedBlocks()[0].address, 0x180u);
    EXPECT_EQ(ec.programmedBlocks()[0].bytes, block);
}

TEST(EmbeddedController, SecondInterfaceFramesTransactions) {
    Ec ec;
    Host h{ec, 0x6A0, 0x6A4};
    // Sends 0xF0, the sub-command, the payload length in one byte (so at most 255) and the
    // payload. The reply opens with the number of bytes that follow, then a status: {1, 0} is one
    // byte, status 0.
    const auto transaction = [&](std::uint8_t c, std::vector<std::uint8_t> in) {
        h.cmd(0xF0);
        h.out({c, static_cast<std::uint8_t>(in.size())});
        h.out(in);
        return h.drain();
    };
    EXPECT_EQ(transaction(9, {}), (std::vector<std::uint8_t>{1, 0}));
    // Address and length are four bytes each, high byte first: this erases 8 bytes at 0, and the
    // next call opens a window of 3 there.
    EXPECT_EQ(transaction(3, {0, 0, 0, 0, 0, 0, 0, 8}), (std::vector<std::uint8_t>{1, 0}));
    EXPECT_EQ(transaction(4, {0, 0, 0, 0, 0, 0, 0, 3}), (std::vector<std::uint8_t>{1, 0}));
    std::vector<std::uint8_t> area(32, 0);
    area[0] = 0x80;
    area[1] = 0x90;
    area[2] = 0x01;
    area[3] = 0x77;  // beyond the window's three bytes: not summed, not written
    // Three bytes follow: status 0, then a 16-bit sum, high byte first: 0x80 + 0x90 + 0x01 =
    // 0x111.
    EXPECT_EQ(transaction(5, area), (std::vector<std::uint8_t>{3, 0, 0x01, 0x11}));
    EXPECT_EQ(transaction(6, {}), (std::vector<std::uint8_t>{1, 0}));
    EXPECT_EQ(ec.flash(0, 10),
              (std::vector<std::uint8_t>{0x80, 0x90, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}))
        << "three written, five erased only, two never touched";
    EXPECT_EQ(transaction(0x33, {}), (std::vector<std::uint8_t>{1, 1})) << "unknown sub-command";
}

// The flash is written in place and the records keep their last entries: however often the
// controller is flashed, it holds the same memory. What does not fit the flash is refused.
TEST(EmbeddedController, FlashAndRecordsStayBounded) {
    Ec ec;
    Host first{ec, 0x62, 0x66};
    Host second{ec, 0x6A0, 0x6A4};
    const auto transaction = [&](std::uint8_t c, std::vector<std::uint8_t> in) {
        second.cmd(0xF0);
        second.out({c, static_cast<std::uint8_t>(in.size())});
        second.out(in);
        return second.drain();
    };
    // Draining after 0x06 drops the block's sum, so the returned bytes answer 0x08 alone: 0 when
    // programmed, 1 when refused.
    const auto program = [&](std::uint32_t address, std::uint8_t fill) {
        first.cmd(0x06);
        first.out(std::vector<std::uint8_t>(128, fill));
        first.drain();
        first.cmd(0x07);
        first.out({static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
                   static_cast<std::uint8_t>(address >> 16)});
        first.cmd(0x08);
        return first.drain();
    };
    // Three times the limit overflows both records while the same flash address is rewritten. The
    // fill is the round number cut to 8 bits, which identifies the last block.
    for (unsigned round = 0; round < 3 * Ec::kRecordLimit; ++round) {
        EXPECT_EQ(program(0x100, static_cast<std::uint8_t>(round)), std::vector<std::uint8_t>{0});
        transaction(1, {});
    }
    const auto blocks = ec.programmedBlocks();
    ASSERT_EQ(blocks.size(), Ec::kRecordLimit);
    EXPECT_EQ(blocks.back().bytes,
              std::vector<std::uint8_t>(128, static_cast<std::uint8_t>(3 * Ec::kRecordLimit - 1)))
        << "the newest is kept";
    EXPECT_EQ(ec.transactions().size(), Ec::kRecordLimit);
    EXPECT_EQ(ec.flash(0x100, 1),
              std::vector<std::uint8_t>{static_cast<std::uint8_t>(3 * Ec::kRecordLimit - 1)});

    // The flash ends at 0x100000: erasing 1 byte at 0xFFFFF just fits, 2 do not, and a window of
    // 0x20 at 0xFFFF0 would end at 0x100010.
    const struct {
        const char* what;
        std::uint8_t command;
        std::vector<std::uint8_t> in;
        std::vector<std::uint8_t> reply;
    } cases[] = {
        {"an image as large as the flash", 2, {0, 0, 0, 0, 0, 0x10, 0, 0}, {1, 0}},
        {"an image larger than the flash", 2, {0, 0, 0, 0, 0, 0x10, 0, 1}, {1, 2}},
        {"the last byte erased", 3, {0, 0x0F, 0xFF, 0xFF, 0, 0, 0, 1}, {1, 0}},
        {"an erase past the end", 3, {0, 0x0F, 0xFF, 0xFF, 0, 0, 0, 2}, {1, 2}},
        {"an erase of all of the address space", 3, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {1, 2}},
        {"a window past the end", 4, {0, 0x0F, 0xFF, 0xF0, 0, 0, 0, 0x20}, {1, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(transaction(c.command, c.in), c.reply) << c.what;
    // The 0xFF comes from the one-byte erase above; the 0 before it was never touched. Eight bytes
    // are asked for, two are left.
    EXPECT_EQ(ec.flash(Ec::kFlashSize - 2, 8), (std::vector<std::uint8_t>{0, 0xFF})) << "cut at the end";
    EXPECT_EQ(program(Ec::kFlashSize - 64, 7), std::vector<std::uint8_t>{1}) << "a block past the end";
    // The 128-byte block would overrun by 64 bytes, and the half that fits is not written either.
    EXPECT_EQ(ec.flash(Ec::kFlashSize - 64, 1), std::vector<std::uint8_t>{0});

    // Answers nobody reads are held to a bound.
    for (int i = 0; i < 1000; ++i) first.cmd(0x01);
    EXPECT_EQ(first.drain().size(), Ec::kOutputLimit);
}

TEST(EmbeddedController, InjectedFaults) {
    Ec ec;
    Host h{ec, 0x62, 0x66};
    // Without a count the fault lasts until None is injected.
    ec.injectFault(Ec::Interface::First, Ec::Fault::StuckInputBuffer);
    EXPECT_EQ(h.status() & Ec::kIbf, Ec::kIbf);
    h.cmd(0x01);
    EXPECT_EQ(h.status(), Ec::kIbf) << "the byte was not taken, nothing answered";
    ec.injectFault(Ec::Interface::First, Ec::Fault::None);
    EXPECT_EQ(h.status(), 0);

    ec.injectFault(Ec::Interface::First, Ec::Fault::Silent, 1);
    h.cmd(0x01);
    EXPECT_TRUE(h.drain().empty());
    h.cmd(0x01);
    EXPECT_EQ(h.drain(), std::vector<std::uint8_t>{0}) << "a counted fault wears off";

    // Refuse still answers, with 1, where Silent leaves the output empty.
    ec.injectFault(Ec::Interface::First, Ec::Fault::Refuse, 1);
    h.cmd(0x05);
    EXPECT_EQ(h.drain(), std::vector<std::uint8_t>{1});
    Host second{ec, 0x6A0, 0x6A4};
    EXPECT_EQ(second.status(), 0) << "the interfaces fail independently";
}

TEST(MachinePorts, TheControllerAnswersOnItsPorts) {
    Machine m(MachineProfile::load("pellor-s"), std::make_shared<ManualClock>(1'000'000'000));
    m.writePort(0x66, 1, 0x01);
    EXPECT_EQ(m.readPort(0x66, 1) & Ec::kObf, Ec::kObf);
    // Reading the data port takes the single answer byte, so the status then falls back to 0.
    EXPECT_EQ(m.readPort(0x62, 1), 0u);
    EXPECT_EQ(m.readPort(0x66, 1), 0u);
}

// Views of RAM map the machine's own memory: no copy, and writes meet both ways at once.
TEST(MachineRam, AViewOfRamSharesTheMachinesBytes) {
    Machine m(MachineProfile::load("pellor-s"), std::make_shared<ManualClock>(1'000'000'000));
    constexpr std::uint64_t kAt = 0x20000000;
    m.writePhysical(kAt + 8, 4, 0xAABBCCDD);
    const auto where = m.ramLocation(kAt, 64u << 20);
    ASSERT_TRUE(where.has_value());
    // mmap needs a page-aligned file offset; this one can be passed on without rounding.
    ASSERT_EQ(where->offset % 4096, 0u);
    void* p = ::mmap(nullptr, 64u << 20, PROT_READ | PROT_WRITE, MAP_SHARED, where->fd,
                     static_cast<off_t>(where->offset));
    ASSERT_NE(p, MAP_FAILED);
    // volatile makes each access reach memory, since the machine changes these bytes through
    // another mapping the compiler cannot see.
    auto* view = static_cast<volatile std::uint8_t*>(p);
    EXPECT_EQ(view[8], 0xDD) << "the view shows what the machine holds";
    view[100] = 0x42;
    EXPECT_EQ(m.readPhysical(kAt + 100, 1), 0x42u);
    m.writePhysical(kAt + (63u << 20), 2, 0x1234);
    EXPECT_EQ(view[63u << 20], 0x34);
    ::munmap(p, 64u << 20);
    EXPECT_EQ(m.readPhysical(kAt + 100, 1), 0x42u) << "the bytes stay with the machine";

    EXPECT_FALSE(m.ramLocation(0xFED10000, 4096)) << "registers are not RAM";
    EXPECT_FALSE(m.ramLocation(0x7FFFF000, 8192)) << "a range running past the end of RAM";
    EXPECT_FALSE(m.ramLocation(0x100000000ull, 4096)) << "beyond RAM";
}

TEST(MachineRam, AllocatedRamReadsZero) {
    Machine m(MachineProfile::load("pellor-s"), std::make_shared<ManualClock>(1'000'000'000));
    const auto first = m.allocateRam(3 * 4096 + 100, ~std::uint64_t{0});
    ASSERT_TRUE(first);
    m.writePhysicalBlock(*first, std::vector<std::uint8_t>(3 * 4096 + 100, 0x77).data(), 3 * 4096 + 100);
    m.freeRam(*first);
    const auto again = m.allocateRam(3 * 4096 + 100, ~std::uint64_t{0});
    // Only getting the same address back shows that the dirtied bytes were cleared. The read spans
    // four whole pages, so the rest of the last page must be zero too, and the 0xEE fill exposes
    // bytes the read left alone.
    ASSERT_EQ(again, first);
    std::vector<std::uint8_t> back(4 * 4096, 0xEE);
    m.readPhysicalBlock(*again, back.data(), back.size());
    EXPECT_EQ(std::count(back.begin(), back.end(), 0), static_cast<std::ptrdiff_t>(back.size()));
}
