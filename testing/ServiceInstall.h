// Test support for running Vorn from an installation folder of its own: a process whose output
// goes to a file, and a fixture that lays out the folder and cleans up after the program.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/Win.h"
#include "sdk/plexa/PlexaOs.h"
#include "testing/TempFolder.h"

extern char** environ;

namespace vorn::test {

inline const std::string kServiceClient = VORN_SOURCE_DIR "/program/tests/service_client.py";

inline std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A process whose standard output goes to a file.
class Process {
  public:
    Process(const std::vector<std::string>& argv, const std::filesystem::path& output) : output_(output) {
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
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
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
    void signal(int number) const { ::kill(pid_, number); }
    std::string output() const { return fileText(output_); }

  private:
    std::filesystem::path output_;
    pid_t pid_ = -1;
};

// Whether the driver service is registered with the service manager of the state folder.
inline bool driverServiceRegistered() {
    win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return false;
    win::SC_HANDLE service = win::OpenServiceA(manager, plexa::kDriverServiceName, win::SERVICE_QUERY_STATUS);
    if (service != nullptr) win::CloseServiceHandle(service);
    win::CloseServiceHandle(manager);
    return service != nullptr;
}

// An installation folder holding a copy of Vorn, its driver and shipped files, and the given
// worker program under each of the given names; a state folder of its own. Orphaned workers come
// to the test process, which can then tell whether they ended.
class ServiceInstallTest : public ::testing::Test {
  protected:
    void install(const std::filesystem::path& worker, const std::vector<std::string>& names) {
        namespace fs = std::filesystem;
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        ::setenv("QUORL_STATE_DIR", state_.path().c_str(), 1);
        ::unsetenv("QUORL_MACHINE_PROFILE");
        ::setenv("QUORL_PROFILE_DIR", (fs::path(VORN_BIN_DIR) / "profiles").c_str(), 1);
        for (const auto& file : fs::directory_iterator(VORN_BIN_DIR)) {
            const auto name = file.path().filename().string();
            // The catalogue of levels is written by a run, not shipped: a live run from the build
            // folder must not hand its catalogue to the installation.
            if (name == "workload_powerlevels.json") continue;
            if (name == "Vorn" || name == "Plexadrv" || file.path().extension() == ".json" ||
                file.path().extension() == ".txt") {
                fs::copy_file(file.path(), install_.path() / name);
            }
        }
        for (const auto& name : names) fs::copy_file(worker, install_.path() / name);
    }
    // Runs "Vorn -ui" of the installation for one client program, until the client has ended and
    // Vorn with it; the client's output. Their outputs go to "<name>-vorn.out" and
    // "<name>-client.out" in the installation folder.
    std::string serveOneClient(const std::vector<std::string>& client, const std::string& name) {
        Process vorn({(install_.path() / "Vorn").string(), "-ui"}, install_.path() / (name + "-vorn.out"));
        // A Vorn that does not serve (the port taken) gets no client: it would reach another.
        if (!vorn.outputHas("waiting for client\n")) {
            ADD_FAILURE() << "Vorn does not serve: " << vorn.output();
            return "";
        }
        Process process(client, install_.path() / (name + "-client.out"));
        // Long enough for the mistyped-request table's budget on a loaded two-core machine.
        EXPECT_EQ(process.wait(240), 0) << process.output();
        EXPECT_EQ(vorn.wait(), 0) << vorn.output();
        return process.output();
    }
    // Pushes and polls four times a second, so that exchanges that wait for one take little time.
    void quickRefresh() {
        const std::filesystem::path settingsFile = install_.path() / "app_settings.json";
        nlohmann::json settings = nlohmann::json::parse(fileText(settingsFile));
        settings["Settings"]["displayRefreshTime"] = 250;
        settings["Settings"]["pollingTime"] = 250;
        std::ofstream(settingsFile) << settings.dump();
    }
    // HOME is a folder of the installation until TearDown puts the caller's back.
    void ownHome() {
        const std::filesystem::path home = install_.path() / "home";
        std::filesystem::create_directories(home);
        const char* saved = std::getenv("HOME");
        savedHome_ = saved != nullptr ? saved : "";
        ::setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override {
        if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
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
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    TempFolder state_;
    TempFolder install_;
    std::optional<std::string> savedHome_;
};

}  // namespace vorn::test
