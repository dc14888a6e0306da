#pragma once
// The trace library of the procedural libraries. Each library registers a named package at its
// first initialise and gets a DebugHandle; the handle decides which levels are written, how a
// line looks and where it goes. Per-package settings come from "debug.conf" beside the program
// (read at the first registration, again after the last release) and from the setters below.
//
// A line is: a line feed, the level markers, " Fn:" and the function name, " Ln:" and the line
// number, " TS:" and the millisecond time stamp (each switchable), one blank, and the message cut
// to 255 characters. A call whose levels the handle does not write costs one inline test when
// made through the DEBUG_* macros.

#include <atomic>
#include <cstdint>

#include "sdk/os/OsLayer.h"
#include "sdk/status/HaldenStatus.h"

// Levels: a call passes one or more, a handle keeps the mask of those it writes.
enum TraceType : std::uint32_t {
    TRACE_ENTRY = 1,    // " --> "        "En"
    TRACE_INFO = 2,     // " Info "       "In"
    TRACE_PARAM = 4,    // " PARAM "      "Pa"
    TRACE_WARNING = 8,  // " WARN "       "Wa"
    TRACE_ERROR = 16,   // " **ERROR** "  "Er"
    TRACE_EXIT = 32,    // " <-- "        "Ex"
    TRACE_ALL = 63,     //                "Al"
};

enum OutputType : std::uint32_t {
    OUTPUT_CONSOLE = 1,  // "Co"
    OUTPUT_FILE = 2,     // "Fi"
    OUTPUT_USER = 4,     // "In": the user printer, served only with console or file output
    OUTPUT_ALL = 7,
};

enum TraceFormatType : std::uint32_t {
    FORMAT_FUNCTION = 1,  // "Fn"
    FORMAT_LINE = 2,      // "Ln"
    FORMAT_TIME = 4,      // "Ti"
    FORMAT_MARKERS = 8,   // "Td"
    FORMAT_ALL = 15,
};

enum DebugFlagsType : std::uint32_t {
    DEBUG_FLAG_FLUSH = 1,         // "Sy": flush the package log file after each line
    DEBUG_FLAG_LOCK = 2,          // "Lo": the handle refuses the setters other than DebugSetDebugFlag
    DEBUG_FLAG_QUEUED = 4,        // "Tr": recorded only
    DEBUG_FLAG_PACKAGE_FILE = 8,  // "Lg": write to the package log file as well as the global one
    DEBUG_FLAG_ALL = 15,
    // Not a configuration word: flush the global log file after each line ("Global" SyncFlag).
    DEBUG_FLAG_SYNC_GLOBAL = 16,
};

using DebugConsolePrinterFn = int (*)(const char* format, ...);
using DebugFilePrinterFn = int (*)(OsFile* file, const char* format, ...);
// callback(level bits the callback mask lets through, message text, size of the message buffer).
using DebugCallbackFn = void (*)(std::uint32_t levelBits, char* message, std::uint32_t bufferSize);

// One per package; created and owned by the library, handed to the package as an opaque pointer.
// The fields are atomic so that a line may be written while a setter runs on another thread.
struct DebugHandle {
    std::atomic<DebugConsolePrinterFn> consolePrinter;
    std::atomic<DebugConsolePrinterFn> userPrinter;
    std::atomic<DebugFilePrinterFn> filePrinter;
    std::atomic<DebugCallbackFn> callback;
    std::atomic<std::uint64_t> callbackMask;
    std::atomic<OsFile*> globalFile;
    std::atomic<OsFile*> packageFile;
    std::atomic<std::uint64_t> outputMask;
    std::atomic<std::uint64_t> levelMask;
    std::uint16_t useCount;  // changed only under the library's state lock
    std::atomic<std::uint32_t> debugFlags;
    std::atomic<std::uint32_t> formatMask;
    char* packageName;  // stored right after the handle, of any length
};

// Size of the message buffer handed to a callback; the message itself is at most 255 characters.
inline constexpr std::uint32_t DEBUG_CALLBACK_BUFFER_SIZE = 281;

// ---- Used throughout the system ---------------------------------------------------------------

// Registers a package (or raises the use count of a registered one). The out handle is null
// whenever the answer is not 1; callers then run untraced.
HaldenStatus DebugRegisterPackage(const char* packageName, DebugHandle** handle);
// Lowers the use count; at zero the handle is freed, and after the last handle every setting is
// dropped so that the next registration reads "debug.conf" again.
HaldenStatus DebugReleasePackage(DebugHandle* handle);
HaldenStatus DebugSetTraceType(DebugHandle* handle, std::uint32_t levelBits, std::uint8_t set);
// Writes one line; answers 4 for a null handle and 1 otherwise, written or not. The source file
// path is accepted and not printed.
HaldenStatus DebugPrint(DebugHandle* handle, const char* sourceFile, const char* functionName,
                        std::uint32_t line, std::uint32_t levelBits, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

// ---- Further operations -----------------------------------------------------------------------

HaldenStatus DebugSetOutputType(DebugHandle* handle, std::uint32_t outputBits, std::uint8_t set);
HaldenStatus DebugSetTraceFormat(DebugHandle* handle, std::uint32_t formatBits, std::uint8_t set);
// Changes one flag, the first of Sy, Lg, Tr, Lo present; allowed on a locked handle too.
HaldenStatus DebugSetDebugFlag(DebugHandle* handle, std::uint32_t flag, std::uint8_t set);
HaldenStatus DebugSetCallback(DebugHandle* handle, DebugCallbackFn callback);
HaldenStatus DebugSetCallbackMask(DebugHandle* handle, std::uint32_t levelMask);
HaldenStatus DebugSetConsolePrinter(DebugHandle* handle, DebugConsolePrinterFn printer);
HaldenStatus DebugSetFilePrinter(DebugHandle* handle, DebugFilePrinterFn printer);
HaldenStatus DebugSetUserPrinter(DebugHandle* handle, DebugConsolePrinterFn printer);
HaldenStatus DebugSetPackageFile(DebugHandle* handle, OsFile* file);
// On every unlocked handle.
HaldenStatus DebugSetTraceTypeAll(std::uint32_t levelBits, std::uint8_t set);
HaldenStatus DebugSetOutputTypeAll(std::uint32_t outputBits, std::uint8_t set);
HaldenStatus DebugSetTraceFormatAll(std::uint32_t formatBits, std::uint8_t set);
HaldenStatus DebugSetGlobalFileAll(OsFile* file);
// On every handle, locked or not: one flag, the first of Sy, Lo, Tr, Lg present.
HaldenStatus DebugSetDebugFlagAll(std::uint32_t flag, std::uint8_t set);
HaldenStatus DebugSetSyncFlagAll(std::uint8_t set);
// A header line and one line per 8 bytes of data.
HaldenStatus DebugHexDump(DebugHandle* handle, std::uint32_t levelBits, const void* data,
                          std::uint32_t length, const char* sourceFile, const char* functionName,
                          std::uint32_t line);
HaldenStatus GetDebugLibVersion(LibVersion* destination);

// The default printers: standard output and the given file.
int DebugDefaultConsolePrinter(const char* format, ...) __attribute__((format(printf, 1, 2)));
int DebugDefaultFilePrinter(OsFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---- The trace configuration ("debug.conf") ---------------------------------------------------

// Reads "debug.conf" of the working folder (no file: 1 and nothing set); the status of the first
// faulty line otherwise, after which the configuration is never applied.
HaldenStatus DebugLoadConfig();
// Applies the package's own entry, then the "Global" entry, to a new handle.
HaldenStatus DebugApplyConfig(DebugHandle* handle);
// Closes the configuration's log files and drops every entry.
HaldenStatus DebugFreeConfig();

// ---- Tracing conventions ----------------------------------------------------------------------

// True when a call with these levels would do anything at all on this handle.
inline bool DebugWouldPrint(const DebugHandle* handle, std::uint32_t levelBits) {
    if (handle == nullptr) {
        return false;
    }
    if (handle->callback.load(std::memory_order_relaxed) != nullptr) {
        return true;
    }
    return (handle->outputMask.load(std::memory_order_relaxed) & (OUTPUT_CONSOLE | OUTPUT_FILE)) != 0 &&
           (handle->levelMask.load(std::memory_order_relaxed) & levelBits) != 0;
}

#define DEBUG_TRACE(handle, levelBits, ...)                                                      \
    do {                                                                                         \
        if (DebugWouldPrint((handle), (levelBits))) {                                            \
            (void)DebugPrint((handle), __FILE__, __func__, static_cast<std::uint32_t>(__LINE__), \
                             (levelBits), __VA_ARGS__);                                          \
        }                                                                                        \
    } while (0)

// Entry: the function's name. Exit: the status. Errors begin with a line feed and a blank.
#define DEBUG_ENTRY(handle) DEBUG_TRACE((handle), TRACE_ENTRY, "%s", __func__)
#define DEBUG_EXIT(handle, status) \
    DEBUG_TRACE((handle), TRACE_EXIT, "\n return status : 0x%x", static_cast<unsigned>(status))
#define DEBUG_INFO(handle, ...) DEBUG_TRACE((handle), TRACE_INFO, __VA_ARGS__)
#define DEBUG_PARAM(handle, ...) DEBUG_TRACE((handle), TRACE_PARAM, __VA_ARGS__)
#define DEBUG_WARN(handle, ...) DEBUG_TRACE((handle), TRACE_WARNING, __VA_ARGS__)
#define DEBUG_ERROR(handle, ...) DEBUG_TRACE((handle), TRACE_ERROR, __VA_ARGS__)
// A failure that also ends the function, written once at error and exit level.
#define DEBUG_ERROR_EXIT(handle, ...) DEBUG_TRACE((handle), TRACE_ERROR | TRACE_EXIT, __VA_ARGS__)
