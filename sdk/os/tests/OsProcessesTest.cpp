// The OS layer's process runner: arguments and environment reach the new process, waits and
// terminations end it, and over-long texts are refused.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "sdk/os/OsLayer.h"
#include "testing/TempFolder.h"

namespace {

// Starts real /bin/sh and /bin/sleep processes and judges them by the returned status, the
// PROCESS_INFORMATION record and files written to a scratch working folder. A record filled by
// osCreateProcess goes on to osWaitForProcess or osTerminateProcess, and both leave its hProcess
// null. osRunProcess hands back no record, so its effect is seen through a file that appears
// later.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(OsProcesses, CreateAndWaitPassesArgumentsAndEnvironment) {
    vorn::test::ScopedWorkingFolder folder;
    // With sh -c, the word after the script becomes $0, so "the name" is printed after the bar.
    // The list carries no count; the null pointer ends it.
    const char* arguments[] = {"sh", "-c", "printf '%s|%s' \"$VORN_GREETING\" \"$0\" > out.txt", "the name",
                               nullptr};
    const char* environment[] = {"VORN_GREETING=hello world", nullptr};
    PROCESS_INFORMATION process{};
    ASSERT_EQ(osCreateProcess("/bin/sh", arguments, environment, &process), HALDEN_SUCCESS);
    EXPECT_NE(process.dwProcessId, 0u);
    ASSERT_EQ(osWaitForProcess(&process), HALDEN_SUCCESS);
    EXPECT_EQ(process.hProcess, nullptr) << "both handles are closed";
    EXPECT_EQ(readFile(folder.path() / "out.txt"), "hello world|the name")
        << "an argument with blanks stays one argument; the process ran in the caller's folder";
}

TEST(OsProcesses, TerminateEndsARunningProcess) {
    const char* arguments[] = {"sleep", "60", nullptr};
    PROCESS_INFORMATION process{};
    ASSERT_EQ(osCreateProcess("/bin/sleep", arguments, nullptr, &process), HALDEN_SUCCESS);
    // The child would sleep for 60 seconds, so returning in under 30 shows that it was ended, not
    // waited out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(osTerminateProcess(&process), HALDEN_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(process.hProcess, nullptr);
}

TEST(OsProcesses, RunProcessStartsAndLetsGo) {
    vorn::test::ScopedWorkingFolder folder;
    // This list starts at "-c", without the program name that the lists for osCreateProcess begin
    // with.
    const char* arguments[] = {"-c", "touch ran", nullptr};
    ASSERT_EQ(osRunProcess("/bin/sh", arguments), HALDEN_SUCCESS);
    // With no handle to wait on, the file is polled every 10 ms; the deadline keeps a child that
    // never ran from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(folder.path() / "ran") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "ran"));
}

TEST(OsProcesses, Refusals) {
    const std::string longArgument(1100, 'a');
    const char* longArguments[] = {"sh", longArgument.c_str(), nullptr};
    const std::string longVariable = "VORN_X=" + std::string(1100, 'x');
    const char* longEnvironment[] = {longVariable.c_str(), nullptr};
    const char* noArguments[] = {"sh", nullptr};
    // Shared by the calls below, none of which is expected to start a process.
    PROCESS_INFORMATION process{};
    EXPECT_EQ(osCreateProcess("/bin/sh", noArguments, nullptr, nullptr), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(osCreateProcess("/bin/sh", longArguments, nullptr, &process), HALDEN_NO_MEMORY);
    EXPECT_EQ(osCreateProcess("/bin/sh", noArguments, longEnvironment, &process), HALDEN_NO_MEMORY);
    EXPECT_EQ(osRunProcess(nullptr, noArguments), HALDEN_FAILURE);
    EXPECT_EQ(osRunProcess("/bin/sh", longArguments), HALDEN_NO_MEMORY);
    EXPECT_EQ(osRunProcess("/no/such/program", noArguments), HALDEN_FAILURE);
    EXPECT_NE(osCreateProcess("/no/such/program", noArguments, nullptr, &process), HALDEN_SUCCESS);
    EXPECT_EQ(osWaitForProcess(nullptr), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(osTerminateProcess(nullptr), HALDEN_NULL_OR_EMPTY);
}

}  // namespace

// Initialised before main, so the environment is registered before the tests run; googletest owns
// and deletes it.
static auto* const gStateFolder = ::testing::AddGlobalTestEnvironment(new vorn::test::StateFolderEnvironment);
