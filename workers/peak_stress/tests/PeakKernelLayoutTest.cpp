// The assembled units of peak_stress, byte by byte, without running them: each loop body is
// rebuilt here from the instruction encodings and block plans the units are made of and compared
// whole, then the D words, the records and the end markers.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "workers/frame/KernelVariables.h"
#include "workers/kview/WorkerTesting.h"

// Checks machine code as data: the labels bound here give the start and end of each unit's body
// and the start of its record. The table in plans() pairs them with a kind, thread, level, length
// and distance, and each parameterised test takes one entry from it. expectedBody() strings
// together what block() yields, applies the level's changes and appends the tail, noting the
// filler lengths on the way. The result depends on the linked address of the body only at level
// 50, where a call is encoded relative to its own place.
#define PEAK_UNIT(name)                                                    \
    extern "C" const std::uint8_t name##_body_symbol[] asm(#name "_body"); \
    extern "C" const std::uint8_t name##_end_symbol[] asm(#name "_end");   \
    extern "C" const std::uint8_t name##_data_symbol[] asm(#name "_data");
// A unit declared here is covered by the parameterised tests only once plans() has a line for it
// too.
PEAK_UNIT(peakX100_0)
PEAK_UNIT(peakX100_1)
PEAK_UNIT(peakX90_0)
PEAK_UNIT(peakX90_1)
PEAK_UNIT(peakX80_0)
PEAK_UNIT(peakX80_1)
PEAK_UNIT(peakX70_0)
PEAK_UNIT(peakX70_1)
PEAK_UNIT(peakX60_0)
PEAK_UNIT(peakX60_1)
PEAK_UNIT(peakX50_0)
PEAK_UNIT(peakX50_1)
PEAK_UNIT(peakW0)
PEAK_UNIT(peakW1)
PEAK_UNIT(peakZ0_test5)
PEAK_UNIT(peakZ1_test5)
PEAK_UNIT(peakZ0_test6)
PEAK_UNIT(peakZ1_test6)

namespace {

using Bytes = std::vector<std::uint8_t>;

using vorn::kinspect::launder;
using vorn::kinspect::word;

// --- the encodings the units are made of ---------------------------------------------------

enum Width : std::uint8_t { x128 = 0x08, y256 = 0x28, z512 = 0x48 };  // the EVEX L'L byte

// The destination's low three bits go into the last byte and its fourth bit, inverted, into the
// top bit of the second byte. For n = 10 that gives 0x32 and 0xC7 + 16 = 0xD7.
Bytes fmsub(int n, Width w) {  // vfmsub231pd vN, v12, v23
    return {0x62, static_cast<std::uint8_t>(n < 8 ? 0xB2 : 0x32), 0x9D, w,
            0xBA, static_cast<std::uint8_t>(0xC7 + 8 * (n % 8))};
}
Bytes fmadd(int n, Width w) {  // vfmadd132pd vN, v12, v25
    return {0x62, static_cast<std::uint8_t>(n < 8 ? 0x92 : 0x12), 0x9D, w,
            0x98, static_cast<std::uint8_t>(0xC1 + 8 * (n % 8))};
}
// The displacements are stored low byte first. B ends in 0x25, so its sign bit is clear and it
// reaches forward from the base, as A does.
const Bytes kDispA = {0x5A, 0x5A, 0x5A, 0x5A};
const Bytes kDispB = {0xA5, 0xA5, 0xA5, 0x25};
// The low three bits of modrm pick the base register, and the base decides the displacement: r10
// and r11 (2 and 3) go with A, r13 and r14 (5 and 6) with B. The result is 9 bytes for either
// width.
Bytes vstore(std::uint8_t modrm, bool ymm) {  // vmovupd [base + disp32], x/ymm14 or 15
    Bytes b = {0xC4, 0x41, static_cast<std::uint8_t>(ymm ? 0x7D : 0x79), 0x11, modrm};
    const Bytes& d = (modrm & 7) == 2 || (modrm & 7) == 3 ? kDispA : kDispB;
    b.insert(b.end(), d.begin(), d.end());
    return b;
}
Bytes istore(std::uint8_t modrm) {  // mov [base + disp32], r8
    Bytes b = {0x4D, 0x89, modrm};
    const Bytes& d = (modrm & 7) == 2 || (modrm & 7) == 3 ? kDispA : kDispB;
    b.insert(b.end(), d.begin(), d.end());
    return b;
}
// Load A takes 8 bytes and load B 10. That difference of two shows up again in the block sizes and
// filler lengths of the 128-bit thread-0 units.
const Bytes kLoadA = {0xC5, 0x79, 0x10, 0xA8, 0x5A, 0x5A, 0x5A, 0x5A};
const Bytes kLoadB = {0x62, 0xE1, 0xFD, 0x08, 0x10, 0xA1, 0xA5, 0xA5, 0xA5, 0x25};
const Bytes kLongNop = {0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x01};
const Bytes kCmpR9R9 = {0x4D, 0x3B, 0xC9}, kCmpR9R8 = {0x4D, 0x3B, 0xC8}, kCmpR8R9 = {0x4D, 0x3B, 0xC1},
            kCmpR8R8 = {0x4D, 0x3B, 0xC0};
const Bytes kJmpR15 = {0x41, 0xFF, 0xE7};
const Bytes kEndMarker = {0xB8, 0x87, 0xD6, 0x12, 0x00, 0x8B, 0xC8, 0xC3};

Bytes pauses(int n) {
    Bytes b;
    for (int i = 0; i < n; ++i) b.insert(b.end(), {0xF3, 0x90});
    return b;
}

// One block as its items (each an instruction's bytes) and the block-ending jump opcode.
struct Block {
    std::vector<Bytes> items;  // items 1 to 13 (the compare last)
    // Only the opcode is held. expectedBody() adds the displacement, because it equals the filler
    // length, known once the level's changes are in.
    std::uint8_t jump;
    // The whole block in bytes: items, the two-byte jump and the filler.
    int size;
};

// Builds block n, counted from 1, as the level-100 unit has it; expectedBody() makes the changes
// for other levels. All instructions but the last compare and its jump are in the items.
Block block(char kind, int thread, int n) {
    const int g = (n - 1) % 3;
    // Four destinations per block, repeating every three blocks, so v0 to v11 are each written
    // once per round. Thread 0 climbs and thread 1 descends: block 2 uses 4, 5, 6, 7 in one and 7,
    // 6, 5, 4 in the other. v12, a source of every multiply-add, is never overwritten.
    auto reg = [&](int i) { return thread == 0 ? 4 * g + i : 11 - 4 * g - i; };
    const Width w = kind == 'x' ? x128 : kind == 'w' ? y256 : z512;
    auto fma = [&](int i) { return thread == 0 ? fmsub(reg(i), w) : fmadd(reg(i), w); };
    const Bytes midCmp = thread == 0 ? kCmpR9R9 : kCmpR8R9;
    // With a displacement of 0 the jump lands on the next instruction whether it is taken or not,
    // so it changes no path.
    const Bytes midJump = {static_cast<std::uint8_t>(thread == 0 ? 0x75 : 0x74), 0x00};
    // The closing jump has to be taken to pass over the filler. Thread 0 compares r9 with r8 and
    // jumps when they differ; thread 1 compares r8 with itself and jumps when equal, which always
    // holds.
    const Bytes endCmp = thread == 0 ? kCmpR9R8 : kCmpR8R8;
    const std::uint8_t jump = thread == 0 ? 0x75 : 0x74;
    std::vector<Bytes> half;
    if (kind == 'z') {
        half = thread == 0 ? std::vector<Bytes>{istore(0x82), istore(0x83), {0x90}}
                           : std::vector<Bytes>{istore(0x85), istore(0x86), {0x90}};
    } else if (thread == 1) {
        half = {vstore(0xBD, kind == 'w'), vstore(0xB6, kind == 'w'), kLongNop};
    } else if (kind == 'w') {
        half = {vstore(0xB2, true), kLongNop, kLongNop};
    } else {
        half = {vstore(0xB2, false), vstore(0xBB, false), n % 2 == 1 ? kLoadA : kLoadB};
    }
    // In the 128-bit thread-0 units an odd block holds the 8-byte load and an even one the 10-byte
    // load. Their sizes of 126 and 130 still make 256 a pair, the same as two blocks of 128.
    Block b{{fma(0), fma(1)}, jump, kind == 'x' && thread == 0 ? (n % 2 == 1 ? 126 : 130) : 128};
    b.items.insert(b.items.end(), half.begin(), half.end());
    b.items.push_back(midCmp);
    b.items.push_back(midJump);
    b.items.push_back(fma(2));
    b.items.push_back(fma(3));
    // Only the first half of such a block loads; the second has the long nop in that place. The
    // first half was copied into the items already, so it keeps its load.
    if (kind == 'x' && thread == 0) half[2] = kLongNop;
    b.items.insert(b.items.end(), half.begin(), half.end());
    b.items.push_back(endCmp);
    return b;
}

// A unit's plan: kind, thread, level, and the level's changes.
struct Plan {
    const char* name;
    char kind;
    int thread;
    int level;
    const std::uint8_t* body;
    const std::uint8_t* end;
    const std::uint8_t* data;
    std::size_t length;
    std::uint64_t distance;
    // Blocks left out of the map are expected to have the usual filler.
    std::map<int, int> fillers;  // block -> filler length, where the level changed it
};

void PrintTo(const Plan& p, std::ostream* os) {
    *os << p.name;
}

// The body the plan describes, and the block fillers on the way.
Bytes expectedBody(const Plan& p, std::map<int, int>* fillers) {
    // The last block has no jump or filler, so 50 full blocks of 128 bytes and 62 bytes of items,
    // plus the 3-byte final jump, give the 6465 bytes of a 'z' unit.
    const int blocks = p.kind == 'z' ? 51 : 60;
    // The index counts from 0 in the block's 13 items: 5 is just before the middle compare, 12
    // just before the closing one. Each pause takes two bytes from the filler, so 8 pauses in
    // block 33 of thread 0 leave 40 - 16 = 24.
    std::map<int, std::pair<std::size_t, int>> inner;  // block -> (before item index, pauses)
    if (p.kind == 'x' && p.level == 60) {
        inner = p.thread == 0
                    ? std::map<int, std::pair<std::size_t, int>>{{18, {5, 6}}, {33, {12, 8}}, {48, {12, 6}}}
                    : std::map<int, std::pair<std::size_t, int>>{{18, {12, 6}}, {33, {5, 8}}, {48, {12, 6}}};
    }
    Bytes body;
    for (int n = 1; n <= blocks; ++n) {
        Block b = block(p.kind, p.thread, n);
        const std::size_t start = body.size();
        if (auto it = inner.find(n); it != inner.end()) {
            b.items.insert(b.items.begin() + static_cast<long>(it->second.first), pauses(it->second.second));
        }
        // The first five items fill 38 bytes, and the compare and pause bring that to 43. The je
        // ends at 45 and the jmp at 47, hence the two displacements. As both lead to the body
        // start, nothing falls through to the rest of the block.
        if (n == 1 && p.kind == 'x' && p.level == 80 && p.thread == 0) {
            std::vector<Bytes> loop(b.items.begin(), b.items.begin() + 5);
            loop.push_back(kCmpR8R9);
            loop.push_back(pauses(1));
            loop.push_back({0x74, static_cast<std::uint8_t>(-45)});  // je to the body start
            loop.push_back({0xEB, static_cast<std::uint8_t>(-47)});  // jmp to the body start
            b.items.erase(b.items.begin(), b.items.begin() + 5);
            b.items.insert(b.items.begin(), loop.begin(), loop.end());
        }
        // Seven items of 43 bytes give way to 12 + 3 + 2 = 17, so the filler grows by 26, from 42
        // to 68. The je returns to the body start as long as r8 equals r9.
        if (n == 1 && p.kind == 'x' && p.level == 60 && p.thread == 1) {
            b.items.erase(b.items.begin(), b.items.begin() + 7);
            b.items.insert(b.items.begin(), {pauses(6), kCmpR8R9, {0x74, static_cast<std::uint8_t>(-17)}});
        }
        const bool last = n == blocks;
        if (last && p.kind != 'z') b.items.pop_back();  // ends before the block-ending compare
        for (const Bytes& item : b.items) body.insert(body.end(), item.begin(), item.end());
        if (last) break;
        // The 2 stands for the jump's opcode and displacement. Taking the filler from the fixed
        // block size keeps later blocks at the same offsets whatever a level puts in, provided it
        // fits and stays within the 127 bytes a short jump can reach.
        const int filler = b.size - static_cast<int>(body.size() - start) - 2;
        (*fillers)[n] = filler;
        body.push_back(b.jump);
        body.push_back(static_cast<std::uint8_t>(filler));
        body.insert(body.end(), static_cast<std::size_t>(filler), 0);
    }
    // Pauses after the last block have no filler to absorb them, so they lengthen the unit: 22 of
    // them take level 60 of thread 0 from 7636 to 7680 bytes.
    if (p.kind == 'x') {
        const std::map<int, int> tail = {{90, p.thread == 0 ? 1 : 0}, {70, 8}, {60, p.thread == 0 ? 22 : 16}};
        const auto it = tail.find(p.level);
        const Bytes run = pauses(it != tail.end() ? it->second : 0);
        body.insert(body.end(), run.begin(), run.end());
    }
    if (p.level == 50) {
        // push rax, rbx, rcx, rdx, r8..r12; call [rip + pointer]; the pops; jmp rel32 to the start
        Bytes t = {0x50, 0x53, 0x51, 0x52, 0x41, 0x50, 0x41, 0x51, 0x41, 0x52, 0x41, 0x53,
                   0x41, 0x54, 0xFF, 0x15, 0,    0,    0,    0,    0x41, 0x5C, 0x41, 0x5B,
                   0x41, 0x5A, 0x41, 0x59, 0x41, 0x58, 0x5A, 0x59, 0x5B, 0x58, 0xE9};
        // The pushes before the call take 14 bytes. The offset must be taken before the sequence
        // is appended, as it is measured from the body start.
        const std::size_t call = body.size() + 14;
        body.insert(body.end(), t.begin(), t.end());
        const std::uint64_t pointer = reinterpret_cast<std::uint64_t>(&kernelThrottleCallback);
        // The processor counts from the end of the six-byte call, hence the + 6. The real body's
        // address is used, not that of the rebuilt copy, since the bytes must match the code where
        // it was linked.
        const auto disp =
            static_cast<std::int32_t>(pointer - (reinterpret_cast<std::uint64_t>(p.body) + call + 6));
        std::memcpy(body.data() + call + 2, &disp, 4);
        // The sequence already ends with the jump's opcode, so adding its four displacement bytes
        // gives the distance from the end of the jump back to offset 0.
        const auto back = -static_cast<std::int32_t>(body.size() + 4);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&back);
        body.insert(body.end(), b, b + 4);
    } else {
        body.insert(body.end(), kJmpR15.begin(), kJmpR15.end());
    }
    return body;
}

// The filler map comes in through the variable arguments because the preprocessor splits a braced
// list at its commas. The symbol's name also becomes the test's name.
#define PLAN(sym, kind, thread, level, length, d, ...)                                    \
    Plan {                                                                                \
#sym, kind, thread, level, launder(sym##_body_symbol), launder(sym##_end_symbol), \
            launder(sym##_data_symbol), length, d, __VA_ARGS__                            \
    }

// The 'w' and 'z' units carry level 100 only so that none of the level changes in expectedBody()
// applies to them.
std::vector<Plan> plans() {
    return {
        PLAN(peakX100_0, 'x', 0, 100, 7636, 0x101015, {}),
        PLAN(peakX90_0, 'x', 0, 90, 7638, 0x101015, {}),
        PLAN(peakX80_0, 'x', 0, 80, 7636, 0x101015, {{1, 31}}),
        PLAN(peakX70_0, 'x', 0, 70, 7652, 0x101015, {}),
        PLAN(peakX60_0, 'x', 0, 60, 7680, 0x101015, {{18, 30}, {33, 24}, {48, 30}}),
        PLAN(peakX50_0, 'x', 0, 50, 7672, 0x101015, {}),
        PLAN(peakX100_1, 'x', 1, 100, 7636, 0x103DEB, {}),
        PLAN(peakX90_1, 'x', 1, 90, 7636, 0x103DEB, {}),
        PLAN(peakX80_1, 'x', 1, 80, 7636, 0x103DEB, {}),
        PLAN(peakX70_1, 'x', 1, 70, 7652, 0x103DEB, {}),
        PLAN(peakX60_1, 'x', 1, 60, 7668, 0x103DEB, {{1, 68}, {18, 30}, {33, 26}, {48, 30}}),
        PLAN(peakX50_1, 'x', 1, 50, 7672, 0x103DEB, {}),
        PLAN(peakW0, 'w', 0, 100, 7634, 0x101016, {}),
        PLAN(peakW1, 'w', 1, 100, 7636, 0x103DEB, {}),
        PLAN(peakZ0_test5, 'z', 0, 100, 6465, 0x101020, {}),
        PLAN(peakZ1_test5, 'z', 1, 100, 6465, 0x103DE0, {}),
        PLAN(peakZ0_test6, 'z', 0, 100, 6465, 0x101020, {}),
        PLAN(peakZ1_test6, 'z', 1, 100, 6465, 0x103DE0, {}),
    };
}

class PeakLayout : public ::testing::TestWithParam<Plan> {};

TEST_P(PeakLayout, BodyIsTheUnitsBlocksByteForByte) {
    const Plan& p = GetParam();
    // Both lengths are settled before the byte loop, which indexes the two copies up to p.length.
    ASSERT_EQ(static_cast<std::size_t>(p.end - p.body), p.length);
    std::map<int, int> fillers;
    const Bytes expected = expectedBody(p, &fillers);
    ASSERT_EQ(expected.size(), p.length);
    const Bytes actual(p.body, p.end);
    for (std::size_t i = 0; i < p.length; ++i) {
        ASSERT_EQ(actual[i], expected[i]) << "first difference at body offset " << i;
    }
    // The fillers the level changed, and the usual ones elsewhere.
    const int usual = p.kind == 'z' ? 64 : p.kind == 'w' && p.thread == 0 ? 44 : 42;
    // The last block never enters this map, so it is not looked at here.
    for (const auto& [n, length] : fillers) {
        const auto changed = p.fillers.find(n);
        const int odd = p.kind == 'x' && p.thread == 0 && n % 2 == 1 ? 40 : usual;
        EXPECT_EQ(length, changed != p.fillers.end() ? changed->second : odd) << "block " << n;
    }
    EXPECT_EQ(Bytes(p.end, p.end + kEndMarker.size()), kEndMarker);
}

TEST_P(PeakLayout, RecordHoldsItsDistanceAndTheSharedSlots) {
    const Plan& p = GetParam();
    const std::uint8_t* r = p.data;
    EXPECT_EQ(word(r + 0x9E81), p.distance);
    EXPECT_EQ(word(r + 0x9E89), 0x10000u);
    EXPECT_EQ(word(r + 0x9E91), 0x20000u);
    EXPECT_EQ(word(r + 0x0000), 0x4000000000000001u);
    EXPECT_EQ(word(r + 0x0080 + 56), 0x4000000000000002u);
    // The slot is four bytes wide and the next one starts at 0x80C4, so the upper half of the word
    // read is masked off.
    EXPECT_EQ(word(r + 0x80C0) & 0xFFFFFFFF, 0x1F80u);
    EXPECT_EQ(word(r + 0x80C4), 0x5A5A5A5A5A5A5A5Au);
    EXPECT_EQ(word(r + 0x80CC), 0xA5A5A5A5A5A5A5A5u);
    EXPECT_EQ(word(r + 0xF101 + 56), 0x3FFFFFFFFFFFFFFEu);
    EXPECT_EQ(word(r + 0x10001), 0x3FFFFFFFFFFFFFF9u);
    EXPECT_EQ(r[0x10041 + 63], 0xA5);
    EXPECT_EQ(word(r + 0x10081 + 56), 0xBFFFFFFFFFFFFFFDu);
    // The records differ only in D.
    const std::uint8_t* first = launder(peakX100_0_data_symbol);
    // The two comparisons leave out exactly the eight bytes of D, from 0x9E81 up to 0x9E89.
    EXPECT_EQ(std::memcmp(r, first, 0x9E81), 0);
    EXPECT_EQ(std::memcmp(r + 0x9E89, first + 0x9E89, 0x100D0 - 0x9E89), 0);
    // The code copy reads far past the body: its whole length must be mapped.
    const std::size_t copy =
        p.kind == 'z' ? (p.thread == 0 ? 0x1C00 * 8 : 0x1C00) : (p.thread == 0 ? 0x10000 : 0x2000);
    // Reading through volatile makes the access really happen. An unmapped page would end the test
    // with a fault; the comparison itself cannot fail.
    volatile const std::uint8_t* lastCopied = p.body + copy - 1;
    EXPECT_EQ(*lastCopied, *lastCopied);
}

INSTANTIATE_TEST_SUITE_P(Units, PeakLayout, ::testing::ValuesIn(plans()),
                         [](const auto& info) { return std::string(info.param.name); });

// The level-80 thread-0 short loop: five items of block 1, a compare, a pause and two jumps
// back, 47 bytes in all; the rest of block 1 keeps the level-100 block's end.
TEST(PeakLayoutLevels, Level80ShortLoopIsFortySevenBytes) {
    const std::uint8_t* b = launder(peakX80_0_body_symbol);
    EXPECT_EQ(Bytes(b + 38, b + 47), (Bytes{0x4D, 0x3B, 0xC1, 0xF3, 0x90, 0x74, 0xD3, 0xEB, 0xD1}));
    // Block 1 is 126 bytes long in both units, its filler being 31 here instead of 40, so from
    // block 2 on the same offsets hold the same code.
    const std::uint8_t* full = launder(peakX100_0_body_symbol);
    EXPECT_EQ(Bytes(b + 126, b + 7636), Bytes(full + 126, full + 7636));
}

// Tests 5 and 6 hold the same code twice.
TEST(PeakLayoutLevels, TestsFiveAndSixHoldIdenticalBodies) {
    // 6465 is the full length of these bodies. Their jumps are short relative ones or go through a
    // register, so the bytes do not depend on where each copy is linked.
    EXPECT_EQ(std::memcmp(launder(peakZ0_test5_body_symbol), launder(peakZ0_test6_body_symbol), 6465), 0);
    EXPECT_EQ(std::memcmp(launder(peakZ1_test5_body_symbol), launder(peakZ1_test6_body_symbol), 6465), 0);
    // The code is equal but each unit has a record of its own, at a different address.
    EXPECT_NE(launder(peakZ0_test5_data_symbol), launder(peakZ0_test6_data_symbol));
}

}  // namespace
