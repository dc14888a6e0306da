#include "controls/ControlsController.h"

#include <nlohmann/json.hpp>

#include "app/CommandReplies.h"
#include "app/constants/CommonMessages.h"
#include "controls/ControlPlan.h"
#include "controls/ControlTreeView.h"
#include "controls/CpuControlsAgent.h"
#include "controls/devices/DGControls.h"
#include "controls/devices/SoixControls.h"
#include "controls/devices/dVPUControls.h"

namespace vorn {

using nlohmann::json;

namespace {

// True when every entry has the shape its owner reads: an object with a text "control" and an
// array "set_level" of objects with a text "test" (the discrete VPU's may leave it out) and a
// number "level", and a number "deviceId" for discrete graphics. Entries of controls no owner has
// are left to the CPU controls agent's refusal.
bool wellFormed(const json& params) {
    if (!params.is_array()) return false;
    for (const json& entry : params) {
        if (!entry.is_object()) return false;
        const auto control = entry.find("control");
        if (control == entry.end() || !control->is_string()) return false;
        const std::string id = control->get<std::string>();
        if (!CpuControlsAgent::isSubComponent(id)) continue;  // the CPU controls agent refuses it by name
        const bool vpu = id == "power_config_param";
        const bool dg = id == "dg_gfx";
        const auto elements = entry.find("set_level");
        if (elements == entry.end() || !elements->is_array()) return false;
        for (const json& element : *elements) {
            if (!element.is_object()) return false;
            const auto test = element.find("test");
            if (test == element.end() ? !vpu : !test->is_string()) return false;
            const auto level = element.find("level");
            if (level == element.end() || !level->is_number()) return false;
            if (dg) {
                const auto device = element.find("deviceId");
                if (device == element.end() || !device->is_number()) return false;
            }
        }
    }
    return true;
}

}  // namespace

ControlsController& ControlsController::getInstance() {
    static ControlsController instance;
    return instance;
}

json ControlsController::failure(const char* command, const std::string& reason, const json& params) {
    return {{"Command", command},
            {"CommandStatus", {{"Status", "Failure"}, {"Message", reason}}},
            {"Data", {{"params", params}}}};
}

json ControlsController::sendResponse(const CommMsg& message, json reply) const {
    CommMsg response = message;
    response.setData(reply);
    (send_ ? send_ : dispatcherSender())(std::move(response));
    return reply;
}

namespace {

// The writes of a "StartControl" request, or its refusal: its shape first, then every owner's check
// of its entries, in the order they are written. Writes nothing. echo: the request reaches the card
// controls' echo on standard error, as a request that is to be written does. Under controlsMutex().
ControlPlan planRequest(const json& entries, bool echo) {
    ControlPlan plan;
    if (!wellFormed(entries)) {
        plan.refuse(std::string(CommonMessages::wrongFormatMessage));
        return plan;
    }
    plan = CpuControlsAgent::getInstance().planCpuControls(entries);
    if (!plan.refused()) plan.append(SoixControls::getInstance().planControl(entries));
    if (!plan.refused()) {
        if (echo) DGControls::getInstance().echoRequest(entries);
        plan.append(DGControls::getInstance().planDGControl(entries));
    }
    if (!plan.refused()) plan.append(dVPUControls::getInstance().plandVPUControl(entries));
    return plan;
}

}  // namespace

std::string ControlsController::setRefusal(const json& params) {
    const json entries = params.is_null() ? json::array() : params;
    try {
        std::lock_guard lock(controlsMutex());
        return planRequest(entries, false).refusal();
    } catch (const std::exception& e) {
        return e.what();
    }
}

json ControlsController::SetControls(const json& params, const CommMsg& message) {
    const json entries = params.is_null() ? json::array() : params;
    json reply;
    try {
        std::lock_guard lock(controlsMutex());
        // Every owner checks all its entries before any is written: one refusal writes nothing.
        ControlPlan plan = planRequest(entries, true);
        const std::string refusal = plan.apply();
        reply =
            refusal.empty() ? ControlTreeView().createTreeView() : failure("StartControl", refusal, params);
    } catch (const std::exception& e) {
        reply = failure("StartControl", e.what(), params);
    }
    return sendResponse(message, std::move(reply));
}

json ControlsController::ResetControls(const CommMsg& message) {
    json reply;
    try {
        std::lock_guard lock(controlsMutex());
        // The other owners are reset whatever the CPU controls answer; a setting left changed is
        // answered as a failure, not passed off as a reset.
        const std::string refusal = CpuControlsAgent::getInstance().resetAll();
        SoixControls::getInstance().resetAll();
        DGControls::getInstance().resetAll();
        reply = refusal.empty() ? ControlTreeView().createTreeView()
                                : failure("ResetAllControl", refusal, json());
    } catch (const std::exception& e) {
        reply = failure("ResetAllControl", e.what(), json());
    }
    return sendResponse(message, std::move(reply));
}

json ControlsController::GetControlsViewData(const CommMsg& message) {
    json reply;
    try {
        reply = ControlTreeView().createTreeView();
    } catch (const std::exception& e) {
        reply = failure("GetControlData", e.what(), json());
    }
    return sendResponse(message, std::move(reply));
}

}  // namespace vorn
