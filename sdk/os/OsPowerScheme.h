// The power-scheme P-state helpers of the OS layer: they switch the machine to the High
// performance power scheme, pin its minimum and maximum processor state to one percentage, tell
// which P-state the processor runs at, and put the scheme and its values back afterwards.
//
// The saved scheme is module state without a lock of its own: the P-state library calls these
// functions from the one thread that runs a P-state control or reader, an initialise before the
// first osSetPState and a restore after the last.
#pragma once

#include <cstdint>

#include "sdk/status/HaldenStatus.h"

// One P-state of the caller's table (ordered from the highest frequency down, zero-filled, room
// for OS_PSTATE_TABLE_SIZE entries; the entry after the last one used has frequency 0).
struct PStateEntry {
    std::uint32_t frequency;   // MHz
    std::int32_t valid;        // 1 for a usable P-state
    std::uint32_t percentage;  // of the maximum frequency; the processor state that selects it
};
static_assert(sizeof(PStateEntry) == 12);

inline constexpr std::uint32_t OS_PSTATE_TABLE_SIZE = 100;

// The power-management identifiers these helpers use (the platform's published GUIDs).
inline constexpr const char* OS_POWER_SCHEME_HIGH_PERFORMANCE = "{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C}";
inline constexpr const char* OS_POWER_SUBGROUP_PROCESSOR = "{54533251-82BE-4824-96C1-47B60B740D00}";
inline constexpr const char* OS_POWER_SETTING_MIN_PROCESSOR_STATE = "{893DEE8E-2BEF-41E0-89C6-B55D0929964C}";
inline constexpr const char* OS_POWER_SETTING_MAX_PROCESSOR_STATE = "{BC5038F7-23E0-4960-96DA-33ABAF5935EC}";
// Processors the processor power information is asked for.
inline constexpr std::uint32_t OS_POWER_INFORMATION_PROCESSORS = 256;

// Saves the active scheme and the High performance scheme's processor states, then makes High
// performance active. 5 when the active scheme or the values cannot be read (nothing is saved).
HaldenStatus osInitializePowerScheme();
// Writes the saved values back and makes the saved scheme active again; 2 when nothing is saved.
HaldenStatus osRestorePowerScheme();
// Pins the High performance scheme's minimum and maximum processor state for the current power
// source to the entry's percentage and re-activates it; 5 for an unknown power source.
HaldenStatus osSetPState(const PStateEntry* entry);
// Fills the table from the processor performance-state report: 6 when it lists no usable state,
// 5 on failure; at most OS_PSTATE_TABLE_SIZE entries.
HaldenStatus osGetPStates(PStateEntry* table, std::uint32_t* count);
// Fills the table from the text of a performance-state report: each state whose "Flags = 1;"
// is followed by "Frequency = N;" and "PercentFrequency = N;" (at most OS_PSTATE_TABLE_SIZE).
// 6 when no usable state is found.
HaldenStatus osParsePerfStates(const char* text, PStateEntry* table, std::uint32_t* count);
// The index of the entry the processor runs at now: 6 for count 0, 5 when the platform cannot
// tell or no entry matches.
HaldenStatus osGetCurrentPState(std::uint32_t* index, std::uint32_t count, const PStateEntry* table);
