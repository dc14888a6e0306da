#include "platform/win/FirmwareTables.h"

#include "platform/machine/AcpiTables.h"
#include "platform/machine/MachineProfile.h"

#include <cstring>
#include <vector>

namespace vorn::win {

namespace {

using vorn::platform::MachineProfile;

// The tables as the simulated machine builds them (their bytes do not depend on where they lie).
std::vector<vorn::platform::AcpiTable> tables()
{
    try {
        return vorn::platform::buildAcpiTables(MachineProfile::current(), 0).tables;
    } catch (const std::exception&) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return {};
    }
}

UINT deliver(const std::vector<std::uint8_t>& bytes, PVOID buffer, DWORD size)
{
    const auto needed = static_cast<UINT>(bytes.size());
    if (buffer == nullptr || size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return needed;
    }
    std::memcpy(buffer, bytes.data(), bytes.size());
    SetLastError(ERROR_SUCCESS);
    return needed;
}

}  // namespace

UINT GetSystemFirmwareTable(DWORD provider, DWORD tableId, PVOID buffer, DWORD size)
{
    if (provider != ACPI_PROVIDER) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    for (const auto& t : tables()) {
        if (t.id == tableId) {
            return deliver(t.bytes, buffer, size);
        }
    }
    SetLastError(ERROR_NOT_FOUND);
    return 0;
}

UINT EnumSystemFirmwareTables(DWORD provider, PVOID buffer, DWORD size)
{
    if (provider != ACPI_PROVIDER) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::vector<std::uint8_t> ids;
    for (const auto& t : tables()) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&t.id);
        ids.insert(ids.end(), p, p + 4);
    }
    return deliver(ids, buffer, size);
}

}  // namespace vorn::win
