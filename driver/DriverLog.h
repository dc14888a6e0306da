// The driver's trace facility: named log packages with a level mask, printed through the kernel
// debugger. Every package starts with all levels off, so nothing is printed unless a developer
// switches levels on.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

#include "driver/PlexaIoctl.h"

namespace plexa::drv {

class DriverPlatform;

// Level bits, shared with the SDK's trace library.
inline constexpr std::uint32_t kLogEntry = 1;
inline constexpr std::uint32_t kLogInfo = 2;
inline constexpr std::uint32_t kLogParam = 4;
inline constexpr std::uint32_t kLogWarn = 8;
inline constexpr std::uint32_t kLogError = 16;
inline constexpr std::uint32_t kLogExit = 32;
inline constexpr std::uint32_t kLogAllLevels = 0x3F;
inline constexpr std::uint32_t kLogStart = kLogEntry | kLogParam;  // 5
inline constexpr std::uint32_t kLogDone = kLogExit | kLogInfo;     // 34
inline constexpr std::uint32_t kLogFailed = kLogExit | kLogError;  // 48

struct LogPackage {
    std::uint32_t kind = 1;
    std::uint64_t callbackMask = 63;
    std::uint64_t levelMask = 0;
    std::uint64_t outputMask = 1;  // bit 0 console, bit 1 file, bit 2 user routine
    std::uint16_t useCount = 0;
    std::uint32_t options = 8;        // bit 2 locked, bit 4 synchronous
    std::uint32_t headerFormat = 15;  // 1 function, 2 line, 4 time stamp, 8 long header
    bool hasConsole = true;
    bool hasUserRoutine = false;
    std::string name;
};

class DriverLog {
  public:
    static constexpr std::size_t kSlots = 10;
    static constexpr std::uint32_t kOptionLocked = 4;
    static constexpr std::uint32_t kOptionSynchronous = 16;

    explicit DriverLog(DriverPlatform& platform) : platform_(platform) {}

    NtStatus registerPackage(const char* name, LogPackage** out);
    NtStatus setTraceType(LogPackage* handle, std::uint64_t mask, bool on);
    NtStatus releasePackage(LogPackage* handle);
    // A driver library's own package, registered with its levels cleared; *out stays null when no
    // package could be had. Answers what the registration answered.
    NtStatus openLibraryPackage(const char* name, LogPackage** out);
    // Releases a package opened so, if any, and clears the handle.
    void closeLibraryPackage(LogPackage** handle);
    NtStatus print(LogPackage* handle, const char* file, const char* function, int line, std::uint32_t levels,
                   const char* format, ...) __attribute__((format(printf, 7, 8)));

    // Cheap test before formatting anything: whether a call with these levels prints.
    static bool wouldPrint(const LogPackage* h, std::uint32_t levels) {
        return h && ((h->outputMask & 3) || h->hasUserRoutine) &&
               ((h->levelMask & levels) || h->hasUserRoutine);
    }
    // The global synchronous flag: lines of a synchronous package take a path that prints nothing.
    bool synchronousFlag = false;

  private:
    DriverPlatform& platform_;
    std::array<std::unique_ptr<LogPackage>, kSlots> slots_{};
};

// The libraries' log calls: evaluated only when the package would print.
#define PLEXA_LOG(log, handle, file, levels, ...)                                     \
    do {                                                                              \
        if (::plexa::drv::DriverLog::wouldPrint((handle), (levels)))                  \
            (log).print((handle), (file), __func__, __LINE__, (levels), __VA_ARGS__); \
    } while (0)

}  // namespace plexa::drv
