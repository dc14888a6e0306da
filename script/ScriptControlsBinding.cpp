// The script engine's binding to the process's platform controls. The control commands
// (ControlsController, ControlTreeView) are not part of this build yet, so there is none: the
// choices offer no control and "Set Control" and "Reset Control" rows fail with an error.
#include "script/ScriptSeams.h"

namespace vorn {

std::shared_ptr<ScriptControls> processScriptControls() {
    return nullptr;
}

}  // namespace vorn
