// Time functions of the OS layer.

#include <cerrno>
#include <cstring>

#include "platform/win/Win.h"
#include "sdk/os/OsLayer.h"

namespace win = vorn::win;

namespace {

// The performance counter and its frequency (counts per second), the same in every process.
bool readPerformanceCounter(std::int64_t* counter, std::int64_t* frequency) {
    win::LARGE_INTEGER count{};
    win::LARGE_INTEGER perSecond{};
    if (!win::QueryPerformanceCounter(&count) || !win::QueryPerformanceFrequency(&perSecond)) {
        return false;
    }
    *counter = count.QuadPart;
    *frequency = perSecond.QuadPart;
    return true;
}

}  // namespace

// Gives the performance counter as whole milliseconds. Its start is not a calendar date, so only
// differences between two readings mean anything.
HaldenStatus osGetCurrentTimeInMilliSec(std::uint64_t* milliseconds) {
    if (milliseconds == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    std::int64_t counter = 0;
    std::int64_t frequency = 0;
    if (!readPerformanceCounter(&counter, &frequency)) {
        // The platform's error code, not a status: callers take anything but 1 for a failure.
        const win::DWORD error = win::GetLastError();
        // An error code of 0, or one equal to HALDEN_SUCCESS, would not read as a failure, so both
        // become HALDEN_FAILURE.
        return error != HALDEN_SUCCESS && error != 0 ? error : HALDEN_FAILURE;
    }
    // Keeps the division below away from zero. With 25,000,000 counts at 10,000,000 per second it
    // gives 2.5 seconds, hence 2500; fractions of a millisecond are dropped.
    if (frequency <= 0) {
        return HALDEN_FAILURE;
    }
    *milliseconds =
        static_cast<std::uint64_t>(static_cast<double>(counter) / static_cast<double>(frequency) * 1000.0);
    return HALDEN_SUCCESS;
}

HaldenStatus osGetLocalTime(OsLocalTime* localTime) {
    if (localTime == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    localTime->second = static_cast<std::uint8_t>(parts.tm_sec);
    localTime->minute = static_cast<std::uint8_t>(parts.tm_min);
    localTime->hour = static_cast<std::uint8_t>(parts.tm_hour);
    // std::tm counts months from 0 and years from 1900, so 11 becomes 12 here and 124 becomes 2024
    // on the next line.
    localTime->month = static_cast<std::uint8_t>(parts.tm_mon + 1);
    localTime->year = static_cast<std::uint16_t>(parts.tm_year + 1900);
    localTime->day = static_cast<std::uint8_t>(parts.tm_mday);
    return HALDEN_SUCCESS;
}

std::time_t osTime(std::time_t* out) {
    return std::time(out);
}

// Answers an errno value with 0 for success, not a HaldenStatus; osConvertLocalTime turns the one
// into the other.
int osLocalTime(std::tm* out, const std::time_t* time) {
    if (out == nullptr || time == nullptr) {
        return EINVAL;
    }
    // A successful library call does not clear errno, so an older error could otherwise be taken
    // for this one.
    errno = 0;
    if (localtime_r(time, out) == nullptr) {
        return errno != 0 ? errno : EINVAL;
    }
    return 0;
}

HaldenStatus osConvertLocalTime(std::tm* out, const std::time_t* time) {
    return osLocalTime(out, time) == 0 ? HALDEN_SUCCESS : HALDEN_FAILURE;
}

// Hands out the current local time in a new block that the caller frees with os_free. On failure
// *text stays unchanged.
HaldenStatus osGetTimeString(char** text) {
    if (text == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    std::time_t now = 0;
    osTime(&now);
    std::tm parts{};
    if (osConvertLocalTime(&parts, &now) != HALDEN_SUCCESS) {
        return HALDEN_FAILURE;
    }
    // A date with a four-digit year takes 19 characters and a terminator, 20 of the 32 bytes.
    constexpr std::size_t kSize = 32;
    auto* block = static_cast<char*>(os_malloc(kSize));
    if (block == nullptr) {
        return HALDEN_FAILURE;
    }
    // strftime answers 0 when the text does not fit. The block has not reached the caller yet, so
    // it is freed here.
    if (std::strftime(block, kSize, "%m/%d/%Y %H:%M:%S", &parts) == 0) {
        os_free(block);
        return HALDEN_FAILURE;
    }
    *text = block;
    return HALDEN_SUCCESS;
}
