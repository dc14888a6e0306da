/*
 * Checks file search by wildcard and the mapping of errno values to Winsock codes. The search
 * tests create real files in the state folder's Temp folder and look for them through C:\Temp,
 * while a helper runs the whole first, next and close sequence and hands back the names with the
 * error that ended it.
 */
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "WinTestSupport.h"
#include "platform/win/FileSearch.h"
#include "platform/win/Sockets.h"

using namespace vorn::win;

namespace {

class FileSearchTest : public vorn::win::testing::StateFolderTest {};

// Returns the names in the order found, with "/" after a folder. `error` receives the code of a
// failed first call, or else the code that ended the loop.
std::vector<std::string> list(const std::string& pattern, DWORD* error = nullptr) {
    WIN32_FIND_DATAA d{};
    std::vector<std::string> out;
    HANDLE h = FindFirstFileA(pattern.c_str(), &d);
    if (h == INVALID_HANDLE_VALUE) {
        if (error != nullptr) {
            *error = GetLastError();
        }
        return out;
    }
    do {
        out.push_back(std::string(d.cFileName) +
                      ((d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "/" : ""));
    } while (FindNextFileA(h, &d));
    // Read before FindClose, which could change the last error.
    if (error != nullptr) {
        *error = GetLastError();
    }
    FindClose(h);
    return out;
}

}  // namespace

TEST_F(FileSearchTest, ListsByPatternTheWindowsWay) {
    const auto dir = state_ / "Temp" / "list";
    std::filesystem::create_directories(dir / "sub");
    std::ofstream(dir / "b.json") << "{}";
    std::ofstream(dir / "A.JSON") << "{}";
    std::ofstream(dir / "notes.txt") << "x";
    DWORD error = 0;
    EXPECT_EQ(list("C:\\Temp\\list\\*", &error),
              (std::vector<std::string>{"./", "../", "A.JSON", "b.json", "notes.txt", "sub/"}));
    EXPECT_EQ(error, ERROR_NO_MORE_FILES);
    // Matching ignores case, so A.JSON is found too.
    EXPECT_EQ(list("C:\\Temp\\list\\*.json"), (std::vector<std::string>{"A.JSON", "b.json"}));
    EXPECT_EQ(list("C:\\Temp\\list\\?otes.*"), (std::vector<std::string>{"notes.txt"}));
    // No match in an existing folder and a missing folder give different codes.
    EXPECT_TRUE(list("C:\\Temp\\list\\*.csv", &error).empty());
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(list("C:\\Temp\\missing\\*", &error).empty());
    EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
    WIN32_FIND_DATAA d{};
    EXPECT_EQ(FindFirstFileA(nullptr, &d), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(SocketsTest, StartupAndErrorCodes) {
    WSADATA data{};
    EXPECT_EQ(WSAStartup(0x0202, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0202);
    EXPECT_EQ(WSACleanup(), 0);
    struct Case {
        int err;
        int wsa;
    };
    for (const auto& c : {Case{ETIMEDOUT, 10060}, Case{ECONNRESET, 10054}, Case{ECONNABORTED, 10053},
                          Case{ECONNREFUSED, 10061}, Case{EADDRINUSE, 10048}}) {
        EXPECT_EQ(wsaErrorFromErrno(c.err), c.wsa) << c.err;
    }
    // The last socket error is derived from errno, so setting errno is enough to produce it.
    errno = ECONNREFUSED;
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
}
