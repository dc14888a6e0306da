// The assembled kernel units, byte by byte, without running them: body lengths, block starts,
// filler, block-ending compares and jumps, loop closing, end markers, the D words and the data
// records, and the bytes each code copy reads past its body.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

// The units' symbols, as addresses the compiler makes no assumption about (the tests read
// before and past them).
extern "C" const std::uint8_t plrUnit3_body_symbol[] asm("plrUnit3_body");
extern "C" const std::uint8_t plrUnit3_end_symbol[] asm("plrUnit3_end");
extern "C" const std::uint8_t plrUnit3_data_symbol[] asm("plrUnit3_data");
extern "C" const std::uint8_t plrUnit12_body_symbol[] asm("plrUnit12_body");
extern "C" const std::uint8_t plrUnit12_end_symbol[] asm("plrUnit12_end");
extern "C" const std::uint8_t plrUnit12_data_symbol[] asm("plrUnit12_data");
extern "C" const std::uint8_t plrUnit10_body_symbol[] asm("plrUnit10_body");
extern "C" const std::uint8_t plrUnit10_loop_symbol[] asm("plrUnit10_loop");
extern "C" const std::uint8_t plrUnit10_reload_symbol[] asm("plrUnit10_reload");
extern "C" const std::uint8_t plrUnit10_end_symbol[] asm("plrUnit10_end");
extern "C" const std::uint8_t plrUnit10_data_symbol[] asm("plrUnit10_data");
extern "C" const std::uint8_t plrUnit13_body_symbol[] asm("plrUnit13_body");
extern "C" const std::uint8_t plrUnit13_loop_symbol[] asm("plrUnit13_loop");
extern "C" const std::uint8_t plrUnit13_reload_symbol[] asm("plrUnit13_reload");
extern "C" const std::uint8_t plrUnit13_end_symbol[] asm("plrUnit13_end");
extern "C" const std::uint8_t plrUnit13_data_symbol[] asm("plrUnit13_data");
extern "C" const std::uint8_t smallUnit90_body_symbol[] asm("smallUnit90_body");
extern "C" const std::uint8_t smallUnit90_loop_symbol[] asm("smallUnit90_loop");
extern "C" const std::uint8_t smallUnit90_reload_symbol[] asm("smallUnit90_reload");
extern "C" const std::uint8_t smallUnit90_data_symbol[] asm("smallUnit90_data");
extern "C" const std::uint8_t smallUnit80_body_symbol[] asm("smallUnit80_body");
extern "C" const std::uint8_t smallUnit80_loop_symbol[] asm("smallUnit80_loop");
extern "C" const std::uint8_t smallUnit80_reload_symbol[] asm("smallUnit80_reload");
extern "C" const std::uint8_t smallUnit80_data_symbol[] asm("smallUnit80_data");

namespace {

const std::uint8_t* launder(const std::uint8_t* p) {
    asm("" : "+r"(p));
    return p;
}

const std::uint8_t* const plrUnit3_body = launder(plrUnit3_body_symbol);
const std::uint8_t* const plrUnit3_end = launder(plrUnit3_end_symbol);
const std::uint8_t* const plrUnit3_data = launder(plrUnit3_data_symbol);
const std::uint8_t* const plrUnit12_body = launder(plrUnit12_body_symbol);
const std::uint8_t* const plrUnit12_end = launder(plrUnit12_end_symbol);
const std::uint8_t* const plrUnit12_data = launder(plrUnit12_data_symbol);
const std::uint8_t* const plrUnit10_body = launder(plrUnit10_body_symbol);
const std::uint8_t* const plrUnit10_loop = launder(plrUnit10_loop_symbol);
const std::uint8_t* const plrUnit10_reload = launder(plrUnit10_reload_symbol);
const std::uint8_t* const plrUnit10_end = launder(plrUnit10_end_symbol);
const std::uint8_t* const plrUnit10_data = launder(plrUnit10_data_symbol);
const std::uint8_t* const plrUnit13_body = launder(plrUnit13_body_symbol);
const std::uint8_t* const plrUnit13_loop = launder(plrUnit13_loop_symbol);
const std::uint8_t* const plrUnit13_reload = launder(plrUnit13_reload_symbol);
const std::uint8_t* const plrUnit13_end = launder(plrUnit13_end_symbol);
const std::uint8_t* const plrUnit13_data = launder(plrUnit13_data_symbol);
const std::uint8_t* const smallUnit90_body = launder(smallUnit90_body_symbol);
const std::uint8_t* const smallUnit90_loop = launder(smallUnit90_loop_symbol);
const std::uint8_t* const smallUnit90_reload = launder(smallUnit90_reload_symbol);
const std::uint8_t* const smallUnit90_data = launder(smallUnit90_data_symbol);
const std::uint8_t* const smallUnit80_body = launder(smallUnit80_body_symbol);
const std::uint8_t* const smallUnit80_loop = launder(smallUnit80_loop_symbol);
const std::uint8_t* const smallUnit80_reload = launder(smallUnit80_reload_symbol);
const std::uint8_t* const smallUnit80_data = launder(smallUnit80_data_symbol);

}  // namespace

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes at(const std::uint8_t* p, std::size_t n) {
    return Bytes(p, p + n);
}

std::uint64_t word(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

bool allZero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

const Bytes kNop6 = {0x67, 0x0F, 0x1F, 0x44, 0x00, 0x01};
const Bytes kJmpR15 = {0x41, 0xFF, 0xE7};
const Bytes kEndMarkerHook = {0xB8, 0x87, 0xD6, 0x12, 0x00, 0x8B, 0xC8, 0xFF, 0x15};

struct BigUnit {
    const char* name;
    const std::uint8_t* body;
    const std::uint8_t* end;
    const std::uint8_t* data;
    std::size_t length;      // body bytes
    std::uint64_t distance;  // D
    std::size_t copyBytes;   // what the setup stub copies from the body start
};

void PrintTo(const BigUnit& u, std::ostream* os) {
    *os << u.name;
}

class BigCoreLayout : public ::testing::TestWithParam<BigUnit> {};

TEST_P(BigCoreLayout, BodyLengthDistanceAndCopyRange) {
    const BigUnit& u = GetParam();
    EXPECT_EQ(static_cast<std::size_t>(u.end - u.body), u.length);
    EXPECT_EQ(word(u.data + 0x9E81), u.distance);
    EXPECT_EQ(word(u.data + 0x9E89), 0x10000u);
    EXPECT_EQ(word(u.data + 0x9E91), 0x20000u);
    // The code copy reads a fixed length past whatever follows the body: it must be mapped.
    volatile const std::uint8_t* last = u.body + u.copyBytes - 1;
    EXPECT_EQ(*last, *last);
    // Block B of the record runs 0x31 bytes past it; those bytes are zero padding.
    EXPECT_TRUE(allZero(u.data + 0x100D0, 0x31));
}

INSTANTIATE_TEST_SUITE_P(Plr, BigCoreLayout,
                         ::testing::Values(BigUnit{"unit16", plrUnit3_body, plrUnit3_end, plrUnit3_data, 7640,
                                                   0x10100F, 0x900 * 8},
                                           BigUnit{"unit0_pause_tail", plrUnit12_body, plrUnit12_end,
                                                   plrUnit12_data, 6874 - 3 + 60, 0x10100D, 0x2000 * 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// Unit 16: 60 blocks of 128 bytes, the last closed by jmp r15 at 0x55.
TEST(KernelLayout, Unit16Blocks) {
    const std::uint8_t* b = plrUnit3_body;
    for (int k = 0; k < 60; ++k) {
        SCOPED_TRACE("block " + std::to_string(k));
        const std::uint8_t* block = b + 128 * k;
        const int c = 4 * (k % 3);
        // vfmsub231pd xmm(c), xmm12, [rax + 0x5A5A5A5A]
        EXPECT_EQ(at(block, 9),
                  (Bytes{0xC4, static_cast<std::uint8_t>(c < 8 ? 0xE2 : 0x62), 0x99, 0xBA,
                         static_cast<std::uint8_t>(0x80 | ((c & 7) << 3)), 0x5A, 0x5A, 0x5A, 0x5A}));
        // The stores alternate between block A (r10, r11) and block B (r13, r14).
        EXPECT_EQ(block[0x12 + 4], k % 2 == 0 ? 0xA2 : 0xAD);
        EXPECT_EQ(at(block + 0x24, 8), (Bytes{0xC5, 0x79, 0x10, 0xB0, 0x7A, 0x5A, 0x5A, 0x5A}));
        EXPECT_EQ(at(block + 0x2C, 4), (Bytes{0x4D, 0x3B, 0xC8, 0x74}));
        EXPECT_EQ(block[0x30], 0x00);
        EXPECT_EQ(block[0x31 + 3], 0x98);  // vfmadd132pd
        EXPECT_EQ(at(block + 0x43, 6), kNop6);
        EXPECT_EQ(at(block + 0x49, 6), kNop6);
        EXPECT_EQ(at(block + 0x4F, 6), kNop6);
        if (k < 59) {
            EXPECT_EQ(at(block + 0x55, 5), (Bytes{0x4D, 0x3B, 0xC1, 0x75, 0x26}));
            EXPECT_TRUE(allZero(block + 0x5A, 38));
        } else {
            EXPECT_EQ(at(block + 0x55, 3), kJmpR15);
        }
    }
    EXPECT_EQ(at(plrUnit3_end, 9), kEndMarkerHook);
    EXPECT_EQ(plrUnit3_end[13], 0xC3);
}

// Unit 0's multiply-subtract stream: 54 blocks, 53 of 128 bytes and one of 87, then the nested
// pause tail in place of the closing jump.
TEST(KernelLayout, Unit0StreamWithPauseTail) {
    const std::uint8_t* b = plrUnit12_body;
    for (int k = 0; k < 54; ++k) {
        SCOPED_TRACE("block " + std::to_string(k));
        const std::uint8_t* block = b + 128 * k;
        EXPECT_EQ(block[3], 0xBA);                                              // vfmsub231pd
        EXPECT_EQ(at(block + 0x24, 5), (Bytes{0xC4, 0x41, 0x79, 0x10, 0xAC}));  // load via r12
        EXPECT_EQ(at(block + 0x2E, 5), (Bytes{0x4D, 0x3B, 0xC9, 0x75, 0x00}));  // cmp r9,r9; jne
        EXPECT_EQ(at(block + 0x45, 6), kNop6);
        if (k < 53) {
            EXPECT_EQ(at(block + 0x57, 5), (Bytes{0x4D, 0x3B, 0xC8, 0x75, 0x24}));  // cmp r9,r8; jne
            EXPECT_TRUE(allZero(block + 0x5C, 36));
        }
    }
    const std::uint8_t* tail = b + 53 * 128 + 87;
    EXPECT_EQ(at(tail, 6), (Bytes{0x41, 0x50, 0x41, 0x51, 0x41, 0x52}));  // push r8, r9, r10
    // Three nop/pause/decrement rounds close on jne; then pops and jmp r15.
    const Bytes round = {0x90, 0xF3, 0x90};
    EXPECT_EQ(at(tail + 27, 3), round);
    EXPECT_EQ(at(plrUnit12_end - 3, 3), kJmpR15);
    EXPECT_EQ(at(plrUnit12_end, 9), kEndMarkerHook);
}

// The big-core unit data record.
TEST(KernelLayout, BigCoreRecord) {
    for (const std::uint8_t* r : {plrUnit3_data, plrUnit12_data}) {
        EXPECT_EQ(word(r + 0x0000), 0x4000000000000001u);
        EXPECT_EQ(word(r + 0x0038), 0x4000000000000001u);
        EXPECT_EQ(word(r + 0x0080), 0x4000000000000002u);
        EXPECT_EQ(r[0x8080], 0x5A);
        EXPECT_EQ(word(r + 0x80C0) & 0xFFFFFFFF, 0x1F80u);
        EXPECT_EQ(word(r + 0x80C4), 0x5A5A5A5A5A5A5A5Au);
        EXPECT_EQ(word(r + 0x80CC), 0xA5A5A5A5A5A5A5A5u);
        EXPECT_EQ(r[0x9101], 0xFF);
        EXPECT_EQ(r[0xE101 + 127], 0xFF);
        EXPECT_EQ(word(r + 0x9E99), 10000000u);
        EXPECT_EQ(word(r + 0x9EA1), 3980u);
        EXPECT_EQ(word(r + 0xF101), 0x3FFFFFFFFFFFFFFEu);
        EXPECT_EQ(word(r + 0xFE01 + 16), 0x000001FFFFFFFFFFu);
        EXPECT_EQ(word(r + 0x10001), 0x3FFFFFFFFFFFFFF9u);
        EXPECT_EQ(r[0x10041 + 63], 0xA5);
        EXPECT_EQ(word(r + 0x10081 + 56), 0xBFFFFFFFFFFFFFFDu);
        EXPECT_TRUE(allZero(r + 0x00C0, 0x0D00 - 0x00C0));
    }
}

// The small-core unit: entry block, eight groups (225, 6 x 224, 191 bytes), closing jne, the
// one-byte NOP and the reload block.
struct SmallUnit {
    const char* name;
    const std::uint8_t* body;
    const std::uint8_t* loop;
    const std::uint8_t* reload;
    const std::uint8_t* data;
    int pauses;  // before the loop-closing jne: 0, 1 or 2 by level
};

void PrintTo(const SmallUnit& u, std::ostream* os) {
    *os << u.name;
}

class SmallCoreLayout : public ::testing::TestWithParam<SmallUnit> {};

// Step lengths of each group kind.
const std::vector<int> kFirst = {10, 9, 7, 9,  9,  5, 10, 10, 4, 14, 10, 10, 6,
                                 10, 8, 8, 10, 10, 6, 10, 9,  4, 11, 10, 10, 6};
const std::vector<int> kRegular = {10, 8, 8, 10, 10, 6, 10, 9,  2, 13, 10, 10, 6,
                                   10, 8, 8, 10, 10, 6, 10, 10, 2, 12, 10, 10, 6};
const std::vector<int> kTail = {10, 8, 8, 10, 10, 6, 10, 9,  4, 10, 10, 6,
                                10, 9, 2, 9,  9,  6, 10, 10, 6, 10, 9};

// Checks one group: branches carry only 0x3E before their opcode, imuls 0x67, the two jne
// targets of a full group sit on 16-byte boundaries.
void checkGroup(const std::uint8_t* g, const std::vector<int>& lengths, const std::vector<int>& branches,
                const std::vector<int>& imuls, const std::vector<int>& targets) {
    std::vector<std::size_t> offset(lengths.size() + 1, 0);
    std::partial_sum(lengths.begin(), lengths.end(), offset.begin() + 1);
    for (int s : branches) {
        const std::uint8_t* p = g + offset[static_cast<std::size_t>(s)];
        while (*p == 0x3E) ++p;
        EXPECT_TRUE((*p >= 0x70 && *p <= 0x7F) || (p[0] == 0x0F && (p[1] & 0xF0) == 0x80))
            << "step index " << s << " byte " << int(*p);
    }
    for (int s : imuls) {
        const std::uint8_t* p = g + offset[static_cast<std::size_t>(s)];
        while (*p == 0x67) ++p;
        EXPECT_EQ(at(p, 2), (Bytes{0x4D, 0x6B})) << "step index " << s;
    }
    for (int s : targets) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(g + offset[static_cast<std::size_t>(s)]) % 16, 0u);
    }
}

TEST_P(SmallCoreLayout, EntryGroupsAndReload) {
    const SmallUnit& u = GetParam();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(u.body) % 16, 0u);
    EXPECT_EQ(u.loop - u.body, 0x69);
    EXPECT_EQ(u.reload - u.body, 0x751 + 2 * u.pauses);
    EXPECT_EQ(at(u.body + 0x69 - 2, 2), (Bytes{0xFF, 0xE6}));  // the entry leaves through rsi
    // Entry block: rsi = the reload block's absolute address.
    const auto reload = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(u.reload));
    EXPECT_EQ(at(u.body + 42, 3), (Bytes{0x48, 0xC7, 0xC6}));
    std::uint32_t imm;
    std::memcpy(&imm, u.body + 45, 4);
    EXPECT_EQ(imm, reload);

    // Steps (0-based, NOPs counted as steps): branches 2, 8, 15, 21; imuls 5, 12, 18, 25.
    checkGroup(u.loop, kFirst, {2, 8, 15, 21}, {5, 12, 18, 25}, {10, 23});
    EXPECT_EQ(at(u.loop, 2), (Bytes{0x3E, 0xC4}));  // group 1 multiplies with vfmadd231pd (B8)
    EXPECT_EQ(u.loop[4], 0xB8);
    for (int g = 0; g < 6; ++g) {
        const std::uint8_t* group = u.loop + 225 + 224 * g;
        SCOPED_TRACE("group " + std::to_string(g + 2));
        checkGroup(group, kRegular, {2, 8, 15, 21}, {5, 12, 18, 25}, {10, 23});
        EXPECT_EQ(group[4], 0xBC);  // vfnmadd231pd
    }
    const std::uint8_t* tail = u.loop + 225 + 224 * 6;
    checkGroup(tail, kTail, {2, 8, 14}, {5, 11, 17}, {});
    for (int p = 0; p < u.pauses; ++p) EXPECT_EQ(tail[191 + 2 * p], 0xF3);
    const std::uint8_t* closing = tail + 191 + 2 * u.pauses;
    EXPECT_EQ(at(closing, 3), (Bytes{0x3E, 0x0F, 0x85}));
    std::int32_t rel;
    std::memcpy(&rel, closing + 3, 4);
    EXPECT_EQ(closing + 7 + rel, u.loop);
    EXPECT_EQ(closing[7], 0x90);
    EXPECT_EQ(closing + 8, u.reload);
    // The tail's step 9 jumps to that one-byte NOP.
    const std::uint8_t* je = tail + 75 - 2;
    EXPECT_EQ(je[0], 0x74);
    EXPECT_EQ(je + 2 + static_cast<std::int8_t>(je[1]), closing + 7);
    EXPECT_EQ(word(u.data + 0x9E81), 0x101011u);
    volatile const std::uint8_t* last = u.body + 0x1C00 * 8 - 1;
    EXPECT_EQ(*last, *last);
}

INSTANTIATE_TEST_SUITE_P(
    Plr, SmallCoreLayout,
    ::testing::Values(
        SmallUnit{"level100", plrUnit10_body, plrUnit10_loop, plrUnit10_reload, plrUnit10_data, 0},
        SmallUnit{"tdp", plrUnit13_body, plrUnit13_loop, plrUnit13_reload, plrUnit13_data, 0},
        SmallUnit{"level90", smallUnit90_body, smallUnit90_loop, smallUnit90_reload, smallUnit90_data, 1},
        SmallUnit{"level80", smallUnit80_body, smallUnit80_loop, smallUnit80_reload, smallUnit80_data, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Test 10's reload block returns through jne/ret; test 13's ends with three nested one-round
// countdowns and a subtraction that leaves ZF clear before its jump to the loop top.
TEST(KernelLayout, ReloadEndings) {
    const Bytes subRdi = {0x48, 0x83, 0xEF, 0x01};
    EXPECT_EQ(at(plrUnit10_end - 1, 1), Bytes{0xC3});
    EXPECT_EQ(at(plrUnit10_end - 11, 4), subRdi);
    EXPECT_EQ(at(plrUnit13_end - 9, 4), subRdi);
    EXPECT_EQ(plrUnit13_end[-5], 0xE9);
    std::int32_t rel;
    std::memcpy(&rel, plrUnit13_end - 4, 4);
    EXPECT_EQ(plrUnit13_end + rel, plrUnit13_loop);
    int nops = 0;
    for (const std::uint8_t* p = plrUnit13_reload + 0x40; p < plrUnit13_end; ++p) nops += *p == 0x90;
    EXPECT_EQ(nops, 3);
}

// The small-core data region: the given doubles, the store areas, MXCSR and the distances.
TEST(KernelLayout, SmallCoreRegion) {
    const std::uint8_t* r = plrUnit10_data;
    auto dbl = [&](std::size_t offset) {
        double d;
        std::memcpy(&d, r + offset, sizeof d);
        return d;
    };
    EXPECT_EQ(r[0x7F], 0x5A);
    EXPECT_EQ(dbl(0x80), -16.056541512603594);
    EXPECT_EQ(dbl(0x80 + 24), -16.056541512603594);
    EXPECT_EQ(dbl(0xA0), -2.0533497988597507);
    EXPECT_EQ(dbl(0x100), -13.466090536704542);
    EXPECT_EQ(dbl(0x118), -4.065278499754805);
    for (int i = 4; i < 16; ++i) EXPECT_TRUE(dbl(0x100 + 8 * i) > -14 && dbl(0x100 + 8 * i) < 17);
    EXPECT_EQ(dbl(0x180), -0.24450029657426847);
    for (int i = 0; i < 12; ++i) EXPECT_LT(std::abs(dbl(0x180 + 8 * i)), 0.34);
    EXPECT_EQ(word(r + 0x80C0) & 0xFFFFFFFF, 0x1F80u);
    EXPECT_EQ(r[0x10001], 0xA5);
    EXPECT_EQ(dbl(0x10081), -6.84685754904234);
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(dbl(0x10081 + 8 * i) > -16 && dbl(0x10081 + 8 * i) < 14);
    EXPECT_EQ(dbl(0x10101), -18.643639356746917);
    EXPECT_EQ(std::memcmp(plrUnit10_data, plrUnit13_data, 0x10190), 0);
}

}  // namespace
