#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace vorn {

// The ten command handlers, in the order in which the command table creates them.
enum class CommandHandlerKind : std::size_t {
    Monitor,
    Log,
    Alert,
    Graph,
    Workload,
    Control,
    Script,
    Solver,
    Workspace,
    Generic,
};
inline constexpr std::size_t kCommandHandlerKinds = 10;

// One command of the JSON protocol: its name (case-sensitive), the handler that serves it, and
// whether that handler has an operation for it. A name without operation reaches its handler,
// which answers nothing.
struct CommandTableEntry {
    std::string_view name;
    CommandHandlerKind handler;
    bool hasOperation = true;
};

// Every command name of the protocol, grouped by handler in creation order.
inline constexpr std::array<CommandTableEntry, 78> CommandTable = {{
    {"GetCommonData", CommandHandlerKind::Monitor},
    {"GetMonitorData", CommandHandlerKind::Monitor},
    {"AddToMonitorList", CommandHandlerKind::Monitor},
    {"RemoveFromMonitorList", CommandHandlerKind::Monitor},
    {"StartMonitor", CommandHandlerKind::Monitor},
    {"StopMonitor", CommandHandlerKind::Monitor},
    {"MonitorView", CommandHandlerKind::Monitor},
    {"OtherView", CommandHandlerKind::Monitor},

    {"AddParamToLog", CommandHandlerKind::Log},
    {"RemoveParamFromLog", CommandHandlerKind::Log},
    {"StartLogging", CommandHandlerKind::Log},
    {"StopLogging", CommandHandlerKind::Log},
    {"GetLogHeaderServer", CommandHandlerKind::Log},

    {"GetParamType", CommandHandlerKind::Alert},
    {"StartAlert", CommandHandlerKind::Alert},
    {"StopAlert", CommandHandlerKind::Alert},
    {"AddToAlertList", CommandHandlerKind::Alert},
    {"RemoveFromAlertList", CommandHandlerKind::Alert},
    {"UpdateAlertList", CommandHandlerKind::Alert},
    {"GetAlertFileName", CommandHandlerKind::Alert},
    {"LoadAlertsData", CommandHandlerKind::Alert},

    {"AddParamToGraph1", CommandHandlerKind::Graph},
    {"AddParamToGraph2", CommandHandlerKind::Graph},
    {"RemoveParamFromGraph1", CommandHandlerKind::Graph},
    {"RemoveParamFromGraph2", CommandHandlerKind::Graph},
    {"StartGraph1", CommandHandlerKind::Graph},
    {"StartGraph2", CommandHandlerKind::Graph},
    {"StopGraph1", CommandHandlerKind::Graph},
    {"StopGraph2", CommandHandlerKind::Graph, false},
    {"GetGraphPoints", CommandHandlerKind::Graph},
    {"LoadGraph2File", CommandHandlerKind::Graph},
    {"GetGraph2Details", CommandHandlerKind::Graph},

    {"GetWorkLoadData", CommandHandlerKind::Workload},
    {"StartWorkload", CommandHandlerKind::Workload},
    {"StopWorkload", CommandHandlerKind::Workload},

    {"StartControl", CommandHandlerKind::Control},
    {"ResetAllControl", CommandHandlerKind::Control},
    {"GetControlData", CommandHandlerKind::Control},

    {"LoadScripts", CommandHandlerKind::Script, false},
    {"ExecuteScripts", CommandHandlerKind::Script},
    {"GetScriptData", CommandHandlerKind::Script},
    {"ScriptCommandSelected", CommandHandlerKind::Script},
    {"ScriptComponentSelected", CommandHandlerKind::Script},
    {"ScriptArg1Selected", CommandHandlerKind::Script},
    {"ScriptArg2Selected", CommandHandlerKind::Script},
    {"ScriptArg3Selected", CommandHandlerKind::Script},
    {"ScriptArg4Selected", CommandHandlerKind::Script},
    {"ScriptAddRow", CommandHandlerKind::Script},
    {"ScriptRemoveRows", CommandHandlerKind::Script},
    {"SaveScript", CommandHandlerKind::Script},
    {"ScriptRowsDragAndDrop", CommandHandlerKind::Script},
    {"LoadScript", CommandHandlerKind::Script},
    {"StopScripts", CommandHandlerKind::Script},

    {"GetSolverData", CommandHandlerKind::Solver},
    {"StartSolver", CommandHandlerKind::Solver},
    {"StopSolver", CommandHandlerKind::Solver},

    {"SaveWorkspace", CommandHandlerKind::Workspace},
    {"LoadWorkspace", CommandHandlerKind::Workspace},

    {"IsVornTargetService", CommandHandlerKind::Generic},
    {"IsKeshHostService", CommandHandlerKind::Generic},
    {"GetToolInfo", CommandHandlerKind::Generic},
    {"GetComponentList", CommandHandlerKind::Generic},
    {"GetFavConnList", CommandHandlerKind::Generic},
    {"ChangeConnection", CommandHandlerKind::Generic},
    {"ValidateGUID", CommandHandlerKind::Generic},
    {"SetAppEventProperties", CommandHandlerKind::Generic},
    {"TelemetrySettings", CommandHandlerKind::Generic},
    {"GetTargetInfo", CommandHandlerKind::Generic},
    {"GetKeshFeatures", CommandHandlerKind::Generic},
    {"getKeshFeaturesStatus", CommandHandlerKind::Generic},
    {"GetSettings", CommandHandlerKind::Generic},
    {"SetSettings", CommandHandlerKind::Generic},
    {"LoadCustomViewData", CommandHandlerKind::Generic},
    {"GetComponentData", CommandHandlerKind::Generic},
    {"GetUpdatedControlData", CommandHandlerKind::Generic},
    {"GetSupportedOfflineAnalysisList", CommandHandlerKind::Generic},
    {"GetGraphData", CommandHandlerKind::Generic},
    {"GetFilesInDir", CommandHandlerKind::Generic},
}};

constexpr bool commandNamesAreUnique() {
    for (std::size_t i = 0; i < CommandTable.size(); ++i) {
        for (std::size_t j = i + 1; j < CommandTable.size(); ++j) {
            if (CommandTable[i].name == CommandTable[j].name) return false;
        }
    }
    return true;
}
static_assert(commandNamesAreUnique(), "a command name may appear only once");

// The entry of a command name (exact, case-sensitive), or null when the protocol has no such name.
constexpr const CommandTableEntry* findCommandTableEntry(std::string_view name) {
    for (const auto& entry : CommandTable) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

}  // namespace vorn
