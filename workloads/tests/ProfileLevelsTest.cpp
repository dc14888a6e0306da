// Every level the workload catalogue lists starts, on every machine profile, for the client and the
// server SKU: the shipped catalogue is built over the profile's own topology, and each CPU test it
// offers is started at each of its levels through the controller's offer check and the CPU
// workload up to the spawn of its workers (recorded, nothing runs), then stopped. The command
// line's levels ("-cp") start where the catalogue offers them and are refused with the offer where
// it does not, and both SKUs offer the vector tests the same levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/PlatformFamilies.h"
#include "app/constants/CliOptionValueLists.h"
#include "hardware/tests/SimulatedPackage.h"
#include "sdk/numbers/Numbers.h"
#include "testing/ShippedProfiles.h"
#include "testing/TempFolder.h"
#include "testing/TestSupport.h"
#include "workloads/CPUWorkload.h"
#include "workloads/WorkloadOffer.h"
#include "workloads/WorkloadTreeView.h"
#include "workloads/WorkloadsController.h"
#include "workloads/tests/IdleWorkload.h"

namespace vorn::profile_levels {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScopedEnv;

const fs::path kProfiles = fs::path(VORN_SOURCE_DIR) / "platform/machine/profiles";

// What the power-level worker writes on a processor it knows.
constexpr const char* kMeasuredLevels = R"({"power_levels":[50,60,70,80,90,100]})";

constexpr const char* kWorkerNames[] = {
    "plr_stress",  "peak_stress",          "ovnM_stress",           "ovnP_stress",           "ovnPS_stress",
    "ovnS_stress", "ovn_smallcore_stress", "ovnN_smallcore_stress", "ovnPS_smallcore_stress"};

struct Profile {
    explicit Profile(const std::string& name) : package(name) {
        const json profile = json::parse(std::ifstream(kProfiles / (name + ".json")));
        const json detection = profile.at("expected_detection");
        const std::string familyName = detection.at("family").get<std::string>();
        for (const auto& f : PlatformFamilies) {
            if (f.name == familyName) settings.platformFamily = f.number;
        }
        settings.platformVariant = detection.at("variant").get<std::int32_t>();
        machine.family = settings.platformFamily;
        machine.variant = settings.platformVariant;
        machine.smt = package.topology.hasSmt();
        machine.packages = package.topology.getPackageCount();
        machine.logicalProcessors = package.topology.getLogicalProcessorCount();
        machine.dgDevices = [] { return 0; };
    }
    test::SimulatedPackage package;
    AppSettings settings;
    CatalogueMachine machine;
};

// An installation of one SKU: its SKU file, the shipped catalogue of the family and, on Pellor,
// the measured levels.
std::string catalogueOf(const Profile& p, const char* sku, bool serverGraphics = false) {
    test::TempFolder folder("vorn-levels");
    folder.write("platform_sku.json", json{{"platform_sku", sku}}.dump());
    const char* file = catalogueFileName(p.machine.family);
    fs::copy_file(fs::path(VORN_BIN_DIR) / file, folder.path() / file);
    folder.write("workload_powerlevels.json", kMeasuredLevels);
    CatalogueOptions options;
    options.folder = folder.path();
    options.measurePowerLevels = false;
    options.serverGraphics = serverGraphics;
    return buildWorkloadCatalogue(p.machine, options);
}

std::vector<std::string> cpuTestsOf(const json& catalogue) {
    std::vector<std::string> names;
    for (const auto& node : catalogue.at("Data")) {
        if (!node.is_object() || node.value("Name", "") != "CPU" || !node.contains("DropDownList")) continue;
        for (const auto& entry : node.at("DropDownList"))
            names.push_back(entry.at("Name").get<std::string>());
    }
    return names;
}

// The size of the record of spawned processes: each spawn adds a line, and a start of hundreds of
// workers on the largest profiles makes reading the whole record after every start the slowest
// part of the test.
std::uintmax_t recordedBytes(const fs::path& record) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(record, error);
    return error ? 0 : size;
}

class ProfileLevelsTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ProfileLevelsTest, EveryListedLevelStartsOnBothSkus) {
    Profile profile(GetParam());
    test::TempFolder workers("vorn-level-workers");
    for (const char* name : kWorkerNames) workers.write(name, "");
    ScopedEnv record("QUORL_RECORD_PROCESSES", (workers.path() / "processes.jsonl").string());
    auto cpu =
        std::make_shared<CPUWorkload>(profile.settings, profile.package.access, &profile.package.topology,
                                      CPUWorkload::Options{workers.path(), std::make_shared<ManualClock>()});
    auto idle = std::make_shared<test::IdleWorkload>();

    json allProcessors = json::array();
    for (std::int32_t k = 0; k < profile.machine.logicalProcessors; ++k) allProcessors.push_back(k);
    std::vector<std::string> cliLevels(cli_values::powerLevels.begin(), cli_values::powerLevels.end());
    std::map<std::string, std::vector<std::int64_t>> vectorLevels[2];

    for (const char* sku : {"client", "server"}) {
        SCOPED_TRACE(std::string(sku) + " SKU on " + GetParam());
        const std::string text = catalogueOf(profile, sku);
        const json catalogue = json::parse(text);
        std::vector<std::string> replies;
        WorkloadsController::Platform platform;
        platform.variant = profile.settings.platformVariant;
        platform.getWorkload = [&](const std::string& kind, std::shared_ptr<api::IWorkloadApi>& out) {
            out = kind == "CPU" ? std::shared_ptr<api::IWorkloadApi>(cpu) : idle;
            return 0;
        };
        platform.packageCount = [&] { return profile.machine.packages; };
        platform.logicalProcessorCount = [&] { return profile.machine.logicalProcessors; };
        platform.offeredCatalogue = [&] { return text; };
        WorkloadsController controller(platform, [&](CommMsg reply) {
            replies.push_back(reply.data());
            return true;
        });
        auto startAt = [&](const std::string& test, const json& level) {
            replies.clear();
            // The turbo check counts packages from 1.
            json entry = {{"workload", "CPU"},
                          {"core-test", test},
                          {"pkg-range", {test == "turbo-bin" ? 1 : 0}},
                          {"core-range", allProcessors},
                          {"workload-str", "1;" + test}};
            if (!level.is_null()) entry["pwr-level"] = level;
            const std::int32_t started = controller.StartWorkloads(
                json::array({entry}), CommMsg(json{{"Command", "StartWorkload"}}.dump()));
            const std::vector<std::string> answers = replies;
            replies.clear();
            if (started == 0) {
                json stop = {{"workload", "CPU"}, {"core-test", test}, {"workload-str", "1;" + test}};
                EXPECT_EQ(controller.StopWorkloads(json::array({stop}),
                                                   CommMsg(json{{"Command", "StopWorkload"}}.dump())),
                          0)
                    << test;
            }
            return std::make_pair(started, answers.empty() ? std::string() : answers.front());
        };

        const std::vector<std::string> tests = cpuTestsOf(catalogue);
        EXPECT_FALSE(tests.empty());
        for (const std::string& test : tests) {
            const WorkloadOffer offer = workloadOffer(catalogue, "CPU", test);
            ASSERT_TRUE(offer.found) << test;
            // The Thermal Workload is asked at 100 alone, whatever the machine: a level at which a
            // hybrid Orvane's launch leaves the small cores out (60, 70) is never started, and its
            // note says it loads every processor.
            if (test == "Thermal Workload") {
                EXPECT_EQ(offer.levels, std::vector<std::int64_t>{100});
            }
            if (test == "AVX1" || test == "AVX2" || test == "avx512")
                vectorLevels[sku[0] == 's'][test] = offer.levels;
            // A row that offers no level to choose from starts at the workers' own level.
            std::vector<json> levels(offer.levels.begin(), offer.levels.end());
            if (levels.empty()) levels.push_back(nullptr);
            for (const json& level : levels) {
                const std::uintmax_t before = recordedBytes(workers.path() / "processes.jsonl");
                const auto [code, reply] = startAt(test, level);
                EXPECT_EQ(code, 0) << test << " at " << level.dump() << ": " << reply;
                EXPECT_NE(reply.find(R"("Message":"StartWorkload Success")"), std::string::npos)
                    << test << " at " << level.dump() << ": " << reply;
                if (test != "pmax" && test != "pmax-app" && test != "turbo-bin") {
                    EXPECT_GT(recordedBytes(workers.path() / "processes.jsonl"), before)
                        << test << " at " << level.dump() << " spawns its workers";
                }
            }
            if (test != "AVX1" && test != "AVX2" && test != "avx512") continue;
            // The command line's levels: each one the catalogue lists starts, any other is refused
            // with what the catalogue offers.
            for (const std::string& cli : cliLevels) {
                const std::int64_t level = *numbers::whole(cli);
                const bool listed =
                    std::find(offer.levels.begin(), offer.levels.end(), level) != offer.levels.end();
                const auto [code, reply] = startAt(test, level);
                if (listed) {
                    EXPECT_EQ(code, 0) << test << " at -cp " << cli << ": " << reply;
                } else {
                    EXPECT_EQ(code, kNotOffered) << test << " at -cp " << cli;
                    EXPECT_NE(reply.find("level " + cli + " is not offered for " + test +
                                         ": the catalogue offers " + offeredLevelsText(offer.levels)),
                              std::string::npos)
                        << reply;
                }
            }
        }
    }
    // The two SKUs offer the vector tests the same levels.
    EXPECT_EQ(vectorLevels[0], vectorLevels[1]);
    if (profile.machine.family == 2 && profile.machine.smt) {
        const std::vector<std::int64_t> all = {50, 60, 70, 80, 90, 100};
        for (const char* test : {"AVX1", "AVX2", "avx512"}) EXPECT_EQ(vectorLevels[1][test], all) << test;
    }
}

// The server's command line starts the graphics workload ("-gt") as the client's page does: a start
// is checked against the catalogue with the family's graphics offer, which the server's page lacks.
TEST_P(ProfileLevelsTest, TheServerCommandLineStartsTheGraphicsLevelsTheClientOffers) {
    Profile profile(GetParam());
    const json client = json::parse(catalogueOf(profile, "client"));
    const json page = json::parse(catalogueOf(profile, "server"));
    const json checked = json::parse(catalogueOf(profile, "server", true));
    EXPECT_FALSE(workloadOffer(page, "GFX", "").found);
    for (const std::string_view gt : cli_values::gt) {
        const json entry = {{"workload", "GFX"}, {"pwr-level", *numbers::whole(gt)}};
        EXPECT_EQ(workloadOfferRefusal(checked, entry), workloadOfferRefusal(client, entry)) << "-gt " << gt;
        if (profile.machine.family == 2) {
            EXPECT_EQ(workloadOfferRefusal(checked, entry), "") << "-gt " << gt;
        }
    }
}

// The profiles the program runs on (another maker's processor ends it at start).
INSTANTIATE_TEST_SUITE_P(Profiles, ProfileLevelsTest, ::testing::ValuesIn(test::quorlProfileNames()),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace vorn::profile_levels
