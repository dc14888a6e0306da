// The memory worker's parser, thread choice, bounded access loop and wide formatting, in process.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "workers/frame/FeatureGuard.h"
#include "workers/membw/MemWorker.h"

namespace {

using namespace vorn::workers::membw;

// The main program's words, with `changes` (word number -> text) applied; `count` words in all.
std::vector<std::string> words(std::vector<std::pair<int, std::string>> changes = {}, int count = 18) {
    // Index 0 holds the program's name, so word n sits at index n, as in argv. Unchanged, the
    // words ask for DRAM mode, a 16 MiB region, stride 64 and kind 1.
    std::vector<std::string> w = {"membw_stress", "Nimbo", "0", "nopath", "0", "1", "0",
                                  "4294967295",   "1",     "0", "3",      "0", "3", "16",
                                  "100",          "64",    "0", "1",      "0"};
    for (const auto& [n, text] : changes) w[static_cast<std::size_t>(n)] = text;
    // The changes come first, while all 18 words exist. A count of 17 then drops the last word and
    // 19 appends a "0", so argc becomes 18 or 20 instead of 19.
    w.resize(static_cast<std::size_t>(count) + 1, "0");
    return w;
}

bool parse(const std::vector<std::string>& w, MemWorkerSettings& s) {
    // The pointers borrow from `w`, and a refusal keeps one of them in `s.refusedText`: that field
    // must not be read once `w` is gone. The folder is copied.
    std::vector<const char*> argv;
    for (const auto& x : w) argv.push_back(x.c_str());
    return parseArguments(static_cast<int>(argv.size()), argv.data(), s);
}

struct ParseCase {
    const char* name;
    std::vector<std::pair<int, std::string>> changes;
    int count;
    bool accepted;
    // The stride after rounding down to a multiple of 64, compared for accepted rows only.
    std::int32_t stride;
};

// GoogleTest finds this overload by argument type and prints the row's name instead of its raw
// bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class MemWorkerParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(MemWorkerParse, AcceptsOrRefuses) {
    const ParseCase& c = GetParam();
    MemWorkerSettings s;
    ASSERT_EQ(parse(words(c.changes, c.count), s), c.accepted);
    // A refused parse may still have set the stride: regionOneStride is refused only after it
    // became 1048576, so the 0 in such rows is no expectation.
    if (c.accepted) {
        EXPECT_EQ(s.stride, c.stride);
    }
}

// Rows sit on both sides of each limit. A 1 MiB region holds one stride of 1048576 bytes (refused)
// but two of 524288 (accepted); 17592186044416 MiB is 2^44, which shifted left by 20 would need a
// 65th bit.
INSTANTIATE_TEST_SUITE_P(
    Table, MemWorkerParse,
    ::testing::Values(ParseCase{"plain", {}, 18, true, 64},
                      ParseCase{"lowerCaseSibling", {{1, "nimbo"}}, 18, false, 0},
                      ParseCase{"longerSibling", {{1, "Nimbo2"}}, 18, false, 0},
                      ParseCase{"seventeenWords", {}, 17, false, 0},
                      ParseCase{"nineteenWords", {}, 19, false, 0},
                      ParseCase{"stride100", {{15, "100"}}, 18, true, 64},
                      ParseCase{"stride127", {{15, "127"}}, 18, true, 64},
                      ParseCase{"stride128", {{15, "128"}}, 18, true, 128},
                      ParseCase{"stride63", {{15, "63"}}, 18, false, 0},
                      ParseCase{"strideWord", {{15, "line"}}, 18, false, 0},
                      ParseCase{"regionZero", {{13, "0"}}, 18, false, 0},
                      ParseCase{"regionOneStride", {{13, "1"}, {15, "1048576"}}, 18, false, 0},
                      ParseCase{"regionTwoStrides", {{13, "1"}, {15, "524288"}}, 18, true, 524288},
                      ParseCase{"regionBeyond64Bits", {{13, "17592186044416"}}, 18, false, 0},
                      ParseCase{"kind4ThreeThreads", {{17, "4"}, {6, "3"}}, 18, false, 0},
                      ParseCase{"kind4TwoThreads", {{17, "4"}, {6, "2"}}, 18, true, 64},
                      ParseCase{"processor1Is64", {{10, "64"}}, 18, false, 0},
                      ParseCase{"processor2Is64", {{12, "64"}}, 18, false, 0},
                      ParseCase{"processorNegative", {{10, "-1"}}, 18, false, 0},
                      ParseCase{"processor63", {{10, "63"}, {12, "63"}}, 18, true, 64}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MemWorker, SettingsFromTheWords) {
    MemWorkerSettings s;
    ASSERT_TRUE(
        parse(words({{2, "1"}, {3, "/tmp/x"}, {9, "1"}, {10, "5"}, {11, "2"}, {12, "6"}, {18, "1"}}), s));
    EXPECT_EQ(s.mode, 1);
    EXPECT_EQ(std::wstring(s.folder), L"/tmp/x");
    EXPECT_EQ(s.regionSize, 16u << 20);
    EXPECT_EQ(s.pair1.Group, 1);
    EXPECT_EQ(s.pair1.Mask, 1u << 5);
    EXPECT_EQ(s.pair2.Group, 2);
    EXPECT_EQ(s.pair2.Mask, 1u << 6);
    EXPECT_TRUE(s.wideStores);
    // A folder longer than the settings hold is cut.
    ASSERT_TRUE(parse(words({{3, std::string(400, 'f')}}), s));
    // 259 characters are kept, since the last of the 260 places is the terminator's.
    EXPECT_EQ(std::wcslen(s.folder), kFolderCapacity - 1);
}

TEST(MemWorker, ThreadsByFlagMaskAndKind) {
    // One `s` can serve all these parses because each succeeds: the parser never clears
    // `refusedWord`, so after one refusal every later parse into it would fail too.
    MemWorkerSettings s;
    ASSERT_TRUE(parse(words({{8, "0"}, {7, "0"}}), s));  // SMT 0: one thread, whatever the mask
    EXPECT_EQ(threadCount(s), 1);
    EXPECT_TRUE(threadSelected(s, 0));
    ASSERT_TRUE(parse(words({{8, "1"}, {7, "2"}}), s));  // only thread 1
    EXPECT_EQ(threadCount(s), 2);
    EXPECT_FALSE(threadSelected(s, 0));
    EXPECT_TRUE(threadSelected(s, 1));
    // The count stays 2 with an empty mask; it is the selection that holds both threads back.
    ASSERT_TRUE(parse(words({{8, "1"}, {7, "0"}}), s));
    EXPECT_FALSE(threadSelected(s, 0));
    EXPECT_FALSE(threadSelected(s, 1));
    // For kind 4 the count comes from word 6 alone, although the SMT flag is still 1 here.
    ASSERT_TRUE(parse(words({{17, "4"}, {6, "0"}, {7, "0"}}), s));
    EXPECT_EQ(threadCount(s), 0);
    ASSERT_TRUE(parse(words({{17, "4"}, {6, "2"}, {7, "0"}}), s));  // kind 4 ignores the mask
    EXPECT_EQ(threadCount(s), 2);
    EXPECT_TRUE(threadSelected(s, 1));
}

// --- the access loop ------------------------------------------------------------------------------

// Two buffers of `count` page-sized elements; the pages of elements count - 2 and on are
// inaccessible, so a walk past its last element faults.
struct Buffers {
    // Protection works on whole pages, so an element must fill whole ones; this takes 4096-byte
    // pages.
    static constexpr std::size_t kStride = 4096;
    explicit Buffers(std::size_t count) : count_(count) {
        for (auto** b : {&walked, &other}) {
            void* p =
                ::mmap(nullptr, count * kStride, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            EXPECT_NE(p, MAP_FAILED);
            *b = static_cast<std::uint8_t*>(p);
            for (std::size_t i = 0; i < count * kStride; ++i) (*b)[i] = static_cast<std::uint8_t>(i * 7 + 1);
        }
        // `walked` gets a pattern of its own so that a transfer shows: at each element's start it
        // holds 5 where `other` holds 1.
        for (std::size_t i = 0; i < count * kStride; ++i) walked[i] = static_cast<std::uint8_t>(i * 13 + 5);
        // With 8 elements, 0 to 5 stay open and 6 and 7 are closed; with 2, nothing is open. The
        // test for fewer than 2 keeps the unsigned subtraction from wrapping.
        const std::size_t open = count >= 2 ? count - 2 : 0;
        ::mprotect(walked + open * kStride, (count - open) * kStride, PROT_NONE);
        ::mprotect(other + open * kStride, (count - open) * kStride, PROT_NONE);
        // Only the open pages are saved, as reading a closed one would fault.
        before.assign(walked, walked + open * kStride);
        otherBefore.assign(other, other + open * kStride);
    }
    // Both mappings belong to this object, so it must not be copied: each copy would unmap them
    // again.
    ~Buffers() {
        ::munmap(walked, count_ * kStride);
        ::munmap(other, count_ * kStride);
    }
    std::size_t count_;
    std::uint8_t* walked = nullptr;
    std::uint8_t* other = nullptr;
    std::vector<std::uint8_t> before, otherBefore;
};

struct LoopCase {
    const char* name;
    std::int32_t kind;
    bool wide;
    std::size_t stored;  // bytes written at each element start of the walked buffer
};

class MemWorkerLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(MemWorkerLoop, VisitsCountLessTwoElementsAtTheirStart) {
    const LoopCase& c = GetParam();
    // Only the 64-byte case needs AVX-512F; the other kinds run on any processor here.
    if (c.wide && vorn::workers::missingFeatures(vorn::workers::featureAvx512F) != 0) {
        GTEST_SKIP() << "this processor lacks AVX-512F: no 64-byte stores here";
    }
    constexpr std::size_t kCount = 8, kVisited = kCount - 2;
    Buffers b(kCount);
    // The loop takes one less than the element count and itself stops one short: n is 7, so
    // elements 0 to 5 are visited. Two passes leave the same bytes as one, because no kind changes
    // its own source; 0 passes would never return.
    memAccessLoop(c.kind, b.walked, b.other, kCount - 1, Buffers::kStride, c.wide, 2);
    // Every open byte is compared, so a write between two element starts fails as well.
    for (std::size_t i = 0; i < kVisited * Buffers::kStride; ++i) {
        const std::size_t offset = i % Buffers::kStride;
        std::uint8_t walked = b.before[i], other = b.otherBefore[i];
        // Each element receives the beginning of `other`, not the bytes at its own offset there:
        // with 16 stored, byte 4099 of `walked` must equal byte 3 of `other`.
        if (offset < c.stored) walked = b.otherBefore[offset];               // stored from the other's start
        if (c.kind != 1 && c.kind != 2 && offset == 0) other = b.before[i];  // the first byte copied
        ASSERT_EQ(b.walked[i], walked) << "walked byte " << i;
        ASSERT_EQ(b.other[i], other) << "other byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, MemWorkerLoop,
                         ::testing::Values(LoopCase{"read", 1, false, 0}, LoopCase{"write16", 2, false, 16},
                                           LoopCase{"write64", 2, true, 64}, LoopCase{"copy", 3, false, 0},
                                           LoopCase{"copyKind4", 4, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two strides give n = 1 and so no elements: all 100 passes only pause, and a single access would
// fault.
TEST(MemWorker, RegionOfTwoStridesTouchesNothing) {
    Buffers b(2);  // every page inaccessible
    for (std::int32_t kind : {1, 2, 3})
        memAccessLoop(kind, b.walked, b.other, 1, Buffers::kStride, false, 100);
}

// --- wide formatting ------------------------------------------------------------------------------

TEST(MemWorker, FormatWideAsTheBoundedPlatformCall) {
    wchar_t buffer[16];
    EXPECT_EQ(formatWide(buffer, 16, L"%ls_%d", L"ab", 7), 0u);
    EXPECT_EQ(std::wstring(buffer), L"ab_7");
    // Capacity 5 keeps four characters and the terminator.
    EXPECT_EQ(formatWide(buffer, 5, L"%ls", L"abcdefgh"), 0x8007007Au);
    EXPECT_EQ(std::wstring(buffer), L"abcd");
    EXPECT_EQ(formatWide(buffer, 4, L"%ls", L"abcd"), 0x8007007Au);  // no room for the terminator
    EXPECT_EQ(std::wstring(buffer), L"abc");
    EXPECT_EQ(formatWide(buffer, 5, L"%ls", L"abcd"), 0u);
    buffer[0] = L'z';
    // With capacity 0 not even a terminator may be written, so the 'z' stays.
    EXPECT_EQ(formatWide(buffer, 0, L"x"), 0x80070057u);
    EXPECT_EQ(buffer[0], L'z');
    // One above the largest capacity is refused before any formatting; only the first character is
    // written, to empty the buffer.
    EXPECT_EQ(formatWide(buffer, 0x80000000u, L"x"), 0x80070057u);
    EXPECT_EQ(buffer[0], L'\0');
    // The largest capacity passes although the array holds 16: only the text and its terminator
    // are written, and the scratch space starts at 257 characters whatever the capacity.
    EXPECT_EQ(formatWide(buffer, 0x7FFFFFFFu, L"%d", 42), 0u);
}

}  // namespace
