#pragma once
// The OS abstraction layer of the procedural libraries: memory, text, files, time, processor
// placement, registry text, folders and processes. The procedural modules call these functions
// instead of the runtime library or the operating system, so that they stay independent of the
// platform.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "sdk/os/OsPlatformTypes.h"
#include "sdk/status/HaldenStatus.h"

// ---- Memory ----------------------------------------------------------------------------------

// Zero-fills count bytes of the destination (the value argument is not used: the fill is always
// 0). Null destination: 4; a size above the largest signed 64-bit value: 2; count above the size:
// the whole destination is zeroed and the answer is 2.
HaldenStatus osMemset(void* destination, std::uint64_t destinationSize, int value, std::uint64_t count);

// Bounded copy. Count 0: 1. Size above the largest signed 64-bit value: 2. Null destination or
// source: 4 (an existing destination is zeroed). Count above the size: 2, destination zeroed.
// Overlapping ranges are copied as if through a temporary buffer.
HaldenStatus osMemcpy(void* destination, std::uint64_t destinationSize, const void* source,
                      std::uint64_t count);

// The plain allocator of the procedural modules and its release.
void* os_malloc(std::size_t size);
void os_free(void* block);
void* osRealloc(void* block, std::size_t newSize);

// ---- Text ------------------------------------------------------------------------------------

// Copies at most count characters and always terminates; the destination holds count + 1.
char* osStrncpy(char* destination, const char* source, std::size_t count);
// Appends what fits of the source into a destination of the given size, always terminated.
char* osStrcat(char* destination, std::size_t destinationSize, const char* source);
std::size_t osStrlen(const char* text);
int osStrcmp(const char* a, const char* b);
int osStrncmp(const char* a, const char* b, std::size_t count);
char* osStrchr(const char* text, int character);
char* osStrrchr(const char* text, int character);
std::int32_t osAtoi(const char* text);
char* osStrtok(char* text, const char* delimiters, char** context);
// Formatted print cut to size - 1 characters and terminated; answers the character count, or -1
// when the text was cut (or could not be formatted).
int osSnprintf(char* destination, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int osVsnprintf(char* destination, std::size_t size, const char* format, va_list arguments)
    __attribute__((format(printf, 3, 0)));
int osSscanf(const char* text, const char* format, ...) __attribute__((format(scanf, 2, 3)));

// ---- Files and console -----------------------------------------------------------------------

using OsFile = std::FILE;

OsFile* osFopen(const char* name, const char* mode);
int osFclose(OsFile* file);
std::size_t osFwrite(const void* data, std::size_t size, std::size_t count, OsFile* file);
std::size_t osFread(void* data, std::size_t size, std::size_t count, OsFile* file);
int osFgetc(OsFile* file);
char* osFgets(char* destination, int size, OsFile* file);
int osFputs(const char* text, OsFile* file);
int osFseek(OsFile* file, long offset, int origin);
std::int32_t osFtell(OsFile* file);
int osFflush(OsFile* file);
int osSetvbuf(OsFile* file, char* buffer, int mode, std::size_t size);
int osFprintf(OsFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
int osVfprintf(OsFile* file, const char* format, va_list arguments) __attribute__((format(printf, 2, 0)));
int osPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int osVprintf(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));

// ---- Time ------------------------------------------------------------------------------------

// Local date and time, fields in this order.
struct OsLocalTime {
    std::uint8_t second;
    std::uint8_t minute;
    std::uint8_t hour;
    std::uint8_t month;  // 1-12
    std::uint16_t year;
    std::uint8_t day;  // day of the month
};

// Milliseconds of the performance counter (from its origin, not wall-clock time). Answers 1, or
// the platform's last-error code when the counter cannot be read.
HaldenStatus osGetCurrentTimeInMilliSec(std::uint64_t* milliseconds);
HaldenStatus osGetLocalTime(OsLocalTime* localTime);
std::time_t osTime(std::time_t* out);
// Local broken-down time of a calendar time: 0 or an error number.
int osLocalTime(std::tm* out, const std::time_t* time);
// The same, answering 1 or 5.
HaldenStatus osConvertLocalTime(std::tm* out, const std::time_t* time);
// The local time now as "%m/%d/%Y %H:%M:%S" in a new block the caller frees with os_free.
HaldenStatus osGetTimeString(char** text);

// ---- Processors and memory -------------------------------------------------------------------

// Fills the processor-group table; answers the number of active groups.
std::uint32_t osInitProcessorGroups();
// Group and one-bit mask of a system-wide logical CPU number; 5 for a CPU in no active group.
HaldenStatus osGetCPUGroupAffinity(std::uint32_t logicalCpu, GROUP_AFFINITY* affinity);
// Pins the calling thread to one logical CPU, then sleeps 1 ms so that the move has happened;
// 5 for a CPU in no active group or an affinity change the platform refuses.
HaldenStatus osBindThreadToCPU(std::uint32_t logicalCpu);
// Physically installed memory in bytes.
HaldenStatus osGetInstalledMemory(std::uint64_t* bytes);

// ---- Registry, folders, files and processes --------------------------------------------------

// Texts handed out by these functions are new blocks the caller frees with os_free. Registry
// values are read with read access only; values that are not text answer 5.
HaldenStatus osGetProductName(char** text);
HaldenStatus osGetComputerName(char** text);
HaldenStatus osReadRegistryString(HKEY root, const char* keyPath, const char* valueName, char** text);
HaldenStatus osGetCurrentDirectory(char** text);
// Lists the files (not the folders) of one folder; an empty folder answers 1 with count 0 and no
// array. The array and its texts are freed with osFreeStringArray.
HaldenStatus osListFiles(const char* folder, char*** names, std::uint32_t* count);
HaldenStatus osFreeStringArray(char*** names, std::uint32_t count);

// Starts a program with the arguments after the first (each preceded by five blanks, quoted where
// needed, after the program itself) and, when a null-terminated environment list is given,
// exactly that environment. Answers 1 or the platform's error code; texts of 1024 characters or
// more: 3.
HaldenStatus osCreateProcess(const char* programPath, const char* const* arguments,
                             const char* const* environment, PROCESS_INFORMATION* processInformation);
// Starts a command with its null-terminated arguments and lets it run on its own; 1 when it
// started, else 5.
HaldenStatus osRunProcess(const char* command, const char* const* arguments);
// Ends the process with exit code 0 and closes both handles.
HaldenStatus osTerminateProcess(PROCESS_INFORMATION* processInformation);
// Waits for the process without a time limit and closes both handles.
HaldenStatus osWaitForProcess(PROCESS_INFORMATION* processInformation);
