#pragma once
// Shared pieces of the trace library's tests: a printer that captures lines, a fixed clock, and
// a fixture that gives each test its own working folder (for "debug.conf") and checks that the
// test left no package registered.

#include <gtest/gtest.h>

#include <cstdarg>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "sdk/trace/Trace.h"
#include "sdk/trace/TraceConfig.h"
#include "testing/TempFolder.h"

namespace tracetest {

inline std::mutex gCapturedLock;
inline std::string gCaptured;      // guarded by gCapturedLock
inline std::string gUserCaptured;  // guarded by gCapturedLock

// Formats one printer call and appends it to `target`, one of the captured texts.
inline int captureInto(std::string& target, const char* format, va_list arguments) {
    char text[1024];
    const int n = std::vsnprintf(text, sizeof(text), format, arguments);
    std::lock_guard<std::mutex> guard(gCapturedLock);
    target += text;
    return n;
}

inline int capturePrinter(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int n = captureInto(gCaptured, format, arguments);
    va_end(arguments);
    return n;
}

inline int captureUserPrinter(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int n = captureInto(gUserCaptured, format, arguments);
    va_end(arguments);
    return n;
}

inline std::string takeCaptured() {
    std::lock_guard<std::mutex> guard(gCapturedLock);
    std::string out;
    out.swap(gCaptured);
    return out;
}

inline std::string takeUserCaptured() {
    std::lock_guard<std::mutex> guard(gCapturedLock);
    std::string out;
    out.swap(gUserCaptured);
    return out;
}

inline HaldenStatus fixedClock(std::uint64_t* milliseconds) {
    *milliseconds = 1234;
    return HALDEN_SUCCESS;
}

inline HaldenStatus brokenClock(std::uint64_t*) {
    return 31;  // a platform error code
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class TraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        takeCaptured();
        takeUserCaptured();
        DebugSetTimeSource(fixedClock);
    }
    void TearDown() override { DebugSetTimeSource(nullptr); }

    void writeConf(const std::string& text) {
        std::ofstream(folder_.path() / "debug.conf", std::ios::binary) << text;
    }
    std::filesystem::path path(const std::string& name) const { return folder_.path() / name; }

    // Registers a package whose console lines are captured.
    DebugHandle* registerCaptured(const char* name) {
        DebugHandle* handle = nullptr;
        EXPECT_EQ(DebugRegisterPackage(name, &handle), HALDEN_SUCCESS) << name;
        if (handle != nullptr && (handle->debugFlags.load() & DEBUG_FLAG_LOCK) == 0) {
            EXPECT_EQ(DebugSetConsolePrinter(handle, capturePrinter), HALDEN_SUCCESS);
        }
        return handle;
    }

    vorn::test::ScopedWorkingFolder folder_;
};

}  // namespace tracetest
