#pragma once
// The workspace file as "LoadWorkspace" and the command line's "-w=" read it: one check of the path
// and one reading of the whole document against the form "SaveWorkspace" writes, so a file is taken
// whole or refused, with the place of what it cannot take.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "app/AppSettings.h"

namespace vorn {

// A workspace path as a client or the command line names it, resolved: absolute and inside the
// workspace folder once ".." and links are resolved, and free of "," (a load's "Args" is split
// there). A file that must exist (a load) is resolved whole; a file to write through its folder,
// and its name must be one the folder's list shows (".json"). Raises settings::ValueRefused with
// the reason.
std::filesystem::path checkedWorkspacePath(const std::string& text,
                                           const std::filesystem::path& workspaceFolder, bool mustExist);

// The document of a workspace file's text; a text that is no JSON is refused with where it stops
// being JSON (settings::ValueRefused).
nlohmann::json parseWorkspaceText(const std::string& text);

// Reads the whole document against the form a save writes: "VornWorkSpace" with "Version" (a
// number), "USERCHECKED" (the settings section, each value as "SetSettings" takes it),
// "MONITORCHECKED" (null or "<group>$<name>": ""), and where present "GRAPHCHECKED"
// ("<group>$<name>": a whole direction) and "ALERTSCHECKED" ("Condition" rows {"exp", a text "lvl"
// and a text "uidExp"}, "Features" rows of four texts). Returns `current` with the settings section
// applied; raises settings::ValueRefused naming the member's place (`"VornWorkSpace"."ALERTSCHECKED".
// "Features"[0]."name"`) and what it takes. The alert rows' "exp" and the level their "lvl" names
// are read when the alerts are restored, which keeps a row it cannot read, left out, with its reason.
AppSettings readWorkspace(const nlohmann::json& document, const AppSettings& current);

}  // namespace vorn
