#pragma once
// The nodes of the monitor tree (groups and value leaves) and of the control tree (components,
// control groups and controls). A composite owns its children; every node carries the uid under
// which the monitoring engine selects, polls, logs, graphs and alerts it.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorn {

class TreeNode;

// uid → node (not owned): the monitoring engine's data set.
using DataSet = std::unordered_map<std::int32_t, TreeNode*>;
// child uid → grandchild uid → the grandchild's children (not owned).
using LevelIndex = std::unordered_map<std::int32_t, std::unordered_map<std::int32_t, std::vector<TreeNode*>>>;

class TreeNode {
  public:
    TreeNode(std::string name, std::int32_t index, bool selected, bool graphEnabled, std::string toolTip);
    // Deletes the children in list order, each of them its own subtree first.
    virtual ~TreeNode();
    TreeNode(const TreeNode&) = delete;
    TreeNode& operator=(const TreeNode&) = delete;

    virtual bool isRoot() const { return false; }
    virtual bool isComposite() const { return false; }
    virtual bool isLeaf() const { return false; }
    virtual bool isGroup() const { return false; }
    virtual bool isSubGroup() const { return false; }
    // A composite takes the child (the pointer is emptied) and answers 0; any other node answers
    // 1 and leaves the child with the caller.
    virtual int add(std::unique_ptr<TreeNode>& child);
    // A composite removes the child from its list and clears the child's parent, also when the
    // child was not in the list; the removed node passes back to the caller (null when it was not
    // a child). Any other node changes nothing and answers null.
    virtual std::unique_ptr<TreeNode> remove(TreeNode* child);
    virtual nlohmann::json toJson(bool flat) const;
    virtual void buildIndex(DataSet& dataSet) = 0;
    virtual int buildLevelIndex(LevelIndex& levelIndex) = 0;
    virtual void setParam(const nlohmann::json& /*param*/) {}
    virtual nlohmann::json getParam() const { return 0; }

    TreeNode* getParent() const { return parent_; }
    void setParent(TreeNode* parent) { parent_ = parent; }
    const std::string& getName() const { return name_; }
    const std::string& getToolTip() const { return toolTip_; }
    std::vector<TreeNode*> getChildren() const;
    std::size_t childCount() const { return children_.size(); }
    bool isSelected() const { return selected_; }
    bool isGraphEnabled() const { return graphEnabled_; }
    bool getGraphDirection() const { return graphDirection_; }

    // The node's uid in its tree.
    std::int32_t index;

  protected:
    // The shared composite behaviour of the monitor and control classes.
    bool compositeIsRoot() const { return parent_ == nullptr; }
    bool compositeIsGroup() const;
    bool compositeIsSubGroup() const;
    int appendChild(std::unique_ptr<TreeNode>& child);
    std::unique_ptr<TreeNode> removeChild(TreeNode* child);
    void indexSubtree(DataSet& dataSet);
    void indexLevels(LevelIndex& levelIndex) const;
    // The children rendered with the flag, in order; null when there are none.
    nlohmann::json renderChildren(bool flat) const;

    TreeNode* parent_ = nullptr;
    bool selected_;
    bool graphEnabled_;
    bool graphDirection_ = false;
    std::string name_;
    std::string toolTip_;
    nlohmann::json param_;
    std::vector<std::unique_ptr<TreeNode>> children_;
};

// A group of the monitor tree.
class MonComposite : public TreeNode {
  public:
    using TreeNode::TreeNode;
    bool isRoot() const override { return compositeIsRoot(); }
    bool isComposite() const override { return true; }
    bool isGroup() const override { return compositeIsGroup(); }
    bool isSubGroup() const override { return compositeIsSubGroup(); }
    int add(std::unique_ptr<TreeNode>& child) override { return appendChild(child); }
    std::unique_ptr<TreeNode> remove(TreeNode* child) override { return removeChild(child); }
    // Not flat (client): the node's fields and its children under its list key. Flat (server):
    // only sub-groups render their own fields and leaves.
    nlohmann::json toJson(bool flat) const override;
    void buildIndex(DataSet& dataSet) override { indexSubtree(dataSet); }
    int buildLevelIndex(LevelIndex& levelIndex) override;
    // "TreeList" for a root, "Treelist" for a group, "SubTreeList" for a sub-group, "wrong" else.
    std::string listKey() const;
};

// A monitorable value; its parameter tells the reader what to serve.
class MonLeaf : public TreeNode {
  public:
    using TreeNode::TreeNode;
    bool isLeaf() const override { return true; }
    // Not flat, the parameter must hold a text "unit" (the JSON type error passes out otherwise).
    nlohmann::json toJson(bool flat) const override;
    void buildIndex(DataSet& dataSet) override { dataSet[index] = this; }
    int buildLevelIndex(LevelIndex& /*levelIndex*/) override { return 0; }
    void setParam(const nlohmann::json& param) override { param_ = param; }
    nlohmann::json getParam() const override { return param_; }
};

// The root, a component or a control group of the control tree.
class CtrlComposite : public TreeNode {
  public:
    using TreeNode::TreeNode;
    bool isRoot() const override { return compositeIsRoot(); }
    bool isComposite() const override { return true; }
    bool isGroup() const override { return compositeIsGroup(); }
    bool isSubGroup() const override { return compositeIsSubGroup(); }
    int add(std::unique_ptr<TreeNode>& child) override { return appendChild(child); }
    std::unique_ptr<TreeNode> remove(TreeNode* child) override { return removeChild(child); }
    // The root renders as the whole "GetControlData" answer; indexes render as decimal text.
    nlohmann::json toJson(bool flat) const override;
    void buildIndex(DataSet& dataSet) override { indexSubtree(dataSet); }
    int buildLevelIndex(LevelIndex& levelIndex) override;
    // "Data" for a root, "DropDownList" for a group, "TableData" for a sub-group, "wrong" else.
    std::string listKey() const;
};

// One control instance; its parameter is the control's description, only rendered.
class CtrlLeaf : public TreeNode {
  public:
    using TreeNode::TreeNode;
    bool isLeaf() const override { return true; }
    nlohmann::json toJson(bool flat) const override;
    void buildIndex(DataSet& dataSet) override { dataSet[index] = this; }
    int buildLevelIndex(LevelIndex& /*levelIndex*/) override { return 0; }
    void setParam(const nlohmann::json& param) override { param_ = param; }
    void setParam(nlohmann::json&& param) { param_ = std::move(param); }
};

// The identifier of a control kind ("controlInfo") for a control group's name; "wrong" when no
// row of the table matches.
std::string controlInfoFor(const std::string& groupName);

}  // namespace vorn
