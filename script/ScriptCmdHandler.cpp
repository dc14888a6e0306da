#include "script/ScriptCmdHandler.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "app/Clock.h"
#include "app/FileNames.h"
#include "app/ServiceManager.h"
#include "app/SolverFeatures.h"
#include "app/UserFolders.h"
#include "app/constants/CommonMessages.h"
#include "engine/CommonController.h"
#include "script/ScriptFiles.h"
#include "script/ScriptRows.h"
#include "script/ScriptValidation.h"
#include "sdk/jsondepth/JsonDepth.h"
#include "sdk/numbers/Numbers.h"
#include "workloads/WorkloadsController.h"

namespace vorn {

using nlohmann::json;
using namespace script;

namespace {

ScriptDependencies processDependencies(std::shared_ptr<CommonController> controller) {
    ScriptDependencies deps;
    deps.workloads = []() -> WorkloadsController& { return WorkloadsController::getInstance(); };
    deps.workloadCatalogue = [] { return WorkloadsController::getInstance().catalogueText(); };
    deps.controls = processScriptControls();
    deps.logging = engineScriptLogging(std::move(controller));
    deps.clock = Clock::steady();
    deps.scriptFolder = [] { return getUserFolders().script; };
    deps.solverFeatures = [] { return SolverFeatures().data; };
    deps.asCommand = [](const std::function<void()>& work, std::stop_token stop) {
        ServiceManager* dispatcher = ServiceManager::processInstance();
        if (dispatcher == nullptr) {
            work();  // no dispatcher: no command runs beside the script
            return true;
        }
        return dispatcher->runAsCommand(work, std::move(stop));
    };
    return deps;
}

// The log consumer of the monitoring engine, for the rows of a script.
class EngineScriptLogging final : public ScriptLogging {
  public:
    explicit EngineScriptLogging(std::shared_ptr<CommonController> controller)
        : controller_(std::move(controller)) {}

    bool isLogRunning() override { return controller_->isLogRunning(); }
    void logHeader(json& row, CommMsg& client) override {
        controller_->GetLogHeaderRequest(row, client, FeatureConsumer::Log);
    }
    void startLog(CommMsg& client) override {
        json params = {{"ScriptCall", 1}};
        controller_->StartLogRequest(params, client, FeatureConsumer::Log);
    }
    void stopLog(CommMsg& client) override {
        json params = {{"ScriptCall", 1}};
        controller_->StopLogRequest(params, client, FeatureConsumer::Log);
    }

  private:
    std::shared_ptr<CommonController> controller_;
};

// The six fields of a script row.
constexpr const char* kRowFields[] = {"Arg1", "Arg2", "Arg3", "Arg4", "Command", "Component"};

// Reads the fields the menus of the row command read, each as a text: a missing one, or one of
// another type, ends the command as the wrong format.
void readMenuFields(const json& row, const std::string& command) {
    static const std::vector<const char*> workload = {"Component", "Arg1", "Arg2", "Arg3", "Arg4"};
    static const std::vector<const char*> control = {"Component", "Arg1", "Arg2", "Arg3"};
    static const std::vector<const char*> count = {"Arg1"};
    static const std::map<std::string, const std::vector<const char*>*, std::less<>> read = {
        {"Start Workload", &workload},
        {"Stop Workload", &workload},
        {"Set Control", &control},
        {"Reset Control", &control},
        {"Delay", &count},
        {"Start Loop", &count},
        {"Stop Loop", &count}};
    const auto it = read.find(command);
    if (it == read.end()) return;
    for (const char* field : *it->second) (void)row.at(field).get_ref<const std::string&>();
}

// The row with its six fields alone, a missing one empty: a row is held so, wherever it comes from.
json sixFields(const json& row) {
    json held = json::object();
    for (const char* field : kRowFields) held[field] = rowText(row, field);
    return held;
}

// The field as text: the text it holds, or the first entry of the list of choices it was given.
const std::string& fieldText(const json& field) {
    return field.is_array() ? field.at(0).get_ref<const std::string&>() : field.get_ref<const std::string&>();
}

// Whether the list of choices holds the text.
bool offers(const json& choices, const std::string& value) {
    // Compared as texts: a value turned into JSON for each comparison would be copied each time.
    return choices.is_array() && std::any_of(choices.begin(), choices.end(), [&](const json& choice) {
               return choice.is_string() && choice.get_ref<const std::string&>() == value;
           });
}

// Fills an empty field with its choices and gives the chosen value; refuses an empty list, and a
// filled field that the list does not offer (the choices of the fields after it would be made
// for what the menu never showed).
const std::string& chooseField(json& row, const char* field, const json& choices) {
    json& value = row[field];
    if (value.get_ref<const std::string&>().empty()) {
        if (!choices.is_array() || choices.empty() || !choices[0].is_string()) throw ChoiceMissing(field);
        value = choices;
    } else if (!offers(choices, value.get_ref<const std::string&>())) {
        throw ChoiceMissing(field);
    }
    return fieldText(value);
}

// Whether a number list of choices (levels, loop counts) holds the whole number the text names.
bool offersWhole(const json& choices, const std::string& value) {
    const auto number = numbers::whole(value);
    return number && choices.is_array() &&
           std::find(choices.begin(), choices.end(), json(*number)) != choices.end();
}

// Whether a control's menu offers the value: an entry of a drop-down (its text, or its number), a
// value of a slider's range on its step.
bool controlOffers(const json& param, const std::string& value) {
    const json action = param.value("Action", json());
    if (action == "DropDown") {
        const json choices = param.value("DropDownValue", json::array());
        if (offers(choices, value)) return true;
        const auto number = numbers::real(value);
        return number && choices.is_array() &&
               std::any_of(choices.begin(), choices.end(), [&](const json& c) {
                   return c.is_number() && static_cast<double>(c.get<float>()) == *number;
               });
    }
    if (action == "Slider") {
        const auto number = numbers::real(value);
        const auto min = param.find("Min"), max = param.find("Max"), step = param.find("Stepsize");
        if (!number || min == param.end() || max == param.end() || step == param.end() || !min->is_number() ||
            !max->is_number() || !step->is_number())
            return false;
        const double low = min->get<float>(), high = max->get<float>(), stride = step->get<float>();
        return *number >= low && *number <= high && stride > 0.0 && numbers::onStep(*number, low, stride);
    }
    return false;
}

// The entry `name` of a choices document, or ChoiceMissing for the field that named it.
const json& choiceEntry(const json& document, const std::string& name, const char* field) {
    const auto it = document.find(name);
    if (it == document.end() || !it->is_object()) throw ChoiceMissing(field);
    return *it;
}

// More choices than any list of the user interface shows: a range whose step is far too small.
// The card's own slider, -10000 to 10000 in steps of 1, stays well within it.
constexpr std::size_t kMaxChoices = 100000;

std::string tooManyChoices(const std::string& a, const std::string& b, const char* view) {
    return "Too many choices for " + a + "->" + b + " in " + view;
}

std::string steppingMissing(const std::string& a, const std::string& b, const char* view) {
    return "Stepping not provided for " + a + "->" + b + " in " + view;
}

// A refusal's reason as a row's detail: without a closing period, which a load's message puts
// after the detail once.
std::string detailOf(const std::exception& e) {
    std::string_view reason = e.what();
    if (reason.ends_with('.')) reason.remove_suffix(1);
    return std::string(reason);
}

}  // namespace

std::shared_ptr<ScriptLogging> engineScriptLogging(std::shared_ptr<CommonController> controller) {
    return std::make_shared<EngineScriptLogging>(std::move(controller));
}

ScriptCmdHandler::ScriptCmdHandler(std::shared_ptr<CommonController> controller)
    : ScriptCmdHandler(processDependencies(std::move(controller))) {}

ScriptCmdHandler::ScriptCmdHandler(ScriptDependencies dependencies)
    : deps_(std::move(dependencies)), replies_(deps_.send) {
    if (!deps_.clock) deps_.clock = Clock::steady();
}

ScriptCmdHandler::~ScriptCmdHandler() {
    try {
        stopRun(kUndoOnDestruction, nullptr);
    } catch (...) {
        // Nothing may leave a destructor; the thread is joined all the same.
        if (scriptThread_.joinable()) scriptThread_.join();
    }
}

const std::vector<std::string>& ScriptCmdHandler::commandList() {
    static const std::vector<std::string> names = {
        "None",  "Start Workload", "Stop Workload", "Set Control", "Reset Control",
        "Delay", "Start Loop",     "Stop Loop",     "Start Log",   "Stop Log"};
    return names;
}

void ScriptCmdHandler::handleCommand(json& request, CommMsg& message) {
    using Operation = void (ScriptCmdHandler::*)(const json&, const CommMsg&);
    static const std::map<std::string, Operation, std::less<>> commands = {
        {"LoadScript", &ScriptCmdHandler::LoadScript},
        {"ExecuteScripts", &ScriptCmdHandler::ExecuteScripts},
        {"GetScriptData", &ScriptCmdHandler::GetScriptData},
        {"ScriptCommandSelected", &ScriptCmdHandler::ScriptCommandSelected},
        {"ScriptComponentSelected", &ScriptCmdHandler::ScriptCommandSelected},
        {"ScriptArg1Selected", &ScriptCmdHandler::ScriptCommandSelected},
        {"ScriptArg2Selected", &ScriptCmdHandler::ScriptCommandSelected},
        {"ScriptArg3Selected", &ScriptCmdHandler::ScriptCommandSelected},
        {"ScriptArg4Selected", &ScriptCmdHandler::ScriptCommandSelected},
        {"ScriptAddRow", &ScriptCmdHandler::ScriptAddRow},
        {"ScriptRemoveRows", &ScriptCmdHandler::ScriptRemoveRows},
        {"SaveScript", &ScriptCmdHandler::SaveScript},
        {"ScriptRowsDragAndDrop", &ScriptCmdHandler::ScriptRowsDragAndDrop},
        {"StopScripts", &ScriptCmdHandler::StopScripts},
    };
    const auto command = request.find("Command");
    if (command == request.end() || !command->is_string()) return;
    const auto it = commands.find(command->get_ref<const std::string&>());
    if (it == commands.end()) return;  // "LoadScripts" and other names get no reply
    try {
        (this->*(it->second))(request, message);
    } catch (const ChoiceMissing&) {
        sendError(message, kNotSupported);
    } catch (const ReplyError& e) {
        sendError(message, e.what());
    } catch (const json::exception&) {
        sendError(message, std::string(CommonMessages::wrongFormatMessage));
    } catch (const WrongFormat&) {
        sendError(message, std::string(CommonMessages::wrongFormatMessage));
    } catch (const std::exception& e) {
        // The client waits for an answer: whatever else failed is reported, in the system's words.
        static const FailureWords words{
            [](const std::string&) { return std::string(CommonMessages::wrongFormatMessage); },
            "Not enough memory to carry out the command."};
        sendError(message, reasonOf(e, words));
    }
}

void ScriptCmdHandler::sendSuccess(const CommMsg& client, const json* data) {
    if (data == nullptr) {
        replies_.sendSuccessResponse(client, std::string());
        return;
    }
    sendSuccessData(client, toCompactText(*data));
}

void ScriptCmdHandler::sendSuccessData(const CommMsg& client, std::string_view compactData) {
    // The data is never parsed back: a loaded script's echo may be large.
    const json request = json::parse(client.data());
    replies_.sendSuccessCompactData(client, request.at("Command"), compactData);
}

void ScriptCmdHandler::sendError(const CommMsg& client, const std::string& message) {
    replies_.sendErrorResponse(client, 0, message);
}

// ---- the choices ----

void ScriptCmdHandler::Initialize() {
    // Each source is named when it cannot be read: the library's own text says nothing to a user.
    const auto gather = [](const char* source, const std::function<void()>& step) {
        try {
            step();
        } catch (const std::exception& e) {
            const FailureWords words{[source](const std::string& found) {
                                         return std::string(source) + " could not be read: " + found;
                                     },
                                     "Not enough memory to gather the script choices."};
            throw std::runtime_error(reasonOf(e, words));
        }
    };
    // The menus are made anew from what is gathered now.
    workloadMenus_.clear();
    gather("the workload catalogue", [&] {
        workloadCatalogue_ = json::parse(deps_.workloadCatalogue());
        getWorkloadComponents(workloadCatalogue_);
    });
    // A row's start loads the first package alone: its cores are the ones a row may name.
    firstPackage_ = deps_.workloads ? deps_.workloads().processorsOfPackage(0) : std::vector<std::int32_t>();
    gather("the control tree",
           [&] { getControlComponents(deps_.controls ? deps_.controls->controlTree() : json::object()); });
    if (deps_.solverFeatures)
        gather("the solver's feature list",
               [&] { solverChoices_ = getSolverComponents(deps_.solverFeatures()); });
    initialized_ = true;
}

json ScriptCmdHandler::getSolverComponents(const json& features) {
    const auto refuse = [](const std::string& what) {
        return std::runtime_error(std::string(SolverFeatures::kFileName) + ": " + what);
    };
    const auto text = [&](const json& entry, const char* key) -> const std::string& {
        const auto it = entry.find(key);
        if (it == entry.end() || !it->is_string())
            throw refuse("an entry without a text \"" + std::string(key) + "\"");
        return it->get_ref<const std::string&>();
    };
    json names = json::array();
    json analyses = json::object();
    // A list without "Data" (null) names no component.
    static const json none = json::array();
    const json& components = features.is_null() ? none : features;
    if (!components.is_array()) throw refuse("\"Data\" is not a list");
    for (const json& component : components) {
        const std::string& name = text(component, "TreeItemName");
        json list = json::array();
        if (const auto it = component.find("Treelist"); it != component.end()) {
            if (!it->is_array()) throw refuse("\"Treelist\" of " + name + " is not a list");
            for (const json& analysis : *it) list.push_back(text(analysis, "AnalysisName"));
        }
        names.push_back(name);
        analyses[name] = std::move(list);
    }
    return {{"ComponentList", std::move(names)}, {"Analyses", std::move(analyses)}};
}

json ScriptCmdHandler::solverChoices() {
    std::lock_guard lock(mutex_);
    return solverChoices_;
}

void ScriptCmdHandler::getWorkloadComponents(const json& catalogue) {
    json components = json::array();
    const auto data = catalogue.find("Data");
    if (data != catalogue.end() && data->is_array()) {
        for (std::size_t slot = 0; slot < data->size(); ++slot) {
            const json& node = (*data)[slot];
            // A catalogue without a CPU section keeps its slot empty.
            if (node.is_null()) continue;
            const std::string& name = node.at("Name").get_ref<const std::string&>();
            json& component = workloadChoices_[name];
            if (!component.is_object()) component = json::object();
            json tests = json::array();
            if (const auto list = node.find("DropDownList"); list != node.end() && list->is_array()) {
                for (const json& test : *list) {
                    const std::string& testName = test.at("Name").get_ref<const std::string&>();
                    tests.push_back(testName);
                    const auto table = test.find("TableData");
                    json rowData = table != test.end() && table->is_object() && table->contains("Row")
                                       ? table->at("Row")
                                       : json::object();
                    component[testName] = {{"Index", test.contains("Index") ? test.at("Index") : json()},
                                           {"RowData", std::move(rowData)}};
                }
            }
            component["ComponentList"] = std::move(tests);
            workloadSlots_[name] = static_cast<std::int32_t>(slot);
            components.push_back(name);
        }
    }
    workloadChoices_["ComponentList"] = std::move(components);
}

void ScriptCmdHandler::getControlComponents(const json& tree) {
    json components = json::array();
    const auto data = tree.find("Data");
    if (data != tree.end() && data->is_array()) {
        for (const json& node : *data) {
            const std::string& name = node.at("Name").get_ref<const std::string&>();
            json& component = controlChoices_[name];
            if (!component.is_object()) component = json::object();
            json groups = json::array();
            for (const json& group : node.value("DropDownList", json::array())) {
                const std::string& groupName = group.at("Name").get_ref<const std::string&>();
                json& groupDoc = component[groupName];
                if (!groupDoc.is_object()) groupDoc = json::object();
                json controls = json::array();
                for (const json& control : group.value("TableData", json::array())) {
                    const std::string& controlName = control.at("Name").get_ref<const std::string&>();
                    controls.push_back(controlName);
                    groupDoc[controlName] = {
                        {"param", control.contains("param") ? control.at("param") : json()}};
                }
                groupDoc["ComponentList"] = std::move(controls);
                groupDoc["commandInfo"] = group.contains("controlInfo") ? group.at("controlInfo") : json();
                groups.push_back(groupName);
            }
            component["ComponentList"] = std::move(groups);
            components.push_back(name);
        }
    }
    controlChoices_["ComponentList"] = std::move(components);
}

void ScriptCmdHandler::GetScriptData(const json&, const CommMsg& client) {
    {
        std::lock_guard lock(mutex_);
        try {
            Initialize();
        } catch (const std::exception& e) {
            sendError(client, e.what());
            return;
        }
        menusOffered_ = true;
    }
    const json names = commandList();
    sendSuccess(client, &names);
}

void ScriptCmdHandler::ScriptCommandSelected(const json& request, const CommMsg& client) {
    const json& args = request.at("Args");
    if (!args.is_object()) throw WrongFormat();
    const std::string& command = args.at("Command").get_ref<const std::string&>();
    // A field of the wrong type is the wrong format, whether or not the menus are offered yet.
    readMenuFields(args, command);
    std::lock_guard lock(mutex_);
    // Until "GetScriptData" was asked, no menu is offered.
    if (!menusOffered_ && command != "None") throw ChoiceMissing("Command");
    const json row = chooseRow(args);
    sendSuccess(client, &row);
}

json ScriptCmdHandler::chooseRow(json args) {
    const std::string command = args.at("Command").get_ref<const std::string&>();
    if (command == "None") return args;
    using Arguments = json (ScriptCmdHandler::*)(json);
    static const std::map<std::string, Arguments, std::less<>> arguments = {
        {"Start Workload", &ScriptCmdHandler::workloadArgs},
        {"Stop Workload", &ScriptCmdHandler::workloadArgs},
        {"Set Control", &ScriptCmdHandler::controlArgs},
        {"Reset Control", &ScriptCmdHandler::controlArgs},
    };
    using StaticArguments = json (*)(json);
    static const std::map<std::string, StaticArguments, std::less<>> fixed = {
        {"Delay", &ScriptCmdHandler::delayArgs},    {"Start Loop", &ScriptCmdHandler::loopArgs},
        {"Stop Loop", &ScriptCmdHandler::loopArgs}, {"Start Log", &ScriptCmdHandler::logArgs},
        {"Stop Log", &ScriptCmdHandler::logArgs},
    };
    // The row is moved on: a field may be as long as a file.
    if (const auto it = arguments.find(command); it != arguments.end())
        return (this->*(it->second))(std::move(args));
    if (const auto it = fixed.find(command); it != fixed.end()) return it->second(std::move(args));
    throw ChoiceMissing("Command");
}

std::optional<ScriptCmdHandler::RowFault> ScriptCmdHandler::rowFault(const json& row,
                                                                     RequestVerdicts& verdicts) {
    if (auto refusal = rowRefusal(row))
        return RowFault{"The row " + *refusal + ".", std::move(*refusal), true};
    const std::string& command = rowText(row, "Command");
    // Rows without a choice to make ("None", "Stop Loop", the log rows) are taken as they are.
    static const std::set<std::string, std::less<>> menus = {"Start Workload", "Stop Workload", "Set Control",
                                                             "Reset Control",  "Delay",         "Start Loop"};
    if (!menus.contains(command)) return std::nullopt;
    const bool workload = command == "Start Workload" || command == "Stop Workload";
    // The choices are gathered when a row first needs them, whether or not "GetScriptData" came.
    // A failure to gather them is answered with its reason, as "GetScriptData" answers it.
    if ((workload || command == "Set Control" || command == "Reset Control") && !initialized_) Initialize();
    // The six fields alone, a missing one empty: what the menus read.
    json full = sixFields(row);
    const auto field = [&](const char* name) {
        return "\"" + std::string(name) + "\" " + shownText(rowText(row, name));
    };
    try {
        (void)chooseRow(std::move(full));
    } catch (const ChoiceMissing& e) {
        std::string detail = field(e.field != nullptr ? e.field : "Command") + " is not offered by its menu";
        // A core or card past the menu (a file saved on another machine) is mended by knowing what
        // the menu offers.
        const std::string_view refused = e.field != nullptr ? e.field : "";
        if (workload && (refused == "Arg2" || refused == "Arg3")) detail += rangeOffer(row);
        return RowFault{kNotSupported, std::move(detail), false};
    } catch (const ReplyError& e) {
        const std::string place = e.field != nullptr ? "\"" + std::string(e.field) + "\": " : std::string();
        return RowFault{e.what(), place + detailOf(e), false};
    }
    if (workload) {
        const std::string& first = rowText(row, "Arg2");
        const std::string& last = rowText(row, "Arg3");
        const auto range = [&] { return field("Arg2") + " and " + field("Arg3") + ": "; };
        if ((first == kAllCores) != (last == kAllCores)) {
            const std::string both = std::string("Both Arg2 and Arg3 must be ") + kAllCores;
            return RowFault{both, range() + both, false};
        }
        if (first != kAllCores && rangeNumber(last, true) < rangeNumber(first, true))
            return RowFault{kStartAfterEnd, range() + "Start core is greater than end core", false};
    }
    // The request the run sends, asked what its start or its control asks: a row the check takes
    // is a row that runs.
    if (workload || command == "Set Control") return requestFault(row, command, verdicts);
    return std::nullopt;
}

std::string ScriptCmdHandler::rangeOffer(const json& row) const {
    const std::string& component = rowText(row, "Component");
    const auto menu = workloadMenus_.find({component, rowText(row, "Arg1")});
    if (menu == workloadMenus_.end()) return {};
    const json& ranges = menu->second.ranges;
    std::string text = ", which offers " + offeredRanges(ranges);
    // The cores are those of the package a start loads, not the machine's.
    const bool cores = ranges.size() > 1 && ranges[1].get_ref<const std::string&>().starts_with("Cores ");
    if (cores && !firstPackage_.empty()) {
        if (component == "CPU") text += " (the processors of the first package, the one a row's start loads)";
        if (component == "MEM")
            text += " (the places of the first package's processors, the package a row's start loads)";
    }
    return text;
}

std::optional<ScriptCmdHandler::RowFault> ScriptCmdHandler::requestFault(const json& row,
                                                                         const std::string& command,
                                                                         RequestVerdicts& verdicts) {
    // The fields were all offered by their menus, so the key is short.
    std::string key = command;
    for (const char* name : {"Component", "Arg1", "Arg2", "Arg3", "Arg4"}) {
        key += '\0';
        key += rowText(row, name);
    }
    if (const auto known = verdicts.find(key); known != verdicts.end()) return known->second;
    const auto field = [&](const char* name) {
        return "\"" + std::string(name) + "\" " + shownText(rowText(row, name));
    };
    std::optional<RowFault> fault;
    if (command == "Set Control") {
        json request;
        try {
            request = controlRequest(row, controlChoices_);
        } catch (const ReplyError& e) {
            fault =
                RowFault{e.what(), field(e.field != nullptr ? e.field : "Arg3") + ": " + detailOf(e), false};
        }
        // What "StartControl" asks of the request, its form included, asked without setting
        // anything: a row the check takes is not refused by its control.
        if (!fault && deps_.controls) {
            std::string reason = deps_.controls->setRefusal(request);
            // The reasons of the controls' refusals may read on from a command's name.
            if (reason.starts_with(": ")) reason.erase(0, 2);
            if (!reason.empty())
                fault = RowFault{"Set Control " + rowText(row, "Component") + ": " + reason + ".",
                                 "is refused by its control: " + reason, false};
        }
    } else {
        json entries;
        try {
            const auto slot = workloadSlots_.find(rowText(row, "Component"));
            entries = workloadEntry(row, workloadChoices_, slot != workloadSlots_.end() ? slot->second : 0);
        } catch (const ReplyError& e) {
            // A refusal of one field names that field ("Arg4" for a start's level).
            const std::string place =
                e.field != nullptr ? field(e.field) : field("Arg2") + " and " + field("Arg3");
            fault = RowFault{e.what(), place + ": " + detailOf(e), false};
        } catch (const std::exception& e) {
            // What else the entry refuses is its core or card range.
            fault = RowFault{e.what(), field("Arg2") + " and " + field("Arg3") + ": " + detailOf(e), false};
        }
        if (!fault && command == "Start Workload" && deps_.workloads) {
            if (const std::string reason = deps_.workloads().startRefusal(entries, workloadCatalogue_);
                !reason.empty())
                fault = RowFault{"Start Workload " + rowText(row, "Component") + ": " + reason + ".",
                                 "is refused by its start: " + reason, false};
        }
    }
    verdicts.emplace(std::move(key), fault);
    return fault;
}

ScriptCmdHandler::WorkloadMenu& ScriptCmdHandler::workloadMenu(const std::string& component,
                                                               const std::string& test, const json& rowData) {
    auto key = std::make_pair(component, test);
    if (const auto it = workloadMenus_.find(key); it != workloadMenus_.end()) return it->second;
    WorkloadMenu menu;
    // A CPU row's range names the processors it loads, a memory row's their places in the package.
    std::vector<std::int64_t> loaded;
    for (std::size_t i = 0; i < firstPackage_.size(); ++i)
        loaded.push_back(component == "CPU" ? firstPackage_[i] : static_cast<std::int64_t>(i));
    std::sort(loaded.begin(), loaded.end());
    menu.ranges = rangeChoices(component, test, rowData, loaded);
    for (const json& entry : menu.ranges) menu.rangeNames.insert(entry.get<std::string>());
    return workloadMenus_.emplace(std::move(key), std::move(menu)).first->second;
}

const ScriptCmdHandler::WorkloadMenu::Levels& ScriptCmdHandler::workloadLevels(WorkloadMenu& menu,
                                                                               const std::string& component,
                                                                               const std::string& test,
                                                                               const json& rowData) {
    if (menu.levels) return *menu.levels;
    json levels = json::array();
    auto stepped = [&](std::int64_t min, std::int64_t max) {
        std::int64_t step = 0;
        if (const auto it = rowData.find("stepping"); it != rowData.end() && it->is_number_integer())
            step = it->get<std::int64_t>();
        if (min == max) return json::array({min});
        if (step <= 0) throw ReplyError(steppingMissing(component, test, "WorkloadTreeView"), "Arg4");
        json list = json::array();
        if ((max - min) / step >= static_cast<std::int64_t>(kMaxChoices))
            throw ReplyError(tooManyChoices(component, test, "WorkloadTreeView"), "Arg4");
        for (std::int64_t v = min; v <= max; v += step) list.push_back(v);
        return list;
    };
    auto integer = [&](const char* key) { return rowData.at(key).get<std::int64_t>(); };
    const bool hasMin = rowData.contains("min") && !rowData.at("min").is_null();
    if (rowData.contains("CoreCount")) {
        if (hasMin && rowData.contains("max")) {
            levels = stepped(integer("min"), integer("max"));
        } else if (rowData.contains("DropDownList")) {
            levels = rowData.at("DropDownList");
        }
    } else if (hasMin) {
        levels = stepped(integer("min"), integer("max"));
    }
    WorkloadMenu::Levels made;
    // The whole numbers the list offers, looked up as a level text names one.
    if (levels.is_array()) {
        for (const json& level : levels) {
            if (level.is_number_integer()) {
                made.wholes.insert(level.get<std::int64_t>());
            } else if (level.is_number()) {
                const double value = level.get<double>();
                if (value == std::trunc(value) && std::fabs(value) < 9.2e18)
                    made.wholes.insert(static_cast<std::int64_t>(value));
            }
        }
    }
    made.list = std::move(levels);
    return *(menu.levels = std::move(made));
}

json ScriptCmdHandler::workloadArgs(json row) {
    readMenuFields(row, row.at("Command").get_ref<const std::string&>());
    const std::string component = chooseField(row, "Component", workloadChoices_.at("ComponentList"));
    const json& componentDoc = choiceEntry(workloadChoices_, component, "Component");
    const std::string test = chooseField(row, "Arg1", componentDoc.at("ComponentList"));
    const json& rowData = choiceEntry(componentDoc, test, "Arg1").at("RowData");
    WorkloadMenu& menu = workloadMenu(component, test, rowData);

    json& first = row["Arg2"];
    if (first.get_ref<const std::string&>().empty()) {
        first = menu.ranges;
    } else if (!menu.rangeNames.contains(first.get_ref<const std::string&>())) {
        throw ChoiceMissing("Arg2");
    }
    json& last = row["Arg3"];
    if (last.get_ref<const std::string&>().empty()) {
        last = menu.ranges;
    } else if (!menu.rangeNames.contains(last.get_ref<const std::string&>())) {
        throw ChoiceMissing("Arg3");
    } else if (last == kAllCores) {
        row["Arg2"] = kAllCores;
    } else {
        row["Arg2"] = firstOfRange(component, test, rowData, menu.ranges);
    }

    if (row.at("Command") == "Start Workload") {
        const auto& levels = workloadLevels(menu, component, test, rowData);
        const std::string& level = row.at("Arg4").get_ref<const std::string&>();
        if (level.empty()) {
            row["Arg4"] = levels.list;
        } else {
            // A test whose row offers no level runs at the level given: any the run reads.
            const auto number = levelNumber(level);
            if (!number || (!levels.list.empty() && !levels.wholes.contains(*number)))
                throw ChoiceMissing("Arg4");
        }
    }
    return row;
}

json ScriptCmdHandler::controlArgs(json row) {
    readMenuFields(row, row.at("Command").get_ref<const std::string&>());
    const std::string component = chooseField(row, "Component", controlChoices_.at("ComponentList"));
    const json& componentDoc = choiceEntry(controlChoices_, component, "Component");
    const std::string group = chooseField(row, "Arg1", componentDoc.at("ComponentList"));
    const json& groupDoc = choiceEntry(componentDoc, group, "Arg1");
    const std::string control = chooseField(row, "Arg2", groupDoc.at("ComponentList"));
    const json& param = choiceEntry(groupDoc, control, "Arg2").at("param");
    if (row.at("Command") == "Set Control" && !row.at("Arg3").get_ref<const std::string&>().empty() &&
        !controlOffers(param, row.at("Arg3").get_ref<const std::string&>()))
        throw ChoiceMissing("Arg3");
    if (row.at("Command") == "Set Control" && row.at("Arg3").get_ref<const std::string&>().empty()) {
        const json action = param.value("Action", json());
        if (action == "DropDown") {
            row["Arg3"] = param.value("DropDownValue", json());
        } else if (action == "Slider") {
            const float min = param.at("Min").get<float>();
            const float max = param.at("Max").get<float>();
            const float step = param.contains("Stepsize") ? param.at("Stepsize").get<float>() : 0.0f;
            if (!(step > 0.0f))
                throw ReplyError(steppingMissing(component, group + "->" + control, "ControlTreeView"),
                                 "Arg3");
            json values = json::array();
            for (float v = min; v <= max;) {
                if (values.size() >= kMaxChoices)
                    throw ReplyError(tooManyChoices(component, group + "->" + control, "ControlTreeView"),
                                     "Arg3");
                values.push_back(v);
                // A step lost in the precision of large values would never end the list.
                const float next = v + step;
                if (!(next > v))
                    throw ReplyError(steppingMissing(component, group + "->" + control, "ControlTreeView"),
                                     "Arg3");
                v = next;
            }
            row["Arg3"] = std::move(values);
        }
    }
    return row;
}

json ScriptCmdHandler::delayArgs(json row) {
    static const json names = [] {
        json list = json::array();
        for (const auto& delay : scriptDelays()) list.push_back(delay.name);
        return list;
    }();
    chooseField(row, "Arg1", names);
    return row;
}

json ScriptCmdHandler::loopArgs(json row) {
    static const json counts = {1, 2, 3, 5, 10, 20, 50, 100};
    const std::string& count = row.at("Arg1").get_ref<const std::string&>();
    if (row.at("Command") == "Start Loop") {
        if (count.empty()) {
            row["Arg1"] = counts;
        } else if (!offersWhole(counts, count)) {
            throw ChoiceMissing("Arg1");
        }
    }
    return row;
}

json ScriptCmdHandler::logArgs(json row) {
    for (const char* field : {"Component", "Arg1", "Arg2", "Arg3", "Arg4"}) row[field] = "";
    return row;
}

// ---- editing ----

std::vector<json>& ScriptCmdHandler::editableRows() {
    // Under mutex_, the only place a run takes its share: one owner means no run holds it.
    if (rows_.use_count() > 1) rows_ = std::make_shared<std::vector<json>>(*rows_);
    return *rows_;
}

void ScriptCmdHandler::ScriptAddRow(const json& request, const CommMsg& client) {
    const json& row = request.at("Args");
    if (!row.is_object()) throw WrongFormat();
    // A row's fields are texts: a number or null would be saved and then refused by the load. Other
    // members are not kept, so they are not read, as a load does not read them.
    for (const char* field : kRowFields) {
        if (const auto it = row.find(field); it != row.end() && !it->is_string()) throw WrongFormat();
    }
    const std::string& command = row.at("Command").get_ref<const std::string&>();
    const auto& names = commandList();
    if (std::find(names.begin(), names.end(), command) == names.end()) throw ChoiceMissing("Command");
    {
        // The check a script file's rows pass too: what the add takes, a load takes.
        std::lock_guard lock(mutex_);
        RequestVerdicts verdicts;
        if (const auto fault = rowFault(row, verdicts)) {
            sendError(client, fault->reply);
            return;
        }
        // Members other than the six are not kept: a load would drop them, and the run would
        // read them (an "internalCall" member makes a row part of the undo pass).
        editableRows().push_back(sixFields(row));
    }
    sendSuccess(client, nullptr);
}

void ScriptCmdHandler::ScriptRemoveRows(const json& request, const CommMsg& client) {
    const json& args = request.at("Args");
    if (!args.is_array()) throw WrongFormat();
    std::vector<std::int64_t> indices;
    for (const json& index : args) {
        if (!index.is_number_integer()) throw WrongFormat();
        indices.push_back(index.get<std::int64_t>());
    }
    {
        std::lock_guard lock(mutex_);
        std::vector<json>& rows = editableRows();
        const auto size = static_cast<std::int64_t>(rows.size());
        for (std::size_t k = 0; k < indices.size(); ++k) {
            if (indices[k] < 0 || indices[k] >= size || (k > 0 && indices[k] <= indices[k - 1])) {
                sendError(client, kInvalidRowIndex);
                return;
            }
        }
        for (std::size_t k = 0; k < indices.size(); ++k)
            rows.erase(rows.begin() + (indices[k] - static_cast<std::int64_t>(k)));
    }
    sendSuccess(client, nullptr);
}

void ScriptCmdHandler::ScriptRowsDragAndDrop(const json& request, const CommMsg& client) {
    const json& args = request.at("Args");
    const json& previous = args.at("previousIndex");
    const json& current = args.at("currentIndex");
    if (!previous.is_number_integer() || !current.is_number_integer()) throw WrongFormat();
    json order = json::array();
    {
        std::lock_guard lock(mutex_);
        std::vector<json>& rows = editableRows();
        const auto size = static_cast<std::int64_t>(rows.size());
        const auto from = previous.get<std::int64_t>(), to = current.get<std::int64_t>();
        if (from < 0 || from >= size || to < 0 || to >= size) {
            sendError(client, kInvalidRowIndex);
            return;
        }
        std::swap(rows[static_cast<std::size_t>(from)], rows[static_cast<std::size_t>(to)]);
        for (const json& row : rows) order.push_back(row);
    }
    sendSuccess(client, &order);
}

// ---- files ----

void ScriptCmdHandler::LoadScript(const json& request, const CommMsg& client) {
    const std::string& requested = request.at("Args").get_ref<const std::string&>();
    constexpr const char* kNoMemory = "Not enough memory to read the script file.";
    std::string text;
    try {
        text = readScriptFile(scriptFilePath(requested, deps_.scriptFolder(), true));
    } catch (const ScriptFileTooLarge& e) {
        sendError(client, e.what());
        return;
    } catch (const std::bad_alloc&) {
        sendError(client, kNoMemory);
        return;
    } catch (const std::exception& e) {
        sendError(client, std::string("Could not find the specified file. ") + e.what());
        return;
    }
    // The whole file is checked before the held script is replaced.
    json document;
    try {
        document = parseJsonWithinDepth(text);
    } catch (const JsonTooDeep& e) {
        sendError(client, std::string("Could not parse the specified json file: ") + e.what());
        return;
    } catch (const std::bad_alloc&) {
        sendError(client, kNoMemory);
        return;
    } catch (const std::exception&) {
        sendError(client, "Could not parse the specified json file.");
        return;
    }
    std::string().swap(text);  // the parsed rows are held from here on, not their text as well
    // A script file is what "SaveScript" writes: an object whose "Data" is the list of rows.
    const auto refuse = [&](const std::string& why) {
        sendError(client, "The file holds no script: " + why + ".");
    };
    if (!document.is_object()) {
        refuse("it is not an object with a \"Data\" list of rows");
        return;
    }
    const auto data = document.find("Data");
    if (data == document.end()) {
        refuse("it has no \"Data\"");
        return;
    }
    if (!data->is_array()) {
        refuse("\"Data\" is not a list of rows");
        return;
    }
    // Every row passes the check of a row that "ScriptAddRow" makes, or the file is refused with
    // the first that does not, by its place and field.
    std::string refusal;
    {
        std::lock_guard lock(mutex_);
        RequestVerdicts verdicts;  // this load's alone
        for (std::size_t at = 0; at < data->size() && refusal.empty(); ++at) {
            if (auto fault = rowFault((*data)[at], verdicts)) {
                refusal = (fault->noRow ? "The file holds no script: "
                                        : "The file holds a row that cannot be added: ") +
                          ("\"Data\"[" + std::to_string(at) + "] ") + fault->detail + ".";
            }
        }
    }
    if (!refusal.empty()) {
        sendError(client, refusal);
        return;
    }
    std::vector<json> loaded;
    // The reply's data: the rows as they are held. A member beside the six is neither held nor
    // echoed: it may be as long as the file.
    std::string echo;
    loaded.reserve(data->size());
    for (std::size_t at = 0; at < data->size(); ++at) {
        json& element = (*data)[at];
        // The element becomes the row: its six fields, a missing one empty, and nothing else. A
        // long script is thus held without a second copy.
        for (auto it = element.begin(); it != element.end();) {
            if (std::find(std::begin(kRowFields), std::end(kRowFields), it.key()) == std::end(kRowFields)) {
                it = element.erase(it);
            } else {
                ++it;
            }
        }
        for (const char* field : kRowFields) element.emplace(field, "");
        echo += echo.empty() ? '[' : ',';
        appendCompactText(echo, element);
        loaded.push_back(std::move(element));
    }
    if (!echo.empty()) echo += ']';
    {
        std::lock_guard lock(mutex_);
        rows_ = std::make_shared<std::vector<json>>(std::move(loaded));
    }
    sendSuccessData(client, echo.empty() ? "null" : echo);
}

void ScriptCmdHandler::SaveScript(const json& request, const CommMsg& client) {
    const std::string& requested = request.at("Args").get_ref<const std::string&>();
    json document = {{"Data", json::array()}};
    {
        std::lock_guard lock(mutex_);
        for (const json& row : *rows_) document["Data"].push_back(row);
    }
    try {
        // A name the folder's list would not show, or that cannot be the file it names, is refused.
        const std::string name = std::filesystem::path(requested).filename().string();
        if (const std::string fault = savedFileNameFault(name, ".json"); !fault.empty() && !requested.empty())
            throw std::runtime_error("Not a script file name: " + fault + ": " + shownText(requested));
        writeScriptFile(scriptFilePath(requested, deps_.scriptFolder(), false), toCompactText(document));
    } catch (const std::exception& e) {
        sendError(client, e.what());
        return;
    }
    const json data = {"SaveWorkspace success"};
    sendSuccess(client, &data);
}

}  // namespace vorn
