/*
 * Checks the OS layer's memory, text, folder and time functions through their statuses and the
 * bytes they leave behind. The memory tests run tables of cases: a buffer is filled with a marker
 * byte, one call is made, and each byte is compared, so that a write beyond the expected range
 * shows up. The text tests use buffers too small for their input to reach the cutting paths. The
 * folder and time tests also follow ownership, giving listed names back to osFreeStringArray with
 * their count and single strings to os_free. Each test sets up its own data, so their order does
 * not matter.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <vector>

#include "sdk/os/OsLayer.h"
#include "testing/TempFolder.h"

namespace {

struct MemsetCase {
    const char* what;
    bool nullDestination;
    std::uint64_t size;
    int value;
    std::uint64_t count;
    HaldenStatus expected;
    std::size_t zeroed;  // bytes of the 16-byte buffer that end up 0
};

TEST(OsMemory, MemsetStatuses) {
    // An oversized count and an oversized size are refused differently. Count 20 with size 12
    // still zeroes 12 bytes and leaves the last four alone, while a size of 2^63 is refused with
    // nothing written.
    const MemsetCase cases[] = {
        {"count within size", false, 16, 0, 8, HALDEN_SUCCESS, 8},
        {"count equal to size", false, 16, 0, 16, HALDEN_SUCCESS, 16},
        {"value is ignored, zeroes written", false, 16, 255, 4, HALDEN_SUCCESS, 4},
        {"count above size zeroes exactly the size", false, 12, 0, 20, HALDEN_INVALID_ARGUMENT, 12},
        {"size above the largest signed 64-bit value", false, 0x8000000000000000ull, 0, 1,
         HALDEN_INVALID_ARGUMENT, 0},
        {"null destination", true, 16, 0, 4, HALDEN_NULL_OR_EMPTY, 0},
        {"count 0", false, 16, 0, 0, HALDEN_SUCCESS, 0},
    };
    for (const MemsetCase& c : cases) {
        std::array<unsigned char, 16> buffer{};
        // The marker differs from 0 and from the 255 passed as value, so zeroed, value-filled and
        // untouched bytes can be told apart.
        buffer.fill(0xAB);
        const HaldenStatus status =
            osMemset(c.nullDestination ? nullptr : buffer.data(), c.size, c.value, c.count);
        EXPECT_EQ(status, c.expected) << c.what;
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], i < c.zeroed ? 0 : 0xAB) << c.what << " byte " << i;
        }
    }
}

struct MemcpyCase {
    const char* what;
    bool nullDestination;
    bool nullSource;
    std::uint64_t size;
    std::uint64_t count;
    HaldenStatus expected;
    const char* result;  // the 8-byte destination afterwards: 'S' source byte, '0' zero, 'D' untouched
};

TEST(OsMemory, MemcpyStatuses) {
    // As with osMemset, a count above the size clears the destination: 7 into 6 zeroes six bytes
    // and spares the last two. A null source also clears it, except when count is 0 and nothing
    // was asked for.
    const MemcpyCase cases[] = {
        {"bounded copy", false, false, 8, 5, HALDEN_SUCCESS, "SSSSSDDD"},
        {"count 0 copies nothing", false, false, 8, 0, HALDEN_SUCCESS, "DDDDDDDD"},
        {"count 0 with null source", false, true, 8, 0, HALDEN_SUCCESS, "DDDDDDDD"},
        {"count one above the size zeroes the destination", false, false, 6, 7, HALDEN_INVALID_ARGUMENT,
         "000000DD"},
        {"null source zeroes the destination", false, true, 8, 4, HALDEN_NULL_OR_EMPTY, "00000000"},
        {"null destination", true, false, 8, 4, HALDEN_NULL_OR_EMPTY, "DDDDDDDD"},
        {"size above the largest signed 64-bit value", false, false, ~0ull, 4, HALDEN_INVALID_ARGUMENT,
         "DDDDDDDD"},
    };
    // No source byte is 0 or 0xEE, so the letters S, 0 and D in the expected result cannot be
    // confused.
    const std::array<unsigned char, 8> source{1, 2, 3, 4, 5, 6, 7, 8};
    for (const MemcpyCase& c : cases) {
        std::array<unsigned char, 8> destination{};
        destination.fill(0xEE);
        const HaldenStatus status = osMemcpy(c.nullDestination ? nullptr : destination.data(), c.size,
                                             c.nullSource ? nullptr : source.data(), c.count);
        EXPECT_EQ(status, c.expected) << c.what;
        for (std::size_t i = 0; i < destination.size(); ++i) {
            const unsigned expected = c.result[i] == 'S' ? source[i] : (c.result[i] == '0' ? 0u : 0xEEu);
            EXPECT_EQ(destination[i], expected) << c.what << " byte " << i;
        }
    }
}

TEST(OsMemory, MemcpyOfOverlappingRangesKeepsTheSource) {
    char text[] = "abcdefgh";
    // Source and destination share the bytes at indexes 2 to 4. A plain forward copy would read
    // bytes it had already replaced and give "abababah".
    EXPECT_EQ(osMemcpy(text + 2, 6, text, 5), HALDEN_SUCCESS);
    EXPECT_STREQ(text, "ababcdeh");
}

TEST(OsText, StrncpyStoresCountCharactersAndTerminator) {
    char destination[8];
    std::memset(destination, 'x', sizeof(destination));
    osStrncpy(destination, "0123456789", 4);
    EXPECT_STREQ(destination, "0123");
    // Four characters and the terminator take indexes 0 to 4, so index 5 must still hold the
    // filler.
    EXPECT_EQ(destination[5], 'x');
    osStrncpy(destination, "ab", 4);
    EXPECT_STREQ(destination, "ab");
}

TEST(OsText, SnprintfCutsAndAnswersMinusOne) {
    char destination[6];
    EXPECT_EQ(osSnprintf(destination, sizeof(destination), "%s", "abc"), 3);
    EXPECT_STREQ(destination, "abc");
    // Size 6 leaves room for five characters: the text is cut to "abcde" and the answer is -1, not
    // the full length of 8.
    EXPECT_EQ(osSnprintf(destination, sizeof(destination), "%s", "abcdefgh"), -1);
    EXPECT_STREQ(destination, "abcde");
    EXPECT_EQ(osSnprintf(destination, 0, "%s", "abc"), -1);
}

TEST(OsText, StrcatIsBounded) {
    char destination[8] = "abc";
    osStrcat(destination, sizeof(destination), "defghij");
    // Three characters are present and the eighth byte is kept for the terminator, so only "defg"
    // of the seven is added.
    EXPECT_STREQ(destination, "abcdefg");
    // An array with no terminator at all: the last character is given up for one, and "q" is not
    // appended.
    char unterminated[4] = {'w', 'x', 'y', 'z'};
    osStrcat(unterminated, sizeof(unterminated), "q");
    EXPECT_EQ(unterminated[3], '\0');
}

TEST(OsText, StandardOperations) {
    EXPECT_EQ(osAtoi("-42"), -42);
    EXPECT_EQ(osStrlen("four"), 4u);
    // osStrtok writes into its text, so this has to be an array and not a pointer to a literal.
    char text[] = "a,b;c";
    char* context = nullptr;
    std::vector<std::string> tokens;
    for (char* token = osStrtok(text, ",;", &context); token != nullptr;
         token = osStrtok(nullptr, ",;", &context)) {
        tokens.emplace_back(token);
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "c"}));
    int value = 0;
    EXPECT_EQ(osSscanf("v=17", "v=%d", &value), 1);
    EXPECT_EQ(value, 17);
}

TEST(OsFolders, ListFilesSkipsFoldersAndFreesItsArray) {
    vorn::test::TempFolder folder;
    std::filesystem::create_directory(folder.path() / "sub");
    // Junk start values show that osListFiles itself writes the null array and the count of 0 for
    // a folder holding only a subfolder.
    char** names = reinterpret_cast<char**>(0x1);
    std::uint32_t count = 99;
    ASSERT_EQ(osListFiles(folder.path().c_str(), &names, &count), HALDEN_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(names, nullptr);
    // An empty listing leaves nothing to free, and osFreeStringArray reports that as a failure;
    // callers should not take this status for a lost array.
    EXPECT_EQ(osFreeStringArray(&names, count), HALDEN_FAILURE);

    std::ofstream(folder.path() / "one.txt") << "1";
    std::ofstream(folder.path() / "two.json") << "2";
    ASSERT_EQ(osListFiles(folder.path().c_str(), &names, &count), HALDEN_SUCCESS);
    ASSERT_EQ(count, 2u);
    std::vector<std::string> listed{names[0], names[1]};
    // The order of the listing is not part of what is tested, so the names are sorted before
    // comparing.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"one.txt", "two.json"}));
    EXPECT_EQ(osFreeStringArray(&names, count), HALDEN_SUCCESS);
    // The array is passed by address so that freeing it can also set the caller's pointer to null.
    EXPECT_EQ(names, nullptr);
}

TEST(OsFolders, ListFilesRefusesLongAndMissingFolders) {
    char** names = nullptr;
    std::uint32_t count = 0;
    // A 258-character path must give the same status as a folder that does not exist.
    const std::string longName(258, 'a');
    EXPECT_EQ(osListFiles(longName.c_str(), &names, &count), HALDEN_FAILURE);
    EXPECT_EQ(osListFiles("/nonexistent/folder/of/the/test", &names, &count), HALDEN_FAILURE);
}

TEST(OsFolders, CurrentDirectory) {
    char* text = nullptr;
    ASSERT_EQ(osGetCurrentDirectory(&text), HALDEN_SUCCESS);
    EXPECT_EQ(std::filesystem::path(text), std::filesystem::current_path());
    os_free(text);
}

TEST(OsTime, MillisecondClockAndLocalTime) {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    ASSERT_EQ(osGetCurrentTimeInMilliSec(&first), HALDEN_SUCCESS);
    ASSERT_EQ(osGetCurrentTimeInMilliSec(&second), HALDEN_SUCCESS);
    // Both readings may fall within the same millisecond, so equal values are accepted.
    EXPECT_GE(second, first);
    EXPECT_EQ(osGetCurrentTimeInMilliSec(nullptr), HALDEN_NULL_OR_EMPTY);

    OsLocalTime local{};
    ASSERT_EQ(osGetLocalTime(&local), HALDEN_SUCCESS);
    // Catches a year left as a count from 1900, which would be a small number such as 124.
    EXPECT_GE(local.year, 2024);
    EXPECT_GE(local.month, 1);
    EXPECT_LE(local.month, 12);
    EXPECT_GE(local.day, 1);

    const std::time_t epoch = 0;
    std::tm parts{};
    // The local date of the epoch depends on the time zone, so only the status is checked.
    EXPECT_EQ(osLocalTime(&parts, &epoch), 0);
    EXPECT_NE(osLocalTime(nullptr, &epoch), 0);
    EXPECT_EQ(osConvertLocalTime(&parts, nullptr), HALDEN_FAILURE);

    char* text = nullptr;
    ASSERT_EQ(osGetTimeString(&text), HALDEN_SUCCESS);
    const std::string now(text);
    os_free(text);
    // Ten characters of date, a blank and eight of time make 19; the checks below look at the
    // separators by position.
    ASSERT_EQ(now.size(), 19u) << now;  // "%m/%d/%Y %H:%M:%S"
    EXPECT_EQ(now[2], '/');
    EXPECT_EQ(now[5], '/');
    EXPECT_EQ(now[10], ' ');
    EXPECT_EQ(now[13], ':');
    EXPECT_EQ(osGetTimeString(nullptr), HALDEN_NULL_OR_EMPTY);
}

}  // namespace
