// The units of the four big-core builds, byte by byte and without running them, from the builds'
// own calibration table: block starts, exit jumps and filler, body lengths, countdowns, D words.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "workers/kview/KView.h"

// A namespace of its own: this file shares a unity build with the other layout test.
namespace core_layout {
namespace {

using nlohmann::json;

// Parsed once, on first use. Being a function-local static, it is ready when everyUnit() asks for
// it during case generation, whatever the initialization order. An absent or malformed file makes
// the parser throw.
const json& calibrations() {
    static const json c = json::parse(std::ifstream(VORN_BIGCORE_CALIBRATIONS));
    return c;
}

// This test's own symbols: it links every build's units, and runs without PIE.
const std::uint8_t* address(const std::string& symbol) {
    // Without PIE the addresses in the symbol table are the run-time addresses, so no load base is
    // added below.
    static const auto table = vorn::kinspect::symbolTable("/proc/self/exe");
    const auto it = table.find(symbol);
    if (it == table.end()) throw std::runtime_error("no symbol " + symbol);
    return reinterpret_cast<const std::uint8_t*>(it->second);
}

// Copied with memcpy because the D word sits at the odd offset 0x9E81, where a direct 64-bit read
// would be misaligned.
std::uint64_t word(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Signed, and relative to the end of the jump instruction, so callers add the instruction's length
// before the displacement.
std::int32_t rel32(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

bool allZero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

struct UnitCase {
    std::string build;
    int unit;
};

void PrintTo(const UnitCase& c, std::ostream* os) {
    *os << c.build << " unit " << c.unit;
}

std::vector<UnitCase> everyUnit() {
    std::vector<UnitCase> cases;
    for (const auto& [build, row] : calibrations()["builds"].items()) {
        // Units 13 to 15 are tested for every build, even where its table does not name them. The
        // set drops units that several levels share.
        std::set<int> units = {13, 14, 15};
        for (const auto& [level, pair] : row["table"].items()) units.insert(pair.begin(), pair.end());
        for (int u : units) cases.push_back({build, u});
    }
    return cases;
}

class CoreUnitLayout : public ::testing::TestWithParam<UnitCase> {};

// Slot lengths of the two first-family streams.
const std::vector<int> kMsubSlots = {9, 9, 9, 9, 10, 3, 2, 9, 9, 6, 6, 6, 3, 2};
// Both lists add up to 92 bytes, which with 36 bytes of filler makes a 128-byte block.
const std::vector<int> kMaddSlots = {9, 9, 6, 6, 6, 3, 2, 9, 9, 9, 9, 10, 3, 2};

TEST_P(CoreUnitLayout, BlocksLengthsAndDistance) {
    const auto& c = GetParam();
    // The symbol prefix is the build name up to its first underscore.
    const std::string symbol = c.build.substr(0, c.build.find('_')) + "Unit" + std::to_string(c.unit);
    const std::uint8_t* body = address(symbol + "_body");
    const std::uint8_t* end = address(symbol + "_end");
    const std::uint8_t* data = address(symbol + "_data");
    const json& unit = calibrations()["units"][std::to_string(c.unit)];
    const std::string kind = unit["unit"];
    const std::uint8_t* closing = nullptr;  // the loop's jmp r15
    if (kind == "stream") {
        const bool msub = unit["stream"] == "msub";
        // Null, or a pair of block index and slot index. Lookup with [] on a const json requires
        // the key to exist, so a unit without an exit needs an explicit null entry.
        const json& exit = calibrations()["builds"][c.build]["exits"][std::to_string(c.unit)];
        const bool lastBlockExit = !exit.is_null() && exit[0] == 53;
        // 53 full blocks are 6784 bytes; the last has 87 bytes plus the 3-byte jmp r15, giving
        // 6874. A short exit jump in it adds 2.
        EXPECT_EQ(end - body, lastBlockExit ? 6876 : 6874);
        EXPECT_EQ(word(data + 0x9E81), msub ? 0x10100Du : 0x103DE9u);
        closing = end - 3;
        const auto& slots = msub ? kMsubSlots : kMaddSlots;
        for (int k = 0; k < 53; ++k) {
            SCOPED_TRACE("block " + std::to_string(k));
            const std::uint8_t* block = body + 128 * k;
            const bool exitHere = !exit.is_null() && exit[0] == k;
            int at = 0;
            if (exitHere) {
                const int i = exit[1];
                // The exit jump stands before slot i, so its offset is the sum of the slots ahead
                // of it: i = 5 in the msub stream gives 4 * 9 + 10 = 46.
                at = std::accumulate(slots.begin(), slots.begin() + i, 0);
                ASSERT_EQ(block[at], 0xE9);
                EXPECT_EQ(block + at + 5 + rel32(block + at + 1), closing);
            }
            EXPECT_EQ(block[exitHere && at == 0 ? 5 : 0], 0xC4);  // the first multiply-add
            // The 5-byte exit jump is paid for out of the filler, 36 - 5 = 31, so the next block
            // still starts on its 128-byte step.
            const int filler = exitHere ? 31 : 36;
            EXPECT_TRUE(allZero(block + 128 - filler, static_cast<std::size_t>(filler)));
            EXPECT_NE(block[128 - filler - 1], 0);  // the block-ending jump's displacement
        }
        if (lastBlockExit) {
            const int at = 128 * 53 + std::accumulate(slots.begin(), slots.begin() + exit[1].get<int>(), 0);
            // The closing jump is near enough here for the 2-byte short form with a signed 8-bit
            // displacement.
            ASSERT_EQ(body[at], 0xEB);
            EXPECT_EQ(body + at + 2 + static_cast<std::int8_t>(body[at + 1]), closing);
        }
    } else if (kind == "bigcore13" || kind == "bigcore14") {
        // 45 * 128 + 0x53 + 3 bytes of jmp r15 = 5846.
        EXPECT_EQ(end - body, 5846);
        EXPECT_EQ(word(data + 0x9E81), kind == "bigcore13" ? 0x101013u : 0x103DEBu);
        closing = body + 45 * 128 + 0x53;
        for (int k = 0; k < 45; ++k) EXPECT_TRUE(allZero(body + 128 * k + 0x58, 40)) << k;
    } else if (kind == "bigcore15") {
        EXPECT_EQ(end - body, 8154);
        EXPECT_EQ(word(data + 0x9E81), 0x101015u);
        closing = body + 63 * 128 + 0x57;
        for (int k = 0; k < 63; ++k) {
            EXPECT_EQ(body[128 * k], 0x62) << k;  // EVEX
            EXPECT_TRUE(allZero(body + 128 * k + 0x5C, 36)) << k;
        }
    } else {
        // Any kind not named above lands here. Without a countdown the length is 59 * 128 + 0x55 +
        // 3 = 7640; the countdown puts 14 bytes before the closing jump, hence 7654.
        EXPECT_EQ(word(data + 0x9E81), 0x10100Fu);
        if (!unit.contains("countdown")) {
            EXPECT_EQ(end - body, 7640);
            closing = body + 59 * 128 + 0x55;
        } else {
            EXPECT_EQ(end - body, 7654);
            const std::uint8_t* tail = body + 59 * 128 + 0x55;
            // push rax; mov rax, N; dec rax; jne; pop rax; jmp r15
            EXPECT_EQ(tail[0], 0x50);
            EXPECT_EQ(std::vector<std::uint8_t>(tail + 1, tail + 4),
                      (std::vector<std::uint8_t>{0x48, 0xC7, 0xC0}));
            EXPECT_EQ(rel32(tail + 4), unit["countdown"].get<int>());
            EXPECT_EQ(tail[13], 0x58);
            closing = tail + 14;
            const std::uint8_t* block23 = body + 23 * 128;
            if (unit.contains("exitBlock")) {
                // The exit goes to the start of the countdown, not to jmp r15, so the push and pop
                // of rax stay paired. It pushes the block's own jne from 0x58 to 0x5D and leaves
                // 33 bytes of filler.
                ASSERT_EQ(block23[0x58], 0xE9);
                EXPECT_EQ(block23 + 0x5D + rel32(block23 + 0x59), tail);
                EXPECT_EQ(block23[0x5D], 0x75);
                EXPECT_TRUE(allZero(block23 + 0x5F, 33));
            } else {
                EXPECT_EQ(block23[0x58], 0x75);
            }
        }
        for (int k = 0; k < 59; ++k) EXPECT_EQ(body[128 * k], 0xC4) << k;
    }
    ASSERT_NE(closing, nullptr);
    // Whichever shape was checked, its loop must close with jmp r15.
    EXPECT_EQ(std::vector<std::uint8_t>(closing, closing + 3), (std::vector<std::uint8_t>{0x41, 0xFF, 0xE7}));
}

INSTANTIATE_TEST_SUITE_P(Calibrations, CoreUnitLayout, ::testing::ValuesIn(everyUnit()));

}  // namespace
}  // namespace core_layout
