// Family and variant detection through the real driver host on every machine profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/GlobalSettings.h"
#include "app/PlatformContext.h"
#include "app/PlatformFamilies.h"
#include "app/PlatformVariants.h"
#include "hardware/PlexaAccess.h"
#include "testing/DriverHost.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every profile of the simulated machine names the family and variant it must be detected as.
std::vector<std::string> profileNames() {
    // The stem serves both as the test parameter and as the name handed to the driver host, and
    // the test adds ".json" again to read the profile. Files with another extension in the folder
    // are passed over.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(VORN_SOURCE_DIR "/platform/machine/profiles")) {
        if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
    }
    // A directory iterator gives entries in no specified order, so sorting keeps the order of the
    // test instances the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

class ProfileDetectionTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ProfileDetectionTest, DetectsTheProfilesFamilyAndVariant) {
    const fs::path file = fs::path(VORN_SOURCE_DIR "/platform/machine/profiles") / (GetParam() + ".json");
    const json profile = json::parse(std::ifstream(file));
    // Must come before the lookups below: on a const json, operator[] with a missing key is
    // undefined behaviour rather than an exception.
    ASSERT_TRUE(profile.contains("expected_detection")) << file;
    const std::string family = profile["expected_detection"].value("family", "");
    const std::int32_t variant = profile["expected_detection"].value("variant", 0);

    // Declared before the context, so it is destroyed after it and the simulated machine outlasts
    // the detection that runs on it.
    test::DriverHost host(GetParam());
    PlexaAccess* access = PlexaAccess::getInstance();
    // A profile without a "vendor" member reads as "" and so takes this branch too.
    if (profile.value("vendor", "") != "GenuineQuorl") {
        // The driver serves no request on another maker's processor, so start-up cannot go on.
        EXPECT_ANY_THROW({
            if (access->initialize() != 1) throw std::runtime_error("Plexa Initialization Failed");
        });
        return;
    }
    ASSERT_EQ(access->initialize(), 1u);
    // The settings are shared by the whole process. Without this reset, names left by an earlier
    // profile could satisfy the checks below although detection wrote nothing.
    GlobalSettings::instance().set(AppSettings{});
    PlatformContext context(PlatformProbes::production());
    ASSERT_EQ(context.PlatformDetection(), 0);
    EXPECT_EQ(std::string(platformFamilyName(context.getPlatformFamily())), family);
    EXPECT_EQ(context.getPlatformId(), variant);
    const AppSettings s = GlobalSettings::instance().get();
    EXPECT_EQ(s.platformFamilyName, family);
    EXPECT_EQ(s.platformDisplayName, std::string(platformVariantDisplayName(variant)));
    EXPECT_NE(s.hostDeviceId, 0);
    // The access object is a single instance used by all profiles in the process, so it is ended
    // here before the next profile initialises it.
    EXPECT_EQ(access->terminate(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, ProfileDetectionTest, ::testing::ValuesIn(profileNames()),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "a-b" becomes "a_b". Two profiles that differ only in '-'
                             // against '_' would collide, and duplicate names are refused.
                             std::string name = info.param;
                             for (auto& c : name) {
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace vorn
