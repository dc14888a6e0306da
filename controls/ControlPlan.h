#pragma once
// A "StartControl" request taken whole: every entry of every owner is checked first into the
// writes it asks for, and only a request with no refusal is written. A write that the hardware
// then refuses puts back the writes made before it, so a request lands whole or not at all.

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace vorn {

class ControlPlan {
  public:
    // Puts back what one write changed.
    using Undo = std::function<void()>;
    // Makes one write and, once it has changed something, leaves how to put it back in `undo`
    // (nothing when it cannot be put back); the reason when it failed, else empty.
    using Write = std::function<std::string(std::vector<Undo>& undo)>;

    // The first refusal stands: a plan refused keeps no writes.
    void refuse(std::string reason);
    bool refused() const { return !refusal_.empty(); }
    const std::string& refusal() const { return refusal_; }

    void add(Write write);
    // The writes of `next` after these, or its refusal when this plan has none.
    void append(ControlPlan next);

    // Makes every write in order. On the first that fails the writes made are put back, latest
    // first, and its reason is answered; empty when every write was made.
    std::string apply();

    // Where a refusal of the request `params` happened, for its reason: " (params[i] "control",
    // set_level[j] "test")", or empty for a request of one element, which names itself. `element`
    // -1: the entry as a whole.
    static std::string place(const nlohmann::json& params, std::size_t entry, long element);

  private:
    std::string refusal_;
    std::vector<Write> writes_;
};

}  // namespace vorn
