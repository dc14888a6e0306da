// "StartControl" through the controls' back end over the simulated machine in process: a level a
// control's description does not offer, of every kind of control, is refused with what was typed
// and what the control takes (a level of another JSON type, or a text, as a request of the wrong
// format), and the refusal writes nothing: no register, and every control reads back as before.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "app/CommMsg.h"
#include "controls/ControlsController.h"
#include "controls/CpuControlsAgent.h"
#include "controls/devices/DGControls.h"
#include "controls/devices/SoixControls.h"
#include "controls/devices/dVPUControls.h"
#include "controls/tests/AgentRig.h"

namespace vorn::controls_controller_test {
namespace {

using nlohmann::json;
using test::AgentRig;

constexpr const char* kWrongFormat = ": received message in wrong format";

// The agent of a rig as the process's, for the length of a test.
struct Installed {
    explicit Installed(CpuControlsAgent& agent) { CpuControlsAgent::install(&agent); }
    ~Installed() { CpuControlsAgent::install(nullptr); }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
};

TEST(ControlsControllerTest, MistypedLevelsOfEveryKindOfControlAreRefusedAndWriteNothing) {
    AgentRig rig(json::object());
    Installed installed(*rig.agent);
    std::vector<json> sent;
    ControlsController controller([&](CommMsg message) {
        sent.push_back(json::parse(message.getData()));
        return true;
    });
    CpuControlsAgent& agent = *rig.agent;
    const auto view = [&](std::uint16_t processor, const char* id) {
        return [&agent, processor, id] { return agent.getControlPtr(processor, id)->getView(); };
    };
    const auto leafView = [&](const char* id, const char* leaf) {
        return [&agent, id, leaf] { return agent.getControlPtr(0, id)->getLeafView(leaf); };
    };
    const auto turbo = [&] {
        json all = json::array();
        for (std::uint16_t n = 0; n < agent.logicalProcessorCount(); ++n)
            all.push_back(agent.getControlPtr(n, "cpu_turbo")->getView());
        return all;
    };
    const std::string onOff =
        "the position of an entry of its \"DropDownValue\": 0 (\"Enable\") or 1 (\"Disable\")";
    const struct {
        const char* control;
        const char* test;  // the leaf; for the per-core controls, the core
        std::function<json()> readBack;
        std::string offer;  // what the control takes
        json fraction;      // a number off the control's steps
        json negative;      // a number below what it takes
        const char* unknownTest;
        const char* unknownRefusal;
    } controls[] = {
        {"cpu_od_clk_mod", "core_0", view(0, "cpu_od_clk_mod"), "0 to 93.75 in steps of 6.25", 6.3, -1,
         "core_x", "Wrong Core Name"},
        {"cpu_turbo", "core_0", turbo, onOff, 0.5, -1, "core_x", "Wrong Core Name"},
        {"cpu_package", "cpu_psys_pl1_pow", view(0, "cpu_psys_pl1_pow"), "10 to 19.75 in steps of 0.25", 12.3,
         -1, "cpu_psys_pl9_pow", "Unsupported package leaf command name"},
        {"cpu_package", "cpu_msr_pl2_pow", view(0, "cpu_msr_pl2_pow"), "50 to 100 in steps of 10", 60.5, -1,
         "cpu_msr_pl9_pow", "Unsupported package leaf command name"},
        {"cpu_package", "cpu_mmio_pl1_pow", view(0, "cpu_mmio_pl1_pow"), "10 to 19 in steps of 1", 12.25, -1,
         "cpu_mmio_pl9_pow", "Unsupported package leaf command name"},
        {"cpu_package", "cpu_psys_pl1_sta", view(0, "cpu_psys_pl1_sta"), onOff, 1.5, -1, "cpu_psys_pl9_sta",
         "Unsupported package leaf command name"},
        {"cpu_package", "cpu_mmio_pl2_sta", view(0, "cpu_mmio_pl2_sta"), onOff, 1.5, -1, "cpu_mmio_pl9_sta",
         "Unsupported package leaf command name"},
        {"cpu_package", "cpu_msr_pl1_tau", view(0, "cpu_msr_pl1_tau"),
         "the position of an entry of its \"DropDownValue\": 0 (1) to 47 (3584)", 2.5, -1, "cpu_msr_pl9_tau",
         "Unsupported package leaf command name"},
        {"cpu_pstate", "cpu_pstate_cycles", leafView("cpu_pstate_cycles", "cpu_pstate_cycles"),
         "1 to 10 in steps of 1", 2.5, -1, "cpu_pstate_sideways", "Unsupported Pstate leaf command name"},
        {"cpu_pstate", "cpu_pstate_start_cycling",
         leafView("cpu_pstate_start_cycling", "cpu_pstate_start_cycling"),
         "the position of an entry of its \"DropDownValue\": 0 (\"Use count based cycling\") to 2 (\"Abort "
         "cycling\")",
         1.5, -1, "cpu_pstate_sideways", "Unsupported Pstate leaf command name"},
        {"cpu_pmax", "cpu_pd_act_dur", leafView("cpu_pmax", "cpu_pd_act_dur"), "1 to 100 in steps of 1", 1.5,
         -1, "cpu_pd_rest", "Unsupported pmax leaf command name"},
        {"soix_ltr_ignore", "soix_me", [] { return SoixControls::getInstance().getLeafView("soix_me"); },
         "the position of an entry of its \"DropDownValue\": 0 (\"LTR Ignore\") or 1 (\"LTR Ignore Reset\")",
         0.5, -1, "soix_nothing", "Unsupported SOiX leaf command name"},
        {"power_config_param", "power_config_param",
         [] { return dVPUControls::getInstance().getLeafView("power_config_param"); },
         "-10000 to 10000 in steps of 1", 2.5, -10001, nullptr, nullptr},
    };
    for (const auto& c : controls) {
        const std::string takes = std::string("\"") + c.test + "\" takes " + c.offer;
        const std::string named =
            std::string(c.control) == "cpu_od_clk_mod" || std::string(c.control) == "cpu_turbo"
                ? std::string("\"") + c.control + "\" takes " + c.offer
                : takes;
        const struct {
            json level;
            std::string refusal;
        } mistyped[] = {
            {json{{"a", 1}}, kWrongFormat},
            {json::array(), kWrongFormat},
            {json(), kWrongFormat},
            {true, kWrongFormat},
            {"5x", kWrongFormat},
            {"", kWrongFormat},
            {"1", kWrongFormat},
            {c.fraction, "Level " + c.fraction.dump() + " refused: " + named},
            {c.negative, "Level " + c.negative.dump() + " refused: " + named},
            {json(9223372036854775808ull), "Level 9223372036854775808 refused: " + named},
            {1e300, "Level 1e+300 refused: " + named},
        };
        const json before = c.readBack();
        for (const auto& m : mistyped) {
            SCOPED_TRACE(std::string(c.test) + " " + m.level.dump());
            const json params = json::array(
                {{{"control", c.control}, {"set_level", {{{"test", c.test}, {"level", m.level}}}}}});
            rig.test().recordMsrWrites(true);
            sent.clear();
            // The check alone gives the reason the request gives, and answers no one.
            EXPECT_EQ(ControlsController::setRefusal(params), m.refusal);
            EXPECT_TRUE(sent.empty());
            const json reply = controller.SetControls(params, CommMsg(params.dump()));
            EXPECT_EQ(reply, (json{{"Command", "StartControl"},
                                   {"CommandStatus", {{"Status", "Failure"}, {"Message", m.refusal}}},
                                   {"Data", {{"params", params}}}}));
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], reply);
            EXPECT_TRUE(rig.test().msrWrites().empty());
            EXPECT_EQ(c.readBack(), before);
        }
        if (c.unknownTest != nullptr) {
            SCOPED_TRACE(c.unknownTest);
            const json params = json::array(
                {{{"control", c.control}, {"set_level", {{{"test", c.unknownTest}, {"level", 0}}}}}});
            rig.test().recordMsrWrites(true);
            EXPECT_EQ(controller.SetControls(params, CommMsg(params.dump()))["CommandStatus"]["Message"],
                      c.unknownRefusal);
            EXPECT_TRUE(rig.test().msrWrites().empty());
            EXPECT_EQ(c.readBack(), before);
        }
        // A "test" that is no text is a request of the wrong format.
        const json params =
            json::array({{{"control", c.control}, {"set_level", {{{"test", 0}, {"level", 0}}}}}});
        EXPECT_EQ(controller.SetControls(params, CommMsg(params.dump()))["CommandStatus"]["Message"],
                  kWrongFormat)
            << c.test;
        EXPECT_EQ(c.readBack(), before) << c.test;
    }
}

// A request of several entries is checked whole before anything is written: one bad element, of
// any owner and anywhere in the request, refuses it with its reason and place, and no control
// changes (every level read back, no register written). Without the bad element it is taken.
TEST(ControlsControllerTest, ARequestOfSeveralEntriesWithOneBadElementWritesNothing) {
    AgentRig rig(json::object());
    Installed installed(*rig.agent);
    ControlsController controller([](CommMsg) { return true; });
    CpuControlsAgent& agent = *rig.agent;
    const auto levels = [&] {
        json all = json::object();
        for (std::uint16_t n = 0; n < agent.logicalProcessorCount(); ++n) {
            all["turbo"].push_back(agent.getControlPtr(n, "cpu_turbo")->getView()["currentLevel"]);
            all["clock"].push_back(agent.getControlPtr(n, "cpu_od_clk_mod")->getView()["currentLevel"]);
        }
        for (const char* id : {"cpu_psys_pl1_pow", "cpu_msr_pl2_pow", "cpu_mmio_pl1_pow"})
            all[id] = agent.getControlPtr(0, id)->getView()["currentLevel"];
        for (const char* leaf : {"cpu_pstate_cycles", "cpu_pstate_run_interval"})
            all[leaf] = agent.getControlPtr(0, leaf)->getLeafView(leaf)["currentLevel"];
        all["cpu_pd_act_dur"] =
            agent.getControlPtr(0, "cpu_pmax")->getLeafView("cpu_pd_act_dur")["currentLevel"];
        all["soix_me"] = SoixControls::getInstance().getLeafView("soix_me")["currentLevel"];
        all["power_config_param"] = dVPUControls::getInstance().getPowerConfigParam();
        return all;
    };
    // A braced list of one element is that element to clang and an array of it to GCC: the
    // elements are always a list.
    const auto e = [](const char* control, json elements) {
        if (!elements.is_array()) elements = json::array({std::move(elements)});
        return json{{"control", control}, {"set_level", std::move(elements)}};
    };
    const auto s = [](const char* test, json level) {
        return json{{"test", test}, {"level", std::move(level)}};
    };
    const json goodPackage = e("cpu_package", {s("cpu_mmio_pl1_pow", 15), s("cpu_msr_pl2_pow", 60)});
    const struct {
        json params;
        json bad;  // the element that replaces the bad one for the request that is taken; null: none
        std::vector<std::string> at;  // where the bad element is: entry and element index
        std::string refusal;
    } requests[] = {
        {json::array({e("cpu_package", {s("cpu_mmio_pl1_pow", 15), s("cpu_msr_pl2_pow", 1e300)})}),
         s("cpu_msr_pl2_pow", 60),
         {"0", "1"},
         "Level 1e+300 refused: \"cpu_msr_pl2_pow\" takes 50 to 100 in steps of 10 (params[0] "
         "\"cpu_package\", "
         "set_level[1] \"cpu_msr_pl2_pow\")"},
        {json::array({e("cpu_turbo", {s("core_0", 1), s("core_999", 1)})}),
         s("core_1", 1),
         {"0", "1"},
         "Wrong Core Name (params[0] \"cpu_turbo\", set_level[1] \"core_999\")"},
        {json::array({e("cpu_od_clk_mod", {s("core_0", 50), s("core_2", 6.3)})}),
         s("core_2", 25),
         {"0", "1"},
         "Level 6.3 refused: \"cpu_od_clk_mod\" takes 0 to 93.75 in steps of 6.25 (params[0] "
         "\"cpu_od_clk_mod\", "
         "set_level[1] \"core_2\")"},
        {json::array({e("cpu_turbo", {s("core_0", 1)}), e("cpu_package", {s("cpu_msr_pl9_pow", 1)})}),
         s("cpu_mmio_pl1_pow", 15),
         {"1", "0"},
         "Unsupported package leaf command name (params[1] \"cpu_package\", set_level[0] "
         "\"cpu_msr_pl9_pow\")"},
        {json::array(
             {goodPackage, e("cpu_pstate", {s("cpu_pstate_cycles", 5), s("cpu_pstate_run_interval", 10)})}),
         s("cpu_pstate_run_interval", 3),
         {"1", "1"},
         "Level 10 refused: \"cpu_pstate_run_interval\" takes the position of an entry of its "
         "\"DropDownValue\": "
         "0 (\"1 Min\") to 9 (\"24 Hours\") (params[1] \"cpu_pstate\", set_level[1] "
         "\"cpu_pstate_run_interval\")"},
        {json::array({e("cpu_pmax", {s("cpu_pd_act_dur", 50)}), e("cpu_fan", json::array())}),
         nullptr,
         {"1"},
         "Unsupported sub-component command name (params[1] \"cpu_fan\")"},
        // The owners after the CPU controls check theirs before any CPU entry is written.
        {json::array({goodPackage, e("soix_ltr_ignore", {s("soix_me", 5)})}),
         nullptr,
         {"1", "0"},
         "Level 5 refused: \"soix_me\" takes the position of an entry of its \"DropDownValue\": 0 (\"LTR "
         "Ignore\") or 1 (\"LTR Ignore Reset\") (params[1] \"soix_ltr_ignore\", set_level[0] \"soix_me\")"},
        {json::array({e("cpu_turbo", {s("core_0", 1)}),
                      e("power_config_param", {json{{"level", 7}}, json{{"level", 1e300}}})}),
         json{{"level", 9}},
         {"1", "1"},
         "Level 1e+300 refused: \"power_config_param\" takes -10000 to 10000 in steps of 1 (params[1] "
         "\"power_config_param\", set_level[1])"},
        {json::array({e("soix_ltr_ignore", {s("soix_me", 1)}), e("cpu_turbo", {s("core_0", 1)}),
                      e("dg_gfx", {{{"test", "dg_pl1_power"}, {"deviceId", 0}, {"level", 35}}})}),
         nullptr,
         {"2"},
         "There is no DG device (params[2] \"dg_gfx\")"},
        // A card's element names its card: without "deviceId" the request has the wrong form.
        {json::array({e("cpu_turbo", {s("core_0", 1)}), e("dg_gfx", {s("dg_pl1_power", 35)})}),
         nullptr,
         {"1", "0"},
         kWrongFormat},
    };
    ASSERT_EQ(DGControls::getInstance().deviceCount(), 0u);
    for (const auto& r : requests) {
        SCOPED_TRACE(r.params.dump());
        const json before = levels();
        rig.test().recordMsrWrites(true);
        EXPECT_EQ(ControlsController::setRefusal(r.params), r.refusal);
        EXPECT_TRUE(rig.test().msrWrites().empty());
        EXPECT_EQ(levels(), before);
        EXPECT_EQ(controller.SetControls(r.params, CommMsg(r.params.dump())),
                  (json{{"Command", "StartControl"},
                        {"CommandStatus", {{"Status", "Failure"}, {"Message", r.refusal}}},
                        {"Data", {{"params", r.params}}}}));
        EXPECT_TRUE(rig.test().msrWrites().empty());
        EXPECT_EQ(levels(), before);
        if (r.bad.is_null()) continue;
        // The same request with a good element in place of the bad one is taken whole.
        json good = r.params;
        good[std::stoul(r.at[0])]["set_level"][std::stoul(r.at[1])] = r.bad;
        EXPECT_EQ(ControlsController::setRefusal(good), "") << good;
        EXPECT_TRUE(rig.test().msrWrites().empty());
        EXPECT_EQ(levels(), before);
        EXPECT_NE(agent.setCpuControls(good)["CommandStatus"]["Status"], "Failure");
        EXPECT_NE(SoixControls::getInstance().setControl(good)["CommandStatus"]["Status"], "Failure");
        EXPECT_NE(dVPUControls::getInstance().setdVPUControl(good)["CommandStatus"]["Status"], "Failure");
        EXPECT_NE(levels(), before) << good;
        agent.resetAll();
        SoixControls::getInstance().resetAll();
        dVPUControls::getInstance().setPowerConfigParam(0);
    }
}

// The check alone of a request that "StartControl" would take answers nothing, writes nothing and,
// as a request that reaches the card controls without being written, is not echoed there; the
// request itself is echoed and written.
TEST(ControlsControllerTest, TheCheckAloneWritesNothingAndIsNotEchoed) {
    AgentRig rig(json::object());
    Installed installed(*rig.agent);
    int replies = 0;
    ControlsController controller([&](CommMsg) { return ++replies > 0; });
    const json params =
        json::array({{{"control", "cpu_turbo"}, {"set_level", {{{"test", "core_0"}, {"level", 1}}}}}});
    const auto turbo = [&] { return rig.agent->getControlPtr(0, "cpu_turbo")->getView()["currentLevel"]; };
    ASSERT_EQ(turbo(), "Enable");
    rig.test().recordMsrWrites(true);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ControlsController::setRefusal(params), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(replies, 0);
    EXPECT_TRUE(rig.test().msrWrites().empty());
    EXPECT_EQ(turbo(), "Enable");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(controller.SetControls(params, CommMsg(params.dump()))["Command"], "GetControlData");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), params.dump(4) + "\n");
    EXPECT_EQ(replies, 1);
    EXPECT_FALSE(rig.test().msrWrites().empty());
    EXPECT_EQ(turbo(), "Disable");
    rig.agent->resetAll();
}

// A write the hardware refuses after the check puts back the writes the request made before it.
TEST(ControlsControllerTest, AWriteThatFailsPutsBackTheEarlierOnes) {
    AgentRig rig(json::object());
    Installed installed(*rig.agent);
    ControlsController controller([](CommMsg) { return true; });
    CpuControlsAgent& agent = *rig.agent;
    const json clockBefore = agent.getControlPtr(0, "cpu_od_clk_mod")->getView();
    const json turboBefore = agent.getControlPtr(1, "cpu_turbo")->getView();
    // A level is put back through its control: one the control offers (the machine's own 65 W lies
    // above this slider).
    ASSERT_EQ(
        agent.setCpuControls(json::array(
            {{{"control", "cpu_package"},
              {"set_level", {{{"test", "cpu_mmio_pl1_pow"}, {"level", 12}}}}}}))["CommandStatus"]["Status"],
        0);
    const json mmioBefore = agent.getControlPtr(0, "cpu_mmio_pl1_pow")->getView();
    const std::uint64_t limits = rig.driver.machine().readMsr(0, test::kRigLimits);
    const json params = json::array(
        {{{"control", "cpu_od_clk_mod"}, {"set_level", {{{"test", "core_0"}, {"level", 50}}}}},
         {{"control", "cpu_turbo"}, {"set_level", {{{"test", "core_0"}, {"level", 1}}}}},
         {{"control", "cpu_package"}, {"set_level", {{{"test", "cpu_mmio_pl1_pow"}, {"level", 15}}}}},
         {{"control", "cpu_package"}, {"set_level", {{{"test", "cpu_msr_pl2_pow"}, {"level", 60}}}}}});
    rig.test().failMsrWrites(test::kRigLimits, true);
    const json reply = controller.SetControls(params, CommMsg(params.dump()));
    rig.test().failMsrWrites(test::kRigLimits, false);
    EXPECT_EQ(reply["CommandStatus"]["Message"],
              "Something wrong with processEachControl! (params[3] \"cpu_package\", set_level[0] "
              "\"cpu_msr_pl2_pow\")");
    EXPECT_EQ(agent.getControlPtr(0, "cpu_od_clk_mod")->getView(), clockBefore);
    EXPECT_EQ(agent.getControlPtr(1, "cpu_turbo")->getView(), turboBefore);
    EXPECT_EQ(agent.getControlPtr(0, "cpu_mmio_pl1_pow")->getView(), mmioBefore);
    EXPECT_EQ(rig.modulated(), std::set<std::int32_t>());
    EXPECT_EQ(rig.driver.machine().readMsr(0, test::kRigLimits), limits);
    EXPECT_EQ(rig.driver.machine().readMsr(0, 0x1A0) & (1ull << 38), 0u) << "turbo on again";
}

}  // namespace
}  // namespace vorn::controls_controller_test
