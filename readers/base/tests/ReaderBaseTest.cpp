// The reader base: value formatting, feature routing, the UID table and the selection, and
// polls racing selection changes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>

#include "readers/base/ReaderBase.h"

namespace vorn::api {
namespace {

TEST(ReaderFormattingTest, TextsOfTheFormattingFunctions) {
    struct Case {
        std::string actual;
        std::string expected;
    };
    const Case cases[] = {
        {ReaderBase::toHexString(255), "0xFF"},
        {ReaderBase::toHexString(-1), "0xFFFFFFFF"},
        {ReaderBase::toHexString(0), "0x0"},
        {ReaderBase::toHexStringUnsigned(0), "0x0"},
        {ReaderBase::toHexStringUnsigned(0xB0671), "0xB0671"},
        {ReaderBase::formatFixed(0.0, 3, " W"), "0 W"},
        {ReaderBase::formatFixed(-0.0, 3, " W"), "0 W"},
        {ReaderBase::formatFixed(1.5, 2, ""), "1.50"},
        {ReaderBase::formatFixed(2.345, 1, " C"), "2.3 C"},
        {ReaderBase::formatDoubleWithUnit(2.5, " V", -1), "2.5 V"},
        {ReaderBase::formatDoubleWithUnit(2.5, " V", 3), "2.500 V"},
        {ReaderBase::formatDoubleWithUnit(1234567.0, "", -1), "1.23457e+06"},
        {ReaderBase::formatIntWithUnit(42, " %", 1), "42 %"},
        {ReaderBase::formatIntWithUnit(-7, " C", -1), "-7 C"},
        {ReaderBase::subString("CPU12", 3, -1), "12"},
        {ReaderBase::subString("CPU12", 0, 3), "CPU"},
        {ReaderBase::subString("CP", 3, -1), ""},
    };
    // EXPECT lets the loop go on after a mismatch, so one run shows all the rows that differ.
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// A reader with a few value functions of its own; counts the calls of each.
class TestReader : public ReaderBase {
  public:
    // The null access and topology keep these tests off the hardware: they exercise the routing,
    // the table and the selection of the base class alone.
    TestReader() : ReaderBase("Test", AppSettings{}, nullptr, nullptr) {}

    // ECHO answers the request's own uid as JSON text, so a test can tell from the text which
    // request was served: uid 7 gives "7", a request without a uid gives "-1". THROWS stands for a
    // value function that fails by exception.
    std::int32_t Init() override {
        registerFeature("ECHO", [this](nlohmann::json request, std::string& out) {
            // The count goes up before the hook runs, so a hook that compares `calls` with 2 acts
            // while the second value is still being read.
            ++calls;
            out = request.value("uid", nlohmann::json(-1)).dump();
            // An empty std::function throws when called, and most tests set no hook.
            if (afterEcho) afterEcho();
            return kSuccess;
        });
        registerFeature("THROWS", [](nlohmann::json, std::string&) -> std::int32_t {
            throw std::runtime_error("broken");
        });
        registerFeature("CORE_ACTIVE_FREQ", [](nlohmann::json request, std::string& out) {
            // "CORE_ACTIVE_FREQ_" has 17 characters, so the text from position 17 on is the index:
            // "CORE_ACTIVE_FREQ_4" gives "4".
            out = subString(request.value("feature", std::string()), 17, -1);
            return kSuccess;
        });
        return 0;
    }

    std::atomic<int> calls{0};
    std::function<void()> afterEcho;  // runs after each ECHO value, on the caller's thread

  protected:
    // The function is registered under the bare name, so an indexed name has to be reduced to it
    // before the lookup; any other name passes through unchanged.
    std::string baseFeatureName(const std::string& feature) const override {
        return feature.find("CORE_ACTIVE_FREQ") != std::string::npos ? "CORE_ACTIVE_FREQ" : feature;
    }
};

nlohmann::json leaf(int uid, const char* feature = "ECHO") {
    return {{"reader", "Test"}, {"feature", feature}, {"uid", uid}, {"type", "text"}, {"unit", ""}};
}

// Builds the argument of SetUIDstoFeatures: a table entry for each UID given, keyed by its decimal
// text, and a [uid, flag] pair that says whether it starts selected. A UID marked false is thus
// known but not polled.
nlohmann::json uidsAndSelection(const std::vector<std::pair<int, bool>>& marks) {
    nlohmann::json uids = nlohmann::json::object();
    nlohmann::json selection = nlohmann::json::array();
    for (const auto& [uid, flag] : marks) {
        uids[std::to_string(uid)] = leaf(uid);
        selection.push_back({uid, flag});
    }
    return {{"UIDs", uids}, {"Selection", selection}};
}

class ReaderBaseTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so the selection, the call count and `values`
    // start fresh. A failed ASSERT here keeps the test body from running.
    void SetUp() override { ASSERT_EQ(reader.Init(), 0); }
    TestReader reader;
    std::map<std::int32_t, std::string> values;
};

TEST_F(ReaderBaseTest, RequestsRouteToTheirValueFunction) {
    std::string out;
    EXPECT_EQ(reader.GetValue(leaf(3), out), 0);
    EXPECT_EQ(out, "3");
    EXPECT_EQ(reader.GetValue({{"feature", "CORE_ACTIVE_FREQ_4"}}, out), 0);
    EXPECT_EQ(out, "4") << "an indexed name reaches its base name's function";
}

// Whatever is wrong with the request, the answer is the same: result 1 and the text "Invalid" in
// place of what the output held. An exception from a value function must end there too and not
// reach the caller.
TEST_F(ReaderBaseTest, BadRequestsAnswerInvalidWithoutGrowingTheMap) {
    const nlohmann::json requests[] = {
        nlohmann::json(),                // null
        nlohmann::json::array({1, 2}),   // not an object
        nlohmann::json("ECHO"),          // text
        {{"uid", 1}},                    // no feature
        {{"feature", 7}},                // feature not text
        {{"feature", "NOT_A_FEATURE"}},  // unknown
        {{"feature", "THROWS"}},         // value function throws
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request.dump());
        std::string out = "before";
        EXPECT_EQ(reader.GetValue(request, out), 1);
        EXPECT_EQ(out, "Invalid");
    }
    // Asking for the unknown name a second time shows that the first lookup did not insert an
    // entry for it. The zero call count shows that the bare text "ECHO" was not taken for a
    // feature name.
    std::string out;
    EXPECT_EQ(reader.GetValue({{"feature", "NOT_A_FEATURE"}}, out), 1) << "still unknown: nothing was added";
    EXPECT_EQ(reader.calls, 0);
}

TEST_F(ReaderBaseTest, SelectionFromSetUIDstoFeaturesAndItsUpdates) {
    reader.SetUIDstoFeatures(uidsAndSelection({{7, true}, {8, false}}));
    reader.GetFeatureValues(values);
    EXPECT_EQ(values, (std::map<std::int32_t, std::string>{{7, "7"}})) << "selected without an update call";

    reader.UpdateComponentFeatureSet(8, true);
    reader.GetFeatureValues(values);
    EXPECT_EQ(values, (std::map<std::int32_t, std::string>{{7, "7"}, {8, "8"}}));

    // The poll writes the selected UIDs alone and does not clear the map, so the marker text
    // survives exactly because UID 7 is no longer read.
    values[7] = "last";
    reader.UpdateComponentFeatureSet(7, false);
    reader.GetFeatureValues(values);
    EXPECT_EQ(values[7], "last") << "a deselected UID keeps its last text";

    reader.SetUIDstoFeatures(uidsAndSelection({{8, false}, {9, true}}));
    values.clear();
    reader.GetFeatureValues(values);
    EXPECT_EQ(values, (std::map<std::int32_t, std::string>{{9, "9"}})) << "a new selection replaces the old";

    reader.UpdateComponentFeatureSet(10, true);
    reader.GetFeatureValues(values);
    EXPECT_EQ(values[10], "Invalid") << "a UID without a table entry answers the failure word";
}

// The poll's stop ends it between two values: the value under way is written, the later ones keep
// their last text; a poll whose stop was requested before it began reads nothing.
TEST_F(ReaderBaseTest, APollEndsBetweenTwoValuesOnceItsStopIsRequested) {
    reader.SetUIDstoFeatures(uidsAndSelection({{1, true}, {2, true}, {3, true}, {4, true}}));
    values = {{3, "last"}};
    std::stop_source source;
    {
        const PollStopScope scope(source.get_token());
        // The stop is requested from inside the second value. That value still gets written, UID 3
        // keeps "last", and UID 4 gets no entry at all, which also shows that the poll runs in
        // ascending UID order.
        reader.afterEcho = [&] {
            if (reader.calls == 2) source.request_stop();
        };
        reader.GetFeatureValues(values);
        EXPECT_EQ(values, (std::map<std::int32_t, std::string>{{1, "1"}, {2, "2"}, {3, "last"}}));
        EXPECT_EQ(reader.calls, 2);
        reader.GetFeatureValues(values);
        EXPECT_EQ(reader.calls, 2) << "a stopped poll reads nothing";
    }
    // The source stays stopped, but the thread no longer looks at it once the scope has ended, so
    // the next poll runs through to UID 4.
    EXPECT_FALSE(pollStopRequested()) << "the scope ended with the thread's stop as it was";
    reader.GetFeatureValues(values);
    EXPECT_EQ(values[4], "4");
}

TEST_F(ReaderBaseTest, MalformedOrServerArgumentsNeverThrow) {
    const nlohmann::json server = {{"0", {{"0", {{"CORE_FREQ", {{"key", 12}}}}}}}};
    const nlohmann::json arguments[] = {
        nlohmann::json(),
        nlohmann::json::array(),
        {{"UIDs", 5}},
        {{"UIDs", nlohmann::json::object()}, {"Selection", "all"}},
        {{"UIDs", nlohmann::json::object()}, {"Selection", {{1}, {"x", true}, {2, "yes"}, {1e12, true}}}},
        server,
    };
    for (const auto& argument : arguments) {
        SCOPED_TRACE(argument.dump());
        // UID 1 is selected first so that there is something to reset: had the selection survived
        // the malformed argument, the poll would answer "Invalid" for UID 1 and the map would not
        // be empty.
        reader.UpdateComponentFeatureSet(1, true);
        EXPECT_NO_THROW(reader.SetUIDstoFeatures(argument));
        values.clear();
        reader.GetFeatureValues(values);
        EXPECT_TRUE(values.empty()) << "the selection was reset to empty";
    }
}

// Exposes the key table the server trees leave.
class KeyTableReader : public TestReader {
  public:
    using TestReader::keyTable;
    using TestReader::uidTable;
};

// An argument without "UIDs" becomes the key table and empties the UID table; one with "UIDs" does
// the reverse. The two calls check both directions, so neither table can outlive a change of the
// argument's kind.
TEST(ReaderBaseKeyTableTest, TheServerTreeIsKeptWholeAsTheKeyTable) {
    KeyTableReader reader;
    const nlohmann::json server = {{"1", {{"3", {{"0", {{"CORE_FREQ", {{"key", 12}}}}}}}}}};
    reader.SetUIDstoFeatures(server);
    EXPECT_EQ(reader.keyTable(), server);
    EXPECT_EQ(reader.uidTable(), nlohmann::json::object());
    reader.SetUIDstoFeatures(uidsAndSelection({{1, true}}));
    EXPECT_EQ(reader.keyTable(), nlohmann::json::object());
    EXPECT_EQ(reader.uidTable()["1"]["uid"], 1);
}

TEST_F(ReaderBaseTest, PollsRacingSelectionChangesLoseNothing) {
    // The command thread flips the selection while the polling thread polls; every poll must see
    // a whole selection: the UIDs that are always selected are always answered.
    reader.SetUIDstoFeatures(uidsAndSelection({{1, true}, {2, true}}));
    std::atomic<bool> stop{false};
    std::thread commands([&] {
        for (int round = 0; round < 2000; ++round) {
            reader.SetUIDstoFeatures(uidsAndSelection({{1, true}, {2, true}, {3, round % 2 == 0}}));
            // The two updates walk UIDs 4 to 53, 25 apart, so they switch different UIDs on and
            // off and leave 1 and 2 alone.
            reader.UpdateComponentFeatureSet(4 + round % 50, true);
            reader.UpdateComponentFeatureSet(4 + (round + 25) % 50, false);
        }
        stop = true;
    });
    int polls = 0;
    // The lower bound of ten polls keeps the test meaningful when the command thread finishes
    // before polling gets going.
    while (!stop || polls < 10) {
        std::map<std::int32_t, std::string> poll;
        reader.GetFeatureValues(poll);
        // operator[] adds an empty text for a missing UID, so a poll that lost UID 1 fails this
        // comparison as well.
        ASSERT_EQ(poll[1], "1");
        ASSERT_EQ(poll[2], "2");
        ++polls;
    }
    commands.join();
    EXPECT_GT(reader.calls, 0);
}

}  // namespace
}  // namespace vorn::api
