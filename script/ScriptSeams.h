#pragma once
// What the script engine needs of the platform controls and of the monitoring engine's log, as
// two narrow interfaces: the script's rows reach them in process, and tests put fakes in their
// place.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "app/CommMsg.h"

namespace vorn {

class CommonController;

// The outcome of one control request: accepted, or refused with the refusing control's message.
struct ControlAnswer {
    bool accepted = true;
    std::string message;
};

class ScriptControls {
  public:
    virtual ~ScriptControls() = default;
    // The control view ("GetControlData"): "Data" → components ("Name", "DropDownList") → groups
    // ("Name", "controlInfo", "TableData") → controls ("Name", "param"). Throws with the reason.
    virtual nlohmann::json controlTree() = 0;
    // Sets the controls of a request [{"control", "set_level": [{"level", "test"}], "ScriptCall"}]
    // (a card's element also names its "deviceId"); the answer the controls sent to the client, as
    // accepted or refused.
    virtual ControlAnswer setControls(const nlohmann::json& request, const CommMsg& client) = 0;
    // What setControls would answer for the request, asked without setting anything or answering
    // a client: the refusal's message, or empty when the controls would take it.
    virtual std::string setRefusal(const nlohmann::json& request) = 0;
    // Puts every control back to its default and answers the client with the control view.
    virtual void resetControls(const CommMsg& client) = 0;
};

class ScriptLogging {
  public:
    virtual ~ScriptLogging() = default;
    virtual bool isLogRunning() = 0;
    // Prepares the log's header and file and answers the client with it; throws on failure.
    virtual void logHeader(nlohmann::json& row, CommMsg& client) = 0;
    // Start and stop the log consumer without a reply of their own; throw on failure.
    virtual void startLog(CommMsg& client) = 0;
    virtual void stopLog(CommMsg& client) = 0;
};

// The process's controls for scripts (script/ScriptControlsBinding.cpp). Where there are none
// (null), "Set Control" and "Reset Control" rows fail.
std::shared_ptr<ScriptControls> processScriptControls();

// The monitoring engine's log consumer (consumer 1) for scripts.
std::shared_ptr<ScriptLogging> engineScriptLogging(std::shared_ptr<CommonController> controller);

}  // namespace vorn
