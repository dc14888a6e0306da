/*
 * Builds small trees of composite and leaf nodes and compares their JSON, their indexes and their
 * ownership with exact expected values. Nodes go in through addTo, which leaves the parent as
 * owner and gives the test a raw pointer, so such a pointer is good only while the tree holds the
 * node. Several monitor tests start from their own MonitorTree, so a changed param or a removed
 * node in one does not reach another. The control tests check how a name maps to its info string,
 * then one whole rendered answer.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "trees/TreeNode.h"

namespace vorn {
namespace {

using nlohmann::json;

template <typename Node>
Node* addTo(TreeNode& parent, const std::string& name, int index, bool selected = true, bool graph = true,
            const std::string& toolTip = "") {
    // The pointer is typed on the base class because add takes the caller's unique_ptr itself, and
    // a unique_ptr<MonLeaf> would not bind to it. The raw pointer is read before add, which
    // empties the unique_ptr when it accepts the node.
    std::unique_ptr<TreeNode> node = std::make_unique<Node>(name, index, selected, graph, toolTip);
    Node* raw = static_cast<Node*>(node.get());
    // 0 means accepted. EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_EQ(parent.add(node), 0);
    return raw;
}

// root(0) ─ group(1) ─ leaf(2), sub(3) ─ leaf(4);  root ─ empty(5)
struct MonitorTree {
    // Members are initialized in the order they are declared, so a parent must stand above its
    // children: group uses root, leaf and sub use *group.
    MonComposite root{"root", 0, true, true, ""};
    MonComposite* group = addTo<MonComposite>(root, "Group", 1, false, false, "Group tip");
    MonLeaf* leaf = addTo<MonLeaf>(*group, "Leaf", 2, true, false, "Leaf");
    MonComposite* sub = addTo<MonComposite>(*group, "Sub", 3, false, false, "Sub");
    MonLeaf* subLeaf = addTo<MonLeaf>(*sub, "SubLeaf", 4, false, true, "SubLeaf");
    MonComposite* empty = addTo<MonComposite>(root, "Empty", 5);

    MonitorTree() {
        // Nested rendering throws for a leaf without a text unit, so both leaves get one. One unit
        // is empty to cover the form without brackets.
        leaf->setParam(json{{"unit", "W"}});
        subLeaf->setParam(json{{"unit", ""}});
    }
};

TEST(MonitorNodes, PredicatesAndListKeys) {
    MonitorTree t;
    MonLeaf orphan("orphan", 9, true, true, "");
    struct Row {
        const TreeNode* node;
        bool root, group, subGroup;
        std::string listKey;
    };
    // The key follows from the place in the tree and from having children: Empty sits beside Group
    // but has none, so it is no group and its key is "wrong". "TreeList" and "Treelist" differ
    // only in the case of one letter, and both are compared exactly.
    const Row rows[] = {
        {&t.root, true, false, false, "TreeList"},  {t.group, false, true, false, "Treelist"},
        {t.sub, false, false, true, "SubTreeList"}, {t.empty, false, false, false, "wrong"},
        {&orphan, false, false, false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.node->getName());
        EXPECT_EQ(row.node->isRoot(), row.root);
        EXPECT_EQ(row.node->isGroup(), row.group);
        EXPECT_EQ(row.node->isSubGroup(), row.subGroup);
        // Only composites have a list key; the orphan leaf skips this check, so its empty string
        // is never compared.
        if (auto* composite = dynamic_cast<const MonComposite*>(row.node)) {
            EXPECT_EQ(composite->listKey(), row.listKey);
        }
    }
}

TEST(MonitorNodes, NestedRenderingKeepsChildOrderAndKeyOrder) {
    MonitorTree t;
    const json group = t.group->toJson(false);
    // Object keys come out sorted by byte, capitals first, while array entries keep the order of
    // adding. Row joins the parent's name, the leaf's name, NA and the unit. The piece with "(W)"
    // needs the delimiter j, because )" inside it would end a plain raw string.
    EXPECT_EQ(
        group.dump(),
        R"({"Header":"","Index":1,"Name":"Group","ToolTip":"Group tip","Treelist":[)"
        R"({"GraphEnabled":"No","Index":2,"Name":"Leaf","Param":{"unit":"W"},"Row":"Group, Leaf, NA, W",)"
        R"j("isSelected":true,"unit":"(W)"},)j"
        R"({"Header":"","Index":3,"Name":"Sub","SubTreeList":[{"GraphDirection":false,"GraphEnabled":"Yes",)"
        R"("Index":4,"Name":"SubLeaf","Param":{"unit":""},"Row":"Sub, SubLeaf, NA, ","isSelected":false,)"
        R"("unit":""}],"ToolTip":"Sub","isSelected":false}],"isSelected":false})");
    const json root = t.root.toJson(false);
    EXPECT_EQ(root["TreeList"].size(), 2u);
    // An absent key and a key holding null are different results, so presence is checked apart
    // from the value.
    EXPECT_TRUE(root["TreeList"][1].contains("wrong"));
    EXPECT_TRUE(root["TreeList"][1]["wrong"].is_null());
    MonComposite lonelyRoot("root", 0, true, true, "");
    EXPECT_TRUE(lonelyRoot.toJson(false)["TreeList"].is_null());
}

TEST(MonitorNodes, FlatRenderingShowsOnlySubGroupsWithTheirLeaves) {
    MonitorTree t;
    EXPECT_EQ(
        t.sub->toJson(true).dump(),
        R"({"data":{"Features":[{"GraphDirection":false,"GraphEnabled":"Yes","Index":4,"Name":"SubLeaf",)"
        R"("Param":{"unit":""},"Value":"","isSelected":false}],"Header":"","Index":3,"Name":"Sub",)"
        R"("ToolTip":"Sub","isSelected":false}})");
    // A group renders only its composite children; a group of leaves alone and an empty node are null.
    const json group = t.group->toJson(true);
    // "children" is the only key, and Sub its only entry: Leaf, a direct child of Group, is left
    // out.
    EXPECT_EQ(group.size(), 1u);
    EXPECT_EQ(group["children"].size(), 1u);
    EXPECT_TRUE(t.empty->toJson(true).is_null());
    MonComposite root("root", 0, true, true, "");
    MonComposite* leavesOnly = addTo<MonComposite>(root, "LeavesOnly", 1);
    addTo<MonLeaf>(*leavesOnly, "x", 2)->setParam(json{{"unit", ""}});
    EXPECT_TRUE(leavesOnly->toJson(true).is_null());
    EXPECT_TRUE(MonComposite("r", 0, true, true, "").toJson(true).is_null());
}

TEST(MonitorNodes, LeafWithoutTextUnitFailsOnlyNested) {
    MonComposite root("root", 0, true, true, "");
    MonComposite* group = addTo<MonComposite>(root, "G", 1);
    MonLeaf* leaf = addTo<MonLeaf>(*group, "L", 2);
    // The three params are none at all, one without a unit and one whose unit is a number. The
    // flat form has no Row or unit text, so it renders all three.
    for (const json& param : {json(), json{{"type", "x"}}, json{{"unit", 5}}}) {
        leaf->setParam(param);
        EXPECT_THROW(leaf->toJson(false), json::type_error) << param.dump();
        EXPECT_NO_THROW(leaf->toJson(true));
    }
}

TEST(MonitorNodes, ParamsAndIndexes) {
    MonitorTree t;
    MonLeaf fresh("fresh", 7, true, true, "");
    EXPECT_EQ(t.group->getParam(), json(0));
    EXPECT_TRUE(fresh.getParam().is_null());
    // The extra parentheses keep the macro from splitting the braces at their comma.
    EXPECT_EQ(t.leaf->getParam(), (json{{"unit", "W"}}));
    t.group->setParam(json{{"unit", "x"}});
    // A composite answers 0 even after setParam, unlike a leaf, which returns what was set.
    EXPECT_EQ(t.group->getParam(), json(0));

    DataSet data;
    t.root.buildIndex(data);
    EXPECT_EQ(data.size(), 6u);
    EXPECT_EQ(data.at(4), t.subLeaf);
    // A later node with the same uid wins.
    addTo<MonLeaf>(*t.empty, "Dup", 4);
    // Uid 4 now occurs twice. Dup wins although it lies higher than SubLeaf, so the walk finishes
    // Group's branch before it enters Empty's.
    t.root.buildIndex(data);
    EXPECT_EQ(data.at(4)->getName(), "Dup");

    LevelIndex levels;
    EXPECT_EQ(t.root.buildLevelIndex(levels), 0);
    // The outer key is a child of the root and the inner key a child of that one: 1 then 3 is
    // Group then Sub, whose list holds SubLeaf. A leaf at the inner level, such as 2, gets an
    // empty list.
    EXPECT_EQ(levels.at(1).at(3), std::vector<TreeNode*>{t.subLeaf});
    EXPECT_TRUE(levels.at(1).at(2).empty());
    EXPECT_EQ(levels.at(5).size(), 1u);
}

TEST(MonitorNodes, AddAndRemove) {
    MonitorTree t;
    std::unique_ptr<TreeNode> child = std::make_unique<MonLeaf>("c", 8, true, true, "");
    EXPECT_EQ(t.leaf->add(child), 1);
    ASSERT_NE(child, nullptr);  // still the caller's
    // Ownership comes back to the caller, so t.sub stays valid until removed goes out of scope.
    std::unique_ptr<TreeNode> removed = t.group->remove(t.sub);
    ASSERT_EQ(removed.get(), t.sub);
    EXPECT_EQ(removed->getParent(), nullptr);
    EXPECT_EQ(t.group->childCount(), 1u);
    // Removing a node that is not a child still clears its parent.
    EXPECT_EQ(t.root.remove(t.leaf), nullptr);
    EXPECT_EQ(t.leaf->getParent(), nullptr);
    // The child left is Leaf itself: Group still owns it although its parent pointer is now null.
    EXPECT_EQ(t.group->childCount(), 1u);
}

// ---- Control nodes ----

TEST(ControlNodes, ControlInfoTable) {
    // Names match whole and by case, so a trailing space is enough to miss. The DG rows need DG at
    // the start and a digit somewhere after it: "DGx9y" matches, "DG Card" and "My DG1" do not.
    const std::pair<std::string, std::string> rows[] = {
        {"IA Turbo ON/OFF", "cpu_turbo"},
        {"IA on Demand Clock Modulation", "cpu_od_clk_mod"},
        {"Integrated Graphics", "cpu_gfx"},
        {"IA P-State Control", "cpu_pstate"},
        {"Package", "cpu_package"},
        {"package", "wrong"},
        {"Package ", "wrong"},
        {"Power Delivery", "cpu_pmax"},
        {"LTR Ignore", "soix_ltr_ignore"},
        {"Power Config Param", "power_config_param"},
        {"DG1", "dg_gfx"},
        {"DG Card 2", "dg_gfx"},
        {"DGx9y", "dg_gfx"},
        {"DG", "wrong"},
        {"DG Card", "wrong"},
        {"My DG1", "wrong"},
        {"dg1", "wrong"},
        {"", "wrong"},
    };
    for (const auto& [name, info] : rows) EXPECT_EQ(controlInfoFor(name), info) << name;
}

// Each depth has its own shape: the root carries the command status, a component a DropDownList, a
// control group a TableData with its header, and a control its param. The header takes "Levels"
// from the control's param. Indexes are rendered as text here, unlike in the monitor nodes. Bare
// has no children and so gets the "wrong" key with null.
TEST(ControlNodes, RenderingOfTheWholeAnswer) {
    CtrlComposite root("Control", 0, true, true, "");
    CtrlComposite* component = addTo<CtrlComposite>(root, "CPU", 1);
    CtrlComposite* controlGroup = addTo<CtrlComposite>(*component, "Package", 2, true, true, "Package tip");
    CtrlLeaf* control = addTo<CtrlLeaf>(*controlGroup, "Package 0", 3);
    control->setParam(json{{"Levels", {1, 2}}});
    addTo<CtrlComposite>(root, "Bare", 4);
    EXPECT_EQ(control->getParam(), json(0));  // rendered only
    EXPECT_EQ(
        root.toJson(true).dump(),
        R"({"Command":"GetControlData","CommandStatus":{"Message":"successmessages","Status":"Success"},)"
        R"("Data":[{"DropDownList":[{"Index":"2","Name":"Package","TableData":[{"Index":"3","Name":"Package 0",)"
        R"("param":{"Levels":[1,2]}}],"Tooltip":"Package tip","controlInfo":"cpu_package",)"
        R"("header":["Instance","Levels","Action","CurrentLevel"]}],"Index":"1","Name":"CPU","expand":true},)"
        R"({"Index":"4","Name":"Bare","wrong":null}],"Index":"0"})");
    DataSet data;
    root.buildIndex(data);
    EXPECT_EQ(data.size(), 5u);
}

}  // namespace
}  // namespace vorn
