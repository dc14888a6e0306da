// The temperature-probe reader over the simulated boards: boards announced on the library's thread
// (board by board and interleaved), readings and their failure texts, bad board numbers, and no
// handler call once the reader is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/vendor/probes/SimulatedProbes.h"
#include "readers/devices/PHIDGETReader.h"

namespace {

using nlohmann::json;
using vorn::api::PHIDGETReader;
namespace probes = vorn::platform::probes;

constexpr std::chrono::seconds kBound{20};
constexpr std::int32_t kFirst = 370001;
constexpr std::int32_t kSecond = 370002;

// Board 1 reads 10.x, board 2 20.x: input k reads base + k, the board's own sensor base + 4.
json board(std::int32_t serial, double base, json members = json::object()) {
    json b = {{"serial", serial},
              {"device_id", 0x5B},
              {"version", serial == kFirst ? 200 : 210},
              {"temperatures", {base, base + 1, base + 2, base + 3, base + 4}}};
    b.update(members);
    return b;
}

class PHIDGETReaderTest : public ::testing::Test {
  protected:
    void TearDown() override {
        reader_.reset();
        probes::clearProbeFailures();
        probes::setInterleavedAttach(false);
        probes::useProfileProbes();
    }
    // A reader over `boards`, initialised. What it answers next must not depend on waiting for
    // the library's thread: the feature tree asks for the board count right after Init.
    PHIDGETReader& start(const json& boards, std::int32_t expectedInit = 0) {
        reader_.reset();
        probes::setSimulatedProbes(boards);
        reader_ = std::make_unique<PHIDGETReader>("PHIDGET", vorn::AppSettings{}, nullptr, nullptr);
        EXPECT_EQ(reader_->Init(), expectedInit);
        return *reader_;
    }
    std::string value(const std::string& feature, const std::string& group, std::int32_t expected = 0) {
        std::string out = "untouched";
        EXPECT_EQ(reader_->GetValue(json{{"feature", feature}, {"groupName", group}}, out), expected)
            << feature << " of " << group << ": " << out;
        return out;
    }

    std::unique_ptr<PHIDGETReader> reader_;
};

TEST_F(PHIDGETReaderTest, TwoBoardsAttachingOnTheLibraryThread) {
    // Board by board, and with the two boards' announcements interleaved: each board number reads
    // its own board's inputs either way.
    for (const bool interleaved : {false, true}) {
        SCOPED_TRACE(interleaved ? "interleaved" : "board by board");
        probes::setInterleavedAttach(interleaved);
        start(json::array({board(kFirst, 10.0, {{"voltage_inputs", 2}}), board(kSecond, 20.0)}));
        EXPECT_EQ(value("PHIDGET_COUNT", ""), "2");
        EXPECT_EQ(value("THERMAL_COUPLE_1", "Phidget-2"), "20.000000");
        EXPECT_EQ(value("THERMAL_COUPLE_1", "Phidget-1"), "10.000000");
        EXPECT_EQ(value("THERMAL_COUPLE_2", "Phidget-1"), "11.000000");
        EXPECT_EQ(value("THERMAL_COUPLE_3", "Phidget-2"), "22.000000");
        EXPECT_EQ(value("THERMAL_COUPLE_4", "Phidget-2"), "23.000000");
        EXPECT_EQ(value("AMBIENT_TEMP", "Phidget-1"), "14.000000");
        EXPECT_EQ(value("AMBIENT_TEMP", "Phidget-2"), "24.000000");
        EXPECT_EQ(value("VERSION", "Phidget-1"), "200");
        EXPECT_EQ(value("VERSION", "Phidget-2"), "210");
        EXPECT_EQ(value("PHIDGETID", ""), "0x5B");
    }
    std::string supported = "before";
    reader_->GetSupportedFeatures(supported);
    EXPECT_EQ(supported,
              R"({"THERMAL_COUPLE_1":1,"THERMAL_COUPLE_2":1,"THERMAL_COUPLE_3":1,"THERMAL_COUPLE_4":1})");
}

TEST_F(PHIDGETReaderTest, TemperatureTexts) {
    start(json::array({board(kFirst, 10.0), board(kSecond, 20.0)}));
    const struct {
        json celsius;
        const char* text;
    } cases[] = {
        {120.0, "120.000000"},         {0.0, "0.000000"},
        {36.6, "36.600000"},           {120.1, "Invalid Temperature"},
        {-0.5, "Invalid Temperature"}, {nullptr, "No Temperature"}};  // an open input: the library's error 51
    for (const auto& c : cases) {
        SCOPED_TRACE(c.celsius.dump());
        probes::setProbeTemperature(kSecond, 0,
                                    c.celsius.is_null() ? std::nullopt : std::optional<double>(c.celsius));
        EXPECT_EQ(value("THERMAL_COUPLE_1", "Phidget-2"), c.text);
    }
    EXPECT_EQ(value("THERMAL_COUPLE_1", "Phidget-1"), "10.000000");
}

TEST_F(PHIDGETReaderTest, LibraryFailuresLeaveTheOutputUntouched) {
    start(json::array({board(kFirst, 10.0)}));
    for (const char* call :
         {"Phidget_setChannel", "Phidget_openWaitForAttachment", "PhidgetTemperatureSensor_getTemperature"}) {
        SCOPED_TRACE(call);
        probes::failProbeCall(call, 5);
        EXPECT_EQ(value("THERMAL_COUPLE_1", "Phidget-1", 1), "untouched");
        if (std::string(call) == "Phidget_openWaitForAttachment") {
            EXPECT_EQ(value("VERSION", "Phidget-1", 1), "untouched");
        }
        probes::failProbeCall(call, 0);
    }
    probes::failProbeCall("Phidget_getDeviceVersion", 5);
    EXPECT_EQ(value("VERSION", "Phidget-1", 1), "untouched");
    probes::clearProbeFailures();

    // A detached board's open channels fail at once until it is back; attaching again adds no board.
    probes::setProbeAttached(kFirst, false);
    EXPECT_EQ(value("THERMAL_COUPLE_1", "Phidget-1", 1), "untouched");
    probes::setProbeAttached(kFirst, true);
    ASSERT_TRUE(probes::waitForProbeAnnouncements(kBound));
    EXPECT_EQ(value("THERMAL_COUPLE_1", "Phidget-1"), "10.000000");
    EXPECT_EQ(value("THERMAL_COUPLE_2", "Phidget-1"), "11.000000");
    EXPECT_EQ(value("PHIDGET_COUNT", ""), "1");

    // Handles that fail to close are still deleted, and the failure only traced.
    probes::failProbeCall("Phidget_close", 5);
    reader_.reset();
}

TEST_F(PHIDGETReaderTest, TheIdentifierIsTriedOnce) {
    start(json::array({board(kFirst, 10.0)}));
    probes::failProbeCall("Phidget_getDeviceID", 5);
    EXPECT_EQ(value("PHIDGETID", "", 1), "untouched");
    probes::clearProbeFailures();
    const auto calls = probes::probeCallCount();
    EXPECT_EQ(value("PHIDGETID", ""), "0xFFFFFFFF");
    EXPECT_EQ(probes::probeCallCount(), calls);
}

TEST_F(PHIDGETReaderTest, WithoutATemperatureChannelTheReaderIsNotAvailable) {
    start(json::array(), 1);
    EXPECT_EQ(value("PHIDGET_COUNT", ""), "0");
    // Only channels of another class: the handler hears them, and none of them gets a handle.
    const auto before = probes::probeAttachCallCount();
    start(json::array({board(kFirst, 10.0, {{"temperatures", json::array()}, {"voltage_inputs", 3}})}), 1);
    EXPECT_EQ(value("PHIDGET_COUNT", ""), "0");
    ASSERT_TRUE(probes::waitForProbeAnnouncements(kBound));
    EXPECT_EQ(value("PHIDGET_COUNT", ""), "0");
    EXPECT_EQ(probes::probeAttachCallCount() - before, 3u);
    probes::failProbeCall("PhidgetManager_open", 5);
    start(json::array({board(kFirst, 10.0)}), 1);
}

TEST_F(PHIDGETReaderTest, BadBoardNumbersTouchNoBoard) {
    start(json::array({board(kFirst, 10.0), board(kSecond, 20.0)}));
    const auto calls = probes::probeCallCount();
    for (const json& request :
         {json{{"feature", "THERMAL_COUPLE_1"}, {"groupName", "Phidget-0"}},
          json{{"feature", "THERMAL_COUPLE_1"}, {"groupName", "Phidget-3"}},
          json{{"feature", "AMBIENT_TEMP"}, {"groupName", "Phidget--1"}},
          json{{"feature", "VERSION"}, {"groupName", "Phidget-99999999999"}},
          json{{"feature", "THERMAL_COUPLE_2"}, {"groupName", "Phidget-"}},
          json{{"feature", "THERMAL_COUPLE_2"}, {"groupName", "Phidget-1x"}},
          json{{"feature", "THERMAL_COUPLE_2"}, {"groupName", "Phid"}},
          json{{"feature", "THERMAL_COUPLE_2"}, {"groupName", "Battery-1"}},
          json{{"feature", "THERMAL_COUPLE_2"}, {"groupName", 1}}, json{{"feature", "THERMAL_COUPLE_2"}},
          json{{"feature", "NO_SUCH"}, {"groupName", "Phidget-1"}}}) {
        std::string out;
        EXPECT_EQ(reader_->GetValue(request, out), 1) << request.dump();
        EXPECT_EQ(out, "Invalid") << request.dump();
    }
    EXPECT_EQ(probes::probeCallCount(), calls);

    // A board with fewer inputs has no channel beyond them.
    start(json::array({board(kFirst, 10.0, {{"temperatures", {10.0, 11.0}}})}));
    EXPECT_EQ(value("THERMAL_COUPLE_2", "Phidget-1"), "11.000000");
    EXPECT_EQ(value("THERMAL_COUPLE_3", "Phidget-1", 1), "Invalid");
    EXPECT_EQ(value("AMBIENT_TEMP", "Phidget-1", 1), "Invalid");
}

TEST_F(PHIDGETReaderTest, NoHandlerCallAfterTheReaderIsGone) {
    // Once after a successful Init, once after a failed one (the manager is open either way).
    for (const json& boards : {json::array({board(kFirst, 10.0)}), json::array()}) {
        SCOPED_TRACE(boards.dump());
        start(boards, boards.empty() ? 1 : 0);
        reader_.reset();
        const auto calls = probes::probeAttachCallCount();
        probes::setSimulatedProbes(json::array({board(kFirst, 10.0), board(kSecond, 20.0)}));
        ASSERT_TRUE(probes::waitForProbeAnnouncements(kBound));
        EXPECT_EQ(probes::probeAttachCallCount(), calls);
    }
}

TEST_F(PHIDGETReaderTest, SelectedValuesOfTheSecondBoard) {
    auto& reader = start(json::array({board(kFirst, 10.0), board(kSecond, 20.0)}));
    reader.SetUIDstoFeatures(json{{"UIDs",
                                   {{"7", {{"feature", "THERMAL_COUPLE_1"}, {"groupName", "Phidget-2"}}},
                                    {"8", {{"feature", "AMBIENT_TEMP"}, {"groupName", "Phidget-1"}}},
                                    {"9", {{"feature", "AMBIENT_TEMP"}, {"groupName", "Phidget-0"}}}}},
                                  {"Selection", {{7, true}, {8, true}, {9, true}}}});
    std::map<std::int32_t, std::string> values;
    reader.GetFeatureValues(values);
    EXPECT_EQ(values,
              (std::map<std::int32_t, std::string>{{7, "20.000000"}, {8, "14.000000"}, {9, "Invalid"}}));
}

}  // namespace
