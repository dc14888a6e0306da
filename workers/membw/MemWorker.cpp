#include "workers/membw/MemWorker.h"

#include <immintrin.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "sdk/numbers/Numbers.h"

namespace vorn::workers::membw {

namespace {

constexpr std::uint32_t kInsufficientBuffer = 0x8007007A;
constexpr std::uint32_t kInvalidArgument = 0x80070057;
constexpr std::size_t kMaxCapacity = 0x7FFFFFFF;

// Notes the first refused word in `s`.
void refuse(const char* text, const char* what, std::string expected, MemWorkerSettings& s) {
    if (s.refusedWord != nullptr) return;
    s.refusedWord = what;
    s.refusedText = text;
    s.refusedExpected = std::move(expected);
}

// Every numeric word is a whole number from `low` to `high`: another is noted in `s` (the first)
// and reads 0. Cut to its field's width it would run what nobody typed.
std::int64_t number(const char* text, const char* what, MemWorkerSettings& s, std::int64_t low = INT64_MIN,
                    std::int64_t high = INT64_MAX, const char* expected = nullptr) {
    const auto value = numbers::whole(text);
    if (!value) {
        refuse(text, what, "a whole number", s);
        return 0;
    }
    if (*value < low || *value > high) {
        refuse(text, what, expected, s);
        return 0;
    }
    return *value;
}

std::int32_t word32(const char* text, const char* what, MemWorkerSettings& s, std::int64_t low,
                    std::int64_t high, const char* expected) {
    return static_cast<std::int32_t>(number(text, what, s, low, high, expected));
}

// The processor of words 10 and 12 as a one-bit mask of the 64 a group holds.
win::KAFFINITY processorMask(const char* text, MemWorkerSettings& s) {
    return win::KAFFINITY{1} << number(text, "logical processor", s, 0, 63,
                                       "0 to 63 (its number within the group)");
}

// A byte of the thread's own that every read goes to, so that no read is dropped.
thread_local volatile std::uint8_t sink;

__attribute__((target("avx512f"))) void store64(std::uint8_t* to, const std::uint8_t* from) {
    _mm512_stream_si512(reinterpret_cast<__m512i*>(to), _mm512_loadu_si512(from));
}

__attribute__((target("avx512f"))) void clearUpperState() {
    _mm256_zeroupper();
}

std::uint32_t formatWideList(wchar_t* buffer, std::size_t capacity, const wchar_t* format, va_list args) {
    if (capacity == 0 || capacity > kMaxCapacity) {
        if (capacity != 0 && buffer != nullptr) buffer[0] = L'\0';
        return kInvalidArgument;
    }
    std::vector<wchar_t> text(capacity < 256 ? capacity + 1 : 257);
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        const int n = std::vswprintf(text.data(), text.size(), format, copy);
        va_end(copy);
        if (n >= 0) break;
        if (text.size() > (std::size_t{1} << 24)) {  // not a length problem: an encoding error
            buffer[0] = L'\0';
            return kInvalidArgument;
        }
        text.resize(text.size() * 2);
    }
    const std::size_t length = std::wcslen(text.data());
    const std::size_t kept = length < capacity ? length : capacity - 1;
    std::wmemcpy(buffer, text.data(), kept);
    buffer[kept] = L'\0';
    return length < capacity ? 0 : kInsufficientBuffer;
}

}  // namespace

bool parseArguments(int argc, const char* const* argv, MemWorkerSettings& s) {
    if (argc != 19) return false;
    if (std::strcmp(argv[1], "Nimbo") != 0) {
        refuse(argv[1], "first word", "Nimbo", s);
        return false;
    }
    constexpr std::int64_t kInt32 = INT32_MAX;
    constexpr std::int64_t kMaxRegionMib = (std::int64_t{1} << 44) - 1;  // a region within 64 bits
    s.mode = word32(argv[2], "mode", s, 0, 1, "0 (DRAM) or 1 (file)");
    // The folder is widened character by character; one that does not fit is cut.
    std::size_t i = 0;
    for (const char* c = argv[3]; *c != '\0' && i + 1 < kFolderCapacity; ++c, ++i) {
        s.folder[i] = static_cast<wchar_t>(static_cast<unsigned char>(*c));
    }
    s.folder[i] = L'\0';
    s.fileNumber1 = word32(argv[4], "file number 1", s, 0, kInt32, "0 to 2147483647");
    s.fileNumber2 = word32(argv[5], "file number 2", s, 0, kInt32, "0 to 2147483647");
    // A third thread has no place.
    s.kind4Threads = word32(argv[6], "thread count", s, 0, 2, "0, 1 or 2");
    s.selectMask =
        static_cast<std::uint32_t>(number(argv[7], "thread mask", s, 0, UINT32_MAX, "0 to 4294967295"));
    s.smt = word32(argv[8], "SMT flag", s, 0, 1, "0 or 1");
    s.pair1.Group = static_cast<win::WORD>(number(argv[9], "processor group", s, 0, 65535, "0 to 65535"));
    s.pair1.Mask = processorMask(argv[10], s);
    s.pair2.Group = static_cast<win::WORD>(number(argv[11], "processor group", s, 0, 65535, "0 to 65535"));
    s.pair2.Mask = processorMask(argv[12], s);
    const std::int64_t mib =
        number(argv[13], "region size", s, 1, kMaxRegionMib, "1 to 17592186044415 (MiB)");
    number(argv[14], "fourteenth word", s);  // not used
    // A stride below one line would divide by zero.
    const std::int32_t stride = word32(argv[15], "stride", s, 64, kInt32, "64 to 2147483647");
    number(argv[16], "sixteenth word", s);  // not used
    s.kind = word32(argv[17], "kind", s, 1, 4, "1 (read), 2 (write), 3 (copy) or 4");
    s.wideStores = number(argv[18], "store width", s, 0, 1, "0 (16 bytes) or 1 (64 bytes)") != 0;
    if (s.refusedWord == nullptr) {
        s.stride = stride / 64 * 64;
        s.regionSize = static_cast<std::uint64_t>(mib) << 20;
        // A region of fewer than two strides would make the walk's element count wrap and run past
        // the buffer.
        if (s.regionSize / static_cast<std::uint64_t>(s.stride) < 2)
            refuse(argv[13], "region size", "at least two strides of " + std::to_string(s.stride) + " bytes",
                   s);
    }
    return s.refusedWord == nullptr;
}

int threadCount(const MemWorkerSettings& s) {
    if (s.kind == 4) return s.kind4Threads;
    return s.smt == 1 ? 2 : 1;
}

bool threadSelected(const MemWorkerSettings& s, int j) {
    return s.smt == 0 || s.kind == 4 || ((s.selectMask >> (j % 32)) & 1u) != 0;
}

void memAccessLoop(std::int32_t kind, std::uint8_t* walked, std::uint8_t* other, std::uint64_t n,
                   std::uint64_t stride, bool wideStores, std::uint64_t passes) {
    const std::uint64_t elements = n > 1 ? n - 1 : 0;
    for (std::uint64_t pass = 0; passes == 0 || pass < passes; ++pass) {
        if (kind == 1) {
            for (std::uint64_t i = 0; i < elements; ++i) {
                sink = *static_cast<volatile const std::uint8_t*>(walked + i * stride);
            }
        } else if (kind == 2 && wideStores) {
            for (std::uint64_t i = 0; i < elements; ++i) store64(walked + i * stride, other);
            clearUpperState();
        } else if (kind == 2) {
            for (std::uint64_t i = 0; i < elements; ++i) {
                _mm_stream_si128(reinterpret_cast<__m128i*>(walked + i * stride),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(other)));
            }
        } else {
            for (std::uint64_t i = 0; i < elements; ++i) {
                static_cast<volatile std::uint8_t*>(other)[i * stride] =
                    static_cast<volatile const std::uint8_t*>(walked)[i * stride];
            }
        }
        if (elements == 0) {
            asm volatile("pause");  // an empty pass: spin without touching memory
        }
    }
    _mm_sfence();  // a bounded run's streamed stores are visible when it returns
}

std::uint32_t formatWide(wchar_t* buffer, std::size_t capacity, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const std::uint32_t status = formatWideList(buffer, capacity, format, args);
    va_end(args);
    return status;
}

void printWideMessage(const wchar_t* format, ...) {
    wchar_t text[kMessageCapacity];
    va_list args;
    va_start(args, format);
    formatWideList(text, kMessageCapacity, format, args);  // a longer message is cut
    va_end(args);
    // Narrowed as the folder was widened: one byte per character.
    std::string narrow;
    for (const wchar_t* c = text; *c != L'\0'; ++c) narrow += static_cast<char>(*c);
    std::fputs(narrow.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace vorn::workers::membw
