// The simulated storage stack through the Windows names: SetupAPI enumeration, CreateFile and
// DeviceIoControl.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/deviceio/DeviceIo.h"
#include "platform/devices/SetupApi.h"
#include "platform/devices/SimulatedStorage.h"
#include "platform/machine/MachineProfile.h"
#include "platform/win/Handles.h"
#include "platform/win/StorageIoctl.h"

namespace {

using namespace vorn::win;
using vorn::platform::devices::DrivesError;
using vorn::platform::devices::parseSimulatedDrives;
using vorn::platform::devices::setSimulatedDrives;

// Checks the simulated stack from the caller's side: it opens paths, sends controls and compares
// each result with the expected error code. The fixture installs the drives of the pellor-s
// profile before each of its tests, so the expected disk count, numbers and ports depend on that
// profile. The stack is one shared instance, and a drive set installed by a test outlives it until
// replaced. The last test works without the fixture because it parses sections and installs none.
nlohmann::json profileDrives() {
    return vorn::platform::MachineProfile::load("pellor-s").raw().at("drives");
}

// The caller owns the handle and closes it. Failure is INVALID_HANDLE_VALUE, not null, so a plain
// null test would miss it.
HANDLE open(const std::string& path, DWORD access = GENERIC_READ) {
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

// Returns the paths in enumeration order, which DiskInterfacesOpenTheirDrives relies on. The
// checks are EXPECT because gtest's ASSERT macros return without a value and so need a void
// function.
std::vector<std::string> diskInterfaces() {
    std::vector<std::string> paths;
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_DISK, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    // No count is known up front: the loop ends at the first index refused, and the error must
    // then say the list ran out.
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, i, &data)) {
            EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
            break;
        }
        DWORD required = 0;
        // The call without a buffer is meant to fail; it is how the needed size gets into
        // required.
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        std::vector<char> buffer(required);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
        // cbSize is the size of the fixed structure, not of the buffer; the path runs on past the
        // structure into the rest of the allocation.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        // One byte too few must still be refused, which shows that required is the exact minimum
        // once the next call succeeds.
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required - 1, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr));
        paths.emplace_back(detail->DevicePath);
    }
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    return paths;
}

class SimulatedStorageTest : public ::testing::Test {
  protected:
    // Reloading here also undoes changes such as the access_denied drive that DeviceNames leaves
    // installed.
    void SetUp() override { setSimulatedDrives(profileDrives()); }
};

TEST_F(SimulatedStorageTest, DiskInterfacesOpenTheirDrives) {
    const auto paths = diskInterfaces();
    ASSERT_EQ(paths.size(), 3u);
    for (DWORD i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        HANDLE h = open(paths[i]);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        STORAGE_DEVICE_NUMBER n{};
        DWORD returned = 0;
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &n, sizeof n, &returned,
                                    nullptr));
        EXPECT_EQ(returned, sizeof n);
        // Ties enumeration order to drive numbers: the first path must open drive 0, the second
        // drive 1, the third drive 2.
        EXPECT_EQ(n.DeviceNumber, i);
        EXPECT_EQ(n.DeviceType, FILE_DEVICE_DISK);
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST_F(SimulatedStorageTest, DeviceNames) {
    // With three drives, number 3 is the first one missing. The lower-case entry shows that case
    // does not matter, and a suffix that is no number counts as not found.
    const struct {
        const char* path;
        DWORD error;  // 0: opens
    } cases[] = {
        {"\\\\.\\PhysicalDrive0", 0},
        {"\\\\.\\physicaldrive2", 0},
        {"\\\\.\\PhysicalDrive3", ERROR_FILE_NOT_FOUND},
        {"\\\\.\\PhysicalDriveX", ERROR_FILE_NOT_FOUND},
        {"\\\\.\\Scsi0:", 0},
        {"\\\\.\\Scsi1:", 0},
        {"\\\\.\\Scsi7:", ERROR_FILE_NOT_FOUND},
        {"\\\\?\\storage#disk#quorl_sim_drive_9#x", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        HANDLE h = open(c.path, GENERIC_READ | GENERIC_WRITE);
        if (c.error == 0) {
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            CloseHandle(h);
        } else {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    auto drives = profileDrives();
    // Index 1 of the list is also drive number 1 in this profile. A denied drive still exists, so
    // opening it must report access denied, not file not found.
    drives["disks"][1]["access_denied"] = true;
    setSimulatedDrives(drives);
    EXPECT_EQ(open("\\\\.\\PhysicalDrive1"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(SimulatedStorageTest, RequestsTheDrivesDoNotServe) {
    HANDLE disk = open("\\\\.\\PhysicalDrive1");
    HANDLE port = open("\\\\.\\Scsi2:");
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    std::vector<std::uint8_t> out(64);
    // Starts at a nonzero value so that the later check for 0 proves the failed call reset it.
    DWORD returned = 99;
    EXPECT_FALSE(DeviceIoControl(disk, 0x00070000, nullptr, 0, out.data(), 64, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(returned, 0u);
    // A descriptor into a small buffer comes back cut to it; below its 8-byte head it is refused.
    STORAGE_PROPERTY_QUERY query{StorageDeviceProperty, PropertyStandardQuery, {}};
    EXPECT_TRUE(DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, out.data(), 40,
                                &returned, nullptr));
    EXPECT_EQ(returned, 40u);
    EXPECT_FALSE(DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, out.data(), 4,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // A SATA drive has no NVMe protocol data; a port without the maker's controller no CSMI.
    STORAGE_PROTOCOL_QUERY_HEAD protocol{
        StorageAdapterProtocolSpecificProperty,
        PropertyStandardQuery,
        {ProtocolTypeNvme, NVMeDataTypeIdentify, 1, 0, 40, 4096, 0, 0, 0, 0}};
    // Large enough for a full answer, 8 + 40 + 4096 = 4144 bytes, so the refusal cannot come from
    // lack of space.
    std::vector<std::uint8_t> big(8192);
    EXPECT_FALSE(DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, &protocol, sizeof protocol, big.data(),
                                 static_cast<DWORD>(big.size()), &returned, nullptr));
    CSMI_SAS_RAID_INFO_BUFFER info{};
    info.IoctlHeader.HeaderLength = sizeof(SRB_IO_CONTROL);
    // Seven letters plus the terminating null make the 8 bytes copied.
    std::memcpy(info.IoctlHeader.Signature, "CSMIARY", 8);
    info.IoctlHeader.ControlCode = CC_CSMI_SAS_GET_RAID_INFO;
    // The same structure serves as input and output.
    EXPECT_FALSE(DeviceIoControl(port, IOCTL_SCSI_MINIPORT, &info, sizeof info, &info, sizeof info, &returned,
                                 nullptr));
    CloseHandle(disk);
    CloseHandle(port);
}

TEST_F(SimulatedStorageTest, SetupApiRefusesWhatItDoesNotServe) {
    EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(SetupDiGetClassDevsA(&GUID_DEVINTERFACE_DISK, nullptr, nullptr, DIGCF_PRESENT),
              INVALID_HANDLE_VALUE);
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_DISK, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = 3;
    // The set and index 0 are valid, so the wrong cbSize alone must cause the refusal.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // The handle is dead after the first destroy, and a second one must report that.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(SimulatedDrivesSection, MalformedSectionsAreRefused) {
    const char* cases[] = {
        R"([1, 2])",
        R"({"disks": [{"number": 0}, {"number": 0}]})",
        R"({"disks": [{"number": "zero"}]})",
        R"({"disks": [{"address": {"port": 300}}]})",
        R"({"disks": [{"vendor": 5}]})",
        R"({"disks": [{"nvme": 1}]})",
        R"({"scsi_ports": [{"port": 0, "csmi": true, "raid_sets": [{"not": "a list"}]}]})",
    };
    // Each text is valid JSON, so the throw must come from the section's content: a repeated drive
    // number, say, or port 300, which does not fit the 8-bit field. Another exception type would
    // fail the test.
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parseSimulatedDrives(nlohmann::json::parse(text)), DrivesError);
    }
    // In these braces a list of string-and-value pairs becomes an object and other lists become
    // arrays, giving one port with one empty RAID set.
    nlohmann::json tooMany = {{"scsi_ports", {{{"port", 0}, {"raid_sets", {nlohmann::json::array()}}}}}};
    for (int i = 0; i < 32; ++i) {
        // Every member is acceptable in form, leaving the count of 32 as the reason for refusal.
        tooMany["scsi_ports"][0]["raid_sets"][0].push_back({{"model", "m"}});
    }
    EXPECT_THROW(parseSimulatedDrives(tooMany), DrivesError);
    // Null means no drives and is not an error, unlike the array in the first case.
    EXPECT_TRUE(parseSimulatedDrives(nullptr).disks.empty());
    EXPECT_EQ(parseSimulatedDrives(profileDrives()).disks.size(), 3u);
}

}  // namespace
