// Path helpers, file times and the regular-file half of CreateFile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/deviceio/DeviceIo.h"
#include "platform/win/FileApi.h"
#include "platform/win/PathApi.h"

using namespace vorn::win;

// Each row joins a folder and a file. Going up stops at the root ("/tmp" with "../../.." gives
// "/"), an absolute second part replaces the folder, a trailing separator is kept, and a path with
// backslashes gets backslashes in its result.
TEST(PathApi, CombineResolvesDotsAndKeepsTheStyleOfThePath) {
    struct Case {
        const wchar_t* folder;
        const wchar_t* file;
        const wchar_t* expect;
    };
    const Case cases[] = {
        {L"/tmp/x", L"setup.exe", L"/tmp/x/setup.exe"},
        {L"/tmp/x", L"../y/./Files", L"/tmp/y/Files"},
        {L"/tmp", L"../../..", L"/"},
        {L"/tmp/x", L"/abs/file", L"/abs/file"},
        {L"C:\\Test\\Tarn", L"..\\Files", L"C:\\Test\\Files"},
        {L"/tmp/x/", L"Files/", L"/tmp/x/Files/"},
    };
    for (const auto& c : cases) {
        wchar_t out[MAX_PATH];
        ASSERT_NE(PathCombineW(out, c.folder, c.file), nullptr);
        EXPECT_STREQ(out, c.expect) << c.folder << L" + " << c.file;
    }
    wchar_t out[MAX_PATH];
    // A name of MAX_PATH characters leaves no room for "/tmp/" and the terminator, so the join
    // must fail instead of cutting the path.
    const std::wstring longName(MAX_PATH, L'a');
    EXPECT_EQ(PathCombineW(out, L"/tmp", longName.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST(PathApi, SeparatorsAndFileNames) {
    wchar_t p[MAX_PATH] = L"/tmp/Files";
    PathAddBackslashW(p);
    EXPECT_STREQ(p, L"/tmp/Files/");
    // The second call finds a separator at the end and adds none.
    PathAddBackslashW(p);
    EXPECT_STREQ(p, L"/tmp/Files/");
    PathRemoveBackslashW(p);
    EXPECT_STREQ(p, L"/tmp/Files");
    EXPECT_STREQ(PathFindFileNameW(L"/tmp/setup.exe.bak"), L"setup.exe.bak");
    EXPECT_TRUE(PathRemoveFileSpecW(p));
    EXPECT_STREQ(p, L"/tmp");
    // The root's own separator survives: "/x" becomes "/" and not an empty string.
    wchar_t root[MAX_PATH] = L"/x";
    EXPECT_TRUE(PathRemoveFileSpecW(root));
    EXPECT_STREQ(root, L"/");
    EXPECT_TRUE(PathIsRelativeW(L"Files"));
    EXPECT_FALSE(PathIsRelativeW(L"/tmp"));
    EXPECT_FALSE(PathIsRelativeW(L"C:x"));
}

TEST(FileTimes, DosTimesRoundTripThroughLocalTime) {
    // A DOS date packs years since 1980, month and day; a DOS time packs hours, minutes and
    // seconds in steps of two. These stand for 14 July 2024, 13:45:58, as 29 counts 58 seconds.
    const WORD date = static_cast<WORD>(((2024 - 1980) << 9) | (7 << 5) | 14);
    const WORD time = static_cast<WORD>((13 << 11) | (45 << 5) | 29);
    FILETIME local{};
    FILETIME utc{};
    FILETIME back{};
    WORD d = 0;
    WORD t = 0;
    ASSERT_TRUE(DosDateTimeToFileTime(date, time, &local));
    // DOS times are local, so the value goes to UTC and back; the zone's offset has to cancel out
    // for the packed words to match.
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &utc));
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &back));
    ASSERT_TRUE(FileTimeToDosDateTime(&back, &d, &t));
    EXPECT_EQ(d, date);
    EXPECT_EQ(t, time);
    EXPECT_FALSE(DosDateTimeToFileTime(static_cast<WORD>(13 << 5 | 1), 0, &local));  // month 13
}

TEST(RegularFiles, CreateFileOpensFilesAndHonoursTheReadOnlyAttribute) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/fileapi.XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    const std::wstring file = (dir / "a.bin").wstring();
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "12345", 5, &written, nullptr));
    CloseHandle(h);
    // Opened again so that the size comes from the stored file, after the writing handle was
    // closed.
    h = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileSize(h, nullptr), 5u);
    CloseHandle(h);
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_NE(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // A folder is refused even for reading.
    EXPECT_EQ(CreateFileW(dir.wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    ::mkfifo((dir / "pipe").c_str(), 0600);  // a pipe is refused, never waited on
    EXPECT_EQ(
        CreateFileW((dir / "pipe").wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
        INVALID_HANDLE_VALUE);
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function stores a new buffer's address through the
    // argument, hence the cast of a pointer's address; LocalFree gives the buffer back.
    wchar_t* text = nullptr;
    ASSERT_NE(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 206, 0,
                             reinterpret_cast<LPWSTR>(&text), 0, nullptr),
              0u);
    EXPECT_STREQ(text, L"The filename or extension is too long.\r\n");
    LocalFree(text);
    std::filesystem::permissions(dir / "a.bin", std::filesystem::perms::owner_all);
    std::filesystem::remove_all(dir);
}
