#pragma once
// The real driver host of the build on a machine profile of the test's choice, reached the way
// production reaches it: through the hardware access library and the service manager. Each host
// keeps its platform state in a folder of its own, so tests run in parallel; the first register
// request starts the host, and the end of the DriverHost stops and removes it, so none outlives
// the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/TempFolder.h"

namespace vorn::test {

// A profile of the source tree's profile folder as a document, with JSON merge-patch `changes`.
nlohmann::json profileDocument(const std::string& name, const nlohmann::json& changes = nullptr);
// Writes `document` into `folder` as "<name>.json" and returns its path.
std::filesystem::path writeProfile(const std::filesystem::path& folder, const std::string& name,
                                   const nlohmann::json& document);

// Points the hardware access library at the driver executable `path` (the registry value the
// library reads); false when the registry refused.
bool setDriverPath(const std::string& path);
// Stops and deletes the driver's service, if there is one.
void removeDriverService();

class DriverHost {
  public:
    // The host on a profile of the source tree's profile folder, by name.
    explicit DriverHost(const std::string& profile = "pellor-s");
    explicit DriverHost(const char* profile) : DriverHost(std::string(profile)) {}
    // The host on a profile document, written into the state folder first.
    explicit DriverHost(const nlohmann::json& profile);
    ~DriverHost();
    DriverHost(const DriverHost&) = delete;
    DriverHost& operator=(const DriverHost&) = delete;

    const std::filesystem::path& state() const { return state_.path(); }

  private:
    void useProfile(const std::string& nameOrPath);

    StateFolder state_;
};

// A fixture for tests that start the host on the default profile under a fixed load.
class DriverHostTest : public ::testing::Test {
  protected:
    // `load`: the profile's "load" member (a share, or a list of shares per logical CPU); `edit`
    // may change the profile further. The profile stays readable as `profile_`.
    void StartWith(const nlohmann::json& load, const std::function<void(nlohmann::json&)>& edit = {});
    void TearDown() override { host_.reset(); }

    const std::filesystem::path& state() const { return host_->state(); }
    // The ratio the busy cores of `profile_` run at under its load, as the machine's own model
    // gives it (in process, without the host's own requests): the turbo ratio limit of the number
    // of cores active at once.
    unsigned RatioAtTheLoad() const;

    nlohmann::json profile_;

  private:
    std::unique_ptr<DriverHost> host_;
};

}  // namespace vorn::test
