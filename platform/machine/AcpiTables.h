#pragma once
// The ACPI tables of a machine profile ("acpi" section): the bytes of one table as the firmware
// holds them (header, checksum and body) for the firmware-table service, and the layout of all
// tables in physical memory for the simulated hardware.
//
// "acpi" members understood: "FACP" {"pm_timer_port", "x_pm_timer_port", "pm_timer_32bit",
// optional "pm_timer_width" 24 or 32, "firmware_ctrl"}; "MCFG" {"entries": [{"base", "segment",
// "start_bus", "end_bus"}]}; "FACS" {"address"} (64 bytes in memory); "SDEV" {"entries":
// [{"type", "flags", "device": "bus:device.function"}]}; any other table: optional "revision" and
// "bytes" (hex text of the body after the 36-byte header). Any table may give "address"; the
// others are placed one after the other in the firmware area.

#include "platform/machine/MachineProfile.h"

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

namespace vorn::platform {

// ---- One table's bytes (AcpiTableBytes.cpp) ----

// The table's bytes; empty when the profile has no such table. Throws ProfileError for contents
// that do not describe a table.
std::vector<std::uint8_t> acpiTableBytes(const MachineProfile& profile, std::string_view signature);
std::vector<std::uint8_t> buildAcpiTable(std::string_view signature, const nlohmann::json& contents);

// The 4-character signature as the firmware-table service numbers it: first character lowest.
std::uint32_t acpiTableId(std::string_view signature);

// ---- The tables in physical memory (AcpiTables.cpp) ----

struct AcpiTable {
    std::uint32_t id = 0;              // signature as little-endian u32
    std::uint64_t address = 0;         // physical address
    std::vector<std::uint8_t> bytes;
};

struct EcamWindow {
    std::uint64_t base = 0;
    unsigned segment = 0, startBus = 0, endBus = 0;
};

struct AcpiLayout {
    std::vector<AcpiTable> tables;     // in profile order
    std::vector<EcamWindow> ecam;      // from MCFG
    std::uint16_t pmTimerPort = 0;     // 0: none
    bool pmTimer32 = false;
};

AcpiLayout buildAcpiTables(const MachineProfile& profile, std::uint64_t firmwareArea);

std::uint32_t acpiSignature(const char* four);

}  // namespace vorn::platform
