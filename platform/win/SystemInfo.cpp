/*
 * Answers Windows questions about time, names, processors, memory and error texts from Linux
 * sources. The time functions go through two helpers that prefer a clock injected by a test,
 * guarded by one lock, and otherwise read the system clock; each function then converts
 * nanoseconds to its own unit or record. The other functions keep no state between calls: they
 * check the caller's pointers, ask the system, and report failure through SetLastError where they
 * return a result.
 */
#include "platform/win/SystemInfo.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "platform/machine/MachineProfile.h"
#include "platform/win/Paths.h"
#include "platform/win/Processors.h"

namespace vorn::win {

namespace {

std::uint64_t systemNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The clocks injected by a test, if any.
std::mutex clocksLock;  // guards injectedMonotonic, injectedRealtime
std::function<std::int64_t()> injectedMonotonic;
std::function<std::int64_t()> injectedRealtime;

// An injected clock answers for whichever clock id was asked, so under test the performance
// counter and the tick count move together. A negative value is raised to 0, because the unsigned
// cast would turn it into a huge time. The injected function runs with clocksLock held, so it must
// not call the time functions here.
std::uint64_t monotonicNs(clockid_t clock) {
    {
        std::lock_guard lock(clocksLock);
        if (injectedMonotonic) {
            return static_cast<std::uint64_t>(std::max<std::int64_t>(0, injectedMonotonic()));
        }
    }
    return systemNs(clock);
}

timespec realtimeNow() {
    std::int64_t ns;
    {
        std::lock_guard lock(clocksLock);
        if (!injectedRealtime) {
            timespec ts{};
            clock_gettime(CLOCK_REALTIME, &ts);
            return ts;
        }
        ns = injectedRealtime();
    }
    // 1,500,000,000 ns splits into 1 s and 500,000,000 ns.
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

void fill(LPSYSTEMTIME out, const std::tm& t, long milliseconds) {
    // tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 becomes year 2024,
    // month 1.
    out->wYear = static_cast<WORD>(t.tm_year + 1900);
    out->wMonth = static_cast<WORD>(t.tm_mon + 1);
    out->wDayOfWeek = static_cast<WORD>(t.tm_wday);
    out->wDay = static_cast<WORD>(t.tm_mday);
    out->wHour = static_cast<WORD>(t.tm_hour);
    out->wMinute = static_cast<WORD>(t.tm_min);
    out->wSecond = static_cast<WORD>(t.tm_sec);
    out->wMilliseconds = static_cast<WORD>(milliseconds);
}

// The texts of the codes the system reports to people.
const std::map<DWORD, const char*>& messages() {
    // Built once on first use and constant afterwards, so threads can search it without a lock.
    static const std::map<DWORD, const char*> table = {
        {ERROR_SUCCESS, "The operation completed successfully."},
        {ERROR_INVALID_FUNCTION, "Incorrect function."},
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
        {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
        // The system's own reason here: the process, or the system, holds all the files it may.
        {ERROR_TOO_MANY_OPEN_FILES, "Too many open files."},
        {ERROR_ACCESS_DENIED, "Access is denied."},
        {ERROR_INVALID_HANDLE, "The handle is invalid."},
        {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
        {ERROR_SHARING_VIOLATION,
         "The process cannot access the file because it is being used by another process."},
        {ERROR_NOT_SUPPORTED, "The request is not supported."},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
        {ERROR_BROKEN_PIPE, "The pipe has been ended."},
        {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
        {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
        {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
        {ERROR_BAD_EXE_FORMAT, "The file is not a valid application."},
        {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
        {ERROR_MORE_DATA, "More data is available."},
        {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
        {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
        {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
        {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
        {ERROR_SERVICE_EXISTS, "The specified service already exists."},
        {ERROR_ACCESS_DISABLED_BY_POLICY, "This program is blocked by group policy."},
        {1812, "The specified image file did not contain a resource section."},
        {1813, "The specified resource type cannot be found in the image file."},
        {1814, "The specified resource name cannot be found in the image file."},
    };
    return table;
}

}  // namespace

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (count == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    // One count is 100 ns, which must agree with the 10,000,000 per second that
    // QueryPerformanceFrequency answers: 1,000,000,000 ns gives 10,000,000 counts. Change both
    // together or measured times come out wrong.
    count->QuadPart = static_cast<LONGLONG>(monotonicNs(CLOCK_MONOTONIC) / 100);
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (frequency == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    frequency->QuadPart = 10000000;
    return TRUE;
}

ULONGLONG GetTickCount64() {
    // CLOCK_BOOTTIME goes on counting while the machine is suspended, which CLOCK_MONOTONIC does
    // not.
    return monotonicNs(CLOCK_BOOTTIME) / 1000000ull;
}
DWORD GetTickCount() {
    // The cast keeps the low 32 bits, so the count wraps to 0 after about 49.7 days. An unsigned
    // difference of two readings stays right across one wrap.
    return static_cast<DWORD>(GetTickCount64());
}

void useClocksForTesting(std::function<std::int64_t()> monotonic, std::function<std::int64_t()> realtime) {
    // Waits for an injected clock that is being read on another thread, so a function is not
    // replaced while it runs.
    std::lock_guard lock(clocksLock);
    injectedMonotonic = std::move(monotonic);
    injectedRealtime = std::move(realtime);
}

void GetLocalTime(LPSYSTEMTIME out) {
    if (out == nullptr) {
        return;
    }
    const timespec ts = realtimeNow();
    std::tm t{};
    // The only difference from GetSystemTime is this conversion, which applies the process's time
    // zone.
    localtime_r(&ts.tv_sec, &t);
    fill(out, t, ts.tv_nsec / 1000000);
}

void GetSystemTime(LPSYSTEMTIME out) {
    if (out == nullptr) {
        return;
    }
    const timespec ts = realtimeNow();
    std::tm t{};
    gmtime_r(&ts.tv_sec, &t);
    fill(out, t, ts.tv_nsec / 1000000);
}

void GetSystemTimeAsFileTime(LPFILETIME out) {
    if (out == nullptr) {
        return;
    }
    constexpr std::uint64_t kEpochDifference = 116444736000000000ull;  // 1601 to 1970 in 100 ns
    const timespec ts = realtimeNow();
    // One second after the 1970 epoch is 10,000,000 units, giving 116444736010000000. The sum is
    // formed in 64 bits and then cut into the two halves that FILETIME holds.
    std::uint64_t t =
        (static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec)) /
            100 +
        kEpochDifference;
    out->dwLowDateTime = static_cast<DWORD>(t);
    out->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

BOOL GetUserNameA(LPSTR buffer, LPDWORD size) {
    if (size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string name = startingUserName();
    // The terminator counts here on success and on failure alike: "root" reports 5 both times.
    const auto needed = static_cast<DWORD>(name.size() + 1);
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, name.c_str(), needed);
    *size = needed;
    return TRUE;
}

BOOL GetComputerNameA(LPSTR buffer, LPDWORD size) {
    if (size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The array starts zeroed and its last byte is withheld from gethostname, so the name stays
    // terminated even if it was cut short.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) {
        SetLastError(winErrorFromErrno(errno));
        return FALSE;
    }
    const auto length = static_cast<DWORD>(std::strlen(host));
    // Unlike GetUserNameA, the two outcomes report different sizes: for "node1" a short buffer
    // gets 6, a successful copy 5.
    if (buffer == nullptr || *size < length + 1) {
        *size = length + 1;
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    std::memcpy(buffer, host, length + 1);
    *size = length;
    return TRUE;
}

BOOL IsUserAnAdmin() {
    // The effective user decides, so a program raised to root by sudo or a set-user-ID bit counts
    // as well.
    return ::geteuid() == 0 ? TRUE : FALSE;
}

void GetSystemInfo(LPSYSTEM_INFO info) {
    if (info == nullptr) {
        return;
    }
    // Zeroing first gives the fields below a defined value when the affinity or the machine
    // profile can't be had.
    std::memset(info, 0, sizeof *info);
    info->wProcessorArchitecture = 9;
    info->dwPageSize = 4096;
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFFull);
    info->dwProcessorType = 8664;
    info->dwAllocationGranularity = 65536;
    GROUP_AFFINITY mine{};
    if (GetThreadGroupAffinity(GetCurrentThread(), &mine)) {
        info->dwNumberOfProcessors = GetActiveProcessorCount(mine.Group);
        // Shifting a 64-bit value by 64 is undefined, so a full group gets its mask of ones
        // directly. With 8 processors the shift gives 0x100, and less 1 that is 0xFF.
        info->dwActiveProcessorMask = GetActiveProcessorCount(mine.Group) >= 64
                                          ? ~DWORD_PTR{0}
                                          : (DWORD_PTR{1} << GetActiveProcessorCount(mine.Group)) - 1;
    }
    try {
        const auto& m = vorn::platform::MachineProfile::current();
        const std::uint32_t sig = m.signature();
        const std::uint32_t family = (sig >> 8) & 0xF;
        // The model's high four bits sit apart from its low four. Signature 0x000906EA gives
        // family 6, model 0x9E and stepping 0xA, hence revision 0x9E0A.
        const std::uint32_t model = ((sig >> 4) & 0xF) | ((sig >> 12) & 0xF0);
        // The extended family is added only when the base family is 0xF: 0x00A20F12 gives 15 + 10
        // = 25.
        info->wProcessorLevel = static_cast<WORD>(family == 0xF ? family + ((sig >> 20) & 0xFF) : family);
        info->wProcessorRevision = static_cast<WORD>(model << 8 | (sig & 0xF));
    } catch (const std::exception&) {
    }
}

BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status) {
    // The caller must set dwLength before the call; another size is refused, as the record would
    // not have the layout written below.
    if (status == nullptr || status->dwLength != sizeof(MEMORYSTATUSEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct sysinfo si {};
    if (::sysinfo(&si) != 0) {
        SetLastError(winErrorFromErrno(errno));
        return FALSE;
    }
    // sysinfo counts in blocks of mem_unit bytes, so each figure must be multiplied to give bytes.
    const DWORDLONG unit = si.mem_unit;
    status->ullTotalPhys = si.totalram * unit;
    status->ullAvailPhys = (si.freeram + si.bufferram) * unit;
    // The page file figures cover memory and swap together, not swap alone.
    status->ullTotalPageFile = (si.totalram + si.totalswap) * unit;
    status->ullAvailPageFile = (si.freeram + si.bufferram + si.freeswap) * unit;
    status->ullTotalVirtual = 1ull << 47;
    status->ullAvailVirtual = 1ull << 47;
    status->ullAvailExtendedVirtual = 0;
    // With 16 GB in total and 4 GB available, 400 / 16 = 25, so the load is 75 percent. The test
    // for zero avoids a division by zero.
    status->dwMemoryLoad =
        status->ullTotalPhys == 0
            ? 0
            : static_cast<DWORD>(100 - (status->ullAvailPhys * 100) / status->ullTotalPhys);
    return TRUE;
}

BOOL GetPhysicallyInstalledSystemMemory(ULONGLONG* totalKilobytes) {
    if (totalKilobytes == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::ifstream in("/proc/meminfo");
    std::string key;
    ULONGLONG value = 0;
    // Each turn reads a label and a number, then drops the rest of the line, such as the "kB"
    // unit. The output is written only when MemTotal is found, so on failure the caller's value is
    // untouched.
    while (in >> key >> value) {
        if (key == "MemTotal:") {
            *totalKilobytes = value;
            return TRUE;
        }
        in.ignore(256, '\n');
    }
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}

// The source, language and argument parameters are ignored: only the built-in texts are served,
// and they hold no inserts.
DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPSTR buffer, DWORD size, void*) {
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto it = messages().find(messageId);
    if (it == messages().end()) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    const std::string text = std::string(it->second) + "\r\n";
    // In this mode `buffer` is really the address of a char pointer and `size` is not looked at.
    // The caller owns the new block and must hand it to LocalFree, whose free matches this malloc.
    if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
        auto* block = static_cast<char*>(std::malloc(text.size() + 1));
        if (block == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(block, text.c_str(), text.size() + 1);
        *reinterpret_cast<char**>(buffer) = block;
        return static_cast<DWORD>(text.size());
    }
    // The buffer needs room for the terminator, though the answer leaves it out: "Access is
    // denied." with its line end needs 20 bytes and answers 19.
    if (size < text.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

HLOCAL LocalFree(HLOCAL memory) {
    // A null pointer is accepted, since free ignores it. The null answer means success.
    std::free(memory);
    return nullptr;
}

}  // namespace vorn::win
