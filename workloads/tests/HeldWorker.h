#pragma once
// For the stops of a worker the kernel holds: which started worker to hold, and the stop's answer
// at its bound.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/FrozenProcess.h"
#include "workloads/WorkloadResults.h"

namespace vorn::test {

// The pids of the test worker's "start" lines, the one whose argument at `place` is `value` last.
inline std::vector<int> pidsHeldOneLast(const std::vector<nlohmann::json>& lines, std::size_t place,
                                        const std::string& value) {
    std::vector<int> pids;
    for (const auto& line : lines) {
        if (line.at("event") != "start") continue;
        const bool held = line.at("argv").at(place) == value;
        pids.insert(held ? pids.end() : pids.begin(), line.at("pid").get<int>());
    }
    return pids;
}

// Holds the worker `pid` (frozen) and runs `stop`: it answers kWorkersNotEnded at its bound, far
// sooner than the ten seconds a kill may wait (a wide margin for a loaded machine). The hold, for
// the thaw; null where no freezer can hold it (the stop has then ended the workers, and the caller
// skips).
inline std::unique_ptr<FrozenProcess> stopWithWorkerHeld(int pid, const std::function<std::int32_t()>& stop) {
    auto frozen = std::make_unique<FrozenProcess>(pid);
    if (!frozen->frozen()) {
        stop();
        return nullptr;
    }
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(stop(), kWorkersNotEnded);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(8))
        << "the bound, not the kill's";
    return frozen;
}

}  // namespace vorn::test
