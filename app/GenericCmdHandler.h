#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/CommandReplies.h"
#include "app/GenericCmdContext.h"
#include "app/ICommandHandler.h"

namespace vorn {

// The key under which "ResponseInpFile.json" stores the reply of a generic command: the
// command's own name, except for "IsKeshHostService", which shares the reply of "IsVornService".
constexpr std::string_view cannedKeyOf(std::string_view command) {
    return command == "IsKeshHostService" ? std::string_view("IsVornService") : command;
}

// Answers the commands of the user interface that belong to no monitoring, control, workload or
// script function: tool and target information, the settings dialog, the component list, the
// listing of saved files and the canned replies.
class GenericCmdHandler : public ICommandHandler {
  public:
    static constexpr const char* kComponentsFileName = "VornComponents.json";
    static constexpr const char* kVersionFileName = "vorn_version.txt";

    // Over the process's context, answering through the process's dispatcher. Throws when the
    // context cannot be created.
    GenericCmdHandler();
    GenericCmdHandler(std::shared_ptr<GenericCmdContext> context, ResponseSender send);

    void handleCommand(nlohmann::json& request, CommMsg& msg) override;

    // The generic commands that build their own reply; every other one of the command table is
    // answered with its canned reply ("TelemetrySettings" keeps its argument first).
    static const std::vector<std::string_view>& ownReplyCommands();
    // The canned-reply keys that the commands look up, in command-table order.
    static std::vector<std::string_view> cannedReplyKeys();

  private:
    // Each operation gets the request's "Command" (its replies answer it), its "params" and msg.
    using Operation =
        std::function<void(const nlohmann::json& command, const nlohmann::json& params, const CommMsg& msg)>;

    void GetToolInfoRequest(const nlohmann::json& command, const CommMsg& msg);
    void GetTargetInfoRequest(const nlohmann::json& command, const CommMsg& msg);
    void GetComponentListRequest(const nlohmann::json& command, const CommMsg& msg);
    void GetSettingsRequest(const nlohmann::json& command, const CommMsg& msg);
    void SetSettingsRequest(const nlohmann::json& command, const nlohmann::json& params, const CommMsg& msg);
    void GetFilesInDirRequest(const nlohmann::json& command, const nlohmann::json& params,
                              const CommMsg& msg);
    void TelemetrySettingsRequest(const nlohmann::json& params, const CommMsg& msg);

    std::shared_ptr<GenericCmdContext> context_;
    CommandReplies replies_;
    std::map<std::string, Operation> commands_;
};

}  // namespace vorn
