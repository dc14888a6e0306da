/*
 * Replaces process creation and sleeping with a record and a counter when the environment asks for
 * it, and answers false otherwise. The two share one atomic clock: replaced sleeps add to it, and
 * each recorded creation is stamped with its value at that moment.
 */
#include "platform/win/TestRecording.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace vorn::win {

namespace {

std::atomic<std::uint64_t> clockMs{0};  // the test clock of this process

bool testClockOn() {
    const char* v = std::getenv("QUORL_TEST_CLOCK");
    // Only the exact text "1" switches the clock on.
    return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace

bool recordProcessCreation(const std::string& application, const std::vector<std::string>& argv, void* info,
                           std::size_t infoSize) {
    const char* file = std::getenv("QUORL_RECORD_PROCESSES");
    if (file == nullptr || *file == '\0') {
        return false;
    }
    nlohmann::json record = {{"ms", clockMs.load()}, {"application", application}, {"argv", argv}};
    const std::string line = record.dump() + "\n";
    // One write per record on an O_APPEND descriptor, so records of several processes never mix.
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
        ::close(fd);
    }
    // The caller's record must hold infoSize bytes; zeroing it is what makes its handles null.
    std::memset(info, 0, infoSize);
    return true;
}

bool sleepOnTestClock(DWORD milliseconds) {
    if (!testClockOn()) {
        return false;
    }
    clockMs += milliseconds;
    return true;
}

std::uint64_t testClockMs() {
    return clockMs.load();
}

}  // namespace vorn::win
