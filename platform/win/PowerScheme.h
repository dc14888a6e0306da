#pragma once
// Power schemes, power status, processor power information and the processor performance-state
// report, over the machine profile and a power-scheme store in the platform state folder
// ("power/schemes.json", shared by every process of the machine).
//
// The store holds the active scheme and, per scheme, the AC and DC values of its settings; it
// starts with the three usual schemes (Balanced active). The power source is mains unless a
// test sets it. The processor's current frequency follows the active scheme's maximum processor
// state for the current power source, snapped to the profile's P-states.

#include "platform/win/WinTypes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::win {

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
    bool operator==(const GUID&) const = default;
};

// The platform's published identifiers.
inline constexpr GUID GUID_MIN_POWER_SAVINGS = {0x8C5E7FDA, 0xE8BF, 0x4A96, {0x9A, 0x85, 0xA6, 0xE2, 0x3A, 0x8C, 0x63, 0x5C}};
inline constexpr GUID GUID_TYPICAL_POWER_SAVINGS = {0x381B4222, 0xF694, 0x41F0, {0x96, 0x85, 0xFF, 0x5B, 0xB2, 0x60, 0xDF, 0x2E}};
inline constexpr GUID GUID_MAX_POWER_SAVINGS = {0xA1841308, 0x3541, 0x4FAB, {0xBC, 0x81, 0xF7, 0x15, 0x56, 0xF2, 0x0B, 0x4A}};
inline constexpr GUID GUID_PROCESSOR_SETTINGS_SUBGROUP = {0x54533251, 0x82BE, 0x4824, {0x96, 0xC1, 0x47, 0xB6, 0x0B, 0x74, 0x0D, 0x00}};
inline constexpr GUID GUID_PROCESSOR_THROTTLE_MINIMUM = {0x893DEE8E, 0x2BEF, 0x41E0, {0x89, 0xC6, 0xB5, 0x5D, 0x09, 0x29, 0x96, 0x4C}};
inline constexpr GUID GUID_PROCESSOR_THROTTLE_MAXIMUM = {0xBC5038F7, 0x23E0, 0x4960, {0x96, 0xDA, 0x33, 0xAB, 0xAF, 0x59, 0x35, 0xEC}};

// "{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C}".
std::string guidText(const GUID& guid);

// The active scheme, in a block the caller releases with LocalFree. ERROR_SUCCESS or an error.
DWORD PowerGetActiveScheme(void* userRootPowerKey, GUID** activePolicyGuid);
// ERROR_FILE_NOT_FOUND for a scheme the store does not know.
DWORD PowerSetActiveScheme(void* userRootPowerKey, const GUID* schemeGuid);
DWORD PowerReadACValueIndex(void* rootPowerKey, const GUID* schemeGuid, const GUID* subGroupOfPowerSettingsGuid,
                            const GUID* powerSettingGuid, DWORD* acValueIndex);
DWORD PowerReadDCValueIndex(void* rootPowerKey, const GUID* schemeGuid, const GUID* subGroupOfPowerSettingsGuid,
                            const GUID* powerSettingGuid, DWORD* dcValueIndex);
DWORD PowerWriteACValueIndex(void* rootPowerKey, const GUID* schemeGuid, const GUID* subGroupOfPowerSettingsGuid,
                             const GUID* powerSettingGuid, DWORD acValueIndex);
DWORD PowerWriteDCValueIndex(void* rootPowerKey, const GUID* schemeGuid, const GUID* subGroupOfPowerSettingsGuid,
                             const GUID* powerSettingGuid, DWORD dcValueIndex);

inline constexpr BYTE AC_LINE_OFFLINE = 0;
inline constexpr BYTE AC_LINE_ONLINE = 1;
inline constexpr BYTE AC_LINE_UNKNOWN = 255;

struct SYSTEM_POWER_STATUS {
    BYTE ACLineStatus;
    BYTE BatteryFlag;
    BYTE BatteryLifePercent;
    BYTE SystemStatusFlag;
    DWORD BatteryLifeTime;
    DWORD BatteryFullLifeTime;
};
BOOL GetSystemPowerStatus(SYSTEM_POWER_STATUS* status);

enum POWER_INFORMATION_LEVEL : std::uint32_t { ProcessorInformation = 11 };

struct PROCESSOR_POWER_INFORMATION {
    ULONG Number;
    ULONG MaxMhz;
    ULONG CurrentMhz;
    ULONG MhzLimit;
    ULONG MaxIdleState;
    ULONG CurrentIdleState;
};

inline constexpr std::int32_t STATUS_SUCCESS_POWER = 0;
inline constexpr std::int32_t STATUS_BUFFER_TOO_SMALL_POWER = static_cast<std::int32_t>(0xC0000023u);
inline constexpr std::int32_t STATUS_INVALID_PARAMETER_POWER = static_cast<std::int32_t>(0xC000000Du);
// One record per logical processor; a buffer with room for fewer answers the buffer status.
std::int32_t CallNtPowerInformation(POWER_INFORMATION_LEVEL level, void* input, ULONG inputLength, void* output,
                                    ULONG outputLength);

// ---- The processor performance-state report ("ROOT\WMI", ProcessorStatus.PerfStates) ----
// There is no object broker here: the report is served by these calls, which keep the stages
// of a management query (initialise the calling thread, connect to a namespace, query, take the
// objects' text, release).

using HRESULT = std::int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100Eu);
inline constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017u);
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;

HRESULT CoInitializeEx(void* reserved, DWORD coInit);
void CoUninitialize();

struct WbemConnection;
// Connects to "ROOT\WMI" (the only namespace served).
HRESULT WbemConnectServer(const char* nameSpace, WbemConnection** connection);
// Runs "SELECT PerfStates FROM ProcessorStatus" in "WQL" and answers the objects' text, one per
// processor (the managed-object text of all their properties).
HRESULT WbemExecQuery(WbemConnection* connection, const char* language, const char* query,
                      std::vector<std::string>* objectTexts);
void WbemRelease(WbemConnection* connection);

// ---- Test hooks (this process only) ----
// The power source GetSystemPowerStatus reports (nullopt: mains).
void setAcLineStatusForTesting(std::optional<BYTE> status);
// The report's text in place of the one built from the profile (nullopt: the profile's).
void setPerfStatesTextForTesting(std::optional<std::string> text);
// The current frequency CallNtPowerInformation reports (nullopt: from the active scheme).
void setCurrentMhzForTesting(std::optional<ULONG> mhz);

}  // namespace vorn::win
