// The alert consumer of CommonController: the eight alert requests, the alert sampler, the
// pushed alert summary and the alert half of the workspace.

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app/AppHelpers.h"
#include "app/QuotedText.h"
#include "engine/AlertExpression.h"
#include "engine/AlertStore.h"
#include "engine/CommonController.h"
#include "engine/StoreSql.h"
#include "sdk/numbers/Numbers.h"

namespace vorn {
namespace {

using nlohmann::json;

constexpr auto kAlert = FeatureConsumer::Alert;
// How long StartAlert waits for the first summary before it replies.
constexpr auto kFirstSummaryWait = std::chrono::seconds(5);

// "params"."Args" as text; anything else fails with the JSON library's type error.
std::string argsText(const json& params) {
    if (params.is_object()) {
        if (const auto it = params.find("Args"); it != params.end()) return it->get<std::string>();
    }
    return json().get<std::string>();
}

// Counts a worker thread as alive from before its start to its end.
class AliveMark {
  public:
    explicit AliveMark(std::atomic<int>& count) : count_(count) {}
    ~AliveMark() { --count_; }
    AliveMark(const AliveMark&) = delete;
    AliveMark& operator=(const AliveMark&) = delete;

  private:
    std::atomic<int>& count_;
};

// The value a condition names, from where the condition's text starts: the text up to its
// operator, a unit's parentheses kept ("Battery0_Time Left(Minutes)"), the ")" that closes the
// condition and the blanks around it left out.
std::string namedValue(std::string_view condition) {
    const std::string_view text = condition.substr(0, condition.find_first_of("<>=@#&|"));
    std::size_t end = 0;
    int open = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '(') {
            ++open;
        } else if (text[i] == ')') {
            if (open == 0) break;
            --open;
        }
        end = i + 1;
    }
    std::string_view name = text.substr(0, end);
    const std::size_t first = name.find_first_not_of(' ');
    if (first == std::string_view::npos) return std::string(condition.substr(0, condition.find(')')));
    name = name.substr(first, name.find_last_not_of(' ') + 1 - first);
    return std::string(name);
}

// The display texts of a loaded workspace's alerts, from the tree's alert names: a text to its
// uid token, or to none when several values share it.
class WorkspaceAlertNames {
  public:
    explicit WorkspaceAlertNames(const json& names) {
        if (!names.is_object()) return;
        for (const auto& [name, token] : names.items()) {
            if (name.empty()) continue;
            tokens_.emplace(name, token.is_string() ? std::optional<std::string>(token.get<std::string>())
                                                    : std::nullopt);
            lengths_.insert(name.size());
        }
    }
    bool empty() const { return tokens_.empty(); }

    // The expression with each display text in it replaced by its uid token, the longest text at
    // each place first, in one pass (a token put in is never read as a name again). `reason` tells
    // why the result cannot be evaluated, and is empty when it can.
    std::string withUids(const std::string& expression, std::string& reason) const {
        std::string out;
        for (std::size_t at = 0; at < expression.size();) {
            bool replaced = false;
            for (const std::size_t length : lengths_) {
                if (length > expression.size() - at) continue;
                const auto found = tokens_.find(expression.substr(at, length));
                if (found == tokens_.end()) continue;
                if (found->second) {
                    out += *found->second;
                } else {
                    if (reason.empty())
                        reason = quotedText(found->first, kShownTextBytes) +
                                 " names several values; none is chosen by guess";
                    out += found->first;
                }
                at += length;
                replaced = true;
                break;
            }
            if (!replaced) out += expression[at++];
        }
        if (!reason.empty()) return out;
        // Every text between separators is a condition on a uid; any other names no value here.
        std::size_t start = 0;
        for (std::size_t i = 0; i <= out.size(); ++i) {
            if (i < out.size() && std::string_view("()&|").find(out[i]) == std::string_view::npos) continue;
            const std::size_t at = start;
            const std::string_view text = std::string_view(out).substr(at, i - at);
            start = i + 1;
            if (text.empty()) continue;
            const std::size_t first = text.find('$');
            if (first != std::string_view::npos && text.find('$', first + 1) != std::string_view::npos)
                continue;
            reason = text.find_first_not_of(' ') == std::string_view::npos
                         ? "the expression cannot be read (a blank stands between its conditions)"
                         : quotedText(namedValue(std::string_view(out).substr(at)), kShownTextBytes) +
                               " is no value of this machine";
            return out;
        }
        // Whether the expression can be read is the add's to say.
        return out;
    }

  private:
    std::unordered_map<std::string, std::optional<std::string>> tokens_;
    std::set<std::size_t, std::greater<>> lengths_;
};

// A display expression, its names turned into uids, that the alerts cannot read, as the add and a
// workspace's restore both tell it: with what cannot be read in it ("$5$>3 5": the constant "3 5"
// is no number).
std::string displayRefusal(const ExpressionRefused& refused) {
    return "Invalid display expression: the expression cannot be read (" + refused.why() + ")";
}

// One condition of a loaded workspace, on its own: one that names no value of this tree is kept,
// left out of the alerts with its reason, and costs the others nothing.
void restoreAlertRow(AlertStore& store, const json& condition, const WorkspaceAlertNames& names) {
    try {
        const json& written = condition.at("exp");
        // An expression that is no text is kept as its JSON, left out with its reason.
        const std::string expression = numbers::typed(written);
        // A level written as a number is read as its text would be.
        const std::string level = numbers::typed(condition.at("lvl"));
        std::string reason;
        std::string withUids;
        if (written.is_string()) {
            withUids = names.withUids(expression, reason);
            if (!reason.empty()) reason = "Left out: " + reason;
        } else {
            reason = "Left out: \"exp\" takes a text, not " + shownValue(written);
        }
        std::string output;
        if (reason.empty()) {
            try {
                store.AddExpressionToAlerts(expression + "," + level + "," + withUids, output);
                return;
            } catch (const ExpressionRefused& e) {
                // The expression with uids is the workspace's display expression turned: refused
                // as the add refuses that one.
                reason = "Left out: " + displayRefusal(e);
            } catch (const std::exception& e) {
                reason = std::string("Left out: ") + e.what();
            }
        }
        // A level out of its range is kept as the workspace had it, with the row left out; one
        // that is no whole number keeps its row as well, at level 0 (none), its reason naming
        // what the workspace held, so that a save does not lose the condition unseen.
        const auto kept = numbers::whole(level, INT32_MIN, INT32_MAX);
        store.addLeftOutExpression(expression, kept ? static_cast<std::int32_t>(*kept) : 0, reason, output);
    } catch (const std::exception&) {
        // A condition without a display expression or a level has nothing to keep.
    }
}

// The display expression, its names turned into uids, as the alerts read it; refused as a display
// expression that cannot be read, not as one that reads otherwise than the expression with uids.
AlertExpression displayRead(const std::string& named) {
    try {
        return AlertExpression(named);
    } catch (const ExpressionRefused& e) {
        throw std::invalid_argument(displayRefusal(e));
    }
}

}  // namespace

void CommonController::checkAlertRow(const std::string& args, std::size_t fieldCount) {
    const std::vector<std::string> fields = storesql::splitFields(args);
    // A row of another shape is the store's to refuse.
    if (fields.size() != fieldCount) return;
    // What the store refuses is refused first, with its own reason; only a row it would take is
    // looked at by its names.
    (void)alertLevel(fields[1]);
    const AlertExpression readable(fields[2]);
    if (fieldCount == 4) (void)alertRowIndex(fields[3]);
    if (fields[0].empty()) throw std::invalid_argument("Expression is null");
    std::shared_ptr<IMonitorTreeView> tree;
    {
        std::lock_guard lock(dataSetMutex_);
        tree = treeView_;
    }
    // The values of this machine are known once the tree is made, whichever request comes first.
    if (!tree) {
        createMonitorTreeView();
        std::lock_guard lock(dataSetMutex_);
        tree = treeView_;
    }
    // The check a workspace's row gets when it is restored: the display expression names values
    // of this machine, and the expression with uids reads as the one those names give, however
    // each spells its operators and constants. A row the add takes is thus restored as it was,
    // never left out or turned to another value.
    const WorkspaceAlertNames names(tree->getStaticData());
    std::string reason;
    const std::string named = names.withUids(fields[0], reason);
    if (!reason.empty()) throw std::invalid_argument("Invalid display expression: " + reason);
    // "($5$ = 90.0)" reads as "($5$==90)", not as "($5$=91)" or "($6$=90)".
    if (!displayRead(named).readsAs(readable))
        throw std::invalid_argument("The expression with uids " + quotedText(fields[2], kShownTextBytes) +
                                    " is not the display expression's " + quotedText(named, kShownTextBytes));
}

void CommonController::AddToAlertListRequest(json& params, CommMsg& msg, FeatureConsumer /*consumer*/) {
    try {
        const std::string args = argsText(params);
        // Before the alert mutex: the check may make the tree, which takes the other locks.
        checkAlertRow(args, 3);
        std::lock_guard lock(alertMutex_);
        std::string output;
        alertStore_->AddExpressionToAlerts(args, output);
        sendSuccess(msg, output);
    } catch (const std::exception& e) {
        sendError(msg, 1, e.what());
    }
}

void CommonController::RemoveFromAlertListRequest(json& params, CommMsg& msg, FeatureConsumer /*consumer*/) {
    std::lock_guard lock(alertMutex_);
    try {
        const std::string args = argsText(params);
        // "<uid>,<row index>"; every part is read whole before anything changes, and further
        // parts, each a row index, are not used. Cut as every list of the requests is.
        const std::vector<std::string> parts = storesql::splitFields(args);
        if (parts.size() < 2) throw std::invalid_argument("Invalid argument");
        const std::int32_t uid = alertUid(parts[0]);
        std::int32_t rowIndex = 0;
        for (std::size_t i = 1; i < parts.size(); ++i) {
            const std::int32_t index = alertRowIndex(parts[i]);
            if (i == 1) rowIndex = index;
        }
        selectParam(uid, kAlert, false);
        std::string output;
        alertStore_->RemoveExpressionFromAlerts(rowIndex, output);
        sendSuccess(msg, output);
    } catch (const std::exception& e) {
        sendError(msg, 1, e.what());
    }
}

void CommonController::UpdateAlertListRequest(json& params, CommMsg& msg, FeatureConsumer /*consumer*/) {
    try {
        const std::string args = argsText(params);
        // Before the alert mutex: the check may make the tree, which takes the other locks.
        checkAlertRow(args, 4);
        std::lock_guard lock(alertMutex_);
        std::string output;
        alertStore_->UpdateExpressionInAlerts(args, output);
        sendSuccess(msg, output);
    } catch (const std::exception& e) {
        sendError(msg, 1, e.what());
    }
}

void CommonController::GetAlertFileNameRequest(json& /*params*/, CommMsg& msg, FeatureConsumer /*consumer*/) {
    std::lock_guard lock(alertMutex_);
    try {
        std::string output;
        alertStore_->getReportFileName(output);
        sendSuccess(msg, output);
    } catch (const std::exception& e) {
        sendError(msg, 1, e.what());
    }
}

void CommonController::LoadAlertsDataRequest(json& /*params*/, CommMsg& msg, FeatureConsumer /*consumer*/) {
    std::lock_guard lock(alertMutex_);
    try {
        // Written once as text and sent as it is: a list of thousands of rows is not built as a
        // document, parsed again and written again.
        const std::string expressions = alertStore_->alertExpressionsText();
        const json request = json::parse(msg.data());
        replies_.sendSuccessCompactData(msg, request.at("Command"), expressions.empty() ? "[]" : expressions);
    } catch (const std::exception& e) {
        sendError(msg, 1, e.what());
    }
}

void CommonController::GetParamTypeRequest(json& params, CommMsg& msg, FeatureConsumer /*consumer*/) {
    std::string reason;
    try {
        const std::string args = argsText(params);
        std::int32_t uid = 0;
        try {
            uid = alertUid(args);
        } catch (const std::invalid_argument& e) {
            // The uid as typed is named: "7abc" is no uid 7.
            reason = std::string(": ") + e.what();
            throw;
        }
        json type;
        {
            std::lock_guard lock(dataSetMutex_);
            const auto it = dataSet_.find(uid);
            if (it == dataSet_.end()) {
                reason = ": the monitor tree holds no uid " + std::to_string(uid);
                throw std::invalid_argument(reason);
            }
            if (it->second.param.is_object()) type = it->second.param.value("type", json());
        }
        sendSuccess(msg, type == "string" ? "1" : "2");
    } catch (const std::exception&) {
        sendError(msg, 1, "GetParamTypeRequest Failed" + reason);
        throw;
    }
}

void CommonController::StartAlertRequest(json& params, CommMsg& msg, FeatureConsumer consumer) {
    // Everything a start needs is checked before anything changes: a refused start opens no report,
    // names no new one and leaves alerts already running as they were.
    AppSettings fresh;
    std::set<std::int32_t> uids;
    try {
        argsText(params);
        fresh = settingsWithUserFolders();
        if (fresh.pollingTime <= 0) throw std::runtime_error("polling period is not positive");
        // Like a log, a report is written in the user's alert folder or not at all.
        if (fresh.alertPath.empty()) throw std::runtime_error("the alert folder is not known");
        std::lock_guard lock(alertMutex_);
        alertStore_->markAlertUids(uids);
    } catch (const std::exception&) {
        sendError(msg, 1, "StartAlertRequest Failed");
        throw;
    }
    try {
        // Workers of an earlier run (a Start without Stop, or a summary push still in its last
        // second) are stopped first: there is never a second sampler or summary thread.
        stopAlertWorkers();
        {
            std::lock_guard lock(alertMutex_);
            alertStore_->HandleAlertsData(fresh.alertPath);
            setRunning(consumer, true);
        }
        for (const auto uid : uids) selectParam(uid, kAlert, true);
        setClientOnce(msg);
        startReaders(msg);
        {
            std::lock_guard lock(settingsMutex_);
            settings_ = fresh;
        }
        const auto period =
            std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(fresh.pollingTime));
        startAlertWorker(alertSampler_,
                         [this, period](std::stop_token stop) { alertSamplerLoop(stop, period); });
        auto firstTurnDone = std::make_shared<std::promise<void>>();
        std::future<void> firstSummary = firstTurnDone->get_future();
        startAlertWorker(alertSummary_, [this, copy = msg, firstTurnDone](std::stop_token stop) {
            SendAlertData(stop, copy, firstTurnDone);
        });
        // The first summary goes out at once; the reply follows it, so a client always sees them in
        // this order. The wait is bounded: a push thread that never turns costs no more than this.
        firstSummary.wait_for(kFirstSummaryWait);
        sendSuccess(msg, "");
    } catch (const std::exception& e) {
        // The expression list stays; nothing of this run is left running.
        setRunning(consumer, false);
        stopAlertWorkers();
        try {
            stopReaders(consumer);
            std::lock_guard lock(alertMutex_);
            alertStore_->deleteAllRows(AlertStore::Table::Occurrences);
        } catch (const std::exception&) {
        }
        // A report that cannot be opened is named with why: an alert folder removed since the start
        // says so.
        const auto* refused = dynamic_cast<const ReportRefused*>(&e);
        sendError(msg, 1,
                  std::string("StartAlertRequest Failed") + (refused ? std::string(": ") + e.what() : ""));
        throw;
    }
}

void CommonController::StopAlertRequest(json& /*params*/, CommMsg& msg, FeatureConsumer consumer) {
    try {
        setRunning(consumer, false);
        std::set<std::int32_t> selected;
        {
            std::lock_guard lock(selectionsMutex_);
            if (const auto it = selections_.find(static_cast<std::int32_t>(kAlert)); it != selections_.end())
                selected = it->second;
        }
        for (const auto uid : selected) selectParam(uid, kAlert, false);
        stopReaders(consumer);
        // Joined without alertMutex_: a sampler past its flag test waits for it, then sees the flag
        // cleared and stores nothing. The report's summary comes after its last store.
        stopAlertWorkers();
        {
            std::lock_guard lock(alertMutex_);
            alertStore_->closeReport();
            alertStore_->deleteAllRows(AlertStore::Table::Occurrences);
        }
        sendSuccess(msg, "");
    } catch (const std::exception&) {
        sendError(msg, 1, "StopAlertRequest Failed");
        throw;
    }
}

void CommonController::startAlertWorker(std::jthread& slot, std::function<void(std::stop_token)> work) {
    ++alertThreadsAlive_;
    try {
        slot = std::jthread(std::move(work));
    } catch (...) {
        --alertThreadsAlive_;
        throw;
    }
}

void CommonController::stopAlertWorkers() {
    alertSampler_.request_stop();
    alertSummary_.request_stop();
    if (alertSampler_.joinable()) alertSampler_.join();
    if (alertSummary_.joinable()) alertSummary_.join();
}

void CommonController::alertSamplerLoop(std::stop_token stop, Clock::duration period) {
    const AliveMark alive(alertThreadsAlive_);
    // The uids selected when the run started; uids added later join at the next StartAlert.
    std::set<std::int32_t> uids;
    {
        std::lock_guard lock(selectionsMutex_);
        if (const auto it = selections_.find(static_cast<std::int32_t>(kAlert)); it != selections_.end())
            uids = it->second;
    }
    runFixedRate(
        *deps_.clock, period, TurnOrder::WaitFirst, stop, [this] { return consumerRunning(kAlert); },
        [&] { alertSamplerTurn(uids); });
}

void CommonController::alertSamplerTurn(const std::set<std::int32_t>& uids) {
    std::vector<std::pair<std::int32_t, std::string>> values;
    {
        std::lock_guard lock(valueMutex_);
        for (const auto uid : uids) {
            if (const std::string* text = valueMap_.find(uid)) values.emplace_back(uid, *text);
        }
    }
    json batch = json::array();
    {
        std::lock_guard lock(dataSetMutex_);
        for (auto& [uid, value] : values) {
            // A uid whose node went with a rebuilt tree is left out.
            const auto node = dataSet_.find(uid);
            if (node == dataSet_.end()) continue;
            const auto now = std::chrono::system_clock::now();
            const auto epoch =
                std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
            const json& param = node->second.param;
            json name = param.is_object() && param.contains("name") ? param["name"] : json(node->second.name);
            batch.push_back({{"Key", uid},
                             {"paramValue", std::move(value)},
                             {"Info", std::to_string(epoch)},
                             {"DateTime", formatTimeWithMilliseconds("%d/%m%Y %H:%M:%S.", now)},
                             {"Name", std::move(name)},
                             {"GroupName", node->second.parentName}});
        }
    }
    if (batch.empty()) return;
    std::lock_guard lock(alertMutex_);
    // Tested again under the lock: a Stop that cleared the flag meanwhile gets no later store.
    if (!consumerRunning(kAlert)) return;
    alertStore_->StoreAlertData(batch);
}

void CommonController::SendAlertData(std::stop_token stop, CommMsg msg,
                                     std::shared_ptr<std::promise<void>> firstTurnDone) {
    const AliveMark alive(alertThreadsAlive_);
    bool failed = false;
    bool firstTurn = true;
    const auto firstTurnEnded = [&] {
        if (!std::exchange(firstTurn, false)) return;
        firstTurnDone->set_value();
    };
    runFixedRate(
        *deps_.clock, std::chrono::seconds(1), TurnOrder::WorkFirst, stop,
        [&] { return !failed && consumerRunning(kAlert); },
        [&] {
            try {
                json data;
                alertStore_->GetAlertSummary(data);
                json message{{"Command", "AlertSummary"},
                             {"CommandStatus", {{"Status", "Success"}, {"Message", "AlertSummary Success"}}},
                             {"Data", std::move(data)}};
                CommConnectionHandle connection = nullptr;
                {
                    std::lock_guard lock(clientMutex_);
                    connection = clientConnection_;
                }
                sendTo(connection, toCompactText(message));
            } catch (const std::exception&) {
                // Summaries stop until the next StartAlert.
                failed = true;
                sendError(msg, 1, "SendAlertData Failed");
            }
            firstTurnEnded();
        });
    firstTurnEnded();
}

nlohmann::json CommonController::getAlertsForWorkspace() const {
    std::set<std::int32_t> uids;
    json alerts;
    {
        std::lock_guard lock(alertMutex_);
        alerts = alertStore_->getAlertConditions(uids);
    }
    if (alerts.is_null()) return alerts;
    std::lock_guard lock(dataSetMutex_);
    for (const auto uid : uids) {
        const auto it = dataSet_.find(uid);
        if (it == dataSet_.end()) continue;
        const json& param = it->second.param;
        json feature = json::object();
        for (const char* key : {"reader", "name", "groupName", "unit"})
            feature[key] = param.is_object() ? param.value(key, json()) : json();
        alerts["Features"].push_back(std::move(feature));
    }
    return alerts;
}

void CommonController::restoreWorkspaceAlerts(IMonitorTreeView& tree) {
    json conditions;
    {
        std::lock_guard lock(workspaceMutex_);
        const json* at = &workspaceJson_;
        for (const char* key : {"VornWorkSpace", "ALERTSCHECKED", "Condition"}) {
            if (!at->is_object() || !at->contains(key)) {
                at = nullptr;
                break;
            }
            at = &(*at)[key];
        }
        if (at != nullptr) conditions = *at;
    }
    const WorkspaceAlertNames names(tree.getStaticData());

    std::lock_guard lock(alertMutex_);
    alertStore_->inOneCommit([&] {
        for (const auto table :
             {AlertStore::Table::Expressions, AlertStore::Table::Occurrences, AlertStore::Table::Parameters})
            alertStore_->deleteAllRows(table);
        if (names.empty() || !conditions.is_array()) return;
        for (const json& condition : conditions) {
            // The rows restored so far stay; the reply is a failure.
            if (deps_.stopRequested && deps_.stopRequested())
                throw std::runtime_error("the program is ending");
            restoreAlertRow(*alertStore_, condition, names);
        }
    });
}

}  // namespace vorn
