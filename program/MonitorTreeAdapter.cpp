/*
 * Puts the monitor tree view behind the engine's tree interface. Most calls pass straight through
 * to the owned view, some converting the container on the way. The index is the exception: it is
 * rebuilt as plain records that refer to other nodes by name or number, not by pointer.
 */
#include "program/MonitorTreeAdapter.h"

#include <utility>

#include "trees/MonitorTreeView.h"

namespace vorn {

MonitorTreeAdapter::MonitorTreeAdapter(std::unique_ptr<MonitorTreeView> view) : view_(std::move(view)) {}

// Defined here, where MonitorTreeView is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
MonitorTreeAdapter::~MonitorTreeAdapter() = default;

std::int32_t MonitorTreeAdapter::CreateTreeView(nlohmann::json workspace, std::vector<std::string> flags) {
    return view_->CreateTreeView(std::move(workspace), std::move(flags));
}

std::int32_t MonitorTreeAdapter::buildIndex(MonitorIndex& index) {
    // Cleared before the view is asked, so a failed build leaves an empty index, not stale nodes,
    // and the view's nonzero code goes back to the caller.
    index.clear();
    DataSet dataSet;
    const std::int32_t result = view_->buildIndex(dataSet);
    if (result != 0) return result;
    for (const auto& [uid, treeNode] : dataSet) {
        if (treeNode == nullptr) continue;
        MonitorNode node;
        node.uid = uid;
        node.name = treeNode->getName();
        // A node without a parent keeps the default parentName.
        if (const TreeNode* parent = treeNode->getParent()) node.parentName = parent->getName();
        node.leaf = treeNode->isLeaf();
        // Leaves carry their parameter and inner nodes their children's index numbers; the other
        // field keeps its default.
        if (node.leaf) {
            node.param = treeNode->getParam();
        } else {
            for (const TreeNode* child : treeNode->getChildren()) node.children.push_back(child->index);
        }
        index.emplace(uid, std::move(node));
    }
    return 0;
}

std::string MonitorTreeAdapter::getTreeString() {
    return view_->getTreeString();
}

nlohmann::json MonitorTreeAdapter::getTableHeader() {
    return view_->getTableHeader();
}

nlohmann::json MonitorTreeAdapter::getSystemData() {
    return view_->getSystemData();
}

nlohmann::json MonitorTreeAdapter::getCommonData() {
    return view_->getCommonData();
}

std::set<std::int32_t> MonitorTreeAdapter::getMonitorSelection() {
    const auto selection = view_->getMonitorSelection();
    // Copied through iterators because the view's container type may differ from the interface's
    // set.
    return {selection.begin(), selection.end()};
}

std::map<std::int32_t, std::int32_t> MonitorTreeAdapter::getCheckedSets() {
    const auto checked = view_->getCheckedSets();
    return {checked.begin(), checked.end()};
}

nlohmann::json MonitorTreeAdapter::getStaticData() {
    // The static data the engine asks for is the view's alert map.
    return view_->getAlertUidMap();
}

std::shared_ptr<IMonitorTreeView> makeMonitorTree(const ReaderMap& readers) {
    return std::make_shared<MonitorTreeAdapter>(std::make_unique<MonitorTreeView>(readers));
}

}  // namespace vorn
