#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/AppSettings.h"
#include "app/CommandReplies.h"
#include "app/ICommandHandler.h"

namespace vorn {

class CommonController;

// Where the workspace handler takes and puts the settings, which folder holds the user's
// workspaces, and where its replies go. Production binds the platform context and the user's
// "Vornhome/workspace" folder.
struct WorkspaceEnvironment {
    std::function<AppSettings()> getSettings;
    std::function<void(const AppSettings&)> setSettings;
    std::function<std::filesystem::path()> workspaceFolder;
    ResponseSender send;
};

WorkspaceEnvironment productionWorkspaceEnvironment();

// "SaveWorkspace" and "LoadWorkspace": the user's settings section, the monitored and graphed
// parameters and the alert expressions in one JSON file. Paths named by the client must be
// absolute and lie inside the user's workspace folder once ".." and links are resolved. A save
// writes a temporary file beside the target and renames it, so a failed save keeps the old file;
// a load checks the whole file before it changes anything.
class WorkspaceCmdHandler final : public ICommandHandler {
  public:
    explicit WorkspaceCmdHandler(std::shared_ptr<CommonController> controller);
    WorkspaceCmdHandler(std::shared_ptr<CommonController> controller, WorkspaceEnvironment environment);

    void handleCommand(nlohmann::json& request, CommMsg& msg) override;

    void SaveWorkspaceRequest(const nlohmann::json& params, CommMsg& msg);
    void LoadWorkspaceRequest(const nlohmann::json& params, CommMsg& msg);

    // The document a save writes, for the current settings and controller state.
    nlohmann::json buildWorkspace();

  private:
    std::shared_ptr<CommonController> controller_;
    WorkspaceEnvironment env_;
    CommandReplies replies_;
    AppSettings workspaceSettings_;
};

// The workspace document as a file holds it: four blanks per level, CR LF line breaks, no line
// break after the closing brace.
std::string workspaceFileText(const nlohmann::json& document);

}  // namespace vorn
