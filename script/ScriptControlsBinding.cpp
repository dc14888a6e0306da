// The script engine's binding to the process's platform controls. The control commands
// (ControlsController, ControlTreeView) are not part of this build yet, so there is none: the
// choices offer no control and "Set Control" and "Reset Control" rows fail with an error.
//
// Once they are, this file alone binds them: controlTree() is ControlTreeView().createTreeView();
// setControls() is ControlsController::getInstance().SetControls(request, client), refused when
// the reply's "CommandStatus" "Status" is "Failure" (its "Message" the reason); resetControls()
// is ControlsController::getInstance().ResetControls(client).
#include "script/ScriptSeams.h"

namespace vorn {

std::shared_ptr<ScriptControls> processScriptControls() {
    return nullptr;
}

}  // namespace vorn
