// The NVMe reader over the simulated storage stack: the drive filters of Init, the values of the
// drive it recorded, and its override file.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/devices/SimulatedStorage.h"
#include "platform/machine/MachineProfile.h"
#include "readers/devices/NVMeReader.h"
#include "testing/TempFolder.h"

namespace {

using nlohmann::json;
using vorn::api::NVMeReader;
using vorn::platform::devices::setSimulatedDrives;
using vorn::platform::devices::SimulatedStorage;
using vorn::platform::devices::simulatedStorageActivity;

constexpr const char* kMakersVendor = "QUORL";

// Path and lun are fixed, so two addresses differ only by port and target. The test of RAID
// members sharing an address depends on that.
json address(int port, int target = 0) {
    return {{"port", port}, {"path", 0}, {"target", target}, {"lun", 0}};
}

// A plain NVMe disk on port `number` + 1.
json nvmeDisk(int number, const std::string& vendor, const std::string& serial, json nvme = json::object(),
              int busType = 17) {
    // Number 0 gives port 1, "Drive 0" and "FW0", which leaves port 0 to the RAID controller. Keys
    // left out of `nvme` take the simulated drive's own values: a test that sets only the
    // temperature still reads a WAR_TEM of 358.
    return {{"number", number},
            {"bus_type", busType},
            {"vendor", vendor},
            {"product", "Drive " + std::to_string(number)},
            {"revision", "FW" + std::to_string(number)},
            {"serial", serial},
            {"address", address(number + 1)},
            {"nvme", std::move(nvme)}};
}

// Model and firmware are the same for each member, so only the serial tells which one the reader
// recorded. The port is 0 for all of them, and `target` decides whether two members count as one
// drive.
json raidMember(const std::string& serial, int target, json nvme = json::object()) {
    return {{"model", "Lumeno QN810 1TB"},
            {"firmware", "QN81F204"},
            {"serial", serial},
            {"address", address(0, target)},
            {"nvme", std::move(nvme)}};
}

// A RAID volume of the maker's controller on port 0 with the given members.
json raidDrives(json members) {
    // The single disk is the volume, not a drive with readings of its own: it refuses protocol
    // queries, and the members are listed under the SCSI port that shares its number.
    return {{"disks",
             {{{"number", 0},
               {"bus_type", 8},
               {"vendor", "Quorl"},
               {"product", "Raid 0 Volume"},
               {"revision", "1.0.0"},
               {"serial", "QUORL_RAID0_0001"},
               {"address", address(0)},
               {"protocol_queries", false}}}},
            {"scsi_ports", {{{"port", 0}, {"csmi", true}, {"raid_sets", {std::move(members)}}}}}};
}

class NVMeReaderTest : public ::testing::Test {
  protected:
    // The simulated storage is one instance for the whole process, so drives set by a test would
    // otherwise stay in place for the next one.
    void TearDown() override { SimulatedStorage::instance().useProfileDrives(); }

    // A reader over `drives`, with `overrideFile` as its "NVMe_KeyValue.json" when given.
    NVMeReader& start(const json& drives, const std::string& overrideFile = "") {
        // The drives must be in place before the caller runs Init, which filters and records them.
        // Each call replaces the reader, so references from earlier calls dangle.
        setSimulatedDrives(drives);
        // Without override text the path names a file that is not written, which covers the case
        // of a machine with no override file.
        const auto file = overrideFile.empty() ? folder_.path() / "none.json"
                                               : folder_.write("NVMe_KeyValue.json", overrideFile);
        reader_ = std::make_unique<NVMeReader>("NVMe", vorn::AppSettings{}, nullptr, nullptr, file);
        return *reader_;
    }
    // Success is 0 for this reader. A failing request still fills the text, usually with
    // "Invalid", so tests pass 1 as `expected` and check the text as well.
    std::string value(const std::string& feature, std::int32_t expected = 0) {
        std::string out;
        EXPECT_EQ(reader_->GetValue(json{{"feature", feature}}, out), expected) << feature << ": " << out;
        return out;
    }

    struct Answer {
        const char* feature;
        const char* text;
        std::int32_t result;
    };
    // Checks each answer; returns how many storage requests they made of the drive.
    unsigned expectAnswers(std::initializer_list<Answer> answers) {
        // Index 0 is the counter of disk number 0, so the drive under test must have that number.
        // The difference of two readings leaves out the queries made by Init.
        const unsigned before = simulatedStorageActivity().protocolQueries[0];
        for (const auto& a : answers) EXPECT_EQ(value(a.feature, a.result), a.text) << a.feature;
        return simulatedStorageActivity().protocolQueries[0] - before;
    }

    vorn::test::TempFolder folder_;
    std::unique_ptr<NVMeReader> reader_;
};

// The two registers disagree on purpose. 0 followed by 1 yields an override of 1, while the
// reversed file in the test below, 1 followed by 0, keeps the filter: the later register decides.
constexpr const char* kOverrideOn = R"({"Platforms":[{"PlatformName":"COMMON","Registers":{"A":0,"B":1}}]})";

TEST_F(NVMeReaderTest, MakersFilterAndItsOverrideOnTheDefaultMachine) {
    const json drives = vorn::platform::MachineProfile::load("pellor-s").raw().at("drives");
    {
        SCOPED_TRACE("the maker's RAID members only");
        auto& reader = start(drives);
        ASSERT_EQ(reader.Init(), 0);
        EXPECT_EQ(value("NVME_DEVICE_COUNT"), "2");
        EXPECT_EQ(value("NVME_PHY_DEV_COUNT"), "2");
        // A request without "devNum" is answered by the drive recorded last, here the second RAID
        // member, whose serial ends in 4322.
        EXPECT_EQ(value("SER_NO"), "QN810B00004322");
        EXPECT_EQ(value("BUS_TYPE"), "RAID");
        EXPECT_EQ(value("PRODUCT_ID_LIST"), R"({"ProductId":["Lumeno QN810 1TB","Lumeno QN810 1TB"]})");
        // The model number keeps its fixed width of 40 characters: 16 of text and 24 spaces. The
        // product list above holds the same name trimmed.
        EXPECT_EQ(value("M_NO"), std::string("Lumeno QN810 1TB") + std::string(24, ' '));
        EXPECT_EQ(value("FW_VER"), "QN81F204");
        // The fresh values come from the recorded member, although slot 0 was dropped.
        EXPECT_EQ(value("COM_TEMP"), "45");
        EXPECT_EQ(value("CURR_TEMP"), "45");  // the same sensor, in the same unit
        EXPECT_EQ(value("CURR_POW_ST"), "3");
    }
    {
        SCOPED_TRACE("override 1: the other maker's NVMe drive too; SATA still fails identify");
        auto& reader = start(drives, kOverrideOn);
        ASSERT_EQ(reader.Init(), 0);
        EXPECT_EQ(reader.overrideValue(), 1);
        EXPECT_EQ(value("NVME_DEVICE_COUNT"), "3");
        // The additional drive comes first in the list, so lifting the filter shifts the places of
        // the RAID members from 0 and 1 to 1 and 2.
        EXPECT_EQ(value("PRODUCT_ID_LIST"),
                  R"({"ProductId":["Lumeno QN710 512GB","Lumeno QN810 1TB","Lumeno QN810 1TB"]})");
    }
    {
        SCOPED_TRACE("override 0 given: the filter stays");
        auto& reader =
            start(drives, R"({"Platforms":[{"PlatformName":"COMMON","Registers":{"A":1,"B":0}}]})");
        ASSERT_EQ(reader.Init(), 0);
        EXPECT_EQ(value("NVME_DEVICE_COUNT"), "2");
    }
}

// A request's "devNum" picks the drive of that place in "PRODUCT_ID_LIST": each drive answers
// its own identity and readings; a number no drive has is a failed reading.
TEST_F(NVMeReaderTest, EachRecordedDriveAnswersForItselfByItsNumber) {
    const json drives = vorn::platform::MachineProfile::load("pellor-s").raw().at("drives");
    auto& reader = start(drives, kOverrideOn);
    ASSERT_EQ(reader.Init(), 0);
    ASSERT_EQ(value("PRODUCT_ID_LIST"),
              R"({"ProductId":["Lumeno QN710 512GB","Lumeno QN810 1TB","Lumeno QN810 1TB"]})");
    // `devNum` is taken as JSON and not as an int, so that the last loop can also send text, a
    // fraction and null.
    const auto of = [this](const char* feature, json devNum, std::int32_t expected = 0) {
        std::string out;
        EXPECT_EQ(reader_->GetValue(json{{"feature", feature}, {"devNum", devNum}}, out), expected)
            << feature << " " << devNum << ": " << out;
        return out;
    };
    // The row number is the place in "PRODUCT_ID_LIST". Drives 1 and 2 share model and firmware,
    // so their serials, temperatures and power states are what reveals an answer from the wrong
    // drive.
    const struct {
        int devNum;
        const char *serial, *bus, *model, *firmware, *composite, *current, *powerState;
    } rows[] = {
        {0, "QN710A00001234", "NVMe", "Lumeno QN710 512GB", "QN71F102", "38", "38", "0"},
        {1, "QN810B00004321", "RAID", "Lumeno QN810 1TB", "QN81F204", "42", "42", "2"},
        {2, "QN810B00004322", "RAID", "Lumeno QN810 1TB", "QN81F204", "45", "45", "3"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.devNum);
        EXPECT_EQ(of("SER_NO", r.devNum), r.serial);
        EXPECT_EQ(of("BUS_TYPE", r.devNum), r.bus);
        // Padding to 40 again: the 18 characters of the first model take 22 spaces, the 16 of the
        // others 24.
        EXPECT_EQ(of("M_NO", r.devNum), r.model + std::string(40 - std::strlen(r.model), ' '));
        EXPECT_EQ(of("FW_VER", r.devNum), r.firmware);
        EXPECT_EQ(of("COM_TEMP", r.devNum), r.composite);
        EXPECT_EQ(of("CURR_TEMP", r.devNum), r.current);
        EXPECT_EQ(of("CURR_POW_ST", r.devNum), r.powerState);
        // This threshold stays in kelvins, as NVMe drives report it, unlike the temperatures
        // above, which are converted to degrees C.
        EXPECT_EQ(of("WAR_TEM", r.devNum), r.devNum == 0 ? "357" : "358");
        EXPECT_EQ(of("POW_STATE0", r.devNum), "8.250000");
    }
    // Without a number: the drive recorded last, as before.
    EXPECT_EQ(value("COM_TEMP"), "45");
    // 3 is one past the last drive. Text and fractions are not converted to a number, and an
    // explicit null fails too, although leaving the key out selects the last drive.
    for (const json& none : {json(3), json(-1), json("1"), json(1.5), json()}) {
        SCOPED_TRACE(none.dump());
        EXPECT_EQ(of("SER_NO", none, 1), "Invalid");
        EXPECT_EQ(of("COM_TEMP", none, 1), "Invalid");
        // The odd one out: its failure text is "0", which looks like a reading, so a caller has to
        // check the result code.
        EXPECT_EQ(of("CURR_TEMP", none, 1), "0");
        EXPECT_EQ(of("POW_STATE0", none, 1), "Invalid");
        EXPECT_EQ(of("CURR_POW_ST", none, 1), "Invalid");
    }
}

TEST_F(NVMeReaderTest, DrivesThatAreNeverMonitored) {
    const struct {
        const char* name;
        json drives;
    } cases[] = {
        {"no drives", json::object()},
        {"only another maker's drive", {{"disks", {nvmeDisk(0, "NVMe", "OTHER1")}}}},
        {"the maker's drive on USB", {{"disks", {nvmeDisk(0, kMakersVendor, "Q1", json::object(), 7)}}}},
    };
    // Init returns 1 when no drive passes the filters. The USB case has the maker's vendor text
    // and fails by its bus type alone; the same disk with the default type 17 is accepted in other
    // tests.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(start(c.drives).Init(), 1);
    }
}

TEST_F(NVMeReaderTest, RaidMembersAtOneAddressCountOnce) {
    // Both members have target 1. The first is kept and the second is dropped from the count as
    // well as from the list.
    auto& reader = start(raidDrives({raidMember("QN810B1", 1), raidMember("QN810B2", 1)}));
    ASSERT_EQ(reader.Init(), 0);
    EXPECT_EQ(value("NVME_DEVICE_COUNT"), "1");
    EXPECT_EQ(value("SER_NO"), "QN810B1");
    EXPECT_EQ(value("PRODUCT_ID_LIST"), R"({"ProductId":["Lumeno QN810 1TB"]})");
}

TEST_F(NVMeReaderTest, FirstDriveDroppedALaterOneAnswersFreshValues) {
    // The dropped disk is at 300 K, or 27 degrees C, so a reader that asked the first disk instead
    // of the recorded one would give itself away in COM_TEMP.
    const json drives = {
        {"disks",
         {nvmeDisk(0, "NVMe", "OTHER1", {{"temperature_k", 300}}),
          nvmeDisk(1, kMakersVendor, "QUORL2",
                   {{"temperature_k", 320}, {"sensor2_temperature_k", 330}, {"power_state", 2}})}}};
    auto& reader = start(drives);
    ASSERT_EQ(reader.Init(), 0);
    EXPECT_EQ(value("SER_NO"), "QUORL2");
    EXPECT_EQ(value("BUS_TYPE"), "NVMe");
    // 320 K less 273.
    EXPECT_EQ(value("COM_TEMP"), "47");
    EXPECT_EQ(value("CURR_TEMP"), "47");  // the maker's page in degrees C, as its other fields
    // The feature name holds a literal "%d"; nothing is filled in. 330 K less 273 is 57.
    EXPECT_EQ(value("Sensor Temperature%d"), "57");
    EXPECT_EQ(value("CURR_POW_ST"), "2");
    // 345 K less 273 is 72, and 305 K less 273 is 32 for the next line.
    EXPECT_EQ(value("HI_TEMP"), "72");  // 320 + 25 K
    EXPECT_EQ(value("LO_TEMP"), "32");  // 320 - 15 K
    EXPECT_EQ(value("MAX_OPER_TEMP"), "85");
    EXPECT_EQ(value("LOW_OPER_TEMP"), "0");
    EXPECT_EQ(value("WAR_TEM"), "358");
    EXPECT_EQ(value("CRI_TEMP"), "363");
    std::string supported;
    reader.GetSupportedFeatures(supported);
    // Names carry a leading "$", and the power states appear once without a number. The keys are
    // sorted by character code, so "$LOW_OPER_TEMP" precedes "$LO_TEMP" because 'W' sorts before
    // '_'. Features such as SER_NO are answered but not listed.
    EXPECT_EQ(supported,
              R"({"$COM_TEMP":1,"$CRI_TEMP":1,"$CURR_TEMP":1,"$FW_VER":1,"$HI_TEMP":1,"$LOW_OPER_TEMP":1,)"
              R"("$LO_TEMP":1,"$MAX_OPER_TEMP":1,"$M_NO":1,"$POW_STATE":1,"$WAR_TEM":1})");
}

TEST_F(NVMeReaderTest, ALastEntryFailingAfterARecordedOneLeavesTheReaderReady) {
    const json drives = raidDrives({raidMember("QN810B1", 1), raidMember("QN810B2", 2)});
    {
        // A trial run with the same drives, needed only to learn how many pass-throughs one Init
        // makes on port 0.
        auto& reader = start(drives);
        ASSERT_EQ(reader.Init(), 0);
    }
    // The same Init once more, with its last pass-through (the second member's health log) failing.
    const unsigned passThroughs = simulatedStorageActivity().passThroughs.at(0);
    auto& reader = start(drives);
    // Lets all but the last pass-through succeed and then fails one. It stands between start() and
    // Init so that it acts on this Init's requests.
    SimulatedStorage::instance().failPassThroughs(0, 1, vorn::win::ERROR_NOT_SUPPORTED, passThroughs - 1);
    ASSERT_EQ(reader.Init(), 0);
    // The count still includes the member whose health log failed, but the serial and the list
    // come from the recorded one alone. The count can therefore exceed the number of drives
    // listed.
    EXPECT_EQ(value("NVME_DEVICE_COUNT"), "2");
    EXPECT_EQ(value("SER_NO"), "QN810B1");
    EXPECT_EQ(value("PRODUCT_ID_LIST"), R"({"ProductId":["Lumeno QN810 1TB"]})");
}

TEST_F(NVMeReaderTest, PowerStates) {
    // `mp` counts hundredths of a watt, so 825 is 8.25 W. With `mxps` set it counts
    // ten-thousandths, so 3500 is 0.35 W and not 35 W.
    const json descriptors =
        json::array({{{"mp", 825}}, {{"mp", 600}}, {{"mp", 400}}, {{"mp", 3500}, {"mxps", true}}});
    auto& reader = start({{"disks",
                           {nvmeDisk(0, kMakersVendor, "Q1",
                                     {{"power_states", 4}, {"power_state_descriptors", descriptors}})}}});
    ASSERT_EQ(reader.Init(), 0);
    EXPECT_EQ(value("PSD_COUNT"), "4");
    // Only the requests for an existing power state read the drive.
    EXPECT_EQ(expectAnswers({
                  {"POW_STATE0", "8.250000", 0},
                  {"POW_STATE3", "0.350000", 0},
                  {"POW_STATE4", "Invalid", 1},
                  {"POW_STATE99", "Invalid", 1},
                  {"POW_STATE-1", "Invalid", 1},
                  {"POW_STATE", "Invalid", 1},
                  {"POW_STATE3x", "Invalid", 1},
              }),
              2u);

    std::string untouched = "kept";
    // A null request fails without touching the output, unlike the refused power states above,
    // which write "Invalid".
    EXPECT_EQ(reader.GetValue(json(), untouched), 1);
    EXPECT_EQ(untouched, "kept");
}

// A drive may report up to 256 power states, but the identify reply holds 32 descriptors: the
// states beyond them answer as a state the drive lacks, without reading past the reply.
TEST_F(NVMeReaderTest, PowerStatesBeyondTheReplysDescriptors) {
    auto& reader = start({{"disks", {nvmeDisk(0, kMakersVendor, "Q1", {{"power_states", 100}})}}});
    ASSERT_EQ(reader.Init(), 0);
    // The drive's own figure is reported uncapped, so a caller looping up to PSD_COUNT has to
    // expect failures from state 32 on.
    EXPECT_EQ(value("PSD_COUNT"), "100");
    // 31 is the last state with a descriptor in the reply. 32 to 99 are within the drive's count
    // but have none, and 100 and 255 exceed the count too; each of these is refused without a
    // query.
    EXPECT_EQ(expectAnswers({
                  {"POW_STATE0", "8.250000", 0},
                  {"POW_STATE31", "0.250000", 0},
                  {"POW_STATE32", "Invalid", 1},
                  {"POW_STATE63", "Invalid", 1},
                  {"POW_STATE64", "Invalid", 1},
                  {"POW_STATE99", "Invalid", 1},
                  {"POW_STATE100", "Invalid", 1},
                  {"POW_STATE255", "Invalid", 1},
              }),
              2u);
}

TEST_F(NVMeReaderTest, BusTypeNames) {
    EXPECT_EQ(NVMeReader::busTypeName(17), "NVMe");
    EXPECT_EQ(NVMeReader::busTypeName(18), "MaxLimit");
    // 19 is the first number past the named types; it gets a fallback text and not an error.
    EXPECT_EQ(NVMeReader::busTypeName(19), "Unknown");
}

TEST_F(NVMeReaderTest, OverrideFileFormat) {
    const json drives = {{"disks", {nvmeDisk(0, kMakersVendor, "Q1")}}};
    // `error` is only a fragment of the expected message. Text in a register fails for "COMMON"
    // but is ignored for another platform name, whose registers are not read, and a boolean is
    // accepted as a number.
    const struct {
        const char* file;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {R"({"Platforms":[{"PlatformName":"COMMON","Registers":{"A":"1"}}]})", "type_error.302"},
        {R"(null)", "Json object is null"},
        {R"({"Other":[]})", "Platforms key does not exist"},
        {R"({"Platforms":{}})", "Platforms key value is not in required format"},
        {R"({"Platforms":[)", "parse_error"},
        {R"({"Platforms":[{"PlatformName":"OTHER","Registers":{"A":"text is not read"}}]})", nullptr},
        {R"({"Platforms":[{"PlatformName":"COMMON","Registers":{"A":true}}]})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto& reader = start(drives, c.file);
        if (c.error == nullptr) {
            EXPECT_EQ(reader.Init(), 0);
            continue;
        }
        // A malformed file makes Init throw and not return 1, so callers need a handler besides
        // the result check.
        try {
            reader.Init();
            // Reached only if Init returned. It records the failure without leaving the loop, so
            // the remaining files are still tried.
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

}  // namespace
