#include "program/Subsystems.h"

#include <array>
#include <mutex>

#include "app/GenericCmdHandler.h"
#include "app/PlatformContext.h"
#include "app/ReaderApiFactory.h"
#include "app/SolverCmdHandler.h"
#include "app/WorkloadApiFactory.h"
#include "controls/ControlCmdHandler.h"
#include "engine/CommonController.h"
#include "engine/EngineCmdHandler.h"
#include "engine/LogCmdHandler.h"
#include "engine/WorkspaceCmdHandler.h"
#include "program/Program.h"
#include "readers/cpu/CPUReader.h"
#include "readers/devices/BatteryReader.h"
#include "readers/devices/CStateReader.h"
#include "readers/devices/DGReader.h"
#include "readers/devices/DVPUReader.h"
#include "readers/devices/IVPUReader.h"
#include "readers/devices/NEVAReader.h"
#include "readers/devices/NVMeReader.h"
#include "readers/devices/PCHReader.h"
#include "readers/devices/PHIDGETReader.h"
#include "readers/devices/TopoReader.h"
#include "readers/devices/VNTReader.h"
#include "readers/memory/MEMReader.h"
#include "script/ScriptCmdHandler.h"
#include "workloads/CPUWorkload.h"
#include "workloads/GfxWorkload.h"
#include "workloads/MEMWorkload.h"
#include "workloads/StatusWatch.h"
#include "workloads/WorkloadCmdHandler.h"

namespace vorn {
namespace {

template <class Handler>
std::shared_ptr<ICommandHandler> make() {
    return std::make_shared<Handler>();
}

// The engine's handlers share the program's monitoring engine; the script handler is the program's
// script runner.
template <class Handler>
std::shared_ptr<ICommandHandler> makeOverEngine() {
    return std::make_shared<Handler>(Program::current().engine());
}

std::shared_ptr<ICommandHandler> makeScriptHandler() {
    return Program::current().scriptRunner();
}

// The command handlers, in CommandHandlerKind order. Each subsystem's handlers join here: the
// monitor, log, alert, graph and workspace handlers (engine/, over the monitoring controller they
// share), workloads (workloads/), controls (controls/), scripts (script/).
constexpr std::array kCommandHandlers = {
    CommandHandlerEntry{CommandHandlerKind::Monitor, &makeOverEngine<MonitorCmdHandler>},
    CommandHandlerEntry{CommandHandlerKind::Log, &makeOverEngine<LogCmdHandler>},
    CommandHandlerEntry{CommandHandlerKind::Alert, &makeOverEngine<AlertCmdHandler>},
    CommandHandlerEntry{CommandHandlerKind::Graph, &makeOverEngine<GraphCmdHandler>},
    CommandHandlerEntry{CommandHandlerKind::Workload, &make<WorkloadCmdHandler>},
    CommandHandlerEntry{CommandHandlerKind::Control, &make<ControlCmdHandler>},
    CommandHandlerEntry{CommandHandlerKind::Script, &makeScriptHandler},
    CommandHandlerEntry{CommandHandlerKind::Solver, &make<SolverCmdHandler>},
    CommandHandlerEntry{CommandHandlerKind::Workspace, &makeOverEngine<WorkspaceCmdHandler>},
    CommandHandlerEntry{CommandHandlerKind::Generic, &make<GenericCmdHandler>},
};

// A reader built from (name, settings, hardware access facade, the context's topology).
template <class Reader>
std::shared_ptr<api::IReaderApi> makeReader(const std::string& name, const AppSettings& settings,
                                            PlexaAccess* access, PlatformContext* context) {
    return std::make_shared<Reader>(name, settings, access,
                                    context != nullptr ? context->getTopology() : nullptr);
}

// The scheduling-feedback reader asks the context for the CPU reader when it starts.
std::shared_ptr<api::IReaderApi> createVntReader(const std::string& name, const AppSettings& settings,
                                                 PlexaAccess* access, PlatformContext* context) {
    auto cpuReader = [context]() -> std::shared_ptr<api::IReaderApi> {
        std::shared_ptr<api::IReaderApi> cpu;
        if (context == nullptr || context->getReader("CPU", cpu) != 0) return nullptr;
        return cpu;
    };
    return std::make_shared<api::VNTReader>(name, settings, access,
                                            context != nullptr ? context->getTopology() : nullptr, cpuReader);
}

// The memory reader answers the memory workload's delays from the process's memory workload.
std::shared_ptr<api::IReaderApi> createMemoryReader(const std::string& name, const AppSettings& settings,
                                                    PlexaAccess* access, PlatformContext* context) {
    Topology* topology = context != nullptr ? context->getTopology() : nullptr;
    api::MEMReader::Sources sources;
    sources.workloadStatus = [settings, access, topology] {
        const auto workload = api::MEMWorkload::getInstance(settings, access, topology);
        return workload ? workload->GetStatus() : nlohmann::json();
    };
    auto reader = std::make_shared<api::MEMReader>(name, settings, access, topology, steadyClockUs(),
                                                   std::move(sources));
    // A start or stop of the memory workload changes the buffer leaves at once.
    watchWorkloadStatus("MEM", reader->pollRequester());
    return reader;
}

// The NEVA client keeps neither its name nor the hardware: it talks to a local service.
std::shared_ptr<api::IReaderApi> createNevaReader(const std::string&, const AppSettings&, PlexaAccess*,
                                                  PlatformContext*) {
    return std::make_shared<api::NEVAReader>();
}

std::shared_ptr<api::IWorkloadApi> cpuWorkload(const AppSettings& settings, PlexaAccess* access,
                                               PlatformContext* context) {
    Topology* topology = context != nullptr ? context->getTopology() : nullptr;
    if (topology == nullptr) return nullptr;  // not available without a topology
    return CPUWorkload::getInstance(settings, access, topology);
}

std::shared_ptr<api::IWorkloadApi> memWorkload(const AppSettings& settings, PlexaAccess* access,
                                               PlatformContext* context) {
    return api::MEMWorkload::getInstance(settings, access,
                                         context != nullptr ? context->getTopology() : nullptr);
}

template <class Workload>
std::shared_ptr<api::IWorkloadApi> graphicsWorkload(const AppSettings& settings, PlexaAccess* access,
                                                    PlatformContext* context) {
    return Workload::getInstance(settings, access, context != nullptr ? context->getTopology() : nullptr);
}

// One handler per kind, in kind order, as the command table creates them.
constexpr bool handlersInKindOrder() {
    for (std::size_t i = 1; i < kCommandHandlers.size(); ++i) {
        if (kCommandHandlers[i - 1].kind >= kCommandHandlers[i].kind) return false;
    }
    return true;
}
static_assert(handlersInKindOrder(), "a command handler kind may appear only once, in kind order");

// The workloads (workloads/): each its name and its singleton accessor.
const std::array<WorkloadRow, 4>& workloadTable() {
    static const std::array<WorkloadRow, 4> table = {{
        {"CPU", &cpuWorkload},
        {"MEM", &memWorkload},
        {"GFX", &graphicsWorkload<api::GfxWorkload>},
        {"DG", &graphicsWorkload<api::DGWorkload>},
    }};
    return table;
}

// The CPU reader answers the workloads' levels from the program's workloads.
std::shared_ptr<api::IReaderApi> makeCpuReader(const std::string& name, const AppSettings& settings,
                                               PlexaAccess* access, PlatformContext* context) {
    auto reader = std::static_pointer_cast<api::CPUReader>(createCpuReader(name, settings, access, context));
    reader->setWorkloadStatus([settings, access, context](const std::string& kind) -> nlohmann::json {
        WorkloadApiFactory workloads(workloadTable(), access, context, settings);
        std::shared_ptr<api::IWorkloadApi> workload;
        if (workloads.getWorkload(kind, workload) != WorkloadApiFactory::kSuccess || !workload)
            return nullptr;
        return workload->GetStatus();
    });
    // A start or stop of either kind changes the workload leaves at once.
    for (const char* kind : {"CPU", "GFX"}) watchWorkloadStatus(kind, reader->pollRequester());
    return reader;
}

// The readers (readers/): each the name given to it, the name it is asked for, whether it needs
// the Level Zero loader and how it is made, in the order in which names are tested.
const std::array<ReaderRow, 13>& readerTable() {
    static const std::array<ReaderRow, 13> table = {{
        // clang-format off
        {"CPU", "CPU", false, &makeCpuReader},
        {"Topology", "Topology", false, &makeReader<api::TopoReader>},
        {"PCH", "PCH", false, &makeReader<api::PCHReader>},
        {"CState", "CState", false, &makeReader<api::CStateReader>},
        {"KORU", "KORU", false, &createNevaReader},
        {"DG", "DG", true, &makeReader<api::DGReader>},
        {"NVMe", "NVMe", false, &makeReader<api::NVMeReader>},
        {"dVPU", "dVPU", false, &makeReader<api::DVPUReader>},
        {"MEM", "Memory", false, &createMemoryReader},
        {"VNT", "VNT", false, &createVntReader},
        {"Battery", "Battery", false, &makeReader<api::BatteryReader>},
        {"PHIDGET", "PHIDGET", false, &makeReader<api::PHIDGETReader>},
        {"IVPU", "iVPU", false, &makeReader<api::IVPUReader>},
        // clang-format on
    }};
    return table;
}

}  // namespace

std::span<const CommandHandlerEntry> commandHandlers() {
    return kCommandHandlers;
}

std::span<const ReaderRow> readers() {
    return readerTable();
}

std::span<const WorkloadRow> workloads() {
    return workloadTable();
}

}  // namespace vorn
