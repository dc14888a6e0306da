// The CPU reader on a two-package server machine in process: the server table, the package check
// of the identity getter, and requests that must fail without touching the hardware.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "hardware/tests/SimulatedPackage.h"
#include "readers/cpu/CPUReader.h"

namespace vorn::api {
namespace {

using nlohmann::json;

class CpuReaderServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        AppSettings settings;
        settings.isClientSku = 0;
        settings.platformFamily = 1;
        settings.platformFamilyName = "WENDRO";
        reader_ = std::make_unique<CPUReader>("CPU", settings, machine_.access, &machine_.topology,
                                              machine_.clocks());
        ASSERT_EQ(reader_->Init(), 0) << reader_->initError();
    }

    std::pair<std::int32_t, std::string> ask(const json& request) {
        std::string output = "untouched";
        const std::int32_t status = reader_->GetValue(request, output);
        return {status, output};
    }

    test::SimulatedPackage machine_{"wendro"};
    std::unique_ptr<CPUReader> reader_;
};

// The identity page of a package: each name its own value of that package (the simulated server's
// registers and CPUID), not one value for all; the package check answers "-" with 2025.
TEST_F(CpuReaderServerTest, StartsNoLibraryAndAnswersEachIdentityNamePerPackage) {
    EXPECT_EQ(reader_->flags(), 0) << "no library and no register file on a server";
    EXPECT_EQ(reader_->packageCount(), 2);
    // Package 0's first processor runs another revision than package 1.
    ASSERT_TRUE(machine_.access->writeMsr(0, 0x8B, 0xF0ull << 32));
    const std::map<std::string, std::string> page = {
        {"CMN_ID", "0x806F8"},
        {"CMN_BRAND", "Quorl(R) Wendro(R) Processor"},
        {"CMN_CODE", "Sorvel"},
        {"CMN_TYPE", "Original OEM Processor"},
        {"CMN_SEGMENT", "Server"},
        {"CMN_PPIN", "Not Supported"},
        {"CMN_BASE_FREQ", "2000 MHz"},
        {"CMN_MIN_FREQ", "800 MHz"},
        {"CMN_MAX_TURBO_FREQ", "3800 MHz"},
        {"CMN_UNCORE_MIN_FREQ", "800 MHz"},
        {"CMN_UNCORE_MAX_FREQ", "2400 MHz"},
        {"CMN_L2_CACHE", "1280 KB"},
        {"CMN_L3_CACHE", "24576 KB"},
        {"CMN_COTHREAD", "Enabled"},
        {"CMN_MICROCODE_UPDATE_REVISION", "000000F0"},
        {"CMN_P_CORE", "16"},
        {"CMN_L_CORE", "32"},
        {"CMN_UPLIFT", "Enabled"},
        {"CMN_UPLIFT_FREQ", "1800 MHz"},
        {"CMN_OCVOLT_OVRD_SUPPORTED", "Not Supported"},
        {"CMN_OCVOLT_OVRD_DISABLED", "Not Supported"},
        {"CMN_PLATFORM_ID", "0"},
        {"CMN_PLATFORM_INFO", "0x8080000001400"},
        {"CMN_THERMAL_DESIGN_POWER", "205 W"},
        {"CMN_PL1_LONG_DUR", "205 W"},
        {"CMN_PL2_SHORT_DUR", "256.25 W"},
        {"CMN_CONFIG_TDP_LVL_SUPPORTED", "0"},
        {"CMN_CONFIG_TDP_LVL_1", "Not Supported"},  // no configurable TDP level on this part
        {"CMN_CONFIG_TDP_LVL_2", "Not Supported"},
        {"CMN_CURRENT_CONFIG_TDP_LEVEL", "0"},
        {"CMN_TPROCHOT", "100 C"},
        {"CMN_TCC_OFFSET", "0 C"},
        {"CMN_TCONTROL", "0 C"},
        {"CMN_CAPID", "Not Supported"},
    };
    std::size_t identityNames = 0;
    for (const auto& binding : CPUReader::serverFeatures()) {
        const std::string name(binding.name);
        if (name.rfind("CMN_", 0) != 0) {
            EXPECT_EQ(ask({{"feature", name}}), std::make_pair(0, std::string())) << name;
            continue;
        }
        ++identityNames;
        ASSERT_EQ(page.count(name), 1u) << name;
        EXPECT_EQ(ask({{"feature", name}, {"pkg", 0}}), std::make_pair(0, page.at(name))) << name;
        EXPECT_EQ(ask({{"feature", name}, {"pkg", 2}}), std::make_pair(2025, std::string("-"))) << name;
        EXPECT_EQ(ask({{"feature", name}, {"pkg", -1}}), std::make_pair(2025, std::string("-"))) << name;
    }
    EXPECT_EQ(identityNames, page.size());
    EXPECT_EQ(ask({{"feature", "CMN_MICROCODE_UPDATE_REVISION"}, {"pkg", 1}}),
              std::make_pair(0, std::string("00000119")));
    EXPECT_EQ(ask({{"feature", "CMN_MICROCODE_UPDATE_REVISION"}, {"pkg", 1.0}}),
              std::make_pair(0, std::string("00000119")));
}

TEST_F(CpuReaderServerTest, BadRequestsFailWithoutADriverRequest) {
    const std::uint64_t before = machine_.device.requests;
    const json requests[] = {
        {{"feature", "CPUID"}},               // a client name
        {{"feature", "cmn_id"}, {"pkg", 0}},  // names are matched exactly
        {{"feature", "CMN_ID "}, {"pkg", 0}},
        {{"feature", "NO_SUCH_FEATURE"}},
        json(5),  // not an object
        json::array({"CMN_ID"}),
        {{"feature", 5}},  // no text feature
        {{"pkg", 0}},
        {{"feature", "CMN_ID"}, {"pkg", "0"}},  // "pkg" as text
        {{"feature", "CMN_ID"}},                // no "pkg"
    };
    for (const auto& request : requests) {
        EXPECT_EQ(ask(request), std::make_pair(1, std::string("Invalid"))) << request.dump();
    }
    std::string snapshot = "untouched";
    EXPECT_EQ(reader_->GetValue(nullptr, snapshot), 1) << "a snapshot without a key table";
    EXPECT_EQ(snapshot, "untouched");
    EXPECT_EQ(machine_.device.requests, before);
    EXPECT_EQ(reader_->featureId("HFM"), 0) << "a server reader has no feature ids";
}

TEST_F(CpuReaderServerTest, PollsTheSelectedUidsOnly) {
    reader_->SetUIDstoFeatures(
        {{"UIDs",
          {{"3", {{"feature", "CMN_MICROCODE_UPDATE_REVISION"}, {"pkg", 1}, {"uid", 3}}},
           {"4", {{"feature", "CPU_POWER"}, {"uid", 4}}},
           {"5", {{"feature", "CMN_ID"}, {"pkg", 0}, {"uid", 5}}}}},
         {"Selection", {{3, true}, {4, true}, {5, false}}}});
    std::map<std::int32_t, std::string> values;
    EXPECT_EQ(reader_->GetFeatureValues(values), 0);
    EXPECT_EQ(values, (std::map<std::int32_t, std::string>{{3, "00000119"}, {4, ""}}));
    reader_->UpdateComponentFeatureSet(5, true);
    reader_->UpdateComponentFeatureSet(4, false);
    values.clear();
    EXPECT_EQ(reader_->GetFeatureValues(values), 0);
    EXPECT_EQ(values, (std::map<std::int32_t, std::string>{{3, "00000119"}, {5, "0x806F8"}}));
}

// A core or thread row that the snapshot never writes for the package's generation (no voltage per
// core, no IPC per thread on this one) answers "no value exists here" without a driver request, so
// the server tree offers no leaf for it; what the snapshot writes there, and package rows, do not.
TEST_F(CpuReaderServerTest, RowsTheGenerationDoesNotMeasureAreNotOffered) {
    const std::uint64_t before = machine_.device.requests;
    const struct {
        json request;
        std::int32_t status;
    } cases[] = {
        {{{"feature", "VOLT"}, {"pkg", 0}, {"core", 0}}, 4},
        {{{"feature", "VOLT"}, {"pkg", 1}, {"core", 15}, {"thread", -1}}, 4},
        {{{"feature", "IPC"}, {"pkg", 0}, {"core", 0}, {"thread", 0}}, 4},
        {{{"feature", "IPC"}, {"pkg", 1}, {"core", 3}, {"thread", 1}}, 4},
        {{{"feature", "IPC"}, {"pkg", 0}, {"core", 0}}, 1},  // a core's IPC is written
        {{{"feature", "FREQ"}, {"pkg", 0}, {"core", 0}, {"thread", 0}}, 1},
        {{{"feature", "VOLT"}, {"pkg", 0}}, 1},               // the package's voltage is written
        {{{"feature", "VOLT"}, {"pkg", 2}, {"core", 0}}, 1},  // no such package
    };
    for (const auto& c : cases) {
        const auto [status, text] = ask(c.request);
        EXPECT_EQ(status, c.status) << c.request.dump();
        if (c.status == 4) {
            EXPECT_EQ(text, "untouched") << c.request.dump();
        }
    }
    EXPECT_EQ(machine_.device.requests, before);
}

TEST_F(CpuReaderServerTest, CapabilitiesFollowTheFamilyWithoutPlatformPower) {
    std::string text;
    reader_->GetSupportedFeatures(text);
    const json object = json::parse(text);
    EXPECT_TRUE(object.contains("$VCCIN_SLEW_RATE")) << text;
    EXPECT_TRUE(object.contains("$VR_OFFSET")) << "the thermal library is not started, so no Psys";
    EXPECT_FALSE(object.contains("$HWP"));
    EXPECT_FALSE(object.contains("$CUR_PSTATE")) << "no P-state library on a server";
    EXPECT_FALSE(object.contains("$CORE_TYPE"));
}

}  // namespace
}  // namespace vorn::api
