#pragma once
// The ACPI tables of a machine profile as the firmware holds them (header, checksum and body),
// built once here for the firmware-table service and the simulated hardware alike.
//
// "acpi" members understood: "FACP" {"pm_timer_port", "firmware_ctrl", optional "pm_timer_width"
// 24 or 32}; "MCFG" {"entries": [{"base", "segment", "start_bus", "end_bus"}]}; "FACS" {"address"}
// (64 bytes in memory, not a firmware-table entry); "SDEV" {"entries": [{"type", "flags",
// "device": "bus:device.function"}]}; any other table: optional "revision" and "bytes" (hex text
// of the body after the 36-byte header).

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/machine/MachineProfile.h"

namespace vorn::platform {

// The table's bytes; empty when the profile has no such table. Throws ProfileError for contents
// that do not describe a table.
std::vector<std::uint8_t> acpiTableBytes(const MachineProfile& profile, std::string_view signature);
std::vector<std::uint8_t> buildAcpiTable(std::string_view signature, const nlohmann::json& contents);

// The 4-character signature as the firmware-table service numbers it: first character lowest.
std::uint32_t acpiTableId(std::string_view signature);

}  // namespace vorn::platform
