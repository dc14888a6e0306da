// The launcher with the real Vorn on the default machine: Vorn serves a WebSocket client on the
// fixed port after the launcher has ended, survives a SIGPIPE and ends when its client goes.
#include <spawn.h>

#include <nlohmann/json.hpp>

#include "launcher/Launcher.h"
#include "launcher/tests/LauncherTestSupport.h"
#include "platform/win/Handles.h"
#include "platform/win/Toolhelp.h"

extern char** environ;

namespace vorn::launcher {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const std::string kClient = VORN_SOURCE_DIR "/program/tests/service_client.py";

class LauncherServiceTest : public LauncherFixture {
  protected:
    void SetUp() override {
        LauncherFixture::SetUp();
        ::unsetenv("QUORL_MACHINE_PROFILE");
        ::setenv("QUORL_PROFILE_DIR", (kBin / "profiles").c_str(), 1);
    }
};

// The id of the process named Vorn on this test's machine, or 0.
pid_t runningVorn() {
    pid_t found = 0;
    win::HANDLE snapshot = win::CreateToolhelp32Snapshot(win::TH32CS_SNAPPROCESS, 0);
    win::PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (win::BOOL more = win::Process32First(snapshot, &entry); more;
         more = win::Process32Next(snapshot, &entry)) {
        if (std::string(entry.szExeFile) == "Vorn") found = static_cast<pid_t>(entry.th32ProcessID);
    }
    win::CloseHandle(snapshot);
    return found;
}

// Runs the WebSocket client with the requests; answers its exit code and output.
std::pair<int, std::string> client(const std::vector<std::string>& requests, const fs::path& output) {
    std::vector<std::string> argv = {"/usr/bin/python3", kClient};
    argv.insert(argv.end(), requests.begin(), requests.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return {-1, "cannot start the client"};
    const auto status = waitForExit(pid, 60s);
    if (!status) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return {-1, "the client did not end"};
    }
    return {WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, fileText(output)};
}

TEST_F(LauncherServiceTest, TheLauncherLeavesVornServingItsOneClient) {
    ASSERT_TRUE(fs::exists(kBin / "UI" / "index.html"));
    const auto run = runLauncher(kBin);
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_EQ(opened(), "1|" + (kBin / "UI" / "index.html").string());

    const pid_t vorn = runningVorn();
    ASSERT_GT(vorn, 0) << "Vorn runs after the launcher has ended";
    leftovers_.push_back(vorn);
    ASSERT_TRUE(runningChild(vorn));

    // Its standard output is a pipe without a reader now; a SIGPIPE must not end it.
    ASSERT_EQ(::kill(vorn, SIGPIPE), 0);
    const auto [code, output] = client({R"({"Command":"GetToolInfo"})"}, state_ / "client.out");
    ASSERT_EQ(code, 0) << output;
    const auto reply = nlohmann::json::parse(output.substr(0, output.find('\n')));
    EXPECT_EQ(reply["Command"], "GetToolInfo");
    EXPECT_EQ(reply["CommandStatus"]["Status"], "Success") << output;

    const auto status = waitForExit(vorn, 60s);
    ASSERT_TRUE(status.has_value()) << "closing the client ends Vorn";
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace vorn::launcher
