#pragma once
// Settings of this layer that let a test watch a program start processes and wait, with nothing
// started and no time spent:
// - QUORL_RECORD_PROCESSES=<file>: CreateProcessA/W start nothing; each call appends one JSON line
//   {"ms": <test clock>, "application": <path>, "argv": [...]} to the file and succeeds with null
//   handles.
// - QUORL_TEST_CLOCK=1: Sleep returns at once and moves the process's test clock on instead (it
//   starts at 0 ms).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/WinTypes.h"

namespace vorn::win {

// True (with the call recorded and `info` zeroed) when process creation is recorded.
bool recordProcessCreation(const std::string& application, const std::vector<std::string>& argv, void* info,
                           std::size_t infoSize);

// True (with the test clock moved on) when the test clock replaces Sleep.
bool sleepOnTestClock(DWORD milliseconds);

// Milliseconds on the test clock.
std::uint64_t testClockMs();

}  // namespace vorn::win
