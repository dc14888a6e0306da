// The hardware access facade over the register fake, with no driver host: how each operation
// reaches the hardware seam, as a reader or control built on the facade sees it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "hardware/PlexaAccess.h"
#include "sdk/plexa/PlexaPoll.h"
#include "testing/RegisterFake.h"

namespace vorn {
namespace {

class PlexaAccessUnitTest : public ::testing::Test {
  protected:
    // Declared before the facade built on it, so it is constructed first and destroyed last. Each
    // test gets its own pair, and so starts with the library not started.
    test::RegisterFake fake;
    PlexaAccess access{fake};
};

TEST_F(PlexaAccessUnitTest, InitializeStartsTheLibraryReadsTheSignatureAndTerminateBalancesIt) {
    EXPECT_EQ(access.terminate(), 2u) << "nothing to release";
    // Leaf 1 returns the signature in EAX with the stepping in the low four bits. The facade drops
    // those bits: 0x000B0671 becomes 0xB067.
    fake.cpuid[{CPU_ANY, 1}] = {0x000B0671, 0, 0, 0};
    ASSERT_EQ(access.initialize(), 1u);
    EXPECT_EQ(fake.plexaUsers, 1);
    EXPECT_EQ(access.realCpuSignature(), 0xB067u);
    EXPECT_EQ(access.terminate(), 1u);
    EXPECT_EQ(fake.plexaUsers, 0);
    EXPECT_EQ(access.terminate(), 2u) << "released once only";
}

TEST_F(PlexaAccessUnitTest, AFailedStartIsPassedOnAndAFailedSignatureThrows) {
    // Any status but 1 counts as a failed start here. It comes back unchanged and takes no use of
    // the library, so terminate then finds nothing to release.
    fake.plexaStatus = 9;
    EXPECT_EQ(access.initialize(), 9u);
    EXPECT_EQ(access.terminate(), 2u);
    // The start now succeeds, but no leaf 1 was given to the fake, so initialize fails at the
    // signature instead.
    fake.plexaStatus = 1;
    EXPECT_THROW(access.initialize(), std::runtime_error) << "no CPUID leaf 1";
}

TEST_F(PlexaAccessUnitTest, MsrReadsNameTheirCpuAndAFailedReadYieldsZero) {
    fake.SetMsr(0x19C, 0x1111);
    // Processor 3 gets a value of its own beside the general one, so a read that lost its
    // processor number would return 0x1111.
    fake.SetMsr(0x19C, 0x8822000000000005ull, 3);
    std::uint64_t value = 7;
    EXPECT_TRUE(access.readMsr(3, 0x19C, &value));
    EXPECT_EQ(value, 0x8822000000000005ull);
    EXPECT_TRUE(access.readMsr(CPU_ANY, 0x19C, &value));
    EXPECT_EQ(value, 0x1111u);
    // CPU_ANY reaches the seam as 0x7f4, that is 2036, like any other processor number.
    EXPECT_EQ(fake.log.back(), "msrr 0x19c 0x7f4");

    value = 7;
    EXPECT_FALSE(access.readMsr(0, 0x12345, &value));
    EXPECT_EQ(value, 0u) << "a failed MSR read yields the zeroed record";

    // The halves differ, so swapping them on the way would store 0x0000000200000001 and be
    // noticed.
    EXPECT_TRUE(access.writeMsr(3, 0x19C, 0x0000000100000002ull));
    EXPECT_EQ(fake.msrOnCpu.at({3, 0x19C}), 0x0000000100000002ull);
    fake.failingMsr.insert(0x19C);
    EXPECT_FALSE(access.writeMsr(3, 0x19C, 0));
}

TEST_F(PlexaAccessUnitTest, ListedMsrReadsAnswerAsSingleReadsAndShareThePollsReplies) {
    fake.SetMsr(0x19C, 0x1111);
    fake.SetMsr(0x19C, 0x8822000000000005ull, 3);
    // The last entry starts as a success holding 7, so its failure and zero must have been written
    // by the call.
    std::vector<PlexaAccess::MsrRead> reads = {{3, 0x19C}, {CPU_ANY, 0x19C}, {0, 0x12345, 7, true}};
    access.readMsrs(reads, false);
    EXPECT_TRUE(reads[0].ok);
    EXPECT_EQ(reads[0].value, 0x8822000000000005ull);
    EXPECT_TRUE(reads[1].ok);
    EXPECT_EQ(reads[1].value, 0x1111u);
    EXPECT_FALSE(reads[2].ok);
    EXPECT_EQ(reads[2].value, 0u) << "a failed read yields the zeroed record";

    // Inside a poll, a listed shared read takes what the poll holds and leaves its replies to it.
    const plexa::PollScope poll;
    std::uint64_t value = 0;
    // Nothing is held yet in this poll, so this read goes to the hardware and its reply stays for
    // the list below.
    EXPECT_TRUE(access.readSharedMsr(3, 0x19C, &value));
    fake.SetMsr(0x19C, 0x2222, 5);
    // Processor 3 is answered from the poll and only processor 5 needs a request.
    std::vector<PlexaAccess::MsrRead> shared = {{3, 0x19C}, {5, 0x19C}};
    access.readMsrs(shared, true);
    EXPECT_EQ(shared[0].value, 0x8822000000000005ull);
    EXPECT_EQ(shared[1].value, 0x2222u);
    // The shared list adds no request for processor 3; the two counted come from the unshared list
    // and the single shared read.
    EXPECT_EQ(fake.Count("msrr 0x19c 0x3"), 2u) << "once alone, once in the first list";
    EXPECT_EQ(fake.Count("msrr 0x19c 0x5"), 1u);
    // Changing the register while the poll is open tells the two kinds of read apart: a shared one
    // still gives 0x2222, an unshared one gives 0x3333.
    fake.SetMsr(0x19C, 0x3333, 5);
    EXPECT_TRUE(access.readSharedMsr(5, 0x19C, &value));
    EXPECT_EQ(value, 0x2222u) << "the list's reply, shared";
    access.readMsrs(shared, false);
    EXPECT_EQ(shared[1].value, 0x3333u) << "a read that does not share goes to the hardware";
}

TEST_F(PlexaAccessUnitTest, PciAccessPacksBusDeviceAndFunction) {
    const std::uint32_t bdf = telemetry::PciBdf(0, 31, 2);
    fake.SetPci(bdf, 0x40, 0xCAFEF00D);
    std::uint32_t value = 0x55;
    EXPECT_TRUE(access.readPci({0, 31, 2, 0x40}, &value));
    EXPECT_EQ(value, 0xCAFEF00Du);
    // The fifth field carries the value to write; reads leave it out.
    EXPECT_TRUE(access.writePci({0, 31, 2, 0x44, 0x12345678}));
    EXPECT_EQ(fake.Pci(bdf, 0x44), 0x12345678u);

    fake.failPci = true;
    value = 0x55;
    EXPECT_FALSE(access.readPci({0, 31, 2, 0x40}, &value));
    EXPECT_EQ(value, 0x55u) << "a failed PCI read leaves the output";
}

TEST_F(PlexaAccessUnitTest, MemoryAccessReachesTheAddressItNames) {
    struct Case {
        const char* name;
        std::uint64_t address;  // what the fake sees
        bool (*read)(PlexaAccess&, std::uint32_t*);
    };
    // Bus, device and function are shifted by 20, 15 and 12 bits and added to the base with the
    // offset. The second case gives 0xE0113020. The third gives 0x1E00FA010, which a base cut to
    // 32 bits would turn into 0xE00FA010.
    const Case cases[] = {
        {"plain", 0xFED15000,
         [](PlexaAccess& a, std::uint32_t* v) { return a.readMem(0xFED10000, 4, v, 0x5000); }},
        {"configuration space", 0xE0000000ull | (1u << 20) | (2u << 15) | (3u << 12) | 0x20,
         [](PlexaAccess& a, std::uint32_t* v) { return a.readPciMem(0xE0000000, 1, 2, 3, 0x20, 4, v); }},
        {"device memory keeps the high half of the base", 0x1E0000000ull | (31u << 15) | (2u << 12) | 0x10,
         [](PlexaAccess& a, std::uint32_t* v) { return a.readDeviceMem(0x1E0000000, 0, 31, 2, 0x10, 4, v); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake faults on an address that was not set, so a wrongly computed one fails the read
        // rather than returning a stray value.
        fake.SetMmio(c.address, 0xA5A5A5A5);
        std::uint32_t value = 0;
        EXPECT_TRUE(c.read(access, &value));
        EXPECT_EQ(value, 0xA5A5A5A5u);
    }
    std::uint32_t value = 0;
    EXPECT_FALSE(access.readMem(0xFED10000, -1, &value, 0)) << "a negative size is refused";
    EXPECT_FALSE(access.readMem(0xFED20000, 4, &value, 0)) << "an undeclared register faults";

    const std::uint32_t written = 0x01020304;
    // Starts at zero, so the match below can come only from the write.
    fake.SetMmio(0xFED15010, 0);
    EXPECT_TRUE(access.writeMem(0xFED15010, 4, &written));
    EXPECT_EQ(fake.Mmio(0xFED15010), written);
}

}  // namespace
}  // namespace vorn
