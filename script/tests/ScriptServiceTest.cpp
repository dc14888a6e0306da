// Vorn from an installation folder of its own (the test worker under every worker name), served
// to a WebSocket client, with a home folder of the test's own: scripts loaded from the user's
// script folder run with their exact messages, and the workers a script starts end with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "script/tests/ScriptMessages.h"
#include "testing/ServiceInstall.h"
#include "testing/TestSupport.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Process;
using test::row;

const std::string kClient = VORN_SOURCE_DIR "/script/tests/script_client.py";

const std::vector<std::string> kWorkerNames = {
    "plr_stress",  "peak_stress",          "ovnM_stress",           "ovnP_stress",           "ovnPS_stress",
    "ovnS_stress", "ovn_smallcore_stress", "ovnN_smallcore_stress", "ovnPS_smallcore_stress"};

class ScriptServiceTest : public test::ServiceInstallTest {
  protected:
    void SetUp() override {
        ::setenv("VORN_TEST_WORKER_LOG", (install_.path() / "workers.log").c_str(), 1);
        ::setenv("VORN_TEST_WORKER_POWERLEVELS", R"({"power_levels":[60,70,80,90,100]})", 1);
        ::setenv("HOME", home_.path().c_str(), 1);
        fs::create_directories(scripts());
        ASSERT_NO_FATAL_FAILURE(install(VORN_TEST_WORKER, kWorkerNames));
    }
    void TearDown() override {
        test::ServiceInstallTest::TearDown();
        ::unsetenv("VORN_TEST_WORKER_LOG");
        ::unsetenv("VORN_TEST_WORKER_POWERLEVELS");
        if (previousHome_) ::setenv("HOME", previousHome_->c_str(), 1);
    }
    fs::path scripts() const { return home_.path() / "Documents/Vornhome/script"; }
    void writeScript(const char* name, const std::vector<json>& rows) {
        std::ofstream(scripts() / name) << json{{"Data", rows}}.dump();
    }
    // True once none of the load workers runs (adopted ones are reaped here).
    bool loadWorkersEnded() const {
        for (int i = 0; i < 500; ++i) {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            bool any = false;
            for (const json& e : test::readLines(install_.path() / "workers.log")) {
                if (e["event"] == "start" && e["argv"].size() > 2)
                    any = any || ::kill(e["pid"].get<int>(), 0) == 0;
            }
            if (!any) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::size_t loadWorkersStarted() const {
        std::size_t count = 0;
        for (const json& e : test::readLines(install_.path() / "workers.log")) {
            if (e["event"] == "start" && e["argv"].size() > 2) ++count;
        }
        return count;
    }

    test::TempFolder home_{"vorn-script-home"};
    std::optional<std::string> previousHome_ = [] {
        const char* home = std::getenv("HOME");
        return home != nullptr ? std::optional<std::string>(home) : std::nullopt;
    }();
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST_F(ScriptServiceTest, ScriptsFromTheScriptFolderRun) {
    const json delay = row("Delay", "", "1-Sec");
    const json start = row("Start Workload", "CPU", "AVX2", "All Cores", "All Cores", "90");
    const json stop = row("Stop Workload", "CPU", "AVX2", "All Cores", "All Cores", "");
    writeScript("delay.json", {delay});
    writeScript("loop.json", {row("Start Loop", "", "2"), delay, row("Stop Loop")});
    writeScript("workload.json", {start, delay, stop});

    Process vorn({(install_.path() / "Vorn").string(), "-ui"}, install_.path() / "vorn.out");
    ASSERT_TRUE(vorn.outputHas("waiting for client\n")) << vorn.output();
    auto load = [](const char* name) { return json{{"Command", "LoadScript"}, {"Args", name}}.dump(); };
    const std::string execute = R"({"Command":"ExecuteScripts"})";
    Process client({"/usr/bin/python3", kClient, R"({"Command":"GetScriptData"})", load("delay.json"),
                    execute, load("loop.json"), execute, load("workload.json"), execute},
                   install_.path() / "client.out");
    ASSERT_EQ(client.wait(120), 0) << client.output();
    EXPECT_EQ(vorn.wait(), 0) << vorn.output();

    std::vector<std::string> expected = {
        test::success("GetScriptData",
                      R"(["None","Start Workload","Stop Workload","Set Control","Reset Control","Delay",)"
                      R"("Start Loop","Stop Loop","Start Log","Stop Log"])"),
        test::success("LoadScript", json::array({delay}).dump())};
    test::append(expected, test::rowsSucceed({delay}));
    test::append(expected,
                 {test::success("LoadScript",
                                json::array({row("Start Loop", "", "2"), delay, row("Stop Loop")}).dump())});
    test::append(expected, test::loopOfTwoPasses());
    test::append(expected, {test::success("LoadScript", json::array({start, delay, stop}).dump())});
    test::append(expected, test::rowsSucceed({start, delay, stop}));
    EXPECT_EQ(lines(client.output()), expected);
    EXPECT_GT(loadWorkersStarted(), 0u);
    EXPECT_TRUE(loadWorkersEnded());
}

// Every row the menus offer runs: on a Pellor client with its two graphics cards and on the server
// SKU of a Wendro of 384 processors, each workload test the menus offer (at its first offered
// level) is started and stopped, and each choice of every drop-down control and one value of every
// slider, of every component the menus offer (the cards' included), is set and reset (a script per
// workload and per control group), each row and each script succeeding.
TEST_F(ScriptServiceTest, EveryRowTheMenusOfferRuns) {
    const std::string client = VORN_SOURCE_DIR "/script/tests/menu_rows_client.py";
    for (const char* name : {"membw_stress", "VornOCLGfx", "VornOCLDG", "VornOCLGLCM"})
        fs::copy_file(VORN_TEST_WORKER, install_.path() / name);
    // The cards' driver, beside Vorn as in the build's folder.
    fs::copy_file(fs::path(VORN_BIN_DIR) / "libquorl_dgpu.so", install_.path() / "libquorl_dgpu.so");
    struct Case {
        const char* name;
        const char* profile;  // null: the default machine
        const char* sku;
        std::vector<std::string> rows;  // rows the menus must offer among the others
    };
    const std::vector<Case> cases = {
        {"pellor-s client",
         nullptr,
         "client",
         {"CPU turbo-bin at 100", "CPU pmax at 100", "CPU AVX2 at 60",
          "S0ix Component / LTR Ignore / SATA = LTR Ignore", "DG Component / DG0 / PL1 Power = 1",
          "DG Component / DG0 / PL1 Time Window = 1", "DG Component / DG0 / PL2 Power = 4",
          "DG Component / DG0 / PL4 Power = 1", "DG Component / DG1 / PL1 Power = 1",
          "DG Component / DG1 / PL1 Time Window = 1", "DG Component / DG1 / PL2 Power = 4",
          "DG Component / DG1 / PL4 Power = 1"}},
        {"wendro-384 server",
         "wendro-384",
         "server",
         {"CPU turbo-bin at 100", "CPU pmax at 100", "CPU AVX2 at 50"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.profile != nullptr) ::setenv("QUORL_MACHINE_PROFILE", c.profile, 1);
        std::ofstream(install_.path() / "platform_sku.json") << R"({"platform_sku":")" << c.sku << R"("})";
        Process vorn({(install_.path() / "Vorn").string(), "-ui"}, install_.path() / "vorn.out");
        ASSERT_TRUE(vorn.outputHas("waiting for client\n")) << vorn.output();
        Process walk({"/usr/bin/python3", client}, install_.path() / "client.out");
        const int walked = walk.wait(600);
        EXPECT_EQ(vorn.wait(), 0) << vorn.output();
        ::unsetenv("QUORL_MACHINE_PROFILE");
        ASSERT_EQ(walked, 0) << walk.output();
        std::set<std::string> names;
        for (const std::string& line : lines(walk.output())) {
            const auto tab = line.find('\t');
            ASSERT_NE(tab, std::string::npos) << line;
            const std::string name = line.substr(0, tab);
            names.insert(name);
            EXPECT_EQ(line.substr(tab + 1), name.starts_with("script ") ? "Execution Successful" : "Success")
                << line;
        }
        for (const std::string& expected : c.rows) EXPECT_EQ(names.count(expected), 1u) << expected;
        EXPECT_TRUE(loadWorkersEnded());
    }
}

}  // namespace
}  // namespace vorn
