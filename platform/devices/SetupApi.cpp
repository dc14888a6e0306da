/*
 * Answers device-interface enumeration for the simulated disks and batteries. The opening call
 * takes a snapshot of the interface paths of one class, stores it in a table and hands out its
 * address as the handle; enumeration then writes a member's index into the caller's record, and
 * the detail calls turn that index back into a path in narrow or wide characters. The table is
 * shared by the whole process and guarded by one mutex, and a set stays in it until it is
 * destroyed. Failures are reported through SetLastError together with FALSE or
 * INVALID_HANDLE_VALUE.
 */
#include "platform/devices/SetupApi.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/devices/Batteries.h"
#include "platform/devices/DeviceClasses.h"
#include "platform/devices/SimulatedStorage.h"
#include "platform/win/StorageIoctl.h"
#include "platform/win/WideText.h"

namespace vorn::win {

namespace {

struct DeviceInfoSet {
    GUID interfaceClass;
    std::vector<std::string> paths;  // taken when the set was built, as Windows does
};

struct DeviceInfoSets {
    std::mutex mutex;  // guards sets
    // The key is the address of the set it owns, which is also the handle, so an unknown handle is
    // looked up without being dereferenced.
    std::map<void*, std::unique_ptr<DeviceInfoSet>> sets;
};

// Built on first use, so a call made during static initialisation of another source file still
// finds a constructed table.
DeviceInfoSets& deviceInfoSets() {
    static DeviceInfoSets instance;
    return instance;
}

// Programs that enumerate devices reach the simulated disks and batteries by their paths.
const bool storageInstalled =
    (platform::devices::installSimulatedStorage(), platform::devices::installSimulatedBatteries(), true);

// The detail query of both character sets: the path converted by `convert` into a Detail's
// DevicePath of Unit characters.
template <class Detail, class Convert>
BOOL interfaceDetail(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData, Detail* detail, DWORD detailSize,
                     DWORD* requiredSize, Convert convert) {
    auto& s = deviceInfoSets();
    std::lock_guard lock(s.mutex);
    const auto it = s.sets.find(set);
    if (it == s.sets.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Reserved holds the index that SetupDiEnumDeviceInterfaces stored; the bound check stops a
    // record filled in by hand or taken from a longer set.
    if (interfaceData == nullptr || interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        interfaceData->Reserved >= it->second->paths.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto path = convert(it->second->paths[interfaceData->Reserved]);
    using Unit = std::remove_cvref_t<decltype(path[0])>;
    // Counts bytes, terminator included: a 10-character narrow path needs 4 + 11 = 15.
    const DWORD needed = static_cast<DWORD>(offsetof(Detail, DevicePath) + (path.size() + 1) * sizeof(Unit));
    if (requiredSize != nullptr) {
        *requiredSize = needed;
    }
    if (detail == nullptr) {
        SetLastError(detailSize == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // cbSize is the size of the fixed structure, not of the buffer, which detailSize gives.
    if (detail->cbSize != sizeof(Detail)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (detailSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(Unit));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR, HWND, DWORD flags) {
    (void)storageInstalled;
    platform::devices::installSimulatedStorage();
    if (classGuid == nullptr || (flags & DIGCF_DEVICEINTERFACE) == 0 || (flags & DIGCF_ALLCLASSES) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_unique<DeviceInfoSet>();
    set->interfaceClass = *classGuid;
    try {
        // Another class gives a valid but empty set, whose first enumeration ends with
        // ERROR_NO_MORE_ITEMS.
        if (*classGuid == GUID_DEVINTERFACE_DISK) {
            set->paths = platform::devices::SimulatedStorage::instance().interfacePaths();
        } else if (*classGuid == GUID_DEVCLASS_BATTERY) {
            set->paths = platform::devices::SimulatedBatteries::instance().interfacePaths();
        }
    } catch (const std::exception&) {
        // A profile whose devices cannot be read presents none.
        set->paths.clear();
    }
    // Locked only after the paths are gathered, so the storage mutex is not taken inside this one.
    auto& s = deviceInfoSets();
    std::lock_guard lock(s.mutex);
    // Read before the move, which leaves set null.
    void* handle = set.get();
    s.sets.emplace(handle, std::move(set));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA*, const GUID* interfaceClass,
                                 DWORD memberIndex, SP_DEVICE_INTERFACE_DATA* interfaceData) {
    auto& s = deviceInfoSets();
    std::lock_guard lock(s.mutex);
    const auto it = s.sets.find(set);
    if (it == s.sets.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (interfaceData == nullptr || interfaceClass == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // A class other than the set's own looks the same as the end of the list.
    if (!(*interfaceClass == it->second->interfaceClass) || memberIndex >= it->second->paths.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    interfaceData->InterfaceClassGuid = *interfaceClass;
    interfaceData->Flags = 1;  // SPINT_ACTIVE
    interfaceData->Reserved = memberIndex;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detailSize,
                                      DWORD* requiredSize, SP_DEVINFO_DATA*) {
    return interfaceDetail(set, interfaceData, detail, detailSize, requiredSize,
                           [](const std::string& path) { return path; });
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detailSize,
                                      DWORD* requiredSize, SP_DEVINFO_DATA*) {
    return interfaceDetail(set, interfaceData, detail, detailSize, requiredSize,
                           [](const std::string& path) { return utf8ToWide(path); });
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    auto& s = deviceInfoSets();
    std::lock_guard lock(s.mutex);
    // Handles of both kinds of set come here, so one this table lacks is offered to the class
    // sets. That call runs with this mutex held and so must not lock it again.
    if (s.sets.erase(set) == 0 && !platform::devices::detail::destroyClassDeviceSet(set)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace vorn::win
