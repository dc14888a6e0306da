// The script handler's commands through the dispatcher in observer mode: the row commands, the
// argument choices, editing, and script files in the user's script folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "script/ScriptFiles.h"
#include "script/tests/ScriptMessages.h"
#include "script/tests/ScriptTestSupport.h"
#include "sdk/jsondepth/JsonDepth.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::failure;
using test::row;
using test::success;

constexpr const char* kNames =
    R"(["None","Start Workload","Stop Workload","Set Control","Reset Control","Delay","Start Loop","Stop Loop","Start Log","Stop Log"])";
constexpr const char* kWrongFormat = ": received message in wrong format";

std::string readFile(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ScriptCmdHandlerTest : public ::testing::Test {
  protected:
    // The held rows, as the exchange of a row with itself replies them.
    json heldRows() {
        const auto replies = h.run("ScriptRowsDragAndDrop", {{"previousIndex", 0}, {"currentIndex", 0}});
        if (replies.size() != 1) return nullptr;
        const json reply = json::parse(replies[0]);
        return reply.contains("Data") ? reply["Data"] : json::array();
    }
    // Adds the row, the menus gathered first.
    void add(const json& r) {
        if (!gathered) {
            ASSERT_EQ(h.run("GetScriptData").size(), 1u);
        }
        gathered = true;
        ASSERT_EQ(h.run("ScriptAddRow", r), std::vector<std::string>{success("ScriptAddRow")});
    }
    bool gathered = false;

    test::ScriptHarness h;
};

TEST_F(ScriptCmdHandlerTest, GetScriptDataNamesTheTenRowCommands) {
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(h.run("GetScriptData"), std::vector<std::string>{success("GetScriptData", kNames)});
    h.catalogueError = "Could not open workload_features_PLR.json";
    EXPECT_EQ(h.run("GetScriptData"), std::vector<std::string>{failure(
                                          "GetScriptData", "Could not open workload_features_PLR.json")});
    // "LoadScripts" reaches the handler, which answers nothing.
    EXPECT_TRUE(h.run("LoadScripts", "x").empty());
}

TEST_F(ScriptCmdHandlerTest, GetScriptDataReadsTheSolverComponents) {
    const auto features = [&](const std::string& content) {
        h.home.write(h.solverFolder() / "solver_features.json", content);
        return h.run("GetScriptData");
    };
    EXPECT_EQ(features(R"({"Data":[{"TreeItemName":"Core","Treelist":[{"AnalysisName":"Power"},
        {"AnalysisName":"Frequency","Other":1}]},{"TreeItemName":"Memory","Treelist":[]},
        {"TreeItemName":"Uncore"}],"Version":2})"),
              std::vector<std::string>{success("GetScriptData", kNames)});
    const json read = {
        {"ComponentList", {"Core", "Memory", "Uncore"}},
        {"Analyses",
         {{"Core", {"Power", "Frequency"}}, {"Memory", json::array()}, {"Uncore", json::array()}}}};
    EXPECT_EQ(h.handler->solverChoices(), read);

    // A list without "Data" names no component.
    EXPECT_EQ(features(R"({"Other":[]})"), std::vector<std::string>{success("GetScriptData", kNames)});
    EXPECT_EQ(h.handler->solverChoices(),
              json({{"ComponentList", json::array()}, {"Analyses", json::object()}}));

    // A list that cannot be read fails the initialisation with the loader's reason; the
    // components read before stay.
    features(R"({"Data":[{"TreeItemName":"Core","Treelist":[{"AnalysisName":"Power"},
        {"AnalysisName":"Frequency","Other":1}]},{"TreeItemName":"Memory","Treelist":[]},
        {"TreeItemName":"Uncore"}]})");
    const struct {
        const char* content;
        const char* reason;
    } refused[] = {
        {nullptr, "solver_features.json: does not exist"},
        {"null", "Json object is null"},
        {R"({"Data":{"TreeItemName":"Core"}})", R"(solver_features.json: \"Data\" is not a list)"},
        {R"({"Data":[{"Treelist":[]}]})",
         R"(solver_features.json: an entry without a text \"TreeItemName\")"},
        {R"({"Data":[{"TreeItemName":"Core","Treelist":[{"AnalysisName":7}]}]})",
         R"(solver_features.json: an entry without a text \"AnalysisName\")"},
        {R"({"Data":[{"TreeItemName":"Core","Treelist":"Power"}]})",
         R"(solver_features.json: \"Treelist\" of Core is not a list)"},
    };
    for (const auto& r : refused) {
        fs::remove(h.solverFolder() / "solver_features.json");
        const auto replies = r.content != nullptr ? features(r.content) : h.run("GetScriptData");
        EXPECT_EQ(replies, std::vector<std::string>{failure("GetScriptData", r.reason)}) << r.reason;
        EXPECT_EQ(h.handler->solverChoices(), read) << r.reason;
    }
}

TEST_F(ScriptCmdHandlerTest, ArgumentChoices) {
    // Before the first "GetScriptData" only "None" is answered.
    EXPECT_EQ(
        h.run("ScriptCommandSelected", row("Delay")),
        std::vector<std::string>{failure("ScriptCommandSelected", "Specified component is not supported.")});
    ASSERT_EQ(h.run("GetScriptData").size(), 1u);
    struct Case {
        const char* name;
        const char* command;
        json args;
        std::string reply;  // the whole reply; empty: a success whose data is `data`
        json data;
    };
    const json allCores = {"All Cores"};
    const json cores = {"All Cores", "Cores 0", "Cores 1", "Cores 2", "Cores 3"};
    const json devices = {"All Cores", "DG 0", "DG 1"};
    const Case cases[] = {
        {"everything empty on AVX1",
         "ScriptCommandSelected",
         row("Start Workload"),
         "",
         {{"Command", "Start Workload"},
          {"Component", {"CPU", "MEM", "DG", "GFX"}},
          {"Arg1", {"AVX1", "AVX2", "Thermal Workload"}},
          {"Arg2", allCores},
          {"Arg3", allCores},
          {"Arg4", {50, 60, 70, 80, 90, 100}}}},
        {"a test with a core range",
         "ScriptArg1Selected",
         row("Start Workload", "CPU", "AVX2"),
         "",
         {{"Command", "Start Workload"},
          {"Component", "CPU"},
          {"Arg1", "AVX2"},
          {"Arg2", cores},
          {"Arg3", cores},
          {"Arg4", {50, 60, 70, 80, 90, 100}}}},
        {"a core as the last sets the first of the range", "ScriptArg3Selected",
         row("Start Workload", "CPU", "AVX2", "Cores 3", "Cores 2", "70"), "",
         row("Start Workload", "CPU", "AVX2", "Cores 0", "Cores 2", "70")},
        {"All Cores as the last", "ScriptArg3Selected",
         row("Start Workload", "CPU", "AVX2", "Cores 1", "All Cores", "70"), "",
         row("Start Workload", "CPU", "AVX2", "All Cores", "All Cores", "70")},
        {"devices",
         "ScriptComponentSelected",
         row("Start Workload", "DG"),
         "",
         {{"Command", "Start Workload"},
          {"Component", "DG"},
          {"Arg1", {"GEMM"}},
          {"Arg2", devices},
          {"Arg3", devices},
          {"Arg4", {70, 80, 90, 100}}}},
        {"a device as the last", "ScriptArg3Selected",
         row("Start Workload", "DG", "GEMM", "DG 0", "DG 1", "70"), "",
         row("Start Workload", "DG", "GEMM", "DG 1", "DG 1", "70")},
        {"one device",
         "ScriptArg3Selected",
         row("Start Workload", "GFX", "Gfx", "", "GFX 0", ""),
         "",
         {{"Command", "Start Workload"},
          {"Component", "GFX"},
          {"Arg1", "Gfx"},
          {"Arg2", "GFX 0"},
          {"Arg3", "GFX 0"},
          {"Arg4", {100}}}},
        {"equal min and max",
         "ScriptArg1Selected",
         row("Start Workload", "MEM", "Memory Read"),
         "",
         {{"Command", "Start Workload"},
          {"Component", "MEM"},
          {"Arg1", "Memory Read"},
          {"Arg2", allCores},
          {"Arg3", allCores},
          {"Arg4", {1024}}}},
        {"a stop keeps its empty level",
         "ScriptArg1Selected",
         row("Stop Workload", "CPU", "AVX1"),
         "",
         {{"Command", "Stop Workload"},
          {"Component", "CPU"},
          {"Arg1", "AVX1"},
          {"Arg2", allCores},
          {"Arg3", allCores},
          {"Arg4", ""}}},
        {"reset gets no value list",
         "ScriptCommandSelected",
         row("Reset Control"),
         "",
         {{"Command", "Reset Control"},
          {"Component", {"CPU"}},
          {"Arg1", {"Power"}},
          {"Arg2", {"Turbo", "PL1", "Ratio", "Interval"}},
          {"Arg3", ""},
          {"Arg4", ""}}},
        {"log fields are emptied", "ScriptCommandSelected", row("Start Log", "x", "y", "z", "w", "v"), "",
         row("Start Log")},
        {"a named delay", "ScriptArg1Selected", row("Delay", "", "5-Sec"), "", row("Delay", "", "5-Sec")},
        {"delays",
         "ScriptCommandSelected",
         row("Delay"),
         "",
         {{"Command", "Delay"},
          {"Component", ""},
          {"Arg1",
           {"1-Sec", "2-Sec", "5-Sec", "1-Min", "5-Mins", "10-Mins", "60-Mins", "5-Hrs", "12-Hrs", "24-Hrs"}},
          {"Arg2", ""},
          {"Arg3", ""},
          {"Arg4", ""}}},
        {"loop counts",
         "ScriptCommandSelected",
         row("Start Loop"),
         "",
         {{"Command", "Start Loop"},
          {"Component", ""},
          {"Arg1", {1, 2, 3, 5, 10, 20, 50, 100}},
          {"Arg2", ""},
          {"Arg3", ""},
          {"Arg4", ""}}},
        {"a stop loop as sent", "ScriptCommandSelected", row("Stop Loop"), "", row("Stop Loop")},
        {"None is answered as sent",
         "ScriptArg3Selected",
         {{"Command", "None"}, {"Extra", 1}},
         "",
         {{"Command", "None"}, {"Extra", 1}}},
        {"an unknown row command", "ScriptArg1Selected", row("Jump"),
         failure("ScriptArg1Selected", "Specified component is not supported."), nullptr},
        {"an unknown component", "ScriptArg1Selected", row("Start Workload", "NPU"),
         failure("ScriptArg1Selected", "Specified component is not supported."), nullptr},
        {"an unknown test", "ScriptArg1Selected", row("Start Workload", "CPU", "AVX9"),
         failure("ScriptArg1Selected", "Specified component is not supported."), nullptr},
        {"a field that is no text",
         "ScriptArg1Selected",
         {{"Command", "Delay"}, {"Arg1", 5}},
         failure("ScriptArg1Selected", kWrongFormat),
         nullptr},
        {"no Args", "ScriptArg1Selected", nullptr, failure("ScriptArg1Selected", kWrongFormat), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json request =
            c.args.is_null() ? json{{"Command", c.command}} : json{{"Command", c.command}, {"Args", c.args}};
        const std::string expected = c.reply.empty() ? success(c.command, c.data.dump()) : c.reply;
        EXPECT_EQ(h.run(request), std::vector<std::string>{expected});
    }
    // The slider's values, in single precision, and a drop-down's list as it stands.
    const auto slider = h.run("ScriptArg2Selected", row("Set Control", "CPU", "Power", "PL1"));
    EXPECT_EQ(json::parse(slider.at(0))["Data"]["Arg3"], json::array({5.0, 5.5, 6.0}));
    EXPECT_EQ(
        json::parse(
            h.run("ScriptArg2Selected", row("Set Control", "CPU", "Power", "Turbo")).at(0))["Data"]["Arg3"],
        json::array({"Enable", "Disable"}));
}

// A field of the wrong type is the wrong format whether or not "GetScriptData" came first; a
// field the command's menus do not read is not looked at, and the menus are offered only after
// "GetScriptData".
TEST_F(ScriptCmdHandlerTest, AFieldOfTheWrongTypeIsTheWrongFormatBeforeAndAfterGetScriptData) {
    const std::string notSupported = "Specified component is not supported.";
    json startLog = row("Start Log");
    startLog["Arg1"] = 5;
    struct Case {
        const char* name;
        json args;
        std::string before;  // the whole reply before "GetScriptData"
        std::string after;   // and after it
    };
    const auto with = [](json r, const char* field, json value) {
        r[field] = std::move(value);
        return r;
    };
    const std::string wrong = failure("ScriptArg1Selected", kWrongFormat);
    const Case cases[] = {
        {"a delay of a number", with(row("Delay"), "Arg1", 5), wrong, wrong},
        {"a level of a number",
         with(row("Start Workload", "CPU", "AVX2", "All Cores", "All Cores"), "Arg4", 100), wrong, wrong},
        {"a stop's level of a number", with(row("Stop Workload", "CPU", "AVX2"), "Arg4", 100), wrong, wrong},
        {"a control value of a number", with(row("Set Control", "CPU", "Power", "PL1"), "Arg3", 5.5), wrong,
         wrong},
        {"a control component of null", with(row("Reset Control"), "Component", nullptr), wrong, wrong},
        {"a loop count of an array", with(row("Stop Loop"), "Arg1", json::array({"2"})), wrong, wrong},
        {"a delay without its field", {{"Command", "Delay"}}, wrong, wrong},
        {"a log row reads no field", startLog, failure("ScriptArg1Selected", notSupported),
         success("ScriptArg1Selected", row("Start Log").dump())},
        {"a row command unknown", with(row("Jump"), "Arg1", 5), failure("ScriptArg1Selected", notSupported),
         failure("ScriptArg1Selected", notSupported)},
        {"None as sent", with(row("None"), "Arg1", 5),
         success("ScriptArg1Selected", with(row("None"), "Arg1", 5).dump()),
         success("ScriptArg1Selected", with(row("None"), "Arg1", 5).dump())},
    };
    for (const bool gathered : {false, true}) {
        if (gathered) {
            ASSERT_EQ(h.run("GetScriptData").size(), 1u);
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (gathered ? " after" : " before"));
            EXPECT_EQ(h.run("ScriptArg1Selected", c.args),
                      std::vector<std::string>{gathered ? c.after : c.before});
        }
    }
}

// A filled field is a choice of its menu: what the menu of that step does not offer is refused at
// once, as a name the choices do not hold is, and not taken for the run's checks to find later.
// Each refusal leaves the held rows as they were.
TEST_F(ScriptCmdHandlerTest, SelectionsRefuseAChoiceTheMenuDoesNotOffer) {
    ASSERT_EQ(h.run("GetScriptData").size(), 1u);
    const json held = row("Delay", "", "1-Sec");
    add(held);
    const std::string notSupported = "Specified component is not supported.";
    struct Case {
        const char* name;
        const char* command;
        json args;
        json data;  // null: refused
    };
    const Case cases[] = {
        {"a delay not offered", "ScriptArg1Selected", row("Delay", "", "7-Sec"), nullptr},
        {"a delay in another case", "ScriptArg1Selected", row("Delay", "", "5-sec"), nullptr},
        {"an offered delay", "ScriptArg1Selected", row("Delay", "", "24-Hrs"), row("Delay", "", "24-Hrs")},
        {"a first core past the machine", "ScriptArg2Selected",
         row("Start Workload", "CPU", "AVX2", "Cores 999", "", ""), nullptr},
        {"a last core past the machine", "ScriptArg3Selected",
         row("Start Workload", "CPU", "AVX2", "Cores 0", "Cores 999", ""), nullptr},
        {"a core with trailing text", "ScriptArg3Selected",
         row("Start Workload", "CPU", "AVX2", "Cores 0", "Cores 2x", ""), nullptr},
        {"a core for a test offering All Cores alone", "ScriptArg3Selected",
         row("Start Workload", "CPU", "AVX1", "All Cores", "Cores 1", ""), nullptr},
        {"an offered level", "ScriptArg4Selected",
         row("Start Workload", "CPU", "AVX2", "All Cores", "All Cores", "60"),
         row("Start Workload", "CPU", "AVX2", "All Cores", "All Cores", "60")},
        {"a memory size not offered", "ScriptArg4Selected",
         row("Start Workload", "MEM", "Memory Read", "All Cores", "All Cores", "12345"), nullptr},
        {"a card not offered", "ScriptArg3Selected", row("Start Workload", "DG", "GEMM", "DG 0", "DG 7", ""),
         nullptr},
        {"a stop keeps a level it does not use", "ScriptArg4Selected",
         row("Stop Workload", "CPU", "AVX2", "All Cores", "All Cores", "55"),
         row("Stop Workload", "CPU", "AVX2", "All Cores", "All Cores", "55")},
        {"a loop count not offered", "ScriptArg1Selected", row("Start Loop", "", "7"), nullptr},
        {"a loop count with a blank", "ScriptArg1Selected", row("Start Loop", "", " 2"), nullptr},
        {"an offered loop count", "ScriptArg1Selected", row("Start Loop", "", "20"),
         row("Start Loop", "", "20")},
        {"a control group not offered", "ScriptArg1Selected", row("Set Control", "CPU", "Volts"), nullptr},
        {"a control not offered", "ScriptArg2Selected", row("Set Control", "CPU", "Power", "PL9"), nullptr},
        {"a drop-down value not offered", "ScriptArg3Selected",
         row("Set Control", "CPU", "Power", "Turbo", "Maybe"), nullptr},
        {"an offered drop-down value", "ScriptArg3Selected",
         row("Set Control", "CPU", "Power", "Turbo", "Disable"),
         row("Set Control", "CPU", "Power", "Turbo", "Disable")},
        {"a drop-down number not offered", "ScriptArg3Selected",
         row("Set Control", "CPU", "Power", "Ratio", "20"), nullptr},
        {"an offered drop-down number", "ScriptArg3Selected",
         row("Set Control", "CPU", "Power", "Ratio", "16"),
         row("Set Control", "CPU", "Power", "Ratio", "16")},
        {"a slider value off the step", "ScriptArg3Selected",
         row("Set Control", "CPU", "Power", "PL1", "5.25"), nullptr},
        {"a slider value past the top", "ScriptArg3Selected",
         row("Set Control", "CPU", "Power", "PL1", "6.5"), nullptr},
        {"a slider value with a blank", "ScriptArg3Selected",
         row("Set Control", "CPU", "Power", "PL1", "5.5 "), nullptr},
        {"an offered slider value", "ScriptArg3Selected", row("Set Control", "CPU", "Power", "PL1", "5.5"),
         row("Set Control", "CPU", "Power", "PL1", "5.5")},
    };
    auto check = [&](const char* command, const json& args, const json& data) {
        const std::string expected =
            data.is_null() ? failure(command, notSupported) : success(command, data.dump());
        EXPECT_EQ(h.run(command, args), std::vector<std::string>{expected});
        EXPECT_EQ(heldRows(), json::array({held}));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(c.command, c.args, c.data);
    }
    // Levels off the step, past the top, or not written as a whole number alone.
    for (const char* level : {"55", "110", " 60", "60 ", "60.0", "6e1", "+60x"}) {
        SCOPED_TRACE(level);
        check("ScriptArg4Selected", row("Start Workload", "CPU", "AVX2", "All Cores", "All Cores", level),
              nullptr);
    }
}

// A row of a request holds texts only: one with a number or null in a field would be saved and then
// not load. It is refused and the held rows stay; what is held is always saved so that it loads back.
TEST_F(ScriptCmdHandlerTest, AddRowTakesTextsOnlyAndASavedScriptLoadsBack) {
    const json held = row("Start Loop", "", "2");
    add(held);
    struct Case {
        const char* name;
        json value;
    };
    const Case cases[] = {{"a number", 5},
                          {"null", nullptr},
                          {"a boolean", true},
                          {"an array", json::array({"2"})},
                          {"an object", json::object()}};
    for (const auto& c : cases) {
        for (const char* field : {"Command", "Component", "Arg1", "Arg2", "Arg3", "Arg4"}) {
            SCOPED_TRACE(std::string(c.name) + " in " + field);
            json bad = row("Delay", "", "1-Sec");
            bad[field] = c.value;
            EXPECT_EQ(h.run("ScriptAddRow", bad),
                      std::vector<std::string>{failure("ScriptAddRow", kWrongFormat)});
            EXPECT_EQ(heldRows(), json::array({held}));
        }
    }
    // A member beside the six is not read, whatever it holds, as a load does not read it: the row
    // is held without it.
    json beside = row("Delay", "", "1-Sec");
    beside["Other"] = 5;
    add(beside);
    EXPECT_EQ(heldRows(), json::array({held, row("Delay", "", "1-Sec")}));
    ASSERT_EQ(h.run("ScriptRemoveRows", json{1}), std::vector<std::string>{success("ScriptRemoveRows")});
    const json delay = {{"Command", "Delay"}, {"Arg1", "1-Sec"}};
    add(delay);
    add(row("Stop Loop"));
    EXPECT_EQ(h.run("SaveScript", "back.json"),
              std::vector<std::string>{success("SaveScript", R"(["SaveWorkspace success"])")});
    const json loaded = json::parse(h.run("LoadScript", "back.json").at(0));
    EXPECT_EQ(loaded["CommandStatus"]["Status"], "Success");
    EXPECT_EQ(loaded["Data"], json::array({held, row("Delay", "", "1-Sec"), row("Stop Loop")}));
    EXPECT_EQ(heldRows(), json::array({held, row("Delay", "", "1-Sec"), row("Stop Loop")}));
}

TEST_F(ScriptCmdHandlerTest, StepsThatNeverEndAreRefused) {
    h.catalogue["Data"][0]["DropDownList"][0]["TableData"]["Row"].erase("stepping");
    h.catalogue["Data"][2]["DropDownList"][0]["TableData"]["Row"]["stepping"] = 0;
    h.controls->tree["Data"][0]["DropDownList"][0]["TableData"][1]["param"]["Stepsize"] = -0.5;
    // A step far too small for its range.
    h.controls->tree["Data"][0]["DropDownList"][0]["TableData"].push_back(
        {{"Name", "Big"}, {"param", {{"Action", "Slider"}, {"Min", 0}, {"Max", 1e9}, {"Stepsize", 1}}}});
    ASSERT_EQ(h.run("GetScriptData").size(), 1u);
    EXPECT_EQ(h.run("ScriptArg1Selected", row("Start Workload", "CPU", "AVX1")),
              std::vector<std::string>{
                  failure("ScriptArg1Selected", "Stepping not provided for CPU->AVX1 in WorkloadTreeView")});
    EXPECT_EQ(h.run("ScriptArg1Selected", row("Start Workload", "DG", "GEMM")),
              std::vector<std::string>{
                  failure("ScriptArg1Selected", "Stepping not provided for DG->GEMM in WorkloadTreeView")});
    EXPECT_EQ(h.run("ScriptArg2Selected", row("Set Control", "CPU", "Power", "PL1")),
              std::vector<std::string>{failure(
                  "ScriptArg2Selected", "Stepping not provided for CPU->Power->PL1 in ControlTreeView")});
    EXPECT_EQ(h.run("ScriptArg2Selected", row("Set Control", "CPU", "Power", "Big")),
              std::vector<std::string>{
                  failure("ScriptArg2Selected", "Too many choices for CPU->Power->Big in ControlTreeView")});
}

// The discrete card's slider, -10000 to 10000 in steps of 1, is offered whole.
TEST_F(ScriptCmdHandlerTest, TheCardSlidersRangeIsOfferedWhole) {
    h.controls->tree["Data"][0]["DropDownList"][0]["TableData"].push_back(
        {{"Name", "Card"},
         {"param", {{"Action", "Slider"}, {"Min", -10000.0}, {"Max", 10000.0}, {"Stepsize", 1.0}}}});
    ASSERT_EQ(h.run("GetScriptData").size(), 1u);
    const auto reply =
        json::parse(h.run("ScriptArg2Selected", row("Set Control", "CPU", "Power", "Card")).at(0));
    ASSERT_EQ(reply["CommandStatus"]["Status"], "Success") << reply.dump().substr(0, 300);
    const json& values = reply["Data"]["Arg3"];
    ASSERT_EQ(values.size(), 20001u);
    EXPECT_EQ(values.front().dump() + " " + values[10000].dump() + " " + values.back().dump(),
              "-10000.0 0.0 10000.0");
}

TEST_F(ScriptCmdHandlerTest, CatalogueWithoutACpuSectionStillServes) {
    h.catalogue["Data"][0] = nullptr;
    EXPECT_EQ(h.run("GetScriptData"), std::vector<std::string>{success("GetScriptData", kNames)});
    const auto reply = json::parse(h.run("ScriptCommandSelected", row("Start Workload")).at(0));
    EXPECT_EQ(reply["Data"]["Component"], json::array({"MEM", "DG", "GFX"}));
}

TEST_F(ScriptCmdHandlerTest, AddRowChecksTheCoreRange) {
    ASSERT_EQ(h.run("GetScriptData").size(), 1u);
    const std::string notSupported = "Specified component is not supported.";
    struct Case {
        const char* name;
        json row;
        std::string reply;
    };
    const Case cases[] = {
        {"All Cores with one core", row("Start Workload", "CPU", "AVX2", "All Cores", "Cores 3", "90"),
         failure("ScriptAddRow", "Both Arg2 and Arg3 must be All Cores")},
        {"one core first, All Cores last", row("Stop Workload", "CPU", "AVX2", "Cores 1", "All Cores"),
         failure("ScriptAddRow", "Both Arg2 and Arg3 must be All Cores")},
        // The menus come first: a core of a test whose menu offers "All Cores" alone is not offered.
        {"All Cores with a core the test does not offer",
         row("Start Workload", "CPU", "AVX1", "All Cores", "Cores 2", "90"),
         failure("ScriptAddRow", notSupported)},
        {"a range ending below its start", row("Stop Workload", "CPU", "AVX2", "Cores 3", "Cores 2"),
         failure("ScriptAddRow", "Start core is greater than end core.")},
        {"no number", row("Start Workload", "CPU", "AVX2", "Cores x", "Cores 2", "90"),
         failure("ScriptAddRow", notSupported)},
        {"a number with trailing text", row("Start Workload", "CPU", "AVX2", "Cores 0", "Cores 2x", "90"),
         failure("ScriptAddRow", notSupported)},
        {"two blanks before the number", row("Start Workload", "CPU", "AVX2", "Cores  0", "Cores 2", "90"),
         failure("ScriptAddRow", notSupported)},
        {"a negative core", row("Start Workload", "CPU", "AVX2", "Cores -1", "Cores 2", "90"),
         failure("ScriptAddRow", notSupported)},
        {"a core past any machine", row("Start Workload", "CPU", "AVX2", "Cores 0", "Cores 65536", "90"),
         failure("ScriptAddRow", notSupported)},
        {"one core", row("Start Workload", "CPU", "AVX2", "Cores 2", "Cores 2", "90"),
         success("ScriptAddRow")},
        {"All Cores", row("Start Workload", "CPU", "AVX2", "All Cores", "All Cores", "90"),
         success("ScriptAddRow")},
        {"a delay of two fields", {{"Command", "Delay"}, {"Arg1", "1-Sec"}}, success("ScriptAddRow")},
        {"no command", {{"Arg1", "1-Sec"}}, failure("ScriptAddRow", kWrongFormat)},
        {"no row command", {{"Command", "Jump"}}, failure("ScriptAddRow", notSupported)},
        // What a row's run needs is there when it is added.
        {"a control without its names",
         {{"Command", "Set Control"}},
         failure("ScriptAddRow", R"(The row lacks \"Component\", which \"Set Control\" needs.)")},
        {"a control without its value",
         {{"Command", "Set Control"}, {"Component", "CPU"}, {"Arg1", "Power"}, {"Arg2", "Turbo"}},
         failure("ScriptAddRow", R"(The row lacks \"Arg3\", which \"Set Control\" needs.)")},
        {"a reset without its control", row("Reset Control", "CPU", "Power"),
         failure("ScriptAddRow", R"(The row lacks \"Arg2\", which \"Reset Control\" needs.)")},
        {"a delay without its delay",
         {{"Command", "Delay"}},
         failure("ScriptAddRow", R"(The row lacks \"Arg1\", which \"Delay\" needs.)")},
        {"a loop without its count",
         {{"Command", "Start Loop"}, {"Component", ""}},
         failure("ScriptAddRow", R"(The row lacks \"Arg1\", which \"Start Loop\" needs.)")},
        {"a start without its level", row("Start Workload", "CPU", "AVX2", "All Cores", "All Cores"),
         failure("ScriptAddRow", R"(The row lacks \"Arg4\", which \"Start Workload\" needs.)")},
        {"a stop without its range", row("Stop Workload", "CPU", "AVX2"),
         failure("ScriptAddRow", R"(The row lacks \"Arg2\", which \"Stop Workload\" needs.)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(h.run("ScriptAddRow", c.row), std::vector<std::string>{c.reply});
    }
    // Held with its six fields, as a load holds it.
    EXPECT_EQ(heldRows(), json::array({row("Start Workload", "CPU", "AVX2", "Cores 2", "Cores 2", "90"),
                                       row("Start Workload", "CPU", "AVX2", "All Cores", "All Cores", "90"),
                                       row("Delay", "", "1-Sec")}));
}

// A row is taken by "ScriptAddRow" exactly when the menus of its steps offer every field: the
// selection commands and the add answer a choice alike. Whatever the add takes is saved so that it
// loads back.
TEST_F(ScriptCmdHandlerTest, AddRowAndTheMenusAreOneCheck) {
    const std::string notSupported = "Specified component is not supported.";
    ASSERT_EQ(h.run("GetScriptData").size(), 1u);
    struct Case {
        json row;
        bool taken;
    };
    const Case cases[] = {
        {row("Start Workload", "CPU", "AVX2", "Cores 1", "Cores 1", "60"), true},
        {row("Start Workload", "CPU", "AVX2", "Cores 01", "Cores 01", "60"), false},
        {row("Start Workload", "CPU", "AVX2", "Cores +1", "Cores +1", "60"), false},
        {row("Start Workload", "CPU", "AVX2", "Cores 1", "Cores 05", "60"), false},
        {row("Start Workload", "CPU", "AVX2", "All Cores", "All Cores", "55"), false},
        {row("Start Workload", "CPU", "AVX9", "All Cores", "All Cores", "60"), false},
        {row("Stop Workload", "DG", "GEMM", "DG 1", "DG 1"), true},
        // A stop's "Arg4" is kept, neither used nor checked.
        {row("Stop Workload", "CPU", "AVX2", "All Cores", "All Cores", "not a level"), true},
        {row("Stop Workload", "DG", "GEMM", "DG 1", "DG 7"), false},
        {row("Delay", "", "24-Hrs"), true},
        {row("Delay", "", "7-Sec"), false},
        {row("Start Loop", "", "20"), true},
        {row("Start Loop", "", "7"), false},
        {row("Set Control", "CPU", "Power", "Turbo", "Disable"), true},
        {row("Set Control", "CPU", "Power", "Turbo", "Maybe"), false},
        {row("Set Control", "CPU", "Power", "PL1", "5.25"), false},
        {row("Reset Control", "CPU", "Power", "Turbo"), true},
        {row("Reset Control", "CPU", "Power", "PL9"), false},
        {row("Stop Log"), true},
        {row("None"), true},
        {row("Start Log"), true},
        {row("Stop Loop"), true},
        {{{"Command", "Delay"}, {"Arg1", "5-Mins"}}, true},
        {row("Start Workload", "CPU", "Thermal Workload", "All Cores", "All Cores", ""), true},
        {row("Start Workload", "GFX", "Gfx", "GFX 0", "GFX 0", "100"), true},
        {row("Start Workload", "MEM", "Memory Read", "All Cores", "All Cores", "1024"), true},
        {row("Set Control", "CPU", "Power", "PL1", "5.5"), true},
        {row("Set Control", "CPU", "Power", "Ratio", "24"), true},
    };
    json held = json::array();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row.dump());
        const auto selected = h.run("ScriptArg4Selected", c.row);
        ASSERT_EQ(selected.size(), 1u);
        const auto added = h.run("ScriptAddRow", c.row);
        if (c.taken) {
            EXPECT_EQ(json::parse(selected[0])["CommandStatus"]["Status"], "Success");
            EXPECT_EQ(added, std::vector<std::string>{success("ScriptAddRow")});
            json six = c.row;
            for (const char* field : {"Command", "Component", "Arg1", "Arg2", "Arg3", "Arg4"})
                six.emplace(field, "");
            held.push_back(six);
        } else {
            EXPECT_EQ(selected, std::vector<std::string>{failure("ScriptArg4Selected", notSupported)});
            EXPECT_EQ(added, std::vector<std::string>{failure("ScriptAddRow", notSupported)});
        }
        EXPECT_EQ(heldRows(), held);
    }
    // Every row the add took loads back from the file its save wrote, each field filled.
    EXPECT_EQ(h.run("SaveScript", "taken.json"),
              std::vector<std::string>{success("SaveScript", R"(["SaveWorkspace success"])")});
    h.run("ScriptRemoveRows", json{0});
    EXPECT_EQ(h.run("LoadScript", "taken.json"),
              std::vector<std::string>{success("LoadScript", held.dump())});
    EXPECT_EQ(heldRows(), held);
}

// The text as a reply's JSON holds it, without its quotes.
std::string escaped(const std::string& text) {
    const std::string quoted = json(text).dump();
    return quoted.substr(1, quoted.size() - 2);
}

// A script file's rows pass the check "ScriptAddRow" makes: a file holding a row the add refuses
// is refused, naming the row's place and its field, and the held rows stay.
TEST_F(ScriptCmdHandlerTest, LoadRefusesTheRowsTheAddRefuses) {
    const json held = row("Delay", "", "2-Sec");
    add(held);
    const std::string notSupported = "Specified component is not supported.";
    const std::string both = "Both Arg2 and Arg3 must be All Cores";
    // A field as long as a file may hold: the message gives its length, not the text.
    const std::string longText(std::size_t{1} << 20, '7');
    const auto notOffered = [](const char* field, const std::string& shown) {
        return "\"" + std::string(field) + "\" " + shown + " is not offered by its menu";
    };
    // A core or card refused says what its menu offers: here every core of the catalogue's row.
    const std::string cores = ", which offers \"All Cores\" and \"Cores 0\" to \"Cores 3\"";
    struct Case {
        const char* name;
        json row;
        std::string reply;   // the add's refusal
        std::string detail;  // what the load's refusal says after the row's place
    };
    const Case cases[] = {
        {"a delay not offered", row("Delay", "", "7-Sec"), notSupported, notOffered("Arg1", "\"7-Sec\"")},
        {"a delay of a long text", row("Delay", "", longText.c_str()), notSupported,
         notOffered("Arg1", "\"" + longText.substr(0, 64) + "…\" (a text of 1048576 bytes)")},
        {"a loop count not offered", row("Start Loop", "", "7"), notSupported, notOffered("Arg1", "\"7\"")},
        {"a loop count with a blank", row("Start Loop", "", " 2"), notSupported,
         notOffered("Arg1", "\" 2\"")},
        {"a first core with a leading zero",
         row("Start Workload", "CPU", "AVX2", "Cores 05", "Cores 05", "60"), notSupported,
         notOffered("Arg2", "\"Cores 05\"") + cores},
        {"a last core with a leading zero", row("Start Workload", "CPU", "AVX2", "Cores 1", "Cores 05", "60"),
         notSupported, notOffered("Arg3", "\"Cores 05\"") + cores},
        {"a core past the machine", row("Stop Workload", "CPU", "AVX2", "Cores 0", "Cores 999"), notSupported,
         notOffered("Arg3", "\"Cores 999\"") + cores},
        {"a core for a test offering All Cores alone",
         row("Start Workload", "CPU", "AVX1", "Cores 0", "Cores 1", "60"), notSupported,
         notOffered("Arg2", "\"Cores 0\"") + ", which offers \"All Cores\" alone"},
        {"a component not offered", row("Start Workload", "NPU", "AVX2", "All Cores", "All Cores", "60"),
         notSupported, notOffered("Component", "\"NPU\"")},
        {"a test not offered", row("Stop Workload", "CPU", "AVX9", "All Cores", "All Cores"), notSupported,
         notOffered("Arg1", "\"AVX9\"")},
        {"a level not offered", row("Start Workload", "CPU", "AVX2", "All Cores", "All Cores", "55"),
         notSupported, notOffered("Arg4", "\"55\"")},
        {"a memory size not offered",
         row("Start Workload", "MEM", "Memory Read", "All Cores", "All Cores", "12345"), notSupported,
         notOffered("Arg4", "\"12345\"")},
        {"a card not offered", row("Start Workload", "DG", "GEMM", "DG 0", "DG 7", "70"), notSupported,
         notOffered("Arg3", "\"DG 7\"") + ", which offers \"All Cores\" and \"DG 0\" to \"DG 1\""},
        {"All Cores at one end", row("Start Workload", "CPU", "AVX2", "All Cores", "Cores 3", "90"), both,
         "\"Arg2\" \"All Cores\" and \"Arg3\" \"Cores 3\": " + both},
        {"a range ending below its start", row("Stop Workload", "CPU", "AVX2", "Cores 3", "Cores 2"),
         "Start core is greater than end core.",
         "\"Arg2\" \"Cores 3\" and \"Arg3\" \"Cores 2\": Start core is greater than end core"},
        {"a control group not offered", row("Set Control", "CPU", "Volts", "Turbo", "Enable"), notSupported,
         notOffered("Arg1", "\"Volts\"")},
        {"a drop-down value not offered", row("Set Control", "CPU", "Power", "Turbo", "Maybe"), notSupported,
         notOffered("Arg3", "\"Maybe\"")},
        {"a slider value off the step", row("Set Control", "CPU", "Power", "PL1", "5.25"), notSupported,
         notOffered("Arg3", "\"5.25\"")},
        {"a reset of a control not offered", row("Reset Control", "CPU", "Power", "PL9"), notSupported,
         notOffered("Arg2", "\"PL9\"")},
    };
    const json first = row("Start Loop", "", "2");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(h.run("ScriptAddRow", c.row), std::vector<std::string>{failure("ScriptAddRow", c.reply)});
        std::ofstream(h.scriptFolder() / "refused.json")
            << json{{"Data", {first, c.row, row("Stop Loop")}}}.dump();
        EXPECT_EQ(h.run("LoadScript", "refused.json"),
                  std::vector<std::string>{failure(
                      "LoadScript",
                      escaped("The file holds a row that cannot be added: \"Data\"[1] " + c.detail + "."))});
        EXPECT_EQ(heldRows(), json::array({held}));
    }
    // What stays is what a save writes.
    EXPECT_EQ(h.run("SaveScript", "kept.json").size(), 1u);
    EXPECT_EQ(readFile(h.scriptFolder() / "kept.json"), json({{"Data", {held}}}).dump());
}

// The check of a row is the same whether or not "GetScriptData" came first: a row that needs the
// choices gathers them. The selection commands offer their menus only after "GetScriptData".
TEST_F(ScriptCmdHandlerTest, TheRowCheckDoesNotWaitForGetScriptData) {
    const std::string notSupported = "Specified component is not supported.";
    const json delay = row("Delay", "", "1-Sec");
    const json work = row("Start Workload", "CPU", "AVX2", "Cores 1", "Cores 2", "60");
    EXPECT_EQ(h.run("ScriptAddRow", delay), std::vector<std::string>{success("ScriptAddRow")});
    EXPECT_EQ(h.run("ScriptAddRow", row("Delay", "", "7-Sec")),
              std::vector<std::string>{failure("ScriptAddRow", notSupported)});
    EXPECT_EQ(h.run("ScriptAddRow", work), std::vector<std::string>{success("ScriptAddRow")});
    EXPECT_EQ(h.run("ScriptAddRow", row("Start Workload", "CPU", "AVX2", "Cores 1", "Cores 05", "60")),
              std::vector<std::string>{failure("ScriptAddRow", notSupported)});
    EXPECT_EQ(h.run("ScriptArg1Selected", delay),
              std::vector<std::string>{failure("ScriptArg1Selected", notSupported)});
    EXPECT_EQ(heldRows(), json::array({delay, work}));
    EXPECT_EQ(h.run("GetScriptData"), std::vector<std::string>{success("GetScriptData", kNames)});
    EXPECT_EQ(h.run("ScriptArg1Selected", delay),
              std::vector<std::string>{success("ScriptArg1Selected", delay.dump())});

    // A load first thing checks its rows the same way.
    test::ScriptHarness fresh;
    std::ofstream(fresh.scriptFolder() / "good.json") << json{{"Data", {delay, work}}}.dump();
    std::ofstream(fresh.scriptFolder() / "bad.json")
        << json{{"Data", {delay, row("Start Workload", "CPU", "AVX2", "Cores 1", "Cores 05", "60")}}}.dump();
    EXPECT_EQ(
        fresh.run("LoadScript", "bad.json"),
        std::vector<std::string>{failure(
            "LoadScript", escaped(R"(The file holds a row that cannot be added: "Data"[1] "Arg3" "Cores 05" )"
                                  R"(is not offered by its menu, which offers "All Cores" and "Cores 0" to )"
                                  R"("Cores 3".)"))});
    EXPECT_EQ(fresh.run("LoadScript", "good.json"),
              std::vector<std::string>{success("LoadScript", json::array({delay, work}).dump())});

    // Choices that cannot be gathered refuse a row that needs them with the reason, as
    // "GetScriptData" answers; a row that needs none is taken.
    test::ScriptHarness broken;
    broken.catalogueError = "Could not open workload_features_PLR.json";
    std::ofstream(broken.scriptFolder() / "good.json") << json{{"Data", {delay, work}}}.dump();
    EXPECT_EQ(broken.run("ScriptAddRow", work),
              std::vector<std::string>{failure("ScriptAddRow", broken.catalogueError)});
    EXPECT_EQ(broken.run("LoadScript", "good.json"),
              std::vector<std::string>{failure("LoadScript", broken.catalogueError)});
    EXPECT_EQ(broken.run("ScriptAddRow", delay), std::vector<std::string>{success("ScriptAddRow")});
    broken.catalogueError.clear();
    EXPECT_EQ(broken.run("ScriptAddRow", work), std::vector<std::string>{success("ScriptAddRow")});
}

TEST_F(ScriptCmdHandlerTest, RemoveAndExchangeRows) {
    const json a = row("Delay", "", "1-Sec"), b = row("Delay", "", "2-Sec"), c = row("Delay", "", "5-Sec"),
               d = row("Delay", "", "1-Min");
    for (const json& r : {a, b, c, d}) add(r);
    EXPECT_EQ(h.run("ScriptRemoveRows", json{0, 2}), std::vector<std::string>{success("ScriptRemoveRows")});
    EXPECT_EQ(heldRows(), json::array({b, d}));
    for (const json& bad : {json{1, 0}, json{0, 0}, json{2}, json{-1}}) {
        EXPECT_EQ(h.run("ScriptRemoveRows", bad),
                  std::vector<std::string>{failure("ScriptRemoveRows", "Invalid row index.")})
            << bad;
    }
    EXPECT_EQ(h.run("ScriptRemoveRows", json{"0"}),
              std::vector<std::string>{failure("ScriptRemoveRows", kWrongFormat)});
    EXPECT_EQ(heldRows(), json::array({b, d}));

    h.run("ScriptRemoveRows", json{0, 1});
    for (const json& r : {a, b, c}) add(r);
    EXPECT_EQ(h.run("ScriptRowsDragAndDrop", {{"previousIndex", 0}, {"currentIndex", 2}}),
              std::vector<std::string>{success("ScriptRowsDragAndDrop", json::array({c, b, a}).dump())});
    EXPECT_EQ(h.run("ScriptRowsDragAndDrop", {{"previousIndex", 0}, {"currentIndex", 3}}),
              std::vector<std::string>{failure("ScriptRowsDragAndDrop", "Invalid row index.")});
    EXPECT_EQ(h.run("ScriptRowsDragAndDrop", {{"previousIndex", 0}}),
              std::vector<std::string>{failure("ScriptRowsDragAndDrop", kWrongFormat)});
    EXPECT_EQ(heldRows(), json::array({c, b, a}));
}

TEST_F(ScriptCmdHandlerTest, SaveAndLoadRoundTrip) {
    const fs::path file = h.scriptFolder() / "a.json";
    EXPECT_EQ(h.run("SaveScript", file.string()),
              std::vector<std::string>{success("SaveScript", R"(["SaveWorkspace success"])")});
    EXPECT_EQ(readFile(file), R"({"Data":[]})");

    const json delay = row("Delay", "", "1-Sec");
    const json work = row("Start Workload", "CPU", "AVX2", "All Cores", "All Cores", "90");
    add(delay);
    add(work);
    // A bare name saves into the script folder.
    EXPECT_EQ(h.run("SaveScript", "b.json").size(), 1u);
    EXPECT_EQ(
        readFile(h.scriptFolder() / "b.json"),
        R"({"Data":[{"Arg1":"1-Sec","Arg2":"","Arg3":"","Arg4":"","Command":"Delay","Component":""},)"
        R"({"Arg1":"AVX2","Arg2":"All Cores","Arg3":"All Cores","Arg4":"90","Command":"Start Workload","Component":"CPU"}]})");
    EXPECT_EQ(h.run("LoadScript", file.string()), std::vector<std::string>{success("LoadScript", "null")});
    EXPECT_EQ(heldRows(), json::array());
    EXPECT_EQ(h.run("LoadScript", "b.json"),
              std::vector<std::string>{success("LoadScript", json::array({delay, work}).dump())});
    EXPECT_EQ(heldRows(), json::array({delay, work}));
}

// A save names a file the folder's list shows, as typed: a ".json" name without blanks around it
// or control characters, that the file system takes.
TEST_F(ScriptCmdHandlerTest, SaveRefusesNamesTheFolderWouldNotList) {
    const struct {
        std::string name;
        std::string reason;      // empty: saved
        std::string shown = "";  // how the refusal shows the name; empty: in quotes as it is
    } cases[] = {
        {"x.json ", "a file name has no blanks around it"},
        {" x.json", "a file name has no blanks around it"},
        {"s5.txt", R"(the folder lists only names ending in ".json")"},
        {"plain", R"(the folder lists only names ending in ".json")"},
        // Shown as every refusal shows outside text: control characters by their code, a long
        // name by its first 64 bytes and its length.
        {std::string("a\tb.json"), "a file name holds no control character", R"("a\u0009b.json")"},
        {std::string(252, 'n') + ".json", "a file name of at most 255 bytes, not 257",
         "\"" + std::string(64, 'n') + "…\" (a text of 257 bytes)"},
        // The longest name the file system takes saves: the file written first has a short name.
        {std::string(250, 'n') + ".json", ""},
        {"Upper.JSON", ""},
        {"with blank.json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = h.run("SaveScript", c.name);
        std::error_code tooLong;
        if (c.reason.empty()) {
            EXPECT_EQ(reply, std::vector<std::string>{success("SaveScript", R"(["SaveWorkspace success"])")});
            EXPECT_TRUE(fs::exists(h.scriptFolder() / c.name, tooLong));
            continue;
        }
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_EQ(json::parse(reply[0])["CommandStatus"],
                  json({{"Message", "SaveScript Not a script file name: " + c.reason + ": " +
                                        (c.shown.empty() ? "\"" + c.name + "\"" : c.shown)},
                        {"Status", "error"}}));
        EXPECT_FALSE(fs::exists(h.scriptFolder() / c.name, tooLong));
    }
}

TEST_F(ScriptCmdHandlerTest, LoadFillsMissingFieldsAndAFailedLoadKeepsTheRows) {
    const json held = row("Delay", "", "2-Sec");
    add(held);
    std::ofstream(h.scriptFolder() / "short.json")
        << R"({"Data":[{"Command":"Delay","Arg1":"5-Sec","Other":1}]})";
    std::ofstream(h.scriptFolder() / "bad.json") << "not json";
    std::ofstream(h.scriptFolder() / "empty.json");
    const std::string parse = failure("LoadScript", "Could not parse the specified json file.");
    for (const char* name : {"bad.json", "empty.json"}) {
        EXPECT_EQ(h.run("LoadScript", name), std::vector<std::string>{parse}) << name;
        EXPECT_EQ(heldRows(), json::array({held})) << name;
    }
    // A file that holds no script, or rows that are not rows, is refused with the place, and the
    // held rows stay.
    const std::string notObject = R"(it is not an object with a \"Data\" list of rows)";
    const std::string noData = R"(it has no \"Data\")";
    const std::string notList = R"(\"Data\" is not a list of rows)";
    const struct {
        const char* text;
        std::string why;
    } files[] = {
        {"[1,2]", notObject},
        {"[]", notObject},
        {R"("x")", notObject},
        {"5", notObject},
        {"null", notObject},
        {R"({"VornWorkSpace":{"Features":[]}})", noData},
        {R"({"Rows":[{"Command":"Delay","Arg1":"1-Sec"}]})", noData},
        {"{}", noData},
        {R"({"Data":5})", notList},
        {R"({"Data":null})", notList},
        {R"({"Data":{"Command":"Delay","Arg1":"1-Sec"}})", notList},
        {R"({"Data":[{"Command":"Delay","Arg1":"1-Sec"},5]})", R"(\"Data\"[1] is not an object of texts)"},
        {R"({"Data":[{"Command":"Delay"},{"Arg1":"x"}]})",
         R"(\"Data\"[0] lacks \"Arg1\", which \"Delay\" needs)"},
        {R"({"Data":[{"Command":"Delay","Arg1":"1-Sec"},{"Arg1":"x"}]})", R"(\"Data\"[1] lacks \"Command\")"},
        {R"({"Data":[{"Command":"Delay","Arg1":5}]})",
         R"(\"Data\"[0] has a field \"Arg1\" that is not a text)"},
        {R"({"Data":[{"Command":null}]})", R"(\"Data\"[0] has a field \"Command\" that is not a text)"},
        {R"({"Data":[{"Command":"Jump"}]})", R"(\"Data\"[0] names no row command (\"Jump\"))"},
        {R"({"Data":[{"Command":"Set Control"}]})",
         R"(\"Data\"[0] lacks \"Component\", which \"Set Control\" needs)"},
        {R"({"Data":[{"Command":"Start Loop","Component":""},{"Command":"Stop Loop"}]})",
         R"(\"Data\"[0] lacks \"Arg1\", which \"Start Loop\" needs)"},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.text);
        std::ofstream(h.scriptFolder() / "w.json") << f.text;
        EXPECT_EQ(
            h.run("LoadScript", "w.json"),
            std::vector<std::string>{failure("LoadScript", "The file holds no script: " + f.why + ".")});
        EXPECT_EQ(heldRows(), json::array({held}));
    }
    // A command too long to show is given by its length, in one pair of parentheses.
    std::ofstream(h.scriptFolder() / "w.json")
        << json{{"Data", {{{"Command", std::string(1 << 20, 'J')}}}}}.dump();
    EXPECT_EQ(h.run("LoadScript", "w.json"),
              std::vector<std::string>{
                  failure("LoadScript", R"(The file holds no script: \"Data\"[0] names no row command (\")" +
                                            std::string(64, 'J') + R"(…\" (a text of 1048576 bytes)).)")});
    EXPECT_EQ(heldRows(), json::array({held}));
    const auto missing = h.run("LoadScript", "missing.json");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_NE(missing[0].find("LoadScript Could not find the specified file. "), std::string::npos)
        << missing[0];
    EXPECT_EQ(heldRows(), json::array({held}));
    EXPECT_EQ(h.run("LoadScript", 5), std::vector<std::string>{failure("LoadScript", kWrongFormat)});

    // A name that holds no file is shown as every refusal shows outside text.
    const std::string longName = std::string(100'000, 'm') + ".json";
    EXPECT_EQ(h.run("LoadScript", longName),
              std::vector<std::string>{
                  failure("LoadScript", R"(Could not find the specified file. \")" + std::string(64, 'm') +
                                            R"(…\" (a text of 100005 bytes): File name too long)")});
    EXPECT_EQ(h.run("LoadScript", "a\x1b[2J.json"),
              std::vector<std::string>{failure(
                  "LoadScript",
                  R"(Could not find the specified file. \"a\\u001b[2J.json\": No such file or directory)")});

    // The reply holds the rows as they are held: a member beside the six, a name of 100 KB
    // too, is neither held nor echoed.
    std::ofstream(h.scriptFolder() / "short.json")
        << json{{"Data",
                 {{{"Command", "Delay"}, {"Arg1", "5-Sec"}, {"Other", 1}, {std::string(100'000, 'O'), 2}}}}}
               .dump();
    EXPECT_EQ(
        h.run("LoadScript", "short.json"),
        std::vector<std::string>{success("LoadScript", json::array({row("Delay", "", "5-Sec")}).dump())});
    EXPECT_EQ(heldRows(), json::array({row("Delay", "", "5-Sec")}));
}

// Values nested deeper than any script needs are refused where they come in, by the check of a
// script file and by the dispatcher's check of a request, before anything copies or writes them.
// At the bound they are kept, saved and loaded again.
TEST_F(ScriptCmdHandlerTest, DeeplyNestedValuesAreRefusedWhereTheyComeIn) {
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const json held = row("Delay", "", "2-Sec");
    add(held);
    const std::string deep = nested(1000000);
    std::ofstream(h.scriptFolder() / "deep.json")
        << R"({"Data":[{"Command":"Delay","Arg1":"5-Sec","Other":)" << deep << "}]}";
    const std::string tooDeep = "arrays and objects nest deeper than 1000 levels";
    EXPECT_EQ(h.run("LoadScript", "deep.json"),
              std::vector<std::string>{
                  failure("LoadScript", "Could not parse the specified json file: " + tooDeep)});
    h.observer.clear();
    h.manager->processCommand(CommMsg(
        R"({"Command":"ScriptAddRow","Args":{"Command":"Delay","Arg1":"5-Sec","Other":)" + deep + "}}"));
    EXPECT_EQ(h.observer.texts(),
              std::vector<std::string>{failure("", std::string(kWrongFormat) + ": " + tooDeep)});
    EXPECT_EQ(heldRows(), json::array({held}));

    // The file's object, its "Data" and the row are three levels. A row may carry a member beside
    // its six fields that is no text, a file's as a request's: it loads at the bound, and is not
    // held.
    const std::string bound = nested(kMaxJsonDepth - 3);
    json kept = row("Delay", "", "5-Sec");
    kept["Other"] = json::parse(bound);
    EXPECT_EQ(h.run("ScriptAddRow", kept), std::vector<std::string>{success("ScriptAddRow")});
    EXPECT_EQ(heldRows(), json::array({held, row("Delay", "", "5-Sec")}));
    std::ofstream(h.scriptFolder() / "kept.json") << json{{"Data", json::array({held, kept})}}.dump();
    EXPECT_EQ(h.run("LoadScript", "kept.json"),
              std::vector<std::string>{
                  success("LoadScript", json::array({held, row("Delay", "", "5-Sec")}).dump())});
}

TEST_F(ScriptCmdHandlerTest, PathsOutsideTheScriptFolderAreRefused) {
    const fs::path outside = h.home.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "x.json") << R"({"Data":[]})";
    fs::create_symlink(outside / "x.json", h.scriptFolder() / "link.json");
    fs::create_directory_symlink(outside, h.scriptFolder() / "dir");
    ASSERT_EQ(::mkfifo((h.scriptFolder() / "fifo.json").c_str(), 0600), 0);
    add(row("Delay", "", "1-Sec"));
    const std::string paths[] = {
        (h.scriptFolder() / ".." / "outside" / "x.json").string(),
        "../outside/x.json",
        (h.scriptFolder() / "link.json").string(),
        (h.scriptFolder() / "dir" / "x.json").string(),
        (outside / "x.json").string(),
        (h.scriptFolder() / "fifo.json").string(),
        h.scriptFolder().string(),
        "",
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        const auto load = h.run("LoadScript", path);
        ASSERT_EQ(load.size(), 1u);
        EXPECT_NE(load[0].find(R"("Status":"error")"), std::string::npos) << load[0];
        const auto save = h.run("SaveScript", path);
        ASSERT_EQ(save.size(), 1u);
        EXPECT_NE(save[0].find(R"("Status":"error")"), std::string::npos) << save[0];
    }
    EXPECT_EQ(readFile(outside / "x.json"), R"({"Data":[]})");
    EXPECT_EQ(fs::directory_iterator(outside) == fs::directory_iterator(), false);
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_symlink(h.scriptFolder() / "link.json"));
    EXPECT_TRUE(fs::is_fifo(h.scriptFolder() / "fifo.json"));
    EXPECT_EQ(heldRows(), json::array({row("Delay", "", "1-Sec")}));
}

TEST_F(ScriptCmdHandlerTest, AFailingSaveKeepsTheOldFile) {
    const fs::path file = h.scriptFolder() / "keep.json";
    std::ofstream(file) << R"({"Data":[]})";
    add(row("Delay", "", "1-Sec"));
    // Files may not grow beyond 8 bytes (even for root): the new text cannot be written whole.
    ::rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    const auto handler = ::signal(SIGXFSZ, SIG_IGN);
    ::rlimit small = previous;
    small.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto reply = h.run("SaveScript", file.string());
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::signal(SIGXFSZ, handler);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_NE(reply[0].find(R"("Status":"error")"), std::string::npos) << reply[0];
    EXPECT_EQ(readFile(file), R"({"Data":[]})");
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(h.scriptFolder()), fs::directory_iterator()), 1);
}

// A test whose catalogue row offers no level ("pmax", "ntdp" on a machine that measured none) runs
// at the level its row gives: its menu lists no level and takes any level its run takes, a whole
// number alone within the range the workload controller reads. A test whose row offers levels
// takes those alone.
TEST_F(ScriptCmdHandlerTest, ATestWhoseRowOffersNoLevelTakesTheLevelItsRunTakes) {
    json& tests = h.catalogue["Data"][0]["DropDownList"];
    tests.push_back(test::testWithoutLevels("pmax", 3, false));
    tests.push_back(test::testWithoutLevels("ntdp", 4, true));
    ASSERT_EQ(h.run("GetScriptData").size(), 1u);
    const json allCores = {"All Cores"};
    const json cores = {"All Cores", "Cores 0", "Cores 1", "Cores 2", "Cores 3"};
    // The choices stay as they are: no level to choose from.
    for (const auto& [test, ranges] : {std::pair{"pmax", allCores}, std::pair{"ntdp", cores}}) {
        SCOPED_TRACE(test);
        const json offered = {{"Command", "Start Workload"},
                              {"Component", "CPU"},
                              {"Arg1", test},
                              {"Arg2", ranges},
                              {"Arg3", ranges},
                              {"Arg4", json::array()}};
        EXPECT_EQ(h.run("ScriptArg1Selected", row("Start Workload", "CPU", test)),
                  std::vector<std::string>{success("ScriptArg1Selected", offered.dump())});
    }
    const std::string notSupported = "Specified component is not supported.";
    struct Case {
        const char* test;
        const char* level;
        bool taken;
    };
    const Case cases[] = {
        {"pmax", "100", true},         {"pmax", "75", true},           {"pmax", "0", true},
        {"pmax", "-5", true},          {"pmax", "2147483647", true},   {"ntdp", "100", true},
        {"pmax", "2147483648", false}, {"pmax", "-2147483649", false}, {"pmax", " 100", false},
        {"pmax", "100.0", false},      {"pmax", "1e2", false},         {"pmax", "05", false},
        {"pmax", "max", false},        {"AVX2", "60", true},           {"AVX2", "55", false},
        {"AVX2", "100000", false},
    };
    json held = json::array();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.test) + " at " + c.level);
        const json start = row("Start Workload", "CPU", c.test, "All Cores", "All Cores", c.level);
        EXPECT_EQ(h.run("ScriptArg4Selected", start),
                  std::vector<std::string>{c.taken ? success("ScriptArg4Selected", start.dump())
                                                   : failure("ScriptArg4Selected", notSupported)});
        EXPECT_EQ(h.run("ScriptAddRow", start),
                  std::vector<std::string>{c.taken ? success("ScriptAddRow")
                                                   : failure("ScriptAddRow", notSupported)});
        if (c.taken) held.push_back(start);
        EXPECT_EQ(heldRows(), held);
        std::ofstream(h.scriptFolder() / "one.json") << json{{"Data", {start}}}.dump();
        const std::string refused =
            escaped("The file holds a row that cannot be added: \"Data\"[0] \"Arg4\" \"" +
                    std::string(c.level) + "\" is not offered by its menu.");
        const auto loaded = h.run("LoadScript", "one.json");
        EXPECT_EQ(loaded,
                  std::vector<std::string>{c.taken ? success("LoadScript", json::array({start}).dump())
                                                   : failure("LoadScript", refused)});
        // The rows added so far, again.
        std::ofstream(h.scriptFolder() / "held.json") << json{{"Data", held}}.dump();
        ASSERT_EQ(h.run("LoadScript", "held.json").size(), 1u);
    }
    // A start still needs its level.
    EXPECT_EQ(h.run("ScriptAddRow", row("Start Workload", "CPU", "pmax", "All Cores", "All Cores")),
              std::vector<std::string>{
                  failure("ScriptAddRow", R"(The row lacks \"Arg4\", which \"Start Workload\" needs.)")});
    EXPECT_EQ(heldRows(), held);
}

// A row is held with its six fields alone, a missing one empty, whether it was added or loaded: a
// member sent beside them (an "internalCall", which marks the undo pass's own rows) is not kept, so
// an added row runs as it runs once saved and loaded again.
TEST_F(ScriptCmdHandlerTest, AnAddedRowIsHeldAsALoadedRowIs) {
    const json start = row("Start Workload", "CPU", "AVX2", "All Cores", "All Cores", "90");
    json stop = row("Stop Workload", "CPU", "AVX2", "All Cores", "All Cores");
    stop["internalCall"] = "1";
    const json delay = {{"Command", "Delay"}, {"Arg1", "1-Sec"}, {"Note", "warm up"}};
    for (const json& r : {start, stop, delay}) add(r);
    const json six = json::array(
        {start, row("Stop Workload", "CPU", "AVX2", "All Cores", "All Cores"), row("Delay", "", "1-Sec")});
    EXPECT_EQ(heldRows(), six);
    EXPECT_EQ(h.run("SaveScript", "six.json").size(), 1u);
    EXPECT_EQ(readFile(h.scriptFolder() / "six.json"), json({{"Data", six}}).dump());
    EXPECT_EQ(h.run("LoadScript", "six.json"), std::vector<std::string>{success("LoadScript", six.dump())});
    EXPECT_EQ(heldRows(), six);
}

// Script files are read up to a bound far above what a save of a long script writes: a larger
// file is refused before anything of it is read, naming its size and the bound, and the held rows
// stay.
TEST_F(ScriptCmdHandlerTest, AScriptFilePastTheBoundIsRefusedUnread) {
    const json held = row("Delay", "", "2-Sec");
    add(held);
    EXPECT_EQ(kMaxScriptFileBytes, 268435456u);
    for (const std::uintmax_t size : {kMaxScriptFileBytes + 1, std::uintmax_t{1} << 40}) {
        SCOPED_TRACE(size);
        // Sparse: nothing of it is written, and a read would give zeros.
        std::ofstream(h.scriptFolder() / "big.json").close();
        fs::resize_file(h.scriptFolder() / "big.json", size);
        EXPECT_EQ(h.run("LoadScript", "big.json"),
                  std::vector<std::string>{failure(
                      "LoadScript", "The script file is too large: " + std::to_string(size) +
                                        " bytes; a script file holds at most 268435456 bytes (256 MiB).")});
        EXPECT_EQ(heldRows(), json::array({held}));
    }
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORN_SCRIPT_HANDLER_TEST_SANITIZED 1
#endif
#endif
#if !defined(VORN_ADDRESS_SANITIZER) && !defined(VORN_SCRIPT_HANDLER_TEST_SANITIZED)
// The address space the process takes now, in bytes.
std::uintmax_t addressSpaceInUse() {
    std::ifstream statm("/proc/self/statm");
    std::uintmax_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uintmax_t>(::sysconf(_SC_PAGESIZE));
}

// A file within the bound whose text memory cannot hold is refused as such: not as a file not
// found, nor as one that is not JSON. The address space is held to what the process takes and
// 112 MiB more: a file at the bound cannot be read into it, and one of 40 MB is read but its one
// long text cannot be parsed beside it. (The sanitizer builds reserve address space of their own;
// the bound on it is not theirs to keep.)
TEST_F(ScriptCmdHandlerTest, AScriptFileMemoryCannotHoldIsRefusedAsSuch) {
    const json held = row("Delay", "", "2-Sec");
    add(held);
    std::ofstream(h.scriptFolder() / "bound.json").close();
    fs::resize_file(h.scriptFolder() / "bound.json", kMaxScriptFileBytes);
    std::ofstream(h.scriptFolder() / "long.json")
        << R"({"Data":[{"Command":")" << std::string(std::size_t{40} << 20, 'x') << R"("}]})";
    const std::string reply = failure("LoadScript", "Not enough memory to read the script file.");
    for (const char* name : {"bound.json", "long.json"}) {
        SCOPED_TRACE(name);
        ::rlimit previous{};
        ASSERT_EQ(::getrlimit(RLIMIT_AS, &previous), 0);
        ::rlimit small = previous;
        small.rlim_cur = addressSpaceInUse() + (std::uintmax_t{112} << 20);
        ASSERT_EQ(::setrlimit(RLIMIT_AS, &small), 0);
        const auto replies = h.run("LoadScript", name);
        ::setrlimit(RLIMIT_AS, &previous);
        EXPECT_EQ(replies, std::vector<std::string>{reply});
        EXPECT_EQ(heldRows(), json::array({held}));
    }
}
#endif

// Choices that cannot be gathered refuse what needs them with the reason in the system's words,
// naming what could not be read, wherever they are gathered: "GetScriptData", and the add or the
// load of a workload or control row. A reason in the system's own words is given as it stands.
TEST_F(ScriptCmdHandlerTest, ChoicesThatCannotBeReadAreNamedInTheSystemsWords) {
    const json work = row("Start Workload", "CPU", "AVX2", "All Cores", "All Cores", "90");
    const json control = row("Set Control", "CPU", "Power", "Turbo", "Disable");
    const json delay = row("Delay", "", "1-Sec");
    std::ofstream(h.scriptFolder() / "work.json") << json{{"Data", {delay, work}}}.dump();
    std::ofstream(h.scriptFolder() / "delay.json") << json{{"Data", {delay}}}.dump();
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        std::string reason;
    };
    const Case cases[] = {
        {"a catalogue file that is not JSON",
         [&] {
             h.home.write("installation/workload_features_PLR.json", "{\"CPU\":\n#}");
             h.catalogueFile = "workload_features_PLR.json";
         },
         "the workload catalogue could not be read: it is not JSON (at byte 9)"},
        {"a catalogue whose test has no name",
         [&] { h.catalogue["Data"][0]["DropDownList"][1].erase("Name"); },
         "the workload catalogue could not be read: it lacks a member or holds one of another type"},
        {"a control tree whose group has no name",
         [&] { h.controls->tree["Data"][0]["DropDownList"][0]["Name"] = 5; },
         "the control tree could not be read: it lacks a member or holds one of another type"},
        {"a solver list that is not JSON",
         [&] { h.home.write(h.solverFolder() / "solver_features.json", "{]"); },
         "the solver's feature list could not be read: it is not JSON (at byte 2)"},
        {"a reason of the system's own",
         [&] { h.catalogueError = "Unknown SKU type in platform_sku config"; },
         "Unknown SKU type in platform_sku config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.catalogue = test::testCatalogue();
        h.catalogueFile.clear();
        h.catalogueError.clear();
        h.controls->tree = test::testControlTree();
        h.home.write(h.solverFolder() / "solver_features.json", R"({"Data":[]})");
        c.breakIt();
        EXPECT_EQ(h.run("GetScriptData"), std::vector<std::string>{failure("GetScriptData", c.reason)});
        EXPECT_EQ(h.run("ScriptAddRow", work), std::vector<std::string>{failure("ScriptAddRow", c.reason)});
        EXPECT_EQ(h.run("ScriptAddRow", control),
                  std::vector<std::string>{failure("ScriptAddRow", c.reason)});
        EXPECT_EQ(h.run("LoadScript", "work.json"),
                  std::vector<std::string>{failure("LoadScript", c.reason)});
        // A row that needs no choices is taken all the same.
        EXPECT_EQ(h.run("LoadScript", "delay.json"),
                  std::vector<std::string>{success("LoadScript", json::array({delay}).dump())});
    }
}

}  // namespace
}  // namespace vorn
