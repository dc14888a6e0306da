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

// A request value read as an integer: a JSON number that is a whole number in 32-bit range.
inline std::optional<std::int64_t> readIndex(const nlohmann::json& request, const char* key) {
    const auto it = request.find(key);
    if (it == request.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (it->is_number_float()) {
        const double v = it->get<double>();
        if (!(v >= -2147483648.0 && v <= 2147483647.0)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

inline bool inRange(const std::optional<std::int64_t>& index, std::int64_t count) {
    return index && *index >= 0 && *index < count;
}

}  // namespace memreader
}  // namespace vorn::api
