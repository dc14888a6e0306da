#pragma once
// Power schemes, the power source, processor power information and the processor
// performance-state report. Schemes and their values are kept in the platform state folder
// ("power/schemes.json"); only root may change them. The machine profile's optional
// "power_source" ("ac" by default, "battery", "unknown") is the line status reported.

#include <string>

#include "platform/win/Registry.h"
#include "platform/win/SystemInfo.h"
#include "platform/win/WinTypes.h"

namespace vorn::win {

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
    bool operator==(const GUID&) const = default;
};

// "{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C}" form, both ways; false for malformed text.
bool guidFromText(std::string_view text, GUID& out);
std::string guidToText(const GUID& guid);

// The active scheme, in a block released with LocalFree (SystemInfo.h).
DWORD PowerGetActiveScheme(HKEY userRootPowerKey, GUID** activePolicy);
DWORD PowerSetActiveScheme(HKEY userRootPowerKey, const GUID* scheme);
DWORD PowerReadACValueIndex(HKEY root, const GUID* scheme, const GUID* subgroup, const GUID* setting,
                            LPDWORD value);
DWORD PowerReadDCValueIndex(HKEY root, const GUID* scheme, const GUID* subgroup, const GUID* setting,
                            LPDWORD value);
DWORD PowerWriteACValueIndex(HKEY root, const GUID* scheme, const GUID* subgroup, const GUID* setting,
                             DWORD value);
DWORD PowerWriteDCValueIndex(HKEY root, const GUID* scheme, const GUID* subgroup, const GUID* setting,
                             DWORD value);

struct SYSTEM_POWER_STATUS {
    BYTE ACLineStatus;  // 0 battery, 1 mains, 255 unknown
    BYTE BatteryFlag;
    BYTE BatteryLifePercent;
    BYTE SystemStatusFlag;
    DWORD BatteryLifeTime;
    DWORD BatteryFullLifeTime;
};
using LPSYSTEM_POWER_STATUS = SYSTEM_POWER_STATUS*;
BOOL GetSystemPowerStatus(LPSYSTEM_POWER_STATUS status);

enum POWER_INFORMATION_LEVEL : std::uint32_t { ProcessorInformation = 11 };
using NTSTATUS = LONG;
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
struct PROCESSOR_POWER_INFORMATION {
    ULONG Number;
    ULONG MaxMhz;
    ULONG CurrentMhz;
    ULONG MhzLimit;
    ULONG MaxIdleState;
    ULONG CurrentIdleState;
};
// ProcessorInformation: one record per active processor; a smaller buffer: STATUS_BUFFER_TOO_SMALL.
// The current frequency follows the maximum processor state of the active scheme for the
// current power source.
NTSTATUS CallNtPowerInformation(POWER_INFORMATION_LEVEL level, PVOID input, ULONG inputLength, PVOID output,
                                ULONG outputLength);

// The percentage (1 to 100) to which the active scheme holds the processor on the current power
// source; the simulated machine follows it.
DWORD processorStateLimitPercent();

// The text rendering of the first result object of a management query. Served: namespace
// "ROOT\WMI", query "SELECT PerfStates FROM ProcessorStatus" (the performance states of the
// profile, "Flags = 1;", "Frequency = N;" and "PercentFrequency = N;" per state). Others: FALSE
// with ERROR_NOT_SUPPORTED.
BOOL managementQueryText(const std::string& wmiNamespace, const std::string& query, std::string& text);

}  // namespace vorn::win
