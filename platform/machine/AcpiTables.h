#pragma once
// The ACPI tables of a machine profile ("acpi" section), as bytes with valid headers and
// checksums, and where they lie in physical memory.
//
// FACP: "pm_timer_port" (PM_TMR_BLK at 76; 0 leaves only X_PM_TMR_BLK), "x_pm_timer_port"
// (X_PM_TMR_BLK address at 212), "pm_timer_32bit" (TMR_VAL_EXT flag), "firmware_ctrl" (FACS
// address at 36 and 132). FACS: "address". MCFG: "entries" [{"base", "segment", "start_bus",
// "end_bus"}]. SDEV: "entries" [{"type", "flags", "device": "bus:dev.fn"}]. Any table may give
// "address"; the others are placed one after the other in the firmware area.

#include "platform/machine/MachineProfile.h"

#include <cstdint>
#include <map>
#include <vector>

namespace vorn::platform {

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
