#pragma once
// The workload catalogue ("GetWorkLoadData"): which workload components (CPU, memory, integrated
// and discrete graphics) and which of their tests this machine offers, with their columns, level
// ranges, package and core ranges and exclusion lists. Built afresh for every request from the SKU
// file, the platform family's catalogue file and the machine; on a Pellor processor the power-level
// worker measures the levels first, for the client and the server alike.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vorn {

class Clock;

struct CatalogueMachine {
    std::int32_t family = 0;  // platform family
    std::int32_t variant = 0;
    bool smt = false;
    std::int32_t packages = -1;  // -1: the topology has no details
    std::int32_t logicalProcessors = -1;
    // The discrete graphics device count; 0 without a "DG" reader. Null: none.
    std::function<std::int32_t()> dgDevices;
};

struct CatalogueOptions {
    // Where the SKU file, the catalogue files, the power-level worker and its file lie: the
    // executables' folder.
    std::filesystem::path folder;
    std::shared_ptr<Clock> clock;    // null: real time
    bool measurePowerLevels = true;  // false: the Pellor client uses the file as it is
    std::int64_t powerLevelBoundMs = 30'000;
    // The server SKU's catalogue with the graphics workload its command line starts ("-gt"): the
    // page's catalogue has none, but a start from the command line is checked against this one.
    bool serverGraphics = false;
};

// The catalogue file of a platform family.
const char* catalogueFileName(std::int32_t family);

// The reply text. Throws std::runtime_error with the reason when the SKU file, the catalogue file
// or the topology cannot serve, or the text cannot be written.
std::string buildWorkloadCatalogue(const CatalogueMachine& machine, const CatalogueOptions& options);

// Runs `plr_stress s` from the folder and waits for it, at most `boundMs` after a first second;
// one that takes longer is ended. 0 once it has ended, 1 when it cannot start.
std::int32_t getPowerLevelsWin(const std::filesystem::path& folder, Clock& clock, std::int64_t boundMs);

}  // namespace vorn
