#pragma once
// What the memory and graphics workloads share to run their worker programs: the ownership test
// for programs the system does not ship, the installed file of a program, and ending a list of
// workers.

#include <filesystem>
#include <string>
#include <vector>

#include "workloads/WorkerProcess.h"

namespace vorn {

// Whether a program that the system does not ship may run from `file`: the file and its folder
// belong to root or to the user this process runs as, and neither is writable by group or
// others. A file that does not exist passes, so that its start fails as a missing file.
bool trustedWorkerProgram(const std::filesystem::path& file);

// The file a program name of the installation (with ".exe") is installed as here.
std::filesystem::path installedProgram(const std::filesystem::path& folder, const std::string& program);

// Kills each worker in order (exit code 0), reaps it and closes its handle; empties the list.
void endWorkers(std::vector<WorkerProcess>& workers);

}  // namespace vorn
