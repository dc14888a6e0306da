/*
 * Turns a JSON set request for graphics-card limits into checked writes through a reader, and
 * describes the same limits as sliders. One table row ties a leaf name to its read request, set
 * request and levels; the view, the plan and the reset all work from these rows. Setting has two
 * phases: planning checks the elements and queues closures, and applying the plan runs them. The
 * constructor records the start values that resetAll writes back, so it has to run before anything
 * changes a limit.
 */
#include "controls/devices/DGControls.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/IReaderApi.h"
#include "app/PlatformContext.h"
#include "app/QuotedText.h"
#include "app/constants/CommonMessages.h"
#include "controls/ControlLevel.h"
#include "controls/CpuControlsAgent.h"
#include "sdk/numbers/Numbers.h"

namespace vorn {

using nlohmann::json;

// One limit: its leaf, the reader's read and set requests and its level table: levels
// minimum + j × step / divisor for j below (maximum − minimum) × divisor / step.
struct DGControls::Limit {
    const char* leaf;
    const char* feature;
    const char* request;
    const char* failureTrace;
    std::uint32_t minimum;
    std::uint32_t maximum;  // exclusive
    std::uint32_t step;
    std::uint32_t divisor;
    std::size_t slot;  // position among a device's start values

    // Multiplying before dividing keeps fractional steps countable: PL2 gives (405 − 4) × 1 / 1 =
    // 401 levels. A row must yield at least one level, or range() would subtract 1 from an
    // unsigned 0.
    std::uint32_t levels() const { return (maximum - minimum) * divisor / step; }
    // The cast comes before the division, so a divisor above 1 gives fractions. For PL2, j = 400
    // gives 404, the last level below the exclusive 405.
    double level(std::uint32_t j) const { return minimum + static_cast<double>(j * step) / divisor; }
    Range range() const { return {level(0), level(levels() - 1), level(1) - level(0)}; }
};

namespace {

constexpr const char* kSetFailure = "Failed to set the value for DG Control";
constexpr const char* kNoDevice = "There is no DG device";
constexpr std::size_t kLimitCount = 4;

}  // namespace

// The rows are static, so the pointers that limitOf returns and queued writes keep stay valid. A
// row's position also indexes a device's start values, so the constructor and resetAll must walk
// the table in the same order.
const DGControls::Limit* DGControls::limitTable() {
    static const std::array<Limit, kLimitCount> limits = {{
        {"dg_pl1_power", "PL1_POW", "SET_PL1", "Failure in setting PL1", 1, 302, 1, 1, 0},
        {"dg_pl1_tau", "PL1_TIME", "SET_PL1_TAU", "Failure in setting PL1 time window", 1, 102, 1, 1, 1},
        {"dg_pl2_power", "PL2_POW", "SET_PL2", "Failure in setting PL2", 4, 405, 1, 1, 2},
        {"dg_pl4_power", "PL4_AC", "SET_PL4", "Failure in setting PL4", 1, 302, 1, 1, 3},
    }};
    return limits.data();
}

const DGControls::Limit* DGControls::limitOf(const std::string& leaf) {
    const Limit* table = limitTable();
    for (std::size_t i = 0; i < kLimitCount; ++i) {
        if (leaf == table[i].leaf) return &table[i];
    }
    return nullptr;
}

DGControls& DGControls::getInstance() {
    static DGControls instance([] {
        std::shared_ptr<api::IReaderApi> reader;
        if (PlatformContext::getInstance().getReader("DG", reader) != 0) reader.reset();
        return reader;
    }());
    return instance;
}

DGControls::DGControls(std::shared_ptr<api::IReaderApi> reader) : reader_(std::move(reader)) {
    if (!reader_) return;
    std::string text;
    if (reader_->GetValue(json{{"feature", "DG_DEVICES"}}, text) == 0) {
        char* end = nullptr;
        errno = 0;
        const unsigned long count = std::strtoul(text.c_str(), &end, 10);
        // No digits, an overflow or a count above 64 leaves count_ at 0, as on a machine without a
        // card. "-1" fails here too, because strtoul wraps it to a huge unsigned number.
        if (end != text.c_str() && errno == 0 && count <= 64) count_ = static_cast<std::uint32_t>(count);
    }
    const Limit* table = limitTable();
    start_.resize(count_);
    for (std::uint32_t device = 0; device < count_; ++device) {
        for (std::size_t i = 0; i < kLimitCount; ++i)
            start_[device].push_back(getReaderMilli(table[i].feature, device));
    }
}

// Lenient, for display: "45.7" reads as 45, and a result of 0 can be a real zero, a missing
// reader, a failed request or a text without digits.
std::int64_t DGControls::getReaderValue(const char* feature, std::uint32_t device) const {
    if (!reader_) return 0;
    std::string text;
    if (reader_->GetValue(json{{"devNum", device}, {"feature", feature}}, text) != 0) return 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str()) {
        return 0;
    }
    return value;
}

// Strict, because an undo or resetAll writes the result back: "45000x" gives nullopt, not 45000.
// It uses reader_ unchecked; its callers get here only with count_ above 0, which needs a reader.
std::optional<std::int64_t> DGControls::getReaderMilli(const char* feature, std::uint32_t device) const {
    std::string text;
    if (reader_->GetValue(json{{"devNum", device}, {"feature", feature}, {"value_milli", true}}, text) != 0)
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || errno != 0) return std::nullopt;
    return value;
}

// A set also goes through GetValue, with the set request's name as "feature". `value` is merged in
// last and carries either "value" or "value_milli". Callers treat any non-zero result as failure,
// hence the 1 without a reader.
std::int32_t DGControls::setReaderValue(const char* request, std::uint32_t device, const json& value) const {
    if (!reader_) return 1;
    std::string text;
    json message{{"devNum", device}, {"feature", request}};
    message.update(value);
    return reader_->GetValue(std::move(message), text);
}

// Asks the reader for the current value on each call with a known leaf and device, so planning
// costs a read per element. A negative answer is clamped before the unsigned cast; −1 would
// otherwise show as 18446744073709551615.
json DGControls::getLeafView(const std::string& leaf, std::uint32_t device) const {
    const Limit* limit = limitOf(leaf);
    if (limit == nullptr || device >= count_) return nullptr;
    const Range range = limit->range();
    return {{"Min", range.min},
            {"Max", range.max},
            {"Stepsize", range.step},
            {"currentLevel",
             static_cast<std::uint64_t>(std::max<std::int64_t>(0, getReaderValue(limit->feature, device)))},
            {"Action", "Slider"},
            {"commandInfo", leaf},
            {"deviceId", device},
            {"ButtonName", "Set"}};
}

void DGControls::echoRequest(const json& params) const {
    // As one write, card or none.
    const std::string echo = params.dump(4, ' ', false, json::error_handler_t::replace) + "\n";
    std::fwrite(echo.data(), 1, echo.size(), stderr);
    std::fflush(stderr);
}

ControlPlan DGControls::planDGControl(const json& params) const {
    ControlPlan plan;
    if (!params.is_array()) return plan;
    if (count_ == 0) {
        // A card control on a machine without a card is refused; a request without one goes on.
        for (std::size_t i = 0; i < params.size(); ++i) {
            // This branch is outside the try block: value() throws on anything but an object, and
            // the json() default lets a "control" that is no string compare unequal instead of
            // throwing.
            if (params[i].is_object() && params[i].value("control", json()) == "dg_gfx") {
                plan.refuse(kNoDevice + ControlPlan::place(params, i, -1));
                break;
            }
        }
        return plan;
    }
    try {
        for (std::size_t i = 0; i < params.size(); ++i) {
            const json& entry = params[i];
            if (entry.value("control", std::string()) != "dg_gfx") continue;
            // A missing "set_level" throws and ends as the wrong-format refusal; a null or empty
            // one adds no writes.
            const json& elements = entry.at("set_level");
            for (std::size_t j = 0; j < elements.size(); ++j) {
                const std::string where = ControlPlan::place(params, i, static_cast<long>(j));
                const json& element = elements[j];
                const std::string leaf = element.at("test").get<std::string>();
                const Limit* limit = limitOf(leaf);
                if (limit == nullptr) {
                    plan.refuse("Unsupported DG_Gfx leaf command name" + where);
                    return plan;
                }
                // A card of the machine, and whole watts or seconds on the leaf's slider: nothing
                // else reaches the card.
                const json& deviceId = element.at("deviceId");
                const auto device = numbers::wholeJson(deviceId, 0, static_cast<std::int64_t>(count_) - 1);
                if (!device) {
                    plan.refuse("deviceId " + shownValue(deviceId) +
                                " refused: \"dg_gfx\" takes a card's deviceId, 0 to " +
                                std::to_string(count_ - 1) + where);
                    return plan;
                }
                const auto d = static_cast<std::uint32_t>(*device);
                const TakenLevel taken = takeLevel(leaf, getLeafView(leaf, d), element.at("level"), true);
                if (!taken.level) {
                    plan.refuse(taken.refusal + where);
                    return plan;
                }
                const auto level = static_cast<std::int32_t>(*taken.level);
                plan.add([this, limit, d, level, where](std::vector<ControlPlan::Undo>& undo) {
                    // Read when the write runs, not when it is planned: if two elements take one
                    // leaf from 100 to 120 and then 130, the second undo holds 120000.
                    const std::optional<std::int64_t> before = getReaderMilli(limit->feature, d);
                    if (setReaderValue(limit->request, d, json{{"value", level}}) != 0)
                        return kSetFailure + where;
                    // An old value that could not be read does not stop the write; it only leaves
                    // it without an undo.
                    if (before) {
                        undo.push_back([this, limit, d, milli = *before] {
                            setReaderValue(limit->request, d, json{{"value_milli", milli}});
                        });
                    }
                    return std::string();
                });
            }
        }
    } catch (const std::exception&) {
        plan.refuse(std::string(CommonMessages::wrongFormatMessage));
    }
    return plan;
}

json DGControls::SetDGControl(const json& params) {
    echoRequest(params);
    ControlPlan plan = planDGControl(params);
    const std::string refusal = plan.apply();
    if (!refusal.empty()) return CpuControlsAgent::makeErrorResponse(refusal, params);
    if (count_ == 0) return {{"CommandStatus", {{"Message", kNoDevice}, {"Status", 0}}}};
    return {{"CommandStatus",
             {{"Message", "Input Json check has no error up to DGControl from CpuControlsAgent"},
              {"Status", 0}}}};
}

void DGControls::resetAll() {
    const Limit* table = limitTable();
    for (std::uint32_t device = 0; device < count_; ++device) {
        for (std::size_t i = 0; i < kLimitCount; ++i) {
            // The write's result is ignored, so one failure does not keep the remaining limits
            // from being restored.
            if (const auto& milli = start_[device][i])
                setReaderValue(table[i].request, device, json{{"value_milli", *milli}});
        }
    }
}

}  // namespace vorn
