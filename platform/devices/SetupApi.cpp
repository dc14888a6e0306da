#include "platform/devices/SetupApi.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/devices/DeviceClasses.h"
#include "platform/devices/SimulatedStorage.h"
#include "platform/win/StorageIoctl.h"

namespace vorn::win {

namespace {

struct DeviceInfoSet {
    GUID interfaceClass;
    std::vector<std::string> paths;  // taken when the set was built, as Windows does
};

struct DeviceInfoSets {
    std::mutex mutex;  // guards sets
    std::map<void*, std::unique_ptr<DeviceInfoSet>> sets;
};

DeviceInfoSets& deviceInfoSets() {
    static DeviceInfoSets instance;
    return instance;
}

// Programs that enumerate devices reach the simulated disks by their paths.
const bool storageInstalled = (platform::devices::installSimulatedStorage(), true);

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
    if (*classGuid == GUID_DEVINTERFACE_DISK) {
        try {
            set->paths = platform::devices::SimulatedStorage::instance().interfacePaths();
        } catch (const std::exception&) {
            // A profile whose drives cannot be read presents no disks.
            set->paths.clear();
        }
    }
    auto& s = deviceInfoSets();
    std::lock_guard lock(s.mutex);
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
    auto& s = deviceInfoSets();
    std::lock_guard lock(s.mutex);
    const auto it = s.sets.find(set);
    if (it == s.sets.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (interfaceData == nullptr || interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        interfaceData->Reserved >= it->second->paths.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string& path = it->second->paths[interfaceData->Reserved];
    const DWORD needed =
        static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    if (requiredSize != nullptr) {
        *requiredSize = needed;
    }
    if (detail == nullptr) {
        SetLastError(detailSize == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (detailSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    auto& s = deviceInfoSets();
    std::lock_guard lock(s.mutex);
    if (s.sets.erase(set) == 0 && !platform::devices::detail::destroyClassDeviceSet(set)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace vorn::win
