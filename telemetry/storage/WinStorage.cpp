// Drive enumeration over the Windows storage stack: physical drives, their descriptors, their
// SCSI port, and the RAID sets the maker's controller reports through CSMI.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/deviceio/DeviceIo.h"
#include "platform/devices/SetupApi.h"
#include "platform/win/Handles.h"
#include "platform/win/StorageIoctl.h"
#include "telemetry/storage/StorageInternal.h"

namespace storagelib {

using namespace vorn::win;

namespace {

constexpr std::uint32_t kCsmiTimeoutSeconds = 10;
// The Windows code ERROR_GEN_FAILURE, used where a request failed without leaving an error code.
constexpr DWORD kErrorGenFailure = 31;

// A text of at most `width` characters from a fixed-width field: stops at a terminator, or takes
// the full width when there is none.
void copyFixed(char* destination, std::size_t destinationSize, const BYTE* field, std::size_t width) {
    // Counts up to the terminator but never beyond the field: a field of width 8 holding AB12 and
    // then zeros gives 4, a full one gives 8. Padding blanks are kept.
    std::size_t n = 0;
    while (n < width && field[n] != 0) {
        ++n;
    }
    // Leaves room for the terminator. destinationSize must be at least 1, because 0 - 1 would wrap
    // to a huge value.
    n = std::min(n, destinationSize - 1);
    std::memcpy(destination, field, n);
    destination[n] = 0;
}

// A descriptor text at `offset`, bounded to the bytes the driver returned; "NA" without one.
void copyDescriptorText(char* destination, std::size_t destinationSize, const std::uint8_t* descriptor,
                        std::uint32_t valid, std::uint32_t offset) {
    // In a Windows device descriptor offset 0 means that the drive reports no such text. The
    // second test also keeps valid - offset below from wrapping.
    if (offset == 0 || offset >= valid) {
        std::snprintf(destination, destinationSize, "NA");
        return;
    }
    std::size_t n = 0;
    // The text ends at the terminator, at the end of the valid bytes or at the size of the
    // destination, whichever comes first: with 100 valid bytes and offset 90, at most 10
    // characters are read.
    const std::size_t limit = std::min<std::size_t>(valid - offset, destinationSize - 1);
    while (n < limit && descriptor[offset + n] != 0) {
        ++n;
    }
    std::memcpy(destination, descriptor + offset, n);
    destination[n] = 0;
}

// The comparison is case-sensitive. A text shorter than the prefix does not match, since strncmp
// stops at the difference its terminator makes.
bool startsWith(const char* text, std::string_view prefix) {
    return std::strncmp(text, prefix.data(), prefix.size()) == 0;
}

// Looks only at the start of the text. It lets a drive count as NVMe when its bus type says
// otherwise, as it can behind a RAID controller.
bool namesNvme(const char* text) {
    return startsWith(text, "NVMe") || startsWith(text, "Lumeno");
}

// Fills the header that a miniport request starts with. The signature needs eight readable bytes:
// the seven letters of CSMIARY and their terminator fit exactly. length counts the bytes that
// follow the header, not the whole buffer.
void initSrbHeader(SRB_IO_CONTROL& h, const char* signature8, DWORD controlCode, DWORD length) {
    h.HeaderLength = sizeof(SRB_IO_CONTROL);
    std::memcpy(h.Signature, signature8, 8);
    h.Timeout = kCsmiTimeoutSeconds;
    h.ControlCode = controlCode;
    h.ReturnCode = 0;
    h.Length = length;
}

// A short answer counts as failure. The result must be tested before number is used, because the
// cleared value 0 is also a real drive number.
bool getDeviceNumber(HANDLE handle, STORAGE_DEVICE_NUMBER& number) {
    DWORD returned = 0;
    number = {};
    return DeviceIoControl(handle, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number,
                           &returned, nullptr) != 0 &&
           returned >= sizeof number;
}

// The CSMI RAID information; false when the port does not answer it.
bool csmiRaidInfo(HANDLE port, DWORD& sets, DWORD& maxDrives) {
    // One buffer carries the request in and the answer out. The answer counts only if the call
    // succeeded, the whole structure came back and the driver's own return code reports success;
    // otherwise sets and maxDrives stay as they were.
    CSMI_SAS_RAID_INFO_BUFFER b{};
    initSrbHeader(b.IoctlHeader, "CSMIARY", CC_CSMI_SAS_GET_RAID_INFO, sizeof(CSMI_SAS_RAID_INFO));
    DWORD returned = 0;
    if (DeviceIoControl(port, IOCTL_SCSI_MINIPORT, &b, sizeof b, &b, sizeof b, &returned, nullptr) == 0 ||
        returned < sizeof b || b.IoctlHeader.ReturnCode != CSMI_SAS_STATUS_SUCCESS) {
        // The call itself can succeed while the driver refuses the request in ReturnCode, which
        // leaves no Windows error. A general failure is set then, so that the caller's trace line
        // does not show error 0.
        if (GetLastError() == ERROR_SUCCESS) {
            SetLastError(kErrorGenFailure);
        }
        return false;
    }
    sets = b.Information.uNumRaidSets;
    maxDrives = b.Information.uMaxDrivesPerSet;
    return true;
}

// The members of every RAID set of the port into the device's entries.
void addRaidMembers(StorageDevice* device, HANDLE port, DWORD sets) {
    auto b = std::make_unique<CSMI_SAS_RAID_CONFIG_BUFFER>();
    auto& entry0 = device->entries[0].info;
    // Read once here because member entries do not receive a bus type of their own; the NVMe test
    // below uses that of the drive the controller presents.
    const std::uint32_t busType = entry0.busType;
    // Serves as both the count and the index of the next free entry, across all sets. Starting at
    // 0 means that the first member is written into entry 0 itself, next to the device's handles.
    // If no set can be read, the count remains 0.
    entry0.memberCount = 0;
    for (DWORD set = 0; set < sets; ++set) {
        // The previous set's answer is still in the buffer and must not mix with the next request.
        std::memset(b.get(), 0, sizeof *b);
        initSrbHeader(b->IoctlHeader, "CSMIARY", CC_CSMI_SAS_GET_RAID_CONFIG, sizeof(CSMI_SAS_RAID_CONFIG));
        b->Configuration.uRaidSetIndex = set;
        DWORD returned = 0;
        if (DeviceIoControl(port, IOCTL_SCSI_MINIPORT, b.get(), sizeof *b, b.get(), sizeof *b, &returned,
                            nullptr) == 0 ||
            b->IoctlHeader.ReturnCode != CSMI_SAS_STATUS_SUCCESS) {
            DEBUG_ERROR(
                trace(),
                "Ioctl: IOCTL_SCSI_MINIPORT::STORAGE_CC_CSMI_SAS_GET_RAID_CONFIG failed, error code: %lu\n",
                static_cast<unsigned long>(GetLastError()));
            // A set that cannot be read is left out, and the remaining sets are still asked for.
            continue;
        }
        // Only drive entries the driver returned whole are read.
        const std::size_t head = offsetof(CSMI_SAS_RAID_CONFIG_BUFFER, Configuration.Drives);
        // Integer division drops a record that was cut off: if the bytes after the head cover two
        // and a half drive records, whole is 2, and a bDriveCount of 4 still gives only two
        // members. An answer shorter than the head gives 0.
        const std::size_t whole = returned > head ? (returned - head) / sizeof(CSMI_SAS_RAID_DRIVES) : 0;
        const std::size_t count =
            std::min<std::size_t>({b->Configuration.bDriveCount, whole, kCsmiMaxDrivesPerSet});
        for (std::size_t j = 0; j < count; ++j) {
            const auto& d = b->Configuration.Drives[j];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"  // the line's text keeps its "%0.40s" (the 0 flag does nothing)
            // The precision in each text format bounds the read, since these fixed-width fields
            // may have no terminator.
            DEBUG_INFO(trace(),
                       " model=%0.40s FWRevision=%0.8s  serial=%0.40s SAAddress=0x%x SASLun=0x%x  \n",
                       reinterpret_cast<const char*>(d.bModel), reinterpret_cast<const char*>(d.bFirmware),
                       reinterpret_cast<const char*>(d.bSerialNumber),
                       static_cast<unsigned>(d.bSASAddress[0]), static_cast<unsigned>(d.bSASLun[0]));
#pragma GCC diagnostic pop
            // Entries 0 to 30 exist, so filling stops once 31 members are stored. The break leaves
            // only this set; later sets are still queried but add nothing.
            if (entry0.memberCount > kStorageMaxEntries - 1) {
                break;
            }
            auto& e = device->entries[static_cast<int>(entry0.memberCount)].info;
            // Vendor and makersDrive are assigned to members without a test, unlike in
            // describePlainDrive, which compares the texts.
            std::snprintf(e.vendor, sizeof e.vendor, "QUORL");
            copyFixed(e.product, sizeof e.product, d.bModel, sizeof d.bModel);
            copyFixed(e.serialNumber, sizeof e.serialNumber, d.bSerialNumber, sizeof d.bSerialNumber);
            copyFixed(e.firmwareRevision, sizeof e.firmwareRevision, d.bFirmware, sizeof d.bFirmware);
            // The first four bytes of the SAS address are taken in reverse as the SCSI address:
            // bytes 0, 1, 2, 3 give lun 0, target 1, path 2 and port 3.
            e.port = d.bSASAddress[3];
            e.pathId = d.bSASAddress[2];
            e.targetId = d.bSASAddress[1];
            e.lun = d.bSASAddress[0];
            DEBUG_INFO(trace(), " Lun=0x%x TargetID=0x%x  PathId=0x%x SAAddress[3]=0x%x \n",
                       static_cast<unsigned>(e.lun), static_cast<unsigned>(e.targetId),
                       static_cast<unsigned>(e.pathId), static_cast<unsigned>(e.port));
            e.makersDrive = 1;
            e.deviceType =
                (busType == kStorageBusTypeNvme || namesNvme(e.product)) ? kStorageDeviceTypeNvme : 0;
            // Raised only after the entry is complete, as e was chosen with the old value.
            ++entry0.memberCount;
        }
    }
}

// A plain drive: identity from its descriptor, SCSI address from the drive.
void describePlainDrive(StorageDevice* device, const std::uint8_t* descriptor, std::uint32_t valid,
                        const STORAGE_DEVICE_DESCRIPTOR& d) {
    // The caller must have set busType and driveHandle already: the NVMe test reads the first and
    // the address query uses the second.
    auto& e = device->entries[0].info;
    e.memberCount = 1;
    copyDescriptorText(e.vendor, sizeof e.vendor, descriptor, valid, d.VendorIdOffset);
    copyDescriptorText(e.product, sizeof e.product, descriptor, valid, d.ProductIdOffset);
    copyDescriptorText(e.serialNumber, sizeof e.serialNumber, descriptor, valid, d.SerialNumberOffset);
    // One matching text is enough. The mixed-case spelling is accepted in the vendor text only.
    e.makersDrive = (startsWith(e.vendor, "QUORL") || startsWith(e.vendor, "Quorl") ||
                     startsWith(e.product, "QUORL") || startsWith(e.serialNumber, "QUORL"))
                        ? 1
                        : 0;
    // The bus type decides first; the vendor and product texts catch NVMe drives that are
    // presented on another bus.
    e.deviceType = (e.busType == kStorageBusTypeNvme || namesNvme(e.vendor) || namesNvme(e.product))
                       ? kStorageDeviceTypeNvme
                       : 0;
    // If the address query fails, the four address fields keep the zeros from calloc, which look
    // the same as a real address of all zeros.
    SCSI_ADDRESS a{};
    DWORD returned = 0;
    if (DeviceIoControl(device->entries[0].driveHandle, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &a, sizeof a,
                        &returned, nullptr) != 0 &&
        returned >= sizeof a) {
        e.port = a.PortNumber;
        e.pathId = a.PathId;
        e.targetId = a.TargetId;
        e.lun = a.Lun;
    }
}

}  // namespace

// Works in two steps: it walks the present disk interfaces until one reports the wanted drive
// number, then opens the SCSI port given by the caller. index receives the position in that walk,
// not the port number. On success the caller owns the handle; on failure index is -1 and handle is
// null.
HaldenStatus getSCSIDeviceforPhysicalDrive(std::uint32_t driveNumber, std::uint8_t port, std::int32_t* index,
                                           HANDLE* handle) {
    *index = -1;
    *handle = nullptr;
    HaldenStatus status = HALDEN_FAILURE;
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_DISK, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return HALDEN_FAILURE;
    }
    std::int32_t matched = -1;
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA data{};
        // SetupAPI checks cbSize to recognise the structure's version and refuses the call if it
        // is not set.
        data.cbSize = sizeof data;
        if (SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, i, &data) == 0) {
            break;
        }
        DWORD required = 0;
        // This call only asks for the size. It is expected to fail for lack of a buffer, so its
        // result is ignored and required is judged instead.
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
            break;
        }
        auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::calloc(1, required));
        if (detail == nullptr) {
            break;
        }
        // Must be the size of the fixed structure, not of the longer allocation that also holds
        // the path.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr) == 0) {
            std::free(detail);
            break;
        }
        DEBUG_INFO(trace(), "%s\n", detail->DevicePath);
        HANDLE h = CreateFileA(detail->DevicePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        // Freed before the handle is tested, so both ways onward have released the path.
        std::free(detail);
        if (h == INVALID_HANDLE_VALUE) {
            break;
        }
        STORAGE_DEVICE_NUMBER number{};
        const bool ok = getDeviceNumber(h, number);
        // The handle was needed only for the number; it is closed before the comparison can leave
        // the loop.
        CloseHandle(h);
        if (ok && number.DeviceNumber == driveNumber) {
            matched = static_cast<std::int32_t>(i);
            break;
        }
    }
    // Each break above ends up here, so the device set is released once whatever stopped the walk.
    SetupDiDestroyDeviceInfoList(set);
    if (matched >= 0) {
        // The port the drive sits on, so that a RAID controller's answers describe its own drives.
        char name[32];
        // Port 2 gives the device name \\.\Scsi2: with its closing colon.
        std::snprintf(name, sizeof name, "\\\\.\\Scsi%u:", static_cast<unsigned>(port));
        // Windows requires both read and write access on a handle that is to carry
        // IOCTL_SCSI_MINIPORT.
        HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            *index = matched;
            *handle = h;
            status = HALDEN_SUCCESS;
        }
    }
    DEBUG_INFO(trace(), "err=0x%x  scsi index=0x%x  scsi handle=0x%p", static_cast<unsigned>(status),
               static_cast<unsigned>(*index), *handle);
    return status;
}

// Tries the physical drive numbers from 0 upwards and turns each accepted drive into a
// StorageDevice in the list. The list must arrive with a count of 0, and the caller owns the
// devices placed in it. Finding no drive at all is reported as HALDEN_FAILURE.
HaldenStatus getListOfDrivesOS(std::uint32_t busTypeFilter, StorageDeviceList* list) {
    std::vector<std::uint8_t> descriptor;
    try {
        // Allocated once and reused for each drive. The exception is caught here so that callers
        // see a status code.
        descriptor.assign(kDescriptorBufferSize, 0);
    } catch (const std::bad_alloc&) {
        return HALDEN_NO_MEMORY;
    }
    HaldenStatus status = HALDEN_SUCCESS;
    for (std::uint32_t n = 0; list->count < kStorageMaxDevices; ++n) {
        char name[1027];
        std::snprintf(name, sizeof name, "\\\\.\\PhysicalDrive%u", n);
        HANDLE drive = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
        if (drive == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            // Access denied means that this number exists but may not be opened, so the scan moves
            // on. Any other error is taken as the end of the drives, and those found so far are
            // kept.
            if (error == ERROR_ACCESS_DENIED) {
                continue;
            }
            DEBUG_ERROR(trace(), "CreateFile: PhyDevName = %s failed. error code: %lu\n", name,
                        static_cast<unsigned long>(error));
            break;
        }
        STORAGE_DEVICE_NUMBER number{};
        if (!getDeviceNumber(drive, number)) {
            // Traced before CloseHandle, which could change the last error. Until the handle is
            // stored in a device, each path that skips this drive has to close it.
            DEBUG_ERROR(trace(), "Ioctl: IOCTL_STORAGE_GET_DEVICE_NUMBER failed, error code: %lu\n",
                        static_cast<unsigned long>(GetLastError()));
            CloseHandle(drive);
            continue;
        }
        DEBUG_INFO(trace(), "\nDevice number=%d Device Type=%d \n", static_cast<int>(number.DeviceNumber),
                   static_cast<int>(number.DeviceType));
        if (number.DeviceType != FILE_DEVICE_DISK && number.DeviceType != FILE_DEVICE_VIRTUAL_DISK &&
            number.DeviceType != FILE_DEVICE_MASS_STORAGE) {
            CloseHandle(drive);
            continue;
        }
        // Removes the previous drive's bytes, as the new answer may be shorter.
        std::fill(descriptor.begin(), descriptor.end(), 0);
        STORAGE_PROPERTY_QUERY query{};
        query.PropertyId = StorageDeviceProperty;
        query.QueryType = PropertyStandardQuery;
        DWORD returned = 0;
        if (DeviceIoControl(drive, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, descriptor.data(),
                            kDescriptorBufferSize, &returned, nullptr) == 0 ||
            returned < kStorageDeviceDescriptorHeader) {
            DEBUG_ERROR(trace(), "Ioctl: IOCTL_STORAGE_QUERY_PROPERTY failed, error code: %lu\n",
                        static_cast<unsigned long>(GetLastError()));
            CloseHandle(drive);
            continue;
        }
        STORAGE_DEVICE_DESCRIPTOR d{};
        // Only the fixed part is copied into the structure; the texts stay in the byte buffer and
        // are reached through the offsets in d.
        std::memcpy(&d, descriptor.data(), kStorageDeviceDescriptorHeader);
        // Texts are read only within what the driver returned and what the descriptor claims.
        const std::uint32_t valid = std::min<std::uint32_t>(returned, d.Size);
        char vendor[256];
        char product[256];
        char serial[256];
        // With 200 bytes returned and a claimed size of 120, valid is 120 and a text at offset 130
        // becomes NA. These copies serve the trace line; describePlainDrive reads the texts again
        // for the device.
        copyDescriptorText(vendor, sizeof vendor, descriptor.data(), valid, d.VendorIdOffset);
        copyDescriptorText(product, sizeof product, descriptor.data(), valid, d.ProductIdOffset);
        copyDescriptorText(serial, sizeof serial, descriptor.data(), valid, d.SerialNumberOffset);
        DEBUG_INFO(trace(), "RemovableMedia=%d  , vendorid =%s  productid=%s serial number=%s busType=%d \n",
                   static_cast<int>(d.RemovableMedia), vendor, product, serial, static_cast<int>(d.BusType));
        // A filter of 0 accepts all buses. The comparison uses the bus type in the descriptor, so
        // a filter of 17 also drops a drive that shows itself as NVMe only by its name.
        if (busTypeFilter != 0 && busTypeFilter != d.BusType) {
            CloseHandle(drive);
            continue;
        }
        // Later code depends on the zeros: a null port handle means no port, and unused entries
        // have device type 0 and so refuse commands. It has to be malloc-family memory because
        // freeStorageDevice uses free.
        auto* device = static_cast<StorageDevice*>(std::calloc(1, sizeof(StorageDevice)));
        if (device == nullptr) {
            CloseHandle(drive);
            // Devices already in the list stay there, so the caller must free the list after this
            // status too.
            return HALDEN_NO_MEMORY;
        }
        auto& entry0 = device->entries[0];
        entry0.flags = kStorageFlagProtocolPath;
        // From here the device owns the handle, and freeStorageDevice closes it.
        entry0.driveHandle = drive;
        // The drive's own port: a RAID controller on another port must not claim this drive.
        SCSI_ADDRESS address{};
        DWORD addressBytes = 0;
        std::uint8_t port = 0;
        if (DeviceIoControl(drive, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address, sizeof address,
                            &addressBytes, nullptr) != 0 &&
            addressBytes >= sizeof address) {
            port = address.PortNumber;
        }
        std::int32_t scsiIndex = -1;
        HANDLE scsi = nullptr;
        // A failure here does not drop the drive: it is listed without the port flag, and the
        // protocol path remains.
        if (getSCSIDeviceforPhysicalDrive(number.DeviceNumber, port, &scsiIndex, &scsi) == HALDEN_SUCCESS) {
            entry0.scsiPortHandle = scsi;
            entry0.flags |= kStorageFlagScsiPortOpen;
        }
        // Both fields are set before the branch below, because addRaidMembers and
        // describePlainDrive read the bus type from entry 0.
        entry0.info.removableMedia = d.RemovableMedia;
        entry0.info.busType = d.BusType;

        DWORD sets = 0;
        DWORD maxDrives = 0;
        bool raid = false;
        // The null test comes first, so no request is sent without a port. That case is traced as
        // an invalid handle, since GetLastError would belong to some earlier call.
        if (entry0.scsiPortHandle == nullptr || !csmiRaidInfo(entry0.scsiPortHandle, sets, maxDrives)) {
            DEBUG_ERROR(
                trace(),
                "Ioctl: IOCTL_SCSI_MINIPORT::STORAGE_CC_CSMI_SAS_GET_RAID_INFO failed, error code: %lu\n",
                static_cast<unsigned long>(entry0.scsiPortHandle == nullptr ? ERROR_INVALID_HANDLE
                                                                            : GetLastError()));
        } else {
            DEBUG_INFO(trace(), "NumRaidSets=%d  , MaxDrivesPerSet =%d \n", static_cast<int>(sets),
                       static_cast<int>(maxDrives));
            // A controller that answers but reports no sets leaves the drive to be described as a
            // plain one.
            raid = sets != 0;
        }
        if (raid) {
            addRaidMembers(device, entry0.scsiPortHandle, sets);
        } else {
            describePlainDrive(device, descriptor.data(), valid, d);
        }
        // The loop condition keeps count below 256 here, so the slot exists. The list now holds
        // the device.
        list->devices[list->count++] = device;
    }
    DEBUG_INFO(trace(), "status=0x%x dev count=%u ", static_cast<unsigned>(status),
               static_cast<unsigned>(list->count));
    return list->count >= 1 ? HALDEN_SUCCESS : HALDEN_FAILURE;
}

}  // namespace storagelib
