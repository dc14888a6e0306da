/*
 * Builds the tree of controls from the features document and the machine's current state, and
 * renders it as JSON. createTreeView asks a ControlTreeSources for the counts and the document,
 * replaces the discrete graphics template with one group per device, then walks components, groups
 * and ids; the id decides which source method describes the leaf. ProcessSources implements the
 * sources over the platform context and the control owners, and a caller's own sources can take
 * its place. One running counter numbers the nodes in walk order, so where it is incremented
 * decides the indexes in the reply.
 */
#include "controls/ControlTreeView.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>

#include "app/AppHelpers.h"
#include "app/IReaderApi.h"
#include "app/PlatformContext.h"
#include "app/constants/ControlTables.h"
#include "controls/CpuControlsAgent.h"
#include "controls/devices/DGControls.h"
#include "controls/devices/SoixControls.h"
#include "controls/devices/dVPUControls.h"
#include "hardware/Topology.h"
#include "telemetry/pstate/PStateLib.h"
#include "trees/TreeNode.h"

namespace vorn {

using nlohmann::json;

std::recursive_mutex& controlsMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

namespace {

// An id listed here has a control of its own on processor 0 and is described whole. The build
// looks its name up with at(), so an id without an entry in nameMap fails the build instead of
// showing a blank name.
const std::set<std::string> kPackageLeaves = {
    "cpu_msr_pl1_pow",  "cpu_msr_pl2_pow",  "cpu_mmio_pl1_pow", "cpu_mmio_pl2_pow", "cpu_psys_pl1_sta",
    "cpu_mmio_pl1_sta", "cpu_mmio_pl2_sta", "cpu_psys_pl1_pow", "cpu_psys_pl2_pow", "cpu_psys_pl2_sta",
    "cpu_psys_pl4_pow", "cpu_msr_pl1_tau",  "cpu_mmio_pl1_tau", "cpu_psys_pl1_tau", "cpu_gfx_freq"};
// These are leaves inside the one control cpu_pmax, so the build passes that id to cpuView and the
// listed one as the leaf.
const std::set<std::string> kPmaxLeaves = {"cpu_pd_act_dur", "cpu_pd_idle_dur", "cpu_pd_start_delay"};
const std::set<std::string> kPStateLeaves = {"cpu_pstate_change_interval", "cpu_pstate_cycles",
                                             "cpu_pstate_run_interval", "cpu_pstate_start_cycling"};
constexpr const char* kDgComponent = "DG Component";
constexpr const char* kVpuComponent = "dVPU Component";

bool isSoixLeaf(const std::string& id) {
    for (const auto name : SoixBlockerNames)
        if (name == id) return true;
    return false;
}

// A decimal text as a count; throws when it is none.
std::uint32_t decimalCount(const std::string& text) {
    // strtoul reports overflow only through errno, which it never clears, so errno is zeroed
    // first. Where unsigned long has 64 bits, 4294967296 parses without error and the comparison
    // with UINT32_MAX refuses it; where it has 32, errno does.
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || end == text.c_str() || *end != '\0' || errno != 0 || value > UINT32_MAX)
        throw std::runtime_error("not a device count: " + text);
    return static_cast<std::uint32_t>(value);
}

// The process's sources: the platform context, its readers and the owners of controls.
class ProcessSources : public ControlTreeSources {
  public:
    json features() override {
        // Every build asks for it again: the cache walks and parses only when the file or a folder
        // of its search has changed.
        static JsonFileCache file;
        return file.read(
            ControlTreeView::featuresFileName(PlatformContext::getInstance().getPlatformFamily()));
    }
    // Without a reader, or when GetValue leaves the text empty, the answer is false. dgDeviceCount
    // differs: a missing reader gives 0, but an empty text throws.
    bool vpuPresent() override {
        std::shared_ptr<api::IReaderApi> reader;
        if (PlatformContext::getInstance().getReader("dVPU", reader) != 0 || !reader) return false;
        std::string text;
        reader->GetValue(json{{"feature", "VPU_PRESENT"}}, text);
        return text == "true";
    }
    std::uint32_t dgDeviceCount() override {
        std::shared_ptr<api::IReaderApi> reader;
        if (PlatformContext::getInstance().getReader("DG", reader) != 0 || !reader) return 0;
        std::string text;
        reader->GetValue(json{{"feature", "DG_DEVICES"}}, text);
        return decimalCount(text);
    }
    std::int32_t logicalProcessorCount() override {
        const Topology* topology = PlatformContext::getInstance().getTopology();
        return topology != nullptr ? topology->getLogicalProcessorCount() : 0;
    }
    std::uint32_t pstateCount() override {
        std::array<PStateEntry, PSTATE_CONTROL_TABLE_ROWS> table{};
        std::uint32_t count = 0;
        return GetPStateInfo(table.data(), &count, PSTATE_CONTROL_TABLE_ROWS) == 1 ? count : 0;
    }
    json cpuView(std::uint16_t processor, const std::string& id, const std::string& leaf) override {
        // existingInstance answers null when no agent is installed, where getInstance would throw.
        // The null description then makes the build leave the leaf out, so a tree can be built
        // without an agent.
        CpuControlsAgent* agent = CpuControlsAgent::existingInstance();
        const auto control = agent != nullptr ? agent->getControlPtr(processor, id) : nullptr;
        if (!control) return nullptr;
        return leaf.empty() ? control->getView() : control->getLeafView(leaf);
    }
    json soixView(const std::string& leaf) override { return SoixControls::getInstance().getLeafView(leaf); }
    json dgView(const std::string& leaf, std::uint32_t device) override {
        return DGControls::getInstance().getLeafView(leaf, device);
    }
    json dvpuView(const std::string& leaf) override { return dVPUControls::getInstance().getLeafView(leaf); }
};

// The device number at the end of a group name ("DG1" → 1).
std::uint32_t trailingNumber(const std::string& name) {
    std::size_t start = name.size();
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
    // "DG12" ends its scan at start 2 and gives 12. A name without trailing digits leaves an empty
    // text, which decimalCount refuses with an exception.
    return decimalCount(name.substr(start));
}

// A missing key and a value that is not text both give an empty string, so a tooltip may be
// absent.
std::string textOr(const json& map, const std::string& key) {
    const auto it = map.find(key);
    return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The member, or an empty object when there is none; the document must be an object.
const json& memberOr(const json& document, const char* key) {
    // Static, because callers keep the returned reference after the call.
    static const json empty = json::object();
    const auto it = document.find(key);
    return it != document.end() ? *it : empty;
}

std::unique_ptr<TreeNode> composite(const std::string& name, std::int32_t index, const std::string& tooltip) {
    return std::make_unique<CtrlComposite>(name, index, true, true, tooltip);
}

}  // namespace

ControlTreeView::ControlTreeView() : own_(std::make_unique<ProcessSources>()), sources_(own_.get()) {}

// own_ stays empty: the caller's sources are only pointed to and must outlive the view.
ControlTreeView::ControlTreeView(ControlTreeSources& sources) : sources_(&sources) {}

ControlTreeView::~ControlTreeView() = default;

std::string ControlTreeView::featuresFileName(std::int32_t platformFamily) {
    switch (platformFamily) {
        case 0:
            return "control_features_OVN.json";
        case 1:
            return "control_features_WDO.json";
        default:
            return "control_features_PLR.json";
    }
}

std::uint32_t ControlTreeView::getPStateCount() {
    return sources_->pstateCount();
}

json ControlTreeView::createTreeView() {
    std::lock_guard lock(controlsMutex());
    ControlTreeSources& s = *sources_;
    const bool vpu = s.vpuPresent();
    const std::uint32_t devices = s.dgDeviceCount();
    json features = s.features();
    if (!features.is_object()) throw std::runtime_error("control features: not an object");

    // One group per discrete graphics device, each a copy of the template group "DG#".
    if (features.contains(kDgComponent)) {
        // The template is copied before the erase destroys it. With two devices the component then
        // holds DG0 and DG1; a missing "DG#" gives groups without ids.
        const json group = features[kDgComponent].value("DG#", json::array());
        features.erase(kDgComponent);
        for (std::uint32_t i = 0; i < devices; ++i) features[kDgComponent]["DG" + std::to_string(i)] = group;
    }
    const std::int32_t logical = s.logicalProcessorCount();
    const json& nameMap = memberOr(features, "nameMap");
    const json& tooltipMap = memberOr(features, "tooltipMap");
    // Asked once per build, however many P-state nodes there are.
    std::optional<std::uint32_t> pstates;
    auto pstateCount = [&] {
        if (!pstates) pstates = s.pstateCount();
        return *pstates;
    };

    std::int32_t counter = 0;
    root_ = std::make_unique<CtrlComposite>("Control", counter, true, true, "");
    for (const auto& [componentName, groups] : features.items()) {
        // The JSON library keeps object members sorted by key, so this ends the walk at the first
        // of the two maps: a component whose name sorts after "nameMap" is not visited. Upper case
        // sorts before lower case, and "dVPU Component" comes before "nameMap" too.
        if (componentName == "nameMap" || componentName == "tooltipMap") break;
        ++counter;
        if ((componentName == kVpuComponent && !vpu) || (componentName == kDgComponent && devices == 0))
            continue;
        if (!groups.is_object()) throw std::runtime_error("control features: component " + componentName);
        std::unique_ptr<TreeNode> component = composite(componentName, counter, "");
        for (const auto& [groupName, ids] : groups.items()) {
            ++counter;
            std::unique_ptr<TreeNode> group = composite(groupName, counter, textOr(tooltipMap, groupName));
            // As with a leaf that has no control, the group's index stays used when the group is
            // left out. With root 0 and first component 1, a skipped first group holds 2 and the
            // next group gets 3.
            if (groupName == "IA P-State Control" && pstateCount() < 1) continue;
            TreeNode* groupNode = group.get();
            component->add(group);
            auto addLeaf = [&](const std::string& name, const std::string& tooltip, json param) {
                ++counter;
                auto leaf = std::make_unique<CtrlLeaf>(name, counter, true, true, tooltip);
                if (param.is_null()) return;  // no such control: its index stays used
                leaf->setParam(std::move(param));
                std::unique_ptr<TreeNode> child = std::move(leaf);
                groupNode->add(child);
            };
            for (const json& idValue : ids) {
                const std::string id = idValue.get<std::string>();
                if (id == "cpu_od_clk_mod" || id == "cpu_turbo") {
                    for (std::int32_t j = 0; j < logical; ++j)
                        addLeaf("CPU " + std::to_string(j), "",
                                s.cpuView(static_cast<std::uint16_t>(j), id, ""));
                } else if (kPackageLeaves.count(id) != 0) {
                    addLeaf(nameMap.at(id).get<std::string>(), textOr(tooltipMap, id), s.cpuView(0, id, ""));
                } else if (kPmaxLeaves.count(id) != 0) {
                    addLeaf(textOr(nameMap, id), textOr(tooltipMap, id), s.cpuView(0, "cpu_pmax", id));
                } else if (kPStateLeaves.count(id) != 0 && pstateCount() != 0) {
                    // All four P-state ids lead to the same control object in the agent, so the id
                    // is passed a second time to pick the leaf. With no P-states the test fails
                    // and the later branches are tried.
                    addLeaf(nameMap.at(id).get<std::string>(), textOr(tooltipMap, id), s.cpuView(0, id, id));
                } else if (isSoixLeaf(id)) {
                    addLeaf(textOr(nameMap, id), textOr(tooltipMap, id), s.soixView(id));
                } else if (componentName == kDgComponent) {
                    // The device comes from the group's name, not from its position: in key order
                    // "DG10" is walked before "DG2".
                    addLeaf(textOr(nameMap, id), textOr(tooltipMap, id),
                            s.dgView(id, trailingNumber(groupName)));
                } else if (id == "power_config_param" && vpu) {
                    addLeaf(textOr(nameMap, id), textOr(tooltipMap, id), s.dvpuView(id));
                }
            }
        }
        root_->add(component);
    }
    return root_->toJson(false);
}

}  // namespace vorn
