#pragma once
// The discrete-graphics controls ("dg_gfx"): PL1 power, PL1 time window, PL2 power and PL4 AC
// power of every device, as sliders, read and written through the "DG" reader's requests.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "controls/ControlPlan.h"

namespace vorn {

namespace api {
class IReaderApi;
}

class DGControls {
  public:
    // The process's controls over the "DG" reader of the platform context, built on first use.
    static DGControls& getInstance();

    // Over a reader (none: no device).
    explicit DGControls(std::shared_ptr<api::IReaderApi> reader);

    // The description of one leaf of a device; JSON null for another name or a device that does
    // not exist.
    nlohmann::json getLeafView(const std::string& leaf, std::uint32_t device) const;
    // Checks every element of the "dg_gfx" entries of a set request into their writes: a level
    // off the leaf's slider ("Min".."Max" in whole steps) or a "deviceId" that is no whole number
    // of a device is refused with what was typed; on a machine without a card any "dg_gfx" entry
    // is refused with "There is no DG device". Nothing is written to a card here.
    ControlPlan planDGControl(const nlohmann::json& params) const;
    // Writes a request that reaches the card controls to standard error, with an indent of 4.
    void echoRequest(const nlohmann::json& params) const;
    // The request echoed, planDGControl, then its writes: the accepted answer (on a machine
    // without a card, "There is no DG device"), or the refusal with nothing written.
    nlohmann::json SetDGControl(const nlohmann::json& params);
    // Every device's limits back to the exact values read at construction; a limit that could
    // not be read then is left alone.
    void resetAll();

    std::uint32_t deviceCount() const { return count_; }

    // A leaf's slider: first level, last level, step.
    struct Range {
        double min;
        double max;
        double step;
    };

  private:
    struct Limit;
    // The four limits in start-value order: PL1, PL1 time window, PL2, PL4 AC.
    static const Limit* limitTable();
    static const Limit* limitOf(const std::string& leaf);
    // The reader's answer as a whole number (leading digits); 0 when it fails.
    std::int64_t getReaderValue(const char* feature, std::uint32_t device) const;
    std::optional<std::int64_t> getReaderMilli(const char* feature, std::uint32_t device) const;
    std::int32_t setReaderValue(const char* request, std::uint32_t device, const nlohmann::json& value) const;

    std::shared_ptr<api::IReaderApi> reader_;
    std::uint32_t count_ = 0;
    // Per device, per limit (PL1, PL1 time window, PL2, PL4 AC): milli-units read at start.
    std::vector<std::vector<std::optional<std::int64_t>>> start_;
};

}  // namespace vorn
