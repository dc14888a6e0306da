/*
 * Defines the protocol's command names and assigns each one to a handler kind, all as compile-time
 * constants. A name is written once as a constant and used again in its CommandTable row; the
 * factory reads the rows to enter a handler's names, and findCommandTableEntry searches them
 * directly. A new command needs a constant, a row and a larger array size: more rows than the size
 * do not compile, and missing ones would become entries with an empty name.
 */
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace vorn {

// The ten command handlers, in the order in which the command table creates them.
enum class CommandHandlerKind : std::size_t {
    // Values start at 0 and rise by one without a gap, because the factory uses them as indexes
    // into its handlers_ array.
    Monitor,
    Log,
    Alert,
    Graph,
    Workload,
    Control,
    Script,
    Solver,
    Workspace,
    // Has the value 9, the last valid index of an array of kCommandHandlerKinds elements.
    Generic,
};
inline constexpr std::size_t kCommandHandlerKinds = 10;

// The name of every command of the protocol (case-sensitive), written once: the command table and
// the handlers' operations name them through these.
namespace command {
// clang-format off
inline constexpr std::string_view GetCommonData = "GetCommonData";
// The constants stand in the same order as the table's rows, so a name's group can be read off in
// either place. The handler itself is set only by the row.
inline constexpr std::string_view GetMonitorData = "GetMonitorData";
inline constexpr std::string_view AddToMonitorList = "AddToMonitorList";
inline constexpr std::string_view RemoveFromMonitorList = "RemoveFromMonitorList";
inline constexpr std::string_view StartMonitor = "StartMonitor";
inline constexpr std::string_view StopMonitor = "StopMonitor";
inline constexpr std::string_view MonitorView = "MonitorView";
inline constexpr std::string_view OtherView = "OtherView";
inline constexpr std::string_view AddParamToLog = "AddParamToLog";
inline constexpr std::string_view RemoveParamFromLog = "RemoveParamFromLog";
inline constexpr std::string_view StartLogging = "StartLogging";
inline constexpr std::string_view StopLogging = "StopLogging";
inline constexpr std::string_view GetLogHeaderServer = "GetLogHeaderServer";
// The first name of the Alert group; its row gives it to that handler, not to Log as its place
// after the logging names might suggest.
inline constexpr std::string_view GetParamType = "GetParamType";
inline constexpr std::string_view StartAlert = "StartAlert";
inline constexpr std::string_view StopAlert = "StopAlert";
inline constexpr std::string_view AddToAlertList = "AddToAlertList";
inline constexpr std::string_view RemoveFromAlertList = "RemoveFromAlertList";
inline constexpr std::string_view UpdateAlertList = "UpdateAlertList";
inline constexpr std::string_view GetAlertFileName = "GetAlertFileName";
inline constexpr std::string_view LoadAlertsData = "LoadAlertsData";
// The graph's number is part of the command name, so the two graphs have separate constants and
// rows, and a third would need its own set.
inline constexpr std::string_view AddParamToGraph1 = "AddParamToGraph1";
inline constexpr std::string_view AddParamToGraph2 = "AddParamToGraph2";
inline constexpr std::string_view RemoveParamFromGraph1 = "RemoveParamFromGraph1";
inline constexpr std::string_view RemoveParamFromGraph2 = "RemoveParamFromGraph2";
inline constexpr std::string_view StartGraph1 = "StartGraph1";
inline constexpr std::string_view StartGraph2 = "StartGraph2";
inline constexpr std::string_view StopGraph1 = "StopGraph1";
// Its row sets hasOperation to false, unlike that of StopGraph1: the name is known and leads to
// the Graph handler, which has no operation for it.
inline constexpr std::string_view StopGraph2 = "StopGraph2";
inline constexpr std::string_view GetGraphPoints = "GetGraphPoints";
inline constexpr std::string_view LoadGraph2File = "LoadGraph2File";
inline constexpr std::string_view GetGraph2Details = "GetGraph2Details";
inline constexpr std::string_view GetWorkLoadData = "GetWorkLoadData";
inline constexpr std::string_view StartWorkload = "StartWorkload";
inline constexpr std::string_view StopWorkload = "StopWorkload";
inline constexpr std::string_view StartControl = "StartControl";
inline constexpr std::string_view ResetAllControl = "ResetAllControl";
inline constexpr std::string_view GetControlData = "GetControlData";
// Differs by one letter from LoadScript further down. This one is marked as having no operation,
// while LoadScript has one, so mixing up the two constants compiles but changes what happens.
inline constexpr std::string_view LoadScripts = "LoadScripts";
inline constexpr std::string_view ExecuteScripts = "ExecuteScripts";
inline constexpr std::string_view GetScriptData = "GetScriptData";
inline constexpr std::string_view ScriptCommandSelected = "ScriptCommandSelected";
inline constexpr std::string_view ScriptComponentSelected = "ScriptComponentSelected";
// As with the graphs, the argument's number belongs to the name; the four selections are four
// commands.
inline constexpr std::string_view ScriptArg1Selected = "ScriptArg1Selected";
inline constexpr std::string_view ScriptArg2Selected = "ScriptArg2Selected";
inline constexpr std::string_view ScriptArg3Selected = "ScriptArg3Selected";
inline constexpr std::string_view ScriptArg4Selected = "ScriptArg4Selected";
inline constexpr std::string_view ScriptAddRow = "ScriptAddRow";
inline constexpr std::string_view ScriptRemoveRows = "ScriptRemoveRows";
inline constexpr std::string_view SaveScript = "SaveScript";
inline constexpr std::string_view ScriptRowsDragAndDrop = "ScriptRowsDragAndDrop";
inline constexpr std::string_view LoadScript = "LoadScript";
inline constexpr std::string_view StopScripts = "StopScripts";
inline constexpr std::string_view GetSolverData = "GetSolverData";
inline constexpr std::string_view StartSolver = "StartSolver";
inline constexpr std::string_view StopSolver = "StopSolver";
inline constexpr std::string_view SaveWorkspace = "SaveWorkspace";
inline constexpr std::string_view LoadWorkspace = "LoadWorkspace";
// From here to the end the names belong to the Generic handler, the largest group with 20 of the
// 78 rows.
inline constexpr std::string_view IsVornTargetService = "IsVornTargetService";
inline constexpr std::string_view IsKeshHostService = "IsKeshHostService";
inline constexpr std::string_view GetToolInfo = "GetToolInfo";
inline constexpr std::string_view GetComponentList = "GetComponentList";
inline constexpr std::string_view GetFavConnList = "GetFavConnList";
inline constexpr std::string_view ChangeConnection = "ChangeConnection";
inline constexpr std::string_view ValidateGUID = "ValidateGUID";
inline constexpr std::string_view SetAppEventProperties = "SetAppEventProperties";
inline constexpr std::string_view TelemetrySettings = "TelemetrySettings";
inline constexpr std::string_view GetTargetInfo = "GetTargetInfo";
inline constexpr std::string_view GetKeshFeatures = "GetKeshFeatures";
// Starts with a small g, unlike the other names. Lookups are exact, so "GetKeshFeaturesStatus"
// finds nothing, and changing the case here would change the protocol.
inline constexpr std::string_view getKeshFeaturesStatus = "getKeshFeaturesStatus";
inline constexpr std::string_view GetSettings = "GetSettings";
inline constexpr std::string_view SetSettings = "SetSettings";
inline constexpr std::string_view LoadCustomViewData = "LoadCustomViewData";
inline constexpr std::string_view GetComponentData = "GetComponentData";
// Served by Generic although the name resembles those of the Control group.
inline constexpr std::string_view GetUpdatedControlData = "GetUpdatedControlData";
inline constexpr std::string_view GetSupportedOfflineAnalysisList = "GetSupportedOfflineAnalysisList";
// Also a Generic command, not one of the Graph handler's.
inline constexpr std::string_view GetGraphData = "GetGraphData";
inline constexpr std::string_view GetFilesInDir = "GetFilesInDir";
// clang-format on
}  // namespace command

// One command of the JSON protocol: its name (case-sensitive), the handler that serves it, and
// whether that handler has an operation for it. A name without operation reaches its handler,
// which answers nothing.
struct CommandTableEntry {
    // A view of a string literal, which lives as long as the program, so an entry owns no text.
    // The factory makes its own std::string copy for the key of its map.
    std::string_view name;
    // Several rows share a kind; the factory enters the same handler object under each of their
    // names.
    CommandHandlerKind handler;
    // Defaults to true so that a row mentions it only when there is no operation, as for
    // StopGraph2 and LoadScripts. The factory's addHandler does not look at it and enters those
    // names as well.
    bool hasOperation = true;
};

// Every command name of the protocol, grouped by handler in creation order.
inline constexpr std::array<CommandTableEntry, 78> CommandTable = {{
    {command::GetCommonData, CommandHandlerKind::Monitor},
    {command::GetMonitorData, CommandHandlerKind::Monitor},
    {command::AddToMonitorList, CommandHandlerKind::Monitor},
    {command::RemoveFromMonitorList, CommandHandlerKind::Monitor},
    {command::StartMonitor, CommandHandlerKind::Monitor},
    {command::StopMonitor, CommandHandlerKind::Monitor},
    {command::MonitorView, CommandHandlerKind::Monitor},
    {command::OtherView, CommandHandlerKind::Monitor},

    {command::AddParamToLog, CommandHandlerKind::Log},
    {command::RemoveParamFromLog, CommandHandlerKind::Log},
    {command::StartLogging, CommandHandlerKind::Log},
    {command::StopLogging, CommandHandlerKind::Log},
    {command::GetLogHeaderServer, CommandHandlerKind::Log},

    {command::GetParamType, CommandHandlerKind::Alert},
    {command::StartAlert, CommandHandlerKind::Alert},
    {command::StopAlert, CommandHandlerKind::Alert},
    {command::AddToAlertList, CommandHandlerKind::Alert},
    {command::RemoveFromAlertList, CommandHandlerKind::Alert},
    {command::UpdateAlertList, CommandHandlerKind::Alert},
    {command::GetAlertFileName, CommandHandlerKind::Alert},
    {command::LoadAlertsData, CommandHandlerKind::Alert},

    {command::AddParamToGraph1, CommandHandlerKind::Graph},
    {command::AddParamToGraph2, CommandHandlerKind::Graph},
    {command::RemoveParamFromGraph1, CommandHandlerKind::Graph},
    {command::RemoveParamFromGraph2, CommandHandlerKind::Graph},
    {command::StartGraph1, CommandHandlerKind::Graph},
    {command::StartGraph2, CommandHandlerKind::Graph},
    {command::StopGraph1, CommandHandlerKind::Graph},
    {command::StopGraph2, CommandHandlerKind::Graph, false},
    {command::GetGraphPoints, CommandHandlerKind::Graph},
    {command::LoadGraph2File, CommandHandlerKind::Graph},
    {command::GetGraph2Details, CommandHandlerKind::Graph},

    {command::GetWorkLoadData, CommandHandlerKind::Workload},
    {command::StartWorkload, CommandHandlerKind::Workload},
    {command::StopWorkload, CommandHandlerKind::Workload},

    {command::StartControl, CommandHandlerKind::Control},
    {command::ResetAllControl, CommandHandlerKind::Control},
    {command::GetControlData, CommandHandlerKind::Control},

    {command::LoadScripts, CommandHandlerKind::Script, false},
    {command::ExecuteScripts, CommandHandlerKind::Script},
    {command::GetScriptData, CommandHandlerKind::Script},
    {command::ScriptCommandSelected, CommandHandlerKind::Script},
    {command::ScriptComponentSelected, CommandHandlerKind::Script},
    {command::ScriptArg1Selected, CommandHandlerKind::Script},
    {command::ScriptArg2Selected, CommandHandlerKind::Script},
    {command::ScriptArg3Selected, CommandHandlerKind::Script},
    {command::ScriptArg4Selected, CommandHandlerKind::Script},
    {command::ScriptAddRow, CommandHandlerKind::Script},
    {command::ScriptRemoveRows, CommandHandlerKind::Script},
    {command::SaveScript, CommandHandlerKind::Script},
    {command::ScriptRowsDragAndDrop, CommandHandlerKind::Script},
    {command::LoadScript, CommandHandlerKind::Script},
    {command::StopScripts, CommandHandlerKind::Script},

    {command::GetSolverData, CommandHandlerKind::Solver},
    {command::StartSolver, CommandHandlerKind::Solver},
    {command::StopSolver, CommandHandlerKind::Solver},

    {command::SaveWorkspace, CommandHandlerKind::Workspace},
    {command::LoadWorkspace, CommandHandlerKind::Workspace},

    {command::IsVornTargetService, CommandHandlerKind::Generic},
    {command::IsKeshHostService, CommandHandlerKind::Generic},
    {command::GetToolInfo, CommandHandlerKind::Generic},
    {command::GetComponentList, CommandHandlerKind::Generic},
    {command::GetFavConnList, CommandHandlerKind::Generic},
    {command::ChangeConnection, CommandHandlerKind::Generic},
    {command::ValidateGUID, CommandHandlerKind::Generic},
    {command::SetAppEventProperties, CommandHandlerKind::Generic},
    {command::TelemetrySettings, CommandHandlerKind::Generic},
    {command::GetTargetInfo, CommandHandlerKind::Generic},
    {command::GetKeshFeatures, CommandHandlerKind::Generic},
    {command::getKeshFeaturesStatus, CommandHandlerKind::Generic},
    {command::GetSettings, CommandHandlerKind::Generic},
    {command::SetSettings, CommandHandlerKind::Generic},
    {command::LoadCustomViewData, CommandHandlerKind::Generic},
    {command::GetComponentData, CommandHandlerKind::Generic},
    {command::GetUpdatedControlData, CommandHandlerKind::Generic},
    {command::GetSupportedOfflineAnalysisList, CommandHandlerKind::Generic},
    {command::GetGraphData, CommandHandlerKind::Generic},
    {command::GetFilesInDir, CommandHandlerKind::Generic},
}};

// Compares each pair of rows once by starting j after i: 78 rows give 78 x 77 / 2 = 3003
// comparisons, all done by the compiler for the assertion below.
constexpr bool commandNamesAreUnique() {
    for (std::size_t i = 0; i < CommandTable.size(); ++i) {
        for (std::size_t j = i + 1; j < CommandTable.size(); ++j) {
            // The comparison is case-sensitive, as the lookups are, so two names that differ only
            // in case count as different.
            if (CommandTable[i].name == CommandTable[j].name) return false;
        }
    }
    return true;
}
// Without this, a repeated name would go unnoticed at run time: the factory's emplace keeps the
// handler entered first, and findCommandTableEntry returns the first row.
static_assert(commandNamesAreUnique(), "a command name may appear only once");

// The entry of a command name (exact, case-sensitive), or null when the protocol has no such name.
constexpr const CommandTableEntry* findCommandTableEntry(std::string_view name) {
    // The loop variable has to stay a reference: the address returned is that of the table's own
    // element, which is valid for the whole run, whereas a copy's would dangle.
    for (const auto& entry : CommandTable) {
        if (entry.name == name) return &entry;
    }
    // Reached for "getsettings", whose case differs from GetSettings, and for an empty name.
    // Callers must check for null before they use the entry.
    return nullptr;
}

}  // namespace vorn
