#pragma once
// One worker program started by a workload: the only owner of its process handle. However the
// owner ends, the worker ends with it and is reaped (unless it was let go), and the handle is closed;
// every wait on the worker is bounded. Shared (std::shared_ptr), its handle is closed by the last
// owner alone, so that a thread still waiting on a worker another has let go waits on that worker.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "workloads/WorkerOutput.h"

namespace vorn {

class WorkerProcess {
  public:
    // How long a polite stop waits for the worker to end before it is killed.
    static constexpr std::uint32_t kDefaultStopGraceMs = 500;

    struct Startup {
        bool hidden = false;        // the worker's window starts hidden
        bool noStandardIo = false;  // the worker gets no standard input, output or error
        // Tied workers die with this process however it ends; an untied one (a restore that must
        // finish) may outlive it once released.
        bool tied = true;
        bool normalPriority = false;  // asks for the normal priority class explicitly
        // The worker's standard output and error pass through this program (WorkerOutput), which
        // keeps the last line of each; its input stays this program's.
        bool keepOutput = false;
        std::uint32_t stopGraceMs = kDefaultStopGraceMs;
    };

    // Starts `application` with `commandLine` (its words are the program's argument vector,
    // usually the program name first). Empty with `error` set to the system error number when it
    // cannot start. A start that tests only record gives a handle without a process.
    static std::optional<WorkerProcess> start(const std::string& application, const std::string& commandLine,
                                              const Startup& startup, std::uint32_t& error);

    WorkerProcess() = default;
    // Stops the worker as stop() does, unless it was let go, and closes the handle.
    ~WorkerProcess();
    WorkerProcess(WorkerProcess&& other) noexcept;
    WorkerProcess& operator=(WorkerProcess&& other) noexcept;
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    // Whether a process is held (false for an empty, recorded-only or closed handle; a worker let go
    // is still held until its last owner goes).
    bool holdsProcess() const { return process_ != nullptr; }
    std::uint32_t processId() const;
    // Whether the worker has ended (true without a process).
    bool ended() const;
    // Whether the worker has ended or its end is under way (killed from outside and still exiting):
    // a wait for its end is then a wait of moments. True without a process.
    bool ending() const;
    // Waits up to `ms` for the worker to end; whether it has.
    bool waitFor(std::uint32_t ms) const;
    // The exit code while the handle is open; STILL_ACTIVE while the worker runs.
    std::uint32_t exitCode() const;
    // The last line the worker wrote on its standard error, or on its standard output when it
    // wrote none there, when it was started keeping them; empty otherwise or when it wrote none.
    std::string lastOutputLine() const;
    // How a refusal names the worker ("ovnP_stress on processor 0"); empty unless the workload set
    // one.
    const std::string& label() const { return label_; }
    void setLabel(std::string label) { label_ = std::move(label); }

    // Kills the worker (exit code 0) and reaps it, waiting ten seconds at most for its end (one
    // that takes longer is reaped once it ends); the handle stays open.
    void terminate();
    // Terminates the workers as terminate() does, all together: every one is killed first, then
    // each is reaped, within `boundMs` in all (one that takes longer is reaped once it ends).
    static constexpr std::uint32_t kTerminateAllMs = 10000;
    static void terminateAll(const std::vector<std::shared_ptr<WorkerProcess>>& workers,
                             std::uint32_t boundMs = kTerminateAllMs);
    // Asks the worker to end, waits the grace period for it, then kills it; reaped either way, the
    // handle stays open. Whether it ended within the grace period.
    bool stop();
    // Stops the worker as stop() does (unless it was let go) and closes the handle; for the sole
    // owner alone, since it changes the handle.
    void close();
    // Lets the worker go: no owner ends it any more, and this layer reaps it once it ends. The handle
    // stays open for the owners that still look at or wait on it, and the last of them closes it.
    // From any owner's thread.
    void release() { released_ = true; }

  private:
    WorkerProcess(void* process, std::uint32_t stopGraceMs, std::shared_ptr<WorkerOutput> output,
                  std::shared_ptr<WorkerOutput> errors)
        : process_(process),
          stopGraceMs_(stopGraceMs),
          output_(std::move(output)),
          errors_(std::move(errors)) {}

    // Written only by construction, moves and close(), which the sole owner makes: shared owners read
    // it on their threads without a lock.
    void* process_ = nullptr;
    std::atomic<bool> released_{false};
    std::uint32_t stopGraceMs_ = kDefaultStopGraceMs;
    std::shared_ptr<WorkerOutput> output_;  // null unless its output is kept
    std::shared_ptr<WorkerOutput> errors_;  // its standard error, likewise
    std::string label_;
};

}  // namespace vorn
