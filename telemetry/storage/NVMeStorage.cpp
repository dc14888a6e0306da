// NVMe admin commands to a drive: through the Windows protocol-specific property query, or
// through the maker's miniport pass-through on the drive's SCSI port.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/deviceio/DeviceIo.h"
#include "platform/win/StorageIoctl.h"
#include "telemetry/storage/StorageInternal.h"

namespace storagelib {

using namespace vorn::win;

namespace {

// Sends a command by one of two routes and copies back no more than the driver returned and the
// caller has room for. ExecuteStorageDevicePassthroughNVMeCommandOS chooses the route from flags
// on the device's first entry: the property query while its flag is set, then the miniport if its
// port is open. *dataSize is the caller's room on entry and the delivered byte count on success.
// Either route returns a Get Features value inside a block, at the same place, so callers need not
// know which one answered.
std::uint32_t readU32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Only the low byte of the opcode counts. An opcode outside these three is still sent by the
// property query, with the unknown data type.
std::uint32_t dataTypeOf(std::uint32_t opcode) {
    switch (opcode & 0xFF) {
        case kNvmeOpIdentify:
            return NVMeDataTypeIdentify;
        case kNvmeOpGetLogPage:
            return NVMeDataTypeLogPage;
        case kNvmeOpGetFeatures:
            return NVMeDataTypeFeature;
        default:
            return NVMeDataTypeUnknown;
    }
}

// The buffers come from calloc, so they must go back through free, not delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

}  // namespace

HaldenStatus constructGenericStorageCommandStructNVMe(const StorageCommand* command, std::uint32_t dataLength,
                                                      std::uint8_t* submission64) {
    // Fields not set below must be zero in the submission entry; a refused opcode also leaves it
    // cleared.
    std::memset(submission64, 0, 64);
    const std::uint8_t opcode = static_cast<std::uint8_t>(command->opcode & 0xFF);
    if (opcode != kNvmeOpIdentify && opcode != kNvmeOpGetLogPage && opcode != kNvmeOpGetFeatures) {
        return HALDEN_INVALID_ARGUMENT;
    }
    submission64[0] = opcode;
    std::memcpy(submission64 + 4, &command->namespaceId, sizeof command->namespaceId);
    submission64[40] = static_cast<std::uint8_t>(command->value);  // command dword 10 bits 7:0
    if (opcode == kNvmeOpGetLogPage) {
        // Number of dwords, zero-based, in command dword 10 bits 31:16.
        const std::uint16_t numd = static_cast<std::uint16_t>(dataLength / 4 - 1);
        // Byte 42 is the upper half of command dword 10, which starts at byte 40, so the low byte
        // written above stays intact.
        std::memcpy(submission64 + 42, &numd, sizeof numd);
    }
    return HALDEN_SUCCESS;
}

HaldenStatus ExecuteStorageDevicePassthroughNVMeCommandOSWin10(StorageDevice* device,
                                                               const StorageCommand* command, void* data,
                                                               std::int32_t* dataSize) {
    std::unique_ptr<std::uint8_t, FreeDeleter> buffer(
        static_cast<std::uint8_t*>(std::calloc(1, kProtocolQueryBufferSize)));
    if (!buffer) {
        return HALDEN_NO_MEMORY;
    }
    std::uint8_t* b = buffer.get();
    STORAGE_PROTOCOL_QUERY_HEAD q{};
    q.PropertyIdOrVersion = StorageAdapterProtocolSpecificProperty;
    q.QueryTypeOrSize = PropertyStandardQuery;
    q.ProtocolSpecific.ProtocolType = ProtocolTypeNvme;
    q.ProtocolSpecific.DataType = dataTypeOf(command->opcode);
    q.ProtocolSpecific.ProtocolDataRequestValue = command->value;
    q.ProtocolSpecific.ProtocolDataRequestSubValue = 0;
    // Counted from the start of the protocol-specific structure, not of the buffer, so the data is
    // asked for directly behind that structure.
    q.ProtocolSpecific.ProtocolDataOffset = sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA);
    // The request has a fixed length whatever the caller's room; *dataSize limits the copy
    // afterwards.
    q.ProtocolSpecific.ProtocolDataLength = kProtocolDataRequestLength;
    std::memcpy(b, &q, sizeof q);
    DWORD returned = 0;
    HaldenStatus status = HALDEN_SUCCESS;
    if (DeviceIoControl(device->entries[0].driveHandle, IOCTL_STORAGE_QUERY_PROPERTY, b,
                        kProtocolQueryBufferSize, b, kProtocolQueryBufferSize, &returned, nullptr) == 0 ||
        returned == 0) {
        DEBUG_ERROR(
            trace(),
            "DeviceIoControl: IOCTL_STORAGE_QUERY_PROPERTY - NVMEDataTypeIdentify failed, error code: %lu\n",
            static_cast<unsigned long>(GetLastError()));
        *dataSize = 0;
        status = HALDEN_FAILURE;
    }
    // The driver's offset and length are bounded to what it returned before anything is copied.
    const std::uint32_t valid = std::min<std::uint32_t>(returned, kProtocolQueryBufferSize);
    // The returned offset counts from the protocol-specific structure at byte 8, so an offset of
    // 40 means byte 48. The 64-bit sum keeps a huge offset from wrapping round and passing the
    // check below.
    const std::uint64_t start = 8ull + readU32(b + 24);
    // After a failed call *dataSize is already 0, so the length is 0 too and the caller's data is
    // left untouched.
    std::uint32_t length = std::min<std::uint32_t>(static_cast<std::uint32_t>(*dataSize), readU32(b + 28));
    if (start > valid) {
        length = 0;
        if (status == HALDEN_SUCCESS) {
            DEBUG_ERROR(trace(), "protocol data offset %llu lies beyond the %u bytes returned\n",
                        static_cast<unsigned long long>(start), static_cast<unsigned>(valid));
            status = HALDEN_FAILURE;
        }
        *dataSize = 0;
    } else {
        // The subtraction cannot wrap, as start is at most valid here. With 560 bytes returned and
        // a start of 48, at most 512 are copied.
        length = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(valid - start));
    }
    if (status == HALDEN_SUCCESS && q.ProtocolSpecific.DataType == NVMeDataTypeFeature) {
        // A feature has no data here: its value is completion dword 0, which the driver returns in
        // the fixed return field; it goes where the pass-through's completion entry would put it.
        const std::uint32_t block =
            std::min<std::uint32_t>(static_cast<std::uint32_t>(*dataSize), kStorageFeatureBlockSize);
        std::memset(data, 0, block);
        // A block too short for the whole dword is returned as zeros, not with part of the value.
        if (block >= kCompletionDword0InBlock + 4) {
            std::memcpy(static_cast<std::uint8_t*>(data) + kCompletionDword0InBlock, b + 32, 4);
        }
        *dataSize = static_cast<std::int32_t>(block);
        return status;
    }
    if (length != 0) {
        std::memcpy(data, b + start, length);
    }
    // The size only ever shrinks, so a short answer is reported as short.
    if (static_cast<std::uint32_t>(*dataSize) > length) {
        *dataSize = static_cast<std::int32_t>(length);
    }
    return status;
}

HaldenStatus ExecuteStorageDevicePassthroughNVMeCommandOSMiniPortInf(StorageDevice* device,
                                                                     std::int32_t entry,
                                                                     const StorageCommand* command,
                                                                     void* data, std::int32_t* dataSize) {
    const std::uint32_t size = static_cast<std::uint32_t>(*dataSize);
    // Cleared before anything can fail, so the caller finds zeros after an error, not old data.
    std::memset(data, 0, size);
    const bool feature = (command->opcode & 0xFF) == kNvmeOpGetFeatures;
    // Get Features moves no data; its value comes back within the reply's fixed block, so only
    // that block is requested.
    const std::uint32_t dataLength = feature ? 0 : size;
    NVME_PASS_THROUGH_REQUEST r{};
    r.Header.HeaderLength = sizeof(SRB_IO_CONTROL);
    std::memcpy(r.Header.Signature, "QuorlNvm", 8);
    r.Header.Timeout = 10;
    r.Header.ControlCode = kNvmePassThroughControlCode;
    r.Header.ReturnCode = 0;
    r.Header.Length = 136 + dataLength;
    r.Version = kNvmePassThroughVersion;
    // `entry` supplies only the address on the port; the handle used for the call belongs to the
    // first entry.
    const auto& info = device->entries[entry].info;
    r.PathId = info.pathId;
    r.TargetId = info.targetId;
    r.Lun = info.lun;
    r.IsIoCommandSet = command->ioCommandSet;
    r.DataOffset = feature ? 0 : kPassThroughBlockSize;
    r.DataLength = dataLength;
    // An opcode other than the three supported ones is refused here, before the device is reached.
    if (constructGenericStorageCommandStructNVMe(command, dataLength, r.Command) != HALDEN_SUCCESS) {
        return HALDEN_INVALID_ARGUMENT;
    }
    const std::uint32_t outLength = kPassThroughBlockSize + dataLength;
    std::unique_ptr<std::uint8_t, FreeDeleter> out(static_cast<std::uint8_t*>(std::calloc(1, outLength)));
    if (!out) {
        return HALDEN_NO_MEMORY;
    }
    DEBUG_INFO(trace(), "executing pass-through command  inputCmd->PathID=%d \n", static_cast<int>(r.PathId));
    DWORD returned = 0;
    if (DeviceIoControl(device->entries[0].scsiPortHandle, IOCTL_SCSI_MINIPORT, &r, sizeof r, out.get(),
                        outLength, &returned, nullptr) == 0 ||
        returned == 0) {
        // Read before tracing, since calls made while writing the trace line could replace the
        // thread's last error.
        const DWORD error = GetLastError();
        DEBUG_ERROR(trace(), "Ioctl: IOCTL_SCSI_MINIPORT failed, error code: %lu\n",
                    static_cast<unsigned long>(error));
        *dataSize = 0;
        return error == ERROR_INSUFFICIENT_BUFFER ? STORAGE_INSUFFICIENT_BUFFER : HALDEN_FAILURE;
    }
    const std::uint32_t valid = std::min(returned, outLength);
    // The reply buffer starts as zeros, so a cut-off answer could otherwise pass for a completion
    // status of 0, which means success.
    if (valid < kPassThroughBlockSize) {
        DEBUG_ERROR(trace(), "pass-through answer of %u bytes is shorter than its block\n",
                    static_cast<unsigned>(valid));
        return HALDEN_FAILURE;
    }
    std::uint16_t completionStatus = 0;
    std::memcpy(&completionStatus, out.get() + 111, sizeof completionStatus);
    // Bit 0 takes no part in either field. 0x0004 gives code 2 and type 0, 0x0200 gives code 0 and
    // type 1, and both count as failures.
    const unsigned statusCode = (completionStatus >> 1) & 0xFF;
    const unsigned statusCodeType = (completionStatus >> 9) & 0x7;
    if (statusCode != 0 || statusCodeType != 0) {
        DEBUG_ERROR(trace(), "NVMe command failed: status code 0x%x, status code type 0x%x\n", statusCode,
                    statusCodeType);
        return HALDEN_FAILURE;
    }
    if (feature) {
        const std::uint32_t block = std::min(size, kStorageFeatureBlockSize);
        std::memcpy(data, out.get() + 32, block);
        *dataSize = static_cast<std::int32_t>(block);
        return HALDEN_SUCCESS;
    }
    std::uint32_t length = readU32(out.get() + 120);
    // A length of 0 or one beyond the caller's room is replaced by the requested size, which is
    // then cut to what was returned.
    if (length == 0 || length > size) {
        length = size;
    }
    // The returned offset and length stay inside what the driver returned.
    const std::uint32_t offset = readU32(out.get() + 116);
    // This keeps `valid - offset` below from wrapping. An offset equal to `valid` passes and gives
    // a success with 0 bytes.
    if (offset > valid) {
        DEBUG_ERROR(trace(), "pass-through data offset %u lies beyond the %u bytes returned\n",
                    static_cast<unsigned>(offset), static_cast<unsigned>(valid));
        *dataSize = 0;
        return HALDEN_FAILURE;
    }
    length = std::min(length, valid - offset);
    std::memcpy(data, out.get() + offset, length);
    *dataSize = static_cast<std::int32_t>(length);
    return HALDEN_SUCCESS;
}

HaldenStatus ExecuteStorageDevicePassthroughNVMeCommandOS(StorageDevice* device, std::int32_t entry,
                                                          const StorageCommand* command, void* data,
                                                          std::int32_t* dataSize) {
    auto& entry0 = device->entries[0];
    HaldenStatus status = HALDEN_FAILURE;
    if (entry0.flags & kStorageFlagProtocolPath) {
        // A failed query sets *dataSize to 0, while the miniport route needs the caller's original
        // size.
        const std::int32_t saved = *dataSize;
        status = ExecuteStorageDevicePassthroughNVMeCommandOSWin10(device, command, data, dataSize);
        if (status == HALDEN_SUCCESS) {
            return status;
        }
        // Running out of memory says nothing about the driver, so that status keeps the flag and
        // the query is tried again next time.
        if (status == HALDEN_FAILURE) {
            // The drive's driver does not answer protocol queries: never ask it again.
            entry0.flags &= ~kStorageFlagProtocolPath;
            *dataSize = saved;
        }
    }
    if (entry0.flags & kStorageFlagScsiPortOpen) {
        return ExecuteStorageDevicePassthroughNVMeCommandOSMiniPortInf(device, entry, command, data,
                                                                       dataSize);
    }
    // Reached when the port is not open: the query's own error, or plain failure if neither route
    // was available.
    return status;
}

}  // namespace storagelib
