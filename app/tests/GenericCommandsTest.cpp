// The generic and solver commands through the dispatcher in observer mode: each test builds a
// command table with the solver and generic handlers over its own install folder and its own
// HOME, and reads what the observer receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <regex>

#include "app/AppHelpers.h"
#include "app/AppSettingsManager.h"
#include "app/CommandFactoryImpl.h"
#include "app/GenericCmdContext.h"
#include "app/GenericCmdHandler.h"
#include "app/GlobalSettings.h"
#include "app/ServiceManager.h"
#include "app/SolverCmdHandler.h"
#include "app/tests/CommandTestSupport.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds the whole reply expected on success, so that a test compares every member and not just
// the status. The data comes by pointer because a missing "Data" and a "Data" of null are
// different replies.
json success(const std::string& command, const json* data = nullptr) {
    json out = {{"Command", command},
                {"CommandStatus", {{"Message", command + " Success"}, {"Status", "Success"}}}};
    if (data != nullptr) out["Data"] = *data;
    return out;
}

// Builds the reply expected on failure. The command name stands before the message, so callers
// pass only what follows it, and there is no "Data" member.
json failure(const std::string& command, const std::string& message) {
    return {{"Command", command},
            {"CommandStatus", {{"Message", command + " " + message}, {"Status", "error"}}}};
}

// Canned replies of the test installation: every key but "GetGraphData".
json cannedReplies() {
    json canned = json::object();
    for (const auto key : GenericCmdHandler::cannedReplyKeys()) {
        // The one key left out lets a test see what happens when the replies file lacks an entry
        // that a command needs.
        if (key != "GetGraphData") canned[std::string(key)] = {{"canned", std::string(key)}, {"n", 1}};
    }
    return canned;
}

// The settings every test starts from. The numbers differ from one another, so a reply that took
// the wrong field would show. They are stored directly and skip the checks of "SetSettings", which
// is how the static data value can be 3 although that command takes only 0 or 1.
AppSettings platformSettings() {
    AppSettings s;
    s.displayRefreshTime = 1000;
    s.pollingTime = 500;
    s.resetControlsOnClose = true;
    s.MonHelpStatus = true;
    s.logType = "Default";
    s.logFormats = {"csv", "html"};
    s.logFormatUserSelection = "csv";
    s.logSyncPeriod = 2000;
    s.logFileName = "VornLog";
    s.appLogFilePath = "app.log";
    s.appLogFileType = "txt";
    s.logOption = {"Create New With Time Stamp", "Append To Existing File"};
    s.logOptionSelection = "Create New With Time Stamp";
    s.logStaticData = 3;
    s.isClientSku = 1;
    s.platformFamily = 2;
    s.platformVariant = 7;
    s.platformDisplayName = "Pellor S Quorl Processor";
    s.platformFamilyName = "PELLOR";
    return s;
}

// Each test gets its own install folder, HOME and dispatcher, but the settings are shared by the
// whole process. They are therefore saved by the first member, before the constructor body
// overwrites them, and put back last, after the dispatcher and its handlers are gone.
class GenericCommandsTest : public ::testing::Test {
  protected:
    GenericCommandsTest() : home_((folder.path() / "home").string()) {
        folder.makeFolder("home");
        install = folder.makeFolder("install");
        // The files have to exist before the dispatcher is built, because making the context
        // throws when the canned replies are missing.
        folder.write("install/" + std::string(GenericCmdContext::kCannedFileName), cannedReplies().dump(2));
        folder.write("install/" + std::string(GenericCmdHandler::kComponentsFileName),
                     R"({"Components":[{"Name":"Monitor"}]})");
        GlobalSettings::instance().set(platformSettings());
    }

    // Fixed names for the system and the computer keep the expected replies the same on every
    // machine. A test that needs other names calls build again, which replaces the context and the
    // manager.
    void SetUp() override { build(OsNames{"Quorl Linux 12", "bench-7"}); }

    void build(const OsNames& names) {
        // The context is shared with the generic handler, so tests can look into the state that
        // the commands leave there.
        context = std::make_shared<GenericCmdContext>(install, names);
        auto factory = std::make_unique<CommandFactoryImpl>();
        factory->addHandler(CommandHandlerKind::Solver, std::make_shared<SolverCmdHandler>());
        factory->addHandler(CommandHandlerKind::Generic,
                            std::make_shared<GenericCmdHandler>(context, [this](CommMsg response) {
                                // The handler is made before the manager it answers through. The
                                // lambda therefore captures the fixture and looks the manager up
                                // at the time of each reply, when it has been set.
                                return manager->sendOneResponse(std::move(response));
                            }));
        manager = std::make_unique<ServiceManager>(std::move(factory));
        manager->setMode(ServiceManager::kObserverMode);
        manager->registerObserver(&observer);
    }

    // Runs one request and gives every reply, parsed.
    std::vector<json> run(const json& request) {
        // Drops the replies of earlier requests, so the result holds those of this request alone.
        // The texts are read right after processCommand, which relies on replies being delivered
        // before it returns.
        observer.clear();
        manager->processCommand(CommMsg(request.dump()));
        std::vector<json> replies;
        for (const auto& text : observer.texts()) replies.push_back(json::parse(text));
        return replies;
    }
    std::vector<json> run(const std::string& command, const json& params) {
        return run(json{{"Command", command}, {"params", params}});
    }
    json one(const std::string& command, const json& params = json::object()) {
        const auto replies = run(command, params);
        // A function that returns a value cannot use the ASSERT macros, so a wrong count is only
        // recorded here. With no reply it returns null, which makes the caller's comparison fail
        // without reading past the end of the vector.
        EXPECT_EQ(replies.size(), 1U) << command;
        return replies.empty() ? json() : replies[0];
    }

    // Ends in a slash, as the stored folder settings do, so the expected paths can be built by
    // plain concatenation.
    std::string documents() const { return home_ + "/Documents/"; }

    // The commands change process-wide settings; later tests of the same process find them as
    // they were.
    test::ScopedProcessSettings processSettings_;
    // Comes before the home path, which is built from it, and that path comes before the object
    // that sets HOME. Members are initialised in the order of their declaration, so moving one of
    // them up would use a member that is not yet made.
    test::TempFolder folder;
    fs::path install;
    std::string home_;
    test::ScopedHome scopedHome{home_};
    // Declared before the manager and so destroyed after it; the manager is given only its
    // address.
    test::RecordingObserver observer;
    std::shared_ptr<GenericCmdContext> context;
    std::unique_ptr<ServiceManager> manager;
};

TEST_F(GenericCommandsTest, GetToolInfoRowsAndUserFolders) {
    const std::string exe = getExecutablePath();
    const std::string docs = documents();
    // The order of the rows is part of the reply. Other tests pick rows by position: 9 for the
    // telemetry flag, 10 for the system version and 11 for the kind of platform.
    const json rows = json::array({
        {{"Key", "DefaultPath"}, {"Value", exe}},
        {{"Key", "CurrentIpAddress"}, {"Value", "127.0.0.1"}},
        {{"Key", "OperatingSystem"}, {"Value", "Windows"}},
        {{"Key", "WorkSpacePath"}, {"Value", docs + "Vornhome/workspace/"}},
        {{"Key", "ScriptFilePath"}, {"Value", docs + "Vornhome/script/"}},
        {{"Key", "LogPath"}, {"Value", docs + "Vornhome/log/"}},
        {{"Key", "AlertPath"}, {"Value", docs + "Vornhome/alert/"}},
        {{"Key", "InstalledPath"}, {"Value", exe}},
        {{"Key", "IsTelemetryLicenseAgreed"}, {"Value", "1"}},
        {{"Key", "IsTelemetryEnabled"}, {"Value", "1"}},
        {{"Key", "OSVersion"}, {"Value", "Quorl Linux 12"}},
        {{"Key", "platform_sku"}, {"Value", "client"}},
        {{"Key", "ShowControlWarning"}, {"Value", "1"}},
    });
    EXPECT_EQ(one("GetToolInfo"), success("GetToolInfo", &rows));

    // The command also has a side effect: it works out the user folders from HOME and stores them
    // in the settings. Everything else must stay as it was, so the whole structure is compared.
    AppSettings expected = platformSettings();
    expected.documentsPath = docs;
    expected.workspacePath = docs + "Vornhome/workspace/";
    expected.scriptPath = docs + "Vornhome/script/";
    expected.logPath = docs + "Vornhome/log/";
    expected.alertPath = docs + "Vornhome/alert/";
    EXPECT_EQ(GlobalSettings::instance().get(), expected);
    // The settings manager holds a copy of its own, first loaded from the shipped settings file.
    // The command has to bring it level with the global settings, or the two would disagree from
    // then on.
    EXPECT_EQ(AppSettingsManager::getInstance().getSettings(), expected);
    EXPECT_FALSE(fs::exists(docs));  // no folder is created

    // A second one gives the same rows and leaves the same folders.
    EXPECT_EQ(one("GetToolInfo"), success("GetToolInfo", &rows));
    EXPECT_EQ(GlobalSettings::instance().get(), expected);

    // The reply is compact with its members in name order.
    observer.clear();
    manager->processCommand(CommMsg(std::string(R"({"Command":"GetToolInfo"})")));
    ASSERT_EQ(observer.texts().size(), 1U);
    // Finding the text with rfind from position 0 means that the reply starts with it. The check
    // stops before the path of the executable, which differs from one build folder to another.
    EXPECT_EQ(
        observer.texts()[0].rfind(
            R"({"Command":"GetToolInfo","CommandStatus":{"Message":"GetToolInfo Success","Status":"Success"},"Data":[{"Key":"DefaultPath","Value":")",
            0),
        0U);
}

TEST_F(GenericCommandsTest, GetToolInfoServerSku) {
    AppSettings server = platformSettings();
    server.isClientSku = 0;
    GlobalSettings::instance().set(server);
    const json reply = one("GetToolInfo");
    // Only the client flag was changed, so this row alone shows that the kind is read from the
    // settings when the request arrives.
    EXPECT_EQ(reply["Data"][11], (json{{"Key", "platform_sku"}, {"Value", "server"}}));
}

TEST_F(GenericCommandsTest, GetTargetInfoNamesThePlatformBeforeAndAfterGetToolInfo) {
    // These rows use "key" and "value" in lower case, unlike those of "GetToolInfo", and clients
    // depend on the spelling. The expected build date is the day on which this test was compiled.
    auto rows = [](const std::string& version, const std::string& platform) {
        return json::array({
            {{"key", "BuildDate"}, {"value", __DATE__}},
            {{"key", "BuildVersion"}, {"value", version}},
            {{"key", "SystemName"}, {"value", "bench-7"}},
            {{"key", "OSVersion"}, {"value", "Quorl Linux 12"}},
            {{"key", "platformName"}, {"value", platform}},
        });
    };
    // The platform is named before any "GetToolInfo": the command line asks this command alone.
    const json reply = one("GetTargetInfo");
    // The version is empty because the install folder has no version file yet; that is not an
    // error.
    const json before = rows("", "Pellor S Quorl Processor");
    EXPECT_EQ(reply, success("GetTargetInfo", &before));
    // The date has the form of the compiler's date macro: a three-letter month, a day padded with
    // a blank to two places, and the year. A single-digit day therefore has two blanks before it,
    // which the blank in the first day class allows.
    EXPECT_TRUE(std::regex_match(reply["Data"][0]["value"].get<std::string>(),
                                 std::regex("[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}")));

    one("GetToolInfo");
    const json displayName = rows("", "Pellor S Quorl Processor");
    EXPECT_EQ(one("GetTargetInfo"), success("GetTargetInfo", &displayName));

    // Without a display name the family word stands; a family without a word leaves it empty.
    struct Case {
        std::int32_t family;
        std::string platformName;
    };
    // The word follows the family number and not the stored family name: that name stays "PELLOR"
    // throughout, yet family 0 gives "ORVANE". Numbers 4 and -1 have no word. Each case is asked
    // before and after "GetToolInfo", because that command stores settings and must not change the
    // answer.
    for (const Case& c : {Case{0, "ORVANE"}, Case{1, "WENDRO"}, Case{2, "PELLOR"}, Case{3, "QUILLET"},
                          Case{5, "RENNIC"}, Case{4, ""}, Case{-1, ""}}) {
        AppSettings s = platformSettings();
        s.platformDisplayName.clear();
        s.platformFamily = c.family;
        GlobalSettings::instance().set(s);
        const json expected = rows("", c.platformName);
        EXPECT_EQ(one("GetTargetInfo"), success("GetTargetInfo", &expected)) << c.family;
        one("GetToolInfo");
        EXPECT_EQ(one("GetTargetInfo"), success("GetTargetInfo", &expected)) << c.family;
    }

    // The version file of the working folder is read whole, line breaks included.
    folder.write("install/vorn_version.txt", "4.2.0.1017\r\nbuild 7\n");
    // The platform name is empty here because the loop above ended with family -1 and no display
    // name. The file was written after the dispatcher was built, so it is read on request and not
    // once at the start.
    const json versioned = rows("4.2.0.1017\r\nbuild 7\n", "");
    EXPECT_EQ(one("GetTargetInfo"), success("GetTargetInfo", &versioned));
}

TEST_F(GenericCommandsTest, OsNamesNotReported) {
    // Builds the dispatcher again with neither name known. Both replies must then carry a readable
    // placeholder instead of leaving the rows out, which would shift the ones behind them.
    build(OsNames{});
    const json reply = one("GetTargetInfo");
    EXPECT_EQ(reply["Data"][2], (json{{"key", "SystemName"}, {"value", "Not Available"}}));
    EXPECT_EQ(reply["Data"][3], (json{{"key", "OSVersion"}, {"value", "Not Available"}}));
    EXPECT_EQ(one("GetToolInfo")["Data"][10], (json{{"Key", "OSVersion"}, {"Value", "Not Available"}}));
}

// The rows that "GetSettings" answers with for these settings.
json settingsRows(const AppSettings& s) {
    // The capitals differ on purpose of the reply format: help is "yes" or "No", and reset is
    // "Yes" or "No". Making them alike here would hide a change in what clients receive.
    const char* help = s.MonHelpStatus ? "yes" : "No";
    const char* reset = s.resetControlsOnClose ? "Yes" : "No";
    return json::array({
        {{"Key", "LogFileType"}, {"Value", s.logFormats}},
        {{"Key", "LogFileTypeSelected"}, {"Value", s.logFormatUserSelection}},
        {{"Key", "FileOption"}, {"Value", s.logOption}},
        {{"Key", "FileOptionSelected"}, {"Value", s.logOptionSelection}},
        {{"Key", "LogFileName"}, {"Value", s.logFileName}},
        {{"Key", "PollingInterval"}, {"Value", s.pollingTime}},
        {{"Key", "RefreshInterval"}, {"Value", s.displayRefreshTime}},
        {{"Key", "DispalyHelp"}, {"Value", help}},
        {{"Key", "ResetAll"}, {"Value", reset}},
        {{"Key", "SyncPeriod"}, {"Value", s.logSyncPeriod}},
        {{"Key", "AppLogFilePath"}, {"Value", s.appLogFilePath}},
        {{"Key", "AppLogFileType"}, {"Value", s.appLogFileType}},
        {{"Key", "LogStaticData"}, {"Value", s.logStaticData}},
    });
}

TEST_F(GenericCommandsTest, GetSettingsRows) {
    AppSettings s = platformSettings();
    // Both flags must start as true, so that this test sees the positive wording first and the
    // negative one after clearing them.
    ASSERT_TRUE(s.MonHelpStatus && s.resetControlsOnClose);
    json rows = settingsRows(s);
    EXPECT_EQ(rows[7]["Value"], "yes");
    EXPECT_EQ(rows[8]["Value"], "Yes");
    EXPECT_EQ(one("GetSettings"), success("GetSettings", &rows));
    s.MonHelpStatus = false;
    s.resetControlsOnClose = false;
    // Only the global settings are changed, without a new dispatcher, so the second reply shows
    // that they are read afresh for each request.
    GlobalSettings::instance().set(s);
    rows = settingsRows(s);
    EXPECT_EQ(rows[7]["Value"], "No");
    EXPECT_EQ(rows[8]["Value"], "No");
    EXPECT_EQ(one("GetSettings"), success("GetSettings", &rows));
}

// The reply is written as text: byte for byte the compact serialisation of the reply value,
// whatever the settings texts hold.
TEST_F(GenericCommandsTest, GetSettingsReplyBytes) {
    struct Case {
        const char* title;
        std::function<void(AppSettings&)> change;
    };
    // The texts are chosen to need every kind of treatment in JSON: short escapes, numeric escapes
    // for other control characters, multi-byte characters, and bytes that are no character at all.
    // Empty lists are there because a hand-written list can easily go wrong over its separators.
    const std::vector<Case> cases = {
        {"as loaded", [](AppSettings&) {}},
        {"empty texts and lists",
         [](AppSettings& s) {
             s.logFormats.clear();
             s.logOption.clear();
             s.logFileName.clear();
             s.appLogFilePath.clear();
         }},
        {"quotes, backslashes and controls",
         [](AppSettings& s) {
             s.logFileName = "a\"b\\c\n\t\x01\x1f\x7f/";
             s.logFormats = {"c\"sv", "\b\f\r"};
         }},
        {"non-ASCII and bytes that are not UTF-8",
         [](AppSettings& s) {
             s.appLogFilePath = "C:\\Users\\Zoë\\日志\\";
             // The first text holds two bytes that can never occur in UTF-8, the second ends two
             // bytes into a three-byte character. Both must be replaced as the general serialiser
             // does it, and must not stop the reply.
             s.logOption = {"bad \xff\xfe byte", "cut \xe6\x97"};
         }},
        {"negative and extreme numbers",
         [](AppSettings& s) {
             // The limits of a signed 32-bit number are the longest numerals these fields can
             // give, one of them with a sign.
             s.pollingTime = -1;
             s.displayRefreshTime = std::numeric_limits<std::int32_t>::max();
             s.logSyncPeriod = std::numeric_limits<std::int32_t>::min();
             s.logStaticData = 0;
         }},
    };
    for (const auto& c : cases) {
        AppSettings s = platformSettings();
        c.change(s);
        GlobalSettings::instance().set(s);
        observer.clear();
        manager->processCommand(CommMsg(std::string(R"({"params":{"x":1},"Command":"GetSettings"})")));
        const json rows = settingsRows(s);
        ASSERT_EQ(observer.texts().size(), 1U) << c.title;
        // Compares raw text and not parsed JSON, since parsing would hide differences in member
        // order, spacing or the choice of escapes.
        EXPECT_EQ(observer.texts()[0], toCompactText(success("GetSettings", &rows))) << c.title;
    }
}

TEST_F(GenericCommandsTest, SetSettingsArgumentsAndResetAll) {
    // The complete set of seven members that the command needs. Every value but "ResetAll" differs
    // from the starting settings, so an assignment that was forgotten shows up in the comparison
    // further down.
    const json good = {{"LogFileTypeSelected", "html"},
                       {"FileOptionSelected", "Append To Existing File"},
                       {"LogFileName", "Run7"},
                       {"PollingInterval", 250},
                       {"LogStaticData", 1},
                       {"ResetAll", "Yes"},
                       {"RefreshInterval", 750}};
    // Takes a fresh copy with one member set. A key that is not there yet is added, which is how
    // the request with eight members is made.
    auto with = [&](const std::string& key, const json& value) {
        json args = good;
        args[key] = value;
        return args;
    };
    auto without = [&](const std::string& key) {
        json args = good;
        args.erase(key);
        return args;
    };
    json six = without("LogStaticData");
    json eight = with("Extra", 1);
    // Still has seven members, because one is swapped for another name. It passes the check of the
    // count and so reaches the check that names the missing member.
    json misnamed = without("ResetAll");
    misnamed["Reset"] = "Yes";

    const AppSettings initial = platformSettings();
    const std::string failed = "SetSettings Failed";
    // The allowed range is that of a positive signed 32-bit number. Zero is refused too, since the
    // command asks for at least one millisecond.
    const std::string period = "takes a whole number of milliseconds from 1 to 2147483647, not ";
    const std::string formats = R"("LogFileTypeSelected" takes "csv" or "html", not )";
    const std::string options =
        R"("FileOptionSelected" takes "Create New With Time Stamp" or "Append To Existing File", not )";
    const std::string yesNo = R"("ResetAll" takes "Yes" or "No", not )";
    struct Case {
        std::string title;
        json params;
        std::string reason;  // after "SetSettings Failed: "; empty: the bare failure
    };
    // A request of the wrong shape gets the bare failure, and a wrong value gets a reason that
    // names the member and shows what came. The values sit beside the limits: 100.9 must not be
    // cut to 100, and 4294967296 is 2 to the power 32, which would become 0 if cut to 32 bits. For
    // file names the limit of 225 bytes leaves the extension out, so 226 letters with ".csv" are
    // 230 bytes in all but are reported as 226.
    const Case refusals[] = {
        {"six members", {{"Args", six}}, ""},
        {"eight members", {{"Args", eight}}, ""},
        {"no Args", json::object(), ""},
        {"no params", nullptr, ""},
        {"Args an array of seven", {{"Args", json::array({1, 2, 3, 4, 5, 6, 7})}}, ""},
        {"Args a text", {{"Args", "x"}}, ""},
        {"a misnamed member", {{"Args", misnamed}}, R"("Args" has no "ResetAll")"},
        {"PollingInterval a text",
         {{"Args", with("PollingInterval", "250")}},
         "\"PollingInterval\" " + period + "\"250\""},
        {"PollingInterval a fraction",
         {{"Args", with("PollingInterval", 1.5)}},
         "\"PollingInterval\" " + period + "1.5"},
        {"PollingInterval just below a whole number",
         {{"Args", with("PollingInterval", 100.9)}},
         "\"PollingInterval\" " + period + "100.9"},
        {"PollingInterval 0", {{"Args", with("PollingInterval", 0)}}, "\"PollingInterval\" " + period + "0"},
        {"PollingInterval null",
         {{"Args", with("PollingInterval", nullptr)}},
         "\"PollingInterval\" " + period + "null"},
        {"RefreshInterval a fraction",
         {{"Args", with("RefreshInterval", 1.5)}},
         "\"RefreshInterval\" " + period + "1.5"},
        {"RefreshInterval negative",
         {{"Args", with("RefreshInterval", -5)}},
         "\"RefreshInterval\" " + period + "-5"},
        {"RefreshInterval past 32 bits",
         {{"Args", with("RefreshInterval", 4294967296LL)}},
         "\"RefreshInterval\" " + period + "4294967296"},
        {"LogStaticData a boolean",
         {{"Args", with("LogStaticData", true)}},
         R"("LogStaticData" takes 0 or 1, not true)"},
        {"LogStaticData 7", {{"Args", with("LogStaticData", 7)}}, R"("LogStaticData" takes 0 or 1, not 7)"},
        {"LogStaticData -1",
         {{"Args", with("LogStaticData", -1)}},
         R"("LogStaticData" takes 0 or 1, not -1)"},
        {"LogStaticData 0.5",
         {{"Args", with("LogStaticData", 0.5)}},
         R"("LogStaticData" takes 0 or 1, not 0.5)"},
        {"LogFileName a number", {{"Args", with("LogFileName", 5)}}, R"("LogFileName" takes a text, not 5)"},
        {"LogFileName empty",
         {{"Args", with("LogFileName", "")}},
         R"("LogFileName" takes a file name, not "")"},
        {"LogFileName a folder",
         {{"Args", with("LogFileName", "logs/..")}},
         R"("LogFileName" takes a file name, not "logs/..")"},
        // A name the log cannot make its file of: a NUL would cut it short, and the log adds a
        // time stamp and its extension to the name before its own extension.
        {"LogFileName with a NUL",
         {{"Args", with("LogFileName", std::string("Vorn\0Log", 8))}},
         R"("LogFileName" takes a file name the log can use (a file name holds no control character), not "Vorn\u0000Log")"},
        {"LogFileName with a line break",
         {{"Args", with("LogFileName", "logs/a\nb")}},
         R"("LogFileName" takes a file name the log can use (a file name holds no control character), not "logs/a\u000ab")"},
        {"LogFileName with a blank after it",
         {{"Args", with("LogFileName", "VornLog ")}},
         R"("LogFileName" takes a file name the log can use (a file name has no blanks around it), not "VornLog ")"},
        {"LogFileName with a blank before its last part",
         {{"Args", with("LogFileName", "logs/ VornLog")}},
         R"("LogFileName" takes a file name the log can use (a file name has no blanks around it), not "logs/ VornLog")"},
        {"LogFileName of 300 characters",
         {{"Args", with("LogFileName", std::string(300, 'L'))}},
         R"("LogFileName" takes a file name the log can use (at most 225 bytes before its extension, which the log follows with a time stamp and its own extension, not 300), not ")" +
             std::string(64, 'L') + "…\" (a text of 300 bytes)"},
        {"LogFileName of 226 characters before its extension",
         {{"Args", with("LogFileName", std::string(226, 'L') + ".csv")}},
         R"("LogFileName" takes a file name the log can use (at most 225 bytes before its extension, which the log follows with a time stamp and its own extension, not 226), not ")" +
             std::string(64, 'L') + "…\" (a text of 230 bytes)"},
        {"LogFileTypeSelected pdf", {{"Args", with("LogFileTypeSelected", "pdf")}}, formats + "\"pdf\""},
        {"LogFileTypeSelected in capitals",
         {{"Args", with("LogFileTypeSelected", "CSV")}},
         formats + "\"CSV\""},
        {"LogFileTypeSelected empty", {{"Args", with("LogFileTypeSelected", "")}}, formats + "\"\""},
        {"LogFileTypeSelected a list",
         {{"Args", with("LogFileTypeSelected", json::array({"csv"}))}},
         formats + "an array"},
        // What came is shown as every refusal shows outside text: control characters (DEL and the
        // C1 controls too) by their code, a long text by its first 64 bytes and its length, a list
        // by its kind.
        {"LogFileTypeSelected with a CSI and a DEL",
         {{"Args", with("LogFileTypeSelected",
                        "c\xc2\x9b"
                        "2Jsv\x7f")}},
         formats + "\"c\\u009b2Jsv\\u007f\""},
        {"FileOptionSelected of 100 KB",
         {{"Args", with("FileOptionSelected", std::string(100'000, 'M'))}},
         options + "\"" + std::string(64, 'M') + "…\" (a text of 100000 bytes)"},
        {"FileOptionSelected a long list",
         {{"Args", with("FileOptionSelected", json::array({std::string(100'000, 'M')}))}},
         options + "an array"},
        {"PollingInterval a text of 100 KB",
         {{"Args", with("PollingInterval", std::string(100'000, '1'))}},
         "\"PollingInterval\" " + period + "\"" + std::string(64, '1') + "…\" (a text of 100000 bytes)"},
        {"FileOptionSelected nonsense",
         {{"Args", with("FileOptionSelected", "nonsense")}},
         options + "\"nonsense\""},
        {"FileOptionSelected Maybe", {{"Args", with("FileOptionSelected", "Maybe")}}, options + "\"Maybe\""},
        {"FileOptionSelected a number", {{"Args", with("FileOptionSelected", 1)}}, options + "1"},
        {"ResetAll a boolean", {{"Args", with("ResetAll", true)}}, yesNo + "true"},
        {"ResetAll Maybe", {{"Args", with("ResetAll", "Maybe")}}, yesNo + "\"Maybe\""},
        {"ResetAll yes", {{"Args", with("ResetAll", "yes")}}, yesNo + "\"yes\""},
        {"ResetAll YES", {{"Args", with("ResetAll", "YES")}}, yesNo + "\"YES\""},
        {"ResetAll empty", {{"Args", with("ResetAll", "")}}, yesNo + "\"\""},
    };
    // Taken before the first refusal and compared after each one, so the test also covers what a
    // client would read back and not only the stored structure.
    const json readBack = one("GetSettings");
    for (const auto& c : refusals) {
        // A null in the table stands for a request without any "params" member, which is not the
        // same as sending null.
        const json request = c.params.is_null() ? json{{"Command", "SetSettings"}}
                                                : json{{"Command", "SetSettings"}, {"params", c.params}};
        const json refused = failure("SetSettings", c.reason.empty() ? failed : failed + ": " + c.reason);
        EXPECT_EQ(run(request), std::vector<json>{refused}) << c.title;
        // The command works on all members or on none. Most refused requests carry six good values
        // beside the bad one, so storing each value as soon as it is checked would show here.
        EXPECT_EQ(GlobalSettings::instance().get(), initial) << c.title;
        EXPECT_EQ(one("GetSettings"), readBack) << c.title;
    }
    // The longest name the log can use, a time stamp and ".html" after it, is taken.
    const std::string longest = std::string(225, 'L') + ".csv";
    EXPECT_EQ(one("SetSettings", {{"Args", with("LogFileName", longest)}}), success("SetSettings"));
    EXPECT_EQ(GlobalSettings::instance().get().logFileName, longest);
    EXPECT_EQ(one("SetSettings", {{"Args", good}}), success("SetSettings"));
    // Built from the starting settings, which is right because the good request replaces the long
    // file name stored just before. Its seven members are all that may differ.
    AppSettings expected = initial;
    expected.logFormatUserSelection = "html";
    expected.logOptionSelection = "Append To Existing File";
    expected.logFileName = "Run7";
    expected.pollingTime = 250;
    expected.logStaticData = 1;
    expected.resetControlsOnClose = true;
    expected.displayRefreshTime = 750;
    EXPECT_EQ(GlobalSettings::instance().get(), expected);
    // An accepted change must reach the manager's copy as well, not just the global settings.
    EXPECT_EQ(AppSettingsManager::getInstance().getSettings(), expected);

    // "ResetAll" "Yes" sets the flag and "No" clears it; any other text is refused above.
    EXPECT_EQ(one("SetSettings", {{"Args", with("ResetAll", "No")}}), success("SetSettings"));
    // The refused spellings are tried against both states of the flag. After "No" a refused "yes"
    // must leave it false, and after "Yes" a refused "Maybe" must leave it true. With one state
    // alone, a refusal that wrote a fixed value could go unnoticed.
    EXPECT_FALSE(GlobalSettings::instance().get().resetControlsOnClose);
    EXPECT_EQ(run(json{{"Command", "SetSettings"}, {"params", {{"Args", with("ResetAll", "yes")}}}}),
              std::vector<json>{failure("SetSettings", failed + ": " + yesNo + "\"yes\"")});
    EXPECT_FALSE(GlobalSettings::instance().get().resetControlsOnClose);
    EXPECT_EQ(one("SetSettings", {{"Args", good}}), success("SetSettings"));
    EXPECT_TRUE(GlobalSettings::instance().get().resetControlsOnClose);
    EXPECT_EQ(run(json{{"Command", "SetSettings"}, {"params", {{"Args", with("ResetAll", "Maybe")}}}}),
              std::vector<json>{failure("SetSettings", failed + ": " + yesNo + "\"Maybe\"")});
    EXPECT_TRUE(GlobalSettings::instance().get().resetControlsOnClose);

    // A whole number written as a real is that number; GetSettings shows what was set.
    json whole = with("PollingInterval", 100.0);
    // The numeral 2e3 is held as a floating-point 2000. It is accepted because it has no fraction,
    // where 1.5 was refused, and it is stored and read back as the integer 2000.
    whole["RefreshInterval"] = 2e3;
    // Goes back to the first option, since the good request had chosen the other one; the row read
    // below therefore shows a real change.
    whole["FileOptionSelected"] = "Create New With Time Stamp";
    whole["LogStaticData"] = 0;
    EXPECT_EQ(one("SetSettings", {{"Args", whole}}), success("SetSettings"));
    EXPECT_EQ(GlobalSettings::instance().get().pollingTime, 100);
    const json rows = one("GetSettings")["Data"];
    EXPECT_EQ(rows[1], (json{{"Key", "LogFileTypeSelected"}, {"Value", "html"}}));
    EXPECT_EQ(rows[3], (json{{"Key", "FileOptionSelected"}, {"Value", "Create New With Time Stamp"}}));
    EXPECT_EQ(rows[5], (json{{"Key", "PollingInterval"}, {"Value", 100}}));
    EXPECT_EQ(rows[6], (json{{"Key", "RefreshInterval"}, {"Value", 2000}}));
    EXPECT_EQ(rows[12], (json{{"Key", "LogStaticData"}, {"Value", 0}}));
}

TEST_F(GenericCommandsTest, CannedReplies) {
    const json canned = cannedReplies();
    for (const auto& entry : CommandTable) {
        // Walks the command table instead of a list of its own, so a generic command added to the
        // table is tested here without further work.
        if (entry.handler != CommandHandlerKind::Generic) continue;
        const std::string name(entry.name);
        const auto& own = GenericCmdHandler::ownReplyCommands();
        // Commands that build their own reply have tests of their own. "TelemetrySettings" is left
        // out because it does look at its argument and would refuse the text sent below.
        if (std::find(own.begin(), own.end(), entry.name) != own.end() || name == "TelemetrySettings")
            continue;
        // The key is usually looked up under the command's name but can differ:
        // "IsKeshHostService" is answered with the entry of "IsVornService", as checked after the
        // loop.
        const std::string key(cannedKeyOf(entry.name));
        observer.clear();
        manager->processCommand(CommMsg(json{{"Command", name}, {"params", {{"Args", "ignored"}}}}.dump()));
        // A canned reply is sent exactly as the file holds it, in compact form and without the
        // usual status envelope around it.
        const std::string expected = key == "GetGraphData" ? "null" : canned[key].dump();
        EXPECT_EQ(observer.texts(), std::vector<std::string>{expected}) << name;
    }
    EXPECT_EQ(one("IsKeshHostService"), canned["IsVornService"]);
    EXPECT_EQ(one("GetUpdatedControlData"), canned["GetUpdatedControlData"]);

    // A missing key is added with null and answered "null" every time.
    for (int i = 0; i < 2; ++i) {
        observer.clear();
        manager->processCommand(CommMsg(std::string(R"({"Command":"GetGraphData"})")));
        EXPECT_EQ(observer.texts(), std::vector<std::string>{"null"});
    }
    // The lookup inserts the missing key, so the context in memory changes although the command
    // only reads. The second round of the loop meets the key as present with null and must answer
    // the same.
    EXPECT_TRUE(context->cannedResponses.contains("GetGraphData"));
    EXPECT_TRUE(context->cannedResponses["GetGraphData"].is_null());
}

TEST_F(GenericCommandsTest, TelemetrySettingsKeepsItsArgument) {
    EXPECT_EQ(one("TelemetrySettings", {{"Args", 1}}), cannedReplies()["TelemetrySettings"]);
    // The reply is the canned one whatever the number is, so only the context shows that the
    // argument was taken.
    EXPECT_EQ(context->telemetrySetting, 1);
    EXPECT_EQ(one("TelemetrySettings", {{"Args", 0}}), cannedReplies()["TelemetrySettings"]);
    EXPECT_EQ(context->telemetrySetting, 0);
    // Anything but a number is refused with the JSON reader's own reason, a number that is not a
    // whole 32-bit one with what was typed, as every refusal shows it; either keeps the value. The
    // request is sent as text: a numeral of 100,000 digits is shown as the number it reads as, a
    // text of any length or with terminal controls is not shown at all.
    const std::string longNumeral = "1.5" + std::string(100'000, '0');
    // Two checks stand behind these messages. A value that is not a number fails in the JSON
    // library, whose message names the type and never the content. A number then has to be whole
    // and fit 32 bits: 5000000000 is above 2147483647, and 1.5 has a fraction.
    const struct {
        std::string params;
        std::string message;
    } refused[] = {
        {R"({"Args":"1"})", "[json.exception.type_error.302] type must be number, but is string"},
        {R"({"Args":")" + std::string(100'000, '7') + R"("})",
         "[json.exception.type_error.302] type must be number, but is string"},
        {R"({"Args":"8\u001b[2J\u007f\u009b0"})",
         "[json.exception.type_error.302] type must be number, but is string"},
        {R"({"Args":null})", "[json.exception.type_error.302] type must be number, but is null"},
        {R"({"Args":true})", "[json.exception.type_error.302] type must be number, but is boolean"},
        {R"({"Args":[1]})", "[json.exception.type_error.302] type must be number, but is array"},
        {"{}", "[json.exception.out_of_range.403] key 'Args' not found"},
        {R"({"Args":5000000000})",
         "\"Args\" takes a whole number from -2147483648 to 2147483647, not 5000000000"},
        {R"({"Args":1.5})", "\"Args\" takes a whole number from -2147483648 to 2147483647, not 1.5"},
        {R"({"Args":)" + longNumeral + "}",
         "\"Args\" takes a whole number from -2147483648 to 2147483647, not 1.5"},
    };
    for (const auto& bad : refused) {
        // Cuts the request to 80 characters, or a failing case would print 100,000 digits into the
        // test log.
        SCOPED_TRACE(bad.params.substr(0, 80));
        observer.clear();
        manager->processCommand(CommMsg(R"({"Command":"TelemetrySettings","params":)" + bad.params + "}"));
        EXPECT_EQ(observer.texts(),
                  std::vector<std::string>{failure("TelemetrySettings", bad.message).dump()});
        // The value was set to 0 just before the loop, so any refused number that was stored all
        // the same, even cut to 1, would show.
        EXPECT_EQ(context->telemetrySetting, 0);
    }
    // The choice is kept for no reader: "GetToolInfo" tells "IsTelemetryEnabled" "1" whatever it is.
    EXPECT_EQ(one("GetToolInfo")["Data"][9], (json{{"Key", "IsTelemetryEnabled"}, {"Value", "1"}}));
}

TEST_F(GenericCommandsTest, GetComponentList) {
    // The extra pair of braces around the "Name" member makes an array with one object in it,
    // which is the shape of the file that the fixture wrote.
    const json components = {{"Components", {{{"Name", "Monitor"}}}}};
    EXPECT_EQ(one("GetComponentList"), success("GetComponentList", &components));
    // A missing or broken file is answered with an error rather than nothing.
    folder.write("install/VornComponents.json", "{ broken");
    // Only the status is compared, since the rest of the message depends on how the JSON parser
    // words its error. The same dispatcher answers before and after the file changes, so the file
    // is read for each request.
    EXPECT_EQ(one("GetComponentList")["CommandStatus"]["Status"], "error");
    fs::remove(install / "VornComponents.json");
    EXPECT_EQ(one("GetComponentList"), failure("GetComponentList", "VornComponents.json: does not exist"));
}

TEST_F(GenericCommandsTest, GetFilesInDirListsSavedFiles) {
    const fs::path log = folder.makeFolder("home/Documents/Vornhome/log");
    // Covers the choice of files: the extensions csv, html and json count in either case, while
    // txt, no extension and a name that ends in ".bak" do not.
    for (const char* name : {"a.csv", "B.HTML", "c.json", "d.txt", "e.CSV", "noext", "f.json.bak"}) {
        folder.write(log / name, "x");
    }
    // A folder is not listed even though its name ends in ".json", and the file inside it must not
    // show up in the listing of its parent.
    folder.makeFolder(log / "sub.json");
    folder.write(log / "sub.json/inner.csv", "x");
    const fs::path workspace = folder.makeFolder("home/Documents/Vornhome/workspace");
    folder.write(workspace / "w.json", "{}");

    struct Case {
        std::string args;
        json listing;
    };
    const std::string docs = documents();
    // The argument is a folder and a label joined by a comma. The label comes back as "Key"
    // without being compared with the folder, as "anything" shows. Names are in byte order, so the
    // capital "B.HTML" stands before "a.csv". A closing slash makes no difference, and ".." is
    // allowed as long as the path still ends in a permitted folder.
    const Case cases[] = {
        {docs + "Vornhome/log/,log", {{"Key", "log"}, {"List", {"B.HTML", "a.csv", "c.json", "e.CSV"}}}},
        {docs + "Vornhome/log,log", {{"Key", "log"}, {"List", {"B.HTML", "a.csv", "c.json", "e.CSV"}}}},
        {docs + "Vornhome/workspace/,workspace", {{"Key", "workspace"}, {"List", {"w.json"}}}},
        {docs + "Vornhome/log/sub.json,anything", {{"Key", "anything"}, {"List", {"inner.csv"}}}},
        {docs + "Vornhome/workspace/../log/,log",
         {{"Key", "log"}, {"List", {"B.HTML", "a.csv", "c.json", "e.CSV"}}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(one("GetFilesInDir", {{"Args", c.args}}), success("GetFilesInDir", &c.listing)) << c.args;
    }
}

TEST_F(GenericCommandsTest, GetFilesInDirWithoutSavedFilesAnswersNoList) {
    const fs::path alert = folder.makeFolder("home/Documents/Vornhome/alert");
    folder.write(alert / "notes.txt", "x");
    folder.makeFolder(alert / "old.json");
    // The second label does not match the folder. It is sent to show that the missing "List"
    // depends on what the folder holds and not on the label.
    for (const char* kind : {"alert", "log"}) {
        run("GetFilesInDir", {{"Args", documents() + "Vornhome/alert/," + kind}});
        ASSERT_EQ(observer.texts().size(), 1U) << kind;
        // Compared as text to pin the exact form: with nothing to list, "Data" holds the "Key"
        // alone, not an empty "List" and not null. Clients have to expect the member to be absent.
        EXPECT_EQ(
            observer.texts()[0],
            std::string(R"({"Command":"GetFilesInDir","CommandStatus":{"Message":"GetFilesInDir Success",)") +
                R"("Status":"Success"},"Data":{"Key":")" + kind + R"("}})");
    }
}

TEST_F(GenericCommandsTest, GetFilesInDirRefusesOtherFolders) {
    const fs::path vornhome = folder.makeFolder("home/Documents/Vornhome");
    // "logs" begins like the permitted "log", so comparing paths as plain text prefixes would let
    // it through. The script folder is left out on purpose, to have a permitted name that does not
    // exist.
    for (const char* kind : {"log", "logs", "alert"}) folder.makeFolder(vornhome / kind);
    const fs::path outside = folder.makeFolder("outside");
    folder.write(outside / "secret.csv", "x");
    // The links lie inside permitted folders but lead outside. Refusing them requires that the
    // path is resolved before it is compared, because its text alone looks acceptable.
    fs::create_directory_symlink(outside, vornhome / "log/link");
    fs::create_directory_symlink(outside, vornhome / "alert/escape");

    const std::string v = vornhome.string();
    // One message serves for every refusal, so the reply does not tell whether the folder was
    // missing, not permitted or badly written.
    const json refused = failure("GetFilesInDir", "GetFilesInDirRequest Failed");
    struct Case {
        std::string title;
        json params;
    };
    // In the dot-dot case the four steps lead from "log" to "Vornhome", "Documents", "home" and
    // the temporary root, and from there into "outside". That folder exists and holds a csv file,
    // so the refusal is due to the place and not to a missing folder. The two parents of the
    // permitted folders are refused as well.
    const Case cases[] = {
        {"a system folder", {{"Args", "/etc,log"}}},
        {"the root", {{"Args", "/,log"}}},
        {"a folder outside", {{"Args", outside.string() + ",log"}}},
        {"dot-dot out of the log folder", {{"Args", v + "/log/../../../../outside,log"}}},
        {"a link out of the log folder", {{"Args", v + "/log/link,log"}}},
        {"a link out of the alert folder", {{"Args", v + "/alert/escape/,alert"}}},
        {"the Vornhome folder", {{"Args", v + ",log"}}},
        {"the documents folder", {{"Args", documents() + ",log"}}},
        {"a folder sharing the prefix", {{"Args", v + "/logs,log"}}},
        {"a relative folder", {{"Args", "Documents/Vornhome/log,log"}}},
        {"a missing user folder", {{"Args", v + "/script,script"}}},
        {"no comma", {{"Args", v + "/log"}}},
        {"three parts", {{"Args", v + "/log,log,x"}}},
        {"Args a number", {{"Args", 5}}},
        {"no Args", json::object()},
        {"no params", nullptr},
    };
    for (const auto& c : cases) {
        // As in the settings test, null in the table means that the request has no "params" member
        // at all.
        const json request = c.params.is_null() ? json{{"Command", "GetFilesInDir"}}
                                                : json{{"Command", "GetFilesInDir"}, {"params", c.params}};
        EXPECT_EQ(run(request), std::vector<json>{refused}) << c.title;
    }
}

TEST_F(GenericCommandsTest, SolverCommandsAnswerNothing) {
    const AppSettings before = GlobalSettings::instance().get();
    for (const char* name : {"GetSolverData", "StartSolver", "StopSolver"}) {
        // These commands look at no argument, so parameters of any type, and none at all, must
        // give the same silence and not an error reply.
        for (const json& params : {json::object(), json{{"Args", "x"}}, json(5), json(nullptr)}) {
            EXPECT_TRUE(run(name, params).empty()) << name << " " << params;
        }
        EXPECT_TRUE(run(json{{"Command", name}}).empty()) << name;
    }
    // Silence alone could hide a side effect, so the settings are compared with those from before
    // the loop.
    EXPECT_EQ(GlobalSettings::instance().get(), before);
    // The dispatcher goes on serving.
    EXPECT_EQ(one("GetSettings")["CommandStatus"]["Status"], "Success");
}

TEST(GenericCmdContextTest, CreationNeedsTheCannedReplies) {
    test::TempFolder folder;
    // Written with try and catch because the text of the exception is checked too. It names the
    // file without its folder.
    try {
        GenericCmdContext context(folder.path(), OsNames{});
        ADD_FAILURE() << "created without a canned replies file";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ResponseInpFile.json: does not exist");
    }
    folder.write("ResponseInpFile.json", "null");
    // The file now holds valid JSON, but null is not an object in which replies could be looked
    // up, so creation still fails.
    EXPECT_THROW(GenericCmdContext(folder.path(), OsNames{}), std::runtime_error);
    folder.write("ResponseInpFile.json", R"({"IsVornService":1})");
    // An object with a single key is enough to start; keys that are missing only matter when a
    // command asks for them. The computer name is left unset to show that each name falls back on
    // its own.
    const GenericCmdContext context(folder.path(), OsNames{std::string("Quorl Linux"), std::nullopt});
    EXPECT_EQ(context.osName, "Quorl Linux");
    EXPECT_EQ(context.computerName, "Not Available");
    EXPECT_EQ(context.platformName, "Not Available");
    EXPECT_EQ(context.telemetrySetting, 0);
    // The context starts with default settings and does not copy the global ones when it is made.
    EXPECT_EQ(context.settings, AppSettings{});
}

TEST(GenericCmdHandlerTest, CommandsFollowTheCommandTable) {
    std::vector<std::string_view> generic;
    for (const auto& entry : CommandTable) {
        if (entry.handler == CommandHandlerKind::Generic) generic.push_back(entry.name);
    }
    // A fixed count, so that adding or removing a generic command fails here and reminds whoever
    // does it to settle how that command is answered.
    ASSERT_EQ(generic.size(), 20U);
    const auto& own = GenericCmdHandler::ownReplyCommands();
    // A command listed as having its own reply must also be routed to this handler in the table,
    // or the entry would have no effect.
    for (const auto name : own)
        EXPECT_NE(std::find(generic.begin(), generic.end(), name), generic.end()) << name;
    const auto keys = GenericCmdHandler::cannedReplyKeys();
    EXPECT_EQ(keys.size(), 14U);
    EXPECT_NE(std::find(keys.begin(), keys.end(), "IsVornService"), keys.end());
    // This command borrows the entry of "IsVornService", so it must not appear as a key. If it
    // did, the replies file would seem to need an entry that is never read.
    EXPECT_EQ(std::find(keys.begin(), keys.end(), "IsKeshHostService"), keys.end());
    EXPECT_NE(std::find(keys.begin(), keys.end(), "TelemetrySettings"), keys.end());
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// "SystemName" and "OSVersion" come from the OS layer: the computer's host name and the OS
// release name.
TEST(GenericCmdContextOsNames, ComeFromTheOsLayer) {
    test::TempFolder state;
    ::setenv("QUORL_STATE_DIR", state.path().c_str(), 1);
    const OsNames names = queryOsNames();
    // Filled with zeros and passed with one byte less than its size, so the name ends in a NUL
    // even if gethostname has to cut it short, in which case POSIX leaves the ending open.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    ASSERT_TRUE(names.computerName.has_value());
    EXPECT_EQ(*names.computerName, host);
    ASSERT_TRUE(names.productName.has_value());
    // The release name differs from one system to another, so the test can ask only that there is
    // one.
    EXPECT_FALSE(names.productName->empty());
}

}  // namespace
}  // namespace vorn
