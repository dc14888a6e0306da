#pragma once
// The storage library: finds the machine's disk drives, recognises NVMe drives (also behind the
// maker's RAID controller) and sends them NVMe admin commands: Identify, Get Log Page (health
// information, temperature statistics) and Get Features (power state, temperature threshold).
//
// Status codes: 1 success, 2 invalid argument, 3 out of memory, 5 operating-system or device
// failure, 6 the entry is not an NVMe drive, 9 the storage driver reported an insufficient buffer.

#include <cstdint>

#include "platform/win/WinTypes.h"
#include "sdk/status/HaldenStatus.h"

inline constexpr HaldenStatus STORAGE_NOT_NVME = 6;
inline constexpr HaldenStatus STORAGE_INSUFFICIENT_BUFFER = 9;

inline constexpr int kStorageMaxDevices = 256;
inline constexpr int kStorageMaxEntries = 31;
inline constexpr std::uint32_t kStorageIdentifySize = 4096;
inline constexpr std::uint32_t kStorageLogPageSize = 512;
inline constexpr std::uint32_t kStorageFeatureBlockSize = 132;

// Entry flags (entry 0 of a device).
inline constexpr std::uint32_t kStorageFlagProtocolPath = 0x10;  // the protocol-specific path may be tried
inline constexpr std::uint32_t kStorageFlagScsiPortOpen = 0x02;  // the miniport path is available

inline constexpr std::uint32_t kStorageBusTypeNvme = 17;
inline constexpr std::uint32_t kStorageDeviceTypeNvme = 3;

// NVMe admin opcodes of StorageCommand.
inline constexpr std::uint32_t kNvmeOpGetLogPage = 2;
inline constexpr std::uint32_t kNvmeOpIdentify = 6;
inline constexpr std::uint32_t kNvmeOpGetFeatures = 10;

// The drive as getStorageDeviceInfo hands it out.
struct StorageDeviceInfo {
    std::uint8_t removableMedia;
    std::uint32_t busType;     // Windows storage bus type (17 NVMe)
    std::int8_t memberCount;   // 1 plain drive; RAID: the listed member drives
    std::uint8_t makersDrive;  // the identity texts name the maker
    std::uint32_t deviceType;  // 3 NVMe, else 0; only NVMe entries accept commands
    std::uint8_t port;
    std::uint8_t pathId;
    std::uint8_t targetId;
    std::uint8_t lun;
    char vendor[256];
    char product[256];
    char serialNumber[256];
    char firmwareRevision[24];  // RAID members only
};

struct StorageDeviceEntry {
    std::uint32_t flags;
    vorn::win::HANDLE driveHandle;
    vorn::win::HANDLE scsiPortHandle;
    StorageDeviceInfo info;
};

// One drive; entry 0 is the drive itself, and for a RAID device entries 0 .. member count - 1
// are its member drives.
struct StorageDevice {
    StorageDeviceEntry entries[kStorageMaxEntries];
};

// Caller-owned; getListOfDrives fills slots 0 .. count - 1.
struct StorageDeviceList {
    std::int32_t count;
    StorageDevice* devices[kStorageMaxDevices];
};

// The 20-byte command request.
struct StorageCommand {
    std::uint32_t opcode;  // low byte: 2 Get Log Page, 6 Identify, 10 Get Features
    std::uint32_t value;   // CNS, log identifier or feature identifier
    std::uint32_t namespaceId;
    std::uint32_t commandDword11;
    std::uint8_t ioCommandSet;
    std::uint8_t reserved[3];
};
static_assert(sizeof(StorageCommand) == 20);

HaldenStatus initStorageLib();
HaldenStatus unInitStorageLib();

HaldenStatus getListOfDrives(std::uint32_t busTypeFilter, std::uint32_t controllerType,
                             StorageDeviceList* list);
HaldenStatus freeStorageDevice(StorageDevice* device);
HaldenStatus freeStorageDeviceList(StorageDeviceList* list);
HaldenStatus getStorageDeviceInfo(StorageDevice* device, StorageDeviceInfo** info);
HaldenStatus getStorageDeviceNumber(StorageDevice* device, std::int32_t* number);

HaldenStatus ExecuteStorageIdentifyCommand(StorageDevice* device, std::int32_t entry, std::int32_t cns,
                                           std::int32_t namespaceId, void* buffer4096);
HaldenStatus ExecuteStorageDevicePassthroughCommand(StorageDevice* device, std::int32_t entry,
                                                    const StorageCommand* command, void* data,
                                                    std::int32_t* dataSize);
HaldenStatus getCurrentPowerState(StorageDevice* device, std::int32_t entry, std::int32_t* powerState);
HaldenStatus getCurrentTemperatureThresholdLimit(StorageDevice* device, std::int32_t entry,
                                                 std::int32_t* kelvin);
// Namespace selector: 0 the controller (0xFFFFFFFF), 1 namespace 1, other values namespace 0.
HaldenStatus getStorageDeviceHealthInfo(StorageDevice* device, std::int32_t entry, std::int32_t selector,
                                        void* buffer512);
HaldenStatus getTemperatureStats(StorageDevice* device, std::int32_t entry, std::int32_t selector,
                                 void* buffer512);
