/*
 * Builds a tree of reader values from the feature description and a saved workspace, renders it to
 * JSON, and hands each client reader the uids given to its values. CreateTreeView drives the
 * sequence: load, build the server or client tree, render, then pass out the uid tables. On the
 * client the description is first expanded for the machine, and the static groups split off there
 * fill a separate CommonInfo tree. getCommonData later walks that second tree and asks the readers
 * for current text. The uids tie together leaves, selection, checked sets and alert names, so
 * every part has to come from the same build.
 */
#include "trees/MonitorTreeView.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "app/AppHelpers.h"
#include "app/CommMsg.h"
#include "app/PlatformContext.h"
#include "trees/JsonAccess.h"

namespace vorn {
namespace {

using nlohmann::json;

using json_access::listOf;
using json_access::member;
using json_access::textAt;
using json_access::textMember;

bool contains(const std::vector<std::string>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// commonDataOf looks for the child marker to tell a plain value from a list of records, so both
// places must use the same spelling.
constexpr std::string_view kChildMarker = "#CHILD";
constexpr std::string_view kValueMarker = "#VALUE";

// Splits a reader's "#CHILD" key "#VALUE" value records into child entries of the leaf `parent`.
// A "#CHILD" with no "#VALUE" after it takes the rest as its key with an empty value and ends.
void appendRecords(const std::string& text, const std::string& parent, json& entries) {
    // An empty key becomes "EMPTY". Parent repeats the key of the row that commonDataOf pushed
    // just before, which is how a child is matched to its leaf.
    auto childEntry = [&](const std::string& key, const std::string& value) {
        entries.push_back(json{
            {"Key", key.empty() ? "EMPTY" : key}, {"Value", value}, {"type", "Child"}, {"Parent", parent}});
    };
    // Text in front of the first marker is dropped. For "#CHILDA#VALUE1#CHILDB#VALUE2" the first
    // key starts at 6, its value marker is at 7, the value starts at 13 and the next child is at
    // 14, giving A=1 and then B=2.
    std::size_t child = text.find(kChildMarker);
    while (child != std::string::npos) {
        const std::size_t keyStart = child + kChildMarker.size();
        const std::size_t valueMarker = text.find(kValueMarker, keyStart);
        if (valueMarker == std::string::npos) {
            childEntry(text.substr(keyStart), "");
            return;
        }
        const std::size_t valueStart = valueMarker + kValueMarker.size();
        const std::size_t next = text.find(kChildMarker, valueStart);
        // The last record has no following marker, so its value runs to the end of the text.
        childEntry(
            text.substr(keyStart, valueMarker - keyStart),
            text.substr(valueStart, next == std::string::npos ? std::string::npos : next - valueStart));
        child = next;
    }
}

}  // namespace

// Takes the platform's answers once, as plain numbers and a flag, so the view keeps no pointer to
// the topology object.
MonitorTreeViewInputs MonitorTreeViewInputs::fromPlatform() {
    PlatformContext& context = PlatformContext::getInstance();
    MonitorTreeViewInputs inputs;
    inputs.isServer = context.isClientSku() == 0;
    inputs.topology = TopologyNumbers::of(context.getTopology());
    return inputs;
}

// Delegates with the inputs of the running machine; the other constructor takes them from the
// caller, so a view can be built for a different topology or search root.
MonitorTreeView::MonitorTreeView(ReaderMap readers)
    : MonitorTreeView(std::move(readers), MonitorTreeViewInputs::fromPlatform()) {}

MonitorTreeView::MonitorTreeView(ReaderMap readers, MonitorTreeViewInputs inputs)
    : isServer_(inputs.isServer),
      readers_(std::move(readers)),
      topology_(inputs.topology),
      searchRoot_(std::move(inputs.searchRoot)) {}

MonitorTreeView::~MonitorTreeView() = default;

// Returns 1 only when the description cannot be loaded. A failure in a later step is not caught
// here and leaves as an exception, with the members already replaced for the new build.
int MonitorTreeView::CreateTreeView(json workspace, std::vector<std::string> workspaceFlags) {
    // 1. The feature description; a file that cannot be loaded changes nothing.
    try {
        // Parsing goes into a local first, so a failed load keeps the earlier description, tree
        // and workspace together.
        json loaded;
        readJsonFile(kFeatureFileName, loaded, searchRoot_);
        featureDescription_ = std::move(loaded);
    } catch (const std::exception&) {
        return 1;
    }
    workspace_ = std::move(workspace);
    workspaceFlags_ = std::move(workspaceFlags);
    // Alert names refer to uids of one build, so the map starts again as null; noteAlertName turns
    // it into an object with the first name.
    alertUidMap_ = json();
    namesAlerts_ = !workspace_.empty() && contains(workspaceFlags_, "ALERTSCHECKED");

    root_ = std::make_unique<MonComposite>("root", uidCounter_, true, true, "");
    commonInfoNode_ = std::make_unique<MonComposite>("CommonInfo", nextUid(), true, true, "CommonInfo");
    if (isServer_) {
        std::unique_ptr<TreeNode> staticMon =
            std::make_unique<MonComposite>("StaticMon", nextUid(), true, true, "StaticMon");
        // The raw pointer is taken before add is given the unique_ptr, and it stays usable only as
        // long as the node in the tree does.
        staticMonNode_ = static_cast<MonComposite*>(staticMon.get());
        root_->add(staticMon);
        // A build that threw before the hand-out below can leave requests behind, and those would
        // carry uids of an abandoned tree.
        readerRequests_.clear();
        createServerCpuTree();
        createServerMemTree();
    } else {
        createClientTree();
    }
    render();

    // Readers learn their uids only from a tree that was built and rendered whole; a reader that
    // refuses its table does not undo the view the others serve.
    for (auto& [reader, request] : readerRequests_) {
        try {
            reader->SetUIDstoFeatures(std::move(request));
        } catch (const std::exception&) {
        }
    }
    readerRequests_.clear();
    return 0;
}

// Appends to treeJson_: on a server one object per child, holding the child's list under its name;
// on a client a single object whose "Treelist" holds all reader nodes. StaticMon and CommonInfo
// are left out by name.
void MonitorTreeView::render() {
    json clientRoot;
    for (TreeNode* child : root_->getChildren()) {
        const std::string& name = child->getName();
        if (name == "StaticMon" || name == "CommonInfo") continue;
        if (isServer_) {
            json rendered = child->toJson(true);
            treeJson_.push_back(json{{name, member(rendered, "children")}});
        } else {
            clientRoot["Treelist"].push_back(child->toJson(false));
        }
    }
    if (isServer_) return;
    clientRoot["Header"] = "Component,Type, Value, Unit";
    clientRoot["Name"] = "Monitor All";
    clientRoot["Index"] = std::to_string(root_->index);
    clientRoot["isClosed"] = "false";
    clientRoot["ToolTip"] = "";
    clientRoot["isSelected"] = 0;
    treeJson_.push_back(std::move(clientRoot));
}

// The data set is emptied even when no tree exists yet, so the caller then gets an empty index and
// still 0.
int MonitorTreeView::buildIndex(DataSet& dataSet) {
    dataSet.clear();
    if (root_) root_->buildIndex(dataSet);
    return 0;
}

std::string MonitorTreeView::getTreeString() const {
    // A name that is not valid UTF-8 (a device's product identifier, a service's value name): its
    // bad bytes are dropped, the rest is written as everywhere else.
    return toCheckedCompactText(treeJson_, NonAsciiRetry::AsTheyAre);
}

// Works in place on the loaded description, which CreateTreeView reads afresh for each client
// build, and fills commonInfoDescription_, from which addCommonInfoSubtree makes its nodes.
void MonitorTreeView::UpdatePluginFeatures() {
    rewriteClientFeatures(featureDescription_, readers_, topology_, commonInfoDescription_);
}

void MonitorTreeView::addVntClasses() {
    // The namespace is needed because the member of the same name hides the free function.
    vorn::addVntClasses(featureDescription_, readers_, topology_.logicalCount);
}

// Group "G", display "Clock" and unit "MHz" give "G_Clock(MHz)"; with an empty unit the brackets
// go too, giving "G_Clock".
std::string MonitorTreeView::alertNameOf(const std::string& groupName, const std::string& display,
                                         const std::string& unit) {
    return groupName + "_" + display + (unit.empty() ? "" : "(" + unit + ")");
}

// Maps a name to its uid token, such as "$12$", as long as the name is unambiguous. If uid 15
// brings the same name, the entry becomes null, and it stays null for any later uid because null
// never equals a token. Noting the same uid twice changes nothing.
void MonitorTreeView::noteAlertName(const std::string& name, std::int32_t uid) {
    const json token = "$" + std::to_string(uid) + "$";
    const auto known = alertUidMap_.is_object() ? alertUidMap_.find(name) : alertUidMap_.end();
    if (alertUidMap_.is_object() && known != alertUidMap_.end()) {
        if (*known != token) *known = nullptr;
        return;
    }
    alertUidMap_[name] = token;
}

// Records the current name whether or not alerts were saved, then tells whether the workspace has
// a saved alert for this value. The caller uses that answer to have the reader select the value.
bool MonitorTreeView::noteAlertNames(const std::string& readerKey, const std::string& groupName,
                                     const std::string& display, const std::string& unit, std::int32_t uid) {
    noteAlertName(alertNameOf(groupName, display, unit), uid);
    if (!namesAlerts_) return false;
    // A saved entry names the value by its group and name; its text keeps the unit it was saved
    // with, so that an alert saved before a unit got its name still finds its value.
    const json& alerted = listOf(member(member(workspace_, "VornWorkSpace"), "ALERTSCHECKED"), "Features");
    for (const json& alert : alerted) {
        // The unit is not compared. Reader, group and name must be texts in each entry reached,
        // otherwise the JSON type error ends the build.
        if (textMember(alert, "reader") != readerKey || textMember(alert, "groupName") != groupName ||
            textMember(alert, "name") != display)
            continue;
        const std::string savedName = alertNameOf(groupName, display, textMember(alert, "unit"));
        // An alert saved with no unit for a value that now has "MHz" makes both "G_Clock" and
        // "G_Clock(MHz)" lead to the same uid. Equal names are skipped, as they are already noted.
        if (savedName != alertNameOf(groupName, display, unit)) noteAlertName(savedName, uid);
        return true;
    }
    return false;
}

void MonitorTreeView::createClientTree() {
    graphChecked_.clear();
    monitorChecked_.clear();
    readerRequests_.clear();

    // Both calls change the description, so they come before any reference into it is taken. The
    // VNT list is replaced second, so that its per-processor groups do not go through the general
    // rewrite.
    UpdatePluginFeatures();
    addVntClasses();

    const bool monitorMark = contains(workspaceFlags_, "MONITORCHECKED");
    const bool graphMark = contains(workspaceFlags_, "GRAPHCHECKED");

    const json& client = member(featureDescription_, "Client");
    if (client.is_object()) {
        for (const auto& [readerKey, groups] : client.items()) {
            addReaderSubtree(readerKey, groups, monitorMark, graphMark);
        }
    }
    addCommonInfoSubtree();
}

void MonitorTreeView::addReaderSubtree(const std::string& readerKey, const json& groups, bool monitorMark,
                                       bool graphMark) {
    // Drawn before the lookup, so a key without a reader still takes a uid although it gets no
    // node.
    const std::int32_t readerUid = nextUid();
    auto found = readers_.find(readerKey);
    if (found == readers_.end() || !found->second) return;

    const bool haveWorkspace = !workspace_.empty();
    const json& saved = member(workspace_, "VornWorkSpace");
    const json& monitored = member(saved, "MONITORCHECKED");
    const json& graphed = member(saved, "GRAPHCHECKED");

    json request = json::object();
    // Ordered by uid, so the pairs sent to the reader come out in ascending order.
    std::map<std::int32_t, bool> selection;

    std::unique_ptr<TreeNode> readerNode =
        std::make_unique<MonComposite>(readerKey, readerUid, false, false, readerKey);
    TreeNode* readerParent = readerNode.get();
    root_->add(readerNode);

    // A null list gives no groups, while any other kind that is not an array throws here instead
    // of being iterated.
    if (!groups.is_null() && !groups.is_array()) (void)groups.get<json::array_t>();
    for (const json& group : groups) {
        const std::string groupName = textMember(group, "Name");
        std::unique_ptr<TreeNode> groupNode =
            std::make_unique<MonComposite>(groupName, nextUid(), false, false, groupName);
        TreeNode* groupParent = groupNode.get();
        readerParent->add(groupNode);

        const json& features = listOf(group, "Features");
        const bool hasBigCore = group.contains("isBigCore");
        const bool hasDeviceIndex = group.contains("DeviceIndex");
        for (std::size_t i = 0; i < features.size(); ++i) {
            const std::string display = features[i].get<std::string>();
            const std::int32_t uid = nextUid();
            bool selected = false;
            bool graph = false;
            // Three marks are kept apart: selected is the monitor check, graph is the graph check,
            // and selection tells the reader to serve the value. A value with only a graph check
            // or a saved alert is therefore served without being shown as monitored.
            selection[uid] = false;
            // The workspace saves its checks under this joined key, for example "G$Clock", so its
            // form must match what was saved.
            const std::string featureKey = groupName + "$" + display;
            const bool alerted =
                noteAlertNames(readerKey, groupName, display, textAt(group, "FeatureUnits", i), uid);
            if (haveWorkspace) {
                if (monitorMark && monitored.is_object() && monitored.contains(featureKey)) {
                    selection[uid] = true;
                    selected = true;
                    monitorChecked_.insert(uid);
                }
                if (graphMark && graphed.is_object() && graphed.contains(featureKey)) {
                    selection[uid] = true;
                    graph = true;
                    graphChecked_[uid] = graphed.at(featureKey).get<int>();
                }
                if (alerted) selection[uid] = true;
            } else {
                // With no workspace everything is monitored and served, but nothing is graphed.
                selection[uid] = true;
                selected = true;
                monitorChecked_.insert(uid);
            }

            json param = {{"reader", readerKey},
                          {"name", display},
                          {"feature", textAt(group, "FeatureShortName", i)},
                          {"uid", uid},
                          {"type", textAt(group, "FeatureTypes", i)},
                          {"unit", textAt(group, "FeatureUnits", i)},
                          {"groupName", groupName}};
            if (hasBigCore) param["isBigCore"] = textAt(group, "isBigCore", i);
            if (hasDeviceIndex) {
                const json& index = group.at("DeviceIndex").at(i);
                // Rejects a boolean as well, which the 32-bit conversion below would accept as 0
                // or 1. An index list shorter than the features already fails in at.
                if (!index.is_number()) (void)index.get<json::number_integer_t>();
                param["devNum"] = index.get<std::int32_t>();
            }
            std::unique_ptr<TreeNode> leaf =
                std::make_unique<MonLeaf>(display, uid, selected, graph, display);
            leaf->setParam(param);
            groupParent->add(leaf);
            // The leaf has been given the parameters by now, so they can be moved into the
            // request, keyed by the uid as text.
            request["UIDs"][std::to_string(uid)] = std::move(param);
        }
    }

    json& pairs = request["Selection"] = json::array();
    for (const auto& [uid, flag] : selection) pairs.push_back(json::array({uid, flag}));
    // Queued only once all groups are done; the reader itself is not called until the whole tree
    // has been rendered.
    readerRequests_.emplace_back(found->second, std::move(request));
}

void MonitorTreeView::addCommonInfoSubtree() {
    if (!commonInfoDescription_.is_object()) return;
    for (const auto& [readerKey, subGroups] : commonInfoDescription_.items()) {
        std::unique_ptr<TreeNode> readerNode =
            std::make_unique<MonComposite>(readerKey, nextUid(), false, false, readerKey);
        TreeNode* readerParent = readerNode.get();
        commonInfoNode_->add(readerNode);
        if (!subGroups.is_object()) continue;
        for (const auto& [subGroupName, arrays] : subGroups.items()) {
            std::unique_ptr<TreeNode> subGroup =
                std::make_unique<MonComposite>(subGroupName, nextUid(), false, false, subGroupName);
            TreeNode* subGroupParent = subGroup.get();
            readerParent->add(subGroup);
            const json& features = listOf(arrays, "Features");
            for (std::size_t i = 0; i < features.size(); ++i) {
                const std::string display = features[i].get<std::string>();
                const std::int32_t uid = nextUid();
                // These leaves take no part in selection, alerts or reader requests; their
                // parameters are what commonDataOf later passes to GetValue.
                std::unique_ptr<TreeNode> leaf = std::make_unique<MonLeaf>(display, uid, true, true, "");
                leaf->setParam(json{{"reader", readerKey},
                                    {"feature", textAt(arrays, "FeatureShortName", i)},
                                    {"uid", uid},
                                    {"unit", textAt(arrays, "FeatureUnits", i)},
                                    {"name", display},
                                    {"groupName", subGroupName}});
                subGroupParent->add(leaf);
            }
        }
    }
}

// Null before the first tree is built. Each call asks the readers again, so the values are those
// of the moment.
json MonitorTreeView::getCommonData() const {
    return commonInfoNode_ ? commonDataOf(*commonInfoNode_, readers_) : json();
}

// Gives one component per reader and one information block per sub-group. A block whose leaves
// yield nothing is still listed, but without a "Value" member; no reader groups at all give null.
json commonDataOf(const TreeNode& commonInfo, const ReaderMap& readers) {
    json result;
    for (TreeNode* readerGroup : commonInfo.getChildren()) {
        json component = {{"pluginName", readerGroup->getName() + " Component"}};
        for (TreeNode* subGroup : readerGroup->getChildren()) {
            json information = {{"Index", subGroup->index}, {"Name", subGroup->getName()}, {"expand", 1}};
            for (TreeNode* leaf : subGroup->getChildren()) {
                const json param = leaf->getParam();
                const json& readerKey = member(param, "reader");
                auto found =
                    readerKey.is_string() ? readers.find(readerKey.get<std::string>()) : readers.end();
                // A reader the view does not hold has no value to show.
                if (found == readers.end() || !found->second) continue;
                std::string text;
                // A result of 4 leaves the leaf out; with any other result the text is used as it
                // stands, even when empty.
                if (found->second->GetValue(param, text) == 4) continue;
                const std::string name = textMember(param, "name");
                if (text.find(kChildMarker) == std::string::npos) {
                    const json& unit = member(param, "unit");
                    information["Value"].push_back(
                        json{{"Key", name},
                             {"Value", text + (unit.is_string() ? unit.get<std::string>() : "")},
                             {"type", "Parent"}});
                } else {
                    // The parent row goes first with an empty value, and its records follow in the
                    // same flat list.
                    information["Value"].push_back(json{{"Key", name}, {"Value", ""}, {"type", "Parent"}});
                    appendRecords(text, name, information["Value"]);
                }
            }
            component["Information"].push_back(std::move(information));
        }
        result.push_back(std::move(component));
    }
    return result;
}

}  // namespace vorn
