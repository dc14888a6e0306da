/*
 * Answers the generic commands of the user interface. The constructor turns the generic entries of
 * CommandTable into a map from name to operation; handleCommand looks the name up and runs the
 * operation, which answers through replies_. The settings commands and the tool information first
 * refresh the working copy in context_ from PlatformSettings, and those that change settings hand
 * them back to it. Some refusals become error replies here, while other failures leave
 * handleCommand as exceptions, so its caller must expect both.
 */
#include "app/GenericCmdHandler.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "app/AppHelpers.h"
#include "app/CommandTable.h"
#include "app/PlatformFamilies.h"
#include "app/PlatformSettings.h"
#include "app/QuotedText.h"
#include "app/SettingsValues.h"
#include "app/UserFolders.h"
#include "sdk/numbers/Numbers.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The settings and file listing refusals share this code, so a client can tell them apart only by
// the text.
constexpr std::int32_t kErrorCode = 1;
constexpr const char* kSetSettingsFailed = "SetSettings Failed";
constexpr const char* kGetFilesInDirFailed = "GetFilesInDirRequest Failed";

// The member names are parameters because the replies differ: the target information uses
// lower-case "key" and "value", the tool information "Key" and "Value".
json row(const char* keyName, const char* valueName, const char* key, json value) {
    // Filled member by member: a braced list would be checked for object shape and copied.
    json out(json::value_t::object);
    auto& members = out.get_ref<json::object_t&>();
    members.emplace(keyName, key);
    members.emplace(valueName, std::move(value));
    return out;
}

json keyValue(const char* key, json value) {
    return row("Key", "Value", key, std::move(value));
}

// An array of rows {"Key":<name>,"Value":<value>} written straight as compact JSON text, the
// same bytes as the rows built as JSON values and serialised.
class KeyValueRows {
  public:
    KeyValueRows() {
        // Room for a typical reply up front, to spare regrowth; a longer text still grows as
        // needed.
        text_.reserve(768);
        text_ += '[';
    }
    void text(std::string_view key, std::string_view value) {
        begin(key);
        appendJsonString(text_, value);
        text_ += '}';
    }
    // The value goes out as a bare number: key "SyncPeriod" with 5 becomes
    // {"Key":"SyncPeriod","Value":5}, where text() would give a quoted value.
    void number(std::string_view key, std::int32_t value) {
        begin(key);
        text_ += std::to_string(value);
        text_ += '}';
    }
    // The value is an array of strings; an empty list gives "Value":[] and the row stays valid
    // JSON.
    void texts(std::string_view key, const std::vector<std::string>& values) {
        begin(key);
        text_ += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) text_ += ',';
            appendJsonString(text_, values[i]);
        }
        text_ += "]}";
    }
    // Closes the array and moves the buffer out, so it must be the last call, made once. With no
    // rows the result is [].
    std::string finish() {
        text_ += ']';
        return std::move(text_);
    }

  private:
    void begin(std::string_view key) {
        // A length of 1 means that just the opening bracket is there, so the first row gets no
        // comma and later ones do.
        if (text_.size() > 1) text_ += ',';
        text_ += "{\"Key\":";
        appendJsonString(text_, key);
        text_ += ",\"Value\":";
    }

    std::string text_;
};

// The build version: the whole text of "vorn_version.txt" among the folder's own entries; empty
// when there is none or it cannot be read.
std::string readBuildVersion(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // The error code forms keep a missing or unreadable folder from throwing: ec ends the loop and
    // the version comes back empty.
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string() != GenericCmdHandler::kVersionFileName) continue;
        std::ifstream in(it->path());
        if (!in.is_open()) return {};
        // Stream buffer iterators skip no white space, so a line break at the end of the file
        // becomes part of the version.
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return {};
}

// The platform's name: its display name, else the word of its family (empty for a family without one).
std::string platformNameOf(const AppSettings& settings) {
    return !settings.platformDisplayName.empty() ? settings.platformDisplayName
                                                 : std::string(platformFamilyName(settings.platformFamily));
}

// Splits "<folder>,<kind>" at its one comma; nothing for any other number of parts.
std::optional<std::pair<std::string, std::string>> folderAndKind(const std::string& args) {
    // "logs,txt" gives "logs" and "txt"; "logs" and "a,b,c" give nothing. Either part may be
    // empty, and a folder with a comma in its name cannot be asked for this way.
    const auto comma = args.find(',');
    if (comma == std::string::npos || args.find(',', comma + 1) != std::string::npos) return std::nullopt;
    return std::make_pair(args.substr(0, comma), args.substr(comma + 1));
}

}  // namespace

GenericCmdHandler::GenericCmdHandler() : GenericCmdHandler(GenericCmdContext::getInstance(), {}) {}

GenericCmdHandler::GenericCmdHandler(std::shared_ptr<GenericCmdContext> context, ResponseSender send)
    : context_(std::move(context)), replies_(std::move(send)) {
    // Tests the member, since the parameter was emptied by the move.
    if (!context_) throw std::invalid_argument("generic command context is null");
    // These operations capture this, so the handler has to stay where it was built: the table in a
    // copy would still call the original object.
    const std::map<std::string_view, Operation> operations = {
        {command::GetToolInfo,
         [this](const json& cmd, const json&, const CommMsg& msg) { GetToolInfoRequest(cmd, msg); }},
        {command::GetTargetInfo,
         [this](const json& cmd, const json&, const CommMsg& msg) { GetTargetInfoRequest(cmd, msg); }},
        {command::GetComponentList,
         [this](const json& cmd, const json&, const CommMsg& msg) { GetComponentListRequest(cmd, msg); }},
        {command::GetSettings,
         [this](const json& cmd, const json&, const CommMsg& msg) { GetSettingsRequest(cmd, msg); }},
        {command::SetSettings, [this](const json& cmd, const json& params,
                                      const CommMsg& msg) { SetSettingsRequest(cmd, params, msg); }},
        {command::GetFilesInDir, [this](const json& cmd, const json& params,
                                        const CommMsg& msg) { GetFilesInDirRequest(cmd, params, msg); }},
    };
    // Sorts each generic command into one of three kinds: its own function, the telemetry setting,
    // or a plain canned reply. A generic command new to the table therefore gets a canned reply
    // without any change here, provided its key has one. Entries of other handlers are skipped,
    // and handleCommand refuses their names.
    for (const auto& entry : CommandTable) {
        if (entry.handler != CommandHandlerKind::Generic) continue;
        const auto own = operations.find(entry.name);
        if (own != operations.end()) {
            commands_.emplace(entry.name, own->second);
        } else if (entry.name == command::TelemetrySettings) {
            // Takes no "Command", because the answer is a canned reply sent for msg alone.
            commands_.emplace(entry.name, [this](const json&, const json& params, const CommMsg& msg) {
                TelemetrySettingsRequest(params, msg);
            });
        } else {
            // The key is worked out once and owned by the lambda, while the reply itself is looked
            // up in the context at each request.
            commands_.emplace(entry.name, [this, key = std::string(cannedKeyOf(entry.name))](
                                              const json&, const json&, const CommMsg& msg) {
                replies_.sendCannedResponse(msg, context_->cannedResponses, key);
            });
        }
    }
    const auto& own = ownReplyCommands();
    // The listed names are distinct, so equal sizes with each name found prove that both hold the
    // same commands. A command added to one place alone makes construction fail, rather than
    // letting cannedReplyKeys report the wrong keys.
    if (operations.size() != own.size() || !std::all_of(own.begin(), own.end(), [&](std::string_view name) {
            return operations.count(name) == 1;
        })) {
        throw std::logic_error("the generic commands with their own reply are listed twice differently");
    }
}

const std::vector<std::string_view>& GenericCmdHandler::ownReplyCommands() {
    static const std::vector<std::string_view> names = {command::GetToolInfo, "GetTargetInfo",
                                                        "GetComponentList",   "GetSettings",
                                                        "SetSettings",        "GetFilesInDir"};
    return names;
}

std::vector<std::string_view> GenericCmdHandler::cannedReplyKeys() {
    std::vector<std::string_view> keys;
    const auto& own = ownReplyCommands();
    for (const auto& entry : CommandTable) {
        if (entry.handler != CommandHandlerKind::Generic) continue;
        // "TelemetrySettings" passes this test too, as it ends in a canned reply. A key can come
        // up twice, since two commands may share one reply.
        if (std::find(own.begin(), own.end(), entry.name) == own.end())
            keys.push_back(cannedKeyOf(entry.name));
    }
    return keys;
}

void GenericCmdHandler::handleCommand(json& request, CommMsg& msg) {
    // Stands in for absent "params" as a JSON null. SetSettings answers that with an error reply,
    // and the operations that call at("Args") on it throw.
    static const json kNoParams;
    const json& command = request.at("Command");
    std::string storage;
    // A string is used in place without a copy. For any other type get<std::string>() throws the
    // JSON type error, so a number is never taken as a command name.
    const std::string& name =
        command.is_string() ? command.get_ref<const std::string&>() : (storage = command.get<std::string>());
    const auto it = commands_.find(name);
    // No reply is sent for an unknown name; the caller learns of it from the exception.
    if (it == commands_.end()) throw std::runtime_error("no operation for " + name);
    const auto params = request.find("params");
    it->second(command, params != request.end() ? *params : kNoParams, msg);
}

void GenericCmdHandler::GetToolInfoRequest(const json& command, const CommMsg& msg) {
    const std::string executableFolder = getExecutablePath();
    const UserFolders folders = getUserFolders();

    AppSettings& settings = context_->settings;
    // Replaces the whole working copy, so the folder paths have to be set after it or they would
    // be overwritten.
    settings = PlatformSettings::getSettings();
    settings.documentsPath = folders.documents;
    settings.workspacePath = folders.workspace;
    settings.scriptPath = folders.script;
    settings.logPath = folders.log;
    settings.alertPath = folders.alert;

    // Follows the refresh, because the name is derived from the settings just read.
    context_->platformName = platformNameOf(settings);

    const json rows = json::array({
        keyValue("DefaultPath", executableFolder),
        keyValue("CurrentIpAddress", "127.0.0.1"),
        keyValue("OperatingSystem", "Windows"),
        keyValue("WorkSpacePath", settings.workspacePath),
        keyValue("ScriptFilePath", settings.scriptPath),
        keyValue("LogPath", settings.logPath),
        keyValue("AlertPath", settings.alertPath),
        keyValue("InstalledPath", executableFolder),
        keyValue("IsTelemetryLicenseAgreed", "1"),
        keyValue("IsTelemetryEnabled", "1"),
        keyValue("OSVersion", context_->osName),
        keyValue("platform_sku", PlatformSettings::isClientSku() != 0 ? "client" : "server"),
        keyValue("ShowControlWarning", "1"),
    });

    // Hands the folder paths back to PlatformSettings. The settings commands begin by overwriting
    // the working copy from there, so paths kept in the context alone would be lost.
    PlatformSettings::setSettings(settings);
    replies_.sendSuccessResponse(msg, command, &rows);
}

void GenericCmdHandler::GetTargetInfoRequest(const json& command, const CommMsg& msg) {
    // The platform is known from start-up: the command line asks this command alone, and its
    // banner would name no platform if the name waited for a "GetToolInfo".
    context_->platformName = platformNameOf(PlatformSettings::getSettings());
    // __DATE__ is the day this source was compiled, so a build that does not recompile it keeps
    // the older date. The version is read from disk at each request.
    const json rows = json::array({
        row("key", "value", "BuildDate", __DATE__),
        row("key", "value", "BuildVersion", readBuildVersion(context_->folder)),
        row("key", "value", "SystemName", context_->computerName),
        row("key", "value", "OSVersion", context_->osName),
        row("key", "value", "platformName", context_->platformName),
    });
    replies_.sendSuccessResponse(msg, command, &rows);
}

void GenericCmdHandler::GetComponentListRequest(const json& command, const CommMsg& msg) {
    json components;
    // Read anew for each request, so a changed file shows without a restart. An exception from the
    // read goes to the caller, and no reply is sent here.
    readJsonFile(kComponentsFileName, components, context_->folder);
    replies_.sendSuccessResponse(msg, command, &components);
}

void GenericCmdHandler::GetSettingsRequest(const json& command, const CommMsg& msg) {
    // Refreshes the shared working copy and binds s to that same object, so the rows show what the
    // context now holds.
    const AppSettings& s = context_->settings = PlatformSettings::getSettings();
    // "DispalyHelp" and its lower-case "yes" are what the user interface reads.
    KeyValueRows rows;
    rows.texts("LogFileType", s.logFormats);
    rows.text("LogFileTypeSelected", s.logFormatUserSelection);
    rows.texts("FileOption", s.logOption);
    rows.text("FileOptionSelected", s.logOptionSelection);
    rows.text("LogFileName", s.logFileName);
    rows.number("PollingInterval", s.pollingTime);
    rows.number("RefreshInterval", s.displayRefreshTime);
    rows.text("DispalyHelp", s.MonHelpStatus ? "yes" : "No");
    rows.text("ResetAll", s.resetControlsOnClose ? "Yes" : "No");
    rows.number("SyncPeriod", s.logSyncPeriod);
    rows.text("AppLogFilePath", s.appLogFilePath);
    rows.text("AppLogFileType", s.appLogFileType);
    rows.number("LogStaticData", s.logStaticData);
    // finish() already yields JSON text, so it goes out as it is rather than through a JSON value.
    replies_.sendSuccessCompactData(msg, command, rows.finish());
}

void GenericCmdHandler::SetSettingsRequest(const json& command, const json& params, const CommMsg& msg) {
    // Edits are made on a local copy, while the context gets the stored settings at once. Settings
    // that the request does not carry, such as logSyncPeriod, keep their stored values.
    AppSettings settings = context_->settings = PlatformSettings::getSettings();
    // The size test below expects exactly as many members as are listed here, so the two must
    // change together.
    static constexpr const char* kMembers[] = {"LogFileTypeSelected", "FileOptionSelected", "LogFileName",
                                               "PollingInterval",     "LogStaticData",      "ResetAll",
                                               "RefreshInterval"};
    const auto args = params.is_object() ? params.find("Args") : params.end();
    // Exactly seven members are accepted, and the loop below then requires each known name, so no
    // unknown member gets through. Six known names plus a stray one pass the count but fail on the
    // missing name. A wrong shape or count gets the bare failure text, a missing member is named.
    if (!params.is_object() || args == params.end() || !args->is_object() || args->size() != 7) {
        replies_.sendErrorResponse(msg, command, kErrorCode, kSetSettingsFailed);
        return;
    }
    const json& a = *args;
    for (const char* member : kMembers) {
        if (!a.contains(member)) {
            replies_.sendErrorResponse(
                msg, command, kErrorCode,
                std::string(kSetSettingsFailed) + ": \"Args\" has no \"" + member + "\"");
            return;
        }
    }
    try {
        // Every value is read before anything changes, so a refused request changes nothing. Each
        // takes only what "GetSettings" offers for it: a log format or file option the log writer
        // does not know would be taken now and fail the next log.
        settings.logFormatUserSelection =
            settings::offered(a.at("LogFileTypeSelected"), "LogFileTypeSelected", settings.logFormats);
        // The values are read in turn and the first one refused ends the reading, so the reply
        // names a single fault even when several values are wrong.
        settings.logOptionSelection =
            settings::offered(a.at("FileOptionSelected"), "FileOptionSelected", settings.logOption);
        settings.logFileName = settings::logFileName(a.at("LogFileName"), "LogFileName");
        settings.pollingTime = settings::period(a.at("PollingInterval"), "PollingInterval");
        settings.logStaticData = settings::flag(a.at("LogStaticData"), "LogStaticData");
        settings.resetControlsOnClose = settings::yesOrNo(a.at("ResetAll"), "ResetAll");
        settings.displayRefreshTime = settings::period(a.at("RefreshInterval"), "RefreshInterval");
    } catch (const settings::ValueRefused& e) {
        // A refused value becomes an error reply that carries the reason, and the half-filled
        // local copy is dropped. Exceptions of other types pass on to the caller.
        replies_.sendErrorResponse(msg, command, kErrorCode,
                                   std::string(kSetSettingsFailed) + ": " + e.what());
        return;
    }
    // PlatformSettings comes first: should it throw, the working copy still holds the settings
    // read at the start, and no success is reported.
    PlatformSettings::setSettings(settings);
    context_->settings = settings;
    replies_.sendSuccessResponse(msg, command, nullptr);
}

void GenericCmdHandler::GetFilesInDirRequest(const json& command, const json& params, const CommMsg& msg) {
    try {
        // Inside the try, so that a missing or non-text "Args" also gets the error reply.
        const std::string args = params.at("Args").get<std::string>();
        json listing = json::object();
        if (const auto parts = folderAndKind(args)) {
            // The client names the folder: only the user's own saved-file folders are listed, and
            // the folder is listed as resolved, so a link or ".." cannot lead elsewhere.
            const auto folder = resolveInsideUserFolders(parts->first);
            if (!folder) throw std::runtime_error("not one of the user's folders: " + parts->first);
            // Puts the resolved folder back in front of the kind, since the listing takes both as
            // one text parted by a comma.
            GetAllFilesInDir(folder->string() + "," + parts->second, listing);
        } else {
            GetAllFilesInDir(args, listing);  // refuses the wrong number of parts
        }
        replies_.sendSuccessResponse(msg, command, &listing);
    } catch (const std::exception& e) {
        // The client gets a fixed text without the cause. The cause travels in the exception
        // thrown next, so a caller of handleCommand sees a failure for which a reply has already
        // been sent.
        replies_.sendErrorResponse(msg, command, kErrorCode, kGetFilesInDirFailed);
        throw std::runtime_error(e.what());
    }
}

void GenericCmdHandler::TelemetrySettingsRequest(const json& params, const CommMsg& msg) {
    // Throws when "params" or "Args" is missing. This and the checks below come before the
    // assignment, so a refused request leaves the earlier choice in place.
    const json& args = params.at("Args");
    // The JSON reader's own refusal, as the client sees it for the other members it reads; a
    // boolean is no number here either.
    if (!args.is_number())
        throw json::type_error::create(302, std::string("type must be number, but is ") + args.type_name(),
                                       &args);
    // Kept whole or refused: a fraction cut to its whole part would keep what was not chosen.
    const auto choice = numbers::wholeJson(args, std::numeric_limits<std::int32_t>::min(),
                                           std::numeric_limits<std::int32_t>::max());
    if (!choice)
        throw std::runtime_error("\"Args\" takes a whole number from -2147483648 to 2147483647, not " +
                                 shownValue(args));
    // The limits given to wholeJson make the narrowing exact: 2147483647 is kept, while 2147483648
    // and 1.5 have been refused above.
    context_->telemetrySetting = static_cast<std::int32_t>(*choice);
    // The reply is the stored text and does not repeat the number; the choice is already kept when
    // it goes out.
    replies_.sendCannedResponse(msg, context_->cannedResponses,
                                std::string(cannedKeyOf(command::TelemetrySettings)));
}

}  // namespace vorn
