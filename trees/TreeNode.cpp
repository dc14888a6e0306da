/*
 * Builds, walks and renders trees in which composites own their children through unique pointers,
 * while parent links and both index maps hold plain pointers. Whether a composite is a root, group
 * or sub-group is not stored but worked out from its parent and child count, so adding or removing
 * nodes also changes the JSON keys that toJson picks. Indexing and rendering recurse through
 * virtual calls, which lets leaves end each walk in their own way. Removing a node leaves the
 * index maps as they were, so they must be rebuilt before further use.
 */
#include "trees/TreeNode.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace vorn {
namespace {

using nlohmann::json;

// How a control group's name selects its "controlInfo": the first matching row wins.
enum class NameMatch { Exact, DgWithDigit };
struct ControlInfoRow {
    NameMatch match;
    std::string_view name;
    std::string_view controlInfo;
};
// The count must equal the number of rows: more rows do not compile, and a larger count would
// append blank rows that match an empty group name exactly and answer empty text instead of
// "wrong".
constexpr std::array<ControlInfoRow, 9> kControlInfoRows = {{
    {NameMatch::Exact, "IA Turbo ON/OFF", "cpu_turbo"},
    {NameMatch::Exact, "IA on Demand Clock Modulation", "cpu_od_clk_mod"},
    {NameMatch::Exact, "Integrated Graphics", "cpu_gfx"},
    {NameMatch::Exact, "IA P-State Control", "cpu_pstate"},
    {NameMatch::Exact, "Package", "cpu_package"},
    {NameMatch::Exact, "Power Delivery", "cpu_pmax"},
    {NameMatch::Exact, "LTR Ignore", "soix_ltr_ignore"},
    {NameMatch::DgWithDigit, "DG", "dg_gfx"},
    {NameMatch::Exact, "Power Config Param", "power_config_param"},
}};

// The digit may stand anywhere in the name and case matters: "DG1" and "DG Clock 2" match the "DG"
// row, while "DG" alone, "dg2" and "My DG1" do not.
bool rowMatches(const ControlInfoRow& row, std::string_view name) {
    if (row.match == NameMatch::Exact) return name == row.name;
    return name.starts_with(row.name) &&
           std::any_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string controlInfoFor(const std::string& groupName) {
    for (const auto& row : kControlInfoRows) {
        if (rowMatches(row, groupName)) return std::string(row.controlInfo);
    }
    return "wrong";
}

TreeNode::TreeNode(std::string name, std::int32_t index, bool selected, bool graphEnabled,
                   std::string toolTip)
    : index(index),
      selected_(selected),
      graphEnabled_(graphEnabled),
      name_(std::move(name)),
      toolTip_(std::move(toolTip)) {}

// std::vector does not promise an order for destroying its elements, so the loop fixes it as first
// to last.
TreeNode::~TreeNode() {
    for (auto& child : children_) child.reset();
}

int TreeNode::add(std::unique_ptr<TreeNode>& /*child*/) {
    return 1;
}

std::unique_ptr<TreeNode> TreeNode::remove(TreeNode* /*child*/) {
    return nullptr;
}

json TreeNode::toJson(bool /*flat*/) const {
    return json{{"name", name_}};
}

std::vector<TreeNode*> TreeNode::getChildren() const {
    std::vector<TreeNode*> out;
    out.reserve(children_.size());
    for (const auto& child : children_) out.push_back(child.get());
    return out;
}

// The parent test must come last: for composites isRoot() means parent_ is null, so the earlier
// test guards the dereference. A childless composite below the root is neither group nor
// sub-group.
bool TreeNode::compositeIsGroup() const {
    return !isRoot() && !children_.empty() && parent_->isRoot();
}

bool TreeNode::compositeIsSubGroup() const {
    return !isRoot() && !children_.empty() && !parent_->isRoot();
}

int TreeNode::appendChild(std::unique_ptr<TreeNode>& child) {
    // The parent is set before the move because the move empties the caller's pointer, which must
    // hold a node on entry.
    child->setParent(this);
    children_.push_back(std::move(child));
    return 0;
}

std::unique_ptr<TreeNode> TreeNode::removeChild(TreeNode* child) {
    std::unique_ptr<TreeNode> removed;
    auto it =
        std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c.get() == child; });
    if (it != children_.end()) {
        removed = std::move(*it);
        children_.erase(it);
    }
    // After a match the node is still alive here, because "removed" took ownership before the
    // erase.
    if (child != nullptr) child->setParent(nullptr);
    return removed;
}

void TreeNode::indexSubtree(DataSet& dataSet) {
    // A uid already in the map is overwritten, so among duplicates the node visited last wins; a
    // parent is entered before its children.
    dataSet[index] = this;
    for (auto& child : children_) child->buildIndex(dataSet);
}

// Called on a root with group 10 holding sub-group 11, this stores the children of 11 under
// levelIndex[10][11]. A child without children gets no entry, while a childless grandchild gets an
// empty list.
void TreeNode::indexLevels(LevelIndex& levelIndex) const {
    for (const auto& child : children_) {
        for (const auto& grandchild : child->children_) {
            levelIndex[child->index][grandchild->index] = grandchild->getChildren();
        }
    }
}

json TreeNode::renderChildren(bool flat) const {
    json list;
    for (const auto& child : children_) list.push_back(child->toJson(flat));
    return list;
}

// ---- Monitor nodes ----

std::string MonComposite::listKey() const {
    if (isRoot()) return "TreeList";
    const bool group = isGroup();
    const bool subGroup = isSubGroup();
    if (group && !subGroup) return "Treelist";
    if (!group && subGroup) return "SubTreeList";
    return "wrong";
}

json MonComposite::toJson(bool flat) const {
    if (!flat) {
        json out;
        out["Name"] = name_;
        out["Index"] = index;
        out["isSelected"] = selected_;
        out["ToolTip"] = toolTip_;
        out["Header"] = "";
        out[listKey()] = renderChildren(false);
        return out;
    }
    json result;
    json fields;
    for (const auto& child : children_) {
        json rendered = child->toJson(true);
        if (child->isComposite()) {
            result["children"].push_back(std::move(rendered));
        } else {
            fields["Features"].push_back(std::move(rendered));
        }
    }
    // Roots and groups return here, which discards the leaves collected in "fields"; a root or
    // group with no composite children therefore renders as null.
    if (!(isSubGroup() && !isGroup())) return result;
    fields["Name"] = name_;
    fields["Index"] = index;
    fields["isSelected"] = selected_;
    fields["ToolTip"] = toolTip_;
    fields["Header"] = "";
    result["data"] = std::move(fields);
    return result;
}

int MonComposite::buildLevelIndex(LevelIndex& levelIndex) {
    indexLevels(levelIndex);
    return 0;
}

json MonLeaf::toJson(bool flat) const {
    json out;
    out["Name"] = name_;
    if (flat) {
        out["Value"] = "";
    } else {
        // A missing or non-text unit raises the JSON type error, as a const lookup must not insert.
        const std::string unit =
            param_.is_object() ? param_.value("unit", json()).get<std::string>() : json().get<std::string>();
        const std::string parentName = parent_ != nullptr ? parent_->getName() : std::string();
        // With parent "Power", name "P" and unit "W", the row reads "Power, P, NA, W" and the unit
        // "(W)"; an empty unit gets no brackets.
        out["Row"] = parentName + ", " + name_ + ", NA, " + unit;
        out["unit"] = unit.empty() ? std::string() : "(" + unit + ")";
    }
    out["Index"] = index;
    if (graphEnabled_) {
        out["GraphEnabled"] = "Yes";
        out["GraphDirection"] = graphDirection_;
    } else {
        out["GraphEnabled"] = "No";
    }
    out["isSelected"] = selected_;
    out["Param"] = param_;
    return out;
}

// ---- Control nodes ----

std::string CtrlComposite::listKey() const {
    if (isRoot()) return "Data";
    const bool group = isGroup();
    const bool subGroup = isSubGroup();
    if (group && !subGroup) return "DropDownList";
    if (!group && subGroup) return "TableData";
    return "wrong";
}

json CtrlComposite::toJson(bool flat) const {
    json out;
    json children = renderChildren(flat);
    const bool root = isRoot();
    if (root) {
        out["Command"] = "GetControlData";
        out["CommandStatus"] = json{{"Status", "Success"}, {"Message", "successmessages"}};
    } else {
        out["Name"] = name_;
    }
    out["Index"] = std::to_string(index);
    const bool group = isGroup();
    const bool subGroup = isSubGroup();
    if (!root && group && !subGroup) out["expand"] = true;
    if (!root && !group && subGroup) {
        out["header"] = json::array({"Instance", "Levels", "Action", "CurrentLevel"});
        out["controlInfo"] = controlInfoFor(name_);
    }
    if (!toolTip_.empty()) out["Tooltip"] = toolTip_;
    // A childless composite below the root gets neither "expand" nor "header" and stores null
    // under the key "wrong".
    out[listKey()] = std::move(children);
    return out;
}

int CtrlComposite::buildLevelIndex(LevelIndex& levelIndex) {
    indexLevels(levelIndex);
    return 0;
}

json CtrlLeaf::toJson(bool /*flat*/) const {
    json out;
    out["Name"] = name_;
    out["Index"] = std::to_string(index);
    if (!toolTip_.empty()) out["Tooltip"] = toolTip_;
    out["param"] = param_;
    return out;
}

}  // namespace vorn
