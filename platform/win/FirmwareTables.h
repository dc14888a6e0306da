#pragma once
// System firmware tables from the machine profile, the same bytes the simulated machine holds
// (platform/machine/AcpiTables.h). Provider 'ACPI' only; a table id is its 4-character signature
// with the first character in the lowest byte ("MCFG" -> 0x4746434D).

#include "platform/win/WinTypes.h"

namespace vorn::win {

inline constexpr DWORD ACPI_PROVIDER = 0x41435049;  // 'ACPI'
inline constexpr DWORD ERROR_NOT_FOUND = 1168;

// The table's size. Absent table: 0 with ERROR_NOT_FOUND; buffer missing or smaller than the
// table: the size with ERROR_INSUFFICIENT_BUFFER and nothing copied; other providers: 0 with
// ERROR_INVALID_PARAMETER.
UINT GetSystemFirmwareTable(DWORD provider, DWORD tableId, PVOID buffer, DWORD size);
// The ids of the provider's tables, 4 bytes each, with the same size protocol.
UINT EnumSystemFirmwareTables(DWORD provider, PVOID buffer, DWORD size);

}  // namespace vorn::win
