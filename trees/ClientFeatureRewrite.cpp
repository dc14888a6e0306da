/*
 * Turns the template groups under "Client" of a feature description into the groups of the machine
 * at hand, dropping what its readers do not support and repeating entries per processor, core,
 * device or drive. rewriteClientFeatures pairs each client key with its row in `kBlocks` and its
 * reader, and a BlockRewriter made for that one block asks the reader for capabilities and counts
 * before it walks the groups. For each group, caseFor picks the treatment from `kGroupCases`. The
 * new groups replace the block, while common information goes to a separate document.
 * addVntClasses is a pass of its own that expands the "VNT" block by class counts.
 */
#include "trees/ClientFeatureRewrite.h"

#include <array>
#include <cctype>
#include <charconv>
#include <stdexcept>
#include <string_view>

#include "app/AppHelpers.h"
#include "hardware/Topology.h"
#include "trees/JsonAccess.h"

namespace vorn {
namespace {

using nlohmann::json;

// The parallel arrays of a feature group, one element per feature.
constexpr std::array<const char*, 5> kFeatureArrays = {"Features", "FeatureShortName", "FeatureTypes",
                                                       "FeatureUnits", "FeatureDesc"};

// ---- The tables that drive the rewrite ----

// The blocks, in the order in which a description key is tested against them.
enum class Block { Cpu, Pch, CState, Topology, Memory, PerDevice, Koru, NVMe, Battery, Phidget };
// The key serves three lookups: the client key of the description, the reader in the reader map,
// and `readerKey` in `kGroupCases`. A spelling that differs in one of them leaves the block
// without its treatment.
struct BlockRow {
    std::string_view key;
    Block block;
    bool asksCapabilities;         // parsed strictly before the groups are walked
    std::string_view deviceCount;  // per-device blocks: the count request
};
// A client key without a row here is left as it stands. "KORU" has no rows in `kGroupCases`,
// because its groups come from the reader and not from the description.
constexpr std::array<BlockRow, 11> kBlocks = {{
    {"CPU", Block::Cpu, true, ""},
    {"PCH", Block::Pch, true, ""},
    {"CState", Block::CState, true, ""},
    {"Topology", Block::Topology, false, ""},
    {"Memory", Block::Memory, true, ""},
    {"DG", Block::PerDevice, false, "DG_DEVICES"},
    {"KORU", Block::Koru, false, ""},
    {"NVMe", Block::NVMe, false, ""},
    {"Battery", Block::Battery, false, ""},
    {"PHIDGET", Block::Phidget, false, ""},
    {"iVPU", Block::PerDevice, false, "IVPU_DEVICES"},
}};

// What a group of a reader's list becomes.
enum class Case {
    CpuCommonInfo,   // copied under "CPU <p>" of the common information, once per package
    PchCommonInfo,   // copied under "Information" of the common information
    LogicalCores,    // filtered, then one copy "CPU<j>" per logical processor
    CpuInfo,         // filtered, "isBigCore" added, "CORE_ACTIVE_FREQ" expanded per core
    GatedStripped,   // kept when the capabilities name the group; filtered under the name without "$"
    FilterStripped,  // filtered under the name without "$"
    Filter,          // filtered under its own name
    ConfigTdp,       // "CTDP Features" expanded per configurable-TDP level
    CpuWorkload,     // "CPU_WORKLOAD" expanded per logical processor, the rest filtered
    PerSmtThread,    // one filtered group "CPU<n> CState Residency" per SMT thread
    TopologyCores,   // "$PHYCORE" expanded per physical core, the rest unchanged
    PerDevice,       // the first feature once per device, with its device index
    NVMeDrives,      // filtered template with power states, once per drive and physical device
    Batteries,       // ungated features once per battery
    ProbeBoards,     // ungated features once per probe board
    Unchanged,
    Drop,
};
// Any also takes a group whose name is not a string; Exact and Prefix pass over such a group.
enum class Match { Exact, Prefix, Any };
// Since the first match wins, a special row must stand before a more general one of the same
// reader. "$DDR RAPL Info" comes before the "$" prefix, so it is filtered without the capabilities
// having to name the group.
struct GroupCase {
    std::string_view readerKey;
    Match match;
    std::string_view name;
    Case what;
};
// Per reader key, the first matching row decides.
constexpr std::array<GroupCase, 29> kGroupCases = {{
    {"CPU", Match::Exact, "CommonInfo", Case::CpuCommonInfo},
    {"CPU", Match::Exact, "LogicalCores", Case::LogicalCores},
    {"CPU", Match::Exact, "CPU-Info", Case::CpuInfo},
    {"CPU", Match::Exact, "$HWP", Case::GatedStripped},
    {"CPU", Match::Exact, "Miscellaneous", Case::Filter},
    {"CPU", Match::Exact, "Power", Case::Filter},
    {"CPU", Match::Exact, "Turbo Parameters", Case::Filter},
    {"CPU", Match::Exact, "Config TDP", Case::ConfigTdp},
    {"CPU", Match::Exact, "$Gfx Component", Case::GatedStripped},
    {"CPU", Match::Exact, "CPU Workload", Case::CpuWorkload},
    {"CPU", Match::Exact, "Fan Performance", Case::Drop},
    {"CPU", Match::Any, "", Case::Unchanged},
    {"PCH", Match::Exact, "CommonInfo", Case::PchCommonInfo},
    {"PCH", Match::Exact, "PCH", Case::Filter},
    {"PCH", Match::Any, "", Case::Drop},
    {"CState", Match::Exact, "Core CState Residency", Case::PerSmtThread},
    {"CState", Match::Any, "", Case::Filter},
    {"Topology", Match::Prefix, "CPU Topology", Case::TopologyCores},
    {"Topology", Match::Any, "", Case::Drop},
    {"Memory", Match::Exact, "$DDR RAPL Info", Case::FilterStripped},
    {"Memory", Match::Prefix, "$", Case::GatedStripped},
    {"Memory", Match::Any, "", Case::Unchanged},
    {"DG", Match::Any, "", Case::PerDevice},
    {"iVPU", Match::Any, "", Case::PerDevice},
    {"NVMe", Match::Any, "", Case::NVMeDrives},
    {"Battery", Match::Exact, "$Battery", Case::Batteries},
    {"Battery", Match::Any, "", Case::Drop},
    {"PHIDGET", Match::Exact, "$PHIDGET", Case::ProbeBoards},
    {"PHIDGET", Match::Any, "", Case::Drop},
}};

// The four features of one configurable-TDP level: display text "CTDP<n>" + suffix, short name
// prefix + n.
struct TdpLevelFeature {
    std::string_view displaySuffix;
    std::string_view shortPrefix;
    std::string_view unit;
};
// Level 2, for example, gets "CTDP2-TDPFrequency" with the short name "CTDP_FREQ_2" in MHz, then
// its minimum power, maximum power and TDP.
constexpr std::array<TdpLevelFeature, 4> kTdpLevelFeatures = {{
    {"-TDPFrequency", "CTDP_FREQ_", "MHz"},
    {"-PackageMinPower", "CTDP_PKG_MIN_POWER_", "Watts"},
    {"-PackageMaxPower", "CTDP_PKG_MAX_POWER_", "Watts"},
    {"-PackageTDP", "CTDP_PKG_TDP_", "Watts"},
}};

// Compared after a leading "$" is removed, and also used as the stem of the per-core short names.
constexpr std::string_view kCoreActiveFreq = "CORE_ACTIVE_FREQ";

// ---- JSON access that never inserts and fails with the JSON library's own errors ----

using json_access::listOf;
using json_access::member;
using json_access::textAt;

// Removes one "$" at most, and only at the front.
std::string withoutLeadingDollar(const std::string& text) {
    return !text.empty() && text.front() == '$' ? text.substr(1) : text;
}

// Blocks that never asked for capabilities hold a null value here, which names no key.
bool hasKey(const json& capabilities, const std::string& key) {
    return capabilities.is_object() && capabilities.contains(key);
}

// The capability rule for one short name: a key of the capability object, or no "$" at all.
bool passes(const json& capabilities, const std::string& shortName) {
    // The lookup uses the name with its "$": "$HWP" passes only if the capabilities hold "$HWP",
    // while "HWP" passes whatever they hold. Strip the "$" after this test, not before it.
    return hasKey(capabilities, shortName) || shortName.find('$') == std::string::npos;
}

// Adds one element to each of the five arrays, which keeps them parallel: index n must mean the
// same feature in all of them. An array that does not exist yet is created by its first push_back.
// Type, unit and description come from entry `i` of the source, while display text and short name
// are the caller's.
void appendFeature(json& group, const std::string& display, const std::string& shortName, const json& source,
                   std::size_t i) {
    group["Features"].push_back(display);
    group["FeatureShortName"].push_back(shortName);
    group["FeatureTypes"].push_back(textAt(source, "FeatureTypes", i));
    group["FeatureUnits"].push_back(textAt(source, "FeatureUnits", i));
    group["FeatureDesc"].push_back(textAt(source, "FeatureDesc", i));
}

// The short name keeps its "$", unlike in the filtered groups.
void appendUnchanged(json& group, const json& source, std::size_t i) {
    appendFeature(group, textAt(source, "Features", i), textAt(source, "FeatureShortName", i), source, i);
}

// The capability filter: the passing entries of the source, under `name`.
json filtered(const json& source, const json& capabilities, const std::string& name) {
    json group = json::object();
    const json& shortNames = listOf(source, "FeatureShortName");
    for (std::size_t i = 0; i < shortNames.size(); ++i) {
        const std::string shortName = shortNames[i].get<std::string>();
        if (!passes(capabilities, shortName)) continue;
        // Set only once an entry has passed. A group from which nothing passes therefore stays an
        // empty object, which appendIfNonEmpty recognises and drops.
        group["Name"] = name;
        appendFeature(group, textAt(source, "Features", i), withoutLeadingDollar(shortName), source, i);
    }
    return group;
}

void appendIfNonEmpty(json& value, json group) {
    if (!group.empty()) value.push_back(std::move(group));
}

// Takes the arrays without the group's name, since the entry is stored under a key that identifies
// it.
json copyOfArrays(const json& group) {
    json entry = json::object();
    for (const char* key : kFeatureArrays) entry[key] = member(group, key);
    return entry;
}

// The text is returned whatever the status was; a caller that must tell failure from an answer
// passes `result`.
std::string readerAnswer(api::IReaderApi& reader, const char* feature, std::int32_t* result = nullptr) {
    std::string out;
    const std::int32_t status = reader.GetValue(json{{"feature", feature}}, out);
    if (result != nullptr) *result = status;
    return out;
}

// A device count that does not parse loses only its own reader's groups.
std::int32_t deviceCount(api::IReaderApi& reader, const char* feature) {
    // Stands outside the try on purpose of scope: an exception from the reader itself is passed
    // on, and only an answer that is no count becomes zero.
    const std::string answer = readerAnswer(reader, feature);
    try {
        return parseCount(answer);
    } catch (const std::exception&) {
        return 0;
    }
}

// Throws on malformed text, and on empty text too, so a reader without an answer does not pass for
// one without capabilities.
json parseStrict(const std::string& text) {
    return json::parse(text);
}

// Rows of other readers are skipped, then the rows of this one are tried in table order. If none
// matches, the group is kept unchanged.
Case caseFor(std::string_view readerKey, const json& groupName) {
    const std::string* name = groupName.is_string() ? groupName.get_ptr<const std::string*>() : nullptr;
    for (const auto& row : kGroupCases) {
        if (row.readerKey != readerKey) continue;
        if (row.match == Match::Any) return row.what;
        if (name == nullptr) continue;
        if (row.match == Match::Exact && *name == row.name) return row.what;
        if (row.match == Match::Prefix && std::string_view(*name).starts_with(row.name)) return row.what;
    }
    return Case::Unchanged;
}

// ---- One block ----

class BlockRewriter {
  public:
    // Keeps references only, so all four arguments must outlive the object. One object serves one
    // block; the counts and capabilities of one reader cannot reach the next.
    BlockRewriter(const BlockRow& row, api::IReaderApi& reader, const TopologyNumbers& topology,
                  json& commonInfo)
        : row_(row), reader_(reader), topology_(topology), commonInfo_(commonInfo) {}

    // Appends the new groups of `groups` to `value`.
    void run(const json& groups, json& value) {
        // Asked before any group is looked at: if the capabilities do not parse, the exception
        // leaves before this block has appended a group.
        if (row_.asksCapabilities) capabilities_ = parseStrict(supportedFeatures());
        // The request is passed on as a C string, so `deviceCount` in the table must be a whole
        // string literal and not a part of a longer one.
        if (!row_.deviceCount.empty()) devices_ = deviceCount(reader_, row_.deviceCount.data());
        // The description's own groups are not read for this block.
        if (row_.block == Block::Koru) return koruGroups(value);
        if (row_.block == Block::NVMe) prepareNVMe();
        for (const json& group : groups) apply(group, value);
    }

  private:
    // The reader's status is not looked at. If it writes nothing the text stays empty, which fails
    // a strict parse; prepareNVMe tests for that case first.
    std::string supportedFeatures() {
        std::string text;
        reader_.GetSupportedFeatures(text);
        return text;
    }

    void apply(const json& group, json& value) {
        const json& nameValue = member(group, "Name");
        const Case what = caseFor(row_.key, nameValue);
        // Called only by the cases that need the name as text, because it throws when the name is
        // not a string.
        auto name = [&] { return nameValue.get<std::string>(); };
        switch (what) {
            case Case::CpuCommonInfo:
                // Two packages give the keys "CPU 0" and "CPU 1" with the same content.
                for (std::int32_t p = 0; p < topology_.packageCount; ++p)
                    commonInfo_["CPU"]["CPU " + std::to_string(p)] = copyOfArrays(group);
                return;
            case Case::PchCommonInfo:
                commonInfo_["PCH"]["Information"] = copyOfArrays(group);
                return;
            case Case::LogicalCores: {
                // Filtered once; the loop then changes only the name and appends a copy for each
                // processor.
                json cores = filtered(group, capabilities_, "LogicalCores");
                if (cores.empty()) return;
                for (std::int32_t j = 0; j < topology_.logicalCount; ++j) {
                    cores["Name"] = "CPU" + std::to_string(j);
                    value.push_back(cores);
                }
                return;
            }
            case Case::CpuInfo:
                return appendIfNonEmpty(value, cpuInfo(group));
            case Case::GatedStripped:
                // The group's name is looked up with its "$" and written without it: "$HWP" needs
                // the key "$HWP" and becomes "HWP".
                if (!hasKey(capabilities_, name())) return;
                return appendIfNonEmpty(value, filtered(group, capabilities_, withoutLeadingDollar(name())));
            case Case::FilterStripped:
                return appendIfNonEmpty(value, filtered(group, capabilities_, withoutLeadingDollar(name())));
            case Case::Filter:
                return appendIfNonEmpty(value, filtered(group, capabilities_, name()));
            case Case::ConfigTdp:
                return appendIfNonEmpty(value, configTdp(group));
            case Case::CpuWorkload:
                return appendIfNonEmpty(value, cpuWorkload(group));
            case Case::PerSmtThread:
                for (std::int32_t n = 0; n < topology_.smtThreadCount; ++n) {
                    json residency = json::object();
                    residency["Name"] = "CPU" + std::to_string(n) + " CState Residency";
                    // The name is set beforehand and the result is appended without a test for
                    // emptiness, so a thread keeps its group, with the name alone, even when no
                    // feature passes.
                    residency.update(filtered(group, capabilities_, residency["Name"].get<std::string>()));
                    value.push_back(std::move(residency));
                }
                return;
            case Case::TopologyCores:
                return appendIfNonEmpty(value, topologyCores(group, name()));
            case Case::PerDevice:
                return appendIfNonEmpty(value, perDevice(group));
            case Case::NVMeDrives:
                return nvmeDrives(group, value);
            case Case::Batteries:
                // Batteries are numbered from 0 and probe boards from 1, so the first ones are
                // "Battery0" and "Phidget-1".
                return copies(group, value, deviceCount(reader_, "BATTERY_COUNT"), 0, "Battery", "");
            case Case::ProbeBoards: {
                const std::int32_t boards = deviceCount(reader_, "PHIDGET_COUNT");
                readerAnswer(reader_, "PHIDGETID");  // opens the board once; the identifier is not used here
                return copies(group, value, boards, 1, "Phidget-", "PHIDGET_COUNT");
            }
            case Case::Unchanged:
                value.push_back(group);
                return;
            case Case::Drop:
                return;
        }
    }

    // "isBigCore" is a sixth parallel array here and must grow with each appended feature, with
    // "NA" where the entry belongs to no core.
    json cpuInfo(const json& source) {
        json group = json::object();
        const json& shortNames = listOf(source, "FeatureShortName");
        for (std::size_t i = 0; i < shortNames.size(); ++i) {
            const std::string shortName = shortNames[i].get<std::string>();
            if (!passes(capabilities_, shortName)) continue;
            group["Name"] = "CPU-Info";
            const std::string bare = withoutLeadingDollar(shortName);
            if (bare != kCoreActiveFreq) {
                appendFeature(group, textAt(source, "Features", i), bare, source, i);
                group["isBigCore"].push_back("NA");
                continue;
            }
            for (std::int32_t k = 1; k <= topology_.coreCount; ++k) {
                // Cores are numbered from 1 with the big ones first. With four cores, two of them
                // big, cores 1 and 2 are labelled pCore and cores 3 and 4 eCore; the third gets
                // the short name "CORE_ACTIVE_FREQ_3".
                const bool big = k <= topology_.bigCoreCount;
                appendFeature(group, std::to_string(k) + (big ? "- pCore Active" : "- eCore Active"),
                              std::string(kCoreActiveFreq) + "_" + std::to_string(k), source, i);
                group["isBigCore"].push_back(big ? "1" : "0");
            }
        }
        return group;
    }

    json configTdp(const json& source) {
        std::int32_t result = 0;
        std::string answer = readerAnswer(reader_, "TDP_LEVELS", &result);
        // A failed request counts as no levels. A successful answer that is not a number still
        // throws in parseCount, unlike the device counts, which fall back to zero.
        if (result != 0) answer = "0";
        const std::int32_t levels = parseCount(answer);
        json group = json::object();
        const json& features = listOf(source, "Features");
        for (std::size_t i = 0; i < features.size(); ++i) {
            group["Name"] = "Config TDP";
            // The placeholder is recognised by its display text, not by its short name.
            if (features[i] != "CTDP Features") {
                appendUnchanged(group, source, i);
                continue;
            }
            // Two levels give eight features, the four of level 1 before those of level 2. With no
            // levels the placeholder just disappears; the group keeps its name and its other
            // entries.
            for (std::int32_t n = 1; n <= levels; ++n) {
                for (const auto& level : kTdpLevelFeatures) {
                    const std::string number = std::to_string(n);
                    group["Features"].push_back("CTDP" + number + std::string(level.displaySuffix));
                    group["FeatureShortName"].push_back(std::string(level.shortPrefix) + number);
                    group["FeatureTypes"].push_back("string");
                    group["FeatureUnits"].push_back(level.unit);
                    group["FeatureDesc"].push_back("");
                }
            }
        }
        return group;
    }

    json cpuWorkload(const json& source) {
        json group = json::object();
        const json& shortNames = listOf(source, "FeatureShortName");
        for (std::size_t i = 0; i < shortNames.size(); ++i) {
            const std::string shortName = shortNames[i].get<std::string>();
            // The placeholder is expanded without asking the capabilities. Two processors give
            // "CPU0" with "CPU_WORKLOAD_0" and "CPU1" with "CPU_WORKLOAD_1".
            if (shortName == "CPU_WORKLOAD") {
                group["Name"] = "CPU Workload";
                for (std::int32_t n = 0; n < topology_.logicalCount; ++n) {
                    appendFeature(group, "CPU" + std::to_string(n), "CPU_WORKLOAD_" + std::to_string(n),
                                  source, i);
                }
            } else if (passes(capabilities_, shortName)) {
                group["Name"] = "CPU Workload";
                appendFeature(group, textAt(source, "Features", i), withoutLeadingDollar(shortName), source,
                              i);
            }
        }
        return group;
    }

    json topologyCores(const json& source, const std::string& name) {
        json group = json::object();
        const json& shortNames = listOf(source, "FeatureShortName");
        for (std::size_t i = 0; i < shortNames.size(); ++i) {
            group["Name"] = name;
            const std::string shortName = shortNames[i].get<std::string>();
            // Searched for anywhere in the short name. The generated names are built anew, so
            // other text around the placeholder is not carried over.
            if (shortName.find("$PHYCORE") == std::string::npos) {
                appendUnchanged(group, source, i);
                continue;
            }
            const std::string display = textAt(source, "Features", i);
            // Counts from 0, while the active frequencies in cpuInfo count from 1. The number is
            // added to the display text without a space.
            for (std::int32_t k = 0; k < topology_.coreCount; ++k) {
                appendFeature(group, display + std::to_string(k), "PHYCORE_" + std::to_string(k), source, i);
            }
        }
        return group;
    }

    // All devices share one group. They have the same short name, so "DeviceIndex" is what tells
    // their entries apart. Without devices the group stays empty and is dropped by the caller.
    json perDevice(const json& source) {
        json group = json::object();
        for (std::int32_t d = 0; d < devices_; ++d) {
            const std::string number = std::to_string(d);
            group["Name"] = member(source, "Name");
            group["Features"].push_back(textAt(source, "Features", 0) + number);
            group["FeatureShortName"].push_back(textAt(source, "FeatureShortName", 0));
            group["FeatureTypes"].push_back(textAt(source, "FeatureTypes", 0));
            group["FeatureUnits"].push_back(textAt(source, "FeatureUnits", 0));
            group["FeatureDesc"].push_back(textAt(source, "FeatureDesc", 0));
            group["DeviceIndex"].push_back(d);
        }
        return group;
    }

    // Copies of the template of ungated entries (less `excluded`), named prefix + number.
    void copies(const json& source, json& value, std::int32_t count, std::int32_t first,
                const std::string& prefix, std::string_view excluded) {
        json group = json::object();
        const json& shortNames = listOf(source, "FeatureShortName");
        for (std::size_t i = 0; i < shortNames.size(); ++i) {
            const std::string shortName = shortNames[i].get<std::string>();
            if (shortName.find('$') != std::string::npos || shortName == excluded) continue;
            appendUnchanged(group, source, i);
        }
        // Tested while the template has no name yet; once named it would never be empty.
        if (group.empty()) return;
        for (std::int32_t n = 0; n < count; ++n) {
            group["Name"] = prefix + std::to_string(first + n);
            value.push_back(group);
        }
    }

    void prepareNVMe() {
        drives_ = deviceCount(reader_, "NVME_DEVICE_COUNT");
        // Asked as before, so a reader that cannot count them still fails the build; each drive is
        // listed once whatever the count.
        (void)deviceCount(reader_, "NVME_PHY_DEV_COUNT");
        powerStates_ = deviceCount(reader_, "PSD_COUNT");
        const std::string list = readerAnswer(reader_, "PRODUCT_ID_LIST");
        // A drive without a usable product identifier would name no group: the drives count as none.
        try {
            productIds_ = parseStrict(list);
            const json& ids = listOf(productIds_, "ProductId");
            // Thrown only to reach the handler below, which treats too few identifiers like a list
            // that does not parse.
            if (drives_ > 0 && ids.size() < static_cast<std::size_t>(drives_))
                throw std::runtime_error("fewer product identifiers than drives");
            // Reads each identifier once as a string, so that a wrong type is found here and not
            // halfway through the groups.
            for (std::int32_t d = 0; d < drives_; ++d)
                (void)ids[static_cast<std::size_t>(d)].get<std::string>();
        } catch (const std::exception&) {
            drives_ = 0;
        }
        const std::string text = supportedFeatures();
        // Empty text leaves the capabilities null, and then only names without "$" pass. Text that
        // is present but malformed throws, since this stands outside the handler above.
        if (!text.empty()) capabilities_ = parseStrict(text);
    }

    void nvmeDrives(const json& source, json& value) {
        json group = json::object();
        const json& shortNames = listOf(source, "FeatureShortName");
        for (std::size_t i = 0; i < shortNames.size(); ++i) {
            const std::string shortName = shortNames[i].get<std::string>();
            if (!passes(capabilities_, shortName)) continue;
            const std::string bare = withoutLeadingDollar(shortName);
            if (bare != "POW_STATE") {
                appendFeature(group, textAt(source, "Features", i), bare, source, i);
                continue;
            }
            const std::string display = textAt(source, "Features", i);
            // Three power states turn one entry into "POW_STATE0" to "POW_STATE2", with the number
            // after a space in the display text.
            for (std::int32_t p = 0; p < powerStates_; ++p) {
                appendFeature(group, display + " " + std::to_string(p), "POW_STATE" + std::to_string(p),
                              source, i);
            }
        }
        if (group.empty()) return;
        // Each recorded drive once, its leaves carrying its number: a copy per physical device of
        // the drive would repeat one drive's values, and leaves without the number would all read
        // the drive the reader recorded last.
        const json& ids = listOf(productIds_, "ProductId");
        // Counted after the power states were expanded, because "DeviceIndex" needs one element
        // for each feature that is really in the group.
        const std::size_t features = listOf(group, "Features").size();
        const auto idOf = [&ids](std::int32_t d) {
            return ids[static_cast<std::size_t>(d)].get<std::string>();
        };
        for (std::int32_t d = 0; d < drives_; ++d) {
            // Drives of one product (the members of a RAID volume) take their number into the
            // group's name, so that every leaf keeps a name of its own, by which a saved alert names
            // it; a drive whose product is its own keeps the product's name.
            std::int32_t sameProduct = 0;
            // The drive is compared with itself as well, so a product of its own counts 1.
            // Identifiers A, A and B give the names "A [0]", "A [1]" and "B".
            for (std::int32_t other = 0; other < drives_; ++other)
                sameProduct += idOf(other) == idOf(d) ? 1 : 0;
            group["Name"] = sameProduct > 1 ? idOf(d) + " [" + std::to_string(d) + "]" : idOf(d);
            // Three features on drive 1 give [1, 1, 1]. The assignment replaces the previous
            // drive's array, as `group` is reused.
            group["DeviceIndex"] = json(std::vector<std::int32_t>(features, d));
            value.push_back(group);
        }
    }

    void koruGroups(json& value) {
        const json capabilities = parseStrict(supportedFeatures());
        if (!capabilities.is_object())
            throw std::runtime_error("the thermal-service value tree is not an object");
        for (const auto& [groupName, records] : capabilities.items()) {
            json group = json::object();
            // Created up front, so a group without records still carries five empty arrays and is
            // kept.
            for (const char* key : kFeatureArrays) group[key] = json::array();
            for (const auto& record : records) {
                // The record's name serves as display text and as short name. A record whose name
                // or unit is not a string throws and ends the rewrite.
                const std::string name = member(record, "name").get<std::string>();
                group["Features"].push_back(name);
                group["FeatureShortName"].push_back(name);
                group["FeatureTypes"].push_back("");
                group["FeatureUnits"].push_back(member(record, "unit").get<std::string>());
                group["FeatureDesc"].push_back("");
            }
            // This group goes to the common information without a name of its own; the others are
            // appended as client groups.
            if (groupName == "Information") {
                commonInfo_["KORU"]["Information"] = std::move(group);
            } else {
                group["Name"] = groupName;
                value.push_back(std::move(group));
            }
        }
    }

    const BlockRow& row_;
    api::IReaderApi& reader_;
    const TopologyNumbers& topology_;
    json& commonInfo_;
    // Null until the block asks for it; a null value names no capability.
    json capabilities_;
    std::int32_t devices_ = 0;
    std::int32_t drives_ = 0;
    std::int32_t powerStates_ = 0;
    // Kept as a whole document because nvmeDrives reads the identifiers again for each group.
    json productIds_;
};

// The pointer refers to the constant table and stays valid for the whole run.
const BlockRow* blockFor(const std::string& key) {
    for (const auto& row : kBlocks) {
        if (row.key == key) return &row;
    }
    return nullptr;
}

// Null both for a missing key and for an entry that holds no reader. The map keeps ownership, so
// the pointer must not outlive it.
api::IReaderApi* readerUnder(const ReaderMap& readers, const std::string& key) {
    auto it = readers.find(key);
    return it == readers.end() ? nullptr : it->second.get();
}

// Runs `body`; a failure is thrown on with its own text.
template <typename Body>
void asRewriteStep(Body body) {
    // Gives callers one exception type: a parse error of the JSON library, for example, leaves
    // here as a std::runtime_error with the same text.
    try {
        body();
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    }
}

}  // namespace

TopologyNumbers TopologyNumbers::of(const Topology* topology) {
    TopologyNumbers numbers;
    if (topology == nullptr) return numbers;
    // Cores of package 0 alone; the counts of each package are collected in `packages` below.
    numbers.coreCount = topology->getCoreCount(0);
    numbers.logicalCount = topology->getLogicalProcessorCount();
    numbers.smtThreadCount = topology->getSmtThreadCount();
    // By core type, not by threads: a hybrid part without SMT still has big cores.
    numbers.bigCoreCount = topology->getBigCoreCount();
    numbers.packageCount = topology->getPackageCount();
    for (std::int32_t p = 0; p < numbers.packageCount; ++p) {
        // Threads per core are one system-wide value; core 0 stands for every core.
        numbers.packages.push_back(
            {topology->getCoreCount(p), topology->getThreadCount(p, -1), topology->getThreadCount(p, 0)});
    }
    return numbers;
}

// Leading white space and one "+" are skipped by hand, as std::from_chars accepts neither. Text
// after the digits is ignored, so " +12 W" gives 12, and a negative number is returned as it is.
// Empty text throws.
std::int32_t parseCount(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start])) != 0) ++start;
    if (start < text.size() && text[start] == '+') ++start;
    std::int32_t count = 0;
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, count);
    // Tested first to give its own message: "99999999999" is a number, but it does not fit into 32
    // bits.
    if (error == std::errc::result_out_of_range) throw std::runtime_error("count out of range: " + text);
    if (error != std::errc() || end == first) throw std::runtime_error("count is not a number: " + text);
    return count;
}

void rewriteClientFeatures(json& description, const ReaderMap& readers, const TopologyNumbers& topology,
                           json& commonInfo) {
    asRewriteStep([&] {
        // A description without a "Client" object is left alone and is not an error.
        if (!description.is_object()) return;
        auto found = description.find("Client");
        if (found == description.end() || !found->is_object()) return;
        json& client = *found;
        json value;  // reused: a block that appends nothing stores what clearing left
        for (auto& [key, groups] : client.items()) {
            const BlockRow* row = blockFor(key);
            api::IReaderApi* reader = row != nullptr ? readerUnder(readers, key) : nullptr;
            if (reader == nullptr) continue;
            // Clearing keeps the kind of value. Before any block has appended a group it is null
            // and stays null; afterwards it is an array and becomes []. A block without groups
            // stores whichever of the two it finds.
            value.clear();
            BlockRewriter(*row, *reader, topology, commonInfo).run(listOf(client, key), value);
            // Stored only after the run, which still reads the old groups by reference. It is
            // copied and not moved, because a move would leave `value` null and change what a
            // later empty block stores. If a block throws, the blocks before it have already been
            // replaced.
            groups = value;
        }
    });
}

void addVntClasses(json& description, const ReaderMap& readers, std::int32_t logicalCount) {
    api::IReaderApi* reader = readerUnder(readers, "VNT");
    // Without this reader the block keeps its template groups.
    if (reader == nullptr) return;
    asRewriteStep([&] {
        const json classes = parseStrict(readerAnswer(*reader, "CLASSES"));
        if (!classes.is_object()) throw std::runtime_error("the class counts are not an object");
        json result = json::array();
        for (const json& group : listOf(member(description, "Client"), "VNT")) {
            // Groups of any other name are lost, as the result replaces the whole block.
            if (member(group, "Name") != "VNT") continue;
            const json& shortNames = listOf(group, "FeatureShortName");
            for (std::int32_t i = 0; i < logicalCount; ++i) {
                json generated = json::object();
                generated["Name"] = "VNT-CPU" + std::to_string(i);
                const json& count = member(classes, std::to_string(i));
                // The counts are keyed by the processor number as text. A null count means no
                // classes: that processor still gets its group, holding only the name.
                const std::int32_t classCount = count.is_null() ? 0 : count.get<std::int32_t>();
                for (std::size_t f = 0; f < shortNames.size(); ++f) {
                    const std::string shortName = withoutLeadingDollar(shortNames[f].get<std::string>());
                    // Classes vary fastest: with two classes each feature appears as "-C0" and
                    // "-C1" before the next feature follows. Both carry the same short name.
                    for (std::int32_t c = 0; c < classCount; ++c) {
                        appendFeature(generated, textAt(group, "Features", f) + "-C" + std::to_string(c),
                                      shortName, group, f);
                    }
                }
                result.push_back(std::move(generated));
            }
        }
        // Replaced only after the loop, which reads the template groups in this very place.
        description["Client"]["VNT"] = std::move(result);
    });
}

}  // namespace vorn
