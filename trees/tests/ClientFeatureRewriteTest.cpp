/*
 * Pins down how the template groups under "Client" turn into the groups offered for one machine,
 * with scripted readers in place of hardware. A Rewrite fixture registers readers, run() stores
 * groups under a key and calls rewriteClientFeatures, and the tests compare the returned list,
 * commonInfo or the questions a reader was asked. Readers and topology must be set before run(). A
 * recurring rule is the "$" prefix: in filtered groups such an entry survives only when the
 * capability object has that name, and then loses the "$". The last tests drive addVntClasses
 * through a similar fixture.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "trees/ClientFeatureRewrite.h"
#include "trees/tests/FakeReader.h"

namespace vorn {
namespace {

using nlohmann::json;
using test::FakeReader;
using test::group;
using test::topologyOf;

// One reader key's rewrite on a small description.
struct Rewrite {
    json description = {{"Client", json::object()}};
    json commonInfo;
    ReaderMap readers;
    // Tests that need another machine assign a new value before run(). The expectations below fit
    // the first number as cores, the second as logical processors, the fourth as big cores and the
    // fifth as packages.
    TopologyNumbers topology = topologyOf(4, 8, 8, 4, 1);

    // Registers a scripted reader and returns it so that answers can be chained on. The map shares
    // ownership, which keeps the reference valid after the local pointer goes; registering the
    // same key again replaces the earlier reader and may end its life.
    FakeReader& reader(const std::string& key, std::string capabilities = "{}") {
        auto fake = std::make_shared<FakeReader>(std::move(capabilities));
        readers[key] = fake;
        return *fake;
    }
    // Rewrites the whole description, not just this key, so groups placed under other keys
    // beforehand are processed in the same pass. The result is a copy of this key's list, and an
    // exception from the rewrite passes out to the test.
    json run(const std::string& key, json groups) {
        description["Client"][key] = std::move(groups);
        rewriteClientFeatures(description, readers, topology, commonInfo);
        return description["Client"][key];
    }
};

std::vector<std::string> names(const json& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) out.push_back(g.value("Name", std::string("<none>")));
    return out;
}

// Null reads as an empty list; an element that is not text makes the conversion throw.
std::vector<std::string> strings(const json& array) {
    return array.is_null() ? std::vector<std::string>{} : array.get<std::vector<std::string>>();
}

// Leading blanks, a sign and trailing text are tolerated, so "  17abc" gives 17. Without leading
// digits, or beyond the range of int as with 99999999999, the call must throw std::runtime_error;
// the exceptions of std::stoi derive from std::logic_error and would not pass.
TEST(ParseCount, ReadsTheLeadingDecimal) {
    const std::pair<std::string, int> good[] = {{"2", 2}, {"  17abc", 17}, {"+3", 3}, {"-1", -1}, {"0", 0}};
    for (const auto& [text, value] : good) EXPECT_EQ(parseCount(text), value) << text;
    for (const std::string bad : {"", "NA", "Invalid", "x1", "99999999999", " "}) {
        EXPECT_THROW(parseCount(bad), std::runtime_error) << bad;
    }
}

// With the capability, one template entry becomes one entry per core, big cores first: four cores
// with two big ones give pCore 1 and 2, then eCore 3 and 4. Without it the entry disappears.
// "isBigCore" runs parallel to the features and holds "NA" for entries that are not per core.
TEST(CpuBlock, CoreActiveFrequencyExpansion) {
    for (const bool capable : {true, false}) {
        Rewrite r;
        r.topology = topologyOf(4, 8, 8, 2, 1);
        r.reader("CPU", capable ? R"({"$CORE_ACTIVE_FREQ":1})" : "{}");
        const json out =
            r.run("CPU", json::array({group("CPU-Info", {"Active", "LFM"}, {"$CORE_ACTIVE_FREQ", "LFM"})}));
        ASSERT_EQ(out.size(), 1u);
        if (capable) {
            EXPECT_EQ(strings(out[0]["Features"]),
                      (std::vector<std::string>{"1- pCore Active", "2- pCore Active", "3- eCore Active",
                                                "4- eCore Active", "LFM"}));
            EXPECT_EQ(strings(out[0]["FeatureShortName"]),
                      (std::vector<std::string>{"CORE_ACTIVE_FREQ_1", "CORE_ACTIVE_FREQ_2",
                                                "CORE_ACTIVE_FREQ_3", "CORE_ACTIVE_FREQ_4", "LFM"}));
            EXPECT_EQ(strings(out[0]["isBigCore"]), (std::vector<std::string>{"1", "1", "0", "0", "NA"}));
            // The four copies keep the unit of the template entry they came from, and "LFM" keeps
            // its own.
            EXPECT_EQ(strings(out[0]["FeatureUnits"]),
                      (std::vector<std::string>{"u0", "u0", "u0", "u0", "u1"}));
        } else {
            EXPECT_EQ(strings(out[0]["Features"]), std::vector<std::string>{"LFM"});
            EXPECT_EQ(strings(out[0]["isBigCore"]), std::vector<std::string>{"NA"});
        }
    }
}

// With no big cores the numbering still runs from 1 to 8, and each entry is flagged "0".
TEST(CpuBlock, CoreActiveWithoutBigCoresIsAllECores) {
    Rewrite r;
    r.topology = topologyOf(8, 8, 0, 0, 1);
    r.reader("CPU", R"({"$CORE_ACTIVE_FREQ":1})");
    const json out = r.run("CPU", json::array({group("CPU-Info", {"A"}, {"$CORE_ACTIVE_FREQ"})}));
    EXPECT_EQ(out[0]["Features"][0], "1- eCore Active");
    EXPECT_EQ(out[0]["Features"][7], "8- eCore Active");
    EXPECT_EQ(strings(out[0]["isBigCore"]), std::vector<std::string>(8, "0"));
}

// Covers the treatment of each kind of processor group in one pass. "CommonInfo" leaves the list
// for commonInfo, "LogicalCores" is repeated per logical processor, and "$HWP" passes its
// capability check and loses the "$". The Gfx, fan and miscellaneous groups do not come out.
TEST(CpuBlock, GroupCases) {
    Rewrite r;
    r.topology = topologyOf(4, 16, 16, 4, 2);
    r.reader("CPU", R"({"$HWP":1,"$X":1,"a$X":1})");
    const json out = r.run(
        "CPU",
        json::array(
            {group("CommonInfo", {"Name"}, {"$CPU_NAME"}), group("LogicalCores", {"T", "G"}, {"DTS", "$NO"}),
             group("$HWP", {"H", "G"}, {"$X", "$GONE"}), group("$Gfx Component", {"G"}, {"GFX"}),
             group("Power", {"P", "Q", "R"}, {"a$X", "b$X", "PKG"}), group("Fan Performance", {"F"}, {"FAN"}),
             group("Miscellaneous", {"Z"}, {"$Z"}), group("Other", {"O"}, {"$KEEP"}),
             group("CPU Workload", {"W", "G"}, {"CPU_WORKLOAD", "$GFX_WORKLOAD"})}));
    // The sixteen processor groups fill positions 0 to 15, so HWP is at 16, Power at 17, Other at
    // 18 and CPU Workload at 19; the index checks below rely on this order.
    std::vector<std::string> expected;
    for (int j = 0; j < 16; ++j) expected.push_back("CPU" + std::to_string(j));
    for (const char* name : {"HWP", "Power", "Other", "CPU Workload"}) expected.push_back(name);
    EXPECT_EQ(names(out), expected);
    EXPECT_EQ(strings(out[0]["Features"]), std::vector<std::string>{"T"});
    EXPECT_EQ(strings(out[16]["FeatureShortName"]), std::vector<std::string>{"X"});
    // A "$" that is not first passes only when the capabilities have the name, and stays.
    EXPECT_EQ(strings(out[17]["FeatureShortName"]), (std::vector<std::string>{"a$X", "PKG"}));
    // "$KEEP" is absent from the capabilities and still stays, "$" included: this group is copied
    // without filtering.
    EXPECT_EQ(strings(out[18]["FeatureShortName"]), std::vector<std::string>{"$KEEP"});
    const json& workload = out[19];
    // The workload entry is spread over the sixteen processors and "$GFX_WORKLOAD" is dropped,
    // which gives 16 features rather than 17.
    EXPECT_EQ(workload["Features"].size(), 16u);
    EXPECT_EQ(workload["Features"][15], "CPU15");
    EXPECT_EQ(workload["FeatureShortName"][15], "CPU_WORKLOAD_15");
    // Two packages: two common-information entries with the arrays unfiltered.
    EXPECT_EQ(r.commonInfo["CPU"].size(), 2u);
    EXPECT_EQ(r.commonInfo["CPU"]["CPU 1"]["FeatureShortName"], json::array({"$CPU_NAME"}));
}

// Each level replaces the "CTDP Features" entry with four entries, while "Status" stays: 2 levels
// give 1 + 2 * 4 = 9 features, and " 1 level" is read as 1 and gives 5. A result of 1 with the
// text "Invalid" counts as no levels instead of failing.
TEST(CpuBlock, ConfigTdpLevels) {
    const struct {
        FakeReader::Answer answer;
        std::size_t features;
    } rows[] = {{{0, "2"}, 1 + 8}, {{0, "0"}, 1}, {{1, "Invalid"}, 1}, {{0, " 1 level"}, 1 + 4}};
    for (const auto& row : rows) {
        Rewrite r;
        r.reader("CPU").answer("TDP_LEVELS", row.answer.text, row.answer.result);
        const json out =
            r.run("CPU", json::array({group("Config TDP", {"Status", "CTDP Features"}, {"$S", "C"})}));
        ASSERT_EQ(out.size(), 1u) << row.answer.text;
        EXPECT_EQ(out[0]["Features"].size(), row.features) << row.answer.text;
        // The "$" entry survives although the capabilities are empty, so this group is not
        // filtered.
        EXPECT_EQ(out[0]["FeatureShortName"][0], "$S");
    }
    Rewrite two;
    two.reader("CPU").answer("TDP_LEVELS", "2");
    const json out = two.run("CPU", json::array({group("Config TDP", {"CTDP Features"}, {"C"})}));
    EXPECT_EQ(
        strings(out[0]["Features"]),
        (std::vector<std::string>{"CTDP1-TDPFrequency", "CTDP1-PackageMinPower", "CTDP1-PackageMaxPower",
                                  "CTDP1-PackageTDP", "CTDP2-TDPFrequency", "CTDP2-PackageMinPower",
                                  "CTDP2-PackageMaxPower", "CTDP2-PackageTDP"}));
    // Position 7 is the fourth entry of level 2, as (2 - 1) * 4 + 3 = 7; the short name ends in
    // the level, not the position.
    EXPECT_EQ(out[0]["FeatureShortName"][7], "CTDP_PKG_TDP_2");
    EXPECT_EQ(out[0]["FeatureUnits"][0], "MHz");
    EXPECT_EQ(out[0]["FeatureTypes"][1], "string");
    // Only "CTDP Features" and no level: a group with its name alone.
    Rewrite none;
    none.reader("CPU").answer("TDP_LEVELS", "0");
    EXPECT_EQ(none.run("CPU", json::array({group("Config TDP", {"CTDP Features"}, {"C"})})),
              json::parse(R"([{"Name":"Config TDP"}])"));
}

// Each row must surface as std::runtime_error. The exceptions of nlohmann::json derive from
// std::exception alone, so a parse or type error has to be converted before it leaves the rewrite.
// Three rows have no groups at all, which shows that the capability text is read even when there
// is nothing to filter.
TEST(RewriteFailures, FailTheWholeRewriteWithTheCausesText) {
    struct Row {
        const char* what;
        std::string key;
        std::string capabilities;
        std::string tdpLevels;
        json groups;
    };
    const Row rows[] = {
        {"capability text not JSON", "CPU", "{bad", "1", json::array()},
        {"empty capability text", "PCH", "", "1", json::array()},
        {"TDP_LEVELS not a number", "CPU", "{}", "NA",
         json::array({group("Config TDP", {"CTDP Features"}, {"C"})})},
        {"short parallel arrays", "CPU", "{}", "1", json::parse(R"([{"Name":"Power","Features":["a","b"],
            "FeatureShortName":["A","B"],"FeatureTypes":["t"],"FeatureUnits":["u","u"],"FeatureDesc":["d","d"]}])")},
        {"entry not text", "CState", "{}", "1", json::parse(R"([{"Name":"X","FeatureShortName":[1]}])")},
        {"thermal service not an object", "KORU", "[1]", "1", json::array()},
    };
    for (const auto& row : rows) {
        Rewrite r;
        // Every row gets a "TDP_LEVELS" answer, "1" where it does not matter, so that a missing
        // answer cannot be the cause of the failure.
        r.reader(row.key, row.capabilities).answer("TDP_LEVELS", row.tdpLevels);
        EXPECT_THROW(r.run(row.key, row.groups), std::runtime_error) << row.what;
    }
}

// The common information moves to commonInfo with its "$" kept, the "PCH" group is filtered, and
// "Other" is dropped.
TEST(ChipsetBlock, CommonInfoAndFilteredGroupOnly) {
    Rewrite r;
    r.reader("PCH", R"({"$PCH_DTS":1})");
    const json out = r.run("PCH", json::array({group("CommonInfo", {"Id"}, {"$PCHID"}),
                                               group("PCH", {"T", "P"}, {"$PCH_DTS", "$PCH_POWER"}),
                                               group("Other", {"O"}, {"O"})}));
    EXPECT_EQ(names(out), std::vector<std::string>{"PCH"});
    EXPECT_EQ(strings(out[0]["FeatureShortName"]), std::vector<std::string>{"PCH_DTS"});
    EXPECT_EQ(r.commonInfo["PCH"]["Information"]["FeatureShortName"], json::array({"$PCHID"}));
    // When filtering removes the last entry, the group goes too instead of staying as a bare name.
    Rewrite gone;
    gone.reader("PCH", "{}");
    EXPECT_TRUE(gone.run("PCH", json::array({group("PCH", {"T"}, {"$PCH_DTS"})})).empty());
}

// The core group is repeated for each of the four logical processors and filtered each time, so
// "$CORE_C1" is missing from every copy. "Package" is filtered once and follows at position 4.
TEST(CStateBlock, WorkedExampleAndNoSmt) {
    Rewrite r;
    r.topology = topologyOf(2, 4, 4, 2, 1);
    r.reader("CState", R"({"$CORE_C0":1})");
    const json out = r.run(
        "CState",
        json::array({group("Core CState Residency", {"C0", "C1", "C6"}, {"$CORE_C0", "$CORE_C1", "CORE_C6"}),
                     group("Package", {"P0", "P1"}, {"$PKG_C0", "PKG_C2"})}));
    EXPECT_EQ(names(out),
              (std::vector<std::string>{"CPU0 CState Residency", "CPU1 CState Residency",
                                        "CPU2 CState Residency", "CPU3 CState Residency", "Package"}));
    EXPECT_EQ(strings(out[3]["FeatureShortName"]), (std::vector<std::string>{"CORE_C0", "CORE_C6"}));
    EXPECT_EQ(strings(out[4]["FeatureShortName"]), std::vector<std::string>{"PKG_C2"});

    // Two logical processors on two cores: the per-core group is left out and only "Package"
    // remains. Null capability text is accepted here and acts as an empty set.
    Rewrite nullCaps;
    nullCaps.topology = topologyOf(2, 2, 0, 0, 1);
    nullCaps.reader("CState", "null");
    const json noSmt =
        nullCaps.run("CState", json::array({group("Core CState Residency", {"C0"}, {"$CORE_C0"}),
                                            group("Package", {"P2"}, {"PKG_C2"})}));
    EXPECT_EQ(names(noSmt), std::vector<std::string>{"Package"});

    // The capabilities are null again, but one core now has two logical processors, and the groups
    // appear with names alone. Together with the case above this shows that the topology, not the
    // missing capability, removes the core group.
    Rewrite unfed;
    unfed.topology = topologyOf(1, 2, 2, 1, 1);
    unfed.reader("CState", "null");
    EXPECT_EQ(unfed.run("CState", json::array({group("Core CState Residency", {"C0"}, {"$CORE_C0"})})),
              json::parse(R"([{"Name":"CPU0 CState Residency"},{"Name":"CPU1 CState Residency"}])"));
}

TEST(TopologyBlock, PhysicalCoresExpandedOtherGroupsDropped) {
    Rewrite r;
    // The text is not JSON, so any attempt to parse it as capabilities would throw; the last check
    // confirms that the reader was asked nothing.
    r.reader("Topology", "not asked");
    const json out =
        r.run("Topology", json::array({group("CPU Topology", {"A", "B", "Core"}, {"A", "$B", "$PHYCORE"}),
                                       group("CPU Topology 2", {"X"}, {"X"}), group("Topology", {"Y"}, {"Y"}),
                                       group("CommonInfo", {"Z"}, {"Z"})}));
    EXPECT_EQ(names(out), (std::vector<std::string>{"CPU Topology", "CPU Topology 2"}));
    // "$PHYCORE" grows into one entry per core of the default topology, numbered 0 to 3, while
    // "$B" stays as it is because nothing is filtered here.
    EXPECT_EQ(strings(out[0]["Features"]),
              (std::vector<std::string>{"A", "B", "Core0", "Core1", "Core2", "Core3"}));
    EXPECT_EQ(strings(out[0]["FeatureShortName"]),
              (std::vector<std::string>{"A", "$B", "PHYCORE_0", "PHYCORE_1", "PHYCORE_2", "PHYCORE_3"}));
    EXPECT_TRUE(static_cast<FakeReader&>(*r.readers.at("Topology")).asked.empty());
}

// A group name with "$" needs the capability too: "$DDR Info" has it, while "$DDR Thermal Status"
// is dropped although its entry is plain. "$DDR RAPL Info" is let through without it, but its
// entries are still filtered. "Workload" has no "$" and keeps "$W" untouched.
TEST(MemoryBlock, GatedGroupsAndTheRaplException) {
    Rewrite r;
    r.reader("Memory", R"({"$DDR Info":1,"$MEM_FREQ":1})");
    const json out = r.run("Memory", json::array({group("$DDR Info", {"F", "P"}, {"$MEM_FREQ", "$DDR_POWER"}),
                                                  group("$DDR Thermal Status", {"T"}, {"T"}),
                                                  group("$DDR RAPL Info", {"A", "B"}, {"A", "$B"}),
                                                  group("Workload", {"W"}, {"$W"})}));
    EXPECT_EQ(names(out), (std::vector<std::string>{"DDR Info", "DDR RAPL Info", "Workload"}));
    EXPECT_EQ(strings(out[0]["FeatureShortName"]), std::vector<std::string>{"MEM_FREQ"});
    EXPECT_EQ(strings(out[1]["FeatureShortName"]), std::vector<std::string>{"A"});
    EXPECT_EQ(strings(out[2]["FeatureShortName"]), std::vector<std::string>{"$W"});
}

TEST(DeviceBlocks, PerDeviceGroups) {
    Rewrite r;
    r.reader("DG").answer("DG_DEVICES", "2");
    // Only the first entry of the group is used, once per device. The feature name gains the
    // device number but the short name does not, so "DeviceIndex" is what tells the two entries
    // apart.
    const json out =
        r.run("DG", json::array({group("Power", {"Package Power", "x", "y"}, {"DG_POWER", "X", "Y"})}));
    EXPECT_EQ(out, json::parse(R"([{"Name":"Power","Features":["Package Power0","Package Power1"],
        "FeatureShortName":["DG_POWER","DG_POWER"],"FeatureTypes":["t0","t0"],"FeatureUnits":["u0","u0"],
        "FeatureDesc":["d0","d0"],"DeviceIndex":[0,1]}])"));
    Rewrite none;
    none.reader("DG").answer("DG_DEVICES", "0");
    EXPECT_TRUE(none.run("DG", json::array({group("Power", {"P"}, {"DG_POWER"})})).empty());
    Rewrite vpu;
    vpu.reader("iVPU").answer("IVPU_DEVICES", "2");
    const json vpus = vpu.run("iVPU", json::array({group("F", {"F"}, {"$VPU_FREQ"})}));
    EXPECT_EQ(vpus[0]["DeviceIndex"], json::array({0, 1}));
    EXPECT_EQ(vpus[0]["FeatureShortName"][0], "$VPU_FREQ");
    // One device but no types, units or descriptions: the parallel arrays must all be present for
    // the first entry to be copied.
    Rewrite broken;
    broken.reader("DG").answer("DG_DEVICES", "1");
    EXPECT_THROW(broken.run("DG", json::parse(R"([{"Name":"P","Features":["P"],"FeatureShortName":["P"]}])")),
                 std::runtime_error);
}

// Drives take their group names from the product list, so the template's name never shows.
// "PSD_COUNT" 3 turns "$POW_STATE" into three numbered entries, and with "$CUR" each drive has
// four leaves.
TEST(DeviceBlocks, NVMeDrives) {
    Rewrite r;
    r.reader("NVMe", R"({"$CUR":1,"$POW_STATE":1})")
        .answer("NVME_DEVICE_COUNT", "2")
        .answer("NVME_PHY_DEV_COUNT", "1")
        .answer("PSD_COUNT", "3")
        .answer("PRODUCT_ID_LIST", R"({"ProductId":["A","B"]})");
    const json out =
        r.run("NVMe", json::array({group("ignored", {"Cur", "D", "Gone"}, {"$CUR", "$POW_STATE", "$GONE"})}));
    EXPECT_EQ(names(out), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(strings(out[1]["Features"]), (std::vector<std::string>{"Cur", "D 0", "D 1", "D 2"}));
    EXPECT_EQ(strings(out[1]["FeatureShortName"]),
              (std::vector<std::string>{"CUR", "POW_STATE0", "POW_STATE1", "POW_STATE2"}));
    // Every leaf names its drive, the drive's place in the product list.
    EXPECT_EQ(out[0]["DeviceIndex"], json::array({0, 0, 0, 0}));
    EXPECT_EQ(out[1]["DeviceIndex"], json::array({1, 1, 1, 1}));
    const auto& fake = static_cast<FakeReader&>(*r.readers["NVMe"]);
    // The exact sequence matters: each question is asked once although there are two drives, and
    // the capabilities come after the product list.
    EXPECT_EQ(fake.asked, (std::vector<std::string>{"NVME_DEVICE_COUNT", "NVME_PHY_DEV_COUNT", "PSD_COUNT",
                                                    "PRODUCT_ID_LIST", "GetSupportedFeatures"}));

    Rewrite twice;
    // Empty capability text is accepted for this reader, unlike the "PCH" row in RewriteFailures;
    // it simply removes the "$" entries and leaves "PLAIN".
    twice.reader("NVMe", "")
        .answer("NVME_DEVICE_COUNT", "1")
        .answer("NVME_PHY_DEV_COUNT", "2")
        .answer("PSD_COUNT", "0")
        .answer("PRODUCT_ID_LIST", R"({"ProductId":["A"]})");
    // Two physical devices behind the drive: still one group, not one copy of it per device.
    const json once =
        twice.run("NVMe", json::array({group("g", {"P", "S", "T"}, {"$POW_STATE", "$X", "PLAIN"})}));
    EXPECT_EQ(names(once), (std::vector<std::string>{"A"}));
    EXPECT_EQ(strings(once[0]["FeatureShortName"]), std::vector<std::string>{"PLAIN"});
    EXPECT_EQ(once[0]["DeviceIndex"], json::array({0}));

    // Drives of one product (a RAID volume's members) carry their number: no two groups share a
    // name, so no two values share the name an alert knows them by.
    Rewrite same;
    same.reader("NVMe", "")
        .answer("NVME_DEVICE_COUNT", "3")
        .answer("NVME_PHY_DEV_COUNT", "1")
        .answer("PSD_COUNT", "0")
        .answer("PRODUCT_ID_LIST", R"({"ProductId":["A","B","A"]})");
    const json three = same.run("NVMe", json::array({group("g", {"T"}, {"PLAIN"})}));
    // The number in brackets is the position in the product list, so the second "A" is 2, not 1;
    // "B" occurs once and keeps its plain name.
    EXPECT_EQ(names(three), (std::vector<std::string>{"A [0]", "B", "A [2]"}));
    EXPECT_EQ(three[2]["DeviceIndex"], json::array({2}));
}

TEST(DeviceBlocks, BatteriesAndProbeBoards) {
    Rewrite r;
    r.reader("Battery").answer("BATTERY_COUNT", "2");
    // The "$Battery" group is repeated per battery, numbered from 0, and other groups such as
    // "Health" are dropped.
    const json batteries =
        r.run("Battery",
              json::array({group("$Battery", {"V", "X"}, {"VOLT", "$X"}), group("Health", {"H"}, {"H"})}));
    EXPECT_EQ(names(batteries), (std::vector<std::string>{"Battery0", "Battery1"}));
    EXPECT_EQ(strings(batteries[0]["FeatureShortName"]), std::vector<std::string>{"VOLT"});

    // All entries are filtered out, so three batteries give no groups rather than three empty
    // ones.
    Rewrite gated;
    gated.reader("Battery").answer("BATTERY_COUNT", "3");
    EXPECT_TRUE(gated.run("Battery", json::array({group("$Battery", {"X"}, {"$X"})})).empty());

    // Boards are numbered from 1, unlike batteries. The "PHIDGET_COUNT" entry is left out of each
    // board, and the reader is asked only for the count and the identifier, not for capabilities.
    Rewrite probes;
    probes.reader("PHIDGET").answer("PHIDGET_COUNT", "3").answer("PHIDGETID", "42");
    const json boards =
        probes.run("PHIDGET", json::array({group("$PHIDGET", {"N", "T"}, {"PHIDGET_COUNT", "TEMP"})}));
    EXPECT_EQ(names(boards), (std::vector<std::string>{"Phidget-1", "Phidget-2", "Phidget-3"}));
    EXPECT_EQ(strings(boards[2]["FeatureShortName"]), std::vector<std::string>{"TEMP"});
    EXPECT_EQ(static_cast<FakeReader&>(*probes.readers["PHIDGET"]).asked,
              (std::vector<std::string>{"PHIDGET_COUNT", "PHIDGETID"}));
}

// A device count or product list that cannot be read loses that reader's groups only.
TEST(DeviceBlocks, UnreadableCountsCountAsNone) {
    // Four readers fail in different ways within one rewrite: text that is not a number, a failed
    // result, one product name for two drives, and a count too large for int. The "PCH" group must
    // still come through.
    Rewrite r;
    r.reader("PHIDGET").answer("PHIDGET_COUNT", "NA");
    r.reader("DG").answer("DG_DEVICES", "Invalid", 1);
    r.reader("NVMe", "{}")
        .answer("NVME_DEVICE_COUNT", "2")
        .answer("NVME_PHY_DEV_COUNT", "1")
        .answer("PSD_COUNT", "0")
        .answer("PRODUCT_ID_LIST", R"({"ProductId":["only one"]})");
    r.reader("Battery").answer("BATTERY_COUNT", "99999999999");
    r.reader("PCH", R"({"$T":1})");
    // The groups are stored directly because run() fills a single key and then rewrites all of
    // them at once.
    r.description["Client"]["PHIDGET"] = json::array({group("$PHIDGET", {"T"}, {"TEMP"})});
    r.description["Client"]["DG"] = json::array({group("P", {"P"}, {"DG_POWER"})});
    r.description["Client"]["NVMe"] = json::array({group("N", {"M"}, {"MODEL"})});
    r.description["Client"]["Battery"] = json::array({group("$Battery", {"V"}, {"VOLT"})});
    const json pch = r.run("PCH", json::array({group("PCH", {"T"}, {"$T"})}));
    EXPECT_EQ(names(pch), std::vector<std::string>{"PCH"});
    for (const char* key : {"PHIDGET", "DG", "NVMe", "Battery"})
        EXPECT_TRUE(r.description["Client"][key].empty()) << key;

    // "null" is valid JSON but holds no product names; that too empties the list without throwing.
    Rewrite notJson;
    notJson.reader("NVMe", "{}")
        .answer("NVME_DEVICE_COUNT", "1")
        .answer("NVME_PHY_DEV_COUNT", "1")
        .answer("PSD_COUNT", "0")
        .answer("PRODUCT_ID_LIST", "null");
    EXPECT_TRUE(notJson.run("NVMe", json::array({group("N", {"M"}, {"MODEL"})})).empty());
}

// The groups come from the reader's own value tree, and the template passed in is discarded. Each
// name serves as both feature and short name, units are copied, and an entry without a "value" is
// still listed. "Information" goes to commonInfo instead of becoming a group.
TEST(ThermalServiceBlock, GroupsFromTheValueTree) {
    Rewrite r;
    r.reader("KORU", R"({"Information":{"a":{"name":"Version","unit":"","value":"1"}},
        "P":{"x":{"group":"P","name":"T1","unit":"Degree C","value":"3"},"y":{"group":"P","name":"T2","unit":"mW"}}})");
    const json out = r.run("KORU", json::array({group("ignored", {"I"}, {"I"})}));
    EXPECT_EQ(out, json::parse(R"([{"Name":"P","Features":["T1","T2"],"FeatureShortName":["T1","T2"],
        "FeatureTypes":["",""],"FeatureUnits":["Degree C","mW"],"FeatureDesc":["",""]}])"));
    EXPECT_EQ(r.commonInfo["KORU"]["Information"]["Features"], json::array({"Version"}));

    // An empty "Information" object still creates its entry in commonInfo, while the client list
    // stays empty.
    Rewrite onlyInformation;
    onlyInformation.reader("KORU", R"({"Information":{}})");
    EXPECT_TRUE(onlyInformation.run("KORU", json::array()).empty());
    EXPECT_TRUE(onlyInformation.commonInfo["KORU"].contains("Information"));
}

TEST(Frame, KeysInByteOrderAndAbsentReadersUntouched) {
    Rewrite r;
    r.reader("PCH", "{}");
    r.reader("CPU", "{}");
    r.description["Client"]["CPU"] = json::array({group("Fan Performance", {"F"}, {"F"})});
    // With a battery reader present "Health" would be dropped, so its survival shows that a key
    // without a reader is skipped altogether.
    r.description["Client"]["Battery"] = json::array({group("Health", {"H"}, {"H"})});
    r.description["Client"]["Unknown"] = json::array({group("U", {"U"}, {"$U"})});
    const json before = r.description;
    r.run("PCH", json::array({group("Other", {"O"}, {"O"})}));
    // Nothing appended by CPU, then PCH cleared an array that stays null: both lists empty.
    EXPECT_TRUE(r.description["Client"]["CPU"].empty());
    EXPECT_TRUE(r.description["Client"]["PCH"].empty());
    EXPECT_EQ(r.description["Client"]["Battery"], before["Client"]["Battery"]);
    EXPECT_EQ(r.description["Client"]["Unknown"], before["Client"]["Unknown"]);
}

// ---- Scheduling-feedback classes ----

struct Vnt {
    json description = {{"Client", {{"VNT", json::array()}}}};
    ReaderMap readers;
    // Scripts the "CLASSES" answer, a JSON object that maps a processor number to its class count.
    // The description already holds an empty "VNT" list, which a test overwrites when it needs
    // templates.
    FakeReader& reader(const std::string& classes) {
        auto fake = std::make_shared<FakeReader>();
        fake->answer("CLASSES", classes);
        readers["VNT"] = fake;
        return *fake;
    }
};

// Entries are the outer loop and classes the inner one, so all four classes of the first
// capability precede those of the second. "Other" is not carried over.
TEST(VntClasses, OneGroupPerProcessorEntryMajor) {
    Vnt v;
    v.reader(R"({"0":4,"1":4})");
    v.description["Client"]["VNT"] =
        json::array({group("VNT", {"Performance capability", "Energy Efficiency capability"},
                           {"PERF_CPBLTY", "$ENER_EFF_CPBLTY"}),
                     group("Other", {"O"}, {"O"})});
    addVntClasses(v.description, v.readers, 2);
    const json& out = v.description["Client"]["VNT"];
    EXPECT_EQ(names(out), (std::vector<std::string>{"VNT-CPU0", "VNT-CPU1"}));
    EXPECT_EQ(
        strings(out[1]["Features"]),
        (std::vector<std::string>{"Performance capability-C0", "Performance capability-C1",
                                  "Performance capability-C2", "Performance capability-C3",
                                  "Energy Efficiency capability-C0", "Energy Efficiency capability-C1",
                                  "Energy Efficiency capability-C2", "Energy Efficiency capability-C3"}));
    // Position 4 is the second entry's class 0, as 1 * 4 + 0 = 4. The short name loses its "$"
    // and, unlike the feature name, gets no class suffix.
    EXPECT_EQ(out[1]["FeatureShortName"][4], "ENER_EFF_CPBLTY");
}

TEST(VntClasses, EdgeCases) {
    const json tmpl = group("VNT", {"P"}, {"PERF_CPBLTY"});
    {
        Vnt v;  // a processor without classes keeps a named, empty group; two templates give two series
        // Processor 0 reports zero classes and processor 1 is absent from the answer; both end up
        // as a name alone.
        v.reader(R"({"0":0})");
        v.description["Client"]["VNT"] = json::array({tmpl, tmpl});
        addVntClasses(v.description, v.readers, 2);
        EXPECT_EQ(v.description["Client"]["VNT"], json::parse(R"([{"Name":"VNT-CPU0"},{"Name":"VNT-CPU1"},
            {"Name":"VNT-CPU0"},{"Name":"VNT-CPU1"}])"));
    }
    {
        Vnt v;  // no reader: not asked, untouched
        v.description["Client"]["VNT"] = json::array({tmpl});
        const json before = v.description;
        addVntClasses(v.description, v.readers, 2);
        EXPECT_EQ(v.description, before);
    }
    {
        Vnt v;  // no "VNT" key while the reader is present: an empty list appears
        v.description = {{"Client", json::object()}};
        // An empty object is a valid answer here, whereas "null" and empty text are rejected
        // below.
        v.reader("{}");
        addVntClasses(v.description, v.readers, 4);
        EXPECT_EQ(v.description["Client"]["VNT"], json::array());
    }
    // The answer must be a JSON object with numeric counts. Each of these must throw and leave the
    // description exactly as it was, so the whole answer has to be checked before the first change
    // is written.
    for (const std::string bad : {"null", "", "[1]", "{bad", R"({"0":"x"})"}) {
        Vnt v;
        v.reader(bad);
        v.description["Client"]["VNT"] = json::array({tmpl});
        const json before = v.description;
        EXPECT_THROW(addVntClasses(v.description, v.readers, 1), std::runtime_error) << bad;
        EXPECT_EQ(v.description, before) << bad;
    }
}

}  // namespace
}  // namespace vorn
