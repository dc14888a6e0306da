/*
 * Collects the writes of a request without making them, and makes them in order only in apply. A
 * refusal empties the plan and turns later calls of refuse, add and append into no-ops, so a
 * refused plan holds a reason and no writes. place words the spot in the request that a refusal is
 * about.
 */
#include "controls/ControlPlan.h"

#include <nlohmann/json.hpp>

namespace vorn {
namespace {

using nlohmann::json;

constexpr std::size_t kShownName = 80;  // a name longer than this is cut in a refusal

// A name as the request sent it, as JSON text, cut short when long.
std::string shownName(const json& name) {
    // An invalid UTF-8 byte in the name is replaced, where the default handler would throw.
    std::string text = name.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > kShownName) text = text.substr(0, kShownName) + "...";
    return text;
}

// The elements a request holds in all: a request of one needs no place named.
std::size_t elementCount(const json& params) {
    std::size_t count = 0;
    for (const json& entry : params) {
        const auto elements = entry.is_object() ? entry.find("set_level") : entry.end();
        // An entry without a filled "set_level" array counts as one, so an entry with three
        // elements and a plain one make four.
        count += elements != entry.end() && elements->is_array() && !elements->empty() ? elements->size() : 1;
    }
    return count;
}

}  // namespace

void ControlPlan::refuse(std::string reason) {
    if (refused()) return;
    // The reason must not be empty, because refused() is read from this text alone.
    refusal_ = std::move(reason);
    writes_.clear();
}

void ControlPlan::add(Write write) {
    if (!refused()) writes_.push_back(std::move(write));
}

void ControlPlan::append(ControlPlan next) {
    if (refused()) return;
    if (next.refused()) {
        refuse(std::move(next.refusal_));
        return;
    }
    for (Write& write : next.writes_) writes_.push_back(std::move(write));
}

std::string ControlPlan::apply() {
    if (refused()) return refusal_;
    std::vector<Undo> undo;
    for (const Write& write : writes_) {
        const std::string failure = write(undo);
        if (failure.empty()) continue;
        // The failing write may have left an undo before it failed, so its change is put back too.
        // Latest first matters when two writes touch the same setting: the oldest value must be
        // restored last.
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
        return failure;
    }
    return {};
}

std::string ControlPlan::place(const json& params, std::size_t entry, long element) {
    if (!params.is_array() || entry >= params.size() || elementCount(params) < 2) return {};
    const json& item = params[entry];
    std::string text = " (params[" + std::to_string(entry) + "]";
    const auto control = item.is_object() ? item.find("control") : item.end();
    if (control != item.end()) text += " " + shownName(*control);
    const auto elements = item.is_object() ? item.find("set_level") : item.end();
    if (element >= 0 && elements != item.end() && elements->is_array() &&
        static_cast<std::size_t>(element) < elements->size()) {
        text += ", set_level[" + std::to_string(element) + "]";
        const json& at = (*elements)[static_cast<std::size_t>(element)];
        const auto test = at.is_object() ? at.find("test") : at.end();
        if (test != at.end()) text += " " + shownName(*test);
    }
    return text + ")";
}

}  // namespace vorn
