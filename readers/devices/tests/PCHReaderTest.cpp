// The chipset reader: its register file, and its features on a simulated chipset in this process.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app/PlatformVariants.h"
#include "platform/machine/Machine.h"
#include "platform/machine/MachineProfile.h"
#include "readers/devices/PCHReader.h"
#include "telemetry/common/TelemetryHardware.h"
#include "telemetry/pchthermal/PCHThermalInternal.h"
#include "testing/DriverHost.h"
#include "testing/SimulatedMachineHardware.h"
#include "testing/TempFolder.h"

namespace {

using vorn::AppSettings;
using vorn::api::PCHReader;
using vorn::api::RegisterList;
using Registers = std::vector<std::pair<std::string, std::uint32_t>>;

// The platform blocks in the test files have to carry exactly this name to be picked.
constexpr const char* kPlatform = "Pellor S Quorl Processor";

// Walks the linked list from its head and copies names and values, so the result can be compared
// as a whole and keeps the list's order.
Registers listOf(const RegisterList& list) {
    Registers registers;
    for (const KeyValueNode* node = list.head(); node != nullptr; node = node->next)
        registers.emplace_back(node->name, node->value);
    return registers;
}

class RegisterFileTest : public ::testing::Test {
  protected:
    // Goes through a real file because the loader takes a path; an empty optional and an exception
    // both reach the test unchanged.
    std::optional<RegisterList> load(const std::string& content) {
        return RegisterList::load(folder.write("PCHThermal_KeyValue.json", content), kPlatform);
    }
    vorn::test::TempFolder folder;
};

TEST_F(RegisterFileTest, BlocksOfThePlatformContributeLastReadFirst) {
    // Each register read goes to the front of the list, so the expected lists run backwards. JSON
    // objects are walked in key order, so "B" written before "A" is still read after it and ends
    // up first. A block whose name is absent or not text shares the fate of the block before it.
    // Values are hexadecimal with or without 0x: "60" is 96, and "10 trailing" is 16 because
    // reading stops at the first character that is no digit.
    const struct {
        const char* name;
        const char* file;
        Registers list;  // in list order
    } cases[] = {
        {"empty platforms", R"({"Platforms":[]})", {}},
        {"no block of the platform", R"({"Platforms":[{"PlatformName":"Other","Registers":{"A":"1"}}]})", {}},
        {"a block without a name follows the platform's",
         R"({"Platforms":[{"PlatformName":"Pellor S Quorl Processor","Registers":{"A":"0x60"}},
                          {"Registers":{"B":"60"}}]})",
         {{"B", 96}, {"A", 96}}},
        {"a block without a name follows another platform's",
         R"({"Platforms":[{"PlatformName":"Pellor S Quorl Processor","Registers":{"A":"1"}},
                          {"PlatformName":"Other","Registers":{"B":"2"}},{"Registers":{"C":"3"}}]})",
         {{"A", 1}}},
        {"two blocks of the platform",
         R"({"Platforms":[{"PlatformName":"Pellor S Quorl Processor","Registers":{"A":"1"}},
                          {"PlatformName":"Pellor S Quorl Processor","Registers":{"B":"2"}}]})",
         {{"B", 2}, {"A", 1}}},
        {"registers in key order",
         R"({"Platforms":[{"PlatformName":"Pellor S Quorl Processor","Registers":{"B":"1","A":"2"}}]})",
         {{"B", 1}, {"A", 2}}},
        {"value forms",
         R"({"Platforms":[{"PlatformName":"Pellor S Quorl Processor",
             "Registers":{"A":"  0x1F","B":"ffffffff","C":"10 trailing","D":"0X0"}}]})",
         {{"D", 0}, {"C", 16}, {"B", 0xFFFFFFFF}, {"A", 31}}},
        {"blocks and registers of other shapes are passed over",
         R"({"Platforms":[5,{"PlatformName":"Pellor S Quorl Processor","Registers":[1]},
                          {"PlatformName":7,"Registers":{"A":"1"}}]})",
         {{"A", 1}}},
        {"a name of 63 characters",
         R"({"Platforms":[{"PlatformName":"Pellor S Quorl Processor","Registers":{")"
         "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJK"
         R"(":"1"}}]})",
         {{"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJK", 1}}},
    };
    for (const auto& c : cases) {
        const auto list = load(c.file);
        ASSERT_TRUE(list.has_value()) << c.name;
        EXPECT_EQ(listOf(*list), c.list) << c.name;
        // A file without registers for the platform still gives a list, one with a null head; no
        // list at all is kept for a missing file.
        EXPECT_EQ(list->head() == nullptr, c.list.empty()) << c.name;
    }
}

TEST_F(RegisterFileTest, MalformedFilesRaise) {
    // The limits meet the accepted cases above: 63 characters pass and 64 do not, 0xFFFFFFFF
    // passes and 0x100000000 does not. The text "60" is a value, the number 60 is an error. A
    // minus sign has to be refused by the loader itself, since std::stoul would take "-1" and wrap
    // it.
    const struct {
        const char* name;
        const char* file;
        const char* message;  // part of the error's text
    } cases[] = {
        {"not JSON", "{", "parse error"},
        {"null document", "null", "Json object is null"},
        {"no Platforms", R"({"Blocks":[]})", "Platforms key does not exist"},
        {"not an object", "[1]", "Platforms key does not exist"},
        {"Platforms not an array", R"({"Platforms":{}})", "Platforms key value is not in required format"},
        {"a number value",
         R"({"Platforms":[{"PlatformName":"Pellor S Quorl Processor","Registers":{"A":60}}]})", "not text"},
        {"no digits", R"({"Platforms":[{"PlatformName":"Pellor S Quorl Processor","Registers":{"A":"zz"}}]})",
         "invalid stoul argument"},
        {"a sign", R"({"Platforms":[{"PlatformName":"Pellor S Quorl Processor","Registers":{"A":"-1"}}]})",
         "invalid stoul argument"},
        {"beyond 32 bits",
         R"({"Platforms":[{"PlatformName":"Pellor S Quorl Processor","Registers":{"A":"0x100000000"}}]})",
         "out of range"},
        {"a name of 64 characters",
         R"({"Platforms":[{"PlatformName":"Pellor S Quorl Processor","Registers":{")"
         "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKL"
         R"(":"1"}}]})",
         "too long"},
    };
    for (const auto& c : cases) {
        // Written out instead of EXPECT_THROW because the message is checked too. Only
        // std::runtime_error is caught: the JSON library's parse error and the exceptions of
        // std::stoul are of other types, so the loader has to turn them into this one.
        try {
            load(c.file);
            // Records the failure and goes on, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
    // A value of another platform is not read, so it cannot break the file.
    EXPECT_TRUE(load(R"({"Platforms":[{"PlatformName":"Other","Registers":{"A":60}}]})").has_value());
}

TEST_F(RegisterFileTest, AMissingFileIsNoList) {
    // An absent file is an ordinary outcome and gives an empty optional, whereas a malformed one
    // raises.
    EXPECT_FALSE(RegisterList::load(folder.path() / "absent.json", kPlatform).has_value());
}

TEST(ShippedRegisterFile, EveryPlatformHasItsChipsetRegisters) {
    const std::string file = VORN_BIN_DIR "/PCHThermal_KeyValue.json";
    for (const auto& variant : vorn::PlatformVariants) {
        const auto list = RegisterList::load(file, std::string(variant.displayName));
        ASSERT_TRUE(list.has_value());
        Registers registers = listOf(*list);
        // The count and the check of each name below work together: as long as no name repeats,
        // the right number of known names means that none is missing.
        ASSERT_EQ(registers.size(), pchthermal::kRegisterKeyCount) << variant.displayName;
        for (const auto& [name, value] : registers) {
            bool known = false;
            for (const auto& key : pchthermal::kRegisterKeys) known = known || name == key.key;
            EXPECT_TRUE(known) << variant.displayName << ": " << name;
        }
    }
}

TEST(ChipsetTexts, ThrottlePoints) {
    // In the first two rows a single level is -1, yet all three texts turn to "Invalid", also
    // those of the levels that hold a number.
    const struct {
        ThrottleLevels levels;
        const char* texts[3];
    } cases[] = {
        {{1, 90, 95, -1}, {"Invalid", "Invalid", "Invalid"}},
        {{1, -1, 95, 100}, {"Invalid", "Invalid", "Invalid"}},
        {{0, 90, 95, 100}, {"90", "95", "100"}},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < 3; ++i) {
            std::string out;
            // The status is 0 even when the text is "Invalid", so a caller can tell the two apart
            // only by the text.
            EXPECT_EQ(PCHReader::throttlePointText(c.levels, i, out), 0);
            EXPECT_EQ(out, c.texts[i]);
        }
    }
}

TEST(ChipsetTexts, ThrottlingLevels) {
    // Numbers outside 0 to 3, on either side, read as no throttling and not as an error.
    const std::pair<int, const char*> cases[] = {{0, "No Throttling"},     {1, "First Throttling"},
                                                 {2, "Second Throttling"}, {3, "Third Throttling"},
                                                 {5, "No Throttling"},     {-1, "No Throttling"}};
    for (const auto& [level, text] : cases) EXPECT_EQ(PCHReader::throttlingLevelText(level), text) << level;
}

// The chipset library bound to a simulated machine of the default profile (with changes) on a
// clock the test moves.
class PCHReaderTest : public ::testing::Test {
  protected:
    // Builds everything a test needs but leaves Init to the test, which may expect it to fail. It
    // can be called again within a test to change to another machine.
    void start(const nlohmann::json& changes = nullptr, std::int32_t family = 2) {
        auto document = vorn::test::profileDocument("pellor-s", changes);
        // Set after the changes are merged, so a load given in changes has no effect.
        document["load"] = 0.5;
        machine = std::make_unique<vorn::platform::Machine>(
            vorn::platform::MachineProfile::fromJson(document, "pellor-s"), clock);
        hardware = std::make_unique<vorn::test::SimulatedMachineHardware>(*machine, clock);
        // The library's state outlives a single reader, so it is reset before the new hardware is
        // bound; otherwise a second start could still meet what was found on the machine before.
        pchthermal::ResetLibraryForTesting();
        telemetry::BindHardware(hardware.get());
        AppSettings settings;
        settings.platformFamily = family;
        settings.platformDisplayName = kPlatform;
        reader = std::make_unique<PCHReader>("PCH", settings, nullptr, nullptr,
                                             VORN_BIN_DIR "/PCHThermal_KeyValue.json");
    }
    void TearDown() override {
        // The library holds a plain pointer to hardware owned by the fixture. It is cleared here
        // because TearDown runs before the members are destroyed, and the pointer would otherwise
        // dangle into the next test.
        telemetry::BindHardware(nullptr);
        pchthermal::ResetLibraryForTesting();
    }
    // Returns status and text as a pair, so one comparison checks both.
    std::pair<std::int32_t, std::string> read(const char* feature) {
        std::string out;
        const std::int32_t status = reader->GetValue({{"feature", feature}}, out);
        return {status, out};
    }

    // The clock counts nanoseconds and starts at 10 seconds. Members are destroyed in reverse
    // order: the reader first, then the hardware, the machine it was built on, and the clock at
    // the end.
    std::shared_ptr<vorn::platform::ManualClock> clock =
        std::make_shared<vorn::platform::ManualClock>(10'000'000'000);
    std::unique_ptr<vorn::platform::Machine> machine;
    std::unique_ptr<vorn::test::SimulatedMachineHardware> hardware;
    std::unique_ptr<PCHReader> reader;
};

TEST_F(PCHReaderTest, SupportedFeaturesFollowTheChipsetType) {
    // A null feature text stands for the same features as type 7. The type 9 chipset lacks the
    // three throttle points and the cross throttle status.
    const struct {
        const char* device;
        std::int32_t type;
        const char* features;
    } cases[] = {
        {"0x7A06", 9, R"({"$MAX_DTS":1,"$MIN_DTS":1,"$PCH_POWER":1})"},
        {"0x4D90", 7,
         R"({"$CROSS_THRTL_STATUS":1,"$FIRST_THRTL_POINT":1,"$MAX_DTS":1,"$MIN_DTS":1,"$PCH_POWER":1,)"
         R"("$SECOND_THRTL_POINT":1,"$THIRD_THRTL_POINT":1})"},
        {"0xA085", 6, nullptr},
        {"0x3485", 4, nullptr},
        {"0x7A85", 8, nullptr},
    };
    // Filled by the 0x4D90 row, which therefore has to stay ahead of the rows with a null text.
    std::string typeSeven;
    for (const auto& c : cases) {
        // (The older chipsets, with a thermal device, are read through the driver.)
        start({{"pci", {{"0:31.0", {{"device", c.device}}}}}});
        ASSERT_EQ(reader->Init(), 0) << c.device;
        EXPECT_EQ(reader->chipsetType(), c.type) << c.device;
        std::string features;
        reader->GetSupportedFeatures(features);
        // Kept before the comparison; the type 7 row itself is still checked against its own
        // literal.
        if (c.type == 7) typeSeven = features;
        EXPECT_EQ(features, c.features ? c.features : typeSeven) << c.device;
        EXPECT_EQ(read("PCHID").second, std::string(c.device).replace(0, 2, "0x")) << c.device;
    }
}

TEST_F(PCHReaderTest, TemperaturesAreSignedDegrees) {
    // The reading is a nine-bit two's complement number: 0x1FB is 507, and 507 - 512 = -5. 0x3C
    // has the sign bit clear and is simply 60.
    start({{"mmio", {{"pwrm", {{"registers", {{"0x1500", "0x1FB"}, {"0x1504", "0x3C"}}}}}}}});
    ASSERT_EQ(reader->Init(), 0);
    EXPECT_EQ(read("MIN_DTS"), std::make_pair(0, std::string("-5")));
    EXPECT_EQ(read("MAX_DTS"), std::make_pair(0, std::string("60")));
    // Families 0 to 3 read the sensor with an algorithm the library does not serve for it.
    EXPECT_EQ(reader->algorithm(), 3);
    EXPECT_EQ(read("PCH_DTS"), std::make_pair(1, std::string("Invalid")));
}

TEST_F(PCHReaderTest, PowerAnswersTheLastComputedValueBetweenReadings) {
    start();
    ASSERT_EQ(reader->Init(), 0);
    std::string features;
    reader->GetSupportedFeatures(features);  // the first reading: the baseline
    EXPECT_EQ(read("PCH_POWER"), std::make_pair(0, std::string("0.000000")));  // nothing computed yet
    // One second of simulated time in steps of 10 ms, with the machine asked for its power after
    // each. That is far beyond the 2 ms within which the last value is repeated.
    for (int i = 0; i < 100; ++i) {
        clock->advanceNs(10'000'000);
        machine->power();
    }
    const auto [status, text] = read("PCH_POWER");
    EXPECT_EQ(status, 0);
    // Only the sign is checked, since the exact figure depends on the simulated machine's power
    // model.
    EXPECT_GT(std::stod(text), 0.0);
    EXPECT_EQ(read("PCH_POWER"), std::make_pair(0, text));  // within 2 ms: the same power, not 0
}

TEST_F(PCHReaderTest, InitNeedsTheRegisterFileAndAChipset) {
    start({{"pci", {{"0:31.0", nullptr}}}});
    EXPECT_EQ(reader->Init(), 1);  // no chipset answers

    // Puts a chipset back, so the two failures below can come only from the register file.
    start();
    vorn::test::TempFolder folder;
    AppSettings settings;
    settings.platformDisplayName = kPlatform;
    PCHReader missing("PCH", settings, nullptr, nullptr, folder.path() / "absent.json");
    // The two file problems surface differently: a missing file makes Init return 1, a malformed
    // one lets the exception through, so a caller has to be ready for both.
    EXPECT_EQ(missing.Init(), 1);
    PCHReader malformed("PCH", settings, nullptr, nullptr, folder.write("bad.json", R"({"Platforms":3})"));
    EXPECT_THROW(malformed.Init(), std::runtime_error);
}

TEST_F(PCHReaderTest, BadRequestsReachNoRegister) {
    start();
    ASSERT_EQ(reader->Init(), 0);
    // Taken after Init, whose own requests to the hardware must not be counted against the bad
    // ones.
    const auto before = hardware->requests();
    for (const nlohmann::json& request :
         {nlohmann::json::object(), nlohmann::json{{"feature", "PCH"}}, nlohmann::json{{"feature", 1}}}) {
        std::string out;
        // No feature, an unknown name that merely begins like real ones, and a number in place of
        // text all end in status 1 and "Invalid", without an exception.
        EXPECT_EQ(reader->GetValue(request, out), 1) << request.dump();
        EXPECT_EQ(out, "Invalid");
    }
    // An unchanged count shows that the requests were turned down before the hardware was asked
    // for anything.
    EXPECT_EQ(hardware->requests(), before);
    EXPECT_EQ(read("MAX_DTS").first, 0);  // still usable
}

}  // namespace
