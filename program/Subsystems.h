#pragma once
// The composition root: the one place that names every subsystem of the program (command
// handlers, readers, workloads). Only the executables and their tests link it (target
// vorn_program); the subsystems themselves depend on the application core (vorn_app) alone and
// never register themselves.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/AppSettings.h"
#include "app/CommandFactoryImpl.h"
#include "app/IReaderApi.h"
#include "app/IWorkloadApi.h"

namespace vorn {

class PlexaAccess;
class PlatformContext;

// One reader of this build: the name it is asked for by (one of ReaderKinds) and its constructor.
struct ReaderEntry {
    std::string_view requestName;
    std::shared_ptr<api::IReaderApi> (*create)(const std::string& name, const AppSettings& settings,
                                               PlexaAccess* access, PlatformContext* context);
};

// One workload of this build: its name (one of WorkloadNames) and its singleton accessor.
struct WorkloadEntry {
    std::string_view name;
    std::shared_ptr<api::IWorkloadApi> (*instance)(const AppSettings& settings, PlexaAccess* access,
                                                   PlatformContext* context);
};

// Every command handler of this build, in CommandHandlerKind order.
std::span<const CommandHandlerEntry> commandHandlers();
// Every reader and every workload of this build.
std::span<const ReaderEntry> readers();
std::span<const WorkloadEntry> workloads();

// Enters every reader and workload of this build in the factories' registries. The first call
// does it; later calls do nothing. The program entry and the process's dispatcher call it.
void registerReadersAndWorkloads();

}  // namespace vorn
