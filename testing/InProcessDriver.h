// The driver's dispatch in process over a simulated machine, put in place of the device so that
// the hardware access library's requests reach it without a driver host (for tests that need the
// SDK's own path but not a second process), and a machine profile for this process. Requests
// carry the calling thread's simulated CPU, as the device client does.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/machine/Machine.h"
#include "platform/machine/MachineProfile.h"
#include "platform/machine/PlatformState.h"

namespace vorn::test {

// A named profile with JSON merge-patch changes, made the profile of this process.
inline const platform::MachineProfile& useProfile(std::string_view name,
                                                  const nlohmann::json& changes = nlohmann::json::object()) {
    platform::MachineProfile base = platform::MachineProfile::load(name);
    if (changes.empty()) {
        return platform::MachineProfile::useForThisProcess(std::move(base));
    }
    nlohmann::json document = base.raw();
    document.merge_patch(changes);
    return platform::MachineProfile::useForThisProcess(
        platform::MachineProfile::fromJson(document, std::string(name)));
}

// The driver over a machine of the given profile, in place of the device while it lives. (The
// kernel framework's headers and the SDK's cannot meet in one source, so the host lives behind
// this class.)
class InProcessDriver {
  public:
    InProcessDriver(const platform::MachineProfile& profile, std::shared_ptr<platform::MachineClock> clock);
    ~InProcessDriver();
    InProcessDriver(const InProcessDriver&) = delete;
    InProcessDriver& operator=(const InProcessDriver&) = delete;

    platform::Machine& machine();

    struct Host;

  private:
    std::unique_ptr<Host> host_;
};

}  // namespace vorn::test
