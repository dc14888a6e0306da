#include "engine/CommonController.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "app/AppHelpers.h"
#include "app/CommandResponse.h"
#include "engine/AlertStore.h"
#include "engine/GraphStore.h"
#include "engine/LogTableWriter.h"
#include "engine/VornDatabase.h"
#include "sdk/numbers/Numbers.h"

namespace vorn {
namespace {

using nlohmann::json;

constexpr const char* kDatabaseName = "Vorn.db";

std::size_t slot(FeatureConsumer consumer) {
    return static_cast<std::size_t>(consumer);
}

// A uid as decimal text, read whole by the one reading of numbers, from 0 up to 32 bits.
std::optional<std::int32_t> uidOfText(const std::string& text) {
    const auto uid = numbers::whole(text, 0, INT32_MAX);
    if (!uid) return std::nullopt;
    return static_cast<std::int32_t>(*uid);
}

std::int32_t parseUid(const std::string& text) {
    const auto uid = uidOfText(text);
    if (!uid) throw std::invalid_argument("not a uid: " + text);
    return *uid;
}

// An element of a uid list: decimal text or a whole number in range; nothing for anything else.
std::optional<std::int32_t> uidOfElement(const json& element) {
    if (element.is_string()) return uidOfText(element.get_ref<const std::string&>());
    const auto uid = numbers::wholeJson(element, 0, INT32_MAX);
    if (!uid) return std::nullopt;
    return static_cast<std::int32_t>(*uid);
}

const json& argsOf(const json& params) {
    static const json none;
    if (!params.is_object()) return none;
    const auto it = params.find("Args");
    return it == params.end() ? none : *it;
}

}  // namespace

struct CommonController::NodeRef {
    bool leaf = false;
    std::vector<std::int32_t> children;
    std::string reader;
};

CommonController::CommonController(EngineDependencies dependencies)
    : deps_(std::move(dependencies)), replies_(deps_.send) {
    if (!deps_.clock) deps_.clock = Clock::steady();
    if (!deps_.send) deps_.send = dispatcherSender();
    if (!deps_.publishSettings) deps_.publishSettings = [](const AppSettings&) {};
    if (!deps_.serviceMode) deps_.serviceMode = [] { return true; };
    if (!deps_.userFolders) deps_.userFolders = [] { return getUserFolders(); };
    logTable_ = std::make_unique<LogTableWriter>([clock = deps_.clock] { return clock->systemNow(); });
    const json features = deps_.loadFeatures();
    const bool client = deps_.isClientSku();
    serverSku_ = !client;
    const json& block = features.at(client ? "Client" : "Server");
    if (!block.is_object())
        throw std::runtime_error(std::string(client ? "Client" : "Server") + " of " +
                                 EngineDependencies::kFeaturesFile + " is not an object");
    // The JSON object keeps its keys in ascending order.
    for (const auto& [key, ignored] : block.items()) {
        std::shared_ptr<api::IReaderApi> reader;
        if (deps_.getReader(key, reader) == 0 && reader) readers_.emplace(key, std::move(reader));
    }
    // Absolute, so the file removed at the end is the one created here whatever the working
    // folder is by then.
    database_ =
        std::make_unique<VornDatabase>(std::filesystem::absolute(deps_.databaseFolder) / kDatabaseName);
    alertStore_ = std::make_unique<AlertStore>();
    alertStore_->setDatabase(database_->connection());
    graphStore_ = std::make_unique<GraphStore>([this] { return settingsWithUserFolders().logPath; });
    graphStore_->setDatabase(database_->connection());
}

// The settings with the log and alert folders that "GetToolInfo" names, also before a client has
// asked it: a log and an alert report always land in the user's folders, never in the program's.
// A folder stays empty only while the user's documents folder is unknown.
AppSettings CommonController::settingsWithUserFolders() const {
    AppSettings settings = deps_.getSettings();
    if (!settings.logPath.empty() && !settings.alertPath.empty()) return settings;
    try {
        const UserFolders folders = deps_.userFolders();
        if (settings.logPath.empty()) settings.logPath = folders.log;
        if (settings.alertPath.empty()) settings.alertPath = folders.alert;
    } catch (const std::exception&) {
    }
    return settings;
}

CommonController::~CommonController() {
    shutdown();
}

void CommonController::shutdown() noexcept {
    std::call_once(shutdownOnce_, [this] {
        try {
            for (auto& running : consumerRunning_) running = false;
            readersRunning_ = false;
            stopLogWriter();
            joinReaderThreads();
            monitorPush_.request_stop();
            if (monitorPush_.joinable()) monitorPush_.join();
            stopAlertWorkers();
            stopGraphThread();
            {
                std::lock_guard lock(valueMutex_);
                valueMap_.clear();
            }
            {
                std::lock_guard lock(alertMutex_);
                if (alertStore_) alertStore_->detach();
                if (graphStore_) graphStore_->detach();
            }
            if (database_) database_->close();
            {
                std::lock_guard lock(dataSetMutex_);
                treeView_.reset();
                dataSet_.clear();
            }
            readers_.clear();
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
        }
    });
}

// ---- Selection ----

std::optional<CommonController::NodeRef> CommonController::findNode(std::int32_t uid) const {
    std::lock_guard lock(dataSetMutex_);
    const auto it = dataSet_.find(uid);
    if (it == dataSet_.end()) return std::nullopt;
    NodeRef node;
    node.leaf = it->second.leaf;
    node.children = it->second.children;
    const json& param = it->second.param;
    if (param.is_object()) {
        const auto reader = param.find("reader");
        if (reader != param.end() && reader->is_string()) node.reader = reader->get<std::string>();
    }
    return node;
}

std::shared_ptr<api::IReaderApi> CommonController::readerOf(const std::string& key) const {
    const auto it = readers_.find(key);
    return it == readers_.end() ? nullptr : it->second;
}

void CommonController::selectParam(std::int32_t uid, FeatureConsumer consumer, bool select) {
    const auto node = findNode(uid);
    if (!node) return;
    if (!node->leaf) {
        for (const auto child : node->children) selectParam(child, consumer, select);
        return;
    }
    const auto key = static_cast<std::int32_t>(consumer);
    const auto all = static_cast<std::int32_t>(FeatureConsumer::All);
    {
        std::lock_guard lock(selectionsMutex_);
        if (consumer == FeatureConsumer::Monitor) ++monitorSelectionChanges_;
        if (select) {
            selections_[key].insert(uid);
            selections_[all].insert(uid);
        } else {
            if (const auto own = selections_.find(key); own != selections_.end()) own->second.erase(uid);
            for (const auto& [other, uids] : selections_) {
                if (other != all && uids.count(uid) != 0) return;
            }
            if (const auto every = selections_.find(all); every != selections_.end())
                every->second.erase(uid);
        }
    }
    // The reader is told outside the lock: it has its own.
    if (const auto reader = readerOf(node->reader)) reader->UpdateComponentFeatureSet(uid, select);
}

// ---- Readers ----

void CommonController::startReaders(const CommMsg& /*msg*/) {
    bool expected = false;
    if (!readersRunning_.compare_exchange_strong(expected, true)) return;
    if (readerLauncher_.joinable()) readerLauncher_.join();
    readerLauncher_ = std::jthread([this](std::stop_token stop) { launchReaders(stop); });
}

void CommonController::launchReaders(std::stop_token stop) {
    try {
        const AppSettings fresh = deps_.getSettings();
        {
            std::lock_guard lock(settingsMutex_);
            settings_ = fresh;
        }
        const std::int32_t ms = std::min(fresh.pollingTime, fresh.displayRefreshTime);
        if (ms <= 0) throw std::runtime_error("polling period is not positive");
        const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(ms));
        {
            std::lock_guard lock(valueMutex_);
            valueMap_.clear();
        }
        std::lock_guard lock(pollersMutex_);
        for (const auto& entry : readers_) {
            if (stop.stop_requested() || !readersRunning_) break;
            std::shared_ptr<api::IReaderApi> reader = entry.second;
            pollers_.emplace_back([this, reader, period](std::stop_token pollStop) {
                readerPollLoop(pollStop, reader, period);
            });
        }
    } catch (const std::exception&) {
    }
}

void CommonController::readerPollLoop(std::stop_token stop, std::shared_ptr<api::IReaderApi> reader,
                                      Clock::duration period) {
    // The reader's polls end between two values once this thread is asked to stop, so a stop
    // never waits for the rest of a poll over hundreds of processors.
    const api::PollStopScope pollStop(stop);
    // The reader writes into a map of this thread; the values join valueMap_ under its lock, so a
    // consumer's copy never sees a map under change.
    std::map<std::int32_t, std::string> sampled;
    std::map<std::int32_t, std::string> colours;
    const auto poll = [&] {
        // A failed poll writes nothing; the poller goes on.
        try {
            reader->GetFeatureValues(sampled);
            // A poll cut short by the stop is left out: the values are cleared once the readers
            // have stopped.
            if (stop.stop_requested()) return;
            // A package record becomes a value per row before anyone sees it.
            spreadRowTables(sampled, colours);
            std::lock_guard lock(valueMutex_);
            valueMap_.update(sampled, colours);
        } catch (...) {
        }
    };
    // The reader may ask for a poll out of turn (it knows values it wrote went stale): the wait
    // for the next turn is cut short, the poll runs, and the schedule stays as it was.
    std::mutex requestMutex;
    bool requested = false;        // under requestMutex
    std::stop_source requestWake;  // under requestMutex: the wait under way
    reader->pollRequests().take([&] {
        std::lock_guard lock(requestMutex);
        requested = true;
        requestWake.request_stop();
    });
    // True once the deadline is reached or the poller is stopped; false for a poll out of turn.
    const auto waitForTurn = [&](Clock::time_point deadline) {
        std::stop_source wake;
        {
            std::lock_guard lock(requestMutex);
            if (std::exchange(requested, false)) return false;
            requestWake = wake;
        }
        const std::stop_callback cut(stop, [&wake] { wake.request_stop(); });
        if (deps_.clock->waitUntil(deadline, wake.get_token()) || stop.stop_requested()) return true;
        std::lock_guard lock(requestMutex);
        requested = false;
        return false;
    };
    // Work-first on the fixed-rate schedule, as every periodic worker of the engine.
    auto deadline = deps_.clock->now() + period;
    while (!stop.stop_requested() && readersRunning_) {
        poll();
        while (!waitForTurn(deadline)) poll();
        deadline += period;
    }
    // A request under way ends before the state it touches goes.
    reader->pollRequests().take(nullptr);
}

void CommonController::joinReaderThreads() {
    readerLauncher_.request_stop();
    if (readerLauncher_.joinable()) readerLauncher_.join();
    std::vector<std::jthread> pollers;
    {
        std::lock_guard lock(pollersMutex_);
        pollers.swap(pollers_);
    }
    for (auto& poller : pollers) poller.request_stop();
    for (auto& poller : pollers) {
        if (poller.joinable()) poller.join();
    }
}

void CommonController::stopReaders(FeatureConsumer consumer) {
    for (std::size_t i = 0; i < consumerRunning_.size(); ++i) {
        if (i != slot(consumer) && consumerRunning_[i]) return;
    }
    bool expected = true;
    readersRunning_.compare_exchange_strong(expected, false);
    joinReaderThreads();
    // No consumer runs: the push thread ends at its next turn; it is cut short here.
    monitorPush_.request_stop();
    if (monitorPush_.joinable()) monitorPush_.join();
    std::lock_guard lock(valueMutex_);
    valueMap_.clear();
}

std::size_t CommonController::pollingThreadCount() const {
    std::lock_guard lock(pollersMutex_);
    return pollers_.size();
}

// ---- Client, tree, replies ----

void CommonController::setClient(const CommMsg& msg) {
    std::lock_guard lock(clientMutex_);
    clientConnection_ = msg.getClient();
    clientSet_ = true;
}

void CommonController::setClientOnce(const CommMsg& msg) {
    std::lock_guard lock(clientMutex_);
    if (clientSet_) return;
    clientConnection_ = msg.getClient();
    clientSet_ = true;
}

void CommonController::createMonitorTreeView() {
    nlohmann::json workspace;
    std::vector<std::string> flags;
    {
        std::lock_guard lock(workspaceMutex_);
        workspace = workspaceJson_;
        flags = workspaceFlags_;
    }
    auto tree = deps_.makeTree ? deps_.makeTree(readers_) : nullptr;
    if (!tree || tree->CreateTreeView(std::move(workspace), std::move(flags)) != 0)
        throw std::runtime_error("Creating Monitor TreeView failed");
    MonitorIndex index;
    if (tree->buildIndex(index) != 0) throw std::runtime_error("Getting dataset failed");
    std::lock_guard lock(dataSetMutex_);
    treeView_ = std::move(tree);
    dataSet_ = std::move(index);
}

void CommonController::AssignDataSet(MonitorIndex dataSet) {
    std::lock_guard lock(dataSetMutex_);
    dataSet_.clear();
    dataSet_ = std::move(dataSet);
}

bool CommonController::sendSuccess(const CommMsg& msg, const std::string& data) {
    return replies_.sendSuccessResponse(msg, data);
}

bool CommonController::sendError(const CommMsg& msg, std::int32_t code, const std::string& message) {
    return replies_.sendErrorResponse(msg, code, message);
}

void CommonController::sendTo(CommConnectionHandle connection, std::string text) {
    CommMsg message(connection, 0, nullptr);
    message.setData(std::move(text));
    deps_.send(std::move(message));
}

// ---- Workspace accessors ----

void CommonController::setWorkspaceJson(nlohmann::json workspace) {
    std::lock_guard lock(workspaceMutex_);
    workspaceJson_ = std::move(workspace);
}

void CommonController::setWorkspaceFlags(std::vector<std::string> flags) {
    std::lock_guard lock(workspaceMutex_);
    workspaceFlags_ = std::move(flags);
}

CommonController::Selections CommonController::getSelections() const {
    std::lock_guard lock(selectionsMutex_);
    return selections_;
}

MonitorIndex CommonController::getDataSet() const {
    std::lock_guard lock(dataSetMutex_);
    return dataSet_;
}

std::map<std::int32_t, std::int32_t> CommonController::getGraphSelection() const {
    std::lock_guard lock(selectionsMutex_);
    return graphSelection_;
}

bool CommonController::consumerRunning(FeatureConsumer consumer) const {
    return slot(consumer) < consumerRunning_.size() && consumerRunning_[slot(consumer)].load();
}

void CommonController::setRunning(FeatureConsumer consumer, bool running) {
    consumerRunning_.at(slot(consumer)) = running;
}

std::map<std::int32_t, std::string> CommonController::getValueMap() const {
    std::lock_guard lock(valueMutex_);
    return valueMap_.toMap();
}

nlohmann::json CommonController::getWorkspaceJson() const {
    std::lock_guard lock(workspaceMutex_);
    return workspaceJson_;
}

std::vector<std::string> CommonController::getWorkspaceFlags() const {
    std::lock_guard lock(workspaceMutex_);
    return workspaceFlags_;
}

AppSettings CommonController::getSettings() const {
    std::lock_guard lock(settingsMutex_);
    return settings_;
}

std::vector<std::string> CommonController::readerKeys() const {
    std::vector<std::string> keys;
    for (const auto& [key, reader] : readers_) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// ---- Monitor consumer ----

void CommonController::GetCommonDataRequest(json& /*params*/, CommMsg& msg, FeatureConsumer /*consumer*/) {
    try {
        bool haveTree = false;
        {
            std::lock_guard lock(dataSetMutex_);
            haveTree = treeView_ != nullptr;
        }
        if (!haveTree) createMonitorTreeView();
        std::shared_ptr<IMonitorTreeView> tree;
        {
            std::lock_guard lock(dataSetMutex_);
            tree = treeView_;
        }
        json common = tree->getCommonData();
        // Written strictly; a text that is not UTF-8 has it written again, its bad bytes dropped and
        // everything beyond ASCII escaped.
        const std::string text = toCheckedCompactText(common, NonAsciiRetry::Escaped);
        {
            std::lock_guard lock(workspaceMutex_);
            commonData_ = std::move(common);
        }
        sendSuccess(msg, text);
    } catch (const std::exception&) {
        sendError(msg, 1, "GetCommonDataRequest Failed");
        throw;
    }
}

void CommonController::GetMonitorDataRequest(json& /*params*/, CommMsg& msg, FeatureConsumer /*consumer*/) {
    try {
        createMonitorTreeView();
        std::shared_ptr<IMonitorTreeView> tree;
        {
            std::lock_guard lock(dataSetMutex_);
            tree = treeView_;
        }
        for (const auto uid : tree->getMonitorSelection()) {
            selectParam(uid, FeatureConsumer::Monitor, true);
            selectParam(uid, FeatureConsumer::Log, true);
        }
        restoreWorkspaceAlerts(*tree);
        restoreWorkspaceGraph(*tree);
        // The tree's text is compact JSON with its members in name order already: it goes into the
        // reply as it is, not parsed into a second tree of megabytes on a server of hundreds of
        // processors and written again.
        const std::string treeText = tree->getTreeString();
        const json request = json::parse(msg.data());
        const json& command = request.at("Command");
        std::string reply =
            responseEnvelopeText(command, command.get<std::string>(), "Success", "Success", treeText);
        if (serverSku_) {
            // After "Data", in name order as the JSON library writes members.
            reply.pop_back();  // the envelope's closing brace
            reply += R"(,"SystemData":)";
            appendCompactText(reply, tree->getSystemData());
            reply += R"(,"TableHeader":)";
            appendCompactText(reply, tree->getTableHeader());
            reply += '}';
        }
        sendTo(msg.getClient(), std::move(reply));
    } catch (const std::exception&) {
        sendError(msg, 1, "GetMonitorDataRequest Failed");
        throw;
    }
}

void CommonController::AddToMonitorList(json& params, CommMsg& msg, FeatureConsumer consumer) {
    try {
        const json& args = argsOf(params);
        if (args.is_string()) {
            const std::int32_t uid = parseUid(args.get<std::string>());
            selectParam(uid, FeatureConsumer::Monitor, true);
            selectParam(uid, FeatureConsumer::Log, true);
        } else if (args.is_array()) {
            // A list with an element that is no uid (an object, a negative number, one past 32
            // bits) is refused whole before anything is chosen. A stale uid is a uid: the tree
            // that knew it is gone, and it chooses nothing.
            std::vector<std::int32_t> uids;
            for (const auto& element : args) {
                const auto uid = uidOfElement(element);
                if (!uid) throw std::invalid_argument("not a uid: " + element.dump());
                uids.push_back(*uid);
            }
            for (const auto uid : uids) selectParam(uid, consumer, true);
        } else {
            throw std::invalid_argument("\"Args\" is neither a uid nor a list of uids");
        }
        sendSuccess(msg, "");
    } catch (const std::exception&) {
        sendError(msg, 1, "AddToMonitorList Failed");
    }
}

void CommonController::RemoveFromMonitorListRequest(json& params, CommMsg& msg,
                                                    FeatureConsumer /*consumer*/) {
    try {
        const json& args = argsOf(params);
        if (!args.is_string()) throw std::invalid_argument("\"Args\" is not a uid");
        // A uid the tree does not know (a stale one) has no leaf to deselect and is no failure.
        const std::int32_t uid = parseUid(args.get<std::string>());
        selectParam(uid, FeatureConsumer::Monitor, false);
        selectParam(uid, FeatureConsumer::Log, false);
        sendSuccess(msg, "");
    } catch (const std::exception&) {
        sendError(msg, 1, "RemoveFromMonitorListRequest Failed");
    }
}

void CommonController::StartMonitorRequest(json& /*params*/, CommMsg& msg, FeatureConsumer consumer) {
    const bool wasRunning = consumerRunning(consumer);
    try {
        const AppSettings fresh = deps_.getSettings();
        if (fresh.displayRefreshTime <= 0 || fresh.pollingTime <= 0)
            throw std::runtime_error("display or polling period is not positive");
        setRunning(consumer, true);
        setClientOnce(msg);
        {
            std::lock_guard lock(settingsMutex_);
            settings_ = fresh;
        }
        if (serverSku_) {
            std::vector<std::int32_t> uids;
            {
                std::lock_guard lock(dataSetMutex_);
                for (const auto& [uid, node] : dataSet_) uids.push_back(uid);
            }
            for (const auto uid : uids) {
                selectParam(uid, FeatureConsumer::Monitor, true);
                selectParam(uid, FeatureConsumer::Log, true);
            }
        }
        startReaders(msg);
        sendSuccess(msg, "");
        // A second Start keeps the push thread that runs.
        if (monitorPushActive_) return;
        if (monitorPush_.joinable()) monitorPush_.join();
        const auto period =
            std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(fresh.displayRefreshTime));
        monitorPushActive_ = true;
        monitorPush_ = std::jthread([this, period](std::stop_token stop) { monitorPushLoop(stop, period); });
    } catch (const std::exception&) {
        if (!wasRunning) setRunning(consumer, false);
        sendError(msg, 1, "StartMonitorRequest Failed");
        throw;
    }
}

void CommonController::StopMonitorRequest(json& /*params*/, CommMsg& msg, FeatureConsumer consumer) {
    try {
        setRunning(consumer, false);
        stopReaders(consumer);
        monitorPush_.request_stop();
        if (monitorPush_.joinable()) monitorPush_.join();
        sendSuccess(msg, "");
    } catch (const std::exception&) {
        sendError(msg, 1, "StopMonitorRequest Failed");
        throw;
    }
}

void CommonController::MonitorViewRequest(json& /*params*/, CommMsg& /*msg*/) {
    monitorViewShown_ = true;
}

void CommonController::OtherViewRequest(json& /*params*/, CommMsg& /*msg*/) {
    monitorViewShown_ = false;
}

void CommonController::monitorPushLoop(std::stop_token stop, Clock::duration period) {
    runFixedRate(
        *deps_.clock, period, TurnOrder::WaitFirst, stop,
        [this] { return consumerRunning(FeatureConsumer::Monitor); },
        [this] {
            monitorPushTurn();
            ++monitorPushTurns_;
        });
    monitorPushActive_ = false;
}

void CommonController::monitorPushTurn() {
    if (!monitorViewShown_) return;
    {
        std::lock_guard lock(selectionsMutex_);
        if (pushedSelectionChanges_ != monitorSelectionChanges_) {
            pushUids_.clear();
            const auto it = selections_.find(static_cast<std::int32_t>(FeatureConsumer::Monitor));
            if (it != selections_.end()) pushUids_.assign(it->second.begin(), it->second.end());
            pushedSelectionChanges_ = monitorSelectionChanges_;
        }
    }
    if (pushUids_.empty()) return;
    std::string text;
    text.reserve(lastPushSize_);
    text = R"({"Command":"StartMonitor","CommandStatus":{"Message":"","Status":"Success"},"Data":[)";
    const std::size_t empty = text.size();
    {
        // The message is written straight from the values, under their lock: one walk over both
        // ascending sequences, no value copied on its own. Every monitored value a reader has
        // written goes out, each push whole: a reader that has not polled again since the last
        // push is sent with its latest values.
        std::lock_guard lock(valueMutex_);
        auto value = valueMap_.begin();
        for (const auto uid : pushUids_) {
            while (value != valueMap_.end() && value->uid < uid) ++value;
            if (value == valueMap_.end()) break;
            if (value->uid != uid) continue;
            if (text.size() != empty) text += ',';
            text += R"({"Key":)";
            char digits[16];
            const auto written = std::to_chars(digits, digits + sizeof digits, uid);
            text.append(digits, written.ptr);
            text += R"(,"Value":)";
            appendJsonString(text, value->text);
            if (!value->colour.empty()) {
                text += R"(,"Color":)";
                appendJsonString(text, value->colour);
            }
            text += '}';
        }
    }
    if (text.size() == empty) return;
    text += "]}";
    lastPushSize_ = text.size();
    CommConnectionHandle connection = nullptr;
    {
        std::lock_guard lock(clientMutex_);
        connection = clientConnection_;
    }
    sendTo(connection, std::move(text));
}

}  // namespace vorn
