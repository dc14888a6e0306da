// SIGTERM and SIGHUP end Vorn as Ctrl-C does, in service mode (a client logging) and in
// command-line mode (its default log run): exit code 0, the driver service stopped and deleted
// with its host process ended, the device socket gone and the log closed with every buffered row.
// Each run has an installation and a state folder of its own; the rows are buffered (a sync
// period of an hour), so only a clean end writes them.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

class StalledStreamTest : public StopSignalsTest {};

// Vorn's standard output and error are one socket, as a service manager connects them, and its
// reader stalls while workers flood their standard error: the socket fills and a write of Vorn's
// own (its table of values) waits on it. Ctrl-C, SIGTERM and SIGHUP still end the run in its usual
// time, its workers ended, the driver service stopped and its host ended.
TEST_P(StalledStreamTest, AStalledSocketOnBothStreamsHoldsUpNoEnd) {
    for (const char* name : {"peak_stress", "ovnM_stress", "ovnP_stress", "ovnPS_stress", "ovnS_stress",
                             "ovn_smallcore_stress", "ovnN_smallcore_stress", "ovnPS_smallcore_stress"})
        fs::copy_file(VORN_TEST_WORKER, install_.path() / name);
    std::ofstream(install_.path() / "platform_sku.json") << R"({"platform_sku":"server"})";
    test::ScopedEnv profile("QUORL_MACHINE_PROFILE", "orvane-s");
    test::ScopedEnv flood("VORN_TEST_WORKER_FLOOD_ERROR", "1");
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // The least room the kernel gives, so that Vorn's own lines fill what the workers' leave soon.
    const int least = 1;
    ASSERT_EQ(::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &least, sizeof least), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
    std::vector<std::string> words = {vorn(), "-ct", "4", "-core", "0-1", "-cm", "1"};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    const auto waitsInAWrite = [pid] {
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream in(task.path() / "syscall");
            long call = -1;
            std::string descriptor;
            if (in >> call >> descriptor && (call == SYS_write || call == SYS_writev) &&
                std::stol(descriptor, nullptr, 16) <= 2)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(test::eventually([&] { return driverHost() > 0 && waitsInAWrite(); }, 60000))
        << "Vorn's own write never waited on the socket";
    if (::testing::Test::HasFailure()) {
        std::string said(4096, '\0');
        said.resize(static_cast<std::size_t>(
            std::max<ssize_t>(::recv(ends[0], said.data(), said.size(), MSG_DONTWAIT), 0)));
        ADD_FAILURE() << "Vorn wrote: " << said;
    }
    const pid_t host = driverHost();
    const auto start = std::chrono::steady_clock::now();
    ::kill(pid, GetParam());
    int status = 0;
    const bool ended = test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30000);
    if (!ended) {
        // Where each thread waits, for the failure's message.
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            ADD_FAILURE() << "thread " << task.path().filename().string() << " ("
                          << test::fileText(task.path() / "comm") << ") waits in "
                          << test::fileText(task.path() / "syscall") << test::fileText(task.path() / "wchan")
                          << "\n"
                          << test::fileText(task.path() / "stack");
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    std::string said(4096, '\0');
    said.resize(static_cast<std::size_t>(
        std::max<ssize_t>(::recv(ends[0], said.data(), said.size(), MSG_DONTWAIT), 0)));
    ::close(ends[0]);
    ASSERT_TRUE(ended) << "Vorn still runs 30 s after " << ::strsignal(GetParam());
    std::cout << ::strsignal(GetParam()) << " to the end of the run: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       start)
                     .count()
              << " ms\n";
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status << "; Vorn wrote first: " << said;
    EXPECT_FALSE(test::driverServiceRegistered());
    EXPECT_TRUE(test::eventually(
        [host] {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return host <= 0 || ::kill(host, 0) != 0;
        },
        10000))
        << "the driver host " << host << " still runs";
    EXPECT_FALSE(fs::exists(deviceSocket()));
}

std::string signalName(const ::testing::TestParamInfo<int>& info) {
    return info.param == SIGINT ? "SIGINT" : info.param == SIGTERM ? "SIGTERM" : "SIGHUP";
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalsTest, ::testing::Values(SIGTERM, SIGHUP), signalName);
INSTANTIATE_TEST_SUITE_P(Signals, StalledStreamTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP), signalName);

}  // namespace
}  // namespace vorn
