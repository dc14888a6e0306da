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
    return std::make_shared<api::MEMReader>(name, settings, access, topology, steadyClockUs(),
                                            std::move(sources));
}

// The NEVA client keeps neither its name nor the hardware: it talks to a local service.
std::shared_ptr<api::IReaderApi> createNevaReader(const std::string&, const AppSettings&, PlexaAccess*,
                                                  PlatformContext*) {
    return std::make_shared<api::NEVAReader>();
}

// The readers (readers/, each under its name in ReaderKinds).
constexpr std::array kReaders = {
    // clang-format off
    ReaderEntry{"Topology", &makeReader<api::TopoReader>},
    ReaderEntry{"PCH", &makeReader<api::PCHReader>},
    ReaderEntry{"CState", &makeReader<api::CStateReader>},
    ReaderEntry{"DG", &makeReader<api::DGReader>},
    ReaderEntry{"CPU", &createCpuReader},
    ReaderEntry{"Memory", &createMemoryReader},
    ReaderEntry{"VNT", &createVntReader},
    ReaderEntry{"iVPU", &makeReader<api::IVPUReader>},
    ReaderEntry{"dVPU", &makeReader<api::DVPUReader>},
    ReaderEntry{"NVMe", &makeReader<api::NVMeReader>},
    ReaderEntry{"Battery", &makeReader<api::BatteryReader>},
    ReaderEntry{"KORU", &createNevaReader},
    ReaderEntry{"PHIDGET", &makeReader<api::PHIDGETReader>},
    // clang-format on
};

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

// The workloads (workloads/, each under its name in WorkloadNames).
constexpr std::array kWorkloads = {
    WorkloadEntry{"CPU", &cpuWorkload},
    WorkloadEntry{"MEM", &memWorkload},
    WorkloadEntry{"GFX", &graphicsWorkload<api::GfxWorkload>},
    WorkloadEntry{"DG", &graphicsWorkload<api::DGWorkload>},
};

// One handler per kind, in kind order, as the command table creates them.
constexpr bool handlersInKindOrder() {
    for (std::size_t i = 1; i < kCommandHandlers.size(); ++i) {
        if (kCommandHandlers[i - 1].kind >= kCommandHandlers[i].kind) return false;
    }
    return true;
}
static_assert(handlersInKindOrder(), "a command handler kind may appear only once, in kind order");

constexpr bool readersKnownAndUnique() {
    for (std::size_t i = 0; i < kReaders.size(); ++i) {
        bool known = false;
        for (const auto& kind : ReaderKinds) known = known || kind.requestName == kReaders[i].requestName;
        if (!known) return false;
        for (std::size_t j = i + 1; j < kReaders.size(); ++j) {
            if (kReaders[i].requestName == kReaders[j].requestName) return false;
        }
    }
    return true;
}
static_assert(readersKnownAndUnique(), "a reader must be one of ReaderKinds and appear only once");

constexpr bool workloadsKnownAndUnique() {
    for (std::size_t i = 0; i < kWorkloads.size(); ++i) {
        bool known = false;
        for (const auto name : WorkloadNames) known = known || name == kWorkloads[i].name;
        if (!known) return false;
        for (std::size_t j = i + 1; j < kWorkloads.size(); ++j) {
            if (kWorkloads[i].name == kWorkloads[j].name) return false;
        }
    }
    return true;
}
static_assert(workloadsKnownAndUnique(), "a workload must be one of WorkloadNames and appear only once");

}  // namespace

std::span<const CommandHandlerEntry> commandHandlers() {
    return kCommandHandlers;
}

std::span<const ReaderEntry> readers() {
    return kReaders;
}

std::span<const WorkloadEntry> workloads() {
    return kWorkloads;
}

void registerReadersAndWorkloads() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const auto& reader : kReaders)
            ReaderApiFactory::registerReader(reader.requestName, reader.create);
        for (const auto& workload : kWorkloads)
            WorkloadApiFactory::registerWorkload(workload.name, workload.instance);
    });
}

}  // namespace vorn
