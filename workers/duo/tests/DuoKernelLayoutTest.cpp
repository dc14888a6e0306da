// The assembled units of duo_stress, byte by byte, without running them: body lengths, blocks and
// fillers, the level-90 lead-in, the tails, the end markers and the records.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "workers/kview/WorkerTesting.h"

// Gives each unit's assembler labels C++ names of their own. They are declared as arrays, so using
// a name yields the label's address and reads nothing stored there.
#define DUO_UNIT(name)                                                     \
    extern "C" const std::uint8_t name##_body_symbol[] asm(#name "_body"); \
    extern "C" const std::uint8_t name##_end_symbol[] asm(#name "_end");   \
    extern "C" const std::uint8_t name##_data_symbol[] asm(#name "_data");
DUO_UNIT(duoA100)
DUO_UNIT(duoA90)
DUO_UNIT(duoA80)
DUO_UNIT(duoA70)
DUO_UNIT(duoA60)
DUO_UNIT(duoA50)
DUO_UNIT(duoB100)
DUO_UNIT(duoB90)
DUO_UNIT(duoB80)
DUO_UNIT(duoB70)
DUO_UNIT(duoB60)
DUO_UNIT(duoB50)

namespace {

using Bytes = std::vector<std::uint8_t>;

using vorn::kinspect::launder;
using vorn::kinspect::word;

constexpr std::size_t kBlockB = 0x80D4;  // block B's start in a record

// One assembled unit and what is expected of it. length runs from body to end: the final jump is
// included, the end marker, which starts at end, is not.
struct DuoUnit {
    const char* name;
    bool threadA;
    int level;
    const std::uint8_t* body;
    const std::uint8_t* end;
    const std::uint8_t* data;
    std::size_t length;
};

void PrintTo(const DuoUnit& u, std::ostream* os) {
    *os << u.name;
}

#define UNIT(sym, a, level, length)                                                                        \
    DuoUnit {                                                                                              \
#sym, a, level, launder(sym##_body_symbol), launder(sym##_end_symbol), launder(sym##_data_symbol), \
            length                                                                                         \
    }

// The lengths add up from the parts: A100 is 7 * 128 + 69 bytes of blocks plus a 3-byte jump, 968.
// Level 90 adds the 23-byte lead-in (991), levels 50 to 80 a 14-byte countdown (982).
std::vector<DuoUnit> units() {
    return {UNIT(duoA100, true, 100, 968),  UNIT(duoA90, true, 90, 991),  UNIT(duoA80, true, 80, 982),
            UNIT(duoA70, true, 70, 982),    UNIT(duoA60, true, 60, 982),  UNIT(duoA50, true, 50, 982),
            UNIT(duoB100, false, 100, 961), UNIT(duoB90, false, 90, 984), UNIT(duoB80, false, 80, 975),
            UNIT(duoB70, false, 70, 975),   UNIT(duoB60, false, 60, 975), UNIT(duoB50, false, 50, 975)};
}

class DuoLayout : public ::testing::TestWithParam<DuoUnit> {};

TEST_P(DuoLayout, BlocksTailAndEndMarker) {
    const DuoUnit& u = GetParam();
    ASSERT_EQ(static_cast<std::size_t>(u.end - u.body), u.length);
    const std::uint8_t* blocks = u.body + (u.level == 90 ? 0x17 : 0);
    // Blocks of 128 bytes: the never-taken jump to the next instruction, the block-ending jump and
    // its zero filler.
    const std::size_t next = u.threadA ? 32 : 35, ending = u.threadA ? 69 : 72, filler = u.threadA ? 57 : 54;
    // Thread A compares r8 with itself, so its jne (0x75) is not taken; thread B compares r8 with
    // r9, so its je (0x74) is not taken while the two differ.
    const Bytes nextJump = {static_cast<std::uint8_t>(u.threadA ? 0x75 : 0x74), 0x00};
    // The displacement is the filler's length, so a taken jump lands on the next block: 69 + 2 +
    // 57 = 128 for A, 72 + 2 + 54 = 128 for B.
    const Bytes endJump = {static_cast<std::uint8_t>(u.threadA ? 0x75 : 0x74),
                           static_cast<std::uint8_t>(filler)};
    for (int k = 0; k < 8; ++k) {
        SCOPED_TRACE("block " + std::to_string(k));
        const std::uint8_t* b = blocks + 128 * k;
        EXPECT_EQ(b[0], 0x62);  // an EVEX-encoded fused multiply-add opens every block
        EXPECT_EQ(Bytes(b + next - 3, b + next + 2),
                  (Bytes{0x4D, 0x3B, static_cast<std::uint8_t>(u.threadA ? 0xC0 : 0xC1), nextJump[0], 0x00}));
        // The eighth block has no ending jump or filler: the countdown or the final jump through
        // r15 follows it directly.
        if (k == 7) break;
        EXPECT_EQ(Bytes(b + ending, b + ending + 2), endJump);
        EXPECT_EQ(Bytes(b + ending + 2, b + 128), Bytes(filler, 0));
    }
    const std::uint8_t* tail = u.end - 3;
    EXPECT_EQ(Bytes(tail, tail + 3), (Bytes{0x41, 0xFF, 0xE7}));
    const int counts[] = {100, 35, 18, 8};  // levels 50, 60, 70, 80
    if (u.level <= 80) {
        // Level 70 picks index 2, so 18 goes into the mov to rdi. The closing jne goes back 7
        // bytes, over itself, the sub and the nop, so the mov runs once a pass.
        const auto n = static_cast<std::uint8_t>(counts[(u.level - 50) / 10]);
        EXPECT_EQ(Bytes(u.end - 17, u.end - 3),
                  (Bytes{0x48, 0xC7, 0xC7, n, 0, 0, 0, 0x90, 0x48, 0x83, 0xEF, 0x01, 0x75, 0xF9}));
    }
    EXPECT_EQ(Bytes(u.end, u.end + 9), (Bytes{0xB8, 0x87, 0xD6, 0x12, 0x00, 0x8B, 0xC8, 0xFF, 0x15}));
    // Every level runs the level-100 blocks.
    const std::uint8_t* full = launder(u.threadA ? duoA100_body_symbol : duoB100_body_symbol);
    // Both sizes leave out the 3-byte final jump (968 - 3 and 961 - 3), since at levels 50 to 80
    // the countdown comes before it.
    const std::size_t blockBytes = u.threadA ? 965 : 958;
    EXPECT_EQ(std::memcmp(blocks, full, blockBytes), 0);
}

TEST_P(DuoLayout, RecordsDifferOnlyInTheirDistance) {
    const DuoUnit& u = GetParam();
    const std::uint8_t* r = u.data;
    // The distance between the centre and the thread's copy of its code: DuoStressTest adds it for
    // A and subtracts it for B.
    EXPECT_EQ(word(r + kBlockB + 0x9D80), u.threadA ? 0x10101Eu : 0x101DE5u);
    EXPECT_EQ(word(r + kBlockB + 0x9D88), 0x10000u);
    EXPECT_EQ(word(r + kBlockB + 0x9D90), 0x20000u);
    EXPECT_EQ(word(r + 0x0040), 0x5A5A5A5A5A5A5A5Au);
    EXPECT_EQ(word(r + 0x0D40 + 56), 0x4000000000000001u);
    EXPECT_EQ(word(r + 0x80C4), 0x5A5A5A5A5A5A5A5Au);
    EXPECT_EQ(word(r + kBlockB + 0xF000), 0x3FFFFFFFFFFFFFFEu);
    EXPECT_EQ(word(r + kBlockB + 0xFD40 + 56), 0x3FFFFFFFFFFFFFFEu);
    EXPECT_EQ(word(r + kBlockB + 0xFF00), 0x3FFFFFFFFFFFFFF9u);
    EXPECT_EQ(word(r + kBlockB + 0xFF80 + 56), 0xBFFFFFFFFFFFFFFDu);
    const std::uint8_t* a = launder(duoA100_data_symbol);
    // The two comparisons skip just the eight bytes of that distance; the rest up to 0x180A0 must
    // equal A100's record.
    EXPECT_EQ(std::memcmp(r, a, kBlockB + 0x9D80), 0);
    EXPECT_EQ(std::memcmp(r + kBlockB + 0x9D88, a + kBlockB + 0x9D88, 0x180A0 - kBlockB - 0x9D88), 0);
}

INSTANTIATE_TEST_SUITE_P(Units, DuoLayout, ::testing::ValuesIn(units()),
                         [](const auto& info) { return std::string(info.param.name); });

// The level-90 lead-in: mov ebx, 6000; nine NOPs, two fnclex, sub ebx, 1, jne back to the NOPs.
TEST(DuoLayoutLevels, Level90LeadInIsTwentyThreeBytes) {
    for (const std::uint8_t* b : {launder(duoA90_body_symbol), launder(duoB90_body_symbol)}) {
        // The last byte, 0xEE, is -18: counted from byte 23 it leads to byte 5, the first NOP, so
        // the five-byte mov is not repeated.
        EXPECT_EQ(Bytes(b, b + 23),
                  (Bytes{0xBB, 0x70, 0x17, 0x00, 0x00, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                         0x90, 0x90, 0xDB, 0xE2, 0xDB, 0xE2, 0x83, 0xEB, 0x01, 0x75, 0xEE}));
    }
}

}  // namespace
