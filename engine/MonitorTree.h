#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/IReaderApi.h"

namespace vorn {

// What the engine keeps of one node of the monitor tree: a copy, so that the index, and every
// copy of it handed out, stays valid when the tree is rebuilt.
struct MonitorNode {
    std::int32_t uid = 0;
    std::string name;
    std::string parentName;  // empty for the root
    bool leaf = false;
    std::vector<std::int32_t> children;  // uids, in the children's order; empty for a leaf
    nlohmann::json
        param;  // the leaf's parameter object ("reader", "name", "groupName", "unit", ...); null for a group
};

using MonitorIndex = std::map<std::int32_t, MonitorNode>;
using ReaderMap = std::unordered_map<std::string, std::shared_ptr<api::IReaderApi>>;

// What the engine needs of the monitor tree of the feature trees: build it over the readers and a
// workspace, index it by uid, render it, and the workspace marks it found.
class IMonitorTreeView {
  public:
    virtual ~IMonitorTreeView() = default;
    // 0 when built; any other value is a failure.
    virtual std::int32_t CreateTreeView(nlohmann::json workspace, std::vector<std::string> flags) = 0;
    // Empties the index and enters every node of the tree under its uid; 0 on success.
    virtual std::int32_t buildIndex(MonitorIndex& index) = 0;
    virtual std::string getTreeString() = 0;
    virtual nlohmann::json getTableHeader() = 0;
    virtual nlohmann::json getSystemData() = 0;
    virtual nlohmann::json getCommonData() = 0;
    // The uids the loaded workspace marks for the monitor view.
    virtual std::set<std::int32_t> getMonitorSelection() = 0;
    // The uids the loaded workspace marks for the graph, with their graph direction.
    virtual std::map<std::int32_t, std::int32_t> getCheckedSets() = 0;
    // The name under which saved alert expressions name a parameter ("<group>_<name>" and the unit
    // in parentheses) to its uid token "$<uid>$"; null when the workspace names none.
    virtual nlohmann::json getStaticData() = 0;
};

// Makes a monitor tree over the controller's readers; null when no tree can be made.
using MonitorTreeFactory = std::function<std::shared_ptr<IMonitorTreeView>(const ReaderMap& readers)>;

}  // namespace vorn
