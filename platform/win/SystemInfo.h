#pragma once
// Time, names, memory and system messages.

#include <functional>

#include "platform/win/WinTypes.h"

namespace vorn::win {

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;      // 1-12
    WORD wDayOfWeek;  // 0 Sunday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME*;

struct MEMORYSTATUSEX {
    DWORD dwLength;
    DWORD dwMemoryLoad;
    DWORDLONG ullTotalPhys;
    DWORDLONG ullAvailPhys;
    DWORDLONG ullTotalPageFile;
    DWORDLONG ullAvailPageFile;
    DWORDLONG ullTotalVirtual;
    DWORDLONG ullAvailVirtual;
    DWORDLONG ullAvailExtendedVirtual;
};
using LPMEMORYSTATUSEX = MEMORYSTATUSEX*;

// Test seam: the clocks behind the time functions below, in nanoseconds (monotonic: since any
// fixed origin; realtime: since 1970-01-01 UTC). An empty function restores the system clock.
// Process-wide; for tests that need time to stand still or jump.
void useClocksForTesting(std::function<std::int64_t()> monotonicNs, std::function<std::int64_t()> realtimeNs);

// The performance counter runs at 10 MHz from CLOCK_MONOTONIC, the same in every process.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
// Milliseconds since the system started.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
void GetLocalTime(LPSYSTEMTIME time);
void GetSystemTime(LPSYSTEMTIME time);          // UTC
void GetSystemTimeAsFileTime(LPFILETIME time);  // 100 ns units since 1601-01-01 UTC

// The user who started the program (the invoking user under sudo). The size counts the
// terminator; too small: ERROR_INSUFFICIENT_BUFFER with the size needed.
BOOL GetUserNameA(LPSTR buffer, LPDWORD size);
// The host name. On success the size excludes the terminator; too small: ERROR_BUFFER_OVERFLOW
// with the size needed including it.
inline constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
BOOL GetComputerNameA(LPSTR buffer, LPDWORD size);
// Root stands for the administrators.
BOOL IsUserAnAdmin();

struct SYSTEM_INFO {
    WORD wProcessorArchitecture;  // 9: x64
    WORD wReserved;
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;  // of the calling thread's group
    DWORD dwNumberOfProcessors;       // in the calling thread's group
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};
using LPSYSTEM_INFO = SYSTEM_INFO*;
void GetSystemInfo(LPSYSTEM_INFO info);

BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status);
BOOL GetPhysicallyInstalledSystemMemory(ULONGLONG* totalKilobytes);

// System message texts for error codes (FORMAT_MESSAGE_FROM_SYSTEM), into the buffer or, with
// FORMAT_MESSAGE_ALLOCATE_BUFFER, into a block released with LocalFree. Answers the length.
inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     void* arguments);
using HLOCAL = void*;
HLOCAL LocalFree(HLOCAL memory);

}  // namespace vorn::win
