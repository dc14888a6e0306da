// A poll's shared replies: one read per register and processor inside a poll, none kept past it,
// none seen by another thread, and what a write from the poll's thread may have changed read again.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>

#include "driver/PlexaIoctl.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaDevice.h"
#include "sdk/plexa/PlexaPoll.h"
#include "sdk/plexa/tests/RecordingDevice.h"

namespace {

using plexa::PollKey;
using plexa::PollScope;
using plexa::PollShared;
using plexa::PollSpace;

constexpr std::uint32_t kSuccess = 1;

// A register whose every read returns a new value and counts the reads.
struct Register {
    std::uint64_t next = 100;
    int reads = 0;
    std::uint32_t status = kSuccess;

    // The low eight bytes of a reply of up to sixteen.
    std::uint64_t read(const PollKey& key) {
        std::uint64_t value[2] = {};
        EXPECT_LE(key.size, sizeof(value));
        const std::uint32_t result = PollShared(key, value, [&] {
            ++reads;
            if (status == kSuccess) value[0] = next++;
            return status;
        });
        return result == kSuccess ? value[0] : 0;
    }
};

PollKey msr(std::uint32_t cpu, std::uint32_t number) {
    return {PollSpace::Msr, cpu, number, 8};
}

// Sends one request through the device hook, as the library's operations do.
void send(std::uint32_t code, const void* record, std::uint32_t length) {
    std::uint32_t returned = 0;
    plexa::deviceControl(code, record, length, nullptr, 0, &returned);
}

TEST(PlexaPollTest, APollReadsEachRegisterOnceAndTheNextPollReadsItAgain) {
    Register reg;
    {
        const PollScope poll;
        EXPECT_EQ(reg.read(msr(3, 0x19C)), 100u);
        EXPECT_EQ(reg.read(msr(3, 0x19C)), 100u) << "the same processor's register, shared";
        EXPECT_EQ(reg.read(msr(4, 0x19C)), 101u) << "another processor's register is its own";
        EXPECT_EQ(reg.read(msr(plexa::CPU_ANY, 0x19C)), 102u) << "CPU_ANY names no processor of its own";
        EXPECT_EQ(reg.read({PollSpace::Mmio, 0, 0x19C, 8}), 103u) << "another space";
        EXPECT_EQ(reg.read({PollSpace::Msr, 3, 0x19C, 4}), 104u) << "another width";
        EXPECT_EQ(reg.reads, 5);
    }
    {
        const PollScope poll;
        EXPECT_EQ(reg.read(msr(3, 0x19C)), 105u) << "a new poll reads afresh";
        EXPECT_EQ(reg.read(msr(3, 0x19C)), 105u);
    }
    // Outside a poll every read goes to the hardware.
    EXPECT_EQ(reg.read(msr(3, 0x19C)), 106u);
    EXPECT_EQ(reg.read(msr(3, 0x19C)), 107u);
    EXPECT_FALSE(plexa::PollOpen());
}

TEST(PlexaPollTest, InnerScopesJoinThePollThatTheOutermostEnds) {
    Register reg;
    const auto poll = std::make_unique<PollScope>();
    {
        const PollScope single;  // a single request inside the reader's poll
        EXPECT_EQ(reg.read(msr(0, 0x606)), 100u);
    }
    EXPECT_TRUE(plexa::PollOpen());
    EXPECT_EQ(reg.read(msr(0, 0x606)), 100u) << "the inner scope did not end the poll";
    EXPECT_EQ(reg.reads, 1);
}

TEST(PlexaPollTest, AFailedReadIsSharedAndLeavesTheOutputAlone) {
    Register reg;
    reg.status = 0;
    const PollScope poll;
    std::uint64_t value = 7;
    const PollKey key = msr(1, 0x1B1);
    EXPECT_EQ(PollShared(key, &value, [&] { return reg.status; }), 0u);
    EXPECT_EQ(PollShared(key, &value, [] { return kSuccess; }), 0u) << "the failure is the poll's answer";
    EXPECT_EQ(value, 7u);
}

TEST(PlexaPollTest, APollBelongsToTheThreadThatOpenedIt) {
    Register reg;
    const PollScope poll;
    EXPECT_EQ(reg.read(msr(0, 0x610)), 100u);
    std::uint64_t seen = 0;
    bool open = true;
    std::thread other([&] {
        open = plexa::PollOpen();
        seen = reg.read(msr(0, 0x610));
    });
    other.join();
    EXPECT_FALSE(open);
    EXPECT_EQ(seen, 101u) << "another thread reads for itself";
}

TEST(PlexaPollTest, AWriteFromThePollsThreadEndsTheSharingOfWhatItChanged) {
    plexa::test::RecordingDevice device;
    plexa::test::DeviceScope inPlace(device);
    Register reg;
    const PollScope poll;
    reg.read(msr(0, 0x1B1));
    reg.read(msr(5, 0x1B1));
    reg.read(msr(0, 0x19C));
    reg.read({PollSpace::Mmio, 0, 0xFED15978, 4});
    reg.read({PollSpace::Cpuid, 0, std::uint64_t{6} << 32, 16});
    ASSERT_EQ(reg.reads, 5);

    // Reads change nothing.
    MSRRecord record{};
    record.cpu = 5;
    record.msr = 0x1B1;
    send(plexa::kPlexaReadMSR, &record, sizeof(record));
    reg.read(msr(0, 0x1B1));
    EXPECT_EQ(reg.reads, 5);

    // An MSR write: that MSR on every processor, and nothing else.
    send(plexa::kPlexaWriteMSR, &record, sizeof(record));
    reg.read(msr(0, 0x1B1));
    reg.read(msr(5, 0x1B1));
    EXPECT_EQ(reg.reads, 7);
    reg.read(msr(0, 0x19C));
    reg.read({PollSpace::Mmio, 0, 0xFED15978, 4});
    EXPECT_EQ(reg.reads, 7);

    // Any other write: every memory-mapped reply (a mailbox command may change them).
    plexa::MmioRequest write{};
    write.base = 0xFED10000;
    write.offset = 0x5DA4;
    write.n = 0;
    send(plexa::kPlexaPCIMMIOWriteStored, &write, sizeof(write));
    reg.read({PollSpace::Mmio, 0, 0xFED15978, 4});
    EXPECT_EQ(reg.reads, 8);
    reg.read(msr(0, 0x19C));
    reg.read({PollSpace::Cpuid, 0, std::uint64_t{6} << 32, 16});
    EXPECT_EQ(reg.reads, 8);
}

}  // namespace
