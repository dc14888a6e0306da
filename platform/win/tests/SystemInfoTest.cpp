/*
 * Checks the clock, calendar, name, memory, message, processor and module calls against the C and
 * POSIX functions that answer the same question, or against fixed values. Calls that fill a buffer
 * are also made with one that is too small, to pin down the error and the size they report. Two
 * tests first change state of the whole process: one selects a machine profile, the other injects
 * clocks and removes them again before its variables go out of scope.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "platform/machine/MachineProfile.h"
#include "platform/win/Modules.h"
#include "platform/win/SystemInfo.h"

using namespace vorn::win;

TEST(SystemInfoTest, ClocksAdvanceTogether) {
    LARGE_INTEGER frequency{}, before{}, after{};
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    // One tick of the counter is 100 ns, the same unit FILETIME uses.
    EXPECT_EQ(frequency.QuadPart, 10000000);
    ASSERT_TRUE(QueryPerformanceCounter(&before));
    ULONGLONG ticks = GetTickCount64();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(QueryPerformanceCounter(&after));
    // Ticks to milliseconds: 300,000 ticks * 1000 / 10,000,000 = 30 ms.
    const double elapsedMs = static_cast<double>(after.QuadPart - before.QuadPart) * 1000.0 / 1e7;
    EXPECT_GE(elapsedMs, 29.0);
    // The tick count is in whole milliseconds, so a 30 ms sleep can show as 29 depending on where
    // within a millisecond it began.
    EXPECT_GE(GetTickCount64() - ticks, 29u);
    // Cutting the difference to 32 bits makes the check hold after GetTickCount has wrapped, which
    // happens about every 49.7 days.
    EXPECT_LE(static_cast<DWORD>(GetTickCount64() - GetTickCount()), 1000u);  // the low 32 bits
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
}

TEST(SystemInfoTest, LocalAndSystemTimeMatchTheCalendar) {
    SYSTEMTIME local{}, utc{};
    std::time_t now = std::time(nullptr);
    GetLocalTime(&local);
    GetSystemTime(&utc);
    std::tm t{};
    localtime_r(&now, &t);
    // tm counts years from 1900 and months from 0, while SYSTEMTIME holds the full year and months
    // from 1.
    EXPECT_EQ(local.wYear, t.tm_year + 1900);
    EXPECT_EQ(local.wMonth, t.tm_mon + 1);
    EXPECT_LT(local.wMilliseconds, 1000);
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const std::uint64_t fileTime = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // FILETIME counts 100 ns units from 1601. Dividing by 10,000,000 gives seconds, and
    // 11,644,473,600 is the number of seconds from 1601 to 1970, where time_t starts.
    const std::uint64_t seconds = fileTime / 10000000ull - 11644473600ull;
    EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(now), 5.0);
}

TEST(SystemInfoTest, NamesFollowTheirSizeProtocols) {
    DWORD size = 0;
    EXPECT_FALSE(GetUserNameA(nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_GT(size, 1u);
    std::string user(size, '\0');
    ASSERT_TRUE(GetUserNameA(user.data(), &size));
    // On success the size still counts the terminating null, unlike GetComputerNameA below.
    EXPECT_EQ(std::strlen(user.c_str()) + 1, size);

    // One byte is held back from gethostname, so the name stays terminated even if it is cut off.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    DWORD hostSize = 1;
    char tiny[1];
    EXPECT_FALSE(GetComputerNameA(tiny, &hostSize));
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    // On failure the size includes the terminating null, on success it does not. A host named
    // "abc" gives 4 here and 3 after the successful call.
    EXPECT_EQ(hostSize, std::strlen(host) + 1);
    std::string name(hostSize, '\0');
    ASSERT_TRUE(GetComputerNameA(name.data(), &hostSize));
    EXPECT_STREQ(name.c_str(), host);
    EXPECT_EQ(hostSize, std::strlen(host));
    // Being an administrator is mapped to an effective user id of 0.
    EXPECT_EQ(IsUserAnAdmin() != 0, ::geteuid() == 0);
}

TEST(SystemInfoTest, MemoryAndMessages) {
    MEMORYSTATUSEX status{};
    EXPECT_FALSE(GlobalMemoryStatusEx(&status));  // the length must be set
    status.dwLength = sizeof status;
    ASSERT_TRUE(GlobalMemoryStatusEx(&status));
    EXPECT_GT(status.ullTotalPhys, 0u);
    EXPECT_LE(status.ullAvailPhys, status.ullTotalPhys);
    ULONGLONG kb = 0;
    ASSERT_TRUE(GetPhysicallyInstalledSystemMemory(&kb));
    EXPECT_GT(kb, 0u);

    char text[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             ERROR_INVALID_PARAMETER, 0, text, sizeof text, nullptr);
    // The returned length leaves out the terminating null but includes the line end that system
    // messages carry.
    EXPECT_EQ(std::string(text, n), "The parameter is incorrect.\r\n");
    char* allocated = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer
    // that receives the new buffer, hence the cast. The caller then owns that buffer and frees it
    // with LocalFree.
    n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                       ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<LPSTR>(&allocated), 0, nullptr);
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(std::string(allocated, n), "The system cannot find the file specified.\r\n");
    LocalFree(allocated);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 99999, 0, text, sizeof text, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    // A buffer of 5 characters makes the call fail as a whole; it does not return a shortened
    // message.
    EXPECT_EQ(
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_INVALID_PARAMETER, 0, text, 5, nullptr),
        0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(SystemInfoTest, SystemInfoDescribesTheSimulatedProcessor) {
    // The profile has to be in force before GetSystemInfo is called, as the expected values are
    // the profile's and not those of the machine running the test.
    vorn::platform::MachineProfile::useForThisProcess(vorn::platform::MachineProfile::load("wendro-80"));
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    EXPECT_EQ(info.dwNumberOfProcessors, 40u);  // the calling thread's group
    // One bit per processor, so the lowest 40 bits are set. The shift needs the 64-bit type, since
    // shifting an int by 40 is undefined.
    EXPECT_EQ(info.dwActiveProcessorMask, (DWORD_PTR{1} << 40) - 1);
    EXPECT_EQ(info.dwAllocationGranularity, 65536u);
    EXPECT_EQ(info.wProcessorLevel, 6);
    EXPECT_EQ(info.wProcessorRevision, 0x8F08);  // model 0x8F, stepping 8
}

TEST(SystemInfoTest, LibrariesLoadByTheirWindowsNames) {
    HMODULE ze = LoadLibraryA("ze_loader.dll");
    ASSERT_NE(ze, nullptr);
    EXPECT_NE(GetProcAddress(ze, "zeInit"), nullptr);
    EXPECT_EQ(GetProcAddress(ze, "noSuchFunction"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(FreeLibrary(ze));
    EXPECT_EQ(LoadLibraryA("no_such_library_quorl.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    wchar_t path[1024];
    DWORD n = GetModuleFileNameW(nullptr, path, 1024);
    ASSERT_GT(n, 0u);
    // The module of the process is this test executable.
    EXPECT_EQ(std::wstring(path, n).substr(n - 18), L"platform_win_tests");
    wchar_t tiny[4];
    // A path that does not fit is cut: the result equals the buffer size, and the buffer holds
    // three characters and the terminating null.
    EXPECT_EQ(GetModuleFileNameW(nullptr, tiny, 4), 4u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(tiny[3], L'\0');
}

TEST(SystemInfoTest, InjectedClocksDriveEveryTimeFunction) {
    std::int64_t mono = 5'000'000'000;              // 5 s
    std::int64_t real = 1'700'000'000'123'000'000;  // 2023-11-14 22:13:20.123 UTC
    // Both lambdas read the local variables by reference, so assigning to mono moves the clock.
    // The values are nanoseconds.
    useClocksForTesting([&] { return mono; }, [&] { return real; });
    LARGE_INTEGER c{};
    QueryPerformanceCounter(&c);
    // 5,000,000,000 ns in units of 100 ns is 50,000,000 ticks.
    EXPECT_EQ(c.QuadPart, 50'000'000);
    EXPECT_EQ(GetTickCount64(), 5000u);
    // Adds 250 ms, which takes the tick count from 5000 to 5250.
    mono += 250'000'000;
    EXPECT_EQ(GetTickCount(), 5250u);
    SYSTEMTIME utc{};
    GetSystemTime(&utc);
    EXPECT_EQ(utc.wYear, 2023);
    EXPECT_EQ(utc.wMonth, 11);
    EXPECT_EQ(utc.wDay, 14);
    EXPECT_EQ(utc.wHour, 22);
    EXPECT_EQ(utc.wMinute, 13);
    EXPECT_EQ(utc.wSecond, 20);
    EXPECT_EQ(utc.wMilliseconds, 123);
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const std::uint64_t t = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // The injected time in 100 ns units plus the span from 1601 to 1970 in the same unit.
    EXPECT_EQ(t, 17'000'000'001'230'000ull + 116'444'736'000'000'000ull);
    // Null functions bring the real clocks back. This must happen before mono and real go out of
    // scope, and the year check confirms it, since the injected time lies in 2023.
    useClocksForTesting(nullptr, nullptr);
    GetSystemTime(&utc);
    EXPECT_GE(utc.wYear, 2024);
}
