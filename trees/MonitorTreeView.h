#pragma once
// The monitor tree view: for one "GetMonitorData" request, the tree of every value the readers
// offer, numbered by uid, rendered for the user interface, indexed for the monitoring engine and
// marked from a loaded workspace; and the page of static information ("GetCommonData").

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "trees/ClientFeatureRewrite.h"
#include "trees/TreeNode.h"

namespace vorn {

// What a view takes from the platform: the SKU, the processor counts and where the feature
// description lies.
struct MonitorTreeViewInputs {
    bool isServer = false;
    TopologyNumbers topology;
    std::filesystem::path searchRoot = ".";

    // The platform context's SKU and topology, the working folder.
    static MonitorTreeViewInputs fromPlatform();
};

// The common-information page of a "CommonInfo" node: per reader group and sub-group, each leaf's
// value as its reader answers it now. Leaves whose reader is not held, or whose reader answers 4,
// are left out; a missing or non-text "unit" reads as empty.
nlohmann::json commonDataOf(const TreeNode& commonInfo, const ReaderMap& readers);

class MonitorTreeView {
  public:
    static constexpr const char* kFeatureFileName = "monitor_features.json";

    // A view over the engine's readers, on the platform of the process.
    explicit MonitorTreeView(ReaderMap readers);
    MonitorTreeView(ReaderMap readers, MonitorTreeViewInputs inputs);
    ~MonitorTreeView();
    MonitorTreeView(const MonitorTreeView&) = delete;
    MonitorTreeView& operator=(const MonitorTreeView&) = delete;

    // Builds the tree once: 0 when built, 1 when the feature description could not be loaded.
    // Failures of the build itself pass out as exceptions; readers then keep their uid tables,
    // which they receive only once the whole build succeeded.
    int CreateTreeView(nlohmann::json workspace, std::vector<std::string> workspaceFlags);
    // Clears the map and enters the root and every node below it (not the common information).
    int buildIndex(DataSet& dataSet);
    // The rendered tree as compact text; bytes that are not valid UTF-8 are dropped.
    std::string getTreeString() const;
    nlohmann::json getTableHeader() const { return tableHeader_; }
    nlohmann::json getSystemData() const { return systemData_; }
    // The static-information page, with each leaf's current value asked of its reader.
    nlohmann::json getCommonData() const;
    std::unordered_set<std::int32_t> getMonitorSelection() const { return monitorChecked_; }
    std::unordered_map<std::int32_t, int> getCheckedSets() const { return graphChecked_; }
    // The display text of every value an alert can name (and, for a workspace load that asks for
    // its alerts, the text a saved alert entry names a value by) to its uid token "$<uid>$"; a text
    // that several values share maps to null, so that no alert is given to one of them by guess.
    // An added alert is checked against it as a restored one is.
    nlohmann::json getAlertUidMap() const { return alertUidMap_; }
    // The name under which an alert names a value: "<group>_<name>", then the unit in parentheses.
    static std::string alertNameOf(const std::string& groupName, const std::string& display,
                                   const std::string& unit);

    // Read access to what the build made.
    const MonComposite* getRoot() const { return root_.get(); }
    const MonComposite* getCommonInfoNode() const { return commonInfoNode_.get(); }
    const nlohmann::json& getFeatureDescription() const { return featureDescription_; }
    const nlohmann::json& getCommonInfoDescription() const { return commonInfoDescription_; }
    std::int32_t lastUid() const { return uidCounter_; }

    // Server SKU: the leaf parameters of the CPU and memory trees, and the uid maps that file
    // every leaf below `node` by package, core and thread (CPU) or package, controller, channel
    // and slot (memory). A parameter of the wrong kind fails with "SerializeServerCpu error: " or
    // "SerializeServerMem error: " and the cause.
    static void makeCpuParam(const std::string& feature, std::uint32_t uid, std::int32_t pkg,
                             std::int32_t core, std::int32_t thread, const std::string& type,
                             const std::string& unit, nlohmann::json& param);
    static void makeMemParam(const std::string& feature, std::uint32_t uid, std::int32_t pkg,
                             std::int32_t mcCnl, std::int32_t mc, std::int32_t cnl, std::int32_t slot,
                             const std::string& type, const std::string& unit, nlohmann::json& param);
    static void SerializeServerCpu(const TreeNode& node, nlohmann::json& map);
    static void SerializeServerMem(const TreeNode& node, nlohmann::json& map);

    // One entry of a server feature map: a package, core, thread, channel or slot, the lists of
    // the feature description its leaves come from, and its entries in the order made.
    struct ServerEntry {
        std::string name;
        std::int32_t index = 0;
        std::int32_t controller = -1;  // channel entries: the controller
        std::int32_t channel = -1;     // channel entries: the channel within the controller
        const nlohmann::json* features = nullptr;
        const nlohmann::json* types = nullptr;
        const nlohmann::json* units = nullptr;
        const nlohmann::json* shortNames = nullptr;
        std::vector<bool> notOffered;  // per feature: the reader has no value of it for this entry
        std::vector<ServerEntry> children;
    };

  private:
    void createClientTree();
    // Enters the alert names of one value (see getAlertUidMap); true when a saved alert entry of a
    // workspace load that asks for its alerts names the value, which then starts selected.
    bool noteAlertNames(const std::string& readerKey, const std::string& groupName,
                        const std::string& display, const std::string& unit, std::int32_t uid);
    void noteAlertName(const std::string& name, std::int32_t uid);
    void UpdatePluginFeatures();
    void addVntClasses();
    void addReaderSubtree(const std::string& readerKey, const nlohmann::json& groups, bool monitorMark,
                          bool graphMark);
    void addCommonInfoSubtree();
    void render();

    // Server SKU (ServerTrees.cpp).
    void createServerCpuTree();
    void createServerMemTree();
    std::vector<ServerEntry> readServerCpuFeatures();
    std::vector<ServerEntry> readServerMemFeatures();
    int getMemoryCounts(std::int32_t pkg, const std::string& key, std::int32_t& controllers,
                        std::int32_t& channels, std::int32_t& slots);
    bool getMemoryFeatureValue(std::int32_t pkg, const std::string& key, const std::string& feature,
                               std::int32_t mc, std::int32_t ch, std::int32_t sl);
    // The result of `key`'s reader for one request (1 without a reader or when it throws).
    std::int32_t readerAnswer(const std::string& key, nlohmann::json request);
    // Per feature of `entry`: whether `key`'s reader answers it at `place` (the request's keys
    // but "feature") with "no value exists here" (4), so that it gets no leaf there.
    std::vector<bool> notOfferedAt(const std::string& key, const ServerEntry& entry,
                                   const nlohmann::json& place);
    // Leaves for the features of `entry`, each with the parameter `makeParam(shortName, uid, type,
    // unit, param)` gives it, its display name and `groupName`, the place of `group` in the tree.
    template <class MakeParam>
    void addServerLeaves(TreeNode& group, const ServerEntry& entry, const std::string& groupName,
                         MakeParam makeParam);
    // A group per entry below `parent`, its leaves and then its own entries' groups; `makeParam`
    // also gets the entries from the package down to the leaf's group.
    template <class MakeParam>
    void addServerGroups(TreeNode& parent, const std::vector<ServerEntry>& entries, MakeParam makeParam,
                         std::vector<const ServerEntry*> place = {});
    // The header and static feature lists of `key`'s "Server" block.
    void noteServerTables(const std::string& key, const nlohmann::json& block);
    // The uid map to `key`'s reader, then the static leaves and the common-information groups.
    void finishServerTree(const std::string& key, const nlohmann::json& uidMap);
    std::int32_t nextUid() { return ++uidCounter_; }

    std::unique_ptr<MonComposite> root_;
    std::unique_ptr<MonComposite> commonInfoNode_;
    MonComposite* staticMonNode_ = nullptr;
    nlohmann::json treeJson_;
    nlohmann::json featureDescription_;
    nlohmann::json tableHeader_;
    nlohmann::json staticFeatures_;
    nlohmann::json commonInfoDescription_;
    nlohmann::json systemData_;
    nlohmann::json workspace_;
    bool isServer_;
    std::int32_t uidCounter_ = 0;
    ReaderMap readers_;
    std::unordered_set<std::int32_t> monitorChecked_;
    std::unordered_map<std::int32_t, int> graphChecked_;
    std::vector<std::string> workspaceFlags_;
    nlohmann::json alertUidMap_;
    bool namesAlerts_ = false;  // this build fills alertUidMap_

    TopologyNumbers topology_;
    std::filesystem::path searchRoot_;
    // The request of each reader with a reader node, in key order, sent once the build succeeded.
    std::vector<std::pair<std::shared_ptr<api::IReaderApi>, nlohmann::json>> readerRequests_;
};

}  // namespace vorn
