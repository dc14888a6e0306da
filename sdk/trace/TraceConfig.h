#pragma once
// The steps of the trace configuration reader, for the trace library and the tests of its rules.

#include <cstdint>

#include "sdk/trace/Trace.h"

inline constexpr std::uint32_t DEBUG_CONF_NAME_SIZE = 64;   // 63 characters and the terminator
inline constexpr std::uint32_t DEBUG_CONF_LINE_SIZE = 256;  // a read takes at most 255 characters
// A file naming more packages than this is taken for a faulty one.
inline constexpr std::uint32_t DEBUG_CONF_MAX_ENTRIES = 1024;

// One package named in "debug.conf", fields in order.
struct DebugConfEntry {
    char packageName[DEBUG_CONF_NAME_SIZE];
    std::uint32_t setKeys;  // DebugConfKeyBit of each key the file gave
    std::int32_t levelMask;
    std::int32_t outputMask;
    std::uint32_t formatMask;
    std::uint32_t debugFlags;
    std::uint8_t syncFlag;
    OsFile* file;  // opened when a handle first needs it
    char fileName[DEBUG_CONF_NAME_SIZE];
};

void DebugStripWhitespace(char* line);
HaldenStatus DebugParseConfLine(char* line);
// Copies the text before the separator into the destination; the separator's index, or -1.
std::int32_t DebugCopyUntil(const char* text, char separator, char* destination);
HaldenStatus DebugAddConfEntry(const char* package, const char* key, const char* value);
HaldenStatus DebugFindConfEntry(const char* package, DebugConfEntry** entry);
HaldenStatus DebugParseConfValue(DebugConfEntry* entry, const char* key, const char* value);
std::int32_t CompareDebugConfEntries(const void* callerItem, const void* storedItem);

// Facts of the last read, for tests.
bool DebugConfigReadCleanly();
bool DebugConfigHasGlobalEntry();

// The clock of the time stamps; tests replace it to see the "NA" stamp. Null restores the OS
// layer's millisecond clock.
using DebugTimeSourceFn = HaldenStatus (*)(std::uint64_t* milliseconds);
void DebugSetTimeSource(DebugTimeSourceFn source);
