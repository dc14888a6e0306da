#pragma once
// A test's own platform state folder with the default machine profile under a fixed load, and
// the hardware access library pointed at the real driver host among the executables. The first
// register request starts the host; TearDown stops and removes it, so none outlives the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/machine/MachineProfile.h"
#include "platform/win/Win.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaOs.h"
#include "telemetry/common/TelemetryHardware.h"

namespace telemetry_test {

class DriverHostFixture : public ::testing::Test {
 protected:
  // `load`: the profile's "load" member (a share, or a list of shares per logical CPU); `edit`
  // may change the profile further.
  void StartWith(const nlohmann::json& load, const std::function<void(nlohmann::json&)>& edit = {}) {
    namespace win = vorn::win;
    char folder[] = "/tmp/telemetry-driver-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    state_ = folder;
    ::setenv("QUORL_STATE_DIR", folder, 1);
    profile_ = vorn::platform::MachineProfile::load("pellor-s").raw();
    profile_["load"] = load;
    if (edit) edit(profile_);
    const std::filesystem::path profilePath = state_ / "pellor-s-fixed.json";
    std::ofstream(profilePath) << profile_.dump(2);
    ::setenv("QUORL_MACHINE_PROFILE", profilePath.c_str(), 1);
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
    telemetry::BindHardware(nullptr);
  }

  void TearDown() override {
    namespace win = vorn::win;
    while (PlexaTerminate() == 1) {
    }
    win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
    if (manager != nullptr) {
      win::SC_HANDLE service = win::OpenServiceA(manager, plexa::kDriverServiceName, win::SERVICE_ALL_ACCESS);
      if (service != nullptr) {
        win::SERVICE_STATUS status{};
        win::ControlService(service, win::SERVICE_CONTROL_STOP, &status);
        win::DeleteService(service);
        win::CloseServiceHandle(service);
      }
      win::CloseServiceHandle(manager);
    }
    std::error_code ec;
    if (!state_.empty()) std::filesystem::remove_all(state_, ec);
  }

  std::filesystem::path state_;
  nlohmann::json profile_;
};

}  // namespace telemetry_test
