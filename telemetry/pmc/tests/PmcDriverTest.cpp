// The PMC library through the hardware access library and the real driver host, on the default
// simulated machine (its PMC at 0:31.2 and the PWRM block's LTR-ignore register).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/win/Win.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaOs.h"
#include "telemetry/pmc/Pmc.h"
#include "telemetry/pmc/PmcHardware.h"

namespace {

namespace fs = std::filesystem;
namespace win = vorn::win;

class PmcDriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array, and
        // afterwards it holds the real folder name. A folder per test keeps the machine state of
        // one run out of the next.
        char folder[] = "/tmp/pmc-driver-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        state_ = folder;
        ::setenv("QUORL_STATE_DIR", folder, 1);
        ::unsetenv("QUORL_MACHINE_PROFILE");
        // The access library finds the driver host through this registry value, so it must be
        // written before InitPmcLib runs. The size passed below includes the terminating null, as
        // REG_SZ data should.
        const std::string host = std::string(VORN_BIN_DIR) + "/Plexadrv";
        win::HKEY key = nullptr;
        ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, plexa::kDriverPathKey, 0, nullptr, 0,
                                       win::KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  win::ERROR_SUCCESS);
        ASSERT_EQ(win::RegSetValueExA(key, plexa::kDriverPathValue, 0, win::REG_SZ,
                                      reinterpret_cast<const win::BYTE*>(host.c_str()),
                                      static_cast<win::DWORD>(host.size() + 1)),
                  win::ERROR_SUCCESS);
        win::RegCloseKey(key);
        PmcBindHardware(nullptr);
    }

    void TearDown() override {
        // Repeated until it no longer returns 1, so that no successful start is left open when the
        // service is stopped below.
        while (PlexaTerminate() == 1) {
        }
        win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
        if (manager != nullptr) {
            win::SC_HANDLE service =
                win::OpenServiceA(manager, plexa::kDriverServiceName, win::SERVICE_ALL_ACCESS);
            if (service != nullptr) {
                win::SERVICE_STATUS status{};
                // The stop comes before the delete because Windows only marks a running service
                // for deletion and removes it once it has stopped and its handles are closed.
                win::ControlService(service, win::SERVICE_CONTROL_STOP, &status);
                win::DeleteService(service);
                win::CloseServiceHandle(service);
            }
            win::CloseServiceHandle(manager);
        }
        // The state folder goes last, after the driver has been told to stop. The error code
        // overload keeps a failed removal from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(state_, ec);
    }

    // Reads the register through the access library directly, so the check does not rely on
    // LtrIgnore's own read operation. EXPECT is used because ASSERT needs a function that returns
    // void; after a failed read the start value makes the comparison fail as well.
    static std::uint32_t ltrIgnoreRegister() {
        std::uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(ReadMMIOStored(PmcPwrmBase(), kPmcLtrIgnoreOffset, &value, sizeof value), 1u);
        return value;
    }

    fs::path state_;
};

TEST_F(PmcDriverTest, LtrIgnoreSetsBitFiveAndNothingElse) {
    ASSERT_EQ(InitPmcLib(0), 1u);
    EXPECT_EQ(PmcPwrmBase(), 0xFE000000u);
    // Bits 0, 1, 22 and 23 stand for other devices, and bit 5 is clear. Setting it must give
    // 0x00C00023, and clearing it must bring back exactly this value.
    std::uint32_t others = 0x00C00003u;
    ASSERT_EQ(WriteMMIOStored(PmcPwrmBase(), kPmcLtrIgnoreOffset, &others, sizeof others), 1u);

    EXPECT_EQ(LtrIgnore(1, 0, 0, 5, nullptr), 1u);
    EXPECT_EQ(ltrIgnoreRegister(), others | (1u << 5));
    EXPECT_EQ(LtrIgnore(1, 0, 1, 5, nullptr), 1u);
    EXPECT_EQ(ltrIgnoreRegister(), others);
}

}  // namespace
