#pragma once
// The Windows storage I/O controls and records that the storage stack answers: device numbers,
// property queries (device descriptor, NVMe protocol data), SCSI addresses and miniport requests
// (SRB_IO_CONTROL header; the CSMI RAID records; the maker's NVMe pass-through). Layouts are the
// published byte layouts; every record is packed and checked by size.

#include <cstdint>

#include "platform/win/Power.h"
#include "platform/win/WinTypes.h"

namespace vorn::win {

constexpr DWORD ctlCode(DWORD deviceType, DWORD function, DWORD method, DWORD access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

inline constexpr DWORD METHOD_BUFFERED = 0;
inline constexpr DWORD FILE_ANY_ACCESS = 0;
inline constexpr DWORD FILE_READ_ACCESS = 1;
inline constexpr DWORD FILE_WRITE_ACCESS = 2;
inline constexpr DWORD IOCTL_STORAGE_BASE = 0x2D;
inline constexpr DWORD IOCTL_SCSI_BASE = 0x04;

inline constexpr DWORD IOCTL_STORAGE_GET_DEVICE_NUMBER =
    ctlCode(IOCTL_STORAGE_BASE, 0x0420, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY =
    ctlCode(IOCTL_STORAGE_BASE, 0x0500, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD IOCTL_SCSI_MINIPORT =
    ctlCode(IOCTL_SCSI_BASE, 0x0402, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
inline constexpr DWORD IOCTL_SCSI_GET_ADDRESS =
    ctlCode(IOCTL_SCSI_BASE, 0x0406, METHOD_BUFFERED, FILE_ANY_ACCESS);

// {53F56307-B6BF-11D0-94F2-00A0C91EFB8B}: the disk device interface class.
inline constexpr GUID GUID_DEVINTERFACE_DISK = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// Device types of STORAGE_DEVICE_NUMBER.
inline constexpr DWORD FILE_DEVICE_DISK = 0x07;
inline constexpr DWORD FILE_DEVICE_VIRTUAL_DISK = 0x24;
inline constexpr DWORD FILE_DEVICE_MASS_STORAGE = 0x2D;

// Storage bus types.
inline constexpr DWORD BusTypeScsi = 1;
inline constexpr DWORD BusTypeAta = 3;
inline constexpr DWORD BusTypeRAID = 8;
inline constexpr DWORD BusTypeSata = 11;
inline constexpr DWORD BusTypeNvme = 17;

// Property identifiers and query types.
inline constexpr DWORD StorageDeviceProperty = 0;
inline constexpr DWORD StorageAdapterProtocolSpecificProperty = 49;
inline constexpr DWORD StorageDeviceProtocolSpecificProperty = 50;
inline constexpr DWORD PropertyStandardQuery = 0;
inline constexpr DWORD PropertyExistsQuery = 1;

// Protocol-specific data: protocol and NVMe data types.
inline constexpr DWORD ProtocolTypeNvme = 3;
inline constexpr DWORD NVMeDataTypeUnknown = 0;
inline constexpr DWORD NVMeDataTypeIdentify = 1;
inline constexpr DWORD NVMeDataTypeLogPage = 2;
inline constexpr DWORD NVMeDataTypeFeature = 3;

#pragma pack(push, 1)

struct STORAGE_DEVICE_NUMBER {
    DWORD DeviceType;
    DWORD DeviceNumber;
    DWORD PartitionNumber;
};
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);

struct STORAGE_PROPERTY_QUERY {
    DWORD PropertyId;
    DWORD QueryType;
    BYTE AdditionalParameters[4];  // one byte on Windows, padded to 4 there as well
};
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);

struct STORAGE_DEVICE_DESCRIPTOR {
    DWORD Version;
    DWORD Size;
    BYTE DeviceType;
    BYTE DeviceTypeModifier;
    BOOLEAN RemovableMedia;
    BOOLEAN CommandQueueing;
    DWORD VendorIdOffset;
    DWORD ProductIdOffset;
    DWORD ProductRevisionOffset;
    DWORD SerialNumberOffset;
    DWORD BusType;
    DWORD RawPropertiesLength;
    BYTE RawDeviceProperties[4];
};
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40);
inline constexpr DWORD kStorageDeviceDescriptorHeader = 36;  // where the raw properties begin

struct STORAGE_PROTOCOL_SPECIFIC_DATA {
    DWORD ProtocolType;
    DWORD DataType;
    DWORD ProtocolDataRequestValue;
    DWORD ProtocolDataRequestSubValue;
    DWORD ProtocolDataOffset;  // from the start of this record
    DWORD ProtocolDataLength;
    DWORD FixedProtocolReturnData;  // completion dword 0 of the command
    DWORD ProtocolDataRequestSubValue2;
    DWORD ProtocolDataRequestSubValue3;
    DWORD ProtocolDataRequestSubValue4;
};
static_assert(sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA) == 40);

// Query and answer share this head: the query (or the descriptor's Version/Size) in the first 8
// bytes, then the protocol record; the data follows at 8 + ProtocolDataOffset.
struct STORAGE_PROTOCOL_QUERY_HEAD {
    DWORD PropertyIdOrVersion;
    DWORD QueryTypeOrSize;
    STORAGE_PROTOCOL_SPECIFIC_DATA ProtocolSpecific;
};
static_assert(sizeof(STORAGE_PROTOCOL_QUERY_HEAD) == 48);

struct SCSI_ADDRESS {
    DWORD Length;
    BYTE PortNumber;
    BYTE PathId;
    BYTE TargetId;
    BYTE Lun;
};
static_assert(sizeof(SCSI_ADDRESS) == 8);

struct SRB_IO_CONTROL {
    DWORD HeaderLength;
    BYTE Signature[8];
    DWORD Timeout;
    DWORD ControlCode;
    DWORD ReturnCode;
    DWORD Length;
};
static_assert(sizeof(SRB_IO_CONTROL) == 28);

// CSMI RAID requests (signature "CSMIARY").
inline constexpr DWORD CC_CSMI_SAS_GET_RAID_INFO = 10;
inline constexpr DWORD CC_CSMI_SAS_GET_RAID_CONFIG = 11;
inline constexpr DWORD CSMI_SAS_STATUS_SUCCESS = 0;
inline constexpr DWORD CSMI_SAS_RAID_SET_OUT_OF_RANGE = 1000;
inline constexpr DWORD kCsmiMaxDrivesPerSet = 31;

struct CSMI_SAS_RAID_INFO {
    DWORD uNumRaidSets;
    DWORD uMaxDrivesPerSet;
    BYTE bReserved[92];
};
static_assert(sizeof(CSMI_SAS_RAID_INFO) == 100);

struct CSMI_SAS_RAID_INFO_BUFFER {
    SRB_IO_CONTROL IoctlHeader;
    CSMI_SAS_RAID_INFO Information;
};
static_assert(sizeof(CSMI_SAS_RAID_INFO_BUFFER) == 128);

struct CSMI_SAS_RAID_DRIVES {
    BYTE bModel[40];
    BYTE bFirmware[8];
    BYTE bSerialNumber[40];
    BYTE bSASAddress[8];
    BYTE bSASLun[8];
    BYTE bDriveStatus;
    BYTE bDriveUsage;
    BYTE bReserved[30];
};
static_assert(sizeof(CSMI_SAS_RAID_DRIVES) == 136);

struct CSMI_SAS_RAID_CONFIG {
    DWORD uRaidSetIndex;
    DWORD uCapacity;
    DWORD uStripeSize;
    BYTE bRaidType;
    BYTE bStatus;
    BYTE bInformation;
    BYTE bDriveCount;
    BYTE bReserved[20];
    CSMI_SAS_RAID_DRIVES Drives[kCsmiMaxDrivesPerSet];
};

struct CSMI_SAS_RAID_CONFIG_BUFFER {
    SRB_IO_CONTROL IoctlHeader;
    CSMI_SAS_RAID_CONFIG Configuration;
};
static_assert(sizeof(CSMI_SAS_RAID_CONFIG_BUFFER) == 4280);

// The maker's NVMe pass-through (signature "QuorlNvm").
inline constexpr DWORD kNvmePassThroughControlCode = 0xF0002808u;
inline constexpr DWORD kNvmePassThroughVersion = 1;

struct NVME_PASS_THROUGH_REQUEST {
    SRB_IO_CONTROL Header;
    BYTE Version;
    BYTE PathId;
    BYTE TargetId;
    BYTE Lun;
    BYTE Command[64];  // the NVMe submission queue entry
    BYTE IsIoCommandSet;
    BYTE Completion[16];  // the NVMe completion queue entry
    BYTE Reserved0[3];
    DWORD DataOffset;  // from the start of this record
    DWORD DataLength;
    BYTE Reserved1[40];
};
static_assert(sizeof(NVME_PASS_THROUGH_REQUEST) == 164);

#pragma pack(pop)

}  // namespace vorn::win
