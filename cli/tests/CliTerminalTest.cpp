// Command-line mode in a terminal (tmux) on the simulated machine, from an installation folder of
// its own with the test worker under every worker name: both SKUs, the time limit, Ctrl-C, a
// refused argument, workers, refreshing tables and a script run.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "program/Subsystems.h"
#include "testing/ServiceInstall.h"
#include "testing/TestSupport.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kWorkerNames = {
    "plr_stress",           "peak_stress",           "ovnM_stress",
    "ovnP_stress",          "ovnPS_stress",          "ovnS_stress",
    "ovn_smallcore_stress", "ovnN_smallcore_stress", "ovnPS_smallcore_stress",
    "membw_stress"};

// The text a command printed on standard output (standard error is left alone).
std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
            out.append(buffer.data(), n);
        ::pclose(pipe);
    }
    return out;
}

int shell(const std::string& command) {
    return std::system(command.c_str());
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Whether the command table has the script commands.
bool scriptEngineBuiltIn() {
    return std::ranges::any_of(commandHandlers(),
                               [](const auto& h) { return h.kind == CommandHandlerKind::Script; });
}

// One tmux server of its own (its socket in the test's folder) running one command in a pane that
// stays after the command ends and shows its exit status as "[exit N]".
class Terminal {
  public:
    // Each terminal has a socket of its own: a server still going down after the previous
    // terminal's kill-server would refuse the next session ("server exited unexpectedly").
    Terminal(const fs::path& folder, const std::string& command)
        : socket_((folder / ("tmux" + std::to_string(sequence_++) + ".sock")).string()) {
        // The shell survives Ctrl-C (its trap runs a command) so it can print the status.
        const std::string script = "trap true INT; " + command + "; echo \"[exit $?]\"; sleep 600";
        shell(tmux() + " -f /dev/null new-session -d -s cli -x 250 -y 50 " +
              quoted("sh -c " + quoted(script)));
    }
    ~Terminal() { shell(tmux() + " kill-server 2>/dev/null"); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Everything the pane showed, its history included.
    std::string screen() const {
        return commandOutput(tmux() + " capture-pane -p -J -S -100000 -t cli 2>/dev/null");
    }
    // Polls the screen; a bound, not a pause.
    bool shows(const std::string& text, int seconds = 90) const {
        return test::eventually([&] { return screen().find(text) != std::string::npos; }, seconds * 1000);
    }
    std::size_t count(const std::string& text) const {
        const std::string s = screen();
        std::size_t n = 0;
        for (auto at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size())) ++n;
        return n;
    }
    void ctrlC() const { shell(tmux() + " send-keys -t cli C-c"); }

  private:
    std::string tmux() const { return "tmux -S " + quoted(socket_); }
    static inline int sequence_ = 0;
    std::string socket_;
};

class CliTerminalTest : public test::ServiceInstallTest {
  protected:
    void SetUp() override {
        if (shell("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
        ::setenv("VORN_TEST_WORKER_LOG", (install_.path() / "workers.log").c_str(), 1);
        ASSERT_NO_FATAL_FAILURE(install(VORN_TEST_WORKER, kWorkerNames));
        // The program makes the log folder itself; the script folder holds the test's scripts.
        home_ = install_.path() / "home";
        fs::create_directories(home_ / "Documents/Vornhome/script");
    }
    void TearDown() override {
        test::ServiceInstallTest::TearDown();
        ::unsetenv("VORN_TEST_WORKER_LOG");
    }

    void serverSku(const char* profile) {
        std::ofstream(install_.path() / "platform_sku.json") << R"({"platform_sku":"server"})";
        profile_ = profile;
    }
    Terminal run(const std::string& arguments) {
        std::string command =
            "cd " + quoted(install_.path().string()) + " && env HOME=" + quoted(home_.string());
        if (!profile_.empty()) command += " QUORL_MACHINE_PROFILE=" + profile_;
        return Terminal(install_.path(), command + " ./Vorn " + arguments);
    }
    std::vector<nlohmann::json> loadWorkers() const {
        std::vector<nlohmann::json> out;
        for (const auto& e : test::readLines(install_.path() / "workers.log")) {
            if (e["event"] == "start" && e["argv"].size() > 2) out.push_back(e);
        }
        return out;
    }
    bool loadWorkersEnded() const {
        return test::eventually(
            [this] {
                while (::waitpid(-1, nullptr, WNOHANG) > 0) {
                }
                return std::ranges::none_of(loadWorkers(), [](const auto& e) {
                    return ::kill(e["pid"].template get<int>(), 0) == 0;
                });
            },
            20000);
    }

    // A server script of one row with the command given ends the run with 1 and the line given.
    void expectServerScriptFails(const std::string& command, const std::string& line) {
        if (!scriptEngineBuiltIn()) GTEST_SKIP() << "the script engine is not built in";
        serverSku("wendro");
        std::ofstream(home_ / "Documents/Vornhome/script/One.json")
            << R"({"Data":[{"Arg1":"","Arg2":"","Arg3":"","Arg4":"","Command":")" << command
            << R"(","Component":""}]})";
        Terminal terminal = run("-s One.json");
        ASSERT_TRUE(terminal.shows("[exit 1]")) << terminal.screen();
        const std::string screen = terminal.screen();
        EXPECT_NE(screen.find(line), std::string::npos) << screen;
        EXPECT_EQ(screen.find("Script excution is completed"), std::string::npos) << screen;
    }

    // A script file (Odd.json) that the load refuses ends the run with 1 and the load's reason
    // (what follows "cannot be added: "), and nothing of the run starts.
    void expectScriptRefusedAtLoad(const std::string& file, const std::string& arguments,
                                   const std::string& reason) {
        if (!scriptEngineBuiltIn()) GTEST_SKIP() << "the script engine is not built in";
        std::ofstream(home_ / "Documents/Vornhome/script/Odd.json") << file;
        Terminal terminal = run(arguments);
        ASSERT_TRUE(terminal.shows("[exit 1]")) << terminal.screen();
        const std::string screen = terminal.screen();
        EXPECT_NE(
            screen.find(R"(Loading script failed. "LoadScript The file holds a row that cannot be added: )" +
                        reason + "\""),
            std::string::npos)
            << screen;
        EXPECT_EQ(screen.find("Script File : "), std::string::npos) << screen;
        EXPECT_TRUE(loadWorkers().empty()) << "nothing ran";
    }

    fs::path home_;
    std::string profile_;
};

TEST_F(CliTerminalTest, ClientTimeLimitEndsTheRunByItself) {
    Terminal terminal = run("-t=5");
    ASSERT_TRUE(terminal.shows("[exit 0]")) << terminal.screen();
    const std::string screen = terminal.screen();
    EXPECT_NE(screen.find("Quorl(R) Vorn Studio"), std::string::npos) << screen;
    EXPECT_NE(screen.find("platformName : Pellor S Quorl Processor"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Executing Commandline application. Press Ctrl-c to quit"), std::string::npos)
        << screen;
    EXPECT_NE(screen.find("Time to execute : 5 sec"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Please wait application is closing !!!"), std::string::npos) << screen;
}

TEST_F(CliTerminalTest, ClientCtrlCEndsTheRunAndItsLog) {
    Terminal terminal = run("");
    ASSERT_TRUE(terminal.shows("Time to execute : Infinite")) << terminal.screen();
    const auto start = Clock::now();
    terminal.ctrlC();
    ASSERT_TRUE(terminal.shows("[exit 0]", 30)) << terminal.screen();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::cout << "Ctrl-C to the end of the run: " << took.count() << " ms\n";
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_NE(terminal.screen().find("Please wait application is closing !!!"), std::string::npos);
    // The log was written, in the folder the program made, and is closed: it no longer grows.
    EXPECT_EQ(fs::status(home_ / "Documents/Vornhome/log").permissions(), fs::perms::owner_all);
    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator(home_ / "Documents/Vornhome/log")) {
        if (entry.path().filename().string().rfind("VornLog", 0) == 0) logs.push_back(entry.path());
    }
    ASSERT_EQ(logs.size(), 1u);
    const auto size = fs::file_size(logs[0]);
    EXPECT_GT(size, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // longer than one log period
    EXPECT_EQ(fs::file_size(logs[0]), size);
}

TEST_F(CliTerminalTest, ClientRefusedArgumentFails) {
    Terminal terminal = run("-p=0");
    ASSERT_TRUE(terminal.shows("[exit 1]")) << terminal.screen();
    EXPECT_NE(terminal.screen().find("Out of range: Zero provided for -p argument."), std::string::npos);
}

// A number that is not whole is refused as typed: read as its leading digits it would poll every
// millisecond.
TEST_F(CliTerminalTest, ClientNumberThatIsNotWholeFails) {
    Terminal terminal = run("-p=1e300");
    ASSERT_TRUE(terminal.shows("[exit 1]")) << terminal.screen();
    EXPECT_NE(
        terminal.screen().find(
            "Bad input for -p argument. \"1e300\" is not a whole number. Please pass the numerical value"),
        std::string::npos)
        << terminal.screen();
    EXPECT_FALSE(fs::exists(home_ / "Documents/Vornhome/log")) << "nothing ran";
}

TEST_F(CliTerminalTest, ServerNumberThatIsNotWholeRefusesTheRun) {
    serverSku("wendro");
    Terminal terminal = run("-ct 4 -pkg 1x");
    ASSERT_TRUE(terminal.shows("[exit 1]")) << terminal.screen();
    EXPECT_NE(terminal.screen().find("Refused: -pkg 1x (packages 0 to 15"), std::string::npos)
        << terminal.screen();
    EXPECT_TRUE(loadWorkers().empty()) << "nothing ran";
}

TEST_F(CliTerminalTest, ServerWorkloadStartsItsWorkersAndCtrlCEndsThem) {
    serverSku("wendro");
    Terminal terminal = run("-ct 4 -cp 80 -pkg 0 -core 2-3");
    ASSERT_TRUE(test::eventually([this] { return loadWorkers().size() >= 2; }, 90000)) << terminal.screen();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // no third worker follows
    const auto workers = loadWorkers();
    ASSERT_EQ(workers.size(), 2u);
    for (const auto& worker : workers) {
        // The AVX2 test (4) at level 80 on package 0.
        const auto& argv = worker["argv"];
        EXPECT_NE(std::find(argv.begin(), argv.end(), "4"), argv.end()) << argv.dump();
        EXPECT_NE(std::find(argv.begin(), argv.end(), "80"), argv.end()) << argv.dump();
    }
    terminal.ctrlC();
    ASSERT_TRUE(terminal.shows("[exit 0]", 60)) << terminal.screen();
    EXPECT_TRUE(loadWorkersEnded());
}

// The memory workload of the server's command line starts its workers at the buffer size the
// catalogue preselects; without its program the run says so, naming the file, and ends with 1.
TEST_F(CliTerminalTest, ServerMemoryWorkloadStartsOrSaysWhyNot) {
    serverSku("wendro");
    {
        Terminal terminal = run("-mt 1 -mempkg 0 -memcore 0-1");
        ASSERT_TRUE(test::eventually([this] { return loadWorkers().size() >= 2; }, 90000))
            << terminal.screen();
        for (const auto& worker : loadWorkers()) {
            // "Memory Read" (1) with the catalogue's first buffer size, 64 MiB.
            const auto& argv = worker["argv"];
            ASSERT_EQ(argv.size(), 19u) << argv.dump();
            EXPECT_EQ(argv[13], "64") << argv.dump();
            EXPECT_EQ(argv[17], "1") << argv.dump();
        }
        terminal.ctrlC();
        ASSERT_TRUE(terminal.shows("[exit 0]", 60)) << terminal.screen();
        EXPECT_TRUE(loadWorkersEnded());
    }
    std::filesystem::remove(install_.path() / "membw_stress");
    Terminal terminal = run("-mt 1 -mempkg 0 -memcore 0-1");
    ASSERT_TRUE(terminal.shows("[exit 1]")) << terminal.screen();
    const std::string failed =
        "Start workload failed. \"StartWorkload : membw_stress on processor 0 could not be started: The "
        "system "
        "cannot find the file specified (error 2): " +
        (install_.path() / "membw_stress").string() + " is not there; every worker it launched has ended\"";
    EXPECT_NE(terminal.screen().find(failed), std::string::npos) << terminal.screen();
}

TEST_F(CliTerminalTest, ServerMonitorPrintsRefreshingTables) {
    serverSku("wendro");
    Terminal terminal = run("-cm 1-3 -pkg 1 -core 1-2");
    ASSERT_TRUE(test::eventually([&] { return terminal.count("Uncore-Freq") >= 2; }, 90000))
        << terminal.screen();
    // The cells hold the values of the processor's own uids: a frequency, never a whole table.
    EXPECT_TRUE(terminal.shows(" MHz", 30)) << terminal.screen();
    const std::string screen = terminal.screen();
    EXPECT_NE(screen.find("    Core0 "), std::string::npos) << screen;
    EXPECT_NE(screen.find("           Thread1 "), std::string::npos) << screen;
    EXPECT_EQ(screen.find("[{"), std::string::npos) << screen;
    // Only what the options chose: the three features (the tree calls the core frequency
    // "Frequency"), the first package and its first two cores.
    EXPECT_NE(screen.find(" Frequency   Uncore-Freq  Util\n"), std::string::npos) << screen;
    for (const char* other : {"\nCPU1 ", "\n    Core2 "})
        EXPECT_EQ(screen.find(other), std::string::npos) << other << "\n" << screen;
    terminal.ctrlC();
    EXPECT_TRUE(terminal.shows("[exit 0]", 60)) << terminal.screen();
}

TEST_F(CliTerminalTest, ServerScriptRunsToItsEnd) {
    if (!scriptEngineBuiltIn()) GTEST_SKIP() << "the script engine is not built in";
    serverSku("wendro");
    std::ofstream(home_ / "Documents/Vornhome/script/Wait.json")
        << R"({"Data":[{"Arg1":"1-Sec","Arg2":"","Arg3":"","Arg4":"","Command":"Delay","Component":""}]})";
    Terminal terminal = run("-s Wait.json");
    ASSERT_TRUE(terminal.shows("[exit 0]")) << terminal.screen();
    const std::string screen = terminal.screen();
    EXPECT_NE(screen.find("Script File : " + (home_ / "Documents/Vornhome/script/Wait.json").string()),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("Script excution is completed"), std::string::npos) << screen;
}

// A script that cannot be loaded, or whose rows cannot run, fails the run (one terminal a test: a
// tmux server that was just ended may still hold its socket).
TEST_F(CliTerminalTest, ClientScriptThatCannotBeLoadedFails) {
    if (!scriptEngineBuiltIn()) GTEST_SKIP() << "the script engine is not built in";
    Terminal terminal = run("-s=Nope.json");
    ASSERT_TRUE(terminal.shows("[exit 1]")) << terminal.screen();
    EXPECT_NE(terminal.screen().find("Loading script failed. "), std::string::npos) << terminal.screen();
}

TEST_F(CliTerminalTest, ServerScriptWithAnUnknownRowCommandFails) {
    // The load refuses the row and names it.
    expectServerScriptFails("Bogus",
                            R"(Loading script failed. "LoadScript The file holds no script: \"Data\"[0] )"
                            R"(names no row command (\"Bogus\").")");
}

// A row that "ScriptAddRow" refuses refuses its file at the load, with the row's place and field,
// before the script or anything else of the run starts.
TEST_F(CliTerminalTest, ServerScriptWithARowTheMenusDoNotOfferStartsNothing) {
    serverSku("wendro");
    expectScriptRefusedAtLoad(
        R"({"Data":[{"Arg1":"1-Sec","Command":"Delay"},{"Arg1":"7-Sec","Command":"Delay"}]})",
        "-s Odd.json -ct 4 -pkg 0 -core 2-3",
        R"(\"Data\"[1] \"Arg1\" \"7-Sec\" is not offered by its menu.)");
}

TEST_F(CliTerminalTest, ClientScriptWithARowTheMenusDoNotOfferFails) {
    expectScriptRefusedAtLoad(
        R"({"Data":[{"Arg1":"05","Command":"Start Loop"},{"Arg1":"1-Sec","Command":"Delay"},)"
        R"({"Command":"Stop Loop"}]})",
        "-s=Odd.json", R"(\"Data\"[0] \"Arg1\" \"05\" is not offered by its menu.)");
}

TEST_F(CliTerminalTest, ServerScriptWhoseRowCannotRunFailsWithItsReason) {
    expectServerScriptFails("None",
                            R"(Scripts execution failed. "ExecuteScripts  Error running the script. A )"
                            R"(\"None\" row has nothing to run.")");
}

TEST_F(CliTerminalTest, ServerLogWritesTheSystemInformation) {
    serverSku("wendro");
    Terminal terminal = run("-log");
    ASSERT_TRUE(terminal.shows("Monitor log type : ")) << terminal.screen();
    terminal.ctrlC();
    ASSERT_TRUE(terminal.shows("[exit 0]", 60)) << terminal.screen();
    const std::string info = test::fileText(home_ / "Documents/Vornhome/log/Vorn_System_Info.csv");
    EXPECT_TRUE(info.starts_with("Vorn System Information\r\n")) << info;
    // The processor's information follows the title.
    EXPECT_GT(std::ranges::count(info, '\n'), 2) << info;
}

TEST_F(CliTerminalTest, ServerRunAskingForNothingSaysSoAndFails) {
    serverSku("wendro");
    Terminal terminal = run("-moncpu 1");
    ASSERT_TRUE(terminal.shows("[exit 1]")) << terminal.screen();
    EXPECT_NE(
        terminal.screen().find("Nothing to run: no workload, monitoring, logging or script was asked for"),
        std::string::npos)
        << terminal.screen();
}

}  // namespace
}  // namespace vorn
