/*
 * Lets a test run the real controller and handlers without hardware, a network or real time.
 * EngineRig::dependencies() binds the rig's members into the callbacks a controller is built from;
 * request() and runRequest() then push a command through a handler and cut out the messages it
 * caused. FakeReader and Capture are reached from the engine's worker threads as well as the
 * test's, so each guards its state with its own mutex, hands out copies, and offers a bounded wait
 * instead of a sleep. The callbacks hold the rig's address, so the rig must outlive the controller
 * and must not move.
 */
#pragma once
// Fakes for the engine's tests: a clock the test advances, readers and a monitor tree scripted by
// the test, and a sender that keeps every message.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/AppSettings.h"
#include "app/CommMsg.h"
#include "app/IReaderApi.h"
#include "app/UserFolders.h"
#include "engine/CommonController.h"
#include "engine/EngineCmdHandler.h"
#include "engine/FixedRate.h"
#include "engine/MonitorTree.h"

namespace vorn::test {

// A reader that writes "<uid>:<turn>" for every selected uid and records what it was told.
class FakeReader final : public api::IReaderApi {
  public:
    // name_ is a member of the base, so it is assigned in the body; a derived class cannot name it
    // in its initializer list.
    explicit FakeReader(std::string name) { name_ = std::move(name); }
    std::int32_t Init() override { return 0; }
    std::int32_t GetValue(nlohmann::json, std::string& output) override {
        output = "1";
        return 0;
    }
    // One call is one poll. The counter rises before the texts are made, so uid 12 gets "12:1" on
    // the first poll and "12:2" on the second, which lets a test tell the turns apart. Entries
    // already in `values` for other uids are left alone.
    std::int32_t GetFeatureValues(std::map<std::int32_t, std::string>& values) override {
        std::lock_guard lock(mutex_);
        ++polls_;
        for (const auto& [uid, on] : selected_) {
            // A deselected uid stays in the map with false and is skipped here. An empty
            // valueText_ means "make the text from the counter", so an empty reading cannot be
            // scripted.
            if (on)
                values[uid] =
                    valueText_.empty() ? std::to_string(uid) + ":" + std::to_string(polls_) : valueText_;
        }
        // Signalled under the lock and after the values are written, so a test that waitForPolls()
        // wakes knows this poll has filled its map.
        polled_.notify_all();
        return 0;
    }
    void SetUIDstoFeatures(nlohmann::json) override {}
    void GetSupportedFeatures(std::string& output) override { output = "{}"; }
    // Two records are kept: selected_ holds the latest state of a uid and steers the polls, while
    // told_ keeps the calls in order, repeats included, so a test can see a redundant or
    // misordered update.
    void UpdateComponentFeatureSet(std::int32_t uid, bool selected) override {
        std::lock_guard lock(mutex_);
        selected_[uid] = selected;
        told_.emplace_back(uid, selected);
    }

    std::vector<std::pair<std::int32_t, bool>> told() const {
        std::lock_guard lock(mutex_);
        return told_;
    }
    int polls() const {
        std::lock_guard lock(mutex_);
        return polls_;
    }
    // `count` is the total since the reader was made, not a number of further polls. The limit is
    // 20 seconds of real time, since the manual clock does not move by itself; false means the
    // limit ran out.
    bool waitForPolls(int count) {
        std::unique_lock lock(mutex_);
        return polled_.wait_for(lock, std::chrono::seconds(20), [&] { return polls_ >= count; });
    }
    // Gives every selected uid the same text from the next poll on; an empty text goes back to the
    // numbered ones.
    void setValueText(std::string text) {
        std::lock_guard lock(mutex_);
        valueText_ = std::move(text);
    }

  private:
    // Mutable so that the const getters can lock it; it guards all the fields below.
    mutable std::mutex mutex_;
    std::condition_variable polled_;
    std::map<std::int32_t, bool> selected_;
    std::vector<std::pair<std::int32_t, bool>> told_;
    std::string valueText_;
    int polls_ = 0;
};

// A monitor tree given by the test: a root (uid 0), groups and leaves.
class FakeTree final : public IMonitorTreeView {
  public:
    // What the fake answers. The defaults describe a tree that loads with result 0 and carries no
    // marks; a test sets createResult or indexResult to have that one step return another code.
    struct Script {
        MonitorIndex index;
        std::set<std::int32_t> monitorMarks;
        std::map<std::int32_t, std::int32_t> graphMarks;
        nlohmann::json staticData = nlohmann::json::object();
        std::int32_t createResult = 0;
        std::int32_t indexResult = 0;
        std::string treeText = R"({"Name":"Monitor All"})";
        nlohmann::json commonData = nlohmann::json::array({{{"pluginName", "CPU Component"}}});
    };
    // The tree keeps its own copy of the script, so a later change to the rig's script reaches
    // only trees made afterwards.
    explicit FakeTree(Script script) : script_(std::move(script)) {}

    // Records its arguments before answering, so a test can inspect them even when createResult is
    // scripted to a failure.
    std::int32_t CreateTreeView(nlohmann::json workspace, std::vector<std::string> flags) override {
        workspace_ = std::move(workspace);
        flags_ = std::move(flags);
        return script_.createResult;
    }
    // Copies the script's index out, so the same tree can be indexed again. The index is filled in
    // whatever indexResult says.
    std::int32_t buildIndex(MonitorIndex& index) override {
        index = script_.index;
        return script_.indexResult;
    }
    std::string getTreeString() override { return script_.treeText; }
    nlohmann::json getTableHeader() override { return {{"Header", "table"}}; }
    nlohmann::json getSystemData() override { return {{"System", "data"}}; }
    nlohmann::json getCommonData() override { return script_.commonData; }
    std::set<std::int32_t> getMonitorSelection() override { return script_.monitorMarks; }
    std::map<std::int32_t, std::int32_t> getCheckedSets() override { return script_.graphMarks; }
    nlohmann::json getStaticData() override { return script_.staticData; }

    // Public so that a test can read what the last CreateTreeView call was given.
    nlohmann::json workspace_;
    std::vector<std::string> flags_;

  private:
    Script script_;
};

// Every message the controller or a handler sent, in order.
class Capture {
  public:
    // The returned function keeps a pointer to this Capture, which must therefore outlive whoever
    // holds it. It may be called from any thread and reports success for every message it records.
    ResponseSender sender() {
        return [this](CommMsg message) {
            std::lock_guard lock(mutex_);
            // Parsed before anything is stored: a text that is not JSON throws here and leaves the
            // three lists equally long, so index i means the same message in each.
            messages_.push_back(nlohmann::json::parse(message.data()));
            texts_.push_back(message.data());
            connections_.push_back(message.getClient());
            arrived_.notify_all();
            return true;
        };
    }
    std::vector<nlohmann::json> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // The messages as they were sent, byte for byte.
    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }
    // Counts from the start of the capture, and messages are never removed. To wait for new ones,
    // take size() before the trigger and wait for that plus the number expected.
    bool waitForCount(std::size_t count) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return messages_.size() >= count; });
    }
    // Gives a null JSON value when nothing was sent, so test for null before looking up keys.
    nlohmann::json last() const {
        std::lock_guard lock(mutex_);
        return messages_.empty() ? nlohmann::json() : messages_.back();
    }
    std::vector<CommConnectionHandle> connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }

  private:
    // Guards the three lists below, which grow together, one entry each per message.
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<nlohmann::json> messages_;
    std::vector<std::string> texts_;
    std::vector<CommConnectionHandle> connections_;
};

inline MonitorNode leafNode(std::int32_t uid, std::string name, std::string parent, std::string reader) {
    MonitorNode node;
    node.uid = uid;
    node.name = std::move(name);
    node.parentName = std::move(parent);
    node.leaf = true;
    // Reads node.name and node.parentName because `name` and `parent` were moved from above and no
    // longer hold their texts. The unit starts empty; a test that needs one sets param["unit"] in
    // its script.
    node.param = {
        {"reader", std::move(reader)}, {"name", node.name}, {"groupName", node.parentName}, {"unit", ""}};
    return node;
}

inline MonitorNode groupNode(std::int32_t uid, std::string name, std::string parent,
                             std::vector<std::int32_t> children) {
    // Children are linked by uid only and are not checked here; the caller must put a node for
    // each of them into the index too. The leaf flag keeps its default.
    MonitorNode node;
    node.uid = uid;
    node.name = std::move(name);
    node.parentName = std::move(parent);
    node.children = std::move(children);
    return node;
}

// Two readers, "CPU" (uids 12, 13, 14 under group 10) and "PCH" (uid 21 under group 20); group 30
// holds leaf 31 of a reader the platform lacks ("DG").
inline FakeTree::Script standardTree() {
    FakeTree::Script script;
    // The links run both ways and must agree: a group lists its children's uids, and each child
    // repeats the group's name as its parent's name.
    script.index[0] = groupNode(0, "Monitor All", "", {10, 20, 30});
    script.index[10] = groupNode(10, "Package", "Monitor All", {12, 13, 14});
    script.index[12] = leafNode(12, "Package Power", "Package", "CPU");
    script.index[13] = leafNode(13, "Core 0 Frequency", "Package", "CPU");
    script.index[14] = leafNode(14, "Package Temperature", "Package", "CPU");
    script.index[20] = groupNode(20, "Chipset", "Monitor All", {21});
    script.index[21] = leafNode(21, "PCH Temperature", "Chipset", "PCH");
    script.index[30] = groupNode(30, "Graphics", "Monitor All", {31});
    script.index[31] = leafNode(31, "GPU Power", "Graphics", "DG");
    return script;
}

// A controller over fakes: readers "CPU" and "PCH" ("DG" is named by the features but absent),
// a manual clock, a capturing sender and its own database folder.
struct EngineRig {
    // Shared with the controller, so the test keeps a handle to move time and to script the
    // readers while the engine runs.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeReader> cpu = std::make_shared<FakeReader>("CPU");
    std::shared_ptr<FakeReader> pch = std::make_shared<FakeReader>("PCH");
    Capture capture;
    // Guarded by settingsMutex once a controller exists; change it through setSettings() from then
    // on. A plain write is fine before that.
    AppSettings settings;
    std::mutex settingsMutex;
    bool client = true;
    // Copied at each makeTree call, so an edited script takes effect the next time the controller
    // makes a tree.
    FakeTree::Script tree = standardTree();
    // The tree made last; null until the controller has asked for one.
    std::shared_ptr<FakeTree> lastTree;
    // The user's folders as the controller finds them; set by dependencies() below the rig's
    // folder (made by none), so no test touches the real home.
    std::function<UserFolders()> userFolders;
    // The program's stop signal as the controller sees it.
    std::atomic<bool> stopping{false};

    EngineRig() {
        settings.displayRefreshTime = 1000;
        settings.pollingTime = 500;
    }

    // Replaces the settings as a whole under the lock the getSettings callback takes, so an engine
    // thread reads either the old set or the new one, never a mix.
    void setSettings(const AppSettings& s) {
        std::lock_guard lock(settingsMutex);
        settings = s;
    }

    // Most callbacks read the rig at the time of the call rather than a value copied now, so a
    // test may change the rig after the controller is built.
    EngineDependencies dependencies(const std::filesystem::path& folder) {
        EngineDependencies deps;
        deps.isClientSku = [this] { return client; };
        deps.getSettings = [this] {
            std::lock_guard lock(settingsMutex);
            return settings;
        };
        // For a key other than the two known ones, such as "DG", `out` stays untouched and the
        // nonzero result reports that there is no reader.
        deps.getReader = [this](const std::string& key,
                                std::shared_ptr<api::IReaderApi>& out) -> std::int32_t {
            if (key == "CPU")
                out = cpu;
            else if (key == "PCH")
                out = pch;
            else
                return 2005;
            return 0;
        };
        deps.loadFeatures = [] {
            return nlohmann::json{{"Client",
                                   {{"CPU", nlohmann::json::array()},
                                    {"DG", nlohmann::json::array()},
                                    {"PCH", nlohmann::json::array()}}},
                                  {"Server", {{"CPU", nlohmann::json::object()}}}};
        };
        // Makes a fresh tree on each call and ignores the readers it is offered, since the script
        // already names a reader for each leaf.
        deps.makeTree = [this](const ReaderMap&) {
            lastTree = std::make_shared<FakeTree>(tree);
            return lastTree;
        };
        deps.clock = clock;
        deps.send = capture.sender();
        deps.databaseFolder = folder;
        // A function the test has set earlier is kept. The default captures the path as its own
        // string, so it does not depend on `folder` still existing when it is called.
        if (!userFolders) {
            userFolders = [documents = (folder / "Documents").string() + "/"] {
                return userFoldersBelow(documents);
            };
        }
        // Goes through the rig's member instead of copying it, so assigning rig.userFolders after
        // the controller was built still works.
        deps.userFolders = [this] { return userFolders(); };
        deps.stopRequested = [this] { return stopping.load(); };
        return deps;
    }
};

// A request message as the dispatcher hands it to a handler.
inline CommMsg request(const nlohmann::json& body, CommConnectionHandle connection = nullptr) {
    const std::string text = body.dump();
    // The length is that of the text without its terminating zero.
    return CommMsg(connection, static_cast<std::int64_t>(text.size()), text.data());
}

// Runs a request through a handler as the dispatcher hands it over; returns what was sent
// meanwhile and whether the handler passed a failure on.
struct RequestOutcome {
    std::vector<nlohmann::json> sent;
    bool threw = false;
};
// Declared ahead because the overload below calls it before its definition.
inline RequestOutcome runRequest(ICommandHandler& handler, Capture& capture, const nlohmann::json& body,
                                 CommConnectionHandle connection);
// The same through `first` when it serves the command, else through `other`.
inline RequestOutcome runRequest(EngineCmdHandler& first, EngineCmdHandler& other, Capture& capture,
                                 const nlohmann::json& body, CommConnectionHandle connection) {
    // A body without "Command" throws here, outside the catch in the other overload. A command
    // that `first` does not serve goes to `other` without asking whether that one serves it.
    const bool own = first.serves(body.at("Command").get<std::string>());
    return runRequest(own ? first : other, capture, body, connection);
}
inline RequestOutcome runRequest(ICommandHandler& handler, Capture& capture, const nlohmann::json& body,
                                 CommConnectionHandle connection) {
    RequestOutcome outcome;
    // Marks where this request's messages begin: with 2 captured before and 5 after, entries 2 to
    // 4 are returned.
    const std::size_t before = capture.size();
    // The handler gets its own copy, so the caller's body stays fit for use in failure messages.
    nlohmann::json copy = body;
    CommMsg msg = request(body, connection);
    try {
        // Only exceptions derived from std::exception count as a failure passed on; anything else
        // leaves this function and fails the test.
        handler.handleCommand(copy, msg);
    } catch (const std::exception&) {
        outcome.threw = true;
    }
    // Takes what arrived from any thread in the meantime, so a push by a live worker can be among
    // the replies. The min keeps the start of the range inside the list.
    const auto all = capture.messages();
    outcome.sent.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
    return outcome;
}

}  // namespace vorn::test
