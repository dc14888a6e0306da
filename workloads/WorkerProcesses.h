#pragma once
// What the memory and graphics workloads share to run their worker programs: starting one worker
// tied to this process, the ownership test for programs the system does not ship, and ending a
// list of workers.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vorn {

struct WorkerStartup {
    bool hidden = false;        // the worker's window starts hidden
    bool noStandardIo = false;  // the worker gets no standard input, output or error
};

// Starts `application` with `commandLine` (its words are the program's argument vector, usually
// the program name first), tied to this process so that no worker outlives it. False with `error` set to the
// system error number when it cannot start; `process` is the handle (null for a start that tests only
// record).
bool startWorker(const std::string& application, const std::string& commandLine, WorkerStartup startup,
                 void*& process, std::uint32_t& error);

// Whether a program that the system does not ship may run from `file`: the file and its folder
// belong to root or to the user this process runs as, and neither is writable by group or
// others. A file that does not exist passes, so that its start fails as a missing file.
bool trustedWorkerProgram(const std::filesystem::path& file);

// The file a program name of the installation (with ".exe") is installed as here.
std::filesystem::path installedProgram(const std::filesystem::path& folder, const std::string& program);

// Terminates each worker in order (exit code 0), reaps it and closes its handle; empties the list.
void endWorkers(std::vector<void*>& processes);

}  // namespace vorn
