#pragma once
// The back end of the three control commands, shared by ControlCmdHandler (the dispatcher's
// thread) and the script engine (its script thread). Each call takes controlsMutex(), sends
// exactly one reply to the client of `message` (through the process's dispatcher) and also
// returns that reply to its caller:
//   - accepted, reset, or asked for: the control tree, {"Command":"GetControlData",
//     "CommandStatus":{"Status":"Success",...},...} (ControlTreeView);
//   - refused: {"Command":<the request's command>,"CommandStatus":{"Status":"Failure",
//     "Message":<reason>},"Data":{"params":<the request's params>}}.
// A caller tells a refusal by reply["CommandStatus"]["Status"] == "Failure".

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "app/CommMsg.h"

namespace vorn {

class ControlsController {
  public:
    // Where replies go; empty: the process's dispatcher.
    using Sender = std::function<bool(CommMsg)>;

    ControlsController() = default;
    explicit ControlsController(Sender send) : send_(std::move(send)) {}

    // The process-wide instance (the script engine's).
    static ControlsController& getInstance();

    // "StartControl": `params` is the request's "params" (null when it had none: no entries).
    // The request is taken whole: its shape is checked, then every entry and element by its owner
    // (the CPU controls agent, the S0ix controls, the discrete-graphics controls and the
    // discrete-VPU control, in this order), and only then is anything written, in the same order.
    // The first refusal is the reply and nothing is written; a write the hardware refuses puts
    // back those made before it. Else the reply is the control tree.
    nlohmann::json SetControls(const nlohmann::json& params, const CommMsg& message);
    // What SetControls asks of `params` before it writes anything (its shape, then every owner's
    // check), asked alone: the reason its reply would give for a refusal, or empty when it would
    // be taken. Writes nothing and replies nothing.
    static std::string setRefusal(const nlohmann::json& params);
    // "ResetAllControl": CPU controls, S0ix controls and discrete-graphics controls back to what
    // they found; replies with the control tree, or with the refusal naming the CPU controls that
    // could not be put back.
    nlohmann::json ResetControls(const CommMsg& message);
    // "GetControlData": replies with the control tree.
    nlohmann::json GetControlsViewData(const CommMsg& message);

    // The refusal form of a control command.
    static nlohmann::json failure(const char* command, const std::string& reason,
                                  const nlohmann::json& params);

  private:
    nlohmann::json sendResponse(const CommMsg& message, nlohmann::json reply) const;

    Sender send_;
};

}  // namespace vorn
