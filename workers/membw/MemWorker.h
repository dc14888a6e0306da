#pragma once
// The memory worker's parts that tests reach in process: its settings and their parser, the
// access loop (with a pass bound, so that a test can end it) and the bounded wide formatting of
// its messages.

#include <cstdint>
#include <string>

#include "platform/win/Win.h"

namespace vorn::workers::membw {

inline constexpr std::size_t kFolderCapacity = 260;  // wide characters with the terminator
inline constexpr std::size_t kMessageCapacity = 260;

struct MemWorkerSettings {
    std::uint64_t regionSize = 0;  // bytes
    std::int32_t stride = 0;       // a multiple of 64, at least 64
    std::int32_t mode = 0;         // 1: file mode, else DRAM mode
    std::int32_t fileNumber1 = 0;
    std::int32_t fileNumber2 = 0;
    std::int32_t threadIndex = 0;
    std::int32_t kind4Threads = 0;
    std::uint32_t selectMask = 0;
    std::int32_t smt = 0;
    // The first word that is not the sibling word, no whole number or outside what the worker
    // takes, its text and what the word takes: refused with all three.
    const char* refusedWord = nullptr;
    const char* refusedText = nullptr;
    std::string refusedExpected;
    std::int32_t kind = 0;  // 1 read, 2 write, 4 copy with kind4Threads threads, else copy
    wchar_t folder[kFolderCapacity] = {};
    win::GROUP_AFFINITY pair1{};
    win::GROUP_AFFINITY pair2{};
    bool wideStores = false;
};

// Fills `s` from the program's 18 words (argv[1] to argv[18]); false for a command line the
// worker refuses: another count of words, or the first refused word (the sibling word or a
// number) named in `s`.
bool parseArguments(int argc, const char* const* argv, MemWorkerSettings& s);

// How many threads the worker starts at most, and whether thread `j` is let start.
int threadCount(const MemWorkerSettings& s);
bool threadSelected(const MemWorkerSettings& s, int j);

// Passes over elements 0 to n - 2 of `walked` (none when n is 1 or less), each element `stride`
// bytes from the last: kind 1 reads each element's first byte, kind 2 stores the first 16 (or,
// with `wideStores`, 64) bytes of `other` there with non-temporal stores, any other kind copies
// each element's first byte to the same offset of `other`. `passes` 0 runs for ever.
void memAccessLoop(std::int32_t kind, std::uint8_t* walked, std::uint8_t* other, std::uint64_t n,
                   std::uint64_t stride, bool wideStores, std::uint64_t passes);

// Bounded wide formatting, as the platform's StringCchPrintfW: 0 when the text fits;
// 0x8007007A with the first capacity - 1 characters when it does not; 0x80070057 for a
// capacity of 0 or above 0x7FFFFFFF (an empty buffer unless the capacity is 0).
std::uint32_t formatWide(wchar_t* buffer, std::size_t capacity, const wchar_t* format, ...);

// Formats a message into 260 wide characters and prints it on standard output.
void printWideMessage(const wchar_t* format, ...);

}  // namespace vorn::workers::membw
