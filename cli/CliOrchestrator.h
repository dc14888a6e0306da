#pragma once
// Command-line mode: posts the parser's requests to the dispatcher in process, reacts to every
// reply on a worker thread of its own (follow-up requests, console output) and ends the run at
// Ctrl-C, the time limit, the end of a script or a failed step, posting the stop requests.

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/AppSettings.h"
#include "app/CommMsg.h"
#include "app/CommMsgQueue.h"
#include "app/VornObserver.h"
#include "cli/CliCommandParser.h"
#include "cli/CliValuePrinter.h"

namespace vorn {

// How the orchestrator reaches the process: the dispatcher, the console, the settings and the
// stop flag. Tests bind their own.
struct CliIo {
    // Runs one request; its replies come back through sendResultMsg before it returns.
    std::function<void(CommMsg)> post;
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
    std::function<AppSettings()> getSettings;
    // The run ends once it holds SIGINT (or at CliOrchestrator::interrupt).
    const std::atomic<int>* stop = nullptr;
    // Empty while the CPU workload the run started loads its processors; why it no longer does
    // once every worker of it has ended. Null: not asked.
    std::function<std::string()> cpuWorkloadEnded;
};

class CliOrchestrator final : public VornObserver {
  public:
    CliOrchestrator(const CliCommandParser& parser, CliIo io);
    ~CliOrchestrator() override;
    CliOrchestrator(const CliOrchestrator&) = delete;
    CliOrchestrator& operator=(const CliOrchestrator&) = delete;

    void sendResultMsg(CommMsg message) override;

    void postToTargetSvc(CommMsg message);
    // Ends the run as Ctrl-C does, from any thread (the stop signal's watch calls it): the worker
    // loop wakes from its waits at once instead of letting them run out.
    void interrupt();
    // The next reply, or an empty text after 1 s without one (at once after interrupt).
    std::string waitForResponse();
    // Builds the request list and posts it (main thread); a request list that cannot be built
    // throws after the worker was told to end.
    void postCmdsToTargetSvc();
    // The worker loop, then the closing sequence.
    void startCliExcecution();
    void onNoMessages();
    void sendGetCommonData(const CommMsg& startMonitorRequest);
    void sendGetMonitorData();
    // True when the run ends: its one request was a CPU monitor whose table would be empty.
    bool onGetMonitorData(const nlohmann::json& reply);
    void postEndToTargetSvc();
    void timeoutThread(int seconds);

    // The monitor list: one AddToMonitorList request for the uids of the request's features.
    std::vector<CommMsg> buildAddToMonitorList(const nlohmann::json& request) const;
    std::int32_t findCpuUid(const std::string& package, std::int32_t core, std::int32_t thread,
                            const std::string& feature) const;

    // Whether a step of the run failed (its log or a workload could not start, its script could not
    // be loaded or run, the target information could not be had) or the options asked for nothing:
    // the run then ends with a failure status.
    bool runFailed() const { return runFailed_; }

    // Read-only views of the monitor-list state, for the printer and tests.
    const std::set<std::string>& cpuFeatureNames() const { return cpuFeatureNames_; }
    const CpuFeatureUids& cpuFeatureUids() const { return cpuFeatureUids_; }
    const std::set<std::string>& memFeatureNames() const { return memFeatureNames_; }
    const MemFeatureUids& memFeatureUids() const { return memFeatureUids_; }

  private:
    // Handles one reply; true when the run ends.
    bool react(const nlohmann::json& reply);
    bool stopRequested() const;
    void writeLine(const std::string& text);
    // Writes the parser's notices once (worker thread).
    void printNotices();
    // True, after saying so, once every worker of the CPU workload the run started has ended.
    bool cpuWorkloadEnded();
    // Posts GetCommonData and notes whose reply it is: the log's (the system information file is
    // written from it) or the monitor chain's.
    void postCommonData(bool forLog);
    void printSettingsBlock();
    // Main thread, after the script's first request: waits (bounded) until the script runs or the
    // run is over; false when it is over, and nothing more is to be posted.
    bool waitForScriptStart();
    // Worker thread: the script runs (runs), or the run is over.
    void settleScript(bool runs);
    void printScriptStatus(const nlohmann::json& push);
    void startTimeout(int seconds);
    void stopTimeout();
    // The printer's CPU table over the listed uids alone.
    void buildCpuTable();
    void readTopNodes(const nlohmann::json& tree, const std::string& component);
    void readChildNodes(const nlohmann::json& tree, const std::string& component);
    void readGrandchildNodes(const nlohmann::json& tree, const std::string& component);
    void readFeatureBlock(const nlohmann::json& data, const std::string& component);
    void addCpuFeatures(const nlohmann::json& leaves);
    void addMemFeatures(const nlohmann::json& leaves);

    // Raised before the worker starts, so an empty request list ends it.
    std::atomic<bool> running_{true};
    CliCommandParser parser_;
    CliIo io_;
    CommMsgQueue responses_;
    // Held while a request of the list is posted and while the end requests are: no request of the
    // list follows them.
    std::mutex listMutex_;

    // What the worker reads of the parsed options once the main thread has built the list.
    mutable std::mutex factsMutex_;
    std::string scriptPath_;
    std::string monitorComponent_;
    // The CPU monitor's options as typed, for the refusal of a selection that names no value.
    std::string cpuMonitorSelection_;
    // The request list held a monitor and nothing else: without its table the run has nothing to do.
    bool monitorOnly_ = false;
    // Says why the CPU table of the listed uids is empty.
    std::string emptyCpuTableRefusal() const;
    // Whether the cores of a StartMonitor request name a core the tree has (true for a tree
    // without cores).
    bool namesATreeCore(const nlohmann::json& request) const;
    CommMsg stopWorkload_;
    nlohmann::json pendingMonitorRequest_;  // guarded by factsMutex_
    std::vector<std::string> notices_;      // guarded by factsMutex_; printed once
    bool requestRefused_ = false;           // guarded by factsMutex_; a workload or monitor was refused
    // Per GetCommonData posted and not yet answered, in posting order: true when the log asked.
    std::deque<bool> commonDataForLog_;  // guarded by factsMutex_

    // Log headers this run asked for itself: only their replies start logging.
    std::atomic<int> ownLogHeaders_{0};

    std::map<CpuLocation, std::vector<std::string>> cpuFeatureGroups_;
    std::set<std::string> cpuFeatureNames_;
    CpuFeatureUids cpuFeatureUids_;
    FeatureUnits cpuFeatureUnits_;
    // The tree's name of each short name its CPU leaves carry ("FREQ": "Frequency").
    std::map<std::string, std::string> cpuNamesByShort_;
    std::atomic<bool> noCoreLevel_{true};
    std::atomic<bool> noThreadLevel_{true};
    std::map<MemLocation, std::vector<std::string>> memFeatureGroups_;
    std::set<std::string> memFeatureNames_;
    MemFeatureUids memFeatureUids_;
    FeatureUnits memFeatureUnits_;
    // The uids of the last monitor list posted (worker thread only).
    std::set<std::int32_t> listedUids_;

    CliValuePrinter printer_;

    // Raised under idleMutex_, so that the idle wait on idleCv_ cannot miss it; read anywhere.
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> runFailed_{false};
    // The request list was empty: the closing sequence says so.
    std::atomic<bool> nothingAsked_{false};
    // The run started a CPU workload: the loop watches whether its workers still run.
    std::atomic<bool> cpuWorkloadStarted_{false};
    std::mutex idleMutex_;
    std::condition_variable idleCv_;
    enum class ScriptState : std::uint8_t { Pending, Runs, Over };
    ScriptState scriptState_ = ScriptState::Pending;  // guarded by idleMutex_; waited for on idleCv_

    std::mutex timeoutTaskMutex_;  // guards timeoutTask_
    std::thread timeoutTask_;
    std::mutex timeoutMutex_;  // guards timeoutCancelled_
    std::condition_variable timeoutCv_;
    bool timeoutCancelled_ = false;
};

// Runs command-line mode: the worker on its own thread, the posting on the calling thread. 0 when
// the run ended normally; 1 when the request list could not be built ("Error: " and the reason on
// the error stream) or the run failed (runFailed).
int runCli(CliOrchestrator& orchestrator, std::ostream& err);

}  // namespace vorn
