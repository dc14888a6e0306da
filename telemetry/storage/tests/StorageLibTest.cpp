// The storage library over the simulated storage stack: the shipped default machine's three
// drives (plain NVMe, SATA, a two-member NVMe RAID volume behind the maker's controller) and
// small fixtures for the odd cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/devices/SimulatedStorage.h"
#include "platform/machine/MachineProfile.h"
#include "platform/win/WinTypes.h"
#include "sdk/trace/Trace.h"
#include "telemetry/storage/StorageLib.h"

namespace {

using vorn::platform::devices::setSimulatedDrives;
using vorn::platform::devices::SimulatedStorage;
using vorn::platform::devices::simulatedStorageActivity;

// Indexes into list_.devices after an unfiltered enumeration of the default machine. They don't
// hold once a bus type filter is used, because matching drives are packed from slot 0.
constexpr int kNvmeSlot = 0;
constexpr int kSataSlot = 1;
constexpr int kRaidSlot = 2;
// The activity record counts pass-throughs by port but protocol queries by disk number, so the
// RAID volume needs a key for each. Its disk number equals its slot only because the default
// machine's drives are numbered without gaps.
constexpr std::uint32_t kRaidPort = 0;
constexpr std::uint32_t kRaidDisk = 2;

// The drives of the shipped default profile, the one source of the three-drive machine.
nlohmann::json profileDrives() {
    return vorn::platform::MachineProfile::load("pellor-s").raw().at("drives");
}

// Reads little-endian: bytes 0F 1E give 0x1E0F. There is no bounds check, so at + 1 must lie
// inside the vector.
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Copies instead of casting because the fields read here may sit at addresses not aligned for a
// 32-bit load. The result is in host byte order.
std::uint32_t u32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Gives each test an initialized library, the default drives and one device list to fill. The
// simulated storage is a process-wide singleton, so whatever a test changes there would carry over
// to the next one unless it is set again or undone here.
class StorageLibTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(initStorageLib(), 1u);
        useDrives(profileDrives());
    }
    // The list is released while the library is still initialized. The count guard matters because
    // freeing an empty list returns 5, and some tests have already freed theirs. Resetting the
    // corruption mode keeps altered answers out of the next test.
    void TearDown() override {
        if (list_.count > 0) {
            freeStorageDeviceList(&list_);
        }
        SimulatedStorage::instance().corruptAnswers(SimulatedStorage::Corruption::none);
        EXPECT_EQ(unInitStorageLib(), 1u);
    }
    // Drops the list taken from the previous machine before swapping the drives, so one test can
    // go through several machines. The caller has to enumerate again before using entry().
    void useDrives(const nlohmann::json& drives) {
        if (list_.count > 0) {
            freeStorageDeviceList(&list_);
        }
        setSimulatedDrives(drives);
    }
    // Returns a reference into list_, valid only until the list is freed. Neither index is
    // checked, so a test asserts the count first.
    StorageDeviceInfo& entry(int slot, int index) { return list_.devices[slot]->entries[index].info; }

    StorageDeviceList list_{};
};

TEST_F(StorageLibTest, EnumerationFindsThePlainNvmeTheSataAndTheRaidDrive) {
    // A bus type of 0 applies no filter, which is why all three drives come back.
    ASSERT_EQ(getListOfDrives(0, 0, &list_), 1u);
    ASSERT_EQ(list_.count, 3);

    const auto& nvme = entry(kNvmeSlot, 0);
    EXPECT_EQ(nvme.memberCount, 1);
    EXPECT_EQ(nvme.busType, 17u);
    EXPECT_EQ(nvme.deviceType, kStorageDeviceTypeNvme);
    EXPECT_STREQ(nvme.vendor, "NVMe");
    EXPECT_STREQ(nvme.product, "Lumeno QN710 512GB");
    EXPECT_STREQ(nvme.serialNumber, "QN710A00001234");
    EXPECT_EQ(nvme.port, 1);
    EXPECT_EQ(nvme.makersDrive, 0);

    const auto& sata = entry(kSataSlot, 0);
    EXPECT_EQ(sata.memberCount, 1);
    EXPECT_EQ(sata.busType, 11u);
    EXPECT_EQ(sata.deviceType, 0u);
    EXPECT_EQ(sata.port, 2);

    // A RAID volume takes one slot with one entry per member drive; the member count is read from
    // entry 0.
    ASSERT_EQ(entry(kRaidSlot, 0).memberCount, 2);
    for (int m = 0; m < 2; ++m) {
        SCOPED_TRACE(m);
        const auto& member = entry(kRaidSlot, m);
        EXPECT_STREQ(member.vendor, "QUORL");
        EXPECT_STREQ(member.product, "Lumeno QN810 1TB");
        EXPECT_STREQ(member.firmwareRevision, "QN81F204");
        EXPECT_EQ(member.makersDrive, 1);
        EXPECT_EQ(member.deviceType, kStorageDeviceTypeNvme);
        // Target ids start at 1 while entry indexes start at 0, so member 1 is target 2. The
        // pass-through tests below rely on this offset.
        EXPECT_EQ(member.targetId, m + 1);
    }
    EXPECT_STREQ(entry(kRaidSlot, 0).serialNumber, "QN810B00004321");
    EXPECT_STREQ(entry(kRaidSlot, 1).serialNumber, "QN810B00004322");
    // Enumeration leaves the protocol path flag set even for the RAID volume, where that path does
    // not work. The first command finds that out and clears the flag.
    EXPECT_EQ(list_.devices[kRaidSlot]->entries[0].flags,
              kStorageFlagProtocolPath | kStorageFlagScsiPortOpen);

    StorageDeviceInfo* info = nullptr;
    ASSERT_EQ(getStorageDeviceInfo(list_.devices[kRaidSlot], &info), 1u);
    // The returned pointer refers to the device's own entry 0 and is not a copy, so it ends with
    // the list and must not be freed separately.
    EXPECT_EQ(info, &list_.devices[kRaidSlot]->entries[0].info);
    for (int slot = 0; slot < 3; ++slot) {
        std::int32_t number = -1;
        ASSERT_EQ(getStorageDeviceNumber(list_.devices[slot], &number), 1u);
        EXPECT_EQ(number, slot);
    }
}

TEST_F(StorageLibTest, BusTypeFilterKeepsOnlyMatchingDrives) {
    // The RAID volume is left out although its members are reported as NVMe, so only the plain
    // drive remains, now in slot 0.
    ASSERT_EQ(getListOfDrives(17, 0, &list_), 1u);
    ASSERT_EQ(list_.count, 1);
    EXPECT_STREQ(entry(0, 0).product, "Lumeno QN710 512GB");
    // Freeing also resets the count and clears the slot, which lets TearDown skip a second free.
    EXPECT_EQ(freeStorageDeviceList(&list_), 1u);
    EXPECT_EQ(list_.count, 0);
    EXPECT_EQ(list_.devices[0], nullptr);
    // A filter that matches no drive returns 5, the same status as a machine with no drives.
    EXPECT_EQ(getListOfDrives(0x99, 0, &list_), 5u);
    EXPECT_EQ(list_.count, 0);
}

TEST_F(StorageLibTest, PlainNvmeAnswersThroughTheProtocolPath) {
    ASSERT_EQ(getListOfDrives(0, 0, &list_), 1u);
    StorageDevice* d = list_.devices[kNvmeSlot];
    // The 0xEE fill makes bytes that were never written stand out, so a zero found later must have
    // come from the library.
    std::vector<std::uint8_t> identify(kStorageIdentifySize, 0xEE);
    // The arguments 1 and 0 ask for the NVMe controller structure rather than a namespace. In that
    // layout the vendor identifier is at byte 0, the serial number at 4, the model at 24 and the
    // namespace count at 516.
    ASSERT_EQ(ExecuteStorageIdentifyCommand(d, 0, 1, 0, identify.data()), 1u);
    EXPECT_EQ(u16(identify, 0), 0x1E0F);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(identify.data()) + 24, 18), "Lumeno QN710 512GB");
    EXPECT_EQ(u32(identify.data() + 516), 1u);

    std::vector<std::uint8_t> health(kStorageLogPageSize, 0xEE);
    ASSERT_EQ(getStorageDeviceHealthInfo(d, 0, 0, health.data()), 1u);
    // The health log holds the temperature in kelvin as a 16-bit value starting at the odd offset
    // 1. 311 K is 38 degrees C, matching the maker's page read next.
    EXPECT_EQ(u16(health, 1), 311);
    std::vector<std::uint8_t> temperatures(kStorageLogPageSize, 0xEE);
    ASSERT_EQ(getTemperatureStats(d, 0, 0, temperatures.data()), 1u);
    EXPECT_EQ(temperatures[0], 38);  // the maker's page holds degrees C: 311 K
    EXPECT_EQ(temperatures[1], 0);

    std::int32_t state = -1;
    std::int32_t threshold = -1;
    ASSERT_EQ(getCurrentPowerState(d, 0, &state), 1u);
    EXPECT_EQ(state, 0);
    ASSERT_EQ(getCurrentTemperatureThresholdLimit(d, 0, &threshold), 1u);
    // Also in kelvin: 357 - 273 = 84 degrees C.
    EXPECT_EQ(threshold, 357);

    const auto activity = simulatedStorageActivity();
    // One protocol query for each of the five commands above: identify, health, temperature, power
    // state and threshold. No pass-through reached port 1, the port of this drive, and the flag
    // stays set because nothing failed.
    EXPECT_EQ(activity.protocolQueries.at(0), 5u);
    EXPECT_EQ(activity.passThroughs.count(1), 0u);
    EXPECT_NE(d->entries[0].flags & kStorageFlagProtocolPath, 0u);
}

// The first command tries the protocol path, fails there, clears the flag and is repeated through
// the controller's miniport. The flag is kept in entry 0 for the whole volume, so a failure while
// addressing member 1 also spares member 0 the useless attempt.
TEST_F(StorageLibTest, RaidCommandsGoToTheMiniportOnceTheProtocolPathFailed) {
    ASSERT_EQ(getListOfDrives(0, 0, &list_), 1u);
    StorageDevice* raid = list_.devices[kRaidSlot];

    std::vector<std::uint8_t> identify(kStorageIdentifySize, 0);
    ASSERT_EQ(ExecuteStorageIdentifyCommand(raid, 1, 1, 0, identify.data()), 1u);
    // Bytes 4 to 17 hold the serial number. The one ending in 4322 belongs to member 1, which
    // proves the member index reached the right drive.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(identify.data()) + 4, 14), "QN810B00004322");
    EXPECT_EQ(raid->entries[0].flags & kStorageFlagProtocolPath, 0u);
    auto activity = simulatedStorageActivity();
    EXPECT_EQ(activity.protocolQueries.at(kRaidDisk), 1u);
    EXPECT_EQ(activity.passThroughs.at(kRaidPort), 1u);
    ASSERT_TRUE(activity.lastPassThrough);
    EXPECT_EQ(activity.lastPassThrough->TargetId, 2);

    // Later commands skip the protocol path; the log page asks the controller for 512 bytes.
    std::vector<std::uint8_t> health(kStorageLogPageSize, 0);
    ASSERT_EQ(getStorageDeviceHealthInfo(raid, 0, 0, health.data()), 1u);
    EXPECT_EQ(u16(health, 1), 315);
    // The activity is a snapshot and has to be fetched again after each command. The reference
    // taken below points into this local copy, so it stays valid only while the copy is not
    // reassigned.
    activity = simulatedStorageActivity();
    EXPECT_EQ(activity.protocolQueries.at(kRaidDisk), 1u);
    EXPECT_EQ(activity.passThroughs.at(kRaidPort), 2u);
    const auto& request = *activity.lastPassThrough;
    EXPECT_EQ(request.TargetId, 1);
    EXPECT_EQ(request.Command[0], kNvmeOpGetLogPage);
    // Bytes 4 to 7 carry the namespace. Selector 0 becomes 0xFFFFFFFF, which in NVMe addresses all
    // namespaces.
    EXPECT_EQ(u32(request.Command + 4), 0xFFFFFFFFu);
    EXPECT_EQ(request.Command[40], 2);
    // NVMe counts the log length in 4-byte words, less one: (127 + 1) * 4 = 512 bytes, the same as
    // DataLength below.
    EXPECT_EQ(request.Command[42] | (request.Command[43] << 8), 127);
    EXPECT_EQ(request.DataOffset, 164u);
    EXPECT_EQ(request.DataLength, 512u);

    std::int32_t state = -1;
    std::int32_t threshold = -1;
    ASSERT_EQ(getCurrentPowerState(raid, 1, &state), 1u);
    EXPECT_EQ(state, 3);
    // The power state comes back in the command's completion and not in a data buffer, so the
    // request carries no data length.
    EXPECT_EQ(simulatedStorageActivity().lastPassThrough->DataLength, 0u);
    ASSERT_EQ(getCurrentTemperatureThresholdLimit(raid, 0, &threshold), 1u);
    EXPECT_EQ(threshold, 358);
    EXPECT_EQ(simulatedStorageActivity().protocolQueries.at(kRaidDisk), 1u);
}

// Selector 0 means all namespaces and 1 means namespace 1. The other values tried, 2 and -1, are
// sent as namespace 0 and are not refused.
TEST_F(StorageLibTest, NamespaceSelectorChoosesTheNamespace) {
    ASSERT_EQ(getListOfDrives(0, 0, &list_), 1u);
    StorageDevice* raid = list_.devices[kRaidSlot];
    std::vector<std::uint8_t> log(kStorageLogPageSize, 0);
    const struct {
        std::int32_t selector;
        std::uint32_t nsid;
    } cases[] = {{0, 0xFFFFFFFFu}, {1, 1u}, {2, 0u}, {-1, 0u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        ASSERT_EQ(getTemperatureStats(raid, 0, c.selector, log.data()), 1u);
        // Copies the request because the snapshot is a temporary that is gone after this
        // statement.
        const auto request = *simulatedStorageActivity().lastPassThrough;
        EXPECT_EQ(request.Command[40], 0xC5);
        EXPECT_EQ(u32(request.Command + 4), c.nsid);
    }
}

TEST_F(StorageLibTest, SataDriveRefusesNvmeCommands) {
    ASSERT_EQ(getListOfDrives(0, 0, &list_), 1u);
    std::vector<std::uint8_t> identify(kStorageIdentifySize, 0xEE);
    EXPECT_EQ(ExecuteStorageIdentifyCommand(list_.devices[kSataSlot], 0, 1, 0, identify.data()),
              STORAGE_NOT_NVME);
    // The output buffer is zeroed even when the command is refused, so a caller that ignores the
    // status reads zeros and not stale bytes.
    EXPECT_EQ(identify, std::vector<std::uint8_t>(kStorageIdentifySize, 0));
    std::int32_t state = 0;
    EXPECT_EQ(getCurrentPowerState(list_.devices[kSataSlot], 0, &state), STORAGE_NOT_NVME);
    // The refusal comes before any I/O: disk 1 has no protocol query on record.
    EXPECT_EQ(simulatedStorageActivity().protocolQueries.count(1), 0u);
}

TEST_F(StorageLibTest, MiniportErrorsBecomeStatusCodes) {
    ASSERT_EQ(getListOfDrives(0, 0, &list_), 1u);
    StorageDevice* raid = list_.devices[kRaidSlot];
    std::vector<std::uint8_t> log(kStorageLogPageSize, 0);
    // A failed pass-through is mapped to a library status: a too-small buffer has its own code,
    // while the unsupported request becomes the general 5.
    const struct {
        std::uint32_t error;
        HaldenStatus status;
    } cases[] = {{vorn::win::ERROR_INSUFFICIENT_BUFFER, STORAGE_INSUFFICIENT_BUFFER},
                 {vorn::win::ERROR_NOT_SUPPORTED, 5u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        SimulatedStorage::instance().failPassThroughs(kRaidPort, 1, c.error);
        StorageCommand command{kNvmeOpGetLogPage, 2, 0xFFFFFFFFu, 0, 0, {}};
        // The size goes in as the buffer's capacity and comes out as the result length, so each
        // pass sets it again. A failed request leaves it at 0, unlike the rejected command further
        // down.
        std::int32_t size = kStorageLogPageSize;
        EXPECT_EQ(ExecuteStorageDevicePassthroughCommand(raid, 0, &command, log.data(), &size), c.status);
        EXPECT_EQ(size, 0);
    }
    // A command the controller rejects (unknown log) fails with the data size unchanged.
    StorageCommand unknownLog{kNvmeOpGetLogPage, 0x77, 0xFFFFFFFFu, 0, 0, {}};
    std::int32_t size = kStorageLogPageSize;
    EXPECT_EQ(ExecuteStorageDevicePassthroughCommand(raid, 0, &unknownLog, log.data(), &size), 5u);
    EXPECT_EQ(size, static_cast<std::int32_t>(kStorageLogPageSize));
    // An opcode the library does not build.
    StorageCommand write{0x01, 0, 1, 0, 0, {}};
    EXPECT_EQ(ExecuteStorageDevicePassthroughCommand(raid, 0, &write, log.data(), &size), 2u);
}

TEST_F(StorageLibTest, InvalidArgumentsAreRefused) {
    ASSERT_EQ(getListOfDrives(0, 0, &list_), 1u);
    StorageDevice* nvme = list_.devices[kNvmeSlot];
    std::vector<std::uint8_t> buffer(kStorageIdentifySize);
    // Command, buffer and size are usable by themselves, so each refusal below comes from the one
    // argument that is wrong.
    StorageCommand command{kNvmeOpIdentify, 1, 0, 0, 0, {}};
    std::int32_t size = 16;
    std::int32_t negative = -1;
    std::int32_t out = 0;
    EXPECT_EQ(getListOfDrives(0, 0, nullptr), 2u);
    EXPECT_EQ(freeStorageDevice(nullptr), 2u);
    EXPECT_EQ(getStorageDeviceInfo(nvme, nullptr), 2u);
    EXPECT_EQ(getStorageDeviceNumber(nullptr, &out), 2u);
    EXPECT_EQ(ExecuteStorageDevicePassthroughCommand(nvme, 0, &command, nullptr, &size), 2u);
    EXPECT_EQ(ExecuteStorageDevicePassthroughCommand(nvme, 0, &command, buffer.data(), nullptr), 2u);
    EXPECT_EQ(ExecuteStorageDevicePassthroughCommand(nvme, 0, &command, buffer.data(), &negative), 2u);
    // The member index is checked at both ends: 31 is too high for this drive and -1 too low.
    EXPECT_EQ(ExecuteStorageDevicePassthroughCommand(nvme, 31, &command, buffer.data(), &size), 2u);
    EXPECT_EQ(ExecuteStorageDevicePassthroughCommand(nvme, -1, &command, buffer.data(), &size), 2u);
    EXPECT_EQ(ExecuteStorageIdentifyCommand(nvme, 0, 1, 0, nullptr), 2u);
    EXPECT_EQ(getCurrentPowerState(nvme, 0, nullptr), 2u);
    EXPECT_EQ(getCurrentTemperatureThresholdLimit(nvme, 0, nullptr), 2u);
    EXPECT_EQ(getStorageDeviceHealthInfo(nvme, 0, 0, nullptr), 2u);
    EXPECT_EQ(getTemperatureStats(nullptr, 0, 0, buffer.data()), 2u);
    StorageDeviceList empty{};
    // Freeing an empty or null list returns 5, not the 2 that the other bad arguments get.
    EXPECT_EQ(freeStorageDeviceList(&empty), 5u);
    EXPECT_EQ(freeStorageDeviceList(nullptr), 5u);
}

// Small machines for the odd cases.
nlohmann::json disk(int number, nlohmann::json extra) {
    nlohmann::json d = {{"number", number},
                        {"bus_type", 17},
                        {"vendor", "NVMe"},
                        {"product", "Lumeno QN710"},
                        {"serial", "SN" + std::to_string(number)},
                        {"address", {{"port", 1}}},
                        {"nvme", nlohmann::json::object()}};
    // Passing {} as extra makes a JSON null, and update() throws on anything but an object, so the
    // defaults are kept as they are.
    if (extra.is_object()) {
        d.update(extra);
    }
    return d;
}

TEST_F(StorageLibTest, OddMachines) {
    // No drives at all.
    useDrives({{"disks", nlohmann::json::array()}});
    EXPECT_EQ(getListOfDrives(0, 0, &list_), 5u);
    EXPECT_EQ(list_.count, 0);

    // A drive the process may not open is passed over; a drive without a serial number gets "NA".
    useDrives({{"disks", {disk(0, {{"access_denied", true}}), disk(1, {{"serial", nullptr}})}}});
    ASSERT_EQ(getListOfDrives(0, 0, &list_), 1u);
    // Disk 0 is left out without leaving a gap, so slot 0 now holds disk 1.
    ASSERT_EQ(list_.count, 1);
    EXPECT_STREQ(entry(0, 0).serialNumber, "NA");

    // A drive that is not a disk is skipped.
    useDrives({{"disks", {disk(0, {{"device_type", 0x08}}), disk(1, {})}}});
    ASSERT_EQ(getListOfDrives(0, 0, &list_), 1u);
    ASSERT_EQ(list_.count, 1);
    std::int32_t number = -1;
    ASSERT_EQ(getStorageDeviceNumber(list_.devices[0], &number), 1u);
    // The device number is the drive's own and not its slot: disk 1 sits in slot 0 here.
    EXPECT_EQ(number, 1);

    // Identify with a zero vendor identifier (or no namespaces) fails although the command ran.
    useDrives(
        {{"disks", {disk(0, {{"nvme", {{"vendor_id", 0}}}}), disk(1, {{"nvme", {{"namespaces", 0}}}})}}});
    ASSERT_EQ(getListOfDrives(0, 0, &list_), 1u);
    std::vector<std::uint8_t> identify(kStorageIdentifySize);
    EXPECT_EQ(ExecuteStorageIdentifyCommand(list_.devices[0], 0, 1, 0, identify.data()), 5u);
    EXPECT_EQ(ExecuteStorageIdentifyCommand(list_.devices[1], 0, 1, 0, identify.data()), 5u);
    // Asking for namespace 1 instead of the controller succeeds on the same drive that just
    // failed, so the vendor and namespace count checks apply to the controller structure only.
    EXPECT_EQ(ExecuteStorageIdentifyCommand(list_.devices[1], 0, 0, 1, identify.data()), 1u);

    // A vendor text that names the maker marks the drive as the maker's; "Lumeno" names NVMe.
    useDrives({{"disks", {disk(0, {{"vendor", "Quorl"}, {"bus_type", 11}, {"product", "Lumeno X"}})}}});
    ASSERT_EQ(getListOfDrives(0, 0, &list_), 1u);
    EXPECT_EQ(entry(0, 0).makersDrive, 1);
    // The product text decides the type here: the bus type is 11, the same as the default SATA
    // drive, whose type is 0.
    EXPECT_EQ(entry(0, 0).deviceType, kStorageDeviceTypeNvme);
}

// Offsets and lengths a driver returns never move a copy outside the buffers.
TEST_F(StorageLibTest, ReturnedOffsetsAndLengthsAreBounded) {
    using C = SimulatedStorage::Corruption;
    ASSERT_EQ(getListOfDrives(0, 0, &list_), 1u);
    std::vector<std::uint8_t> log(kStorageLogPageSize, 0);

    // Switched on only after enumeration, so the list itself is sound and just the command answers
    // are altered.
    SimulatedStorage::instance().corruptAnswers(C::offsetBeyond);
    StorageCommand health{kNvmeOpGetLogPage, 2, 0xFFFFFFFFu, 0, 0, {}};
    std::int32_t size = kStorageLogPageSize;
    // The plain drive's protocol answer points past its end: the library falls back to the port,
    // whose answer points past its end as well.
    EXPECT_EQ(ExecuteStorageDevicePassthroughCommand(list_.devices[kNvmeSlot], 0, &health, log.data(), &size),
              5u);
    size = kStorageLogPageSize;
    EXPECT_EQ(ExecuteStorageDevicePassthroughCommand(list_.devices[kRaidSlot], 0, &health, log.data(), &size),
              5u);
    EXPECT_EQ(size, 0);

    SimulatedStorage::instance().corruptAnswers(C::lengthBeyond);
    size = kStorageLogPageSize;
    ASSERT_EQ(ExecuteStorageDevicePassthroughCommand(list_.devices[kRaidSlot], 0, &health, log.data(), &size),
              1u);
    // The call succeeds, but the reported size is 16, well under the buffer offered, so the
    // driver's excessive length is not passed on to the caller.
    EXPECT_EQ(size, 16);
    freeStorageDeviceList(&list_);

    // Descriptor texts past the returned bytes read as "NA"; a CSMI drive count above what fits
    // is bounded to the entries returned.
    for (const C c : {C::offsetBeyond, C::lengthBeyond}) {
        SimulatedStorage::instance().corruptAnswers(c);
        ASSERT_EQ(getListOfDrives(0, 0, &list_), 1u);
        ASSERT_EQ(list_.count, 3);
        if (c == C::offsetBeyond) {
            EXPECT_STREQ(entry(kSataSlot, 0).vendor, "NA");
            EXPECT_STREQ(entry(kSataSlot, 0).serialNumber, "NA");
        } else {
            EXPECT_LE(entry(kRaidSlot, 0).memberCount, kStorageMaxEntries);
            // A length below the array size shows that the terminator lies inside the field.
            EXPECT_LT(std::strlen(entry(kSataSlot, 0).serialNumber), sizeof entry(kSataSlot, 0).serialNumber);
        }
        freeStorageDeviceList(&list_);
    }
}

// Lines of "HaldenStorageLib" seen by the trace callback.
std::vector<std::string> traced;
void recordTrace(std::uint32_t, char* message, std::uint32_t) {
    traced.emplace_back(message);
}

// Looks for a fragment within a line, so any prefix or further text around it does not matter.
bool tracedContains(const std::string& text) {
    for (const auto& line : traced) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST_F(StorageLibTest, DiscoveriesAndFailuresAreTracedUnderTheLibrarysPackage) {
    DebugHandle* handle = nullptr;
    // Registering the name the library uses gives a handle on which a callback receives the
    // library's own lines.
    ASSERT_EQ(DebugRegisterPackage("HaldenStorageLib", &handle), 1u);
    traced.clear();
    ASSERT_EQ(DebugSetCallback(handle, recordTrace), 1u);
    ASSERT_EQ(getListOfDrives(0, 0, &list_), 1u);
    std::vector<std::uint8_t> identify(kStorageIdentifySize);
    ASSERT_EQ(ExecuteStorageIdentifyCommand(list_.devices[kRaidSlot], 0, 1, 0, identify.data()), 1u);
    // The callback is removed before the handle is released, so lines written during TearDown are
    // no longer recorded.
    DebugSetCallback(handle, nullptr);
    DebugReleasePackage(handle);
    // Enumeration also tries the number after the last drive: with disks 0 to 2 present, opening
    // drive 3 fails with Windows error 2, file not found.
    EXPECT_TRUE(tracedContains("CreateFile: PhyDevName = \\\\.\\PhysicalDrive3 failed. error code: 2"));
    EXPECT_TRUE(tracedContains("NumRaidSets=1  , MaxDrivesPerSet =31"));
    EXPECT_TRUE(tracedContains("model=Lumeno QN810 1TB FWRevision=QN81F204"));
    // Error 50 is ERROR_NOT_SUPPORTED, the protocol path failure that sends the RAID volume to the
    // pass-through.
    EXPECT_TRUE(tracedContains("IOCTL_STORAGE_QUERY_PROPERTY - NVMEDataTypeIdentify failed, error code: 50"));
    EXPECT_TRUE(tracedContains("status=0x1 dev count=3"));
}

}  // namespace
