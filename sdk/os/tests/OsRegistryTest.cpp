// Registry text values through the OS layer: the live product and computer names, the growth of
// the read buffer for long values, and the refusals.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/win/Win.h"
#include "sdk/os/OsLayer.h"
#include "testing/TempFolder.h"

namespace win = vorn::win;

namespace {

// Reads registry text through the OS layer and compares it with the host's own name or with values
// written here first. writeValue stores the samples under kTestKey through the registry API
// itself, so osReadRegistryString is checked against data it did not produce. Text handed back
// belongs to the caller, who releases it with os_free.
constexpr const char* kTestKey = "SOFTWARE\\Quorl\\OsLayerTest";

// The size is stored as given, so callers with text count the terminating zero. A failed assertion
// returns from this helper only.
void writeValue(const char* name, win::DWORD type, const void* data, win::DWORD size) {
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, 0, win::KEY_ALL_ACCESS,
                                   nullptr, &key, nullptr),
              static_cast<win::LSTATUS>(win::ERROR_SUCCESS));
    ASSERT_EQ(win::RegSetValueExA(key, name, 0, type, static_cast<const win::BYTE*>(data), size),
              static_cast<win::LSTATUS>(win::ERROR_SUCCESS));
    win::RegCloseKey(key);
}

TEST(OsRegistry, ProductAndComputerNames) {
    char* computer = nullptr;
    ASSERT_EQ(osGetComputerName(&computer), HALDEN_SUCCESS);
    char host[256] = {};
    // The last byte is held back so the name stays terminated even if gethostname fills the space
    // it is given.
    ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
    EXPECT_STREQ(computer, host);
    os_free(computer);

    char* product = nullptr;
    ASSERT_EQ(osGetProductName(&product), HALDEN_SUCCESS);
    // The product name differs between systems, so it only has to be non-empty.
    EXPECT_GT(osStrlen(product), 0u);
    os_free(product);

    EXPECT_EQ(osGetProductName(nullptr), HALDEN_INVALID_ARGUMENT);
    EXPECT_EQ(osGetComputerName(nullptr), HALDEN_INVALID_ARGUMENT);
}

TEST(OsRegistry, ReadStringCases) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "writing the registry needs root";
    }
    const std::string longText(20000, 'v');  // needs the buffer to grow several times
    // Eight letters and the terminating zero make 9 bytes.
    writeValue("Short", win::REG_SZ, "PlexaDrv", 9);
    writeValue("Long", win::REG_SZ, longText.c_str(), static_cast<win::DWORD>(longText.size() + 1));
    // A value that exists but is not text; reading it as a string must fail just as a missing one
    // does.
    const std::uint32_t number = 7;
    writeValue("Number", win::REG_DWORD, &number, sizeof(number));

    struct Case {
        const char* key;
        const char* value;
        HaldenStatus expected;
        std::string text;
    };
    const Case cases[] = {
        {kTestKey, "Short", HALDEN_SUCCESS, "PlexaDrv"},
        {kTestKey, "Long", HALDEN_SUCCESS, longText},
        {kTestKey, "Missing", HALDEN_FAILURE, ""},
        {kTestKey, "Number", HALDEN_FAILURE, ""},
        {"SOFTWARE\\Quorl\\NoSuchKey", "Short", HALDEN_FAILURE, ""},
    };
    for (const Case& c : cases) {
        // Reset for each case, so a pointer from an earlier read cannot hide what a failed read
        // leaves behind.
        char* text = nullptr;
        EXPECT_EQ(osReadRegistryString(win::HKEY_LOCAL_MACHINE, c.key, c.value, &text), c.expected)
            << c.value;
        if (c.expected == HALDEN_SUCCESS) {
            // Stops the test before a std::string is built from a null pointer.
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(std::string(text), c.text);
            os_free(text);
        } else {
            EXPECT_EQ(text, nullptr);
        }
    }
    // Key and value are readable here, which leaves the null output pointer as the reason for
    // refusal.
    EXPECT_EQ(osReadRegistryString(win::HKEY_LOCAL_MACHINE, kTestKey, "Short", nullptr),
              HALDEN_NULL_OR_EMPTY);
}

}  // namespace

static auto* const gStateFolder = ::testing::AddGlobalTestEnvironment(new vorn::test::StateFolderEnvironment);
