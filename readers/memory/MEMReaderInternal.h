#pragma once
// What the memory reader's source files share: the objects of one package and the reading of
// request positions.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "hardware/CPU.h"
#include "readers/memory/MEM.h"
#include "readers/memory/MEMControllerInfo.h"
#include "readers/memory/MEMReader.h"
#include "readers/memory/MEMStatistics.h"
#include "sdk/numbers/Numbers.h"

namespace vorn::api {

// What the reader builds for one package; freed with the reader.
struct MEMReader::Package {
    std::unique_ptr<CPU> cpu;
    std::unique_ptr<MEMControllerInfo> controllerInfo;
    std::unique_ptr<MEM> memModel;
    std::unique_ptr<MEMStatistics> stats;
    MEMExtSamples samples;
};

// One existing DIMM slot of a package.
struct MEMReader::SlotRef {
    std::size_t package = 0;
    MemoryChannelRecord* channel = nullptr;
    DimmSlotRecord* slot = nullptr;
};

namespace memreader {

// A request value read as an index: a JSON number that is a whole number in 32-bit range (1.5 is
// none, rather than 1).
inline std::optional<std::int64_t> readIndex(const nlohmann::json& request, const char* key) {
    const auto it = request.find(key);
    if (it == request.end()) return std::nullopt;
    return numbers::wholeJson(*it, INT32_MIN, INT32_MAX);
}

inline bool inRange(const std::optional<std::int64_t>& index, std::int64_t count) {
    return index && *index >= 0 && *index < count;
}

}  // namespace memreader
}  // namespace vorn::api
