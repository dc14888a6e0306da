/*
 * Builds the selectable time windows and translates between a list index and the register field.
 * The algorithm number given to make must also be given to encode and decode, because it decides
 * how the direct count maps to an index. Computed entries carry their Y and Z alongside the
 * seconds, and the three vectors must stay the same length.
 */
#include "controls/cpu/TimeWindowLevels.h"

#include <algorithm>
#include <cmath>

namespace vorn {

TimeWindowLevels TimeWindowLevels::make(int tauCalcAlgo, int tauLevels, double timeUnit, int y0,
                                        bool directFor3) {
    TimeWindowLevels list;
    if (tauCalcAlgo == 2 || (tauCalcAlgo == 3 && directFor3)) {
        list.direct = true;
        list.tauStep = 1;
        list.tauMin = 1;
        list.tauMax = tauLevels;
        const int fits = tauCalcAlgo == 2 ? 128 : 127;
        const int count = std::clamp(tauLevels, 0, fits);
        for (int i = 0; i < count; ++i) list.levels.push_back(i * 1 + 1);
        return list;
    }
    const int count = std::clamp(tauLevels, 0, kComputedMax);
    list.tauMax = count;
    for (int y = y0; static_cast<int>(list.levels.size()) < count; ++y) {
        for (int z = 0; z < 4 && static_cast<int>(list.levels.size()) < count; ++z) {
            // With algorithm 3, Y0 10 and a unit of 1/1024 s, the list runs 1, 2, 3, 4, 2, 4, 6,
            // 8, so seconds can repeat and are not sorted.
            const double multiplier = tauCalcAlgo == 3 ? 1.0 + z : 1.0 + z / 4.0;
            list.levels.push_back(multiplier * std::ldexp(1.0, y) * timeUnit);
            list.z.push_back(z);
            list.y.push_back(y);
        }
    }
    return list;
}

std::optional<std::uint64_t> TimeWindowLevels::encode(int tauCalcAlgo, int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= levels.size()) return std::nullopt;
    if (direct) {
        // Index 9 means 10 seconds and is stored as 9 with algorithm 2 but as 10 with algorithm 3.
        const auto count = static_cast<std::uint64_t>(tauCalcAlgo == 3 ? index + 1 : index);
        return (count << 17) & kFieldMask;
    }
    const auto i = static_cast<std::size_t>(index);
    // Z 1 and Y 10 give 0x400000 and 0x140000, together 0x540000.
    return ((static_cast<std::uint64_t>(z[i] & 0x3) << 22) | (static_cast<std::uint64_t>(y[i] & 0x1F) << 17));
}

int TimeWindowLevels::decode(int tauCalcAlgo, std::uint64_t registerValue) const {
    if (direct) {
        const int count = static_cast<int>((registerValue >> 17) & 0x7F);
        const int index = tauCalcAlgo == 3 ? count - 1 : count;
        // With algorithm 3 a stored count of 0 gives index -1, which falls back to entry 0.
        return index >= 0 && static_cast<std::size_t>(index) < levels.size() ? index : 0;
    }
    const int y = static_cast<int>((registerValue >> 17) & 0x1F);
    const int z = static_cast<int>((registerValue >> 22) & 0x3);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        // Matching on Y and Z instead of seconds tells entries of equal length apart.
        if (this->y[i] == y && this->z[i] == z) return static_cast<int>(i);
    }
    return 0;
}

}  // namespace vorn
