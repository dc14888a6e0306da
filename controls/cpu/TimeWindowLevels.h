#pragma once
// The PL1 time-window level list: the seconds a time-window control offers and their encoding in
// bits 23:17 of a power-limit register's PL1 half. Shared by every time-window control.
//
// TauCalcAlgo 2 and 3 give the direct list 1, 2, ..., PL1TauLevels seconds, written as one 7-bit
// count (the entry index with 2, index + 1 with 3); every other TauCalcAlgo gives the computed list
// (1 + Z/4) x 2^Y x time unit from Y0 = bits 19:16 of the power-unit register upwards, at most 48
// levels, written as Y in 21:17 and Z in 23:22.

#include <cstdint>
#include <optional>
#include <vector>

namespace vorn {

struct TimeWindowLevels {
    bool direct = false;
    std::vector<double> levels;  // seconds
    std::vector<int> z;          // computed list only, one per level
    std::vector<int> y;
    // What making the list sets the configuration's PL1TauMin, PL1TauMax and PL1TauStep to.
    int tauMin = 0;
    int tauMax = 0;
    int tauStep = 0;

    static constexpr std::uint64_t kFieldMask = 0x7Full << 17;  // bits 23:17
    static constexpr int kComputedMax = 48;

    // The list of a TauCalcAlgo. The direct list stops where its count would no longer fit the
    // 7-bit field (128 levels with TauCalcAlgo 2, 127 with 3).
    // `directFor3` false: TauCalcAlgo 3 gives the computed list with (1 + Z) in place of (1 + Z/4)
    // (the platform time window).
    static TimeWindowLevels make(int tauCalcAlgo, int tauLevels, double timeUnit, int y0,
                                 bool directFor3 = true);

    // Bits 23:17 (in place) for entry `index`; nothing for an index outside the list.
    std::optional<std::uint64_t> encode(int tauCalcAlgo, int index) const;
    // The entry that bits 23:17 of `registerValue` hold, or 0 when they match none.
    int decode(int tauCalcAlgo, std::uint64_t registerValue) const;
};

}  // namespace vorn
