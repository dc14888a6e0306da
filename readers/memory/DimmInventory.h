#pragma once
// The DIMM inventory of every package, from the management tool's memory-chip query: device
// locator, capacity, speed, manufacturer and part number of each DIMM. The n-th data line of every
// property belongs to the n-th DIMM in package order (all DIMMs of package 0 first, each package's
// DIMMs in locator order).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

struct DimmInfo {
    std::int32_t index = 0;
    std::uint64_t capacityGiB = 0;
    std::int32_t speed = 0;
    std::string locator;
    std::string manufacturer;
    std::string partNumber;
};

struct PackageDimmList {
    std::int32_t package = 0;
    std::vector<DimmInfo> dimms;
};

// The tool's output lines for one property (header first), or nothing when the tool failed.
using MemoryChipQuery = std::function<std::optional<std::vector<std::string>>(std::string_view property)>;
// The platform's memory-chip query.
MemoryChipQuery platformMemoryChipQuery();

// Whole lines of the tool's text output: CR LF pairs read as line ends, as a text-mode pipe reads them.
std::vector<std::string> textModeLines(const std::vector<std::string>& raw);

// Reads the inventory of `packageCount` packages. A line that names "CPU" + k only counts for k
// when no digit follows; a field that does not parse counts as 0.
std::vector<PackageDimmList> ReadDimmInventory(std::int32_t packageCount, const MemoryChipQuery& query);

}  // namespace vorn
