#pragma once
// Where the ACPI tables of a machine profile lie in the simulated machine's physical memory, and
// what the machine takes from them (the ECAM windows of MCFG, the PM timer of FACP). The table
// bytes come from AcpiTables.h, the one builder for the firmware-table service and the machine.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/machine/MachineProfile.h"

namespace vorn::platform {

struct PlacedAcpiTable {
    std::string signature;
    std::uint32_t id = 0;            // as the firmware-table service numbers it
    std::uint64_t address = 0;       // physical address
    bool firmwareTableEntry = true;  // FACS lives in memory only
    std::vector<std::uint8_t> bytes;
};

struct EcamWindow {
    std::uint64_t base = 0;
    unsigned segment = 0, startBus = 0, endBus = 0;
};

struct AcpiLayout {
    std::vector<PlacedAcpiTable> tables;  // in profile order
    std::vector<EcamWindow> ecam;         // from MCFG
    std::uint16_t pmTimerPort = 0;        // 0: none
    bool pmTimer32 = true;
};

// Tables with an "address" member (FACS always has one) lie there; the others follow one another
// from firmwareArea on.
AcpiLayout buildAcpiLayout(const MachineProfile& profile, std::uint64_t firmwareArea);

}  // namespace vorn::platform
