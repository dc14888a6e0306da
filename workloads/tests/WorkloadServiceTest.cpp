// Vorn from an installation folder of its own (a copy of the program, its shipped files and the
// test worker under every worker name), served to a WebSocket client: the CPU workers start and
// stop on request, and none outlives the program, whether it ends or is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/Win.h"
#include "sdk/plexa/PlexaOs.h"
#include "testing/TempFolder.h"

extern char** environ;

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kBin = VORN_BIN_DIR;
const std::string kClient = VORN_SOURCE_DIR "/app/tests/service_client.py";

constexpr const char* kWorkerNames[] = {
    "plr_stress",  "peak_stress",          "ovnM_stress",           "ovnP_stress",           "ovnPS_stress",
    "ovnS_stress", "ovn_smallcore_stress", "ovnN_smallcore_stress", "ovnPS_smallcore_stress"};

std::string fileText(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A process whose standard output goes to a file.
class Process {
  public:
    Process(const std::vector<std::string>& argv, const fs::path& output) : output_(output) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Process() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool outputHas(const std::string& text, int seconds = 60) const {
        for (int i = 0; i < seconds * 50; ++i) {
            if (fileText(output_).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // The exit code; -1 after a signal or when it has not ended within the limit.
    int wait(int seconds = 60) {
        for (int i = 0; i < seconds * 50; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    void kill() const { ::kill(pid_, SIGKILL); }
    std::string output() const { return fileText(output_); }

  private:
    fs::path output_;
    pid_t pid_ = -1;
};

class WorkloadServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Orphaned workers come to this process, which can then tell whether they ended.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        ::setenv("QUORL_STATE_DIR", state_.path().c_str(), 1);
        ::unsetenv("QUORL_MACHINE_PROFILE");
        ::setenv("QUORL_PROFILE_DIR", (kBin / "profiles").c_str(), 1);
        ::setenv("VORN_TEST_WORKER_LOG", (install_.path() / "workers.log").c_str(), 1);
        for (const auto& file : fs::directory_iterator(kBin)) {
            const auto name = file.path().filename().string();
            if (name == "Vorn" || name == "Plexadrv" || file.path().extension() == ".json" ||
                file.path().extension() == ".txt") {
                fs::copy_file(file.path(), install_.path() / name);
            }
        }
        for (const char* name : kWorkerNames) fs::copy_file(VORN_TEST_WORKER, install_.path() / name);
    }
    void TearDown() override {
        // A killed program leaves the driver service behind.
        if (win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS)) {
            if (win::SC_HANDLE service =
                    win::OpenServiceA(manager, plexa::kDriverServiceName, win::SERVICE_ALL_ACCESS)) {
                win::SERVICE_STATUS status{};
                win::ControlService(service, win::SERVICE_CONTROL_STOP, &status);
                win::DeleteService(service);
                win::CloseServiceHandle(service);
            }
            win::CloseServiceHandle(manager);
        }
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        ::unsetenv("VORN_TEST_WORKER_LOG");
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    std::vector<json> workerEvents() const {
        std::vector<json> out;
        std::ifstream in(install_.path() / "workers.log");
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) out.push_back(json::parse(line));
        }
        return out;
    }
    // True once none of the load workers runs (adopted ones are reaped here).
    bool loadWorkersEnded(int seconds = 10) const {
        for (int i = 0; i < seconds * 50; ++i) {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            bool any = false;
            for (const auto& e : workerEvents()) {
                if (e["event"] == "start" && e["argv"].size() > 2)
                    any = any || ::kill(e["pid"].get<int>(), 0) == 0;
            }
            if (!any) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    static std::string startRequest() {
        return R"({"Command":"StartWorkload","params":[{"workload":"CPU","core-test":"AVX2","pkg-range":[0],)"
               R"("core-range":[2,3],"pwr-level":80,"workload-str":"0;AVX2"}]})";
    }

    test::TempFolder state_;
    test::TempFolder install_;
};

TEST_F(WorkloadServiceTest, StartAndStopThroughTheService) {
    Process vorn({(install_.path() / "Vorn").string(), "-ui"}, install_.path() / "vorn.out");
    ASSERT_TRUE(vorn.outputHas("waiting for client\n")) << vorn.output();
    Process client(
        {"/usr/bin/python3", kClient, startRequest(),
         R"({"Command":"StopWorkload","params":[{"workload":"CPU","core-test":"AVX2","workload-str":"0;AVX2"}]})"},
        install_.path() / "client.out");
    ASSERT_EQ(client.wait(), 0) << client.output();
    const std::string replies = client.output();
    EXPECT_NE(
        replies.find(
            R"("Data":{"params":{"core-test":"AVX2","status":"Running","workload":"CPU","workload-str":"0;AVX2"}})"),
        std::string::npos)
        << replies;
    EXPECT_NE(replies.find(R"("status":"Stopped")"), std::string::npos) << replies;
    EXPECT_EQ(vorn.wait(), 0) << vorn.output();

    std::vector<json> loads;
    int restores = 0;
    for (const auto& e : workerEvents()) {
        if (e["event"] != "start") continue;
        if (e["argv"] == json({"plr_stress.exe", "r"})) {
            ++restores;
        } else {
            loads.push_back(e["argv"]);
        }
    }
    // The workers log in the order they come up, not necessarily the order they were started in.
    std::sort(loads.begin(), loads.end());
    EXPECT_EQ(loads, (std::vector<json>{json({"plr_stress.exe", "3", "80", "0", "2", "1", "0"}),
                                        json({"plr_stress.exe", "3", "80", "0", "3", "1", "1"})}));
    EXPECT_GE(restores, 1) << "the power limits are restored after the stop";
    EXPECT_TRUE(loadWorkersEnded());
}

TEST_F(WorkloadServiceTest, WorkersEndWithTheProgram) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "client leaves");
        Process vorn({(install_.path() / "Vorn").string(), "-ui"}, install_.path() / "vorn.out");
        ASSERT_TRUE(vorn.outputHas("waiting for client\n")) << vorn.output();
        Process client({"/usr/bin/python3", kClient, "--hold", killed ? "60" : "0", startRequest()},
                       install_.path() / "client.out");
        if (killed) {
            ASSERT_TRUE(client.outputHas("HOLDING")) << client.output();
            vorn.kill();
            EXPECT_EQ(vorn.wait(), -1);
        } else {
            ASSERT_EQ(client.wait(), 0) << client.output();
            EXPECT_EQ(vorn.wait(), 0) << vorn.output();
        }
        EXPECT_NE(client.output().find(R"("status":"Running")"), std::string::npos) << client.output();
        EXPECT_TRUE(loadWorkersEnded());
    }
}

}  // namespace
}  // namespace vorn
