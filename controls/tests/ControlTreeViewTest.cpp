// The control tree: its shape from a features document and what the machine has (table cases
// over stand-in sources), and the shipped features files built over the CPU controls agent on the
// simulated machine of each platform family.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "controls/ControlTreeView.h"
#include "controls/devices/SoixControls.h"
#include "controls/devices/dVPUControls.h"
#include "controls/tests/AgentRig.h"

namespace vorn::control_tree_test {
namespace {

using nlohmann::json;

// VORN_SOURCE_DIR comes from the build, so the features files are read from the source tree and
// not from an installation folder.
const std::filesystem::path kShipped = std::filesystem::path(VORN_SOURCE_DIR) / "controls";

// The entries are picked for their edge cases. "no_such_id" is a package id that must give no
// node. "cpu_pd_idle_dur", "dg_pl2_power", "soix_sata" and "power_config_param" have no entry in
// "nameMap", so their nodes get an empty name. "zz After" holds a valid group, yet must not become
// a component. nlohmann::json sorts object keys, so components are visited in key order whatever
// the order of this text, and "zz After" sorts behind "nameMap" and "tooltipMap".
json features() {
    return json::parse(R"({
      "CPU Component": {
        "IA P-State Control": ["cpu_pstate_cycles", "cpu_pstate_start_cycling"],
        "IA Turbo ON/OFF": ["cpu_turbo"],
        "Package": ["cpu_msr_pl1_pow", "no_such_id", "cpu_mmio_pl1_pow"],
        "Power Delivery": ["cpu_pd_act_dur", "cpu_pd_idle_dur"]
      },
      "DG Component": { "DG#": ["dg_pl1_power", "dg_pl2_power"] },
      "S0ix Component": { "LTR Ignore": ["soix_sata"] },
      "dVPU Component": { "Power Config Param": ["power_config_param"] },
      "zz After": { "Package": ["cpu_msr_pl1_pow"] },
      "nameMap": { "cpu_msr_pl1_pow": "PL1", "cpu_mmio_pl1_pow": "PL1 MMIO", "cpu_pstate_cycles": "Cycles",
                   "cpu_pstate_start_cycling": "Start", "cpu_pd_act_dur": "Active", "dg_pl1_power": "DG PL1" },
      "tooltipMap": { "Package": "Package limits", "cpu_msr_pl1_pow": "MSR 0x610" }
    })");
}

// Every view names what it describes; the calls are counted.
class StandInSources : public ControlTreeSources {
  public:
    json features() override { return document; }
    bool vpuPresent() override { return vpu; }
    std::uint32_t dgDeviceCount() override { return dg; }
    std::int32_t logicalProcessorCount() override { return logical; }
    // Counts its calls, so that a test can tell one query per build from one query per leaf.
    std::uint32_t pstateCount() override {
        ++pstateCalls;
        return pstates;
    }
    // Null stands for a control this machine does not have. Otherwise the view is just the
    // arguments, so a test can read from a leaf's "param" which processor, id and leaf name the
    // builder asked for.
    json cpuView(std::uint16_t processor, const std::string& id, const std::string& leaf) override {
        if (missing.count(id) != 0) return nullptr;
        return {{"cpu", processor}, {"id", id}, {"leaf", leaf}};
    }
    json soixView(const std::string& leaf) override { return {{"soix", leaf}}; }
    json dgView(const std::string& leaf, std::uint32_t device) override {
        return {{"dg", leaf}, {"device", device}};
    }
    json dvpuView(const std::string& leaf) override { return {{"vpu", leaf}}; }

    // The qualified name is needed: inside the class, features() alone would find the member,
    // which returns the very document being initialized here.
    json document = control_tree_test::features();
    bool vpu = true;
    std::uint32_t dg = 2;
    std::int32_t logical = 2;
    std::uint32_t pstates = 4;
    // Control ids for which cpuView answers null. Fill it before the tree is built.
    std::set<std::string> missing;
    int pstateCalls = 0;
};

// name → (index, param or the group's "controlInfo") of every node below the root, in tree order.
struct Flat {
    // names and indexes run in parallel, one entry per node. byName keeps the whole node with its
    // children; two nodes with the same path would share one key and the later would win, so a
    // group should hold at most one unnamed leaf if it is looked up here.
    std::vector<std::string> names;
    std::vector<int> indexes;
    std::map<std::string, json> byName;
};

// Walks the tree depth first, a parent before its children. Components lie under "Data", groups
// under "DropDownList" and leaves under "TableData", so one function serves every level by trying
// all three keys. The root itself is not recorded. An unnamed leaf gives a path that ends in "/".
void flatten(const json& node, const std::string& path, Flat& out) {
    for (const char* key : {"Data", "DropDownList", "TableData"}) {
        if (!node.contains(key)) continue;
        for (const json& child : node[key]) {
            const std::string name = path + "/" + child["Name"].get<std::string>();
            out.names.push_back(name);
            // "Index" is a text in the tree; std::stoi throws if it does not start with a number,
            // which fails the test.
            out.indexes.push_back(std::stoi(child["Index"].get<std::string>()));
            out.byName[name] = child;
            flatten(child, name, out);
        }
    }
}

Flat build(StandInSources& sources) {
    ControlTreeView view(sources);
    Flat flat;
    flatten(view.createTreeView(), "", flat);
    return flat;
}

TEST(ControlTreeViewTest, ShapeFollowsTheMachine) {
    StandInSources sources;
    // Unlike "no_such_id", this id is known to the builder and only its view is null. The two
    // cases differ in whether an index is used up.
    sources.missing.insert("cpu_mmio_pl1_pow");
    ControlTreeView view(sources);
    const json tree = view.createTreeView();
    EXPECT_EQ(tree["Command"], "GetControlData");
    EXPECT_EQ(tree["CommandStatus"], (json{{"Status", "Success"}, {"Message", "successmessages"}}));
    EXPECT_EQ(tree["Index"], "0");
    EXPECT_EQ(sources.pstateCalls, 1) << "one P-state query per build";

    Flat flat;
    flatten(tree, "", flat);
    const std::vector<std::string> expected = {
        "/CPU Component",
        "/CPU Component/IA P-State Control",
        "/CPU Component/IA P-State Control/Cycles",
        "/CPU Component/IA P-State Control/Start",
        "/CPU Component/IA Turbo ON/OFF",
        "/CPU Component/IA Turbo ON/OFF/CPU 0",
        "/CPU Component/IA Turbo ON/OFF/CPU 1",
        "/CPU Component/Package",
        "/CPU Component/Package/PL1",
        "/CPU Component/Power Delivery",
        "/CPU Component/Power Delivery/Active",
        "/CPU Component/Power Delivery/",
        "/DG Component",
        "/DG Component/DG0",
        "/DG Component/DG0/DG PL1",
        "/DG Component/DG0/",
        "/DG Component/DG1",
        "/DG Component/DG1/DG PL1",
        "/DG Component/DG1/",
        "/S0ix Component",
        "/S0ix Component/LTR Ignore",
        "/S0ix Component/LTR Ignore/",
        "/dVPU Component",
        "/dVPU Component/Power Config Param",
        "/dVPU Component/Power Config Param/",
    };
    // Compares the order as well as the set of names, so a node that moves fails here too.
    EXPECT_EQ(flat.names, expected);
    // The missing MMIO control used index 10 without a node; "no_such_id" used none.
    EXPECT_EQ(flat.indexes, (std::vector<int>{1,  2,  3,  4,  5,  6,  7,  8,  9,  11, 12, 13, 14,
                                              15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26}));
    EXPECT_EQ(flat.byName["/CPU Component/Package"]["controlInfo"], "cpu_package");
    EXPECT_EQ(flat.byName["/CPU Component/Package"]["Tooltip"], "Package limits");
    EXPECT_EQ(flat.byName["/CPU Component/Package/PL1"]["Tooltip"], "MSR 0x610");
    // An empty "leaf" asks for the view of the whole control, as package limits and turbo do. The
    // P-state and power delivery leaves below pass their own id as the leaf name.
    EXPECT_EQ(flat.byName["/CPU Component/Package/PL1"]["param"],
              (json{{"cpu", 0}, {"id", "cpu_msr_pl1_pow"}, {"leaf", ""}}));
    EXPECT_EQ(flat.byName["/CPU Component/IA Turbo ON/OFF/CPU 1"]["param"],
              (json{{"cpu", 1}, {"id", "cpu_turbo"}, {"leaf", ""}}));
    // The leaf's id is not the control's id here: the builder asks "cpu_pmax" for its leaf
    // "cpu_pd_act_dur".
    EXPECT_EQ(flat.byName["/CPU Component/Power Delivery/Active"]["param"],
              (json{{"cpu", 0}, {"id", "cpu_pmax"}, {"leaf", "cpu_pd_act_dur"}}));
    EXPECT_EQ(flat.byName["/CPU Component/IA P-State Control/Start"]["param"],
              (json{{"cpu", 0}, {"id", "cpu_pstate_start_cycling"}, {"leaf", "cpu_pstate_start_cycling"}}));
    EXPECT_EQ(flat.byName["/DG Component/DG1"]["controlInfo"], "dg_gfx");
    // "DG#" is repeated for each card, and the card's number must reach the view: DG1 asks for
    // device 1.
    EXPECT_EQ(flat.byName["/DG Component/DG1/"]["param"], (json{{"dg", "dg_pl2_power"}, {"device", 1}}));
    EXPECT_EQ(flat.byName["/S0ix Component/LTR Ignore"]["controlInfo"], "soix_ltr_ignore");

    // Two builds without a change render the same.
    EXPECT_EQ(view.createTreeView(), tree);
    // The second build asks again, so a changed P-state count shows in the next tree of the same
    // view. The indexes start over as well, or the trees compared above would differ.
    EXPECT_EQ(sources.pstateCalls, 2);
}

TEST(ControlTreeViewTest, NodesComeAndGoWithTheHardware) {
    const struct {
        const char* name;
        // A plain function pointer is enough, since the lambdas below capture nothing and change
        // only the sources they are given.
        void (*change)(StandInSources&);
        std::vector<std::string> present, absent;
    } cases[] = {
        {"no DG device",
         [](StandInSources& s) { s.dg = 0; },
         {"/S0ix Component"},
         {"/DG Component", "/DG Component/DG0"}},
        {"no VPU", [](StandInSources& s) { s.vpu = false; }, {"/DG Component/DG1"}, {"/dVPU Component"}},
        {"8 processors",
         [](StandInSources& s) { s.logical = 8; },
         {"/CPU Component/IA Turbo ON/OFF/CPU 0", "/CPU Component/IA Turbo ON/OFF/CPU 7"},
         {"/CPU Component/IA Turbo ON/OFF/CPU 8"}},
        {"no P-states",
         [](StandInSources& s) { s.pstates = 0; },
         {"/CPU Component/IA Turbo ON/OFF"},
         {"/CPU Component/IA P-State Control"}},
    };
    for (const auto& c : cases) {
        StandInSources sources;
        c.change(sources);
        const Flat flat = build(sources);
        // The present names guard against a build that drops too much, which the absent names
        // alone would not notice. With 8 processors, "CPU 7" present and "CPU 8" absent pin the
        // upper bound.
        for (const auto& name : c.present) EXPECT_EQ(flat.byName.count(name), 1u) << c.name << " " << name;
        for (const auto& name : c.absent) EXPECT_EQ(flat.byName.count(name), 0u) << c.name << " " << name;
        // rfind with position 0 matches only at the start of the path, so this means "no path
        // begins with /zz After".
        for (const auto& name : flat.names)
            EXPECT_EQ(name.rfind("/zz After", 0), std::string::npos) << c.name;
    }

    // Without P-states the dropped group still takes its index: the next node is two higher.
    StandInSources none;
    none.pstates = 0;
    const Flat flat = build(none);
    // "CPU Component" takes 1, the dropped P-state group 2 and the turbo group 3.
    EXPECT_EQ(flat.byName.at("/CPU Component")["Index"], "1");
    EXPECT_EQ(flat.byName.at("/CPU Component/IA Turbo ON/OFF")["Index"], "3");

    // Eight processors: the leaves in order, at the place of "cpu_turbo".
    StandInSources eight;
    eight.logical = 8;
    const Flat wide = build(eight);
    std::vector<std::string> turbo;
    for (const auto& name : wide.names)
        if (name.rfind("/CPU Component/IA Turbo ON/OFF/", 0) == 0) turbo.push_back(name.substr(31));
    EXPECT_EQ(turbo, (std::vector<std::string>{"CPU 0", "CPU 1", "CPU 2", "CPU 3", "CPU 4", "CPU 5", "CPU 6",
                                               "CPU 7"}));
}

TEST(ControlTreeViewTest, ABrokenDocumentFailsTheBuild) {
    StandInSources sources;
    sources.document["nameMap"].erase("cpu_msr_pl1_pow");  // a package leaf must have a name
    // An unnamed leaf is not an error everywhere: "cpu_pd_idle_dur" in the same document gets an
    // empty name, while this package leaf must stop the build.
    EXPECT_ANY_THROW(ControlTreeView(sources).createTreeView());
    sources.document = "not an object";
    EXPECT_ANY_THROW(ControlTreeView(sources).createTreeView());
}

TEST(ControlTreeViewTest, FeaturesFilePerFamily) {
    // Families 2, 3 and 5 share one file, so a change to it reaches all three.
    const std::pair<std::int32_t, const char*> cases[] = {{0, "control_features_OVN.json"},
                                                          {1, "control_features_WDO.json"},
                                                          {2, "control_features_PLR.json"},
                                                          {3, "control_features_PLR.json"},
                                                          {5, "control_features_PLR.json"}};
    for (const auto& [family, file] : cases) EXPECT_EQ(ControlTreeView::featuresFileName(family), file);
}

// The shipped features files over the agent on the default simulated machine: every group maps
// to a sub-component id, every leaf carries its control's description.
class ShippedSources : public StandInSources {
  public:
    // The base class first fills the document with the table cases' one, and the file then
    // replaces it. A file that cannot be opened or parsed makes the extraction throw. The agent is
    // held by reference and must outlive this object.
    ShippedSources(CpuControlsAgent& agent, const std::string& file) : agent_(agent) {
        std::ifstream(kShipped / file) >> document;
        logical = agent.logicalProcessorCount();
        dg = 0;  // the discrete-graphics leaves have tests of their own
    }
    // The S0ix and VPU views come from their getInstance() objects and not from the rig's agent,
    // so a new rig does not by itself replace them.
    json soixView(const std::string& leaf) override { return SoixControls::getInstance().getLeafView(leaf); }
    json dvpuView(const std::string& leaf) override { return dVPUControls::getInstance().getLeafView(leaf); }
    json cpuView(std::uint16_t processor, const std::string& id, const std::string& leaf) override {
        const auto control = agent_.getControlPtr(processor, id);
        if (!control) return nullptr;
        // The same convention as the tree's "param": an empty leaf name asks for the whole
        // control, any other for that leaf.
        return leaf.empty() ? control->getView() : control->getLeafView(leaf);
    }

  private:
    CpuControlsAgent& agent_;
};

TEST(ControlTreeViewTest, ShippedFeaturesBuildOnEachFamily) {
    const struct {
        std::int32_t family;
        std::size_t groups;
    } cases[] = {{2, 8}, {1, 6}, {0, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.family);
        test::AgentRig rig(test::cores(4, 2));
        ShippedSources sources(*rig.agent, ControlTreeView::featuresFileName(c.family));
        ASSERT_TRUE(sources.document.is_object());
        const json tree = ControlTreeView(sources).createTreeView();
        std::size_t groups = 0;
        std::size_t turboGroups = 0;
        for (const json& component : tree["Data"]) {
            for (const json& group : component["DropDownList"]) {
                ++groups;
                EXPECT_NE(group["controlInfo"], "wrong") << group["Name"];
                // Without this check a group that lost all its leaves would pass, as the loop
                // below would have nothing to look at.
                EXPECT_FALSE(group["TableData"].empty()) << group["Name"];
                for (const json& leaf : group["TableData"]) {
                    EXPECT_TRUE(leaf["param"].contains("commandInfo")) << leaf.dump();
                    EXPECT_TRUE(leaf["param"].contains("currentLevel")) << leaf.dump();
                }
                // The tooltip names the value of each level the leaves offer.
                if (group["Name"] == "IA Turbo ON/OFF") {
                    ++turboGroups;
                    EXPECT_EQ(group["Tooltip"],
                              "Turbo of each logical processor: 0 on (Enable), 1 off (Disable)");
                    // A level is a position in this list, so its order must agree with the
                    // tooltip: "Enable" at 0 and "Disable" at 1.
                    EXPECT_EQ(group["TableData"][0]["param"]["DropDownValue"],
                              json::array({"Enable", "Disable"}));
                }
            }
        }
        EXPECT_EQ(groups, c.groups);
        // Shows that the tooltip checks above ran: a renamed turbo group would otherwise skip them
        // silently.
        EXPECT_EQ(turboGroups, 1u);
    }
}

}  // namespace
}  // namespace vorn::control_tree_test
