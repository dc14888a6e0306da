// Argument lowering, the stop signal's watch and the usage-file walk of the program entry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>

#include "program/ProgramEntry.h"
#include "testing/TempFolder.h"
#include "testing/TestSupport.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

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

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The process's handlers of the stop signals, put back at the end of a test.
class SavedStopHandlers {
  public:
    SavedStopHandlers() {
        for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
            sigaction(kStopSignals[i], nullptr, &saved_[i]);
    }
    ~SavedStopHandlers() {
        for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
            sigaction(kStopSignals[i], &saved_[i], nullptr);
        stopSignal = 0;
    }

  private:
    struct sigaction saved_[std::size(kStopSignals)]{};
};

// Each stop signal raised in this process runs a watch's action once, also when it came before the
// watch began, and leaves SIGINT in the flag the loops watch; a watch that ends first runs nothing.
TEST(StopSignalWatchTest, RunsItsActionOnceAtEachStopSignal) {
    SavedStopHandlers saved;
    installStopSignalHandler();
    for (const int number : kStopSignals) {
        SCOPED_TRACE(number);
        std::atomic<int> calls{0};
        const auto count = [&calls] { ++calls; };
        { StopSignalWatch ended(count); }
        EXPECT_EQ(calls, 0);
        {
            StopSignalWatch watch(count);
            std::raise(number);
            EXPECT_TRUE(test::eventually([&calls] { return calls == 1; }, 30000));
        }
        EXPECT_EQ(stopSignal, SIGINT);
        {
            StopSignalWatch late(count);
            EXPECT_TRUE(test::eventually([&calls] { return calls == 2; }, 30000));
        }
        EXPECT_EQ(calls, 2);
        stopSignal = 0;
    }
}

// Watches that run at once (the program's own and its mode's) each run their action at a stop
// signal, at once: none takes the signal from another.
TEST(StopSignalWatchTest, SeveralWatchesEachRunTheirOwnAtOnce) {
    SavedStopHandlers saved;
    installStopSignalHandler();
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    {
        StopSignalWatch one([&first] { ++first; });
        StopSignalWatch two([&second] { ++second; });
        std::raise(SIGTERM);
        EXPECT_TRUE(test::eventually([&] { return first == 1 && second == 1; }, 30000));
    }
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    stopSignal = 0;
}

// A run started to outlive its terminal (nohup) keeps SIGHUP ignored; SIGINT and SIGTERM still stop it.
TEST(StopSignalWatchTest, AnIgnoredHangUpStaysIgnored) {
    SavedStopHandlers saved;
    ::signal(SIGHUP, SIG_IGN);
    installStopSignalHandler();
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGHUP, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    for (const int number : {SIGINT, SIGTERM}) {
        ASSERT_EQ(sigaction(number, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, &onSignal) << number;
    }
}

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
    folder_.write("b/vorn_client_cli_usage.txt", "from b\r\nline two");
    folder_.write("c/vorn_client_cli_usage.txt", "from c\n");
    folder_.write("a/other.txt", "other\n");
    EXPECT_EQ(print(kClientUsageFile), "from b\r\nline two\n");

    folder_.write("vorn_client_cli_usage.txt", "top\n");
    EXPECT_EQ(print(kClientUsageFile), "from b\r\nline two\n") << "folders and files in one byte order";

    if (::geteuid() != 0) {
        ::chmod((folder_.path() / "b/vorn_client_cli_usage.txt").c_str(), 0);
        EXPECT_EQ(print(kClientUsageFile), "from c\n") << "an unreadable file is passed over";
    }
}

TEST_F(UsageFileTest, NothingIsPrintedWithoutTheFile) {
    folder_.write("vorn_client_cli_usage.txt", "client\n");
    EXPECT_EQ(print(kServerUsageFile), "");
}

}  // namespace
}  // namespace vorn
