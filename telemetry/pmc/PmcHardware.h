#pragma once
// The register access of the PMC library: the hardware access library in production; a test may
// bind its own registers instead.

#include <cstdint>

struct PmcHardware {
    std::uint32_t (*initialize)();
    // 4 bytes of PCI configuration space (bdf as the hardware access library packs it).
    std::uint32_t (*pciRead32)(std::uint32_t bdf, std::uint32_t offset, std::uint32_t* value);
    std::uint32_t (*mmioRead32)(std::uint64_t base, std::uint32_t offset, std::uint32_t* value);
    std::uint32_t (*mmioWrite32)(std::uint64_t base, std::uint32_t offset, std::uint32_t value);
};

// Binds `hardware` for the process (null: the hardware access library again); the caller keeps it
// alive while bound.
void PmcBindHardware(const PmcHardware* hardware);

// The PWRM base the last InitPmcLib found (0 before it ran).
std::uint64_t PmcPwrmBase();
