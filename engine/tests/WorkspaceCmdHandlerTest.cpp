/*
 * Sends SaveWorkspace and LoadWorkspace commands to a WorkspaceCmdHandler and checks what comes of
 * them: the reply, the file on disk, the settings, and the document and flags the controller
 * holds. A fixture joins the handler to a temporary folder and to a rig whose settings the handler
 * reads and writes through callbacks, so a test sees a load's effect in rig.settings. Commands go
 * through run(), which returns the captured reply. The refusal tests compare message texts exactly
 * or by prefix, and several take a snapshot of settings and document first, to show that a refused
 * load changed nothing.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "engine/CommonController.h"
#include "engine/WorkspaceCmdHandler.h"
#include "engine/tests/EngineFakes.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::EngineRig;
using test::TempFolder;

// Returns the bytes of a file as they stand on disk. A file that cannot be opened gives an empty
// text rather than an exception, so a missing file shows up as a failed comparison in the calling
// test.
std::string readFile(const fs::path& file) {
    // Binary mode keeps "\r\n" as two bytes on platforms where text mode would turn it into "\n";
    // the exact comparison of a saved file depends on that.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A path of these tests (ASCII) as a refusal shows it: in quotes, a control character by its code,
// and one of more than 64 bytes by its first 64 and its length.
std::string shownPath(const std::string& path) {
    // Rebuilds the expected text apart from the handler, because the temporary folder's path, and
    // with it the length and the place of the cut, is not known before the test runs.
    std::string shown = "\"";
    for (const char c : path.substr(0, 64)) {
        // Where char is signed, a byte above 0x7f is negative and would pass the test for "below
        // 0x20"; the cast prevents that.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            // The longest code is a backslash, "u" and four hex digits, six characters; with the
            // closing zero that is seven bytes, so eight are enough.
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", byte);
            shown += code;
        } else {
            shown += c;
        }
    }
    // The path's own length decides, not that of the shown text, which grows with the codes: a
    // path of 64 bytes with one ESC is shown by 63 + 6 = 69 characters between the quotes, and
    // still counts as uncut.
    if (path.size() <= 64) return shown + "\"";
    return shown + "…\" (a text of " + std::to_string(path.size()) + " bytes)";
}

// Googletest builds a new fixture for each test, so files, settings and controller state do not
// pass from one test to the next. The callbacks given to the handler hold this fixture's address,
// hence the handler must not outlive it.
class WorkspaceTest : public ::testing::Test {
  protected:
    WorkspaceTest() {
        // The folder lies several levels below the temporary root, which leaves room inside that
        // root for the paths that try to get out of the workspace folder.
        workspaces = home.makeFolder("Documents/Vornhome/workspace");
        // The log values set here come back word for word in the file text the first test expects.
        // The two periods are left at their defaults, which that test pins as 1000 for the display
        // and 500 for polling.
        rig.settings.logType = "Table";
        rig.settings.logFormatUserSelection = "csv";
        rig.settings.logSyncPeriod = 1;
        rig.settings.logFileName = "VornLog";
        // The formats and options offered here, in this order, are what the refusals list, as in
        // "csv" or "html". A change here changes the messages expected by the settings test.
        rig.settings.logFormats = {"csv", "html"};
        rig.settings.logOption = {"Create New With Time Stamp", "Append To Existing File"};
        rig.settings.logOptionSelection = "Append To Existing File";
        rig.settings.logStaticData = 0;
        rig.settings.resetControlsOnClose = false;
        // This flag has no member in a workspace file. The round trip test switches it to show
        // that a load leaves settings outside its section alone.
        rig.settings.MonHelpStatus = true;
        controller = std::make_shared<CommonController>(rig.dependencies(home.path()));
        WorkspaceEnvironment env;
        env.getSettings = [this] {
            // The lock is held until the returned copy is complete, so the handler gets a
            // consistent set of settings and no reference into the rig.
            std::lock_guard lock(rig.settingsMutex);
            return rig.settings;
        };
        env.setSettings = [this](const AppSettings& s) { rig.setSettings(s); };
        // Read at the time of the call, so the handler sees the folder as the fixture holds it
        // then.
        env.workspaceFolder = [this] { return workspaces; };
        // Replies end up in the rig's capture, which run() counts and reads.
        env.send = rig.capture.sender();
        handler = std::make_unique<WorkspaceCmdHandler>(controller, env);
    }

    // Runs a command; returns its one reply.
    json run(const std::string& name, const json& args) {
        // The arguments may be any JSON value, not just a text: the failing loads also pass a
        // number, an array and null through here.
        json body{{"Command", name}, {"params", {{"Args", args}}}};
        CommMsg msg = test::request(body);
        const std::size_t before = rig.capture.size();
        try {
            // An exception is dropped on purpose, since the reply is what a caller gets to see. A
            // command that threw without replying is still caught, by the count below.
            handler->handleCommand(body, msg);
        } catch (const std::exception&) {
        }
        // EXPECT rather than ASSERT, because googletest's ASSERT macros cannot be used in a
        // function that returns a value. When the count is wrong, the test is marked as failed but
        // goes on with the last captured reply, which may belong to an earlier command.
        EXPECT_EQ(rig.capture.size(), before + 1) << body;
        return rig.capture.last();
    }
    // Indexing a const json requires the key to be there, so this is meant for replies, which
    // carry "CommandStatus" whether the command worked or not.
    static bool succeeded(const json& reply) { return reply["CommandStatus"]["Status"] == "Success"; }

    // Declared first, so it is built before the members that use its path and destroyed after
    // them.
    TempFolder home{"vorn-workspace"};
    fs::path workspaces;
    // Stands before the controller and the handler, since both are made from it; members are
    // destroyed in reverse order, so it is also still there while they go away.
    EngineRig rig;
    std::shared_ptr<CommonController> controller;
    std::unique_ptr<WorkspaceCmdHandler> handler;
};

// With nothing ticked, the monitor list is written as null, while the graph and alert sections are
// left out altogether.
TEST_F(WorkspaceTest, AnEmptySaveWritesTheSettingsAndANullMonitorList) {
    const fs::path file = workspaces / "empty.json";
    const json reply = run("SaveWorkspace", file.string());
    EXPECT_EQ(reply["CommandStatus"]["Message"], "SaveWorkspace Success");
    const std::string text = readFile(file);
    // The text is compared whole, not parsed, so that it pins what parsing would lose: the order
    // of the keys, the indent of four blanks, "\r\n" between lines, no line end after the last
    // brace, and a version written as 1.0 rather than 1.
    const std::string expected =
        "{\r\n"
        "    \"VornWorkSpace\": {\r\n"
        "        \"MONITORCHECKED\": null,\r\n"
        "        \"USERCHECKED\": {\r\n"
        "            \"DisplayRefreshRate\": 1000,\r\n"
        "            \"LogSettings\": {\r\n"
        "                \"log\": {\r\n"
        "                    \"fileName\": \"VornLog\",\r\n"
        "                    \"fileOption\": \"Append To Existing File\",\r\n"
        "                    \"format\": \"csv\",\r\n"
        "                    \"logStaticData\": 0,\r\n"
        "                    \"logType\": \"Table\",\r\n"
        "                    \"syncPeriod\": 1\r\n"
        "                }\r\n"
        "            },\r\n"
        "            \"PollingTime\": 500,\r\n"
        "            \"ResetControlsOnClose\": false\r\n"
        "        },\r\n"
        "        \"Version\": 1.0\r\n"
        "    }\r\n"
        "}";
    EXPECT_EQ(text, expected);
}

// A save writes parameters by name while the controller selects them by uid, so a ticked uid that
// no longer has a name must be skipped without making the save fail.
TEST_F(WorkspaceTest, SaveNamesMonitoredAndGraphedParametersAndSkipsUnknownOnes) {
    controller->createMonitorTreeView();
    // The uids come from the rig's tree; 12 is the one that is saved as "Package$Package Power".
    controller->selectParam(12, FeatureConsumer::Monitor, true);
    controller->selectParam(21, FeatureConsumer::Monitor, true);
    // The tree is rebuilt without uid 21: it has no name any more.
    MonitorIndex smaller = controller->getDataSet();
    // Erased from a local copy, so the controller does not notice until the smaller tree is
    // assigned below. The order matters: 21 has to be ticked while it still exists.
    smaller.erase(21);
    controller->AssignDataSet(smaller);
    const fs::path file = workspaces / "some.json";
    ASSERT_TRUE(succeeded(run("SaveWorkspace", file.string())));
    const json saved = json::parse(readFile(file));
    // A ticked parameter is a key with an empty text as its value. The load holds files to the
    // same form and refuses, for example, a 0 in that place.
    EXPECT_EQ(saved["VornWorkSpace"]["MONITORCHECKED"], json({{"Package$Package Power", ""}}));
    // Both parameters were ticked for the monitor alone, so these two sections must be missing,
    // not null.
    EXPECT_FALSE(saved["VornWorkSpace"].contains("GRAPHCHECKED"));
    EXPECT_FALSE(saved["VornWorkSpace"].contains("ALERTSCHECKED"));
}

// Saves, changes the settings, then loads, so that a value can only be right again if it went into
// the file and came back out.
TEST_F(WorkspaceTest, SaveThenLoadWithUserCheckedRestoresTheNineValues) {
    // A copy taken before the save, since rig.settings is overwritten twice below.
    const AppSettings original = rig.settings;
    const fs::path file = workspaces / "mine.json";
    ASSERT_TRUE(succeeded(run("SaveWorkspace", file.string())));

    // All nine saved values get a new value here. One left equal to the original would pass the
    // final comparison even if the load forgot it.
    AppSettings changed = original;
    changed.displayRefreshTime = 2000;
    changed.pollingTime = 250;
    changed.resetControlsOnClose = true;
    changed.logType = "Other";
    changed.logFormatUserSelection = "html";
    changed.logSyncPeriod = 7;
    changed.logFileName = "x";
    changed.logOptionSelection = "Create New With Time Stamp";
    changed.logStaticData = 1;
    changed.MonHelpStatus = false;  // not part of the section: must stay as it is
    rig.setSettings(changed);

    // The arguments are one text split at commas: the file, then the parts. "0" holds the place of
    // a section that is not asked for.
    const json reply = run("LoadWorkspace", file.string() + ",USERCHECKED,0,0,0,0");
    EXPECT_EQ(reply["CommandStatus"]["Message"], "LoadWorkspace Success");
    // Comparing the whole struct checks two things at once: the nine values are back at the
    // original, and the help flag still has the value set after the save.
    AppSettings expected = original;
    expected.MonHelpStatus = false;
    EXPECT_EQ(rig.settings, expected);
    // The flags keep the split pieces in the order sent, with the file first and the "0" entries
    // included.
    EXPECT_EQ(controller->getWorkspaceFlags(),
              (std::vector<std::string>{file.string(), "USERCHECKED", "0", "0", "0", "0"}));
    EXPECT_EQ(controller->getWorkspaceJson()["VornWorkSpace"]["USERCHECKED"]["PollingTime"], 500);
}

// The settings apply only when a part names them: a file whose path holds the word is no request
// for them.
TEST_F(WorkspaceTest, APathThatHoldsTheSectionNameAppliesNoSettings) {
    // The file name carries the section's word, so a search of the whole argument text, instead of
    // its parts, would take this load for a request to apply the settings.
    const fs::path file = workspaces / "USERCHECKED.json";
    ASSERT_TRUE(succeeded(run("SaveWorkspace", file.string())));
    AppSettings changed = rig.settings;
    // The file holds 500. The first load must leave 250 in place, and the second, which names the
    // section as a part, must bring 500 back; without the second, a load that never applies
    // anything would pass too.
    changed.pollingTime = 250;
    rig.setSettings(changed);
    EXPECT_EQ(run("LoadWorkspace", file.string() + ",0,MONITORCHECKED,0,0,0")["CommandStatus"]["Message"],
              "LoadWorkspace Success");
    EXPECT_EQ(rig.settings.pollingTime, 250);
    EXPECT_EQ(run("LoadWorkspace", file.string() + ",USERCHECKED,0,0,0,0")["CommandStatus"]["Message"],
              "LoadWorkspace Success");
    EXPECT_EQ(rig.settings.pollingTime, 500);
}

// The document goes to the controller whole even when the settings section is not asked for;
// applying it is what the part decides.
TEST_F(WorkspaceTest, ALoadWithoutUserCheckedHandsTheDocumentOnAndKeepsTheSettings) {
    const fs::path file = workspaces / "lf.json";
    // Line feeds only, "Version" 2.0, a different period.
    json document = handler->buildWorkspace();
    // A version other than the 1.0 a save writes is accepted and handed on unchanged.
    document["VornWorkSpace"]["Version"] = 2.0;
    // Differs from the current period, so that the settings would visibly change if the section
    // were applied against the request.
    document["VornWorkSpace"]["USERCHECKED"]["DisplayRefreshRate"] = 5;
    // The stream is a temporary, so it is closed and its content written out at the end of this
    // statement, before the load reads the file.
    std::ofstream(file) << document.dump(1);
    const AppSettings before = rig.settings;
    // The comma at the end leaves an empty last piece. It is neither refused nor kept: the flags
    // below have three entries, not four.
    EXPECT_TRUE(succeeded(run("LoadWorkspace", file.string() + ",0,MONITORCHECKED,")));
    EXPECT_EQ(rig.settings, before);
    EXPECT_EQ(controller->getWorkspaceFlags(),
              (std::vector<std::string>{file.string(), "0", "MONITORCHECKED"}));
    EXPECT_EQ(controller->getWorkspaceJson()["VornWorkSpace"]["Version"], 2.0);
}

// Breaks one member of a valid workspace at a time, then tries files that are no workspace and
// arguments that name no file; after these, settings and document must be as they were.
TEST_F(WorkspaceTest, FailingLoadsChangeNoSettingAndNoControllerState) {
    const json good = json::parse(
        R"({"VornWorkSpace":{"Version":1.0,"MONITORCHECKED":null,"USERCHECKED":{"DisplayRefreshRate":1500,"PollingTime":700,
        "ResetControlsOnClose":true,"LogSettings":{"log":{"logType":"Table","format":"csv","syncPeriod":1,
        "fileName":"f","fileOption":"Append To Existing File","logStaticData":0}}}}})");
    // A good load comes first, so that there is something to lose: the controller holds a real
    // document and the settings hold 1500 and 700 rather than their defaults. Otherwise a failing
    // load that cleared the state could go unseen.
    ASSERT_TRUE(succeeded(
        run("LoadWorkspace",
            (home.write("Documents/Vornhome/workspace/good.json", good.dump()).string()) + ",USERCHECKED")));
    const AppSettings before = rig.settings;
    const json documentBefore = controller->getWorkspaceJson();

    // Each variant starts from its own copy of the good document, so a refusal can be put down to
    // the single member changed.
    json noPolling = good;
    noPolling["VornWorkSpace"]["USERCHECKED"].erase("PollingTime");
    json numberFlag = good;
    // A number, even 1, is not taken for true.
    numberFlag["VornWorkSpace"]["USERCHECKED"]["ResetControlsOnClose"] = 1;
    json zeroPeriod = good;
    zeroPeriod["VornWorkSpace"]["USERCHECKED"]["DisplayRefreshRate"] = 0;
    json negativePolling = good;
    negativePolling["VornWorkSpace"]["USERCHECKED"]["PollingTime"] = -5;
    json fractional = good;
    fractional["VornWorkSpace"]["USERCHECKED"]["PollingTime"] = 0.9;  // cut to 0
    json tooLarge = good;
    // Whole, but above 2147483647, the largest period the refusals name.
    tooLarge["VornWorkSpace"]["USERCHECKED"]["LogSettings"]["log"]["syncPeriod"] = 3e9;
    json textName = good;
    textName["VornWorkSpace"]["USERCHECKED"]["LogSettings"]["log"]["fileName"] = 3;

    // Besides broken members, this holds text that is not JSON and JSON whose top is not an
    // object. The last file is a text equal to the section's name, which must not count as having
    // that section.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"notjson.json", "{ this is not JSON"},    {"nopolling.json", noPolling.dump()},
        {"numberflag.json", numberFlag.dump()},    {"zeroperiod.json", zeroPeriod.dump()},
        {"negative.json", negativePolling.dump()}, {"fraction.json", fractional.dump()},
        {"textname.json", textName.dump()},        {"array.json", "[1, 2]"},
        {"large.json", tooLarge.dump()},           {"number.json", "5"},
        {"text.json", "\"VornWorkSpace\""},
    };
    for (const auto& [name, content] : files) {
        const fs::path file = home.write("Documents/Vornhome/workspace/" + name, content);
        // The search below starts at position 0 and cannot move on, so a result of 0 means the
        // message begins with that text. The rest, which depends on the file, is pinned in later
        // tests.
        const json reply = run("LoadWorkspace", file.string() + ",USERCHECKED");
        // A value the settings cannot take is named after the failure text (see below).
        EXPECT_EQ(reply["CommandStatus"]["Message"].get<std::string>().rfind(
                      "LoadWorkspace LoadWorkspaceRequest Failed", 0),
                  0u)
            << name;
        EXPECT_EQ(rig.settings, before) << name;
        EXPECT_EQ(controller->getWorkspaceJson(), documentBefore) << name;
    }
    // An empty text, a lone comma and values that are no text. Here the message is compared whole:
    // no reason follows it, as there is no file to speak of.
    for (const json& args : {json(""), json(","), json(5), json::array({"x"}), json(nullptr)}) {
        const json reply = run("LoadWorkspace", args);
        EXPECT_EQ(reply["CommandStatus"]["Message"], "LoadWorkspace LoadWorkspaceRequest Failed") << args;
    }
    EXPECT_EQ(rig.settings, before);
}

// A file nested deeper than the bound is refused with the bound before anything is built from it:
// a million deep, one level too deep, and deep objects in a workspace that is whole otherwise.
TEST_F(WorkspaceTest, AFileNestedTooDeepIsRefusedWithTheBound) {
    // Nothing has been loaded in this test, so the document to be kept is the controller's initial
    // one.
    const AppSettings before = rig.settings;
    const json documentBefore = controller->getWorkspaceJson();
    // The bound is 1000 levels. The third file has two objects around 999 arrays, 1001 levels, so
    // it is one too deep. The second never closes its braces, yet the answer must be the bound and
    // not a JSON error, since the depth is reached first. In the fourth, the depth sits inside an
    // alert row, below four ordinary levels.
    const std::string files[] = {
        std::string(1000000, '[') + std::string(1000000, ']'),
        std::string(1000001, '{'),
        R"({"VornWorkSpace":{"Version":1.0,"MONITORCHECKED":)" + std::string(999, '[') +
            std::string(999, ']') + "}}",
        R"({"VornWorkSpace":{"ALERTSCHECKED":[{"exp":)" + std::string(1000000, '{') + "}]}}",
    };
    // All four files go to the same path, each replacing the one before. A failure prints just the
    // first 60 bytes, as a file may hold two million.
    for (const std::string& content : files) {
        const fs::path file = home.write("Documents/Vornhome/workspace/deep.json", content);
        // The reply is compared as a whole text, which also shows that nothing from the file is
        // repeated in it.
        EXPECT_EQ(
            run("LoadWorkspace", file.string() + ",USERCHECKED,MONITORCHECKED,GRAPHCHECKED,ALERTSCHECKED")
                .dump(),
            R"({"Command":"LoadWorkspace","CommandStatus":{"Message":"LoadWorkspace LoadWorkspaceRequest Failed: arrays and objects nest deeper than 1000 levels","Status":"error"}})")
            << content.substr(0, 60);
        EXPECT_EQ(rig.settings, before);
        EXPECT_EQ(controller->getWorkspaceJson(), documentBefore);
    }
}

// A file is read whole against the form a save writes before anything changes: what is no
// workspace, or holds a member of another type, is refused with the member's place and what it
// takes, and the settings and the workspace loaded before stay.
TEST_F(WorkspaceTest, FilesNotOfTheSavedFormAreRefusedWithThePlaceOfTheMember) {
    // One parameter is ticked so that the saved monitor list is an object with a member the cases
    // can break, instead of null.
    controller->createMonitorTreeView();
    controller->selectParam(12, FeatureConsumer::Monitor, true);
    const fs::path good = workspaces / "good.json";
    ASSERT_TRUE(succeeded(run("SaveWorkspace", good.string())));
    const json saved = json::parse(readFile(good));
    // Loaded with two parts, so the flags to be kept differ from both lists of parts sent with the
    // broken files; a refused load that stored its own flags would be noticed.
    ASSERT_TRUE(succeeded(run("LoadWorkspace", good.string() + ",USERCHECKED,MONITORCHECKED")));
    const AppSettings before = rig.settings;
    const json documentBefore = controller->getWorkspaceJson();
    const auto flagsBefore = controller->getWorkspaceFlags();

    // The saved document is filled up with an alert section and a graph section. It is valid as it
    // stands: the cases each break a copy, and the end of the test loads it whole, which shows
    // that the refusals come from the changes.
    json alerts = saved;
    // The raw string has its own delimiter because the expressions contain a bracket followed by a
    // quote, which would end a plain raw string early.
    alerts["VornWorkSpace"]["ALERTSCHECKED"] = json::parse(
        R"js({"Condition":[{"exp":"(a_b>1)","lvl":"2","uidExp":"($5$>1)"}],
            "Features":[{"groupName":"g","name":"b","reader":"CPU","unit":"W"}]})js");
    alerts["VornWorkSpace"]["GRAPHCHECKED"] = {{"Package$Package Power", 1}};
    // Each case: the member (a path below the top, numbers index arrays) and what it becomes.
    struct Case {
        std::vector<json> path;
        json value;
        // What follows "Failed: " in the reply.
        std::string refusal;
    };
    // These pieces end in a dot so that a member's name can follow directly. The check for a
    // missing member cuts that dot off again.
    const std::string space = R"("VornWorkSpace".)";
    const std::string feature = space + R"("ALERTSCHECKED"."Features"[0].)";
    const std::string condition = space + R"("ALERTSCHECKED"."Condition"[0].)";
    const std::string graph = space + R"("GRAPHCHECKED"."Package$Package Power")";
    const std::string level = R"("lvl" takes a level, "1" (information), "2" (warning) or "3" (error), not )";
    // The long texts test the cut at 64 bytes. Exactly 64 are shown whole. In the text with "é",
    // bytes 64 and 65 form that one character, so the cut moves back to 63 bytes; its length is
    // still given in full, 63 + 2 + 1000 = 1065. The "extra" and "Other" cases add a member
    // instead of changing one, since unknown names are refused too.
    const Case cases[] = {
        {{"VornWorkSpace", "ALERTSCHECKED", "Features", 0, "name"},
         123,
         feature + R"("name" takes a text, not 123)"},
        {{"VornWorkSpace", "ALERTSCHECKED", "Features", 0, "groupName"},
         123,
         feature + R"("groupName" takes a text, not 123)"},
        {{"VornWorkSpace", "ALERTSCHECKED", "Features", 0, "reader"},
         nullptr,
         feature + R"("reader" takes a text, not null)"},
        {{"VornWorkSpace", "ALERTSCHECKED", "Features", 0, "unit"},
         json::array(),
         feature + R"("unit" takes a text, not an array)"},
        {{"VornWorkSpace", "ALERTSCHECKED", "Features", 0, "extra"},
         "x",
         feature + R"("extra" is no member of a workspace)"},
        {{"VornWorkSpace", "ALERTSCHECKED", "Features"},
         5,
         space + R"("ALERTSCHECKED"."Features" takes an array, not 5)"},
        {{"VornWorkSpace", "ALERTSCHECKED", "Features", 0},
         "row",
         space + R"("ALERTSCHECKED"."Features"[0] takes an object, not "row")"},
        {{"VornWorkSpace", "ALERTSCHECKED", "Condition", 0, "uidExp"},
         5,
         condition + R"("uidExp" takes a text, not 5)"},
        // A level is a text, as a save writes it: "2", not 2.
        {{"VornWorkSpace", "ALERTSCHECKED", "Condition", 0, "lvl"},
         2,
         condition + R"("lvl" takes a text, not 2)"},
        {{"VornWorkSpace", "ALERTSCHECKED", "Condition", 0, "lvl"},
         1.5,
         condition + R"("lvl" takes a text, not 1.5)"},
        {{"VornWorkSpace", "ALERTSCHECKED", "Condition", 0, "lvl"},
         true,
         condition + R"("lvl" takes a text, not true)"},
        {{"VornWorkSpace", "ALERTSCHECKED", "Condition", 0, "lvl"},
         nullptr,
         condition + R"("lvl" takes a text, not null)"},
        {{"VornWorkSpace", "ALERTSCHECKED", "Condition", 0, "lvl"},
         json::array({1}),
         condition + R"("lvl" takes a text, not an array)"},
        // A text that is no level, as a save writes one, is refused the same way: restored, it
        // would be kept at no level.
        {{"VornWorkSpace", "ALERTSCHECKED", "Condition", 0, "lvl"}, "", condition + level + R"("")"},
        {{"VornWorkSpace", "ALERTSCHECKED", "Condition", 0, "lvl"}, "abc", condition + level + R"("abc")"},
        {{"VornWorkSpace", "ALERTSCHECKED", "Condition", 0, "lvl"}, " 1", condition + level + R"(" 1")"},
        {{"VornWorkSpace", "ALERTSCHECKED", "Condition", 0, "lvl"}, "1 ", condition + level + R"("1 ")"},
        {{"VornWorkSpace", "ALERTSCHECKED", "Condition", 0, "lvl"}, "01", condition + level + R"("01")"},
        {{"VornWorkSpace", "ALERTSCHECKED", "Condition", 0, "lvl"}, "+2", condition + level + R"("+2")"},
        {{"VornWorkSpace", "ALERTSCHECKED", "Condition", 0, "lvl"}, "2.0", condition + level + R"("2.0")"},
        {{"VornWorkSpace", "ALERTSCHECKED", "Condition", 0, "lvl"}, "0", condition + level + R"("0")"},
        {{"VornWorkSpace", "ALERTSCHECKED", "Condition", 0, "lvl"}, "4", condition + level + R"("4")"},
        {{"VornWorkSpace", "ALERTSCHECKED", "Condition", 0, "lvl"}, "-1", condition + level + R"("-1")"},
        // A long text is cut to its first 64 bytes and its length, never within a character; a
        // control character is shown by its code, so that no ESC reaches a terminal.
        {{"VornWorkSpace", "ALERTSCHECKED", "Condition", 0, "lvl"},
         std::string(200000, '7'),
         condition + level + "\"" + std::string(64, '7') + "…\" (a text of 200000 bytes)"},
        {{"VornWorkSpace", "ALERTSCHECKED", "Condition", 0, "lvl"},
         std::string(63, '7') + "é" + std::string(1000, '7'),
         condition + level + "\"" + std::string(63, '7') + "…\" (a text of 1065 bytes)"},
        {{"VornWorkSpace", "ALERTSCHECKED", "Condition", 0, "lvl"},
         std::string(64, '7'),
         condition + level + "\"" + std::string(64, '7') + "\""},
        {{"VornWorkSpace", "ALERTSCHECKED", "Condition", 0, "lvl"},
         "1\x1b[2J",
         condition + level + R"("1\u001b[2J")"},
        {{"VornWorkSpace", "Other\x1b]0;x\x07"},
         1,
         space + R"("Other\u001b]0;x\u0007" is no member of a workspace)"},
        {{"VornWorkSpace", "ALERTSCHECKED", "Condition"},
         json::object(),
         space + R"("ALERTSCHECKED"."Condition" takes an array, not an object)"},
        {{"VornWorkSpace", "GRAPHCHECKED", "Package$Package Power"},
         "7",
         graph + R"( takes a whole graph direction, not "7")"},
        {{"VornWorkSpace", "GRAPHCHECKED", "Package$Package Power"},
         nullptr,
         graph + " takes a whole graph direction, not null"},
        {{"VornWorkSpace", "GRAPHCHECKED", "Package$Package Power"},
         json::array({1}),
         graph + " takes a whole graph direction, not an array"},
        {{"VornWorkSpace", "GRAPHCHECKED", "Package$Package Power"},
         1.5,
         graph + " takes a whole graph direction, not 1.5"},
        {{"VornWorkSpace", "MONITORCHECKED", "Package$Package Power"},
         0,
         space + R"("MONITORCHECKED"."Package$Package Power" takes "", not 0)"},
        {{"VornWorkSpace", "MONITORCHECKED"},
         json::array(),
         space + R"("MONITORCHECKED" takes an object, not an array)"},
        {{"VornWorkSpace", "Version"}, "1.0", space + R"("Version" takes a number, not "1.0")"},
        {{"VornWorkSpace", "USERCHECKED", "ResetControlsOnClose"},
         1,
         space + R"("USERCHECKED"."ResetControlsOnClose" takes true or false, not 1)"},
        {{"VornWorkSpace", "USERCHECKED", "LogSettings", "log", "fileName"},
         "a\tb",
         space +
             R"("USERCHECKED"."LogSettings"."log"."fileName" takes a file name the log can use (a file name holds no control character), not "a\u0009b")"},
        {{"VornWorkSpace", "USERCHECKED", "LogSettings"},
         "x",
         space + R"("USERCHECKED"."LogSettings" takes an object, not "x")"},
        {{"VornWorkSpace", "Other"}, 1, space + R"("Other" is no member of a workspace)"},
        {{"Other"}, 1, R"("Other" is no member of a workspace)"},
        {{"VornWorkSpace"}, 5, R"("VornWorkSpace" takes an object, not 5)"},
    };
    // Writes one broken file, loads it with two lists of parts, and checks that the message is the
    // expected one and that settings, document and flags are still those of the good load.
    const auto refusedWith = [&](const std::string& name, const std::string& content,
                                 const std::string& refusal) {
        SCOPED_TRACE(name);
        const fs::path file = home.write("Documents/Vornhome/workspace/" + name, content);
        // The second list asks neither for the settings nor for graphs and alerts, yet the same
        // refusal is expected: the file is checked as a whole, whichever sections are requested.
        for (const char* parts :
             {",USERCHECKED,MONITORCHECKED,GRAPHCHECKED,ALERTSCHECKED", ",0,MONITORCHECKED"}) {
            const json reply = run("LoadWorkspace", file.string() + parts);
            EXPECT_EQ(reply["CommandStatus"]["Message"],
                      "LoadWorkspace LoadWorkspaceRequest Failed: " + refusal);
            // Whatever the file holds, the refusal stays short: the place, what it takes, and at
            // most the first bytes of what stood there.
            EXPECT_LT(reply.dump().size(), 1024u);
            EXPECT_EQ(rig.settings, before);
            EXPECT_EQ(controller->getWorkspaceJson(), documentBefore);
            // The flags are compared too, as they name the file and parts of the load that is in
            // effect and must go on matching the kept document.
            EXPECT_EQ(controller->getWorkspaceFlags(), flagsBefore);
        }
    };
    std::size_t number = 0;
    for (const auto& c : cases) {
        json document = alerts;
        json* at = &document;
        // Walks to the parent of the member to change, stopping one step short. For
        // "VornWorkSpace", "ALERTSCHECKED", "Features", 0, "name" it takes four steps and ends at
        // the first row. A path of one name takes no step, and the change is made at the top of
        // the document.
        for (std::size_t i = 0; i + 1 < c.path.size(); ++i)
            at = c.path[i].is_number() ? &(*at)[c.path[i].get<std::size_t>()]
                                       : &(*at)[c.path[i].get<std::string>()];
        // The assignment replaces the member or, for a name the object lacks, adds it. Numbers
        // index arrays and texts name members, so the two need separate calls.
        const json& last = c.path.back();
        if (last.is_number())
            (*at)[last.get<std::size_t>()] = c.value;
        else
            (*at)[last.get<std::string>()] = c.value;
        // The running number gives each case its own file name, which also appears in the trace of
        // a failure.
        refusedWith("case" + std::to_string(++number) + ".json", document.dump(), c.refusal);
    }
    json missing = alerts;
    // A save writes this member even when nothing is ticked, as null, so its absence marks a file
    // that is not of the saved form.
    missing["VornWorkSpace"].erase("MONITORCHECKED");
    refusedWith("missing.json", missing.dump(),
                space.substr(0, space.size() - 1) + R"( has no "MONITORCHECKED")");
    const std::string noWorkspace =
        R"(the file is no workspace: it takes an object with "VornWorkSpace", not )";
    // The top level is refused in words of its own: an object is said to lack the member, and
    // another value is shown or, for an array, named by its kind.
    refusedWith("foo.json", R"({"foo":1})", noWorkspace + "an object without it");
    refusedWith("array.json", "[]", noWorkspace + "an array");
    refusedWith("text.json", R"("hello")", noWorkspace + R"("hello")");
    refusedWith("null.json", "null", noWorkspace + "null");
    // Bytes are counted from 1: the brace, a blank, "t", "h". After "t" JSON allows nothing but
    // "true", so the "h" at byte 4 is the first one that cannot fit.
    refusedWith("notjson.json", "{ this", "the file is no workspace: it is not JSON (at byte 4)");
    std::string huge = alerts.dump();
    // Edited as text, because 1e400 is beyond the range of a double and cannot be put into a json
    // value. The quoted name and its colon are 14 characters, so the insertion lands right before
    // the old number and gives "PollingTime":1e400,"x":500, which is still well formed. The offset
    // relies on dump() without an indent writing no blank after the colon.
    huge.replace(huge.find("\"PollingTime\":") + 14, 0, "1e400,\"x\":");
    refusedWith("huge.json", huge, "the file is no workspace: it holds a number too large to be read: 1e400");
    // A number of 100,001 digits is shown by its first 64 and its length.
    std::string longNumber = alerts.dump();
    // The same insertion with a number of digits alone. The refusal shows it without quotes, since
    // it is a number and not a text: the 1 and 63 zeros make up the 64 bytes.
    longNumber.replace(longNumber.find("\"PollingTime\":") + 14, 0,
                       "1" + std::string(100'000, '0') + ",\"x\":");
    refusedWith("long.json", longNumber,
                "the file is no workspace: it holds a number too large to be read: 1" + std::string(63, '0') +
                    "… (a text of 100001 bytes)");
    // The folder's name ends in ".json", so the name gives no cause for refusal and the message
    // has to come from what the path points to.
    const fs::path folder = home.path() / "Documents/Vornhome/workspace/dir.json";
    fs::create_directories(folder);
    EXPECT_EQ(run("LoadWorkspace", folder.string() + ",USERCHECKED")["CommandStatus"]["Message"],
              "LoadWorkspace LoadWorkspaceRequest Failed: the workspace path names a folder or other "
              "non-file, not a file: " +
                  shownPath(folder.string()));

    // The form a save writes, alerts and graphs included, is taken; so are the members the load
    // does not read or works out again: any number of "Version", any text of "logType", and rows
    // without "uidExp" or alerts without "Features"; each level is taken.
    const fs::path whole = home.write("Documents/Vornhome/workspace/whole.json", alerts.dump());
    EXPECT_TRUE(succeeded(
        run("LoadWorkspace", whole.string() + ",USERCHECKED,MONITORCHECKED,GRAPHCHECKED,ALERTSCHECKED")));
    // The document is kept as read, with the graph and alert sections, not reduced to what the
    // load applies.
    EXPECT_EQ(controller->getWorkspaceJson(), alerts);
    json lean = alerts;
    lean["VornWorkSpace"]["Version"] = 2.0;
    lean["VornWorkSpace"]["USERCHECKED"]["LogSettings"]["log"]["logType"] = "Other";
    lean["VornWorkSpace"]["ALERTSCHECKED"].erase("Features");
    lean["VornWorkSpace"]["ALERTSCHECKED"]["Condition"][0].erase("uidExp");
    // Together with the row already there, at level "2", these two rows cover the three levels.
    // Neither has a "uidExp".
    lean["VornWorkSpace"]["ALERTSCHECKED"]["Condition"].push_back({{"exp", "(a_b>2)"}, {"lvl", "3"}});
    lean["VornWorkSpace"]["ALERTSCHECKED"]["Condition"].push_back({{"exp", "(a_b>3)"}, {"lvl", "1"}});
    const fs::path leanFile = home.write("Documents/Vornhome/workspace/lean.json", lean.dump());
    EXPECT_TRUE(succeeded(
        run("LoadWorkspace", leanFile.string() + ",USERCHECKED,MONITORCHECKED,GRAPHCHECKED,ALERTSCHECKED")));
    EXPECT_EQ(controller->getWorkspaceJson(), lean);
    // The log type is not held to a list, but it is still applied: the text from the file reaches
    // the settings.
    EXPECT_EQ(rig.settings.logType, "Other");
}

// The settings section is taken as "SetSettings" takes the same values: whole periods above 0, a
// log format and file option of those offered, a flag of 0 or 1. A value it cannot take is named
// with what the file holds, and nothing changes.
TEST_F(WorkspaceTest, SettingsValuesAreTakenAsSetSettingsTakesThem) {
    // Messages are put together from the place, the rule and the value, so the pieces below are
    // shared by many cases.
    const std::string failed =
        "LoadWorkspace LoadWorkspaceRequest Failed: \"VornWorkSpace\".\"USERCHECKED\".";
    const std::string log = "\"LogSettings\".\"log\".";
    const std::string period = " takes a whole number of milliseconds from 1 to 2147483647, not ";
    struct Case {
        const char* title;
        std::vector<std::string> path;  // below "USERCHECKED"
        // What the member becomes in the file and, where it is taken, also what the setting must
        // read afterwards.
        json value;
        std::string message;  // empty: taken
    };
    const std::vector<std::string> polling = {"PollingTime"};
    const std::vector<std::string> refresh = {"DisplayRefreshRate"};
    const std::vector<std::string> sync = {"LogSettings", "log", "syncPeriod"};
    const std::vector<std::string> statics = {"LogSettings", "log", "logStaticData"};
    const std::vector<std::string> format = {"LogSettings", "log", "format"};
    const std::vector<std::string> option = {"LogSettings", "log", "fileOption"};
    // A period may be written as 1500.0, as it is whole, but 700.9 is refused rather than cut, and
    // true does not count as 1. The sync period may be 0, while the other two start at 1. Some
    // literals are split in two after a hex escape, because the escape would otherwise swallow the
    // following "2" as another hex digit.
    const Case cases[] = {
        {"a whole real period", polling, 1500.0, ""},
        {"an unsigned period", refresh, 9u, ""},
        {"a fractional period", polling, 700.9, failed + "\"PollingTime\"" + period + "700.9"},
        {"a negative fraction", refresh, -2.7, failed + "\"DisplayRefreshRate\"" + period + "-2.7"},
        {"a boolean period", polling, true, failed + "\"PollingTime\"" + period + "true"},
        {"a sync period of 0", sync, 0, ""},
        {"a negative sync period", sync, -1,
         failed + log + "\"syncPeriod\" takes a whole number of milliseconds from 0 to 2147483647, not -1"},
        {"static data 1", statics, 1, ""},
        {"static data 7", statics, 7, failed + log + "\"logStaticData\" takes 0 or 1, not 7"},
        {"an offered format", format, "html", ""},
        {"a format not offered", format, "pdf",
         failed + log + R"("format" takes "csv" or "html", not "pdf")"},
        {"an offered file option", option, "Create New With Time Stamp", ""},
        {"a file option not offered", option, "Maybe",
         failed + log +
             R"("fileOption" takes "Create New With Time Stamp" or "Append To Existing File", not "Maybe")"},
        // A value is shown as every refusal shows outside text: a long one by its first 64 bytes
        // and its length, control characters (DEL and the C1 controls too) by their code, a list
        // by its kind; the reply, and the terminal line of -w=, stay short.
        {"a file option of 100 KB", option, std::string(100'000, 'M'),
         failed + log +
             R"("fileOption" takes "Create New With Time Stamp" or "Append To Existing File", not ")" +
             std::string(64, 'M') + "…\" (a text of 100000 bytes)"},
        {"a format with a CSI", format,
         "\xc2\x9b"
         "2J\x7f",
         failed + log + R"("format" takes "csv" or "html", not "\u009b2J\u007f")"},
        {"a format as a long list", format, json::array({std::string(100'000, 'h')}),
         failed + log + R"("format" takes "csv" or "html", not an array)"},
        {"a polling time of 100 KB", polling, std::string(100'000, '5'),
         failed + "\"PollingTime\"" + period + "\"" + std::string(64, '5') + "…\" (a text of 100000 bytes)"},
        {"a file name of 100 KB",
         {"LogSettings", "log", "fileName"},
         std::string(100'000, 'f'),
         failed + log +
             "\"fileName\" takes a file name the log can use (at most 225 bytes before its extension, which "
             "the "
             "log follows with a time stamp and its own extension, not 100000), not \"" +
             std::string(64, 'f') + "…\" (a text of 100000 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Each value that is taken differs from the one in this base document: 1500 and 9 against
        // 1, a sync period of 0 against 1, "html" against "csv". A load that ignored the change
        // would therefore fail the comparison at the end.
        json document = json::parse(
            R"({"VornWorkSpace":{"Version":1.0,"MONITORCHECKED":null,"USERCHECKED":{"DisplayRefreshRate":1,"PollingTime":1,
            "ResetControlsOnClose":false,"LogSettings":{"log":{"logType":"Table","format":"csv","syncPeriod":1,
            "fileName":"f","fileOption":"Append To Existing File","logStaticData":0}}}}})");
        json* member = &document["VornWorkSpace"]["USERCHECKED"];
        // Unlike the walk in the test before, this one goes to the member itself, which is then
        // overwritten through the pointer.
        for (const auto& key : c.path) member = &(*member)[key];
        *member = c.value;
        const fs::path file = home.write("Documents/Vornhome/workspace/values.json", document.dump());
        // Taken anew in each round, since a case that is accepted changes the settings for the
        // ones after it.
        const AppSettings before = rig.settings;
        const json reply = run("LoadWorkspace", file.string() + ",USERCHECKED");
        if (!c.message.empty()) {
            EXPECT_EQ(reply["CommandStatus"]["Message"], c.message);
            EXPECT_EQ(rig.settings, before);
            continue;
        }
        EXPECT_EQ(reply["CommandStatus"]["Message"], "LoadWorkspace Success");
        const AppSettings& s = rig.settings;
        // Puts the settings back under the names the file uses, so that the last step of a case's
        // path finds the value to compare. An accepted case for another member, such as the file
        // name, would need an entry here first: indexing a const json demands that the key exists.
        const json taken = {
            {"PollingTime", s.pollingTime},       {"DisplayRefreshRate", s.displayRefreshTime},
            {"syncPeriod", s.logSyncPeriod},      {"logStaticData", s.logStaticData},
            {"format", s.logFormatUserSelection}, {"fileOption", s.logOptionSelection}};
        // The json library compares numbers by value across its number types, so the integer 1500
        // in the settings equals the 1500.0 from the file.
        EXPECT_EQ(taken[c.path.back()], c.value);
    }
}

// What a load's "Args" names after the file: the sections and "0"; anything else is refused
// before the file is read, and the controller keeps what it had.
TEST_F(WorkspaceTest, PartsThatNameNoSectionAreRefused) {
    const fs::path file = workspaces / "ok.json";
    ASSERT_TRUE(succeeded(run("SaveWorkspace", file.string())));
    // The end of each refusal, listing everything that may stand after the file.
    const std::string sections =
        R"(: "USERCHECKED", "MONITORCHECKED", "GRAPHCHECKED", "ALERTSCHECKED" or "0")";
    // The parts are matched exactly: case counts, a leading blank is not trimmed, and "00" is not
    // "0". An empty part between two commas is refused, while a comma at the very end is accepted.
    // Since an empty text is thus a real refused part, "." marks the rows that are taken.
    const struct {
        std::string parts;
        std::string refused;  // ".": taken
        std::string shown;    // how the refusal shows it; empty: in quotes as it is
    } cases[] = {
        {",BOGUS", "BOGUS"},
        {",USERCHECKED,usercheck", "usercheck"},
        {",monitorchecked", "monitorchecked"},
        {",0,,0", ""},
        {", USERCHECKED", " USERCHECKED"},
        {",00", "00"},
        // Shown as every refusal shows outside text: control characters by their code, a long one cut.
        {",a\x1b[2Jb", "a\x1b[2Jb", "\"a\\u001b[2Jb\""},
        {"," + std::string(1000, 'x'), "x", "\"" + std::string(64, 'x') + "…\" (a text of 1000 bytes)"},
        {",a\xc2\x9b"
         "2Jb\x7f",
         "a\xc2\x9b"
         "2Jb\x7f",
         "\"a\\u009b2Jb\\u007f\""},
        {",USERCHECKED,MONITORCHECKED,GRAPHCHECKED,ALERTSCHECKED,0", "."},
        {"", "."},
        {",0,MONITORCHECKED,", "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parts);
        // The refused rows stand first, before a load has succeeded, so what must be kept there is
        // the controller's initial document.
        const json before = controller->getWorkspaceJson();
        const json reply = run("LoadWorkspace", file.string() + c.parts);
        if (c.refused != ".") {
            // Most rows are shown as they are, in quotes. Rows with control characters or a long
            // part give the shown form themselves.
            const std::string shown = c.shown.empty() ? "\"" + c.refused + "\"" : c.shown;
            EXPECT_EQ(reply["CommandStatus"]["Message"], "LoadWorkspace LoadWorkspaceRequest Failed: " +
                                                             shown + " is no part of a workspace" + sections);
            EXPECT_EQ(controller->getWorkspaceJson(), before);
        } else {
            EXPECT_EQ(reply["CommandStatus"]["Message"], "LoadWorkspace Success");
        }
    }
}

// Paths that leave the folder, or seem to stay in it and do not, must fail for a save as well as
// for a load.
TEST_F(WorkspaceTest, PathsOutsideTheWorkspaceFolderAreRefused) {
    const fs::path outside = home.makeFolder("elsewhere");
    // A known content, so that a save that got through one of the links would be seen by the text
    // having changed.
    std::ofstream(outside / "victim.json") << "KEEP";
    // Judged by its text alone, a path through this link lies inside the workspace folder; it
    // takes resolving the link to see that it leads out.
    fs::create_directory_symlink(outside, workspaces / "link");
    fs::create_symlink(outside / "victim.json", workspaces / "victim-link.json");
    // Joining paths does not remove "..", so the third one reaches the handler as written. The
    // last two stay inside but cannot be saved to: one names a folder that does not exist, the
    // other the workspace folder itself.
    const std::vector<std::string> paths = {
        "relative.json",
        "Documents/Vornhome/workspace/x.json",
        (workspaces / ".." / "escape.json").string(),
        (workspaces / "link" / "victim.json").string(),
        (workspaces / "victim-link.json").string(),
        (outside / "victim.json").string(),
        (workspaces / "missing-folder" / "x.json").string(),
        workspaces.string(),
    };
    for (const auto& path : paths) {
        EXPECT_FALSE(succeeded(run("SaveWorkspace", path))) << path;
        EXPECT_EQ(run("SaveWorkspace", path)["CommandStatus"]["Message"].get<std::string>().rfind(
                      "SaveWorkspace SaveWorkspaceRequest Failed: ", 0),
                  0u);
        EXPECT_FALSE(succeeded(run("LoadWorkspace", path + ",USERCHECKED"))) << path;
    }
    EXPECT_EQ(readFile(outside / "victim.json"), "KEEP");
    // This is where the path with ".." would have put its file, one level above the workspace
    // folder.
    EXPECT_FALSE(fs::exists(home.path() / "Documents/Vornhome/escape.json"));
    // An empty json is null: none of the loads handed the controller a document.
    EXPECT_EQ(controller->getWorkspaceJson(), json());
    // ".." that stays inside the folder is fine.
    fs::create_directory(workspaces / "sub");
    // The folder "sub" is created first so that the path can be followed on disk; it then comes
    // back to the workspace folder.
    EXPECT_TRUE(succeeded(run("SaveWorkspace", (workspaces / "sub" / ".." / "ok.json").string())));
    EXPECT_TRUE(fs::exists(workspaces / "ok.json"));
}

// A save names a file the folder's list shows: a ".json" name the file system takes as typed.
TEST_F(WorkspaceTest, SavesRefuseNamesTheFolderWouldNotList) {
    const std::string failed = "SaveWorkspace SaveWorkspaceRequest Failed: not a workspace file name: ";
    // The limit of 255 bytes counts the extension: 250 + 5 is exactly 255 and is taken, 252 + 5 is
    // 257 and is not. The extension may be in capitals, but a name that is nothing but ".json" is
    // refused. Blanks are allowed within a name, not at its ends.
    const struct {
        std::string name;
        std::string reason;  // empty: taken
    } cases[] = {
        {"s5.txt", R"(the folder lists only names ending in ".json")"},
        {"s5", R"(the folder lists only names ending in ".json")"},
        {".json", R"(the folder lists only names ending in ".json")"},
        {"x.json ", "a file name has no blanks around it"},
        {" x.json", "a file name has no blanks around it"},
        {std::string("a\x01.json"), "a file name holds no control character"},
        {std::string(252, 'n') + ".json", "a file name of at most 255 bytes, not 257"},
        {std::string(250, 'n') + ".json", ""},
        {"Mixed.JSON", ""},
        {"with blank inside.json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = workspaces / c.name;
        const json reply = run("SaveWorkspace", file.string());
        if (c.reason.empty()) {
            EXPECT_TRUE(succeeded(reply));
            EXPECT_TRUE(fs::exists(file));
            continue;
        }
        // The whole path is shown, not the name alone, and it may be long enough to be cut, so its
        // expected form is worked out by shownPath.
        EXPECT_EQ(reply["CommandStatus"]["Message"], failed + c.reason + ": " + shownPath(file.string()));
        // The form of exists() without an error code may throw for a name too long for the file
        // system; with one, it returns false and the test can go on.
        std::error_code tooLong;
        EXPECT_FALSE(fs::exists(file, tooLong));
    }
    // A fine name for the file system, but a load would split it into a file ending in "a" and a
    // part "b.json", so the save refuses what could never be loaded again.
    const json comma = run("SaveWorkspace", (workspaces / "a,b.json").string());
    EXPECT_EQ(
        comma["CommandStatus"]["Message"],
        R"(SaveWorkspace SaveWorkspaceRequest Failed: a workspace path holds no "," (a load's "Args" is split there): )" +
            shownPath((workspaces / "a,b.json").string()));
}

// A refused path is shown as every refusal shows outside text: a request's path may be as long as
// the request, and hold terminal controls.
TEST_F(WorkspaceTest, RefusedPathsAreShownQuotedCutAndWithoutControls) {
    const std::string loadFailed = "LoadWorkspace LoadWorkspaceRequest Failed: ";
    const std::string saveFailed = "SaveWorkspace SaveWorkspaceRequest Failed: ";
    // Several of these paths break more than one rule, so the rows also pin which is reported: a
    // relative path is named as such before its missing ".json" is, and a comma before the place
    // outside the folder. The lengths differ by what is counted: the name of 100000 + 5 bytes is
    // 100005, the path with its slash 100006, and the slash takes one of the 64 bytes shown.
    const struct {
        const char* command;
        std::string path;
        std::string message;
    } cases[] = {
        {"LoadWorkspace", "/" + std::string(100'000, 'w') + ".json",
         loadFailed + "WorkSpace File does not exist: \"/" + std::string(63, 'w') +
             "…\" (a text of 100006 bytes)"},
        {"LoadWorkspace",
         "/no\x1b[2J\x7f\xc2\x9b"
         "b.json",
         loadFailed + R"(WorkSpace File does not exist: "/no\u001b[2J\u007f\u009bb.json")"},
        {"LoadWorkspace", "relative\x1b]0;x\x07.json",
         loadFailed + R"(the workspace path is not absolute: "relative\u001b]0;x\u0007.json")"},
        {"SaveWorkspace", std::string(100'000, 'r'),
         saveFailed + "the workspace path is not absolute: \"" + std::string(64, 'r') +
             "…\" (a text of 100000 bytes)"},
        {"SaveWorkspace", "/" + std::string(100'000, 'n') + ".json",
         saveFailed + "not a workspace file name: a file name of at most 255 bytes, not 100005: \"/" +
             std::string(63, 'n') + "…\" (a text of 100006 bytes)"},
        {"SaveWorkspace", "/x\x1b[2J,y.json",
         saveFailed +
             R"(a workspace path holds no "," (a load's "Args" is split there): "/x\u001b[2J,y.json")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The loads send the path with no parts after it. None of their paths holds a comma, so
        // each reaches the handler in one piece.
        EXPECT_EQ(run(c.command, c.path)["CommandStatus"]["Message"], c.message);
    }
    EXPECT_EQ(controller->getWorkspaceJson(), json());
}

// Covers both ends of a save by replacement: a failure leaves the folder as it was, and a success
// puts the new file in the old one's place.
TEST_F(WorkspaceTest, AFailedSaveKeepsTheOldFileAndLeavesNoTemporaryFile) {
    const fs::path file = workspaces / "kept.json";
    ASSERT_TRUE(succeeded(run("SaveWorkspace", file.string())));
    const std::string old = readFile(file);
    // A folder in place of the target: the rename fails after the document was written aside.
    const fs::path folderTarget = workspaces / "taken.json";
    fs::create_directory(folderTarget);
    // With something inside, the folder cannot be removed as an empty one to make way for the
    // file, and the check below can tell that its content is still there.
    fs::create_directory(folderTarget / "inside");
    EXPECT_FALSE(succeeded(run("SaveWorkspace", folderTarget.string())));
    EXPECT_TRUE(fs::is_directory(folderTarget / "inside"));
    std::size_t entries = 0;
    // Counts the direct entries, so the folder within "taken.json" does not add to the number. A
    // temporary file left behind would make it 3.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(workspaces)) ++entries;
    EXPECT_EQ(entries, 2u);  // kept.json and taken.json
    EXPECT_EQ(readFile(file), old);
    // Saving again replaces the file whole.
    rig.settings.pollingTime = 300;
    ASSERT_TRUE(succeeded(run("SaveWorkspace", file.string())));
    // The polling time went from 500 to 300 in between, so an unchanged text would mean the second
    // save did not reach the file.
    EXPECT_NE(readFile(file), old);
}

}  // namespace
}  // namespace vorn
