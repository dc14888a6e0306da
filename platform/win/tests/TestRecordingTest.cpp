// Recorded process creation and the test clock: nothing started, no time spent.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/win/Win.h"

namespace {

using namespace vorn::win;

TEST(TestRecording, CreateProcessRecordsArgumentsAtTheTestClockAndStartsNothing) {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char folder[] = "/tmp/test-recording-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string record = std::string(folder) + "/spawned.jsonl";
    ::setenv("QUORL_RECORD_PROCESSES", record.c_str(), 1);
    ::setenv("QUORL_TEST_CLOCK", "1", 1);
    const auto start = std::chrono::steady_clock::now();
    // Moves the test clock forward by 5000 ms without waiting; the recorded "ms" and testClockMs()
    // both show this value.
    Sleep(5000);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // The command line is passed as a writable buffer, as CreateProcessA takes it. The quotes keep
    // "/no such/program" and "two words" together as single arguments and are absent from the
    // recorded argv.
    std::string line = "\"/no such/program\" 3 \"two words\"";
    ASSERT_TRUE(CreateProcessA("/no such/program", line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &info));
    // The call reports success, yet there is no process to give a handle for.
    EXPECT_EQ(info.hProcess, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(testClockMs(), 5000u);
    std::ifstream in(record);
    std::string text;
    std::getline(in, text);
    // Comparing parsed values makes the order of the keys in the recorded line irrelevant.
    EXPECT_EQ(nlohmann::json::parse(text),
              (nlohmann::json{{"ms", 5000},
                              {"application", "/no such/program"},
                              {"argv", {"/no such/program", "3", "two words"}}}));
    ::unsetenv("QUORL_RECORD_PROCESSES");
    ::unsetenv("QUORL_TEST_CLOCK");
    ::unlink(record.c_str());
    ::rmdir(folder);
}

}  // namespace
