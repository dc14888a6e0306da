// The log consumer of the controller: preparing a logging run (the system-information file and
// the table file), starting and stopping it, and the writer thread that adds one row per polling
// period.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "app/CommandResponse.h"
#include "engine/CommonController.h"
#include "engine/LogTableWriter.h"

namespace vorn {
namespace {

using nlohmann::json;

// A script call's "params" carries "ScriptCall"; any other "params", an object or not, is a
// client's request, as the stop requests of the other consumers take it.
bool isScriptCall(const json& params) {
    return params.is_object() && params.contains("ScriptCall");
}

// "<group>-<name>(<unit>)", the unit part only with a unit.
std::string labelOf(const MonitorNode& node) {
    std::string label = node.parentName + "-" + node.name;
    if (node.param.is_object()) {
        const auto unit = node.param.find("unit");
        if (unit != node.param.end() && unit->is_string() && !unit->get_ref<const std::string&>().empty())
            label += "(" + unit->get<std::string>() + ")";
    }
    return label;
}

}  // namespace

void CommonController::GetLogHeaderRequest(json& params, CommMsg& msg, FeatureConsumer /*consumer*/) {
    try {
        const bool script = isScriptCall(params);
        // The running writer keeps its file; a new one waits for StopLogging.
        if (logRunning_) throw std::runtime_error("logging runs");
        const AppSettings fresh = settingsWithUserFolders();
        {
            std::lock_guard lock(settingsMutex_);
            settings_ = fresh;
        }
        bool haveTree = false;
        {
            std::lock_guard lock(dataSetMutex_);
            haveTree = treeView_ != nullptr;
        }
        if (!haveTree) createMonitorTreeView();
        json reply = CommandResponse("Success", "Success", 0, msg.data(), "").toJson();
        // An unknown format names no file: nothing is written.
        if (!parseLogFormat(fresh.logFormatUserSelection))
            throw std::runtime_error("Log file creation failed");
        json common;
        {
            std::lock_guard lock(workspaceMutex_);
            common = commonData_;
        }
        if (common.is_null()) {
            // The system information is gathered as "GetCommonData" gathers it when no client has
            // asked it yet, so the file is written whole whatever came first.
            std::shared_ptr<IMonitorTreeView> tree;
            {
                std::lock_guard lock(dataSetMutex_);
                tree = treeView_;
            }
            if (tree) common = tree->getCommonData();
            std::lock_guard lock(workspaceMutex_);
            if (commonData_.is_null()) commonData_ = common;
        }
        writeSystemInfoFile(fresh.logPath, fresh.logFormatUserSelection, common, serverSku_);
        {
            // Only the file's path is published: the folders stay as "GetToolInfo" leaves them.
            AppSettings published = deps_.getSettings();
            std::lock_guard lock(logMutex_);
            published.currentLogFilePath = logTable_->open(fresh).string();
            deps_.publishSettings(published);
        }
        if (serverSku_) {
            std::shared_ptr<IMonitorTreeView> tree;
            {
                std::lock_guard lock(dataSetMutex_);
                tree = treeView_;
            }
            reply["TableHeader"] = tree->getTableHeader();
            reply["SystemData"] = tree->getSystemData();
        }
        if (!script) sendTo(msg.getClient(), toCompactText(reply));
    } catch (const LogFileRefused& e) {
        // The file named with why: a log folder removed since the start says so.
        sendError(msg, 1, std::string("GetLogHeaderRequest Failed: ") + e.what());
        throw;
    } catch (const std::exception&) {
        sendError(msg, 1, "GetLogHeaderRequest Failed");
        throw;
    }
}

void CommonController::StartLogRequest(json& params, CommMsg& msg, FeatureConsumer consumer) {
    bool script = false;
    try {
        script = isScriptCall(params);
        if (logRunning_) {
            // The writer that runs keeps its file and its schedule.
            setRunning(consumer, true);
            if (!script) sendSuccess(msg, "");
            return;
        }
        {
            std::lock_guard lock(logMutex_);
            if (!logTable_->isOpen()) throw std::runtime_error("no log file is open");
        }
        const AppSettings fresh = deps_.getSettings();
        if (fresh.pollingTime <= 0) throw std::runtime_error("polling period is not positive");
        setRunning(consumer, true);
        setClientOnce(msg);
        std::vector<std::int32_t> everything;
        std::shared_ptr<IMonitorTreeView> tree;
        {
            std::lock_guard lock(dataSetMutex_);
            for (const auto& [uid, node] : dataSet_) everything.push_back(uid);
            tree = treeView_;
        }
        if (serverSku_) {
            for (const auto uid : everything) selectParam(uid, FeatureConsumer::Monitor, true);
        }
        if (!deps_.serviceMode()) {
            const auto flags = getWorkspaceFlags();
            if (std::find(flags.begin(), flags.end(), "MONITORCHECKED") != flags.end()) {
                if (tree) {
                    for (const auto uid : tree->getMonitorSelection())
                        selectParam(uid, FeatureConsumer::Monitor, true);
                }
            } else {
                for (const auto uid : everything) selectParam(uid, FeatureConsumer::Monitor, true);
            }
        }
        startReaders(msg);
        logRunning_ = true;
        {
            std::lock_guard lock(settingsMutex_);
            settings_ = fresh;
        }
        if (logWriter_.joinable()) logWriter_.join();
        const auto period =
            std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(fresh.pollingTime));
        logWriter_ = std::jthread([this, period](std::stop_token stop) { logWriterLoop(stop, period); });
        if (!script) sendSuccess(msg, "");
    } catch (const std::exception&) {
        if (!script) sendError(msg, 1, "StartLogRequest Failed");
        throw;
    }
}

void CommonController::StopLogRequest(json& params, CommMsg& msg, FeatureConsumer consumer) {
    bool script = false;
    try {
        script = isScriptCall(params);
        setRunning(consumer, false);
        stopReaders(consumer);
        logRunning_ = false;
        stopLogWriter();
        if (!script) sendSuccess(msg, "");
    } catch (const std::exception&) {
        if (!script) sendError(msg, 1, "StopLogRequest Failed");
        throw;
    }
}

void CommonController::stopLogWriter() {
    logWriter_.request_stop();
    if (logWriter_.joinable()) logWriter_.join();
    // The writer has ended: the next run writes a header, and the file is closed with every row.
    logHeaderWritten_ = false;
    std::lock_guard lock(logMutex_);
    logTable_->close();
}

void CommonController::logWriterLoop(std::stop_token stop, Clock::duration period) {
    // The first turn writes the header: a started log holds it however soon it is stopped.
    runFixedRate(
        *deps_.clock, period, TurnOrder::FirstTurnAlways, stop,
        [this] { return consumerRunning(FeatureConsumer::Log); }, [this] { logWriterTurn(); });
}

void CommonController::logWriterTurn() {
    AppSettings settings;
    {
        std::lock_guard lock(settingsMutex_);
        settings = settings_;
    }
    std::lock_guard lock(logMutex_);
    if (!logHeaderWritten_) {
        // The uids, the labels and the static columns stay fixed for the run.
        std::vector<std::int32_t> uids;
        {
            std::lock_guard selectionsLock(selectionsMutex_);
            const auto it = selections_.find(static_cast<std::int32_t>(FeatureConsumer::Monitor));
            if (it != selections_.end()) uids.assign(it->second.begin(), it->second.end());
        }
        std::vector<std::string> labels;
        labels.reserve(uids.size());
        {
            std::lock_guard dataSetLock(dataSetMutex_);
            for (const auto uid : uids) {
                const auto node = dataSet_.find(uid);
                labels.push_back(node == dataSet_.end() ? std::string() : labelOf(node->second));
            }
        }
        std::vector<StaticEntry> statics;
        if (settings.logStaticData != 0) {
            json common;
            {
                std::lock_guard workspaceLock(workspaceMutex_);
                common = commonData_;
            }
            statics = staticEntriesOf(common);
        }
        logTable_->writeHeader(labels, std::move(statics));
        loggedUids_ = std::move(uids);
        logHeaderWritten_ = true;
    }
    std::vector<std::optional<std::string>> values(loggedUids_.size());
    {
        std::lock_guard valueLock(valueMutex_);
        for (std::size_t i = 0; i < loggedUids_.size(); ++i) {
            if (const std::string* text = valueMap_.find(loggedUids_[i])) values[i] = *text;
        }
    }
    logTable_->writeRow(values, settings.logSyncPeriod);
}

}  // namespace vorn
