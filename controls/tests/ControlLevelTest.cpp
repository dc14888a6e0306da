// The one check of a level against a control's own description: what a Slider and a DropDown take,
// and the refusal that names the level as typed, the control and what it takes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "controls/ControlLevel.h"

namespace vorn::control_level_test {
namespace {

using nlohmann::json;

// Builds the fields of a control's view that describe a slider. The arguments stay JSON values, so
// a case can use integers (1, 100, 1) or floating-point numbers (0.0, 93.75, 6.25), and the offers
// must read alike for both, without a trailing ".0".
json slider(json min, json max, json step) {
    return {{"Action", "Slider"}, {"Min", min}, {"Max", max}, {"Stepsize", step}, {"currentLevel", min}};
}

// The "x" is a marker: it is the current level that the refusal must quote when the list is empty.
// A braced argument such as {0} arrives as a JSON array with one entry.
json dropDown(json entries) {
    return {{"Action", "DropDown"}, {"DropDownValue", std::move(entries)}, {"currentLevel", "x"}};
}

// Runs takeLevel over a table of descriptions and levels, comparing both the level taken and the
// full refusal text. For a slider the result is the level itself; for a drop-down it is the
// position, so level 3 of `windows` gives 3.0 and not 3584. The texts are compared whole, so a
// change to the wording or to number formatting in takeLevel has to be matched here.
TEST(ControlLevelTest, WhatEachKindTakesAndHowARefusalReads) {
    // The clock slider has 93.75 / 6.25 = 15 steps, so 12.5 is step 2 while 6.3 falls between
    // steps 1 and 2. On the `pl1` slider 45.125 is 4 + 329 × 0.125, but 45.3 would need 330.4
    // steps.
    const json clock = slider(0.0, 93.75, 6.25);
    const json cycles = slider(1, 100, 1);
    const json pl1 = slider(4.0, 199.875, 0.125);
    const json onOff = dropDown({"Enable", "Disable"});
    const json windows = dropDown({1.0, 1.25, 1.5, 3584.0});
    // The tail shared by the refusals of one control. Limits are printed in short form (0, not
    // 0.0), whereas the refused level keeps its JSON spelling, so 1e9 appears as 1000000000.0.
    const std::string clockOffer = "\"cpu_od_clk_mod\" takes 0 to 93.75 in steps of 6.25";
    const std::string cyclesOffer = "\"cpu_pstate_cycles\" takes 1 to 100 in steps of 1";
    const std::string onOffOffer =
        "\"cpu_turbo\" takes the position of an entry of its \"DropDownValue\": 0 (\"Enable\") or 1 "
        "(\"Disable\")";
    const struct {
        const char* name;
        // A reference, so rows can share the descriptions above. Rows that build one in place are
        // fine as well: brace initialization of the aggregate extends the temporary's life to that
        // of `cases`.
        const json& description;
        json level;
        // Passed on as takeLevel's last argument. With it set, 45.125 is refused although it lies
        // on the slider's 0.125 grid, and the offer speaks of whole numbers instead of steps.
        bool wholeOnly;
        std::optional<double> taken;
        std::string refusal;
    } cases[] = {
        // Sliders: the ends and every step between them.
        {"cpu_od_clk_mod", clock, 0, false, 0.0, ""},
        {"cpu_od_clk_mod", clock, 12.5, false, 12.5, ""},
        {"cpu_od_clk_mod", clock, 93.75, false, 93.75, ""},
        {"cpu_od_clk_mod", clock, 6.3, false, std::nullopt, "Level 6.3 refused: " + clockOffer},
        {"cpu_od_clk_mod", clock, 100, false, std::nullopt, "Level 100 refused: " + clockOffer},
        {"cpu_od_clk_mod", clock, -6.25, false, std::nullopt, "Level -6.25 refused: " + clockOffer},
        {"cpu_pstate_cycles", cycles, 1, false, 1.0, ""},
        {"cpu_pstate_cycles", cycles, 100.0, false, 100.0, ""},
        {"cpu_pstate_cycles", cycles, 1e2, false, 100.0, ""},
        {"cpu_pstate_cycles", cycles, -999, false, std::nullopt, "Level -999 refused: " + cyclesOffer},
        {"cpu_pstate_cycles", cycles, 0, false, std::nullopt, "Level 0 refused: " + cyclesOffer},
        {"cpu_pstate_cycles", cycles, 101, false, std::nullopt, "Level 101 refused: " + cyclesOffer},
        {"cpu_pstate_cycles", cycles, 2.5, false, std::nullopt, "Level 2.5 refused: " + cyclesOffer},
        {"cpu_pstate_cycles", cycles, 1e9, false, std::nullopt, "Level 1000000000.0 refused: " + cyclesOffer},
        {"cpu_pstate_cycles", cycles, 1e300, false, std::nullopt, "Level 1e+300 refused: " + cyclesOffer},
        {"cpu_pstate_cycles", cycles, json(9223372036854775808ull), false, std::nullopt,
         "Level 9223372036854775808 refused: " + cyclesOffer},
        // A level that is no number is shown as every refusal shows outside text: a text in
        // quotes, by its first 64 bytes and its length, control characters by their code; a list
        // or an object by its kind.
        {"cpu_pstate_cycles", cycles, "5", false, std::nullopt, "Level \"5\" refused: " + cyclesOffer},
        {"cpu_pstate_cycles", cycles, "", false, std::nullopt, "Level \"\" refused: " + cyclesOffer},
        {"cpu_pstate_cycles", cycles, std::string(100'000, '5'), false, std::nullopt,
         "Level \"" + std::string(64, '5') + "…\" (a text of 100000 bytes) refused: " + cyclesOffer},
        {"cpu_pstate_cycles", cycles,
         "5\x1b[2J\x7f\xc2\x9b"
         "0",
         false, std::nullopt, R"(Level "5\u001b[2J\u007f\u009b0" refused: )" + cyclesOffer},
        {"cpu_pstate_cycles", cycles, json::array({std::string(100'000, '5')}), false, std::nullopt,
         "Level an array refused: " + cyclesOffer},
        {"cpu_pstate_cycles", cycles, json(), false, std::nullopt, "Level null refused: " + cyclesOffer},
        {"cpu_pstate_cycles", cycles, true, false, std::nullopt, "Level true refused: " + cyclesOffer},
        {"cpu_pstate_cycles", cycles, json::object(), false, std::nullopt,
         "Level an object refused: " + cyclesOffer},
        // Steps of an eighth of a watt: a level between two is refused; whole watts alone when
        // the control takes nothing finer.
        {"cpu_psys_pl1_pow", pl1, 45.125, false, 45.125, ""},
        {"cpu_psys_pl1_pow", pl1, 45.3, false, std::nullopt,
         "Level 45.3 refused: \"cpu_psys_pl1_pow\" takes 4 to 199.875 in steps of 0.125"},
        {"cpu_mmio_pl1_pow", pl1, 45, true, 45.0, ""},
        {"cpu_mmio_pl1_pow", pl1, 45.125, true, std::nullopt,
         "Level 45.125 refused: \"cpu_mmio_pl1_pow\" takes whole numbers from 4 to 199.875"},
        {"power_config_param", slider(-10000.0, 10000.0, 1.0), -10000, false, -10000.0, ""},
        {"power_config_param", slider(-10000.0, 10000.0, 1.0), -3.5, false, std::nullopt,
         "Level -3.5 refused: \"power_config_param\" takes -10000 to 10000 in steps of 1"},
        // DropDowns: the position of an entry, whatever the entries are.
        {"cpu_turbo", onOff, 0, false, 0.0, ""},
        {"cpu_turbo", onOff, 1.0, false, 1.0, ""},
        {"cpu_turbo", onOff, 99, false, std::nullopt, "Level 99 refused: " + onOffOffer},
        {"cpu_turbo", onOff, -1, false, std::nullopt, "Level -1 refused: " + onOffOffer},
        {"cpu_turbo", onOff, 1.5, false, std::nullopt, "Level 1.5 refused: " + onOffOffer},
        {"cpu_turbo", onOff, "1", false, std::nullopt, "Level \"1\" refused: " + onOffOffer},
        {"cpu_msr_pl1_tau", windows, 3, false, 3.0, ""},
        {"cpu_msr_pl1_tau", windows, 4, false, std::nullopt,
         "Level 4 refused: \"cpu_msr_pl1_tau\" takes the position of an entry of its \"DropDownValue\": 0 "
         "(1) to "
         "3 (3584)"},
        {"cpu_gfx_freq", dropDown({0}), 0, false, 0.0, ""},
        {"cpu_gfx_freq", dropDown({0}), 1, false, std::nullopt,
         "Level 1 refused: \"cpu_gfx_freq\" takes the position of an entry of its \"DropDownValue\": 0 (0)"},
        // A control whose levels could not be made takes none.
        {"cpu_msr_pl1_pow",
         {{"Action", "Slider"}, {"currentLevel", "Get Msr Pl1 Power operation Failed"}},
         10,
         false,
         std::nullopt,
         "Level 10 refused: \"cpu_msr_pl1_pow\" takes no level: \"Get Msr Pl1 Power operation Failed\""},
        {"cpu_msr_pl1_tau", dropDown(json::array()), 0, false, std::nullopt,
         "Level 0 refused: \"cpu_msr_pl1_tau\" takes no level: \"x\""},
        {"nothing", json(), 0, false, std::nullopt, "Level 0 refused: \"nothing\" takes no level"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all failing rows; the
    // name and level in the message tell which row it was.
    for (const auto& c : cases) {
        const TakenLevel taken = takeLevel(c.name, c.description, c.level, c.wholeOnly);
        // Exact comparison of doubles works here because the accepted levels, such as 93.75 and
        // 45.125, are sums of powers of two and have no rounding error.
        EXPECT_EQ(taken.level, c.taken) << c.name << " " << c.level;
        EXPECT_EQ(taken.refusal, c.refusal) << c.name << " " << c.level;
    }
}

}  // namespace
}  // namespace vorn::control_level_test
