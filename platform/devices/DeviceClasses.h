#pragma once
// The SetupAPI class enumeration and the Configuration Manager calls over the simulated PCI
// devices: SetupDiGetClassDevsW lists the present devices of a setup class, each with its device
// instance identifier and its location text. A profile PCI function joins a class with
// "setup_class"; its location text is "PCI bus B, device D, function F" unless the entry's
// "location" replaces it (null: the device has no location property). Re-enumeration changes
// nothing here and is counted, so tests can see the loops that ask for it.
//
// SetupDiGetDevicePropertyW is reached as Windows programs reach it: GetModuleHandleW
// ("Setupapi.dll") and GetProcAddress.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/devices/SetupApi.h"
#include "platform/win/WinTypes.h"

namespace vorn::win {

using DEVINST = DWORD;
using DEVPROPTYPE = ULONG;
using CONFIGRET = DWORD;
using DEVINSTID_W = WCHAR*;

struct DEVPROPKEY {
    GUID fmtid;
    ULONG pid;
};

inline constexpr CONFIGRET CR_SUCCESS = 0;
inline constexpr CONFIGRET CR_INVALID_POINTER = 3;
inline constexpr CONFIGRET CR_INVALID_FLAG = 4;
inline constexpr CONFIGRET CR_INVALID_DEVNODE = 5;
inline constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
inline constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
inline constexpr ULONG CM_LOCATE_DEVNODE_NORMAL = 0;
inline constexpr ULONG CM_REENUMERATE_NORMAL = 0;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_STRING = 0x12;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;

// {A45C254E-DF1C-4EFD-8020-67D146A850E0}, 15: the device's location text.
inline constexpr DEVPROPKEY DEVPKEY_Device_LocationInfo = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 15};

// Without DIGCF_DEVICEINTERFACE: the devices of `classGuid` (DIGCF_PRESENT: all of the simulated
// ones are present). Released with SetupDiDestroyDeviceInfoList.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND parent, DWORD flags);
// FALSE with ERROR_NO_MORE_ITEMS past the last device; the record's cbSize must be set.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex, SP_DEVINFO_DATA* deviceInfo);
// A string property: FALSE with ERROR_NOT_FOUND when the device has none, with
// ERROR_INSUFFICIENT_BUFFER (and the size needed) when it does not fit.
BOOL SetupDiGetDevicePropertyW(HDEVINFO set, SP_DEVINFO_DATA* deviceInfo, const DEVPROPKEY* key,
                               DEVPROPTYPE* type, BYTE* buffer, DWORD bufferSize, DWORD* requiredSize,
                               DWORD flags);
using SetupDiGetDevicePropertyWFunction = BOOL (*)(HDEVINFO, SP_DEVINFO_DATA*, const DEVPROPKEY*,
                                                   DEVPROPTYPE*, BYTE*, DWORD, DWORD*, DWORD);

// The instance identifier of a device a set enumerated (its DevInst), null-terminated.
CONFIGRET CM_Get_Device_IDW(DEVINST device, WCHAR* buffer, ULONG length, ULONG flags);
// Only the root of the device tree (no identifier) is located.
CONFIGRET CM_Locate_DevNodeW(DEVINST* device, DEVINSTID_W deviceId, ULONG flags);
CONFIGRET CM_Reenumerate_DevNode(DEVINST device, ULONG flags);

}  // namespace vorn::win

namespace vorn::platform::devices {

// One member of a device setup class.
struct SimulatedClassDevice {
    std::wstring instanceId;
    std::optional<std::wstring> location;  // none: the device has no location property
};

// Replaces the profile's members of `classGuid` (tests); clearSimulatedDeviceClasses returns to
// the profile.
void setSimulatedDeviceClass(const win::GUID& classGuid, std::vector<SimulatedClassDevice> devices);
void clearSimulatedDeviceClasses();
// The members of `classGuid` a new device information set would hold now.
std::vector<SimulatedClassDevice> simulatedDeviceClass(const win::GUID& classGuid);

// Successful CM_Reenumerate_DevNode calls of this process, and the class walks
// (SetupDiGetClassDevsW) it made.
std::uint64_t reenumerationCount();
std::uint64_t classWalkCount();

namespace detail {
// SetupDiDestroyDeviceInfoList's part for class sets; false for any other handle.
bool destroyClassDeviceSet(win::HDEVINFO set);
}  // namespace detail

}  // namespace vorn::platform::devices
