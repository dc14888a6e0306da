#pragma once
// The power-limit registers of `plr_stress` (through the hardware access library, on logical
// processor 0), the files it keeps beside the executables, the one-time change of a run and
// the "r" restore.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vorn::workers::plr {

inline constexpr std::uint32_t kPowerUnitMsr = 0x606;
inline constexpr std::uint32_t kPowerLimitMsr = 0x610;
inline constexpr std::uint32_t kPowerInfoMsr = 0x614;
inline constexpr std::uint32_t kMiscEnableMsr = 0x1A0;
inline constexpr std::uint32_t kPl1FieldMask = 0x7FFF;
inline constexpr std::uint32_t kWindowShift = 17;
inline constexpr std::uint32_t kWindowMask = 0x7Fu << kWindowShift;
inline constexpr std::uint32_t kRunWindow = 0x100000;  // field 8: exponent 8, fraction 0

std::filesystem::path catalogueFile();
std::filesystem::path resetFile();
std::filesystem::path lockFile();

// The register state a form read before changing anything.
struct PowerState {
    double factor = 0;              // 2^PU; 0 until 0x606 was read
    bool limitKnown = false;        // 0x610 was read
    std::uint32_t pl1Field = 0;     // bits 14:0 of 0x610
    std::uint32_t windowField = 0;  // bits 23:17 of 0x610
    std::uint32_t tdpWatts = 0;
};

// PlexaInitialize / PlexaTerminate with their messages. True when the call succeeded: the library
// answers 1 for success and anything else, 0 included, for a failure, so no status doubles as
// "success" here.
bool initHardwareAccess();
bool terminateHardwareAccess();

// 0x606 then 0x610. False (after the message) when 0x606 cannot be read: with no power unit no
// conversion can be trusted. A failed 0x610 read leaves limitKnown false.
bool readPowerLimit(PowerState& state);
// Prior PL1 in whole watts (truncated), 0 when unknown.
std::uint64_t priorPl1Watts(const PowerState& state);
// 0x614; false (after "MSR READ FAILED") when it cannot be read.
bool readTdp(PowerState& state);

// Read-modify-write of the named bits only; 0 or the library status (-1 for a refused value).
std::int64_t writePl1Field(std::uint32_t field);
std::int64_t writePl1(const PowerState& state, double watts);
std::int64_t writePl1TimeWindow(std::uint32_t value);
int setTurbo(bool enabled);

// -1 undetermined, 0 disabled, 1 enabled (IsTurboSupportEnabled on processor 0).
int priorTurboState();

// The one-time change of a run (worker step 10). `row` names the row's turbo field, or none.
void changeOnce(const PowerState& state, int level, std::uint32_t pl1Watts,
                std::optional<std::uint32_t> rowTurbo);

// The "r" form: the exit code.
int restorePowerLevels();

// Whether `folder` may hold the files that decide register values: owned by root and writable by
// nobody else.
bool trustedFolder(const std::filesystem::path& folder);

}  // namespace vorn::workers::plr
