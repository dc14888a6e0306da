// Embedded-controller flashing against the simulated controller of the machine.
#include "driver/tests/MachineDriverFixture.h"
#include "platform/machine/EmbeddedController.h"
#include "platform/machine/Machine.h"

namespace plexa::drv::test {
namespace {

using Ec = vorn::platform::EmbeddedController;

// The lengths stand at 0 and 4, the variant at 8, and a 2048-byte header block starts at 10: 10 +
// 2048 = 2058.
constexpr std::size_t kImageAt = 2058;

// A flash request: the record, a header block and an image, with two bytes of padding.
std::vector<std::uint8_t> flashRequest(std::uint8_t variant, const std::vector<std::uint8_t>& header,
                                       const std::vector<std::uint8_t>& image) {
    std::vector<std::uint8_t> in(kImageAt + image.size() + 2, 0);
    const auto headerLength = static_cast<std::uint32_t>(header.size());
    const auto imageLength = static_cast<std::uint32_t>(image.size());
    // Both lengths go in the machine's own byte order, unlike the big-endian length inside a
    // standard image.
    std::memcpy(in.data(), &headerLength, 4);
    std::memcpy(in.data() + 4, &imageLength, 4);
    in[8] = variant;
    // A header over 2048 bytes would run into the image, so a test that needs too long a header
    // forges the length instead.
    std::copy(header.begin(), header.end(), in.begin() + 10);
    std::copy(image.begin(), image.end(), in.begin() + kImageAt);
    return in;
}

// A standard image: programming length (big-endian) at 0x2240, bytes to program from 0x2000.
std::vector<std::uint8_t> standardImage(std::uint32_t programLength, std::size_t size = 0x2300) {
    // The image grows if the program needs it: 0x2300 bytes have room for 0x300 bytes from 0x2000,
    // while a program of 0x400 makes the image 0x2400 long.
    std::vector<std::uint8_t> image(std::max<std::size_t>(size, 0x2000 + programLength), 0);
    // Because 7 is odd, the pattern repeats only after 256 bytes. Two neighbouring 128-byte blocks
    // therefore differ, and a swapped or repeated block is noticed.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    // Written after the pattern, which would otherwise leave a random-looking length here.
    image[0x2240] = static_cast<std::uint8_t>(programLength >> 24);
    image[0x2241] = static_cast<std::uint8_t>(programLength >> 16);
    image[0x2242] = static_cast<std::uint8_t>(programLength >> 8);
    image[0x2243] = static_cast<std::uint8_t>(programLength);
    return image;
}

// Sends flash requests through the driver and checks them from the controller's side, by the
// blocks, header and transactions it recorded. Time is taken from the fixture's hardware clock,
// which the timeout tests measure against.
class Flash : public MachineDriver {
  protected:
    Ec& ec() { return hw.machine().embeddedController(); }
    Reply flash(const std::vector<std::uint8_t>& in, std::uint32_t outLength = 4) {
        return send(kPlexaLockAndFlashKsc, in, outLength);
    }
    std::int64_t now() { return hw.clock().nowNs(); }
};

TEST_F(Flash, A130ByteProgramGoesAsTwoBlocks) {
    const std::vector<std::uint8_t> header = {1, 2, 3, 4, 5, 200, 201};
    const auto image = standardImage(130);
    const auto r = flash(flashRequest(0, header, image));
    ASSERT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(r.information, 4u) << "the caller's output length";
    EXPECT_EQ(recordOf<std::uint32_t>(r), 1u);
    EXPECT_EQ(ec().lastHeader(), header);

    const auto blocks = ec().programmedBlocks();
    // 130 bytes split into 128 and 2. The second block goes to address 128 and is filled up with
    // 0xFF to a full block.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].address, 0u);
    EXPECT_EQ(blocks[0].bytes, std::vector<std::uint8_t>(image.begin() + 0x2000, image.begin() + 0x2080));
    EXPECT_EQ(blocks[1].address, 128u);
    std::vector<std::uint8_t> last(image.begin() + 0x2080, image.begin() + 0x2082);
    last.resize(128, 0xFF);
    EXPECT_EQ(blocks[1].bytes, last);
    std::vector<std::uint8_t> flashed(image.begin() + 0x2000, image.begin() + 0x2082);
    flashed.resize(256, 0xFF);
    EXPECT_EQ(ec().flash(0, 256), flashed);

    // The level must have been raised at some point, or the two checks after it would pass without
    // proving anything.
    EXPECT_GT(hw.raises, 0);
    EXPECT_EQ(hw.irql, 0) << "lowered again";
    EXPECT_EQ(hw.waitsAtRaisedIrql, 0);
    // Exactly 50 * 5 = 250 ms, so one delay more or fewer fails the test.
    EXPECT_EQ(hw.delayedMs, 50u * (1 + 4)) << "one header attempt and one image attempt";
}

TEST_F(Flash, AStuckInputBufferEndsTheHeaderStageAfterTenAttempts) {
    ec().injectFault(Ec::Interface::First, Ec::Fault::StuckInputBuffer);
    const auto start = now();
    // Sent directly, to see the result value the driver leaves in the buffer.
    auto buffer = flashRequest(0, {1, 2, 3}, standardImage(16));
    const IoCompletion c = drv.EvtIoDeviceControl(
        {kPlexaLockAndFlashKsc, buffer.data(), static_cast<std::uint32_t>(buffer.size()), 4});
    EXPECT_EQ(c.status, kStatusUnsuccessful);
    // With information 0 the caller gets nothing back, which is why the result is read from the
    // buffer itself.
    EXPECT_EQ(c.information, 0u);
    EXPECT_EQ(loadRecord<std::uint64_t>(buffer.data()), 0x8002u) << "the header command failed";
    // Ten times 100 ms is one second. The upper bound of 1.1 s rules out an eleventh full timeout.
    EXPECT_GE(now() - start, 10 * 100'000'000ll) << "ten commands, each given up after 100 ms";
    EXPECT_LT(now() - start, 11 * 100'000'000ll);
    EXPECT_TRUE(ec().programmedBlocks().empty());
    EXPECT_EQ(hw.waitsAtRaisedIrql, 0);
}

TEST_F(Flash, FailureResultsTellTheStep) {
    const struct {
        const char* what;
        Ec::Fault fault;
        // How often the fault strikes: 1 means once, after which a retry can succeed, and 0 means
        // each time.
        unsigned count;
        NtStatus status;
        std::size_t blocks;
    } cases[] = {
        {"one bad header echo is retried", Ec::Fault::BadEcho, 1, kStatusSuccess, 1},
        {"every echo bad", Ec::Fault::BadEcho, 0, kStatusUnsuccessful, 0},
        {"the controller refuses once", Ec::Fault::Refuse, 1, kStatusSuccess, 1},
        {"a silent controller", Ec::Fault::Silent, 0, kStatusUnsuccessful, 0},
    };
    for (const auto& c : cases) {
        // Clears what earlier cases recorded, so that the block count belongs to this case alone.
        ec().clearRecords();
        ec().injectFault(Ec::Interface::First, c.fault, c.count);
        const auto r = flash(flashRequest(0, {9, 9}, standardImage(100)));
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(ec().programmedBlocks().size(), c.blocks) << c.what;
        // A fault with count 0 does not wear off and would otherwise spill into the next case.
        ec().injectFault(Ec::Interface::First, Ec::Fault::None);
    }
}

TEST_F(Flash, OutOfFormatRequestsAreRefusedBeforeAnyPortAccess) {
    auto longHeader = flashRequest(0, {}, standardImage(16));
    // One more than the 2048-byte header block holds. Just the announced length is forged; the
    // request itself has the normal size.
    const std::uint32_t headerLength = 2049;
    std::memcpy(longHeader.data(), &headerLength, 4);
    auto beyond = standardImage(0x400);
    // The length field still says 0x400, but the image now ends at 0x2300, short of the 0x2400 the
    // program needs.
    beyond.resize(0x2300);  // 0x2000 + 0x400 bytes do not fit
    const struct {
        const char* what;
        std::vector<std::uint8_t> in;
        std::uint32_t out;
        NtStatus status;
    } cases[] = {
        {"no output buffer", flashRequest(0, {1}, standardImage(16)), 0, kStatusUnsuccessful},
        {"header longer than its block", longHeader, 4, kStatusInvalidParameter},
        {"image shorter than its programming-length field",
         flashRequest(0, {1}, std::vector<std::uint8_t>(0x2243)), 4, kStatusInvalidParameter},
        {"programming length beyond the image", flashRequest(0, {1}, beyond), 4, kStatusInvalidParameter},
    };
    for (const auto& c : cases) {
        const auto r = flash(c.in, c.out);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.information, 0u) << c.what;
    }
    // The refusals must come from looking at the request alone, before the controller is spoken
    // to.
    EXPECT_EQ(hw.raises, 0) << "no port exchange began";
    EXPECT_TRUE(ec().lastHeader().empty());
    EXPECT_TRUE(ec().transactions().empty());
    // A record shorter than the image it announces is too short.
    auto shortRecord = flashRequest(0, {1}, standardImage(16));
    // Two of the three bytes removed are padding, so the third is the image's last byte. Cutting
    // just two would leave the whole image in place.
    shortRecord.resize(shortRecord.size() - 3);
    EXPECT_EQ(flash(shortRecord).status, kStatusNoMemory);
}

TEST_F(Flash, BaseFlashWritesChunksWithTheirTrueLength) {
    std::vector<std::uint8_t> image(70);
    // Counts down from 0xF0 to 0xAB, so no byte equals the 0 found in untouched flash.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(0xF0 - i);
    const auto r = flash(flashRequest(1, {}, image));
    ASSERT_EQ(r.status, kStatusSuccess);
    // Variant 1 answers with the number of bytes written, where variant 0 answers 1.
    EXPECT_EQ(recordOf<std::uint32_t>(r), 70u);

    auto written = image;
    written.push_back(0);  // the erased range is the image's: the next byte was never touched
    EXPECT_EQ(ec().flash(0, 71), written);

    std::vector<std::uint8_t> commands;
    for (const auto& t : ec().transactions()) commands.push_back(t.command);
    // Commands 9, 1, 2 and 3 run once, then 4, 5 and 6 for each chunk, then 7 at the end. 70 bytes
    // make three chunks of 32, 32 and 6.
    EXPECT_EQ(commands, (std::vector<std::uint8_t>{9, 1, 2, 3, 4, 5, 6, 4, 5, 6, 4, 5, 6, 7}));
    const auto& tx = ec().transactions();
    // Eight bytes, both numbers big-endian: the address 0, then the length 70.
    EXPECT_EQ(tx[2].input, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 70}));
    EXPECT_EQ(tx[3].input, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 70}));
    // Index 10 is the third command 4, after those at 4 and 7. It gives address 64 and the true
    // length 6, while the data command after it keeps its full size.
    EXPECT_EQ(tx[10].input, (std::vector<std::uint8_t>{0, 0, 0, 64, 0, 0, 0, 6})) << "the last, short chunk";
    EXPECT_EQ(tx[11].input.size(), 32u) << "still carries 32 bytes";
    EXPECT_EQ(hw.waitsAtRaisedIrql, 0);
}

// The controller's flash is a fixed size: an image beyond it is refused at the size step, before
// anything is erased.
TEST_F(Flash, AnImageLargerThanTheFlashIsRefused) {
    // One byte over the limit, the smallest image that has to be refused.
    std::vector<std::uint8_t> image(Ec::kFlashSize + 1, 0x22);
    auto r = flash(flashRequest(1, {}, image));
    EXPECT_EQ(r.status, kStatusUnsuccessful);
    EXPECT_EQ(ec().flash(0, 1), std::vector<std::uint8_t>{0}) << "nothing erased";
    std::vector<std::uint8_t> commands;
    for (const auto& t : ec().transactions()) commands.push_back(t.command);
    // Command 2 being the last one sent means that command 3 and the chunk writes were not
    // reached.
    EXPECT_EQ(commands.back(), 2u) << "the size step refused it";
}

TEST_F(Flash, BaseFlashFailures) {
    // Variant 1 talks to the controller's second interface, so the fault has to be injected there.
    // Three bad echoes are fewer than the attempts allowed, and the flash still succeeds.
    ec().injectFault(Ec::Interface::Second, Ec::Fault::BadEcho, 3);
    std::vector<std::uint8_t> image(40, 0x11);
    auto r = flash(flashRequest(1, {}, image));
    EXPECT_EQ(r.status, kStatusSuccess) << "a chunk is retried";

    ec().injectFault(Ec::Interface::Second, Ec::Fault::StuckInputBuffer);
    const auto start = now();
    r = flash(flashRequest(1, {}, image));
    EXPECT_EQ(r.status, kStatusUnsuccessful);
    // A stuck buffer costs at least ten timeouts of 100 ms, one second in all, before the request
    // is given up.
    EXPECT_GE(now() - start, 10 * 100'000'000ll);
    ec().injectFault(Ec::Interface::Second, Ec::Fault::None);
}

}  // namespace
}  // namespace plexa::drv::test
