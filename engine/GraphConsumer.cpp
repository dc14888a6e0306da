// The graph consumer of CommonController: the live graph (its parameters, the live-graph thread
// that pushes and stores one cycle per polling period, and the stored points of the last minutes),
// the offline graph of a log file, and the graph half of the workspace.

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <utility>

#include "app/AppHelpers.h"
#include "app/CommandResponse.h"
#include "engine/CommonController.h"
#include "engine/GraphStore.h"
#include "engine/StoreSql.h"
#include "sdk/numbers/Numbers.h"

namespace vorn {
namespace {

using nlohmann::json;

constexpr auto kGraph = FeatureConsumer::Graph;
constexpr const char* kDateTimeFormat = "%d/%m%Y %H:%M:%S.";
constexpr const char* kPlayHead =
    R"({"Command":"PlayGraph1","CommandStatus":{"Message":"PlayGraph1 Success","Status":"Success"},"Data":[)";

// "params"."Args" as text; anything else is bad input.
std::string argsText(const json& params) {
    if (params.is_object()) {
        if (const auto it = params.find("Args"); it != params.end() && it->is_string())
            return it->get<std::string>();
    }
    throw std::invalid_argument("\"Args\" is not a text");
}

std::int32_t decimalArgs(const json& params) {
    const std::string text = argsText(params);
    const auto value = GraphStore::parseDecimal(text);
    if (!value) throw std::invalid_argument("\"Args\" is not a decimal number: " + text);
    return *value;
}

// A uid of the live graph, read whole: a negative one names no value and would answer success for
// a graph that changed nothing.
std::int32_t graphUid(const std::string& text) {
    const auto uid = numbers::whole(text, 0, std::numeric_limits<std::int32_t>::max());
    if (!uid) throw std::invalid_argument("not a uid: " + text);
    return static_cast<std::int32_t>(*uid);
}

// Runs the request's work; a failure answers the request's error text and goes on to the dispatcher.
template <class Work>
void answer(CommonController& controller, CommMsg& msg, const char* failure, Work&& work) {
    try {
        work();
    } catch (const std::exception&) {
        controller.sendError(msg, 1, failure);
        throw;
    }
}

}  // namespace

// ---- Parameters of the live graph ----

std::vector<std::int32_t> CommonController::leavesOf(std::int32_t uid) const {
    std::vector<std::int32_t> leaves;
    std::vector<std::int32_t> pending{uid};
    std::lock_guard lock(dataSetMutex_);
    while (!pending.empty()) {
        const std::int32_t next = pending.back();
        pending.pop_back();
        const auto it = dataSet_.find(next);
        if (it == dataSet_.end()) continue;
        if (it->second.leaf) {
            leaves.push_back(next);
        } else {
            // Children in their order: pushed reversed, taken from the back.
            pending.insert(pending.end(), it->second.children.rbegin(), it->second.children.rend());
        }
    }
    return leaves;
}

void CommonController::addGraphColumns(std::int32_t uid, bool refuseGraphed) {
    bool leaf = false;
    {
        std::lock_guard lock(dataSetMutex_);
        const auto it = dataSet_.find(uid);
        if (it == dataSet_.end()) throw std::invalid_argument("unknown uid " + std::to_string(uid));
        leaf = it->second.leaf;
    }
    // A group is stored as its leaves: each gets its column, and one graphed already keeps its own.
    const std::vector<std::int32_t> leaves = leavesOf(uid);
    std::lock_guard lock(alertMutex_);
    if (leaf && refuseGraphed && graphStore_->hasColumn(uid))
        throw std::runtime_error("Error in inserting a column into table");
    for (const auto each : leaves) {
        if (!graphStore_->hasColumn(each)) graphStore_->addColumn(each);
    }
}

void CommonController::AddParamToGraphRequest(json& params, CommMsg& msg, FeatureConsumer /*consumer*/) {
    answer(*this, msg, "AddParamToGraphRequest Failed", [&] {
        // The whole argument is checked before anything changes.
        const std::string text = argsText(params);
        const GraphStore::GraphArgument argument = GraphStore::parseGraphArgument(text);
        graphUid(text.substr(0, text.find(',')));
        const std::int32_t direction = *GraphStore::parseDecimal(argument.direction);
        addGraphColumns(argument.uid, true);
        selectParam(argument.uid, kGraph, true);
        const auto leaves = leavesOf(argument.uid);
        {
            std::lock_guard lock(selectionsMutex_);
            graphSelection_.emplace(argument.uid, direction);
            for (const auto leaf : leaves) graphSelection_.emplace(leaf, 0);
        }
        json data{
            {"UID", std::to_string(argument.uid)}, {"GraphDirection", argument.direction}, {"Unit", nullptr}};
        {
            std::lock_guard lock(dataSetMutex_);
            const auto it = dataSet_.find(argument.uid);
            if (it != dataSet_.end() && it->second.param.is_object()) {
                if (const auto unit = it->second.param.find("unit"); unit != it->second.param.end())
                    data["Unit"] = *unit;
            }
        }
        sendSuccess(msg, toCompactText(data));
    });
}

void CommonController::removeFromGraph(const json& params, bool single) {
    const std::string text = argsText(params);
    std::vector<std::int32_t> uids;
    if (single) {
        uids.push_back(graphUid(text));
    } else {
        // Cut as every list of the requests is: a final "," adds no empty uid ("5," is "5", as
        // "AddParamToGraph1" reads "5,1," as "5,1"); an empty uid between commas names nothing.
        for (const auto& field : storesql::splitFields(text)) uids.push_back(graphUid(field));
    }
    if (uids.empty()) throw std::invalid_argument("no uid");
    // A uid the tree does not hold selects nothing and has no column: it changes nothing, and the
    // known uids beside it still go. Under the database mutex no cycle is being stored while a
    // column goes.
    std::lock_guard lock(alertMutex_);
    for (const auto uid : uids) {
        selectParam(uid, kGraph, false);
        graphStore_->RemoveExpressionFromGraphs(uid);
        for (const auto leaf : leavesOf(uid)) graphStore_->RemoveExpressionFromGraphs(leaf);
    }
}

void CommonController::RemoveParamFromGraphRequest(json& params, CommMsg& msg, FeatureConsumer /*consumer*/) {
    answer(*this, msg, "RemoveParamFromGraphRequest Failed", [&] {
        removeFromGraph(params, false);
        sendSuccess(msg, toCompactText(json{{"UID", argsText(params)}}));
    });
}

void CommonController::RemoveParamFromGraph2Request(json& params, CommMsg& msg,
                                                    FeatureConsumer /*consumer*/) {
    answer(*this, msg, "RemoveParamFromGraphRequest Failed", [&] {
        removeFromGraph(params, true);
        sendSuccess(msg, toCompactText(json{{"UID", argsText(params)}}));
    });
}

// ---- The live-graph thread ----

void CommonController::StartGraphRequest(json& /*params*/, CommMsg& msg, FeatureConsumer consumer) {
    const bool wasRunning = consumerRunning(consumer);
    answer(*this, msg, "StartGraphRequest Failed", [&] {
        try {
            const AppSettings fresh = deps_.getSettings();
            if (fresh.pollingTime <= 0) throw std::runtime_error("polling period is not positive");
            setRunning(kGraph, true);
            setClientOnce(msg);
            startReaders(msg);
            sendSuccess(msg, "");
            {
                std::lock_guard lock(settingsMutex_);
                settings_ = fresh;
            }
            // A second Start keeps the thread that runs.
            if (graphThreadActive_) return;
            if (graphThread_.joinable()) graphThread_.join();
            const auto period =
                std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(fresh.pollingTime));
            graphThreadActive_ = true;
            graphThread_ = std::jthread([this, period](std::stop_token stop) { graphLoop(stop, period); });
        } catch (...) {
            if (!wasRunning) setRunning(kGraph, false);
            throw;
        }
    });
}

void CommonController::stopGraphThread() {
    graphThread_.request_stop();
    if (graphThread_.joinable()) graphThread_.join();
}

void CommonController::StopGraphRequest(json& /*params*/, CommMsg& msg, FeatureConsumer consumer) {
    answer(*this, msg, "StopGraphRequest Failed", [&] {
        setRunning(consumer, false);
        stopReaders(consumer);
        // Joined without alertMutex_: a turn past its flag test waits for it, then sees the flag
        // cleared and stores nothing.
        stopGraphThread();
        sendSuccess(msg, "");
        sendStopGraph2(msg);
    });
}

void CommonController::sendStopGraph2(const CommMsg& msg) {
    try {
        CommConnectionHandle connection = msg.getClient();
        {
            std::lock_guard lock(clientMutex_);
            clientConnection_ = connection;
        }
        sendTo(connection, R"({"Command":"StopGraph2","CommandStatus":{"Message":"","Status":"Success"}})");
        sendSuccess(msg, "");
    } catch (const std::exception&) {
        sendError(msg, 1, "StopGraphRequest Failed");
        throw;
    }
}

void CommonController::graphLoop(std::stop_token stop, Clock::duration period) {
    runFixedRate(
        *deps_.clock, period, TurnOrder::WaitFirst, stop, [this] { return consumerRunning(kGraph); },
        [this, &stop] { graphTurn(stop); });
    graphThreadActive_ = false;
}

void CommonController::graphTurn(std::stop_token stop) {
    std::vector<std::pair<std::int32_t, std::int32_t>> graphed;  // uid, direction
    {
        std::lock_guard lock(selectionsMutex_);
        const auto it = selections_.find(static_cast<std::int32_t>(kGraph));
        if (it == selections_.end() || it->second.empty()) return;  // nothing stored, nothing pushed
        for (const auto uid : it->second) {
            const auto direction = graphSelection_.find(uid);
            graphed.emplace_back(uid, direction == graphSelection_.end() ? 0 : direction->second);
        }
    }
    const auto now = deps_.clock->systemNow();
    GraphCycle cycle;
    cycle.timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    cycle.dateTime = formatTimeWithMilliseconds(kDateTimeFormat, now);
    cycle.values.reserve(graphed.size());
    std::vector<bool> sampled(graphed.size(), false);
    {
        std::lock_guard lock(valueMutex_);
        for (std::size_t i = 0; i < graphed.size(); ++i) {
            const std::string* value = valueMap_.find(graphed[i].first);
            sampled[i] = value != nullptr;
            cycle.values.emplace_back(graphed[i].first, sampled[i] ? *value : std::string());
        }
    }
    {
        std::lock_guard lock(alertMutex_);
        // A StopGraph1 that began while this turn waited for the lock stores nothing more.
        if (!consumerRunning(kGraph)) return;
        try {
            graphStore_->storeCycle(cycle);
        } catch (const std::exception&) {
        }
    }
    if (graphPointsActive_) return;
    const std::string info = std::to_string(cycle.timestamp);
    std::string text = kPlayHead;
    for (std::size_t i = 0; i < graphed.size(); ++i) {
        if (i != 0) text += ',';
        text += R"({"DateTime":)";
        appendJsonString(text, cycle.dateTime);
        text += R"(,"Direction":)";
        text += std::to_string(graphed[i].second);
        text += R"(,"Info":)";
        appendJsonString(text, info);
        text += R"(,"Key":)";
        text += std::to_string(graphed[i].first);
        if (sampled[i]) {
            text += R"(,"Value":)";
            appendJsonString(text, cycle.values[i].second);
        }
        text += '}';
    }
    text += "]}";
    CommConnectionHandle connection = nullptr;
    {
        std::lock_guard lock(clientMutex_);
        connection = clientConnection_;
    }
    sendTo(connection, std::move(text));
    deps_.clock->waitUntil(deps_.clock->now() + deps_.graphPushPause, stop);
}

// ---- The stored points ----

void CommonController::GetGraphPointsRequest(json& params, CommMsg& msg, FeatureConsumer /*consumer*/) {
    graphPointsActive_ = true;
    struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag = false; }
    };
    answer(*this, msg, "StartGraphRequest Failed", [&] {
        Clear clear{graphPointsActive_};
        const std::int32_t minutes = decimalArgs(params);
        if (minutes <= 0) throw std::invalid_argument("the span is not positive");
        const std::int64_t span = std::int64_t{minutes} * 60'000;
        std::string points = "null";
        {
            std::lock_guard lock(alertMutex_);
            graphStore_->GetGraphDataForNMinutes(false, points, span);
            // Nothing is stored in between (the live graph stores under the same mutex): the
            // second read finds no row and leaves the points as they are.
            graphStore_->GetGraphDataForNMinutes(true, points, 0);
        }
        // The points read, the reply and then the two pushes; before any Start they go to this
        // request's connection.
        sendSuccess(msg, "");
        CommConnectionHandle connection = msg.getClient();
        {
            std::lock_guard lock(clientMutex_);
            if (clientSet_) connection = clientConnection_;
        }
        sendTo(connection, points);
        sendTo(connection, std::move(points));
    });
}

// ---- The offline graph ----

void CommonController::LoadGraph2FileRequest(json& params, CommMsg& msg, FeatureConsumer /*consumer*/) {
    answer(*this, msg, "RemoveParamFromGraphRequest Failed", [&] {
        const std::string path = argsText(params);
        {
            std::lock_guard lock(alertMutex_);
            graphStore_->LoadFileForPlottingGraph(path);
        }
        sendSuccess(msg, "");
    });
}

void CommonController::GetGraph2DetailsRequest(json& /*params*/, CommMsg& msg, FeatureConsumer /*consumer*/) {
    answer(*this, msg, "RemoveParamFromGraphRequest Failed", [&] {
        json data;
        {
            std::lock_guard lock(alertMutex_);
            graphStore_->GetGraph2DetailsFromFile(data);
        }
        sendSuccess(msg, toCompactText(data));
    });
}

void CommonController::AddParamToGraph2Request(json& params, CommMsg& msg, FeatureConsumer /*consumer*/) {
    answer(*this, msg, "AddParamToGraphRequest Failed", [&] {
        // A position of the loaded file's "Row" list, or -1 for its relative-time column: an index
        // that names no column of the file would plot nothing under a success.
        const std::int32_t index = decimalArgs(params);
        {
            std::lock_guard lock(alertMutex_);
            json details;
            graphStore_->GetGraph2DetailsFromFile(details);
            const auto row = details.find("Row");
            const std::size_t columns = row == details.end() ? 0 : row->size();
            if (index < -1 || (index >= 0 && static_cast<std::size_t>(index) >= columns))
                throw std::out_of_range("no column " + std::to_string(index) + " in the loaded file");
            graphStore_->AddParamForOfflineGraph(index);
        }
        sendSuccess(msg, toCompactText(json{{"UID", index}}));
    });
}

void CommonController::StartGraph2Request(json& /*params*/, CommMsg& msg, FeatureConsumer /*consumer*/) {
    answer(*this, msg, "StartGraphRequest Failed", [&] {
        // The points of a long log are many: the reply is written as text around them in one string
        // and handed on as it is, never held as JSON values nor copied.
        const json request = json::parse(msg.data());
        const json& command = request.at("Command");
        std::string head = responseEnvelopeText(command, command.get<std::string>(), "Success", "Success",
                                                std::string_view());
        head.pop_back();  // the envelope's closing brace: the data goes before it
        std::string reply;
        {
            std::lock_guard lock(alertMutex_);
            reply = graphStore_->offlineGraphText(head, "}");
        }
        sendTo(msg.getClient(), std::move(reply));
    });
}

// ---- Workspace and tests ----

void CommonController::restoreWorkspaceGraph(IMonitorTreeView& tree) {
    for (const auto& [uid, direction] : tree.getCheckedSets()) {
        try {
            addGraphColumns(uid, false);
        } catch (const std::exception&) {
            continue;
        }
        selectParam(uid, kGraph, true);
        const auto leaves = leavesOf(uid);
        std::lock_guard lock(selectionsMutex_);
        graphSelection_.emplace(uid, direction);
        for (const auto leaf : leaves) graphSelection_.emplace(leaf, 0);
    }
}

void CommonController::withGraphStore(const std::function<void(GraphStore&)>& work) {
    std::lock_guard lock(alertMutex_);
    work(*graphStore_);
}

}  // namespace vorn
