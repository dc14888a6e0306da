/*
 * Checks a requested level against a control's own description and gives back either the level to
 * write or a refusal that says what the control takes. takeLevel picks the check by the
 * description's "Action"; slider works on a range and a step, dropDown on positions in a list.
 * Nothing is written here and no state is kept.
 */
#include "controls/ControlLevel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "app/QuotedText.h"
#include "sdk/numbers/Numbers.h"

namespace vorn {
namespace {

using nlohmann::json;

// A bound or entry as the tree shows it, without a trailing ".0" on a whole number.
std::string shown(const json& value) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Below 1e15 a double holds whole numbers exactly and the cast cannot overflow, so 28.0 is
        // shown as "28"; other values keep their JSON form.
        if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e15)
            return std::to_string(static_cast<std::int64_t>(number));
    }
    return value.dump();
}

// The level as every refusal shows what came from outside: a request's text may be of any length.
std::string refusedAs(const std::string& name, const json& level, const std::string& offer) {
    return "Level " + shownValue(level) + " refused: \"" + name + "\" takes " + offer;
}

TakenLevel slider(const std::string& name, const json& description, const json& level, bool wholeOnly) {
    const auto min = description.find("Min");
    const auto max = description.find("Max");
    if (min == description.end() || max == description.end() || !min->is_number() || !max->is_number())
        return {std::nullopt,
                refusedAs(name, level, "no level: " + shown(description.value("currentLevel", json())))};
    const auto stepOf = description.find("Stepsize");
    const double step = stepOf != description.end() && stepOf->is_number() ? stepOf->get<double>() : 0.0;
    const double low = min->get<double>();
    const double high = max->get<double>();
    const bool wholeSteps = !(step > 0) || step == std::trunc(step);
    // When only whole numbers are taken, a fractional step is left out of the offer. With 5 to 20
    // in steps of 0.5 it reads "whole numbers from 5 to 20", since 5.5 would be refused.
    std::string offer = wholeOnly && !wholeSteps ? "whole numbers from " + shown(*min) + " to " + shown(*max)
                                                 : shown(*min) + " to " + shown(*max);
    if (step > 0 && (wholeSteps || !wholeOnly)) offer += " in steps of " + shown(*stepOf);
    const auto value = numbers::realJson(level, low, high);
    if (!value || !numbers::onStep(*value, low, step) || (wholeOnly && !numbers::wholeOfReal(*value)))
        return {std::nullopt, refusedAs(name, level, offer)};
    // A level within a rounding error of a step is that step.
    const double steps = step > 0 ? std::round((*value - low) / step) : 0;
    // From 5 in steps of 0.5, a level of 5.4999999999 that passed as on a step gives one step and
    // becomes 5.5. The cap keeps rounding in the sum from going past the maximum.
    return {step > 0 ? std::min(high, low + steps * step) : *value, {}};
}

TakenLevel dropDown(const std::string& name, const json& description, const json& level) {
    const auto entries = description.find("DropDownValue");
    if (entries == description.end() || !entries->is_array() || entries->empty())
        return {std::nullopt,
                refusedAs(name, level, "no level: " + shown(description.value("currentLevel", json())))};
    // Positions count from 0, so four entries take 0 to 3. The list is known not to be empty here,
    // which entry(0) below relies on.
    const auto last = static_cast<std::int64_t>(entries->size()) - 1;
    const auto index = numbers::wholeJson(level, 0, last);
    if (index) return {static_cast<double>(*index), {}};
    const auto entry = [&](std::int64_t i) {
        return std::to_string(i) + " (" + shown((*entries)[static_cast<std::size_t>(i)]) + ")";
    };
    std::string offer = "the position of an entry of its \"DropDownValue\": " + entry(0);
    if (last == 1) offer += " or " + entry(1);
    if (last > 1) offer += " to " + entry(last);
    return {std::nullopt, refusedAs(name, level, offer)};
}

}  // namespace

TakenLevel takeLevel(const std::string& name, const json& description, const json& level, bool wholeOnly) {
    // value() throws on anything but an object, so such a description is given no action and ends
    // in the refusal below.
    const std::string action = description.is_object() ? description.value("Action", std::string()) : "";
    if (action == "Slider") return slider(name, description, level, wholeOnly);
    if (action == "DropDown") return dropDown(name, description, level);
    return {std::nullopt, refusedAs(name, level, "no level")};
}

}  // namespace vorn
