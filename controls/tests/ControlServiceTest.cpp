// The control commands through Vorn from an installation folder of its own (with the simulated
// discrete-GPU driver), a WebSocket client and register snapshots read through the driver service,
// which the test keeps running across the program's end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "sdk/plexa/Plexa.h"
#include "testing/DriverHost.h"
#include "testing/ServiceInstall.h"

namespace vorn::control_service_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kClient = VORN_SOURCE_DIR "/controls/tests/control_client.py";
const fs::path kBin = VORN_BIN_DIR;

json start(json params) {
    return {{"Command", "StartControl"}, {"params", std::move(params)}};
}

json step(json request, json leaves = json::array()) {
    return {{"request", std::move(request)}, {"leaves", std::move(leaves)}};
}

class ControlServiceTest : public test::ServiceInstallTest {
  protected:
    void SetUp() override {
        install(kBin / "libquorl_dgpu.so", {"libquorl_dgpu.so"});
        // The test is the driver service's first user: the simulated machine outlives the program.
        ASSERT_TRUE(test::setDriverPath((install_.path() / "Plexadrv").string()));
        ASSERT_EQ(PlexaInitialize(), 1u);
    }
    void TearDown() override {
        while (PlexaTerminate() == 1) {
        }
        test::ServiceInstallTest::TearDown();
    }
    // One run of Vorn serving the client's steps until the client leaves and Vorn ends: the
    // client's summary.
    json runVorn(const json& steps, const std::string& name) {
        const std::string output =
            serveOneClient({"/usr/bin/python3", kClient, "--tool", TOOL_PATH, steps.dump()}, name);
        try {
            return json::parse(output);
        } catch (const json::exception&) {
            ADD_FAILURE() << "no summary: " << output;
            return {{"snapshots", json::array()}, {"steps", json::array()}};
        }
    }
    json snapshot() {
        test::Process tool({TOOL_PATH}, install_.path() / "snapshot.out");
        EXPECT_EQ(tool.wait(), 0) << tool.output();
        return json::parse(tool.output());
    }
};

TEST_F(ControlServiceTest, ListSetRefuseAndResetThroughTheService) {
    const json pl1 = json::array(
        {{{"control", "cpu_package"}, {"set_level", {{{"test", "cpu_msr_pl1_pow"}, {"level", 45.25}}}}}});
    const json unknown =
        json::array({{{"control", "cpu_nothing"}, {"set_level", {{{"test", "x"}, {"level", 1}}}}}});
    const json many = json::array({
        {{"control", "dg_gfx"}, {"set_level", {{{"test", "dg_pl1_power"}, {"deviceId", 1}, {"level", 35}}}}},
        {{"control", "cpu_turbo"}, {"set_level", {{{"test", "core_0"}, {"level", 1}}}}},
        {{"control", "cpu_od_clk_mod"}, {"set_level", {{{"test", "core_1"}, {"level", 50}}}}},
        {{"control", "soix_ltr_ignore"}, {"set_level", {{{"test", "soix_sata"}, {"level", 0}}}}},
        {{"control", "power_config_param"}, {"set_level", {{{"level", -3}}}}},
    });
    const json leaves = {"cpu_msr_pl1_pow", "dg_pl1_power/0",  "dg_pl1_power/1",  "soix_sata",
                         "soix_me",         "cpu_turbo/CPU 0", "cpu_turbo/CPU 7", "power_config_param"};
    const json steps = json::array({
        step({{"Command", "GetControlData"}}, leaves),
        step(start(pl1), {"cpu_msr_pl1_pow"}),
        step(start(unknown)),
        step(start(json::array(
            {{{"control", "cpu_package"}, {"set_level", {{{"test", "cpu_msr_pl1_pow"}, {"level", 999}}}}}}))),
        step(start(5)),
        step(start(json::array({{{"control", "cpu_package"},
                                 {"set_level", {{{"test", "cpu_msr_pl1_pow"}, {"level", "high"}}}}}}))),
        step(start(
            json::array({{{"control", "dg_gfx"},
                          {"set_level", {{{"test", "dg_pl1_power"}, {"deviceId", 7}, {"level", 35}}}}}}))),
        step(start(
            json::array({{{"control", "dg_gfx"},
                          {"set_level", {{{"test", "dg_pl2_power"}, {"deviceId", 0}, {"level", 405}}}}}}))),
        step(start(many), leaves),
        step({{"Command", "ResetAllControl"}}, leaves),
        // Left for the program's end: the CPU limit goes back, the S0ix block and the
        // discrete-graphics limit stay.
        step(start(json::array(
            {pl1[0],
             many[0],
             {{"control", "soix_ltr_ignore"}, {"set_level", {{{"test", "soix_sata"}, {"level", 0}}}}}}))),
        // A card entry without "deviceId": of the wrong shape, refused before any control sees it.
        step(start(json::array(
            {{{"control", "dg_gfx"}, {"set_level", {{{"test", "dg_pl1_power"}, {"level", 35}}}}}}))),
    });
    // Vorn's standard error, which it inherits from the test: every request that passes the CPU
    // and S0ix checks reaches the card controls and is echoed there with an indent of 4, refused
    // by them or not; the requests refused before them (a wrong shape too) are not.
    const fs::path errors = install_.path() / "first-vorn.err";
    const int savedError = ::dup(STDERR_FILENO);
    const int errorFile = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(errorFile, 0);
    ::dup2(errorFile, STDERR_FILENO);
    ::close(errorFile);
    const json summary = runVorn(steps, "first");
    ::dup2(savedError, STDERR_FILENO);
    ::close(savedError);
    std::string echoed;
    for (std::size_t i : {1, 6, 7, 8, 10}) echoed += steps[i]["request"]["params"].dump(4) + "\n";
    EXPECT_NE(test::fileText(errors).find(echoed), std::string::npos) << test::fileText(errors);
    for (const char* word : {"cpu_nothing", "\"level\": 999", "\"level\": \"high\""})
        EXPECT_EQ(test::fileText(errors).find(word), std::string::npos) << word;
    EXPECT_EQ(test::fileText(errors).find(steps[11]["request"]["params"].dump(4)), std::string::npos);
    const json& s = summary["snapshots"];
    const json& r = summary["steps"];
    ASSERT_EQ(r.size(), steps.size()) << summary.dump(1);
    ASSERT_EQ(s.size(), steps.size() + 1) << summary.dump(1);

    // The tree, with both discrete GPUs.
    EXPECT_EQ(r[0]["Command"], "GetControlData");
    EXPECT_EQ(r[0]["Status"], "Success");
    EXPECT_EQ(r[0]["leaves"]["soix_sata"]["currentLevel"], "LtrIgnoreReset");
    EXPECT_EQ(r[0]["leaves"]["soix_me"]["currentLevel"], "LtrIgnore");
    EXPECT_EQ(r[0]["leaves"]["dg_pl1_power/1"]["Max"], 301.0);
    EXPECT_EQ(r[0]["leaves"]["cpu_turbo/CPU 7"]["currentLevel"], "Enable");
    for (const char* group : {"DG0", "DG1", "LTR Ignore", "Package", "IA Turbo ON/OFF"})
        EXPECT_NE(std::find(r[0]["groups"].begin(), r[0]["groups"].end(), group), r[0]["groups"].end())
            << group;

    // PL1 45.25 W: 362 eighths of a watt with the enable bit, every other bit as it was.
    EXPECT_EQ(r[1]["Command"], "GetControlData");
    EXPECT_EQ(r[1]["leaves"]["cpu_msr_pl1_pow"]["currentLevel"], 45.25);
    const auto value = [](const json& text) { return std::stoull(text.get<std::string>(), nullptr, 16); };
    EXPECT_EQ(value(s[2]["0x610"]), (value(s[0]["0x610"]) & ~0xFFFFull) | 362 | 0x8000);

    // Refusals: the failure form under "StartControl", nothing written, the service goes on.
    EXPECT_EQ(r[2]["Message"], "Unsupported sub-component command name");
    EXPECT_EQ(r[2]["Data"], (json{{"params", unknown}}));
    EXPECT_EQ(r[4]["Message"], ": received message in wrong format");
    EXPECT_EQ(r[5]["Message"], ": received message in wrong format");
    EXPECT_EQ(r[3]["Message"], "Level 999 refused: \"cpu_msr_pl1_pow\" takes 4 to 199.875 in steps of 0.125");
    EXPECT_EQ(r[6]["Message"], "deviceId 7 refused: \"dg_gfx\" takes a card's deviceId, 0 to 1");
    EXPECT_EQ(r[7]["Message"], "Level 405 refused: \"dg_pl2_power\" takes 4 to 404 in steps of 1");
    for (int i = 2; i <= 7; ++i) {
        EXPECT_EQ(r[i]["Command"], "StartControl") << i;
        EXPECT_EQ(r[i]["Status"], "Failure") << i;
        EXPECT_EQ(s[i + 1], s[2]) << "refused request " << i << " wrote";
    }

    // Every owner's entries, then the reset: every register back bit-exactly, the DG limit too,
    // the VPU parameter kept.
    EXPECT_EQ(r[8]["Command"], "GetControlData") << r[8].dump();
    EXPECT_EQ(r[8]["leaves"]["dg_pl1_power/1"]["currentLevel"], 35);
    EXPECT_EQ(r[8]["leaves"]["soix_sata"]["currentLevel"], "LtrIgnore");
    EXPECT_EQ(r[8]["leaves"]["cpu_turbo/CPU 7"]["currentLevel"], "Disable");
    EXPECT_EQ(r[8]["leaves"]["power_config_param"], nullptr) << "no discrete VPU on this machine";
    EXPECT_EQ(value(s[9]["pwrm+0x30C"]), value(s[0]["pwrm+0x30C"]) | 0x4);
    EXPECT_NE(s[9]["0x1A0"], s[0]["0x1A0"]);
    EXPECT_NE(s[9]["0x19A"], s[0]["0x19A"]);
    EXPECT_EQ(r[9]["Command"], "GetControlData");
    EXPECT_EQ(s[10], s[0]);
    EXPECT_EQ(r[9]["leaves"], r[0]["leaves"]);

    // The client left: the program ends and, with "resetControlsOnClose", puts back the CPU
    // controls only; the next run finds the S0ix block and the discrete-graphics limit as set.
    EXPECT_EQ(r[10]["Status"], "Success") << r[10].dump();
    EXPECT_NE(s[11]["0x610"], s[0]["0x610"]);
    EXPECT_EQ(r[11]["Command"], "StartControl");
    EXPECT_EQ(r[11]["Message"], ": received message in wrong format");
    EXPECT_EQ(s[12], s[11]) << "the refused card entry wrote";
    json after = snapshot();
    EXPECT_EQ(after["0x610"], s[0]["0x610"]);
    EXPECT_EQ(value(after["pwrm+0x30C"]), value(s[0]["pwrm+0x30C"]) | 0x4);
    after["pwrm+0x30C"] = s[0]["pwrm+0x30C"];
    EXPECT_EQ(after, s[0]) << "every other register as found";
    const json next = runVorn(json::array({step({{"Command", "GetControlData"}}, leaves)}), "next");
    const json& seen = next["steps"][0]["leaves"];
    EXPECT_EQ(seen["dg_pl1_power/1"]["currentLevel"], 35);
    EXPECT_EQ(seen["dg_pl1_power/0"], r[0]["leaves"]["dg_pl1_power/0"]);
    EXPECT_EQ(seen["soix_sata"]["currentLevel"], "LtrIgnore");
    EXPECT_EQ(seen["cpu_msr_pl1_pow"], r[0]["leaves"]["cpu_msr_pl1_pow"]);
}

}  // namespace
}  // namespace vorn::control_service_test
