// "StartControl" through the controls' back end over the simulated machine in process: a level a
// control's description does not offer, of every kind of control, is refused with what was typed
// and what the control takes (a level of another JSON type, or a text, as a request of the wrong
// format), and the refusal writes nothing: no register, and every control reads back as before.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/CommMsg.h"
#include "controls/ControlsController.h"
#include "controls/CpuControlsAgent.h"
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

}  // namespace
}  // namespace vorn::controls_controller_test
