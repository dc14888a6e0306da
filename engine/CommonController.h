#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/AppSettings.h"
#include "app/CommMsg.h"
#include "app/CommandReplies.h"
#include "app/IReaderApi.h"
#include "app/UserFolders.h"
#include "engine/FixedRate.h"
#include "engine/MonitorTree.h"
#include "engine/ValueTable.h"

namespace vorn {

class AlertStore;
class GraphStore;
class LogTableWriter;
class VornDatabase;

// A consumer of parameter values; All names the union of the four selections.
enum class FeatureConsumer : std::int32_t { Monitor = 0, Log = 1, Alert = 2, Graph = 3, All = 5 };

// What the controller takes from the rest of the program. The program's owner binds the platform
// context, the reader factory, "monitor_features.json", the process's dispatcher and the steady
// clock (program/Program.cpp); tests bind fakes.
struct EngineDependencies {
    static constexpr const char* kFeaturesFile = "monitor_features.json";

    std::function<bool()> isClientSku;
    std::function<AppSettings()> getSettings;
    // 0 and a reader when the platform supplies the reader of that key.
    std::function<std::int32_t(const std::string& key, std::shared_ptr<api::IReaderApi>& out)> getReader;
    // The content of "monitor_features.json"; throws when it cannot be read.
    std::function<nlohmann::json()> loadFeatures;
    MonitorTreeFactory makeTree;
    std::shared_ptr<Clock> clock;
    ResponseSender send;
    // Where "Vorn.db" lives: the working folder.
    std::filesystem::path databaseFolder = ".";
    // Publishes the settings with the path of the log file just opened.
    std::function<void(const AppSettings&)> publishSettings;
    // True while the dispatcher answers a WebSocket client; false in command-line mode.
    std::function<bool()> serviceMode;
    // The live graph's pause after each push, on `clock`.
    std::chrono::milliseconds graphPushPause{1000};
    // The user's folders, which "GetToolInfo" also names; throws when they are not known.
    std::function<UserFolders()> userFolders;
    // True once the program is ending (its stop signal came): a request's work over every row of a
    // long list gives up, so that it does not hold up the end. Unset: never.
    std::function<bool()> stopRequested;
};

// The one engine object behind the monitor commands and the workspace: the readers and their
// polling threads, the monitor tree's uid index, each consumer's selection, the latest value of
// every sampled uid, the monitor push thread and the run's database.
//
// Every request operation runs on the thread that executes commands. Shared state has one lock
// each: selectionsMutex_ (selections_, graphSelection_), dataSetMutex_ (dataSet_, treeView_),
// valueMutex_ (valueMap_), settingsMutex_ (settings_), clientMutex_ (the push connection),
// workspaceMutex_ (workspace document and flags), alertMutex_ (the alert and graph stores). Workers copy
// under the lock and work on the copy. No thread is detached: the polling threads, the reader launcher and
// the push thread are owned and joined by stopReaders, StopMonitor and shutdown, never while a lock of the
// controller is held.
class CommonController {
  public:
    using Selections = std::map<std::int32_t, std::set<std::int32_t>>;

    // Throws with the cause's text: "monitor_features.json" unreadable, no "Client"/"Server"
    // object, or "Can't open Database error: ...".
    explicit CommonController(EngineDependencies dependencies);
    ~CommonController();
    CommonController(const CommonController&) = delete;
    CommonController& operator=(const CommonController&) = delete;

    // Stops and joins every worker, closes and deletes the database and releases the readers and
    // the tree. Runs once (later calls and the destructor do nothing more); the program calls it
    // when service mode ends, before the hardware access library is released.
    void shutdown() noexcept;

    void selectParam(std::int32_t uid, FeatureConsumer consumer, bool select);
    void startReaders(const CommMsg& msg);
    void stopReaders(FeatureConsumer consumer);
    void setClient(const CommMsg& msg);
    // setClient unless a push connection is set already (the first Start of any consumer).
    void setClientOnce(const CommMsg& msg);
    void createMonitorTreeView();
    void AssignDataSet(MonitorIndex dataSet);

    bool sendSuccess(const CommMsg& msg, const std::string& data);
    bool sendError(const CommMsg& msg, std::int32_t code, const std::string& message);

    // Workspace accessors: each copies under its lock.
    void setWorkspaceJson(nlohmann::json workspace);
    void setWorkspaceFlags(std::vector<std::string> flags);
    Selections getSelections() const;
    MonitorIndex getDataSet() const;
    std::map<std::int32_t, std::int32_t> getGraphSelection() const;
    // The stored alert expressions with the features they name; null while none is stored.
    nlohmann::json getAlertsForWorkspace() const;

    // The monitor consumer.
    void GetCommonDataRequest(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    void GetMonitorDataRequest(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    void AddToMonitorList(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    void RemoveFromMonitorListRequest(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    void StartMonitorRequest(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    void StopMonitorRequest(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    void MonitorViewRequest(nlohmann::json& params, CommMsg& msg);
    void OtherViewRequest(nlohmann::json& params, CommMsg& msg);

    // The log consumer (engine/LogConsumer.cpp). The script engine calls these directly with
    // {"ScriptCall": 1}: StartLogging and StopLogging then send no reply, GetLogHeaderServer no
    // success reply; a failure still reaches the caller as an exception.
    void GetLogHeaderRequest(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    void StartLogRequest(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    void StopLogRequest(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    bool isLogRunning() const { return logRunning_.load(); }
    // The alert consumer (CommonControllerAlerts.cpp). Each holds alertMutex_ around its work on
    // the alert store.
    void AddToAlertListRequest(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    void RemoveFromAlertListRequest(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    void StartAlertRequest(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    void StopAlertRequest(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    void GetParamTypeRequest(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    void UpdateAlertListRequest(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    void GetAlertFileNameRequest(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    void LoadAlertsDataRequest(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    // The alert sampler and summary push threads alive, for tests.
    int alertThreadsAlive() const { return alertThreadsAlive_.load(); }
    // The graph consumer (engine/GraphConsumer.cpp). The requests that touch the graph store hold
    // alertMutex_ (the database's) for their whole run; StartGraph1 and StopGraph1 never hold it.
    void AddParamToGraphRequest(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    void AddParamToGraph2Request(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    void RemoveParamFromGraphRequest(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    void RemoveParamFromGraph2Request(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    void StartGraphRequest(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    void StartGraph2Request(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    void StopGraphRequest(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    void GetGraphPointsRequest(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    void LoadGraph2FileRequest(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    void GetGraph2DetailsRequest(nlohmann::json& params, CommMsg& msg, FeatureConsumer consumer);
    // The StopGraph2 push to the request's connection (which becomes the push connection) and a
    // second success reply.
    void sendStopGraph2(const CommMsg& msg);
    // Runs `work` on the graph store under the database mutex, for tests and the workspace.
    void withGraphStore(const std::function<void(GraphStore&)>& work);
    bool graphThreadActive() const { return graphThreadActive_.load(); }

    // State, for the program and its tests.
    bool serverSku() const { return serverSku_; }
    bool readersRunning() const { return readersRunning_.load(); }
    bool consumerRunning(FeatureConsumer consumer) const;
    bool monitorPushActive() const { return monitorPushActive_.load(); }
    // The push turns ended so far, whatever each sent.
    std::uint64_t monitorPushTurns() const { return monitorPushTurns_.load(); }
    std::map<std::int32_t, std::string> getValueMap() const;
    nlohmann::json getWorkspaceJson() const;
    std::vector<std::string> getWorkspaceFlags() const;
    AppSettings getSettings() const;
    std::vector<std::string> readerKeys() const;
    // Polling threads started since the readers were last stopped (joined or not).
    std::size_t pollingThreadCount() const;

  private:
    struct NodeRef;
    std::optional<NodeRef> findNode(std::int32_t uid) const;
    std::shared_ptr<api::IReaderApi> readerOf(const std::string& key) const;
    AppSettings settingsWithUserFolders() const;
    void launchReaders(std::stop_token stop);
    void readerPollLoop(std::stop_token stop, std::shared_ptr<api::IReaderApi> reader,
                        Clock::duration period);
    void monitorPushLoop(std::stop_token stop, Clock::duration period);
    void monitorPushTurn();
    void joinReaderThreads();
    void setRunning(FeatureConsumer consumer, bool running);
    void sendTo(CommConnectionHandle connection, std::string text);
    void selectFromArgs(const nlohmann::json& params, const char* failure);
    void logWriterLoop(std::stop_token stop, Clock::duration period);
    void logWriterTurn();
    void stopLogWriter();
    void alertSamplerLoop(std::stop_token stop, Clock::duration period);
    void alertSamplerTurn(const std::set<std::int32_t>& uids);
    // The summary push; it fulfils `firstTurnDone` once its first turn has sent (or when it ends
    // without one).
    void SendAlertData(std::stop_token stop, CommMsg msg, std::shared_ptr<std::promise<void>> firstTurnDone);
    void startAlertWorker(std::jthread& slot, std::function<void(std::stop_token)> work);
    void stopAlertWorkers();
    void restoreWorkspaceAlerts(IMonitorTreeView& tree);
    // Refuses an added or updated alert row ("Args" of fieldCount fields) that a workspace's
    // restore would leave out or change: the one check of a row, wherever it comes from.
    void checkAlertRow(const std::string& args, std::size_t fieldCount);
    void restoreWorkspaceGraph(IMonitorTreeView& tree);
    std::vector<std::int32_t> leavesOf(std::int32_t uid) const;
    void addGraphColumns(std::int32_t uid, bool refuseGraphed);
    void removeFromGraph(const nlohmann::json& params, bool single);
    void graphLoop(std::stop_token stop, Clock::duration period);
    void graphTurn(std::stop_token stop);
    void stopGraphThread();

    EngineDependencies deps_;
    CommandReplies replies_;

    mutable std::mutex settingsMutex_;
    AppSettings settings_;

    std::atomic<bool> readersRunning_{false};
    ReaderMap readers_;  // filled by the constructor, emptied by shutdown; read-only between

    mutable std::mutex dataSetMutex_;
    MonitorIndex dataSet_;
    std::shared_ptr<IMonitorTreeView> treeView_;

    mutable std::mutex selectionsMutex_;
    Selections selections_;
    std::map<std::int32_t, std::int32_t> graphSelection_;
    // Counts the changes of the Monitor selection, so that the push copies it only after one.
    std::uint64_t monitorSelectionChanges_ = 0;

    std::array<std::atomic<bool>, 4> consumerRunning_{};
    std::atomic<bool> monitorViewShown_{false};
    std::atomic<bool> monitorPushActive_{false};
    std::atomic<std::uint64_t> monitorPushTurns_{0};

    mutable std::mutex workspaceMutex_;
    nlohmann::json workspaceJson_;
    std::vector<std::string> workspaceFlags_;
    nlohmann::json commonData_;

    mutable std::mutex clientMutex_;
    CommConnectionHandle clientConnection_ = nullptr;
    bool clientSet_ = false;

    mutable std::mutex valueMutex_;
    ValueTable valueMap_;

    bool serverSku_ = false;
    std::unique_ptr<VornDatabase> database_;
    // The alert and graph stores work on database_'s connection; alertMutex_ serialises every call
    // into them but the summary push's read. Declared after database_, so they let go of the
    // connection first.
    mutable std::mutex alertMutex_;
    std::unique_ptr<AlertStore> alertStore_;
    std::unique_ptr<GraphStore> graphStore_;
    std::once_flag shutdownOnce_;

    // Thread slots. The launcher fills pollers_ under pollersMutex_; the command thread joins.
    std::jthread readerLauncher_;
    mutable std::mutex pollersMutex_;
    std::vector<std::jthread> pollers_;
    std::jthread monitorPush_;
    // The push thread's own: the monitored uids in ascending order as of the Monitor selection's
    // change count `pushedSelectionChanges_`, and the size of its last message.
    std::vector<std::int32_t> pushUids_;
    std::uint64_t pushedSelectionChanges_ = ~std::uint64_t{0};
    std::size_t lastPushSize_ = 0;

    // The log: the table file and its run state belong to logMutex_; the writer thread runs the
    // turns, the command thread opens and closes the file only while no writer runs.
    std::atomic<bool> logRunning_{false};
    std::atomic<bool> logHeaderWritten_{false};
    mutable std::mutex logMutex_;
    std::unique_ptr<LogTableWriter> logTable_;
    std::vector<std::int32_t> loggedUids_;
    std::jthread logWriter_;
    // Started by StartAlert, stopped and joined by StopAlert, a later StartAlert and shutdown, on
    // the command thread and never under alertMutex_ (the sampler takes it).
    std::jthread alertSampler_;
    std::jthread alertSummary_;
    std::atomic<int> alertThreadsAlive_{0};
    // The live graph: started by StartGraph1 (a second keeps the thread that runs), stopped and
    // joined by StopGraph1 and shutdown without alertMutex_ (a turn stores under it).
    std::jthread graphThread_;
    std::atomic<bool> graphThreadActive_{false};
    // True while GetGraphPoints runs: the live graph pushes nothing then.
    std::atomic<bool> graphPointsActive_{false};
};

}  // namespace vorn
