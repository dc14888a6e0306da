// SIGTERM and SIGHUP end Vorn as Ctrl-C does, in service mode (a client logging) and in
// command-line mode (its default log run): exit code 0, the driver service stopped and deleted
// with its host process ended, the device socket gone and the log closed with every buffered row.
// Each run has an installation and a state folder of its own; the rows are buffered (a sync
// period of an hour), so only a clean end writes them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/deviceio/DeviceIoProtocol.h"
#include "testing/ServiceInstall.h"
#include "testing/TestSupport.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Process;

const std::string kLogClient = VORN_SOURCE_DIR "/engine/tests/log_client.py";
constexpr int kRowPeriodMs = 100;
constexpr int kSyncPeriodMs = 3600000;

class StopSignalsTest : public test::ServiceInstallTest, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(install(VORN_BIN_DIR "/Vorn", {}));
        home_ = install_.path() / "home";
        logFolder_ = home_ / "Documents" / "Vornhome" / "log";
        fs::create_directories(logFolder_);
        fs::create_directories(home_ / "Documents" / "Vornhome" / "workspace");
        const char* home = std::getenv("HOME");
        savedHome_ = home != nullptr ? home : "";
        ::setenv("HOME", home_.c_str(), 1);
        // Vorn keeps an ignored SIGHUP ignored (nohup): the runs start with the default, whatever
        // the test runner was given.
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        sigaction(SIGHUP, &standard, &savedHangUp_);
    }
    void TearDown() override {
        test::ServiceInstallTest::TearDown();
        ::setenv("HOME", savedHome_.c_str(), 1);
        sigaction(SIGHUP, &savedHangUp_, nullptr);
    }

    std::string vorn() const { return (install_.path() / "Vorn").string(); }

    // The process of the running driver service; 0 when there is none.
    static pid_t driverHost() {
        pid_t pid = 0;
        if (win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS)) {
            if (win::SC_HANDLE service =
                    win::OpenServiceA(manager, plexa::kDriverServiceName, win::SERVICE_QUERY_STATUS)) {
                win::SERVICE_STATUS_PROCESS status{};
                win::DWORD needed = 0;
                if (win::QueryServiceStatusEx(service, win::SC_STATUS_PROCESS_INFO,
                                              reinterpret_cast<win::LPBYTE>(&status), sizeof status, &needed))
                    pid = static_cast<pid_t>(status.dwProcessId);
                win::CloseServiceHandle(service);
            }
            win::CloseServiceHandle(manager);
        }
        return pid;
    }
    static fs::path deviceSocket() { return platform::deviceio::deviceSocketPath(plexa::kDriverServiceName); }

    // Sends the signal once the run has buffered rows, and checks the clean end: exit code 0, no
    // driver service, its host ended, no device socket, and the log's rows written whole.
    void signalAndExpectACleanEnd(Process& run, const std::string& logPrefix) {
        const pid_t host = driverHost();
        ASSERT_GT(host, 0) << "the driver service runs";
        ASSERT_TRUE(fs::exists(deviceSocket()));
        // Real time: the rows come from the program's own clock, one every kRowPeriodMs.
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * kRowPeriodMs));
        const auto start = std::chrono::steady_clock::now();
        run.signal(GetParam());
        EXPECT_EQ(run.wait(30), 0) << run.output();
        std::cout << ::strsignal(GetParam()) << " to the end of the run: "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           start)
                         .count()
                  << " ms\n";
        EXPECT_FALSE(test::driverServiceRegistered());
        EXPECT_TRUE(test::eventually(
            [host] {
                while (::waitpid(-1, nullptr, WNOHANG) > 0) {
                }
                return ::kill(host, 0) != 0;
            },
            10000))
            << "the driver host " << host << " still runs";
        EXPECT_FALSE(fs::exists(deviceSocket()));

        fs::path log;
        for (const auto& entry : fs::directory_iterator(logFolder_)) {
            if (entry.path().filename().string().starts_with(logPrefix)) log = entry.path();
        }
        ASSERT_FALSE(log.empty()) << "no log " << logPrefix;
        const std::string text = test::fileText(log);
        std::size_t lines = 0;
        for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++lines;
        EXPECT_GE(lines, 3u) << "the header and the buffered rows: " << log;
        EXPECT_TRUE(text.ends_with("\r\n")) << "every row whole";
    }

    fs::path home_;
    fs::path logFolder_;
    std::string savedHome_;
    struct sigaction savedHangUp_ {};
};

// Service mode while a client logs.
TEST_P(StopSignalsTest, ServiceModeEndsAsAtCtrlC) {
    const json workspace = {{"VornWorkSpace",
                             {{"Version", 1.0},
                              {"MONITORCHECKED", nullptr},
                              {"USERCHECKED",
                               {{"DisplayRefreshRate", 1000},
                                {"PollingTime", kRowPeriodMs},
                                {"ResetControlsOnClose", false},
                                {"LogSettings",
                                 {{"log",
                                   {{"logType", "Default"},
                                    {"format", "csv"},
                                    {"syncPeriod", kSyncPeriodMs},
                                    {"fileName", "signalled"},
                                    {"fileOption", "Create New With Time Stamp"},
                                    {"logStaticData", 0}}}}}}}}}};
    const fs::path workspaceFile = home_ / "Documents" / "Vornhome" / "workspace" / "signalled.json";
    std::ofstream(workspaceFile) << workspace.dump();

    Process run({vorn(), "-ui"}, install_.path() / "vorn.out");
    ASSERT_TRUE(run.outputHas("waiting for client\n")) << run.output();
    Process client({"/usr/bin/python3", kLogClient, "--workspaces", workspaceFile.string(), "--hold", "60"},
                   install_.path() / "client.out");
    ASSERT_TRUE(client.outputHas("StartLogging")) << client.output();
    ASSERT_EQ(json::parse(client.output())["runs"][0]["StartLogging"], "Success") << client.output();
    signalAndExpectACleanEnd(run, "signalled_");
}

// Command-line mode: the default log run of the client SKU.
TEST_P(StopSignalsTest, CommandLineModeEndsAsAtCtrlC) {
    Process run({vorn(), "-p=" + std::to_string(kRowPeriodMs), "-d=" + std::to_string(kSyncPeriodMs)},
                install_.path() / "vorn.out");
    ASSERT_TRUE(run.outputHas("Time to execute : Infinite")) << run.output();
    signalAndExpectACleanEnd(run, "VornLog_");
    EXPECT_NE(run.output().find("Please wait application is closing !!!"), std::string::npos) << run.output();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalsTest, ::testing::Values(SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGHUP");
                         });

}  // namespace
}  // namespace vorn
