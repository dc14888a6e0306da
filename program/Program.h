#pragma once
// The one owner of the program's objects, made by the program entry (runProgram) and by readerq.
// The objects of a run are made here in the order they depend on each other, and the destructor is
// the run's teardown, in the reverse order:
//
//   made by           object                                   ended by the teardown
//   constructor    1  the hardware access and the topology     last: the topology library and the
//                     library (HardwareRelease, a member)       hardware access are given back, so
//                                                               the last user stops the driver
//   constructor    2  the platform context (PlatformContext)   (the process's; holds nothing to end)
//                     with its reader and workload factories
//                     over the tables of Subsystems.h
//   dispatcher()   3  the monitoring engine (CommonController) 4th: workers stopped, run database gone
//   dispatcher()   4  the dispatcher (ServiceManager) and its  5th: the CPU utility library released
//                     command table, one handler per kind
//   dispatcher()   5  the script runner (ScriptCmdHandler)     1st: a running script ends and takes
//                     with the command table                    back what it started
//   dispatcher()   6  the controls: the configuration, the     3rd: a P-state run stops; with
//                     CPU controls agent (a member), S0ix and   "resetControlsOnClose" every CPU
//                     discrete-graphics controls                control is put back as found (the
//                                                               S0ix and discrete-graphics ones keep
//                                                               what was set)
//   commands       7  the workloads (CPU, MEM, GFX, DG), made  2nd: workers end, changes put back
//                     by the workload factory on first use
//
// The process-wide accessors are thin ways to these objects: ServiceManager::getInstance and
// CpuControlsAgent::getInstance answer the running program's. The workloads, the S0ix and
// discrete-graphics controls and the control configuration keep their process-wide slots; the
// teardown ends those that were made.

#include <atomic>
#include <memory>
#include <optional>

#include "hardware/HardwareRelease.h"

namespace vorn {

class CommonController;
class CpuControlsAgent;
class PlatformContext;
class ScriptCmdHandler;
class ServiceManager;

class Program {
  public:
    // With `Open`, the platform context starts over the hardware (the program entry and readerq);
    // `Closed` opens nothing (a tool or test of the command table).
    enum class Hardware { Open, Closed };

    // With `Open`, initialises the platform context, whose factories make the readers and
    // workloads of the program's tables (Subsystems.h). Throws what the initialisation throws.
    explicit Program(Hardware hardware = Hardware::Open);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The running program: the one the program entry made, else one without the hardware, made on
    // first use and kept to the process's end.
    static Program& current();

    PlatformContext& context() { return context_; }
    // The dispatcher, built on the first call with the engine before it and the controls after
    // it. A build that throws leaves no dispatcher; the next call tries again (controls that failed
    // to start are tried again too).
    ServiceManager& dispatcher();

    // The command table's handlers are made over these while the dispatcher is built.
    std::shared_ptr<CommonController> engine();
    std::shared_ptr<ScriptCmdHandler> scriptRunner();

    // The run is ending (its stop signal): a workload start still launching workers launches no
    // further one, whichever thread runs it, and no later start launches any; the teardown ends
    // what was launched. From any thread; returns at once.
    static void stopWorkloadLaunches();

  private:
    void startControls();
    void endControls();
    void endWorkloads();

    static std::atomic<Program*> running_;

    std::optional<HardwareRelease> hardware_;
    PlatformContext& context_;
    std::shared_ptr<CommonController> engine_;
    std::unique_ptr<ServiceManager> dispatcher_;
    std::shared_ptr<ScriptCmdHandler> script_;
    std::unique_ptr<CpuControlsAgent> cpuControls_;
    bool controlsStarted_ = false;
};

}  // namespace vorn
