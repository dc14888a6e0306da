// The server SKU's side of the monitor tree view: the CPU tree of packages, cores and threads from
// the topology, the memory tree of packages, channels and populated slots as the memory reader
// reports them, their static and common-information leaves, and the uid maps handed to the two
// readers.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "trees/JsonAccess.h"
#include "trees/MonitorTreeView.h"

namespace vorn {
namespace {

using json_access::member;
using nlohmann::json;
using ServerEntry = MonitorTreeView::ServerEntry;

constexpr const char* kCpuKey = "CPU";
constexpr const char* kMemKey = "MEM";

// An entry of one level of a "Server" block: `level` names the display texts, and the level's
// "Types", "Units" and "ShortNames" lists run parallel to them. The lists stay in the feature
// description, which outlives the build.
ServerEntry entryOf(const json& block, const std::string& level, std::string name, std::int32_t index) {
    ServerEntry entry;
    entry.name = std::move(name);
    entry.index = index;
    entry.features = &member(block, level);
    entry.types = &member(block, level + "Types");
    entry.units = &member(block, level + "Units");
    entry.shortNames = &member(block, level + "ShortNames");
    return entry;
}

// A list the build walks: null is empty, any other kind than an array fails.
const json& listValue(const json& value) {
    if (!value.is_null() && !value.is_array()) (void)value.get<json::array_t>();
    return value;
}

// The package number of a common-information entry name such as "Processor: [CPU_10]".
std::int32_t packageOfEntryName(const std::string& name) {
    const std::size_t mark = name.rfind('_');
    std::int32_t pkg = -1;
    if (mark != std::string::npos) std::from_chars(name.data() + mark + 1, name.data() + name.size(), pkg);
    return pkg;
}

// A package's common-information features, as a "Server" block lists them.
json commonEntryOf(const json& block) {
    return {{"Features", member(block, "CommonFeatures")},
            {"FeatureShortName", member(block, "CommonFeatureShortNames")}};
}

std::string text(std::int32_t value) {
    return std::to_string(value);
}

// Files the leaves below `node` into `map` with `file(param, map)`, reporting the first failure as
// `what` followed by its cause.
template <class File>
void serializeLeaves(const TreeNode& node, json& map, const char* what, File file) {
    for (const TreeNode* child : node.getChildren()) {
        if (!child->isLeaf()) {
            serializeLeaves(*child, map, what, file);
            continue;
        }
        try {
            file(child->getParam(), map);
        } catch (const std::exception& e) {
            const std::string message = std::string(what) + e.what();
            throw std::runtime_error(message);
        }
    }
}

// The display names of the leaves below `node`.
void collectLeafNames(const TreeNode& node, std::set<std::string>& names) {
    for (const TreeNode* child : node.getChildren()) {
        if (child->isLeaf()) {
            names.insert(child->getName());
        } else {
            collectLeafNames(*child, names);
        }
    }
}

// A server table's header: the columns that have rows. An entry of the description's header that
// names no feature of the block's levels (the rows' own name) stays; a feature stays where some
// leaf below `top` shows it; a shown feature that the header lacks goes before the first feature
// after it in its own level's list that the header has, or last.
json headerOf(const json& block, const std::vector<std::string>& levels, const TreeNode& top) {
    std::set<std::string> shown;
    collectLeafNames(top, shown);
    std::set<std::string> features;
    for (const std::string& level : levels)
        for (const json& name : listValue(member(block, level)))
            if (name.is_string()) features.insert(name.get<std::string>());
    std::vector<std::string> header;
    for (const json& name : listValue(member(block, "Features"))) {
        if (!name.is_string()) continue;
        const std::string& text = name.get_ref<const std::string&>();
        if (features.count(text) == 0 || shown.count(text) != 0) header.push_back(text);
    }
    for (const std::string& level : levels) {
        const json& list = listValue(member(block, level));
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (!list[i].is_string()) continue;
            const std::string& name = list[i].get_ref<const std::string&>();
            if (shown.count(name) == 0 || std::find(header.begin(), header.end(), name) != header.end())
                continue;
            auto at = header.end();
            for (std::size_t j = i + 1; j < list.size() && at == header.end(); ++j)
                if (list[j].is_string())
                    at = std::find(header.begin(), header.end(), list[j].get<std::string>());
            header.insert(at, name);
        }
    }
    return header;
}

}  // namespace

// ---- Parameters and uid maps ----

void MonitorTreeView::makeCpuParam(const std::string& feature, std::uint32_t uid, std::int32_t pkg,
                                   std::int32_t core, std::int32_t thread, const std::string& type,
                                   const std::string& unit, json& param) {
    param = json::object();
    param["reader"] = kCpuKey;
    param["feature"] = feature;
    param["uid"] = uid;
    param["type"] = type;
    param["unit"] = unit;
    param["pkg"] = pkg;
    param["core"] = core;
    param["thread"] = thread;
}

void MonitorTreeView::makeMemParam(const std::string& feature, std::uint32_t uid, std::int32_t pkg,
                                   std::int32_t mcCnl, std::int32_t mc, std::int32_t cnl, std::int32_t slot,
                                   const std::string& type, const std::string& unit, json& param) {
    param = json::object();
    param["reader"] = kMemKey;
    param["feature"] = feature;
    param["uid"] = uid;
    param["type"] = type;
    param["unit"] = unit;
    param["mem"] = pkg;
    param["pkg"] = pkg;
    param["mcCnl"] = mcCnl;
    param["mc"] = mc;
    param["memCtrlr"] = mc;
    param["cnl"] = cnl;
    param["memChannel"] = cnl;
    param["slot"] = slot;
    param["memSlot"] = slot;
    param["displayMemName"] = "MEM " + text(pkg);
    if (mc != -1) param["displayMC-CNLName"] = "MC" + text(mc) + " - Channel " + text(mcCnl);
    if (slot != -1) param["displaySlotName"] = "Slot " + text(slot);
}

void MonitorTreeView::SerializeServerCpu(const TreeNode& node, json& map) {
    serializeLeaves(node, map, "SerializeServerCpu error: ", [](const json& param, json& out) {
        const std::string pkg = text(param.at("pkg").get<std::int32_t>());
        const std::string core = text(param.at("core").get<std::int32_t>());
        const std::string thread = text(param.at("thread").get<std::int32_t>());
        const std::string feature = param.at("feature").get<std::string>();
        const std::uint32_t uid = param.at("uid").get<std::uint32_t>();
        if (core == "-1" && thread == "-1") {
            out[pkg][feature]["key"] = uid;
        } else if (core != "-1" && thread == "-1") {
            out[pkg][core][feature]["key"] = uid;
        } else {
            out[pkg][core][thread][feature]["key"] = uid;
        }
    });
}

void MonitorTreeView::SerializeServerMem(const TreeNode& node, json& map) {
    serializeLeaves(node, map, "SerializeServerMem error: ", [](const json& param, json& out) {
        const std::string pkg = text(param.at("pkg").get<std::int32_t>());
        const std::string mc = text(param.at("mc").get<std::int32_t>());
        const std::string cnl = text(param.at("cnl").get<std::int32_t>());
        const std::string slot = text(param.at("slot").get<std::int32_t>());
        const std::string feature = param.at("feature").get<std::string>();
        const std::uint32_t uid = param.at("uid").get<std::uint32_t>();
        if (mc == "-1" && cnl == "-1" && slot == "-1") {
            out[pkg][feature]["key"] = uid;
        } else if (mc != "-1" && cnl != "-1" && slot == "-1") {
            out[pkg][mc][cnl][feature]["key"] = uid;
        } else {
            out[pkg][mc][cnl][slot][feature]["key"] = uid;
        }
    });
}

// ---- Shared steps ----

template <class MakeParam>
void MonitorTreeView::addServerLeaves(TreeNode& group, const ServerEntry& entry, const std::string& groupName,
                                      MakeParam makeParam) {
    const json& features = listValue(*entry.features);
    json param;
    for (std::size_t i = 0; i < features.size(); ++i) {
        if (i < entry.notOffered.size() && entry.notOffered[i]) continue;
        const std::uint32_t uid = static_cast<std::uint32_t>(nextUid());
        const std::string display = features[i].get<std::string>();
        std::unique_ptr<TreeNode> leaf =
            std::make_unique<MonLeaf>(display, static_cast<std::int32_t>(uid), true, true, "");
        // A parallel list shorter than the features fails here with the library's range error.
        const std::string unit = entry.units->at(i).get<std::string>();
        makeParam(entry.shortNames->at(i).get<std::string>(), uid, entry.types->at(i).get<std::string>(),
                  unit, param);
        // The value's names, as a client value carries them: a workspace's alerts name it by them.
        param["name"] = display;
        param["groupName"] = groupName;
        noteAlertNames(param.at("reader").get<std::string>(), groupName, display, unit,
                       static_cast<std::int32_t>(uid));
        leaf->setParam(param);
        group.add(leaf);
    }
}

namespace {

TreeNode& addGroup(TreeNode& parent, const std::string& name, std::int32_t uid, const std::string& toolTip) {
    std::unique_ptr<TreeNode> group = std::make_unique<MonComposite>(name, uid, true, true, toolTip);
    TreeNode& made = *group;
    parent.add(group);
    return made;
}

}  // namespace

template <class MakeParam>
void MonitorTreeView::addServerGroups(TreeNode& parent, const std::vector<ServerEntry>& entries,
                                      MakeParam makeParam, std::vector<const ServerEntry*> place) {
    for (const ServerEntry& entry : entries) {
        // Each group's own leaves come before the groups below it.
        TreeNode& group = addGroup(parent, entry.name, nextUid(), "");
        place.push_back(&entry);
        // A core's or a slot's name is repeated in every package: the place from the package down
        // names one group of the whole tree, as "CPU 1/Core 3/Thread 0".
        std::string groupName;
        for (const ServerEntry* level : place) groupName += (groupName.empty() ? "" : "/") + level->name;
        addServerLeaves(group, entry, groupName,
                        [&](const std::string& shortName, std::uint32_t uid, const std::string& type,
                            const std::string& unit,
                            json& param) { makeParam(place, shortName, uid, type, unit, param); });
        addServerGroups(group, entry.children, makeParam, place);
        place.pop_back();
    }
}

void MonitorTreeView::noteServerTables(const std::string& key, const json& block) {
    tableHeader_[key] = member(block, "Features");
    staticFeatures_[key]["Features"] = member(block, "StaticFeatures");
    staticFeatures_[key]["ShortNames"] = member(block, "StaticFeatureShortNames");
}

void MonitorTreeView::finishServerTree(const std::string& key, const json& uidMap) {
    // The reader learns its map once the whole view is built (CreateTreeView).
    if (auto found = readers_.find(key); found != readers_.end() && found->second) {
        readerRequests_.emplace_back(found->second, uidMap);
    }

    // Static leaves: one row of the system data each. Their parameters are fresh, with an empty unit.
    const json& statics = member(staticFeatures_, key);
    const json& staticNames = listValue(member(statics, "Features"));
    for (std::size_t n = 0; n < staticNames.size(); ++n) {
        const std::int32_t uid = nextUid();
        const std::string name = staticNames[n].get<std::string>();
        systemData_.push_back(json{{"Index", uid}, {"Name", name}, {"Value", "-"}});
        std::unique_ptr<TreeNode> leaf = std::make_unique<MonLeaf>(name, uid, true, true, "");
        leaf->setParam(json{{"reader", key},
                            {"feature", member(statics, "ShortNames").at(n).get<std::string>()},
                            {"uid", uid},
                            {"unit", ""}});
        staticMonNode_->add(leaf);
    }

    // Common information: one group per package entry, in ascending name order.
    TreeNode& common = addGroup(*commonInfoNode_, key, nextUid(), key);
    const json& entries = member(commonInfoDescription_, key);
    if (!entries.is_object()) return;
    for (const auto& [entryName, lists] : entries.items()) {
        TreeNode& group = addGroup(common, entryName, nextUid(), entryName);
        const std::int32_t pkg = packageOfEntryName(entryName);
        const json& features = listValue(member(lists, "Features"));
        for (std::size_t i = 0; i < features.size(); ++i) {
            const std::int32_t uid = nextUid();
            const std::string name = features[i].get<std::string>();
            std::unique_ptr<TreeNode> leaf = std::make_unique<MonLeaf>(name, uid, true, true, "");
            leaf->setParam(json{{"reader", key},
                                {"name", name},
                                {"feature", member(lists, "FeatureShortName").at(i).get<std::string>()},
                                {"uid", uid},
                                {"pkg", pkg},
                                {"unit", ""}});
            group.add(leaf);
        }
    }
}

// ---- CPU ----

std::vector<ServerEntry> MonitorTreeView::readServerCpuFeatures() {
    std::vector<ServerEntry> packages;
    const json& server = member(featureDescription_, "Server");
    if (!isServer_ || !server.is_object() || !server.contains(kCpuKey)) return packages;
    const json& block = server.at(kCpuKey);

    for (std::int32_t p = 0; p < topology_.packageCount; ++p) {
        ServerEntry package = entryOf(block, "Package", "CPU " + text(p), p);
        const TopologyNumbers::Package counts = static_cast<std::size_t>(p) < topology_.packages.size()
                                                    ? topology_.packages[static_cast<std::size_t>(p)]
                                                    : TopologyNumbers::Package{};
        // Threads only where the package has more logical processors than cores; without them
        // every logical processor is a core of its own.
        const bool hasThreads = counts.cores < counts.logical;
        const std::int32_t cores = hasThreads ? counts.cores : counts.logical;
        // A core or thread value that the package's processors do not measure gets no leaf; what
        // a processor generation measures is the same for each of its cores and threads.
        const std::vector<bool> coreLacks =
            notOfferedAt(kCpuKey, entryOf(block, "Core", "", 0), json{{"pkg", p}, {"core", 0}});
        const std::vector<bool> threadLacks = notOfferedAt(kCpuKey, entryOf(block, "Thread", "", 0),
                                                           json{{"pkg", p}, {"core", 0}, {"thread", 0}});
        for (std::int32_t c = 0; c < cores; ++c) {
            ServerEntry core = entryOf(block, "Core", "Core " + text(c), c);
            core.notOffered = coreLacks;
            if (hasThreads) {
                for (std::int32_t t = 0; t < counts.threadsPerCore; ++t) {
                    core.children.push_back(entryOf(block, "Thread", "Thread " + text(t), t));
                    core.children.back().notOffered = threadLacks;
                }
            }
            package.children.push_back(std::move(core));
        }
        packages.push_back(std::move(package));
        commonInfoDescription_[kCpuKey]["Processor: [CPU_" + text(p) + "]"] = commonEntryOf(block);
    }
    noteServerTables(kCpuKey, block);
    return packages;
}

void MonitorTreeView::createServerCpuTree() {
    const std::vector<ServerEntry> packages = readServerCpuFeatures();
    if (packages.empty()) return;

    TreeNode& top = addGroup(*root_, kCpuKey, nextUid(), kCpuKey);
    addServerGroups(top, packages,
                    [](const std::vector<const ServerEntry*>& place, const std::string& shortName,
                       std::uint32_t uid, const std::string& type, const std::string& unit, json& param) {
                        // A core's own leaves carry no thread: filed under the core itself, they
                        // never share a place with its first thread's leaves of the same name.
                        const std::int32_t core = place.size() > 1 ? place[1]->index : -1;
                        const std::int32_t thread = place.size() > 2 ? place[2]->index : -1;
                        makeCpuParam(shortName, uid, place[0]->index, core, thread, type, unit, param);
                    });
    tableHeader_[kCpuKey] =
        headerOf(member(member(featureDescription_, "Server"), kCpuKey), {"Package", "Core", "Thread"}, top);
    json uidMap;
    SerializeServerCpu(top, uidMap);
    finishServerTree(kCpuKey, uidMap);
}

// ---- Memory ----

int MonitorTreeView::getMemoryCounts(std::int32_t pkg, const std::string& key, std::int32_t& controllers,
                                     std::int32_t& channels, std::int32_t& slots) {
    const auto found = readers_.find(key);
    if (found == readers_.end() || !found->second) return 1;
    const std::pair<const char*, std::int32_t*> counts[] = {
        {"MC", &controllers}, {"CNL", &channels}, {"SLOT", &slots}};
    try {
        for (const auto& [feature, count] : counts) {
            std::string answer;
            if (found->second->GetValue(json{{"feature", feature}, {"pkg", pkg}}, answer) != 0) return 1;
            *count = parseCount(answer);
        }
    } catch (const std::exception&) {
        return 1;
    }
    return 0;
}

bool MonitorTreeView::getMemoryFeatureValue(std::int32_t pkg, const std::string& key,
                                            const std::string& feature, std::int32_t mc, std::int32_t ch,
                                            std::int32_t sl) {
    json request = {{"feature", feature}, {"pkg", pkg}};
    if (mc != -1) request["mc"] = mc;
    if (ch != -1) request["ch"] = ch;
    if (sl != -1) request["sl"] = sl;
    return readerAnswer(key, std::move(request)) == 0;
}

std::int32_t MonitorTreeView::readerAnswer(const std::string& key, json request) {
    const auto found = readers_.find(key);
    if (found == readers_.end() || !found->second) return 1;
    try {
        std::string answer;
        return found->second->GetValue(std::move(request), answer);
    } catch (const std::exception&) {
        return 1;
    }
}

std::vector<bool> MonitorTreeView::notOfferedAt(const std::string& key, const ServerEntry& entry,
                                                const json& place) {
    constexpr std::int32_t kNoValueHere = 4;
    std::vector<bool> lacking;
    const json& shortNames = listValue(*entry.shortNames);
    for (const json& name : shortNames) {
        json request = place;
        if (name.is_string()) request["feature"] = name;
        lacking.push_back(name.is_string() && readerAnswer(key, std::move(request)) == kNoValueHere);
    }
    return lacking;
}

std::vector<ServerEntry> MonitorTreeView::readServerMemFeatures() {
    std::vector<ServerEntry> packages;
    const json& block = member(member(featureDescription_, "Server"), kMemKey);
    if (!isServer_ || block.empty()) return packages;

    for (std::int32_t p = 0; p < topology_.packageCount; ++p) {
        ServerEntry package = entryOf(block, "Memory", "MEM " + text(p), p);
        // A feature the reader answers with "no value exists here" (a value the package's memory
        // model cannot measure, an NVDIMM value of ordinary DIMMs) gets no leaf there.
        package.notOffered = notOfferedAt(kMemKey, package, json{{"pkg", p}});
        commonInfoDescription_[kMemKey]["Memory: [MEM_" + text(p) + "]"] = commonEntryOf(block);
        std::int32_t controllers = 0;
        std::int32_t channels = 0;
        std::int32_t slots = 0;
        if (getMemoryCounts(p, kMemKey, controllers, channels, slots) == 0) {
            for (std::int32_t j = 0; j < controllers; ++j) {
                if (!getMemoryFeatureValue(p, kMemKey, "MCVALID", j, -1, -1)) continue;
                for (std::int32_t k = 0; k < channels; ++k) {
                    if (!getMemoryFeatureValue(p, kMemKey, "CNLVALID", j, k, -1)) continue;
                    // Channels are numbered across the controllers of the package.
                    const auto n = static_cast<std::int32_t>(std::int64_t{j} * channels + k);
                    ServerEntry channel =
                        entryOf(block, "MC-Channel", "MC" + text(j) + " - Channel " + text(n), n);
                    channel.controller = j;
                    channel.channel = k;
                    // The places as a leaf's parameter names them to the reader.
                    const json at = {{"pkg", p}, {"memCtrlr", j}, {"memChannel", k}};
                    channel.notOffered = notOfferedAt(kMemKey, channel, at);
                    for (std::int32_t l = 0; l < slots; ++l) {
                        if (!getMemoryFeatureValue(p, kMemKey, "SLOTVALID", j, k, l)) continue;
                        ServerEntry slot = entryOf(block, "Slot", "Slot " + text(l), l);
                        json slotAt = at;
                        slotAt["memSlot"] = l;
                        slot.notOffered = notOfferedAt(kMemKey, slot, slotAt);
                        channel.children.push_back(std::move(slot));
                    }
                    package.children.push_back(std::move(channel));
                }
            }
        }
        packages.push_back(std::move(package));
    }
    noteServerTables(kMemKey, block);
    return packages;
}

void MonitorTreeView::createServerMemTree() {
    const std::vector<ServerEntry> packages = readServerMemFeatures();
    if (packages.empty()) return;

    TreeNode& top = addGroup(*root_, kMemKey, nextUid(), kMemKey);
    addServerGroups(top, packages,
                    [](const std::vector<const ServerEntry*>& place, const std::string& shortName,
                       std::uint32_t uid, const std::string& type, const std::string& unit, json& param) {
                        const ServerEntry* channel = place.size() > 1 ? place[1] : nullptr;
                        makeMemParam(shortName, uid, place[0]->index, channel ? channel->index : -1,
                                     channel ? channel->controller : -1, channel ? channel->channel : -1,
                                     place.size() > 2 ? place[2]->index : -1, type, unit, param);
                    });
    tableHeader_[kMemKey] = headerOf(member(member(featureDescription_, "Server"), kMemKey),
                                     {"Memory", "MC-Channel", "Slot"}, top);
    json uidMap;
    SerializeServerMem(top, uidMap);
    finishServerTree(kMemKey, uidMap);
}

}  // namespace vorn
