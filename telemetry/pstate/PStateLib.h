#pragma once
// The P-state library: the processor performance states of the power scheme as a table of
// frequencies, which of them is current, forcing one through the scheme's minimum and maximum
// processor state, and saving and restoring the scheme around that.
//
// Every operation answers a HaldenStatus (1 success). The table belongs to the caller, who says
// how many rows it holds; the library never writes more. Only PStateInitialize and PStateTerminate
// look at the use count. No locks: one caller at a time (see the module state in PStateLib.cpp).
#include <cstdint>

#include "sdk/os/OsPowerScheme.h"  // PStateEntry
#include "sdk/status/HaldenStatus.h"

// Rows of the tables the library's callers pass: the platform controls' and the frequency
// library's.
inline constexpr std::uint32_t PSTATE_CONTROL_TABLE_ROWS = 100;
inline constexpr std::uint32_t PSTATE_FREQ_TABLE_ROWS = 50;

HaldenStatus PStateInitialize();
// 4 when not initialised; the hardware access library is terminated with the last user.
HaldenStatus PStateTerminate();

// Fills `table` (room for `capacity` rows) with the P-states and sets *count. 6 when P-states are
// not available (count 0); 11 when the table cannot hold them (*count = rows needed, nothing
// written); 4 for a null argument.
HaldenStatus GetPStateInfo(PStateEntry* table, std::uint32_t* count, std::uint32_t capacity);
// The index of the row the processor runs at: 6 before a table was delivered, 4 for a null
// argument.
HaldenStatus GetCurrentPState(std::uint32_t* index, const PStateEntry* table);
// Forces row `index`: 6 before a table was delivered; 2 for a null table, an index at or above
// the P-state count, or a row that is not valid.
HaldenStatus SetPState(const PStateEntry* table, std::uint32_t index);
// Saves the power scheme once; a second call before the restore does nothing.
HaldenStatus InitializePowerScheme();
// Puts the saved scheme back; nothing to do when nothing was saved.
HaldenStatus RestorePowerScheme();
