#pragma once
// The PMC library: finds the power-management controller's register block (PWRM) and sets or
// clears the LTR-ignore bit of a chipset device in it, so that the device's latency-tolerance
// reports stop keeping the platform out of its deepest idle state. Registers are reached through
// the hardware seam (telemetry::Hardware()).

#include <cstdint>

inline constexpr std::uint64_t kPmcDefaultPwrmBase = 0xFE000000u;
inline constexpr std::uint32_t kPmcLtrIgnoreOffset = 0x30C;

// Registers "PmcLib", starts the hardware access library and finds the PWRM base; 1, or the
// status of PlexaInitialize.
std::uint32_t InitPmcLib(std::uint64_t options);

// Type 0 or 1, operation 0: sets (clear = 0) or clears (clear != 0) bit (deviceBit & 31) of the
// LTR-ignore register. The result is the status of the register write; a failed read writes
// nothing and returns its status. Operation 1 reads: `out` gets the bit inverted (1 = the
// device's LTR is not ignored); the status of the read (2 without `out`). Other types or
// operations return 2; `out` is used by operation 1 only.
std::uint32_t LtrIgnore(std::int32_t type, std::int32_t operation, std::int32_t clear, std::int32_t deviceBit,
                        std::int32_t* out);

// The PWRM base the last InitPmcLib found (0 before it ran); for tests.
std::uint64_t PmcPwrmBase();
