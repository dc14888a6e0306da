#pragma once
// What the storage library's sources share: the trace handle and the operating-system paths.

#include <cstdint>

#include "sdk/trace/Trace.h"
#include "telemetry/storage/StorageLib.h"

namespace storagelib {

// The trace handle of "HaldenStorageLib" (null before initStorageLib: nothing is traced).
DebugHandle* trace();

// Drive enumeration over the Windows storage stack.
HaldenStatus getListOfDrivesOS(std::uint32_t busTypeFilter, StorageDeviceList* list);
// The SCSI port device of a drive: its disk interface and port handle.
HaldenStatus getSCSIDeviceforPhysicalDrive(std::uint32_t driveNumber, std::uint8_t port, std::int32_t* index,
                                           vorn::win::HANDLE* handle);

// Command dispatch: the protocol-specific path, then the miniport path.
HaldenStatus ExecuteStorageDevicePassthroughNVMeCommandOS(StorageDevice* device, std::int32_t entry,
                                                          const StorageCommand* command, void* data,
                                                          std::int32_t* dataSize);
HaldenStatus ExecuteStorageDevicePassthroughNVMeCommandOSWin10(StorageDevice* device,
                                                               const StorageCommand* command, void* data,
                                                               std::int32_t* dataSize);
HaldenStatus ExecuteStorageDevicePassthroughNVMeCommandOSMiniPortInf(StorageDevice* device,
                                                                     std::int32_t entry,
                                                                     const StorageCommand* command,
                                                                     void* data, std::int32_t* dataSize);
// The NVMe submission entry (64 bytes) of a command; 2 for opcodes other than the three.
HaldenStatus constructGenericStorageCommandStructNVMe(const StorageCommand* command, std::uint32_t dataLength,
                                                      std::uint8_t* submission64);

// Buffer sizes of the requests.
inline constexpr std::uint32_t kDescriptorBufferSize = 16464;
inline constexpr std::uint32_t kProtocolQueryBufferSize = 16436;
inline constexpr std::uint32_t kProtocolDataRequestLength = 0x4000;
inline constexpr std::uint32_t kPassThroughBlockSize = 164;
inline constexpr std::uint32_t kCompletionDword0InBlock = 65;  // in the 132-byte feature block

}  // namespace storagelib
