#pragma once
// A temporary platform state folder with the real driver host of the build on a chosen machine
// profile, for tests that reach the simulated machine through the hardware access library. Every
// test process gets its own folder, so tests run in parallel.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/win/Win.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaOs.h"

namespace vorn::test {

class DriverHostFixture {
  public:
    // `profile`: a profile name of the source tree's profile folder.
    explicit DriverHostFixture(const std::string& profile = "pellor-s") {
        std::string pattern = (std::filesystem::temp_directory_path() / "vorn-host-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        state_ = pattern;
        ::setenv("QUORL_STATE_DIR", state_.c_str(), 1);
        ::setenv("QUORL_PROFILE_DIR", VORN_SOURCE_DIR "/platform/machine/profiles", 1);
        ::setenv("QUORL_MACHINE_PROFILE", profile.c_str(), 1);
        // The driver host lives among the executables, not beside the test.
        const std::string host = std::string(VORN_BIN_DIR) + "/Plexadrv";
        win::HKEY key = nullptr;
        win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, plexa::kDriverPathKey, 0, nullptr, 0,
                             win::KEY_ALL_ACCESS, nullptr, &key, nullptr);
        win::RegSetValueExA(key, plexa::kDriverPathValue, 0, win::REG_SZ,
                            reinterpret_cast<const win::BYTE*>(host.c_str()),
                            static_cast<win::DWORD>(host.size() + 1));
        win::RegCloseKey(key);
    }

    ~DriverHostFixture() {
        while (PlexaTerminate() == 1) {
        }
        // No host outlives the test.
        win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
        if (manager != nullptr) {
            win::SC_HANDLE service =
                win::OpenServiceA(manager, plexa::kDriverServiceName, win::SERVICE_ALL_ACCESS);
            if (service != nullptr) {
                win::SERVICE_STATUS status{};
                win::ControlService(service, win::SERVICE_CONTROL_STOP, &status);
                win::DeleteService(service);
                win::CloseServiceHandle(service);
            }
            win::CloseServiceHandle(manager);
        }
        std::error_code ec;
        std::filesystem::remove_all(state_, ec);
        ::unsetenv("QUORL_STATE_DIR");
        ::unsetenv("QUORL_MACHINE_PROFILE");
    }

    const std::filesystem::path& state() const { return state_; }

  private:
    std::filesystem::path state_;
};

}  // namespace vorn::test
