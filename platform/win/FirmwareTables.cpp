/*
 * Answers firmware table queries from the current machine profile. Both entry points first check
 * the provider through acpiMachine, then work from the same filtered list of signatures, so a
 * listed id can also be fetched. Their results leave through deliver, which applies one size
 * protocol to both.
 */
#include "platform/win/FirmwareTables.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/machine/AcpiTables.h"

namespace vorn::win {

namespace {

using vorn::platform::MachineProfile;

// The machine whose tables a call about `provider` reads; null, with the error set, for another
// provider or when no machine is loaded.
const MachineProfile* acpiMachine(DWORD provider) {
    if (provider != ACPI_PROVIDER) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        // current() throws when it has no machine to give; callers of this function see that as
        // null.
        return &MachineProfile::current();
    } catch (const std::exception&) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
}

// Leaves FACS out, so it is neither enumerated nor found by id.
std::vector<std::string> servedTables(const MachineProfile& m) {
    std::vector<std::string> out;
    for (const auto& s : m.acpiTables()) {
        if (s != "FACS") {
            out.push_back(s);
        }
    }
    return out;
}

// Supports the usual two calls: the first with size 0 returns the length needed, the second passes
// a buffer that large.
UINT deliver(const std::vector<std::uint8_t>& bytes, PVOID buffer, DWORD size) {
    const auto needed = static_cast<UINT>(bytes.size());
    if (buffer == nullptr || size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return needed;
    }
    std::memcpy(buffer, bytes.data(), bytes.size());
    // The return value is the same for a full copy and a short buffer, so the last error must tell
    // them apart.
    SetLastError(ERROR_SUCCESS);
    return needed;
}

}  // namespace

UINT GetSystemFirmwareTable(DWORD provider, DWORD tableId, PVOID buffer, DWORD size) {
    const auto* m = acpiMachine(provider);
    if (m == nullptr) {
        return 0;
    }
    for (const auto& s : servedTables(*m)) {
        if (vorn::platform::acpiTableId(s) == tableId) {
            return deliver(vorn::platform::acpiTableBytes(*m, s), buffer, size);
        }
    }
    SetLastError(ERROR_NOT_FOUND);
    return 0;
}

UINT EnumSystemFirmwareTables(DWORD provider, PVOID buffer, DWORD size) {
    const auto* m = acpiMachine(provider);
    if (m == nullptr) {
        return 0;
    }
    std::vector<std::uint8_t> ids;
    for (const auto& s : servedTables(*m)) {
        DWORD id = vorn::platform::acpiTableId(s);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&id);
        // Each id adds its four bytes as they lie in memory, so three tables need a 12-byte
        // buffer.
        ids.insert(ids.end(), p, p + 4);
    }
    return deliver(ids, buffer, size);
}

}  // namespace vorn::win
