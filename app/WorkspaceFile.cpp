#include "app/WorkspaceFile.h"

#include <functional>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "app/AppHelpers.h"
#include "app/FileNames.h"
#include "app/QuotedText.h"
#include "app/SettingsValues.h"
#include "sdk/jsondepth/JsonDepth.h"
#include "sdk/numbers/Numbers.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using settings::ValueRefused;

// A name or text of the file as a refusal shows it: a long one cut, control characters by their
// code, so that the reply and the console line stay short and a terminal shows them as text.
std::string quotedName(std::string_view text) {
    return quotedText(text, kShownTextBytes);
}

std::string member(const std::string& place, std::string_view name) {
    return (place.empty() ? "" : place + ".") + quotedName(name);
}

[[noreturn]] void refuse(const std::string& place, const std::string& takes, const json& value) {
    throw ValueRefused(place + " takes " + takes + ", not " + shownValue(value));
}

const json& objectAt(const json& value, const std::string& place) {
    if (!value.is_object()) refuse(place, "an object", value);
    return value;
}

const json& arrayAt(const json& value, const std::string& place) {
    if (!value.is_array()) refuse(place, "an array", value);
    return value;
}

// The object's members are the named ones: those of `required` all there, no other than those of
// `required` and `optional`.
void membersOf(const json& object, const std::string& place, std::initializer_list<std::string_view> required,
               std::initializer_list<std::string_view> optional = {}) {
    for (const auto name : required) {
        if (!object.contains(name)) throw ValueRefused(place + " has no " + quotedName(name));
    }
    for (const auto& [name, value] : object.items()) {
        bool known = false;
        for (const auto list : {required, optional}) {
            for (const auto allowed : list) known = known || allowed == name;
        }
        if (!known) throw ValueRefused(member(place, name) + " is no member of a workspace");
    }
}

const std::string& textAt(const json& value, const std::string& place) {
    if (!value.is_string()) refuse(place, "a text", value);
    return value.get_ref<const std::string&>();
}

// A settings value read by the reading "SetSettings" uses; its refusal gets the section's place.
template <class Read>
auto settingAt(const std::string& section, Read read) {
    try {
        return read();
    } catch (const ValueRefused& e) {
        throw ValueRefused(section + "." + e.what());
    }
}

AppSettings readSettings(const json& user, const std::string& place, AppSettings settings) {
    objectAt(user, place);
    membersOf(user, place, {"DisplayRefreshRate", "PollingTime", "ResetControlsOnClose", "LogSettings"});
    const json& logSettings = objectAt(user.at("LogSettings"), member(place, "LogSettings"));
    membersOf(logSettings, member(place, "LogSettings"), {"log"});
    const std::string logPlace = member(member(place, "LogSettings"), "log");
    const json& log = objectAt(logSettings.at("log"), logPlace);
    membersOf(log, logPlace, {"logType", "format", "syncPeriod", "fileName", "fileOption", "logStaticData"});

    settings.displayRefreshTime = settingAt(
        place, [&] { return settings::period(user.at("DisplayRefreshRate"), "DisplayRefreshRate"); });
    settings.pollingTime =
        settingAt(place, [&] { return settings::period(user.at("PollingTime"), "PollingTime"); });
    const json& reset = user.at("ResetControlsOnClose");
    if (!reset.is_boolean()) refuse(member(place, "ResetControlsOnClose"), "true or false", reset);
    settings.resetControlsOnClose = reset.get<bool>();
    settings.logType = settingAt(logPlace, [&] { return settings::text(log.at("logType"), "logType"); });
    settings.logFormatUserSelection = settingAt(
        logPlace, [&] { return settings::offered(log.at("format"), "format", settings.logFormats); });
    settings.logSyncPeriod =
        settingAt(logPlace, [&] { return settings::syncPeriod(log.at("syncPeriod"), "syncPeriod"); });
    settings.logFileName =
        settingAt(logPlace, [&] { return settings::logFileName(log.at("fileName"), "fileName"); });
    settings.logOptionSelection = settingAt(
        logPlace, [&] { return settings::offered(log.at("fileOption"), "fileOption", settings.logOption); });
    settings.logStaticData =
        settingAt(logPlace, [&] { return settings::flag(log.at("logStaticData"), "logStaticData"); });
    return settings;
}

// "MONITORCHECKED" and "GRAPHCHECKED": members named "<group>$<name>", each value read by `check`.
void readMarks(const json& marks, const std::string& place,
               const std::function<void(const json&, const std::string&)>& check) {
    objectAt(marks, place);
    for (const auto& [name, value] : marks.items()) {
        if (name.find('$') == std::string::npos)
            throw ValueRefused(member(place, name) +
                               " names no parameter: a member is named \"<group>$<name>\"");
        check(value, member(place, name));
    }
}

void readAlerts(const json& alerts, const std::string& place) {
    objectAt(alerts, place);
    membersOf(alerts, place, {"Condition"}, {"Features"});
    const std::string conditionPlace = member(place, "Condition");
    const json& conditions = arrayAt(alerts.at("Condition"), conditionPlace);
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        const std::string row = conditionPlace + "[" + std::to_string(i) + "]";
        objectAt(conditions[i], row);
        // "uidExp" is worked out again from "exp" when the alerts are restored.
        membersOf(conditions[i], row, {"exp", "lvl"}, {"uidExp"});
        // A level that is no text, or a text that is no level, is refused here: restored, it would
        // be kept at no level, and a save would write that in its place. A level is written as a
        // save writes it, without blanks or leading zeros (" 1" and "01" are none).
        const json& level = conditions[i].at("lvl");
        if (!numbers::whole(textAt(level, member(row, "lvl")), 1, 3))
            refuse(member(row, "lvl"), "a level, \"1\" (information), \"2\" (warning) or \"3\" (error)",
                   level);
        if (conditions[i].contains("uidExp")) textAt(conditions[i].at("uidExp"), member(row, "uidExp"));
    }
    if (!alerts.contains("Features")) return;
    const std::string featurePlace = member(place, "Features");
    const json& features = arrayAt(alerts.at("Features"), featurePlace);
    for (std::size_t i = 0; i < features.size(); ++i) {
        const std::string row = featurePlace + "[" + std::to_string(i) + "]";
        objectAt(features[i], row);
        membersOf(features[i], row, {"groupName", "name", "reader", "unit"});
        for (const char* key : {"groupName", "name", "reader", "unit"})
            textAt(features[i].at(key), member(row, key));
    }
}

}  // namespace

fs::path checkedWorkspacePath(const std::string& text, const fs::path& workspaceFolder, bool mustExist) {
    const fs::path requested(text);
    // The path as every refusal shows outside text: it may be as long as a request, and `-w=`
    // prints the refusal on a terminal.
    const std::string shown = quotedName(text);
    if (text.empty()) throw ValueRefused("no workspace file named");
    if (!requested.is_absolute()) throw ValueRefused("the workspace path is not absolute: " + shown);
    if (text.find(',') != std::string::npos)
        throw ValueRefused("a workspace path holds no \",\" (a load's \"Args\" is split there): " + shown);
    std::error_code error;
    const fs::path folder = fs::canonical(workspaceFolder, error);
    if (error && mustExist) throw ValueRefused("WorkSpace File does not exist: " + shown);
    if (error) throw ValueRefused("the workspace folder is not available: " + error.message());
    fs::path resolved;
    if (mustExist) {
        resolved = fs::canonical(requested, error);
        if (error) throw ValueRefused("WorkSpace File does not exist: " + shown);
        // A folder opens as a stream that reads nothing: it would pass for a file that is no JSON.
        if (!fs::is_regular_file(resolved, error))
            throw ValueRefused("the workspace path names a folder or other non-file, not a file: " + shown);
    } else {
        const std::string name = requested.filename().string();
        if (const std::string fault = savedFileNameFault(name, ".json"); !fault.empty())
            throw ValueRefused("not a workspace file name: " + fault + ": " + shown);
        resolved = fs::canonical(requested.parent_path(), error) / name;
        if (error) throw ValueRefused("the folder of the workspace file is not available: " + shown);
        if (fs::is_symlink(resolved)) resolved = fs::canonical(resolved, error);
        if (error) throw ValueRefused("the workspace file is a link to nothing: " + shown);
    }
    if (!liesInside(resolved, folder)) throw ValueRefused("outside the workspace folder: " + shown);
    return resolved;
}

json parseWorkspaceText(const std::string& text) {
    try {
        return parseJsonWithinDepth(text);
    } catch (const JsonTooDeep& e) {
        throw ValueRefused(e.what());
    } catch (const json::parse_error& e) {
        throw ValueRefused("the file is no workspace: it is not JSON (at byte " + std::to_string(e.byte) +
                           ")");
    } catch (const json::out_of_range& e) {
        // Only a number beyond the range of a double ends here; the library quotes it.
        const std::string what = e.what();
        const auto open = what.find('\''), close = what.rfind('\'');
        const std::string number = open < close ? what.substr(open + 1, close - open - 1) : "";
        throw ValueRefused("the file is no workspace: it holds a number too large to be read: " +
                           unquotedText(number, kShownTextBytes));
    }
}

AppSettings readWorkspace(const json& document, const AppSettings& current) {
    if (!document.is_object() || !document.contains("VornWorkSpace"))
        throw ValueRefused(
            "the file is no workspace: it takes an object with \"VornWorkSpace\", not " +
            (document.is_object() ? std::string("an object without it") : shownValue(document)));
    membersOf(document, "", {"VornWorkSpace"});
    const std::string place = quotedName("VornWorkSpace");
    const json& space = objectAt(document.at("VornWorkSpace"), place);
    membersOf(space, place, {"Version", "USERCHECKED", "MONITORCHECKED"}, {"GRAPHCHECKED", "ALERTSCHECKED"});
    if (!space.at("Version").is_number()) refuse(member(place, "Version"), "a number", space.at("Version"));
    const AppSettings settings = readSettings(space.at("USERCHECKED"), member(place, "USERCHECKED"), current);
    if (const json& monitored = space.at("MONITORCHECKED"); !monitored.is_null()) {
        readMarks(monitored, member(place, "MONITORCHECKED"), [](const json& value, const std::string& at) {
            if (value != "") refuse(at, "\"\"", value);
        });
    }
    if (space.contains("GRAPHCHECKED")) {
        readMarks(space.at("GRAPHCHECKED"), member(place, "GRAPHCHECKED"),
                  [](const json& value, const std::string& at) {
                      if (!numbers::wholeJson(value, std::numeric_limits<std::int32_t>::min(),
                                              std::numeric_limits<std::int32_t>::max()))
                          refuse(at, "a whole graph direction", value);
                  });
    }
    if (space.contains("ALERTSCHECKED"))
        readAlerts(space.at("ALERTSCHECKED"), member(place, "ALERTSCHECKED"));
    return settings;
}

}  // namespace vorn
