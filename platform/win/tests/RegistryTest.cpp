/*
 * Checks the Windows registry calls over a store kept in a JSON file under the test's state
 * folder. Names of the product and the computer can be read without being written first, while the
 * driver key is created, changed and deleted by the tests. readString and writeString open and
 * close their own key handle on each call, so a value read back has gone through the store and not
 * through a handle kept open. Errors arrive as return values, not through GetLastError.
 * Persistence and access rights depend on the process, so they are checked with forked children.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "WinTestSupport.h"
#include "platform/win/Registry.h"

using namespace vorn::win;

namespace {

// Adds nothing to the base fixture, whose state_ path is where the store's file lies.
class RegistryTest : public vorn::win::testing::StateFolderTest {};

constexpr const char* kDriverKey = "SOFTWARE\\Wow6432Node\\Quorl\\WinPEPlexadrv";

// An empty result can mean an empty value or a failure. The code of the call that failed, open or
// query, goes to status when the caller passes one.
std::string readString(HKEY root, const char* path, const char* name, LSTATUS* status = nullptr) {
    HKEY key = nullptr;
    LSTATUS r = RegOpenKeyExA(root, path, 0, KEY_READ, &key);
    std::string out;
    if (r == ERROR_SUCCESS) {
        // The zero fill and the byte held back from size keep the text terminated even if the
        // stored bytes lack a null. A value longer than 511 bytes fails with ERROR_MORE_DATA and
        // gives an empty string.
        char buffer[512] = {};
        DWORD size = sizeof buffer - 1;
        DWORD type = 0;
        r = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size);
        if (r == ERROR_SUCCESS) {
            out = buffer;
        }
        RegCloseKey(key);
    }
    if (status != nullptr) {
        *status = r;
    }
    return out;
}

// Opens the key or creates it if missing, and returns the first error, so a refused open reaches
// the caller just like a refused write.
LSTATUS writeString(const char* path, const char* name, const std::string& value) {
    HKEY key = nullptr;
    LSTATUS r =
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (r != ERROR_SUCCESS) {
        return r;
    }
    // The size of a REG_SZ value includes its terminating null, so "other" is stored as 6 bytes.
    r = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
    RegCloseKey(key);
    return r;
}

}  // namespace

// The expected strings are read from the host at run time, since they differ from machine to
// machine.
TEST_F(RegistryTest, ProductAndComputerNamesComeFromTheHost) {
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                         "ComputerName"),
              host);

    std::ifstream release("/etc/os-release");
    std::string line, pretty;
    while (std::getline(release, line)) {
        // Searching backwards from position 0 can match only at the start of the line. The prefix
        // has 12 characters, so PRETTY_NAME="Some OS" leaves the quoted part, and the quotes come
        // off next.
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            pretty = line.substr(12);
            if (pretty.size() >= 2 && pretty.front() == '"') {
                pretty = pretty.substr(1, pretty.size() - 2);
            }
        }
    }
    std::string product =
        readString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName");
    EXPECT_FALSE(product.empty());
    // A host without the file or the entry leaves pretty empty, and then it is enough that the
    // product has some name.
    if (!pretty.empty()) {
        EXPECT_EQ(product, pretty);
    }
}

// No buffer asks for the size, a short one is refused with the size needed, and an exact one is
// filled.
TEST_F(RegistryTest, QueryFollowsTheSizeProtocol) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\microsoft\\windows nt\\currentversion", 0,
                            KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    DWORD size = 0, type = 0;
    ASSERT_EQ(RegQueryValueExA(key, "ProductName", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    ASSERT_GT(size, 1u);
    // Filled with 'x' so that the null found at the end must have come from the query.
    std::string buffer(size, 'x');
    DWORD small = size - 1;
    EXPECT_EQ(
        RegQueryValueExA(key, "ProductName", nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &small),
        static_cast<LSTATUS>(ERROR_MORE_DATA));
    // The refused call has raised small to the full size, which lets the next call use it
    // unchanged.
    EXPECT_EQ(small, size);
    EXPECT_EQ(
        RegQueryValueExA(key, "ProductName", nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &small),
        ERROR_SUCCESS);
    EXPECT_EQ(buffer.back(), '\0');
    EXPECT_EQ(RegQueryValueExA(key, "NoSuchValue", nullptr, &type, nullptr, &size),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
}

// The steps build on one another: each write, typed read and deletion relies on what the step
// before left in the store.
TEST_F(RegistryTest, ValuesAreKeptAndFoundWithoutRegardToCase) {
    LSTATUS missing = 0;
    readString(HKEY_LOCAL_MACHINE, kDriverKey, "PlexaDrvPath", &missing);
    EXPECT_EQ(missing, static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));

    ASSERT_EQ(writeString(kDriverKey, "PlexaDrvPath", "C:\\Drivers\\Plexadrv.sys"), ERROR_SUCCESS);
    EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, "software\\WOW6432NODE\\quorl\\winpeplexadrv", "plexadrvpath"),
              "C:\\Drivers\\Plexadrv.sys");
    ASSERT_EQ(writeString(kDriverKey, "PLEXADRVPATH", "other"), ERROR_SUCCESS);  // replaces, not adds
    EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, kDriverKey, "PlexaDrvPath"), "other");

    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    DWORD number = 42;
    ASSERT_EQ(RegSetValueExA(key, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
              ERROR_SUCCESS);
    DWORD got = 0, size = 4, type = 0;
    EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, kDriverKey, "Count", RRF_RT_REG_DWORD, &type, &got, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(got, 42u);
    // The flag limits which types the caller accepts. A number under a string-only filter is an
    // error and is not turned into text.
    EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, kDriverKey, "Count", RRF_RT_REG_SZ, &type, &got, &size),
              static_cast<LSTATUS>(ERROR_INVALID_DATA));
    EXPECT_EQ(RegDeleteValueA(key, "count"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(key, "count"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    RegCloseKey(key);

    // Rights belong to the handle: this process has just written to the key, yet a handle opened
    // with KEY_READ cannot.
    HKEY readOnly = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_READ, &readOnly), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(readOnly, "x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
              static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
    RegCloseKey(readOnly);

    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wow6432Node\\Quorl"),
              static_cast<LSTATUS>(ERROR_ACCESS_DENIED));  // still has a sub-key
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, kDriverKey), ERROR_SUCCESS);
    readString(HKEY_LOCAL_MACHINE, kDriverKey, "PlexaDrvPath", &missing);
    EXPECT_EQ(missing, static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegistryTest, SurvivesARestartAndRefusesNonRootWriters) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to compare root and non-root writers";
    }
    // One process writes and ends; the next one finds the value.
    pid_t writer = ::fork();
    // The child ends with _exit, so it neither runs the remaining tests nor the parent's exit
    // handlers. Its result travels in the exit status.
    if (writer == 0) {
        ::_exit(writeString(kDriverKey, "PlexaDrvPath", "/opt/quorl/Plexadrv") == ERROR_SUCCESS ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, kDriverKey, "PlexaDrvPath"), "/opt/quorl/Plexadrv");

    // An unprivileged process can neither open for writing, create, nor set.
    pid_t intruder = ::fork();
    if (intruder == 0) {
        // The group is given up first, because without root the process could no longer change it.
        // Code 10 stands apart from 0 to 3, the possible numbers of failed checks.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(10);
        }
        HKEY key = nullptr;
        int failures = 0;
        failures += RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_ALL_ACCESS, &key) ==
                            static_cast<LSTATUS>(ERROR_ACCESS_DENIED)
                        ? 0
                        : 1;
        failures += RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Intruder", 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &key, nullptr) == static_cast<LSTATUS>(ERROR_ACCESS_DENIED)
                        ? 0
                        : 1;
        failures +=
            writeString(kDriverKey, "PlexaDrvPath", "/tmp/evil") == static_cast<LSTATUS>(ERROR_ACCESS_DENIED)
                ? 0
                : 1;
        ::_exit(failures);
    }
    ASSERT_EQ(::waitpid(intruder, &status, 0), intruder);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Root reads the value again, since the child's error codes alone would not show that the
    // store is unchanged.
    EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, kDriverKey, "PlexaDrvPath"), "/opt/quorl/Plexadrv");
    LSTATUS missing = 0;
    readString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Intruder", "x", &missing);
    EXPECT_EQ(missing, static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
}

// Writing is refused as well as reading, because saving a fresh store over one that cannot be
// parsed would lose its content.
TEST_F(RegistryTest, ACorruptStoreIsReportedAndLeftAsItIs) {
    std::filesystem::create_directories(state_ / "registry");
    const std::string garbage = "{ \"HKEY_LOCAL_MACHINE\": [ broken";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the first registry call reads it.
    std::ofstream(state_ / "registry" / "registry.json") << garbage;
    LSTATUS r = 0;
    readString(HKEY_LOCAL_MACHINE, kDriverKey, "PlexaDrvPath", &r);
    EXPECT_EQ(r, static_cast<LSTATUS>(ERROR_BADDB));
    EXPECT_EQ(writeString(kDriverKey, "PlexaDrvPath", "x"), static_cast<LSTATUS>(ERROR_BADDB));
    std::ifstream in(state_ / "registry" / "registry.json");
    // The extra parentheses around the first argument keep the line from being parsed as a
    // function declaration.
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, garbage);
}

TEST_F(RegistryTest, BadArgumentsAreRefused) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(reinterpret_cast<HKEY>(0x1234), "x", 0, KEY_READ, &key),
              static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "x", 0, KEY_READ, nullptr),
              static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, nullptr, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // A null pointer is refused here because the size claims four bytes of data.
    EXPECT_EQ(RegSetValueExA(key, "v", 0, REG_BINARY, nullptr, 4),
              static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(RegSetValueExA(key, "v", 0, 99, reinterpret_cast<const BYTE*>("a"), 1),
              static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
    RegCloseKey(key);
    // An empty path names no sub-key, so it must not be taken as a request to delete the root
    // itself.
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""), static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
}
