// Argument lowering, the stop signal's watch and the usage-file walk of the program entry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>

#include "app/ProgramEntry.h"
#include "testing/TempFolder.h"
#include "workloads/tests/WorkloadTestSupport.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// The file-name options are matched before lowering and by case: "-s=" keeps its text, while "-S="
// is lowered whole. "x-s=Keep" stays as it is, so the marker counts inside an argument too, not
// just at its start.
TEST(ProgramEntryTest, ArgumentsAreLoweredUnlessTheyCarryAFileName) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"-UI", "-ui"},
        {"-V", "-v"},
        {"-s=MyScript.Json", "-s=MyScript.Json"},
        {"-S=MyScript.Json", "-s=myscript.json"},
        {"-m=Log.CSV", "-m=Log.CSV"},
        {"-w=Work.json", "-w=Work.json"},
        {"-a=Alert.HTML", "-a=Alert.HTML"},
        {"x-s=Keep", "x-s=Keep"},
        {"-P=100", "-p=100"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string argument = c.in;
        lowerArgument(argument);
        EXPECT_EQ(argument, c.out) << c.in;
    }
}

// SIGINT raised in this process runs a watch's action once, also when it came before the watch
// began; a watch that ends first runs nothing. The process's handler and flag are put back.
TEST(StopSignalWatchTest, RunsItsActionOnceAtSigint) {
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &previous), 0);
    // Must precede the raise below, since the default action of SIGINT would end the test process.
    installStopSignalHandler();
    std::atomic<int> calls{0};
    const auto count = [&calls] { ++calls; };
    { StopSignalWatch ended(count); }
    EXPECT_EQ(calls, 0);
    {
        StopSignalWatch watch(count);
        std::raise(SIGINT);
        // The count is atomic and waited for, because the action need not have run by the time
        // raise returns.
        EXPECT_TRUE(test::eventually([&calls] { return calls == 1; }, 30000));
    }
    EXPECT_EQ(stopSignal, SIGINT);
    {
        // No second signal is raised: the flag left set by the first one is enough to run this
        // watch's action, which takes the count from 1 to 2.
        StopSignalWatch late(count);
        EXPECT_TRUE(test::eventually([&calls] { return calls == 2; }, 30000));
    }
    EXPECT_EQ(calls, 2);
    // A flag left set would make a later watch in this process run its action at once.
    stopSignal = 0;
    sigaction(SIGINT, &previous, nullptr);
}

// The walk starts at the working directory, which belongs to the whole process. Each test
// therefore moves into its own temporary folder, and TearDown moves back before the folder member
// is destroyed.
class UsageFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = fs::current_path();
        fs::current_path(folder_.path());
    }
    void TearDown() override { fs::current_path(previous_); }

    std::string print(const std::string& name) {
        std::ostringstream out;
        printUsageFile(name, out);
        return out.str();
    }

    test::TempFolder folder_;
    fs::path previous_;
};

TEST_F(UsageFileTest, PrintsTheFirstReadableMatchOfTheWalk) {
    // This text has no line break at its end and the expected output has one, so the printer
    // completes the last line; the "\r\n" inside is kept.
    folder_.write("b/vorn_client_cli_usage.txt", "from b\r\nline two");
    folder_.write("c/vorn_client_cli_usage.txt", "from c\n");
    folder_.write("a/other.txt", "other\n");
    EXPECT_EQ(print(kClientUsageFile), "from b\r\nline two\n");

    // The file at the top sorts by its own name among the folders: "b" comes before
    // "vorn_client_cli_usage.txt", so the match inside b still wins.
    folder_.write("vorn_client_cli_usage.txt", "top\n");
    EXPECT_EQ(print(kClientUsageFile), "from b\r\nline two\n") << "folders and files in one byte order";

    // Permission bits do not keep root from reading, so the check would fail under that user.
    if (::geteuid() != 0) {
        ::chmod((folder_.path() / "b/vorn_client_cli_usage.txt").c_str(), 0);
        EXPECT_EQ(print(kClientUsageFile), "from c\n") << "an unreadable file is passed over";
    }
}

// Another usage file is present, so an empty result shows that the name itself is matched.
TEST_F(UsageFileTest, NothingIsPrintedWithoutTheFile) {
    folder_.write("vorn_client_cli_usage.txt", "client\n");
    EXPECT_EQ(print(kServerUsageFile), "");
}

}  // namespace
}  // namespace vorn
