#pragma once
// The trace library's tables: the level markers in the order a line carries them, and the words
// of each "debug.conf" key. Read by the library and by its tests.

#include <array>
#include <cstdint>
#include <string_view>

#include "sdk/trace/Trace.h"

struct DebugLevelMarker {
    std::uint32_t level;
    std::string_view marker;
};

// Markers of the levels that both the call and the handle carry, always in this order.
inline constexpr std::array<DebugLevelMarker, 6> kDebugLevelMarkers{{
    {TRACE_INFO, " Info "},
    {TRACE_PARAM, " PARAM "},
    {TRACE_WARNING, " WARN "},
    {TRACE_ERROR, " **ERROR** "},
    {TRACE_ENTRY, " --> "},
    {TRACE_EXIT, " <-- "},
}};

// Bits of the set-keys mask of a configuration entry.
enum DebugConfKeyBit : std::uint32_t {
    DEBUG_CONF_TRACE_TYPE = 1,
    DEBUG_CONF_OUTPUT_TYPE = 2,
    DEBUG_CONF_TRACE_FORMAT_TYPE = 4,
    DEBUG_CONF_DEBUG_FLAGS_TYPE = 8,
    DEBUG_CONF_FILE_NAME = 16,
    DEBUG_CONF_SYNC_FLAG = 32,
};

struct DebugConfWord {
    std::string_view word;
    std::uint32_t bits;  // ORed into the value; "No" instead clears the value built so far
};

struct DebugConfMaskKey {
    std::string_view key;
    DebugConfKeyBit keyBit;
    std::array<DebugConfWord, 8> words;
    std::size_t wordCount;
};

inline constexpr std::string_view kDebugConfNoWord = "No";

// The four keys whose values are made of two-character words.
inline constexpr std::array<DebugConfMaskKey, 4> kDebugConfMaskKeys{{
    {"TraceType",
     DEBUG_CONF_TRACE_TYPE,
     {{{"En", TRACE_ENTRY},
       {"In", TRACE_INFO},
       {"Pa", TRACE_PARAM},
       {"Wa", TRACE_WARNING},
       {"Er", TRACE_ERROR},
       {"Ex", TRACE_EXIT},
       {"Al", TRACE_ALL},
       {"No", 0}}},
     8},
    {"OutputType",
     DEBUG_CONF_OUTPUT_TYPE,
     {{{"Co", OUTPUT_CONSOLE}, {"Fi", OUTPUT_FILE}, {"In", OUTPUT_USER}, {"Al", OUTPUT_ALL}, {"No", 0}}},
     5},
    {"TraceFormatType",
     DEBUG_CONF_TRACE_FORMAT_TYPE,
     {{{"Fn", FORMAT_FUNCTION},
       {"Ln", FORMAT_LINE},
       {"Ti", FORMAT_TIME},
       {"Td", FORMAT_MARKERS},
       {"Al", FORMAT_ALL},
       {"No", 0}}},
     6},
    {"DebugFlagsType",
     DEBUG_CONF_DEBUG_FLAGS_TYPE,
     {{{"Sy", DEBUG_FLAG_FLUSH},
       {"Lo", DEBUG_FLAG_LOCK},
       {"Tr", DEBUG_FLAG_QUEUED},
       {"Lg", DEBUG_FLAG_PACKAGE_FILE},
       {"Al", DEBUG_FLAG_ALL},
       {"No", 0}}},
     6},
}};

inline constexpr std::string_view kDebugConfFileNameKey = "FileName";
inline constexpr std::string_view kDebugConfSyncFlagKey = "SyncFlag";
inline constexpr std::string_view kDebugConfGlobalPackage = "Global";
inline constexpr std::string_view kDebugConfFile = "debug.conf";
