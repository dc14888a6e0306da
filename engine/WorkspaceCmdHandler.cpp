/*
 * Answers the commands that save and load a workspace file, working on a controller's state and on
 * settings reached through the environment's functions. A save gathers selections, alerts and
 * graph marks into one JSON document, turns it into text and swaps it in for the old file. A load
 * checks its arguments and the file's contents first, then hands the document and the argument
 * parts to the controller. Both reply through replies_, and on failure they throw after the error
 * reply, so the caller sees the error too.
 */
#include "engine/WorkspaceCmdHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/AppHelpers.h"
#include "app/CommandTable.h"
#include "app/PlatformContext.h"
#include "app/QuotedText.h"
#include "app/SettingsValues.h"
#include "app/UserFolders.h"
#include "app/WorkspaceFile.h"
#include "engine/CommonController.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSaveFailed = "SaveWorkspaceRequest Failed";
constexpr const char* kLoadFailed = "LoadWorkspaceRequest Failed";

// Nodes are saved by name, not by uid: "Temp" under "CPU" becomes "CPU$Temp", and a root, having
// no parent name, starts with "$". Nodes that share both names share one key in the file.
std::string nodeName(const MonitorNode& node) {
    return node.parentName + "$" + node.name;
}

// What a load's "Args" may name after the file: the sections to apply, "0" for one not wanted.
bool isSectionPart(const std::string& part) {
    return part == "USERCHECKED" || part == "MONITORCHECKED" || part == "GRAPHCHECKED" ||
           part == "ALERTSCHECKED" || part == "0";
}

// Writes the text to a new file beside the target and renames it over the target.
void replaceFile(const fs::path& target, const std::string& text) {
    // A name of its own: the target's name may already be as long as the file system takes.
    std::string pattern = (target.parent_path() / ".workspace-save.XXXXXX").string();
    // mkstemp fills in the X's in place, so the pattern is a usable path only after this call. The
    // file lies in the target's folder because rename cannot cross file systems.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("save workspace jsonFile is_open Failed");
    const fs::path temporary(pattern);
    // mkstemp creates the file for its owner alone; the mode is widened here because the rename
    // carries it over to the target.
    bool written = ::fchmod(fd, 0644) == 0;
    // A write may take only part of the text, so the offset advances by what was taken. An
    // interrupted call is repeated; zero or any other error ends the loop.
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            written = false;
        else
            done += static_cast<std::size_t>(n);
    }
    // The calls stand left of && so that they run even after a failed write: the descriptor is
    // closed in every case, and the data is flushed before the rename exposes it.
    written = ::fsync(fd) == 0 && written;
    written = ::close(fd) == 0 && written;
    std::error_code ignored;
    // The target keeps its former contents when a step up to the rename fails; only the temporary
    // has to go.
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
        fs::remove(temporary, ignored);
        throw std::runtime_error("writing the workspace file failed: " + target.string());
    }
}

// An empty field between commas is kept, one after a final comma is not: "a,,b," gives "a", "" and
// "b", and an empty text gives no parts.
std::vector<std::string> splitArgs(const std::string& args) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < args.size()) {
        const std::size_t comma = args.find(',', start);
        if (comma == std::string::npos) {
            parts.push_back(args.substr(start));
            break;
        }
        parts.push_back(args.substr(start, comma - start));
        start = comma + 1;
    }
    return parts;
}

// The result refers into params, which must outlive it. A missing "Args" throws from at(), as does
// a params that is null.
const json& argsText(const json& params) {
    const json& args = params.at("Args");
    if (!args.is_string()) throw std::runtime_error("\"Args\" is not a text");
    return args;
}

}  // namespace

std::string workspaceFileText(const json& document) {
    // With the replace handler, bytes that are not valid UTF-8 become the replacement character;
    // the default handler would throw and fail the save.
    const std::string text = document.dump(4, ' ', false, json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        // dump escapes line breaks inside strings, so a raw one here is always layout and can take
        // a CR without changing a value.
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

WorkspaceEnvironment productionWorkspaceEnvironment() {
    WorkspaceEnvironment env;
    // Settings and folder are looked up at each call rather than captured, so a command works with
    // what holds when it runs.
    env.getSettings = [] { return PlatformContext::getInstance().getSettings(); };
    env.setSettings = [](const AppSettings& settings) {
        PlatformContext::getInstance().setSettings(settings);
    };
    env.workspaceFolder = [] { return fs::path(getUserFolders().workspace); };
    env.send = dispatcherSender();
    return env;
}

WorkspaceCmdHandler::WorkspaceCmdHandler(std::shared_ptr<CommonController> controller)
    : WorkspaceCmdHandler(std::move(controller), productionWorkspaceEnvironment()) {}

WorkspaceCmdHandler::WorkspaceCmdHandler(std::shared_ptr<CommonController> controller,
                                         WorkspaceEnvironment environment)
    : controller_(std::move(controller)), env_(std::move(environment)), replies_(env_.send) {
    if (!controller_) throw std::invalid_argument("monitoring controller is null");
    try {
        workspaceSettings_ = env_.getSettings();
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    }
}

void WorkspaceCmdHandler::handleCommand(json& request, CommMsg& msg) {
    const std::string name = request.at("Command").get<std::string>();
    // Stays null when the request has no "params"; argsText then throws inside the operation,
    // where the failure still gets its error reply.
    json params;
    if (const auto member = request.find("params"); member != request.end()) params = *member;
    if (name == command::SaveWorkspace) return SaveWorkspaceRequest(params, msg);
    if (name == command::LoadWorkspace) return LoadWorkspaceRequest(params, msg);
    // No reply is sent for an unknown name; the exception is the only sign of it.
    throw std::out_of_range("no operation for " + name);
}

json WorkspaceCmdHandler::buildWorkspace() {
    // Fetched anew, so the file records the settings in force now and not those kept since
    // construction or the last load.
    workspaceSettings_ = env_.getSettings();
    const auto selections = controller_->getSelections();
    const auto dataSet = controller_->getDataSet();
    const json alerts = controller_->getAlertsForWorkspace();
    const auto graphs = controller_->getGraphSelection();

    json space = json::object();
    space["Version"] = 1.0;
    const AppSettings& s = workspaceSettings_;
    json log = {{"logType", s.logType},
                {"format", s.logFormatUserSelection},
                {"syncPeriod", s.logSyncPeriod},
                {"fileName", s.logFileName},
                {"fileOption", s.logOptionSelection},
                {"logStaticData", s.logStaticData}};
    space["USERCHECKED"] = {{"DisplayRefreshRate", s.displayRefreshTime},
                            {"PollingTime", s.pollingTime},
                            {"ResetControlsOnClose", s.resetControlsOnClose},
                            {"LogSettings", {{"log", std::move(log)}}}};

    // The first assignment by key turns the null into an object, so it stays null when no selected
    // uid has a node. This section is written even then, while alerts and graphs are left out when
    // empty.
    json monitored = nullptr;
    if (const auto it = selections.find(static_cast<std::int32_t>(FeatureConsumer::Monitor));
        it != selections.end()) {
        for (const auto uid : it->second) {
            const auto node = dataSet.find(uid);
            // An identifier without a node has no name to save under.
            if (node == dataSet.end()) continue;
            monitored[nodeName(node->second)] = "";
        }
    }
    space["MONITORCHECKED"] = std::move(monitored);
    if (!alerts.is_null() && !alerts.empty()) space["ALERTSCHECKED"] = alerts;
    if (!graphs.empty()) {
        json graphed = json::object();
        for (const auto& [uid, direction] : graphs) {
            const auto node = dataSet.find(uid);
            if (node == dataSet.end()) continue;
            graphed[nodeName(node->second)] = direction;
        }
        // Uids without a node are skipped above, so a graph selection that is not empty can still
        // leave nothing to write.
        if (!graphed.empty()) space["GRAPHCHECKED"] = std::move(graphed);
    }
    return json{{"VornWorkSpace", std::move(space)}};
}

void WorkspaceCmdHandler::SaveWorkspaceRequest(const json& params, CommMsg& msg) {
    try {
        const std::string path = argsText(params).get<std::string>();
        const fs::path target = checkedWorkspacePath(path, env_.workspaceFolder(), /*mustExist=*/false);
        // The document is complete before the file is touched.
        const std::string text = workspaceFileText(buildWorkspace());
        replaceFile(target, text);
        replies_.sendSuccessResponse(msg, "");
    } catch (const settings::ValueRefused& e) {
        // A path or name the workspace folder cannot hold is named with its reason.
        replies_.sendErrorResponse(msg, 1, std::string(kSaveFailed) + ": " + e.what());
        // Leaves as a plain runtime_error with the bare reason; only the reply carries the fixed
        // prefix.
        throw std::runtime_error(e.what());
    } catch (const std::exception& e) {
        replies_.sendErrorResponse(msg, 1, kSaveFailed);
        throw std::runtime_error(e.what());
    }
}

void WorkspaceCmdHandler::LoadWorkspaceRequest(const json& params, CommMsg& msg) {
    try {
        const std::string args = argsText(params).get<std::string>();
        const std::vector<std::string> parts = splitArgs(args);
        // The first part is the file and the rest are sections: "a.json,USERCHECKED,0" gives three
        // parts. An empty text or a leading comma names no file.
        if (parts.empty() || parts.front().empty()) throw std::runtime_error("WorkSpace File does not exist");
        // A part that names no section would be taken and apply nothing.
        for (std::size_t i = 1; i < parts.size(); ++i) {
            if (!isSectionPart(parts[i]))
                throw settings::ValueRefused(
                    quotedText(parts[i], kShownTextBytes) +
                    " is no part of a workspace: \"USERCHECKED\", \"MONITORCHECKED\", "
                    "\"GRAPHCHECKED\", \"ALERTSCHECKED\" or \"0\"");
        }
        const fs::path file = checkedWorkspacePath(parts.front(), env_.workspaceFolder(), /*mustExist=*/true);
        std::ifstream in(file, std::ios::binary);
        if (!in.is_open())
            throw settings::ValueRefused(
                "WorkSpace File cannot be read: " + std::string(std::strerror(errno)) + ": " +
                quotedText(parts.front(), kShownTextBytes));
        std::ostringstream content;
        content << in.rdbuf();
        // CR LF and LF files both parse: line breaks are blanks to JSON.
        json document = parseWorkspaceText(content.str());

        // The whole file is read against the form a save writes before anything changes; the
        // settings apply when a part names them (the path may hold the word as well).
        const AppSettings read = readWorkspace(document, env_.getSettings());
        std::optional<AppSettings> applied;
        // The search starts after the path; begin() + 1 is valid because an empty list was refused
        // above.
        if (std::find(parts.begin() + 1, parts.end(), "USERCHECKED") != parts.end()) applied = read;
        // The document is moved away here, so whatever is needed from it must be read before this
        // line.
        controller_->setWorkspaceJson(std::move(document));
        // The list goes over whole, with the file path still at index 0.
        controller_->setWorkspaceFlags(parts);
        // The settings are stored only after both controller calls have returned; if one throws,
        // they stay as they were.
        if (applied) {
            workspaceSettings_ = *applied;
            env_.setSettings(*applied);
        }
        replies_.sendSuccessResponse(msg, "");
    } catch (const settings::ValueRefused& e) {
        // What cannot be taken is named; other failures answer the fixed text alone.
        replies_.sendErrorResponse(msg, 1, std::string(kLoadFailed) + ": " + e.what());
        throw std::runtime_error(e.what());
    } catch (const std::exception& e) {
        replies_.sendErrorResponse(msg, 1, kLoadFailed);
        throw std::runtime_error(e.what());
    }
}

}  // namespace vorn
