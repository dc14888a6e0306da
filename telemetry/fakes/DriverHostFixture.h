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
#include <nlohmann/json.hpp>
#include <string>

#include "platform/machine/MachineProfile.h"
#include "platform/win/Win.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaOs.h"
#include "sdk/plexa/tests/DriverService.h"
#include "telemetry/common/TelemetryHardware.h"

namespace telemetry_test {

class DriverHostFixture : public ::testing::Test {
  protected:
    // `load`: the profile's "load" member (a share, or a list of shares per logical CPU); `edit`
    // may change the profile further.
    void StartWith(const nlohmann::json& load, const std::function<void(nlohmann::json&)>& edit = {}) {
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
        plexa::test::setDriverPath(host);
        if (HasFatalFailure()) return;
        telemetry::BindHardware(nullptr);
    }

    void TearDown() override {
        while (PlexaTerminate() == 1) {
        }
        plexa::test::removeDriverService();
        std::error_code ec;
        if (!state_.empty()) std::filesystem::remove_all(state_, ec);
    }

    std::filesystem::path state_;
    nlohmann::json profile_;
};

}  // namespace telemetry_test
