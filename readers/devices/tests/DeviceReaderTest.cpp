// The device reader frame on a reader of the test's own: selection, the polling walk, the
// capability text and the number parsing the readers share.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "readers/devices/DeviceReader.h"

namespace {

using vorn::AppSettings;
using vorn::api::DeviceReader;

// "COUNT" answers how often it was read; "FAIL" answers "Invalid" with 1; "THROW" raises; "ONE"
// and "TWO" share a getter that tells them apart by name.
class FrameReader : public DeviceReader {
  public:
    // Both pointers are null because the getters registered below use no hardware, so the frame is
    // tested by itself.
    FrameReader() : DeviceReader("Frame", AppSettings{}, nullptr, nullptr) {}
    std::int32_t Init() override {
        // The increment comes before the text is made, so the first read answers "1" and a polled
        // text shows how many reads came before it.
        registerFeature("COUNT", [this](nlohmann::json, std::string& out) {
            out = std::to_string(++reads);
            return kSuccess;
        });
        registerFeature("FAIL", [](nlohmann::json, std::string& out) {
            out = kInvalid;
            return kFailure;
        });
        // The return type is spelled out because a lambda that just throws would be deduced as
        // returning void, which does not fit a getter that returns a status.
        registerFeature("THROW", [](nlohmann::json, std::string&) -> std::int32_t {
            throw std::runtime_error("broken getter");
        });
        // A getter receives the whole request, so one function can serve several names by looking
        // at "feature".
        for (const char* name : {"ONE", "TWO"}) {
            registerFeature(name, [](nlohmann::json request, std::string& out) {
                out = request.at("feature") == "ONE" ? "1" : "2";
                return kSuccess;
            });
        }
        return kSuccess;
    }
    // Tests compare this with the polled text to tell a fresh read from a text that was merely
    // kept.
    int reads = 0;
};

nlohmann::json entry(const char* feature) {
    return {{"feature", feature}};
}

class DeviceReaderTest : public ::testing::Test {
  protected:
    void SetUp() override { reader.Init(); }
    // The same map goes into each poll and is not cleared here, so texts from an earlier poll stay
    // visible unless the reader overwrites them. The caller gets a copy.
    std::map<std::int32_t, std::string> poll() {
        reader.GetFeatureValues(values);
        return values;
    }
    FrameReader reader;
    std::map<std::int32_t, std::string> values;
};

// The map starts with an old text for uid 7, which has an entry but is not selected. An unchanged
// map and a read count of 0 together show that the getter was not called and the text was not
// cleared.
TEST_F(DeviceReaderTest, AnEmptySelectionTouchesNothing) {
    values = {{7, "old"}};
    reader.SetUIDstoFeatures({{"UIDs", {{"7", entry("COUNT")}}}, {"Selection", nlohmann::json::array()}});
    EXPECT_EQ(poll(), (std::map<std::int32_t, std::string>{{7, "old"}}));
    EXPECT_EQ(reader.reads, 0);
}

// The order of the rows matters too: the refused fraction follows two accepted rows, so uid 7 was
// selected just before. Its absence afterwards shows that a refused selection also drops the
// former one.
TEST_F(DeviceReaderTest, SelectionNeedsNumberAndBooleanPairsAndKeepsTheFirstFlag) {
    // The selections are parsed from text so that 7, 7.0 and 7.5 keep the number kinds a real
    // request would have. 4294967303 is 2^32 + 7, so cutting it to 32 bits would wrongly select
    // uid 7.
    const struct {
        const char* name;
        nlohmann::json selection;
        bool selected;  // uid 7
    } cases[] = {
        {"first flag wins", nlohmann::json::parse("[[7,true],[7,false]]"), true},
        {"first flag false", nlohmann::json::parse("[[7,false],[7,true]]"), false},
        {"number flag refused", nlohmann::json::parse("[[7,1]]"), false},
        {"one bad pair refuses all", nlohmann::json::parse("[[7,true],[8,\"yes\"]]"), false},
        {"text uid refused", nlohmann::json::parse("[[\"7\",true]]"), false},
        {"short pair refused", nlohmann::json::parse("[[7]]"), false},
        {"not an array", nlohmann::json::parse("{\"7\":true}"), false},
        {"plain pair", nlohmann::json::parse("[[7,true]]"), true},
        {"whole real uid", nlohmann::json::parse("[[7.0,true]]"), true},
        {"fraction uid refused, not cut to 7", nlohmann::json::parse("[[7.5,true]]"), false},
        {"uid past 32 bits refused", nlohmann::json::parse("[[4294967303,true]]"), false},
    };
    for (const auto& c : cases) {
        // Without this, the text of an accepted row would stay in the map and a refused row after
        // it would still count uid 7.
        values.clear();
        reader.SetUIDstoFeatures({{"UIDs", {{"7", entry("COUNT")}}}, {"Selection", c.selection}});
        EXPECT_EQ(poll().count(7), c.selected ? 1u : 0u) << c.name;
    }
}

// Unlike a refused "Selection" inside an object, a request of the wrong type leaves both the
// entries and the selection of the call before in force.
TEST_F(DeviceReaderTest, ARequestThatIsNoObjectChangesNothing) {
    // In the JSON braces, {7, true} begins with a number and so stays an array, which makes the
    // selection [[7,true]]. Pairs that begin with a string become object members.
    reader.SetUIDstoFeatures({{"UIDs", {{"7", entry("COUNT")}}}, {"Selection", {{7, true}}}});
    reader.SetUIDstoFeatures(nlohmann::json::array({1, 2}));
    EXPECT_EQ(poll()[7], "1");
}

TEST_F(DeviceReaderTest, ADeselectedUidKeepsItsLastText) {
    reader.SetUIDstoFeatures({{"UIDs", {{"7", entry("COUNT")}}}, {"Selection", {{7, true}}}});
    EXPECT_EQ(poll()[7], "1");
    // Deselecting stops the reads but leaves the text in the caller's map: the next poll still
    // shows "1" with one read done. Selecting the uid again resumes at "2".
    reader.UpdateComponentFeatureSet(7, false);
    EXPECT_EQ(poll()[7], "1");
    EXPECT_EQ(reader.reads, 1);
    reader.UpdateComponentFeatureSet(7, true);
    EXPECT_EQ(poll()[7], "2");
}

// Uids 2 to 5 and 10 each fail for a different reason: a getter that throws, a getter that returns
// a failure, an unregistered name, an entry without "feature", and a selected uid with no entry.
// Uids 1 and 9 share the counter, so their texts also show that 1 is read before 9.
TEST_F(DeviceReaderTest, EveryUidOfTheWalkGetsItsOwnAnswer) {
    reader.SetUIDstoFeatures({{"UIDs",
                               {{"1", entry("COUNT")},
                                {"2", entry("THROW")},
                                {"3", entry("FAIL")},
                                {"4", entry("UNKNOWN")},
                                {"5", {{"name", "no feature"}}},
                                {"6", entry("ONE")},
                                {"8", entry("TWO")},
                                {"9", entry("COUNT")}}},
                              {"Selection",
                               {{1, true},
                                {2, true},
                                {3, true},
                                {4, true},
                                {5, true},
                                {6, true},
                                {8, true},
                                {9, true},
                                {10, true}}}});
    const auto v = poll();
    EXPECT_EQ(v.at(1), "1");
    EXPECT_EQ(v.at(9), "2");  // the uids after a failing one are still read
    for (int uid : {2, 3, 4, 5, 10}) EXPECT_EQ(v.at(uid), "Invalid") << uid;
    EXPECT_EQ(v.at(6), "1");
    EXPECT_EQ(v.at(8), "2");
}

// The requests are null, an array, an empty object, a "feature" that is a number, and a name
// nobody registered. Prefilling the output shows that "Invalid" is really written and not left
// over.
TEST_F(DeviceReaderTest, MalformedRequestsAnswerInvalid) {
    for (const nlohmann::json& request : {nlohmann::json(), nlohmann::json::array(), nlohmann::json::object(),
                                          nlohmann::json{{"feature", 5}}, entry("UNKNOWN")}) {
        std::string out = "before";
        EXPECT_EQ(reader.GetValue(request, out), 1) << request.dump();
        EXPECT_EQ(out, "Invalid") << request.dump();
    }
}

TEST(DeviceReaderText, SupportedFeaturesAreCompactAndKeySorted) {
    // The names go in unsorted and come out in key order, each with a leading "$" and the value 1.
    EXPECT_EQ(DeviceReader::supportedFeatureText({"PCH_POWER", "MIN_DTS", "MAX_DTS"}),
              R"({"$MAX_DTS":1,"$MIN_DTS":1,"$PCH_POWER":1})");
    EXPECT_EQ(DeviceReader::supportedFeatureText({}), "{}");
    EXPECT_EQ(DeviceReader::supportedFeatureText({"T\xC3\xBC"}), "{\"$T\xC3\xBC\":1}");  // not escaped
}

// Blanks and a sign may come before the digits and anything may follow them. The range is that of
// 32 bits: 2147483648 is one too many and is refused, not clamped, while -2147483648 still fits.
// The last row overflows 64 bits as well.
TEST(DeviceReaderText, LeadingIntegers) {
    const struct {
        const char* text;
        bool ok;
        std::int32_t value;
    } cases[] = {
        {"3", true, 3},
        {"3x", true, 3},
        {" 12 CState", true, 12},
        {"-4", true, -4},
        {"+5", true, 5},
        {"", false, 0},
        {"x3", false, 0},
        {"_3", false, 0},
        {"-", false, 0},
        {"2147483647", true, 2147483647},
        {"2147483648", false, 0},
        {"-2147483648", true, INT32_MIN},
        {"99999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        std::int32_t value = 0;
        EXPECT_EQ(DeviceReader::leadingInt(c.text, value), c.ok) << c.text;
        // The 0 in the refused rows is a filler; what the output holds after a refusal is left
        // open.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    std::int32_t value = 0;
    // Offset 5 lies past the end of the three characters, which must give false and not a read
    // beyond the text. Offset 8 is the length of "PHYCORE_", so parsing starts at "3x" and yields
    // 3.
    EXPECT_FALSE(DeviceReader::intAfter("PKG", 5, value));
    EXPECT_TRUE(DeviceReader::intAfter("PHYCORE_3x", 8, value));
    EXPECT_EQ(value, 3);
}

}  // namespace
