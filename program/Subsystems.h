#pragma once
// The tables that name every subsystem of the program (command handlers, readers, workloads); the
// program's owner (program/Program.h) hands them to the dispatcher and the factories. Only the
// executables and their tests link them (target vorn_program); the subsystems depend on the
// application core (vorn_app) alone and never register themselves.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/AppSettings.h"
#include "app/CommandFactoryImpl.h"
#include "app/ReaderApiFactory.h"
#include "app/WorkloadApiFactory.h"

namespace vorn {

// Every command handler of this build, in CommandHandlerKind order.
std::span<const CommandHandlerEntry> commandHandlers();
// Every reader of this build, one row each, handed to the reader factory.
std::span<const ReaderRow> readers();
// Every workload of this build, one row each, handed to the workload factory.
std::span<const WorkloadRow> workloads();

}  // namespace vorn
