// Test support for the tests that go through the real driver host: a private platform state
// folder whose registry names the Plexadrv host among the executables, and a machine profile
// chosen for the host and this process alike.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/win/Win.h"
#include "sdk/cpuutil/tests/InProcessMachine.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaOs.h"

namespace vorn::sdk::testing {

class DriverHostFolder {
  public:
    explicit DriverHostFolder(const char* profile) {
        ::setenv("QUORL_MACHINE_PROFILE", profile, 1);
        const std::string host = (std::filesystem::path(VORN_BIN_DIR) / "Plexadrv").string();
        win::HKEY key = nullptr;
        if (win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, plexa::kDriverPathKey, 0, nullptr, 0,
                                 win::KEY_ALL_ACCESS, nullptr, &key, nullptr) != win::ERROR_SUCCESS) {
            throw std::runtime_error("no registry key for the driver path");
        }
        win::RegSetValueExA(key, plexa::kDriverPathValue, 0, win::REG_SZ,
                            reinterpret_cast<const win::BYTE*>(host.c_str()),
                            static_cast<win::DWORD>(host.size() + 1));
        win::RegCloseKey(key);
    }
    ~DriverHostFolder() {
        // Whatever a failed test left initialised is balanced, so the host stops with the test.
        while (PlexaTerminate() == 1) {
        }
        ::unsetenv("QUORL_MACHINE_PROFILE");
    }
    DriverHostFolder(const DriverHostFolder&) = delete;
    DriverHostFolder& operator=(const DriverHostFolder&) = delete;

  private:
    StateFolder state_;
};

}  // namespace vorn::sdk::testing
