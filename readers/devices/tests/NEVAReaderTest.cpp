// The NEVA reader without a service: its configuration, the value tree built from reply files in
// the offline mode, the reply dumps, and the answers and polling of the reader slots.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "readers/devices/NEVAReader.h"
#include "testing/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vorn::api::NEVAReader;
using vorn::test::TempFolder;

// One participant with two domains: DFL, whose values keep their plain names, and D1, whose name
// is put in front of its values.
constexpr const char* kWorkedExample =
    "<status>\n"
    "  <stat>\n"
    "    <name>CPU0</name>\n"
    "    <domain><name>DFL</name><temp>45</temp><power>3500</power></domain>\n"
    "    <domain>\n"
    "      <name>D1</name>\n"
    "      <temp>47</temp>\n"
    "    </domain>\n"
    "  </stat>\n"
    "</status>\n";

// Holds five elements, of which the reader is expected to keep version, vendor and build.
constexpr const char* kAbout =
    "<about><version>9.1</version><vendor>Quorl</vendor><build>77</build><date>2026</date><os>L</os></about>";

// BAT has no shortDesc on purpose; it must still be listed, with an empty description.
constexpr const char* kParticipants =
    "<participants><participant><name>CPU0</name><shortDesc>Processor</shortDesc></participant>"
    "<participant><name>BAT</name></participant></participants>";

// The leaf that the value tree should hold for a participant's value. Values stay texts, even when
// they are numbers.
json entry(const std::string& group, const std::string& name, const std::string& unit,
           const std::string& value) {
    return {{"group", group}, {"name", name}, {"unit", unit}, {"value", value}};
}

// Reads in binary so that dumps are compared byte for byte. A file that cannot be opened gives an
// empty text, which fails against the non-empty replies expected.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class NEVAReaderTest : public ::testing::Test {
  protected:
    // Offline replies from the executable folder, the configuration in the working folder.
    void offline(const std::string& status, json info = json::object()) {
        // Set last, so the offline mode holds whatever other keys a test passes in.
        info["PluginOptions"] = NEVAReader::kOffline;
        work_.write("NEVAInfo.json", info.dump());
        reply("about", kAbout);
        reply("status", status);
        reply("participants", kParticipants);
    }
    // Writing the same command again replaces its reply, which is how tests change what the next
    // refresh sees.
    void reply(const std::string& command, const std::string& xml) const {
        exe_.write("NEVAXML/" + command + ".xml", xml);
    }
    // Each call replaces the reader of the call before, so a reference returned earlier must not
    // be used afterwards. The folders are always the test's own, whatever the options say.
    NEVAReader& make(NEVAReader::Options options = {}) {
        options.executableFolder = exe_.path();
        options.workingFolder = work_.path();
        reader_ = std::make_unique<NEVAReader>(std::move(options));
        return *reader_;
    }
    // GetValue of this reader answers 1 even when it delivers a value, so the text is what tells
    // success from failure. The first such call also starts the polling thread, so tests that use
    // this helper may have refreshes running beside them.
    std::string value(const std::string& group, const std::string& feature) {
        std::string out;
        EXPECT_EQ(reader_->GetValue(json{{"groupName", group}, {"feature", feature}}, out), 1);
        return out;
    }

    TempFolder exe_{"neva-exe"};
    TempFolder work_{"neva-work"};
    // Declared after the folders and therefore destroyed before them, so that a polling thread has
    // ended by the time its files are deleted.
    std::unique_ptr<NEVAReader> reader_;
};

// An absent file is not an error: reading succeeds and leaves the built-in values, in contrast to
// a malformed file, which makes the reader unavailable.
TEST_F(NEVAReaderTest, NoConfigurationGivesTheDefaults) {
    auto& reader = make();
    ASSERT_TRUE(reader.ReadNEVAInfo());
    const auto& c = reader.configuration();
    EXPECT_EQ(c.pollingPeriod, 5000);
    EXPECT_EQ(c.dumpNEVAXml, 0);
    EXPECT_EQ(c.pluginOptions, 0);
    EXPECT_EQ(c.startSequence, 4444);
    EXPECT_EQ(c.nevaServicePort, 8888);
}

TEST_F(NEVAReaderTest, ConfigurationReplacesOnlyTheKeysItHolds) {
    // The file lies in a subfolder and is still found, so the search goes below the working
    // folder. The unknown key "Other" is ignored.
    work_.write("sub/NEVAInfo.json", R"({"PollingPeriod": 100, "StartSequence": 7, "Other": "x"})");
    auto& reader = make();
    ASSERT_TRUE(reader.ReadNEVAInfo());
    EXPECT_EQ(reader.configuration().pollingPeriod, 100);
    EXPECT_EQ(reader.configuration().startSequence, 7);
    EXPECT_EQ(reader.configuration().nevaServicePort, 8888);
}

TEST_F(NEVAReaderTest, MalformedConfigurationMakesTheReaderUnavailable) {
    // An object cut short, a text where a number belongs, a number far past 32 bits, and an array
    // cut short. Each must be refused as a whole, and Init must turn that into status 1.
    for (const char* text : {"{", R"({"PollingPeriod": "fast"})", R"({"StartSequence": 1e12})", "[1,"}) {
        work_.write("NEVAInfo.json", text);
        auto& reader = make();
        EXPECT_FALSE(reader.ReadNEVAInfo()) << text;
        EXPECT_EQ(reader.Init(), 1) << text;  // and no exception
    }
}

TEST_F(NEVAReaderTest, WorkedExampleGivesPrefixedKeysWithUnits) {
    offline(kWorkedExample);
    auto& reader = make();
    ASSERT_EQ(reader.Init(), 0);
    // The test works on a copy of the tree, so indexing it cannot add nodes to the reader's own.
    const json tree = reader.valueTreeCopy();
    // DFL adds no prefix, so its temp and power stand alone, while the temp of D1 becomes
    // "D1-temp" and does not overwrite the first. The unit follows from the element's name.
    EXPECT_EQ(tree["CPU0"], (json{{"temp", entry("CPU0", "temp", "Degree C", "45")},
                                  {"power", entry("CPU0", "power", "mW", "3500")},
                                  {"D1-temp", entry("CPU0", "D1-temp", "Degree C", "47")}}));
    // Three of the five "about" elements.
    EXPECT_EQ(tree["Information"], (json{{"version", {{"name", "version"}, {"unit", ""}, {"value", "9.1"}}},
                                         {"vendor", {{"name", "vendor"}, {"unit", ""}, {"value", "Quorl"}}},
                                         {"build", {{"name", "build"}, {"unit", ""}, {"value", "77"}}}}));
    EXPECT_EQ(reader.participantDescriptions(),
              (std::map<std::string, std::string>{{"BAT", ""}, {"CPU0", "Processor"}}));
    EXPECT_FALSE(reader.pollingStarted());  // Init does not poll
}

// Covers how keys are built from unusual replies. An empty domain name still gives the dash, as in
// "-temp"; nested elements add their names, as in "X-limits-powerLimit1", while result and
// tableRow do not show. The element after the result table is expected to be absent, and a domain
// with no name element continues under the name of the one before it, which gives "X-hot".
TEST_F(NEVAReaderTest, DomainsTablesAndOddParticipants) {
    offline(
        "<s>"
        "<stat><name>P</name>"
        "<domain><name></name><temp>1</temp></domain>"
        "<domain><name>X</name><power>2</power>"
        "<result><tableRow><limits><powerLimit1>10</powerLimit1><powerLimit2>20</powerLimit2></limits>"
        "<battery>50</battery></tableRow><tableRow><battery>60</battery></tableRow></result>"
        "<late>9</late></domain>"
        "<domain><result><tableRow><hot>70</hot></tableRow></result></domain>"
        "</stat>"
        "<stat><other>1</other></stat>"
        "<stat><name>Information</name><domain><name>DFL</name><crt>99</crt></domain></stat>"
        "</s>");
    auto& reader = make();
    ASSERT_EQ(reader.Init(), 0);
    const json tree = reader.valueTreeCopy();
    EXPECT_EQ(tree["P"], (json{{"-temp", entry("P", "-temp", "Degree C", "1")},
                               {"X-power", entry("P", "X-power", "mW", "2")},
                               {"X-limits-powerLimit1", entry("P", "X-limits-powerLimit1", "mW", "10")},
                               {"X-limits-powerLimit2", entry("P", "X-limits-powerLimit2", "mW", "20")},
                               {"X-battery", entry("P", "X-battery", "%", "60")},   // the last row wins
                               {"X-hot", entry("P", "X-hot", "Degree C", "70")}}))  // a nameless domain
        << tree.dump(1);
    EXPECT_EQ(tree["Information"]["crt"], entry("Information", "crt", "Degree C", "99"));
    // Three values from "about" plus crt: a participant called "Information" is merged into that
    // group and does not replace it.
    EXPECT_EQ(tree["Information"].size(), 4U);  // shared with "about"
    // Just "P" and "Information": the stat without a name has added no group.
    EXPECT_EQ(tree.size(), 2U);
}

TEST_F(NEVAReaderTest, RefreshesRewriteAndKeepValues) {
    offline(kWorkedExample);
    auto& reader = make();
    ASSERT_EQ(reader.Init(), 0);
    // GPU now comes first and CPU0 second, so a match by position would mix the two up. The power
    // of CPU0 is left out to see whether its old value survives.
    reply("status",
          "<status><stat><name>GPU</name><domain><name>DFL</name><temp>60</temp></domain></stat>"
          "<stat><name>CPU0</name><domain><name>DFL</name><temp>50</temp></domain></stat></status>");
    ASSERT_EQ(reader.GetNEVATreeViewData(false), 0);
    EXPECT_EQ(value("CPU0", "temp"), "50");
    EXPECT_EQ(value("CPU0", "power"), "3500");  // no longer reported, still there
    EXPECT_EQ(value("GPU", "temp"), "60");

    // Failed refreshes keep the tree.
    const json before = reader.valueTreeCopy();
    // The first reply is well formed but has no stat element, the second is empty. Both must fail
    // before anything in the tree is changed, which the comparison with the copy shows.
    for (const char* bad : {"<status><nostat/></status>", ""}) {
        reply("status", bad);
        EXPECT_EQ(reader.GetNEVATreeViewData(false), 1) << bad;
        EXPECT_EQ(reader.valueTreeCopy(), before) << bad;
    }
}

// The same participants content is offered in three ways: absent, through a symbolic link and as a
// regular file. Since the content of the link's target is valid, the refusal can come only from
// the link.
TEST_F(NEVAReaderTest, OfflineRepliesMustBePlainFiles) {
    offline(kWorkedExample);
    fs::remove(exe_.path() / "NEVAXML/participants.xml");
    EXPECT_EQ(make().Init(), 1);

    const auto real = exe_.write("elsewhere/participants.xml", kParticipants);
    fs::create_symlink(real, exe_.path() / "NEVAXML/participants.xml");
    EXPECT_EQ(make().Init(), 1);
    // A failed command must leave the caller's text as it was; the prefilled word makes a change
    // visible.
    std::string out = "kept";
    EXPECT_EQ(reader_->ExecuteNEVACommand(4444, "participants", 65536, out), 1);
    EXPECT_EQ(out, "kept");

    // The link has to go first, because copy_file without options refuses a target that already
    // exists.
    fs::remove(exe_.path() / "NEVAXML/participants.xml");
    fs::copy_file(real, exe_.path() / "NEVAXML/participants.xml");
    EXPECT_EQ(make().Init(), 0);
}

// The name holds day, month and two-digit year, then hour, minute and second, and after ".xml" the
// milliseconds in three digits: 7 becomes "007".
TEST_F(NEVAReaderTest, DumpNamesCarryTheLocalTimeAndMilliseconds) {
    std::tm local{};
    local.tm_year = 2026 - 1900;
    // Months count from 0 here, so 11 is December and appears as 12 in the name.
    local.tm_mon = 11;
    local.tm_mday = 14;
    local.tm_hour = 6;
    local.tm_min = 15;
    local.tm_sec = 2;
    // With -1, mktime itself decides about summer time. As the instant is built from local time,
    // the expected name is the same in every time zone.
    local.tm_isdst = -1;
    const auto when =
        std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(7);
    EXPECT_EQ(NEVAReader::dumpFileName("status", when), "status_14-12-26_06H-15-02S.xml007");
}

TEST_F(NEVAReaderTest, DumpsNeverOverwrite) {
    offline(kWorkedExample, {{"DumpNEVAXml", 1}});
    auto now = std::chrono::system_clock::now();
    NEVAReader::Options options;
    // The lambda refers to the test's variable, so moving "now" forward moves the reader's time
    // and with it the names of the next dumps.
    options.clock = [&now] { return now; };
    auto& reader = make(options);
    ASSERT_EQ(reader.Init(), 0);
    const fs::path dumps = work_.path() / "NEVAXmlDump";
    // One Init runs three commands, and each leaves a dump that equals its reply.
    EXPECT_EQ(readFile(dumps / NEVAReader::dumpFileName("about", now)), kAbout);
    EXPECT_EQ(readFile(dumps / NEVAReader::dumpFileName("status", now)), kWorkedExample);
    EXPECT_EQ(readFile(dumps / NEVAReader::dumpFileName("participants", now)), kParticipants);

    // Whatever has the name already stays: the same instant again, a file, a symbolic link.
    ASSERT_EQ(reader.GetNEVATreeViewData(false), 0);
    EXPECT_EQ(readFile(dumps / NEVAReader::dumpFileName("status", now)), kWorkedExample);
    now += std::chrono::seconds(1);
    work_.write("NEVAXmlDump/" + NEVAReader::dumpFileName("status", now), "older");
    ASSERT_EQ(reader.GetNEVATreeViewData(false), 0);
    EXPECT_EQ(readFile(dumps / NEVAReader::dumpFileName("status", now)), "older");
    now += std::chrono::seconds(1);
    const auto target = work_.write("target.txt", "untouched");
    // Writing through the link would change the target, a file outside the dump folder. The
    // target's unchanged text shows that the link was not followed.
    fs::create_symlink(target, dumps / NEVAReader::dumpFileName("status", now));
    ASSERT_EQ(reader.GetNEVATreeViewData(false), 0);
    EXPECT_EQ(readFile(target), "untouched");
    // A failed command is dumped too (what it holds: nothing).
    now += std::chrono::seconds(1);
    // Without its reply file the command fails, yet a dump with the new name must still appear
    // beside the status of 1.
    fs::remove(exe_.path() / "NEVAXML/status.xml");
    EXPECT_EQ(reader.GetNEVATreeViewData(false), 1);
    EXPECT_TRUE(fs::exists(dumps / NEVAReader::dumpFileName("status", now)));
}

TEST_F(NEVAReaderTest, DumpFolderThatCannotBeMadeFailsTheCommand) {
    offline(kWorkedExample, {{"DumpNEVAXml", 1}});
    // A plain file has the folder's name, so the folder cannot be created. With dumping switched
    // on, that alone makes Init fail, although the replies are in order.
    work_.write("NEVAXmlDump", "a file in the folder's place");
    EXPECT_EQ(make().Init(), 1);
}

TEST_F(NEVAReaderTest, UnknownNamesAnswerTheTypeErrorAndShowInTheTree) {
    // The long period keeps the polling thread, started by the first value call, from refreshing
    // while the test compares the tree.
    offline(kWorkedExample, {{"PollingPeriod", 600'000}});
    auto& reader = make();
    ASSERT_EQ(reader.Init(), 0);
    EXPECT_EQ(value("CPU0", "D1-temp"), "47");
    // The JSON library's own type error is handed out as the answer, with the same status as a
    // real value. Asking for an unknown name also leaves a node with a null value in the tree,
    // which is checked below.
    EXPECT_NE(value("CPU0", "nope").find("type must be string, but is null"), std::string::npos);
    std::string out;
    // A request without "groupName" ends in the same kind of error text and raises no exception.
    EXPECT_EQ(reader.GetValue(json{{"feature", "temp"}}, out), 1);
    EXPECT_NE(out.find("type must be string, but is null"), std::string::npos) << out;
    reader.GetSupportedFeatures(out);
    EXPECT_EQ(json::parse(out)["CPU0"]["nope"], (json{{"value", nullptr}}));
    EXPECT_EQ(out, reader.valueTreeCopy().dump());  // compact
}

TEST_F(NEVAReaderTest, PollingRefreshesAndStopsAtOnce) {
    offline(kWorkedExample, {{"PollingPeriod", 20}});
    auto& reader = make();
    ASSERT_EQ(reader.Init(), 0);
    // Init alone does not poll; this first request starts the thread and still gets the value that
    // Init read.
    EXPECT_EQ(value("CPU0", "temp"), "45");
    EXPECT_TRUE(reader.pollingStarted());
    // The reply is written under another name and then renamed. A rename replaces the old file in
    // one step, so the polling thread sees either the old reply or the new one and not a
    // half-written file.
    reply("status.new",
          "<status><stat><name>CPU0</name><domain><name>DFL</name><temp>51</temp></domain>"
          "</stat></status>");
    fs::rename(exe_.path() / "NEVAXML/status.new.xml", exe_.path() / "NEVAXML/status.xml");
    // The loop ends as soon as a refresh shows 51; the deadline only keeps a reader that does not
    // poll from hanging the test. The check after the loop decides the result.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (value("CPU0", "temp") != "51" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(value("CPU0", "temp"), "51");
}

// Twenty rounds raise the chance that both requests arrive before the thread is started. The
// period is far longer than the test, so the thread is asleep when the reader is destroyed.
TEST_F(NEVAReaderTest, FirstCallsAtOnceStartOneThreadAndDestructionIsPrompt) {
    offline(kWorkedExample, {{"PollingPeriod", 600'000}});
    for (int round = 0; round < 20; ++round) {
        auto& reader = make();
        ASSERT_EQ(reader.Init(), 0);
        std::thread a([&] { value("CPU0", "temp"); });
        std::thread b([&] { value("CPU0", "power"); });
        a.join();
        b.join();
        EXPECT_TRUE(reader.pollingStarted());
        const auto start = std::chrono::steady_clock::now();
        reader_.reset();  // a second thread would have ended the program; a sleeping one must wake
        // Ten seconds is a wide margin, yet far below the period of 600,000 milliseconds, so a
        // destructor that waited for the sleep to end would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
}

}  // namespace
