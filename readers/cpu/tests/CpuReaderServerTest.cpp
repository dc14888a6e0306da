// The CPU reader on a two-package server machine in process: the server table, the package check
// of the identity getter, requests that must fail without touching the hardware, and each core row
// of the snapshot on hybrid and two-package machines under fixed loads.
#include <gtest/gtest.h>

#include <cstdio>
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

// Every core row of the snapshot shows its own core's residencies, on a machine whose cores run
// different numbers of threads and on one of two packages, each logical processor under a load of
// its own: C0 is the mean of the core's threads' busy shares (the same as its utilisation), and C0,
// C1 and C6 add up to 100 %. A core number never picks another processor's values.
TEST(CpuReaderCoreRowsTest, EachCoreRowShowsItsOwnCoresResidencies) {
    struct Case {
        const char* profile;
        const char* signature;  // empty: the profile's own
        std::int32_t packages;
        std::int32_t bigCores;  // cores of two threads; the others have one
        std::int32_t cores;     // per package
    };
    const Case cases[] = {
        {"orvane-s", "", 1, 6, 14},
        {"quillet-s", "", 1, 8, 24},
        {"wendro", "0x50654", 2, 16, 16},  // a server generation that measures C0 per thread
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        json changes = json::object();
        if (*c.signature != '\0') changes["signature"] = c.signature;
        // A load of its own for each logical processor: 5 %, 9 %, 13 %, ... (from 2 % again past 90 %).
        std::vector<double> load;
        const std::int32_t threads = c.packages * (2 * c.bigCores + (c.cores - c.bigCores));
        for (std::int32_t i = 0; i < threads; ++i) load.push_back((5 + 4 * (i % 22)) / 100.0);
        changes["load"] = load;
        test::SimulatedPackage machine(c.profile, changes);
        AppSettings settings;
        settings.isClientSku = 0;
        CPUReader reader("CPU", settings, machine.access, &machine.topology, machine.clocks());
        ASSERT_EQ(reader.Init(), 0) << reader.initError();
        // Keys: package p core k row r is 100000 p + 1000 k + r; the package's own rows are core 999.
        const char* const rows[] = {"UTIL", "C0", "C1", "C6"};
        const auto key = [](std::int32_t p, std::int32_t k, std::size_t r) {
            return static_cast<std::int64_t>(100000 * p + 1000 * k) + static_cast<std::int64_t>(r);
        };
        json table = json::object();
        for (std::int32_t p = 0; p < c.packages; ++p) {
            json& package = table[std::to_string(p)];
            for (std::size_t r = 0; r < std::size(rows); ++r) package[rows[r]] = {{"key", key(p, 999, r)}};
            for (std::int32_t k = 0; k < c.cores; ++k)
                for (std::size_t r = 0; r < std::size(rows); ++r)
                    package[std::to_string(k)][rows[r]] = {{"key", key(p, k, r)}};
        }
        reader.SetUIDstoFeatures({{"UIDs", table}, {"Selection", json::array()}});
        std::string text;
        ASSERT_EQ(reader.GetValue(json(), text), 0) << text;
        machine.advanceMs(1000);
        ASSERT_EQ(reader.GetValue(json(), text), 0) << text;
        std::map<std::int64_t, std::string> shown;
        for (const json& row : json::parse(text)) shown[row["Key"].get<std::int64_t>()] = row["Value"];
        const auto percent = [](double value) {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%.2f %%", value);
            return std::string(buffer);
        };
        for (std::int32_t p = 0; p < c.packages; ++p) {
            std::int32_t logical = p * threads / c.packages;
            double packageC0 = 0;
            for (std::int32_t k = 0; k < c.cores; ++k) {
                SCOPED_TRACE("package " + std::to_string(p) + " core " + std::to_string(k));
                const std::int32_t own = k < c.bigCores ? 2 : 1;
                double busy = 0;
                for (std::int32_t t = 0; t < own; ++t)
                    busy += 100 * load[static_cast<std::size_t>(logical++)];
                busy /= own;
                packageC0 += busy;
                ASSERT_EQ(shown.count(key(p, k, 1)), 1u);
                EXPECT_EQ(shown[key(p, k, 1)], percent(busy)) << "C0: the mean of the core's threads";
                EXPECT_EQ(shown[key(p, k, 0)], percent(busy)) << "utilisation";
                const double c0 = std::stod(shown[key(p, k, 1)]), c1 = std::stod(shown[key(p, k, 2)]),
                             c6 = std::stod(shown[key(p, k, 3)]);
                EXPECT_GT(c6, 0.0);
                EXPECT_NEAR(c0 + c1 + c6, 100.0, 0.02) << shown[key(p, k, 2)] << " " << shown[key(p, k, 3)];
            }
            EXPECT_EQ(shown[key(p, 999, 1)], percent(packageC0 / c.cores)) << "the package: its cores' mean";
        }
    }
}

}  // namespace
}  // namespace vorn::api
