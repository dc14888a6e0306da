// Devices served inside the process, through CreateFile and DeviceIoControl.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/deviceio/DeviceIo.h"
#include "platform/win/Handles.h"
#include "platform/win/LocalDevices.h"

namespace {

using namespace vorn::win;
namespace dio = vorn::platform::deviceio;

// Echoes its input and claims `extra` bytes more than it was given room for.
class Echo final : public dio::LocalDevice {
  public:
    explicit Echo(std::uint32_t extra) : extra_(extra) {}
    bool control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                 std::uint32_t outputLength, std::uint32_t& returned, std::uint32_t& win32Error) override {
        // Code 1 is the echo; any other fails, and its error should reach the caller's
        // GetLastError.
        if (code != 1) {
            win32Error = ERROR_INVALID_FUNCTION;
            return false;
        }
        const std::uint32_t n = inputLength < outputLength ? inputLength : outputLength;
        std::memcpy(output, input, n);
        // The count may exceed what was copied or what fits, so that a test can see how the caller
        // of the device treats it.
        returned = n + extra_;
        return true;
    }

  private:
    std::uint32_t extra_;
};

// Shows a provider's three answers: claimed with a device, claimed but refused with an error, and
// not claimed, which leaves the name to be looked up elsewhere.
dio::LocalOpenResult openEcho(std::string_view path, std::uint32_t extra) {
    dio::LocalOpenResult r;
    if (path == "\\\\.\\Echo") {
        r.claimed = true;
        r.device = std::make_shared<Echo>(extra);
    } else if (path == "\\\\.\\Refused") {
        r.claimed = true;
        r.win32Error = ERROR_ACCESS_DENIED;
    }
    return r;
}

HANDLE open(const char* path) {
    return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST(LocalDevices, ProviderServesItsNamesOnly) {
    // An unclaimed name goes on to the driver hosts' sockets: in a state folder of this test's own.
    char folder[] = "/tmp/local-devices-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    ::setenv("QUORL_STATE_DIR", folder, 1);
    dio::registerLocalDevices("echo", [](std::string_view p, std::uint32_t) { return openEcho(p, 0); });
    HANDLE h = open("\\\\.\\Echo");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Zero-filled and longer than "hello", so the five echoed bytes read as a terminated string.
    char out[8] = {};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, 1, const_cast<char*>("hello"), 5, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(returned, 5u);
    EXPECT_STREQ(out, "hello");
    EXPECT_FALSE(DeviceIoControl(h, 2, nullptr, 0, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_TRUE(CloseHandle(h));
    // A closed handle must no longer reach the device, though its provider is still registered.
    EXPECT_FALSE(DeviceIoControl(h, 1, nullptr, 0, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    EXPECT_EQ(open("\\\\.\\Refused"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // Without its provider the name is claimed by nobody, so the same open now reports a missing
    // file and not a refusal.
    dio::unregisterLocalDevices("echo");
    EXPECT_EQ(open("\\\\.\\Echo"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    std::error_code ec;
    // The error_code form keeps a failed clean-up from throwing out of the test.
    std::filesystem::remove_all(folder, ec);
}

TEST(LocalDevices, ByteCountNeverExceedsTheOutputBuffer) {
    // A second registration under the same name replaces the first.
    dio::registerLocalDevices("echo", [](std::string_view p, std::uint32_t) { return openEcho(p, 0); });
    // Two bytes are echoed and the device claims 2 + 1000 = 1002; the caller must see 4, the size
    // of its buffer. The first provider would have given 2, so the result also proves the
    // replacement.
    dio::registerLocalDevices("echo", [](std::string_view p, std::uint32_t) { return openEcho(p, 1000); });
    HANDLE h = open("\\\\.\\Echo");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char out[4] = {};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, 1, const_cast<char*>("ab"), 2, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(returned, sizeof out);
    CloseHandle(h);
    // Providers are registered for the whole process, so a test that leaves one behind would
    // affect those after it.
    dio::unregisterLocalDevices("echo");
}

}  // namespace
