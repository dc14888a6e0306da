/*
 * Checks arguments, traces calls and results, and hands drive work to the operating-system layer.
 * The identify, log page and feature calls build a StorageCommand and meet in
 * ExecuteStorageDevicePassthroughCommand, which refuses entries not marked as NVMe before it
 * dispatches. The use count and the trace handle are shared by all callers: the first
 * initStorageLib registers the handle and the matching last unInitStorageLib releases it. Devices
 * come from getListOfDrives and must go back through freeStorageDevice or freeStorageDeviceList,
 * which close their handles and free their memory.
 */
#include "telemetry/storage/StorageLib.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/deviceio/DeviceIo.h"
#include "platform/win/Handles.h"
#include "platform/win/StorageIoctl.h"
#include "telemetry/storage/StorageInternal.h"

using namespace vorn::win;

namespace {

// The library's state: its users and the trace handle they share.
struct LibraryState {
    std::mutex mutex;  // guards useCount and the registration of handle
    std::int32_t useCount = 0;
    // Atomic because trace() reads it on each traced call without taking the mutex.
    std::atomic<DebugHandle*> handle{nullptr};
};

// A function-local static is built on first use, in a thread-safe way, so calls made during the
// start-up of other globals also find it ready.
LibraryState& state() {
    static LibraryState s;
    return s;
}

// The NVMe broadcast namespace identifier: a log page asked for with it covers the whole
// controller.
constexpr std::uint32_t kNamespaceController = 0xFFFFFFFFu;
constexpr std::uint32_t kLogHealth = 0x02;
// Lies in the range that NVMe leaves to vendors (0xC0 to 0xFF), so a drive need not support it.
constexpr std::uint32_t kLogTemperatureStatistics = 0xC5;
constexpr std::uint32_t kFeaturePowerManagement = 0x02;
constexpr std::uint32_t kFeatureTemperatureThreshold = 0x04;

// Keeps an index inside StorageDevice::entries: 0 to 30 pass, -1 and 31 do not. It does not tell
// whether the entry was filled in; the deviceType test does that later, as unused entries are
// zero.
bool validEntry(std::int32_t entry) {
    return entry >= 0 && entry < kStorageMaxEntries;
}

// Traces the status on the way out and passes it through unchanged, so that a return statement can
// do both. Calls that go through another public function trace one exit for each level.
HaldenStatus exitWith(HaldenStatus status) {
    DEBUG_EXIT(storagelib::trace(), status);
    return status;
}

std::uint32_t namespaceOfSelector(std::int32_t selector) {
    return selector == 0 ? kNamespaceController : selector == 1 ? 1u : 0u;
}

// Shared body of the health and temperature calls. The buffer must hold 512 bytes. It is cleared
// before the command is sent, so it is overwritten even when the command is then refused, for
// example with STORAGE_NOT_NVME.
HaldenStatus getLogPage(StorageDevice* device, std::int32_t entry, std::int32_t selector, void* buffer,
                        std::uint32_t logId) {
    if (device == nullptr || buffer == nullptr || !validEntry(entry)) {
        return HALDEN_INVALID_ARGUMENT;
    }
    std::memset(buffer, 0, kStorageLogPageSize);
    StorageCommand command{};
    command.opcode = kNvmeOpGetLogPage;
    command.value = logId;
    command.namespaceId = namespaceOfSelector(selector);
    std::int32_t size = kStorageLogPageSize;
    return ExecuteStorageDevicePassthroughCommand(device, entry, &command, buffer, &size);
}

// Sends Get Features and picks completion dword 0, where NVMe returns the feature's value, out of
// the returned block. dword0 is written on success only, so callers must test the status first.
HaldenStatus getFeature(StorageDevice* device, std::int32_t entry, std::uint32_t feature,
                        std::uint32_t& dword0) {
    std::uint8_t block[kStorageFeatureBlockSize] = {};
    StorageCommand command{};
    command.opcode = kNvmeOpGetFeatures;
    command.value = feature;
    command.namespaceId = 0;
    std::int32_t size = kStorageFeatureBlockSize;
    const HaldenStatus status = ExecuteStorageDevicePassthroughCommand(device, entry, &command, block, &size);
    if (status == HALDEN_SUCCESS) {
        // Copied bytewise because offset 65 is not aligned for a 32-bit read.
        std::memcpy(&dword0, block + storagelib::kCompletionDword0InBlock, sizeof dword0);
    }
    return status;
}

}  // namespace

namespace storagelib {

// The acquire load pairs with the release store in initStorageLib, so a thread that sees the
// handle also sees what registration wrote before it.
DebugHandle* trace() {
    return state().handle.load(std::memory_order_acquire);
}

}  // namespace storagelib

HaldenStatus initStorageLib() {
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        // Only the step from 0 to 1 registers. If registration fails the user is still counted and
        // the call still succeeds; the handle stays null, and no new attempt is made until the
        // count has gone back to 0.
        if (s.useCount++ == 0) {
            DebugHandle* handle = nullptr;
            if (DebugRegisterPackage("HaldenStorageLib", &handle) == HALDEN_SUCCESS) {
                s.handle.store(handle, std::memory_order_release);
            }
        }
    }
    DEBUG_TRACE(storagelib::trace(), TRACE_ENTRY, "initStorageLib");
    return exitWith(HALDEN_SUCCESS);
}

HaldenStatus unInitStorageLib() {
    auto& s = state();
    // Entry and exit are both traced before the count drops, because the handle may be gone
    // afterwards.
    DEBUG_TRACE(storagelib::trace(), TRACE_ENTRY, "unInitStorageLib");
    DEBUG_EXIT(storagelib::trace(), HALDEN_SUCCESS);
    std::lock_guard lock(s.mutex);
    // The first test keeps a surplus call from driving the count below 0, which would stop the
    // next initStorageLib from registering.
    if (s.useCount > 0 && --s.useCount == 0) {
        // The pointer is taken out before the release, so later calls of trace() get null and not
        // a released handle.
        DebugHandle* handle = s.handle.exchange(nullptr, std::memory_order_acq_rel);
        if (handle != nullptr) {
            DebugReleasePackage(handle);
        }
    }
    return HALDEN_SUCCESS;
}

HaldenStatus getListOfDrives(std::uint32_t busTypeFilter, std::uint32_t controllerType,
                             StorageDeviceList* list) {
    DEBUG_TRACE(storagelib::trace(), TRACE_ENTRY, "getListOfDrives busType=%u controllerType=%u list=%p",
                busTypeFilter, controllerType, static_cast<void*>(list));
    if (list == nullptr) {
        return exitWith(HALDEN_INVALID_ARGUMENT);
    }
    // Clears the list without freeing what it held, so a list in use must go through
    // freeStorageDeviceList first. The enumeration relies on the count starting at 0.
    std::memset(list, 0, sizeof *list);
    return exitWith(storagelib::getListOfDrivesOS(busTypeFilter, list));
}

HaldenStatus freeStorageDevice(StorageDevice* device) {
    DEBUG_TRACE(storagelib::trace(), TRACE_ENTRY, "freeStorageDevice device=%p", static_cast<void*>(device));
    if (device == nullptr) {
        return exitWith(HALDEN_INVALID_ARGUMENT);
    }
    // Entry 0 alone holds open handles; the entries of RAID members carry only their description.
    auto& entry0 = device->entries[0];
    // The status tells whether there was a drive handle to close. The memory is freed either way,
    // so the pointer is dead after the call even when it returns HALDEN_FAILURE.
    HaldenStatus status = HALDEN_FAILURE;
    if (entry0.driveHandle != nullptr && entry0.driveHandle != INVALID_HANDLE_VALUE) {
        CloseHandle(entry0.driveHandle);
        status = HALDEN_SUCCESS;
    }
    if (entry0.scsiPortHandle != nullptr && entry0.scsiPortHandle != INVALID_HANDLE_VALUE) {
        CloseHandle(entry0.scsiPortHandle);
    }
    // Matches the calloc in the enumeration; a device from any other allocator must not be passed
    // in.
    std::free(device);
    return exitWith(status);
}

HaldenStatus freeStorageDeviceList(StorageDeviceList* list) {
    DEBUG_TRACE(storagelib::trace(), TRACE_ENTRY, "freeStorageDeviceList list=%p", static_cast<void*>(list));
    if (list == nullptr || list->count <= 0) {
        return exitWith(HALDEN_FAILURE);
    }
    HaldenStatus status = HALDEN_FAILURE;
    // Limits a damaged count to the 256 slots of the array.
    const std::int32_t count = list->count > kStorageMaxDevices ? kStorageMaxDevices : list->count;
    // Runs from the last slot down, so the returned status is that of slot 0: with three devices
    // the order is 2, 1, 0, and a failure at slot 2 is overwritten.
    for (std::int32_t i = count - 1; i >= 0; --i) {
        status = list->devices[i] == nullptr ? HALDEN_INVALID_ARGUMENT : freeStorageDevice(list->devices[i]);
        // Clearing the slot and then the count keeps a second call on the same list from freeing a
        // device twice.
        list->devices[i] = nullptr;
    }
    list->count = 0;
    return exitWith(status);
}

// Hands out a pointer into the device, not a copy: it stays valid only until the device is freed.
HaldenStatus getStorageDeviceInfo(StorageDevice* device, StorageDeviceInfo** info) {
    DEBUG_TRACE(storagelib::trace(), TRACE_ENTRY, "getStorageDeviceInfo device=%p",
                static_cast<void*>(device));
    if (device == nullptr || info == nullptr) {
        return exitWith(HALDEN_INVALID_ARGUMENT);
    }
    *info = &device->entries[0].info;
    return exitWith(HALDEN_SUCCESS);
}

HaldenStatus getStorageDeviceNumber(StorageDevice* device, std::int32_t* number) {
    DEBUG_TRACE(storagelib::trace(), TRACE_ENTRY, "getStorageDeviceNumber device=%p",
                static_cast<void*>(device));
    if (device == nullptr || number == nullptr) {
        return exitWith(HALDEN_INVALID_ARGUMENT);
    }
    STORAGE_DEVICE_NUMBER n{};
    DWORD returned = 0;
    if (DeviceIoControl(device->entries[0].driveHandle, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &n,
                        sizeof n, &returned, nullptr) == 0 ||
        returned < sizeof n) {
        DEBUG_ERROR(storagelib::trace(), "Ioctl: IOCTL_STORAGE_GET_DEVICE_NUMBER failed, error code: %lu\n",
                    static_cast<unsigned long>(GetLastError()));
        return exitWith(HALDEN_FAILURE);
    }
    *number = static_cast<std::int32_t>(n.DeviceNumber);
    return exitWith(HALDEN_SUCCESS);
}

HaldenStatus ExecuteStorageIdentifyCommand(StorageDevice* device, std::int32_t entry, std::int32_t cns,
                                           std::int32_t namespaceId, void* buffer4096) {
    DEBUG_TRACE(storagelib::trace(), TRACE_ENTRY,
                "ExecuteStorageIdentifyCommand device=%p entry=%d cns=%d ns=%d", static_cast<void*>(device),
                entry, cns, namespaceId);
    if (device == nullptr || buffer4096 == nullptr || !validEntry(entry)) {
        return exitWith(HALDEN_INVALID_ARGUMENT);
    }
    // Cleared before the NVMe test, so the earlier content is lost even when the entry is refused.
    std::memset(buffer4096, 0, kStorageIdentifySize);
    if (device->entries[entry].info.deviceType != kStorageDeviceTypeNvme) {
        return exitWith(STORAGE_NOT_NVME);
    }
    StorageCommand command{};
    command.opcode = kNvmeOpIdentify;
    command.value = static_cast<std::uint32_t>(cns);
    command.namespaceId = static_cast<std::uint32_t>(namespaceId);
    std::int32_t size = kStorageIdentifySize;
    HaldenStatus status = ExecuteStorageDevicePassthroughCommand(device, entry, &command, buffer4096, &size);
    // CNS 1 is Identify Controller, whose data starts with the PCI vendor identifier and holds the
    // number of namespaces at byte 516. As the buffer began as zeros, a zero in either field shows
    // that a reported success brought no usable data, and it becomes a failure. Other CNS values
    // get no such check.
    if (status == HALDEN_SUCCESS && cns == 1) {
        const auto* b = static_cast<const std::uint8_t*>(buffer4096);
        std::uint16_t vendor = 0;
        std::uint32_t namespaces = 0;
        std::memcpy(&vendor, b, sizeof vendor);
        std::memcpy(&namespaces, b + 516, sizeof namespaces);
        if (vendor == 0 || namespaces == 0) {
            status = HALDEN_FAILURE;
        }
    }
    return exitWith(status);
}

HaldenStatus ExecuteStorageDevicePassthroughCommand(StorageDevice* device, std::int32_t entry,
                                                    const StorageCommand* command, void* data,
                                                    std::int32_t* dataSize) {
    DEBUG_TRACE(storagelib::trace(), TRACE_ENTRY,
                "ExecuteStorageDevicePassthroughCommand device=%p entry=%d data=%p",
                static_cast<void*>(device), entry, data);
    // The null tests come first, so *dataSize is read only through a valid pointer.
    if (device == nullptr || command == nullptr || data == nullptr || dataSize == nullptr ||
        !validEntry(entry) || *dataSize < 0) {
        return exitWith(HALDEN_INVALID_ARGUMENT);
    }
    if (device->entries[entry].info.deviceType != kStorageDeviceTypeNvme) {
        return exitWith(STORAGE_NOT_NVME);
    }
    return exitWith(
        storagelib::ExecuteStorageDevicePassthroughNVMeCommandOS(device, entry, command, data, dataSize));
}

HaldenStatus getCurrentPowerState(StorageDevice* device, std::int32_t entry, std::int32_t* powerState) {
    DEBUG_TRACE(storagelib::trace(), TRACE_ENTRY, "getCurrentPowerState device=%p entry=%d",
                static_cast<void*>(device), entry);
    if (device == nullptr || powerState == nullptr || !validEntry(entry)) {
        return exitWith(HALDEN_INVALID_ARGUMENT);
    }
    // The low five bits hold the power state and the bits above them the workload hint: a value of
    // 0x43 gives state 3. The output is left untouched on failure.
    std::uint32_t dword0 = 0;
    const HaldenStatus status = getFeature(device, entry, kFeaturePowerManagement, dword0);
    if (status == HALDEN_SUCCESS) {
        *powerState = static_cast<std::int32_t>(dword0 & 0x1F);
    }
    return exitWith(status);
}

HaldenStatus getCurrentTemperatureThresholdLimit(StorageDevice* device, std::int32_t entry,
                                                 std::int32_t* kelvin) {
    DEBUG_TRACE(storagelib::trace(), TRACE_ENTRY, "getCurrentTemperatureThresholdLimit device=%p entry=%d",
                static_cast<void*>(device), entry);
    if (device == nullptr || kelvin == nullptr || !validEntry(entry)) {
        return exitWith(HALDEN_INVALID_ARGUMENT);
    }
    // The low 16 bits are the threshold in kelvin, and higher bits select the sensor and the kind
    // of threshold: 0x0157 gives 343 K, about 70 degrees Celsius.
    std::uint32_t dword0 = 0;
    const HaldenStatus status = getFeature(device, entry, kFeatureTemperatureThreshold, dword0);
    if (status == HALDEN_SUCCESS) {
        *kelvin = static_cast<std::int32_t>(dword0 & 0xFFFF);
    }
    return exitWith(status);
}

HaldenStatus getStorageDeviceHealthInfo(StorageDevice* device, std::int32_t entry, std::int32_t selector,
                                        void* buffer512) {
    DEBUG_TRACE(storagelib::trace(), TRACE_ENTRY, "getStorageDeviceHealthInfo device=%p entry=%d selector=%d",
                static_cast<void*>(device), entry, selector);
    // The arguments are checked in getLogPage, after the trace line, which only prints them.
    return exitWith(getLogPage(device, entry, selector, buffer512, kLogHealth));
}

HaldenStatus getTemperatureStats(StorageDevice* device, std::int32_t entry, std::int32_t selector,
                                 void* buffer512) {
    DEBUG_TRACE(storagelib::trace(), TRACE_ENTRY, "getTemperatureStats device=%p entry=%d selector=%d",
                static_cast<void*>(device), entry, selector);
    return exitWith(getLogPage(device, entry, selector, buffer512, kLogTemperatureStatistics));
}
