// The CPU reader's tables, routing, register files, VNT check and capability object, without
// hardware.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "readers/cpu/CPUReader.h"

namespace vorn::api {
namespace {

using nlohmann::json;

// Building a set drops repeated names, so a caller that compares the table's size with the set's
// size finds duplicates. The names are copied into strings, so the set doesn't depend on the
// table's storage.
std::set<std::string> namesOf(std::span<const CPUReader::Binding> table) {
    std::set<std::string> names;
    for (const auto& b : table) names.emplace(b.name);
    return names;
}

TEST(CpuReaderTables, ClientAndServerNamesAreDistinctAndComplete) {
    const auto client = namesOf(CPUReader::clientFeatures());
    const auto server = namesOf(CPUReader::serverFeatures());
    // The table size and the set size are checked separately: a lost entry changes both, while a
    // repeated name that keeps the entry count shows only in the set.
    EXPECT_EQ(CPUReader::clientFeatures().size(), 254u);
    EXPECT_EQ(client.size(), 254u) << "no client name twice";
    EXPECT_EQ(CPUReader::serverFeatures().size(), 37u);
    EXPECT_EQ(server.size(), 37u);
    // The two tables must not overlap. With 254 client and 37 server names there are 291 distinct
    // names in all.
    for (const auto& name : server) EXPECT_EQ(client.count(name), 0u) << name;
    std::size_t cmn = 0;
    // rfind with position 0 can match only at the start, so this is a prefix test. Of the 37
    // server names 34 carry the prefix and three do not.
    for (const auto& name : server) cmn += name.rfind("CMN_", 0) == 0 ? 1 : 0;
    EXPECT_EQ(cmn, 34u);
    // Near misses must stay absent: another case, a trailing blank, and names that belong to the
    // server table.
    for (const char* name : {"cpuid", "CPUID ", "CMN_ID", "CPU_POWER", "CPU_USAGE", "CPU_TSTATUS"}) {
        EXPECT_EQ(client.count(name), 0u) << name;
    }
    EXPECT_EQ(client.count("MSR_PL4_POWER"), 1u);
    // Both ends of the table are pinned, so its order counts as well as its content.
    EXPECT_EQ(std::string(CPUReader::clientFeatures().front().name), "CPUID");
    EXPECT_EQ(std::string(CPUReader::clientFeatures().back().name), "POWER_PLAN");
}

TEST(CpuReaderTables, FeatureIdsArePositionsOfClientNames) {
    const auto ids = CPUReader::featureIdNames();
    // ASSERT rather than EXPECT, because the spots below index into this list. Valid ids run from
    // 0 to 176, and the last spot, GFX_PN_FREQ, uses the upper end.
    ASSERT_EQ(ids.size(), 177u);
    const auto client = namesOf(CPUReader::clientFeatures());
    std::set<std::string_view> unique(ids.begin(), ids.end());
    EXPECT_EQ(unique.size(), 177u);
    // Each id name exists in the client table, but not the reverse: 177 of the 254 client names
    // have an id and 77 have none.
    for (auto name : ids) EXPECT_EQ(client.count(std::string(name)), 1u) << name;
    // Fixed name and number pairs spread over the range. Inserting or removing a name in the
    // middle shifts every later id, which the size check reports but only these pairs locate.
    const std::pair<const char*, std::size_t> spots[] = {
        {"LFM", 0},
        {"HFM", 1},
        {"PN_FREQ", 2},
        {"HDC_THREAD_ENABLE", 30},
        {"HDC_IDLE_DURATION", 31},
        {"HDC_MIN_ACT_TIME", 33},
        {"VCCIN_SLEW_RATE", 42},
        {"PKG_EWMA_POWER", 69},
        {"CPUPKG_POWER", 73},
        {"CLR_VR_IMAX", 155},
        {"IA_VR_TDC_POWERLIMIT", 156},
        {"GFX_PN_FREQ", 176},
    };
    for (const auto& [name, id] : spots) EXPECT_EQ(ids[id], name) << id;
    // CPUID is the first client feature and still has no id, so an id is a position in this list
    // and not in the client table.
    for (const char* absent : {"CORE_ACTIVE_FREQ", "HWP_CAP", "VCCIN_IMAX", "CPUID"}) {
        EXPECT_EQ(unique.count(absent), 0u) << absent;
    }
}

// A rule matches inside the name and not only at its start, as the P_ and X prefixes show.
// CORE_ACTIVE_FREQ_CPU_WORKLOAD contains two base names and goes to CORE_ACTIVE_FREQ, so the order
// of the rules decides. Matching respects case, and a name that no rule matches comes back
// unchanged.
TEST(CpuReaderTables, IndexedNamesRouteToTheirBaseEntryFirstRuleFirst) {
    const std::pair<const char*, const char*> cases[] = {
        {"CORE_ACTIVE_FREQ_4", "CORE_ACTIVE_FREQ"},
        {"P_CORE_ACTIVE_FREQ_7", "CORE_ACTIVE_FREQ"},
        {"CORE_ACTIVE_FREQ_CPU_WORKLOAD", "CORE_ACTIVE_FREQ"},
        {"CPU_WORKLOAD_3", "CPU_WORKLOAD"},
        {"CTDP_FREQ1", "CTDP_FREQ"},
        {"CTDP_PKG_MIN_POWER2", "CTDP_PKG_MIN_POWER"},
        {"CTDP_PKG_MAX_POWER0", "CTDP_PKG_MAX_POWER"},
        {"CTDP_PKG_TDP1", "CTDP_PKG_TDP"},
        {"VNTENABLECHECK", "VNT_ENABLE"},
        {"XVNTENABLECHECK_1", "VNT_ENABLE"},
        {"core_active_freq_4", "core_active_freq_4"},
        {"CPUID", "CPUID"},
    };
    for (const auto& [requested, entry] : cases)
        EXPECT_EQ(CPUReader::routeFeature(requested), entry) << requested;
}

// Values are hexadecimal with or without the 0x prefix, and leading blanks are skipped. Parsing
// stops at the first character that is no hex digit: "12G4" gives 0x12, and "0x" gives 0 from its
// leading zero. Length is no limit, only the value is: "00000000FF" has ten digits and still fits.
TEST(CpuReaderRegisterFiles, ValueTexts) {
    const std::pair<const char*, std::uint32_t> good[] = {
        {"690", 0x690},           {"0x690", 0x690}, {" 0x690", 0x690}, {"0X6b0", 0x6B0},
        {"FFFFFFFF", 0xFFFFFFFF}, {"12G4", 0x12},   {"0x", 0},         {"00000000FF", 0xFF},
    };
    for (const auto& [text, value] : good) EXPECT_EQ(CPUReader::parseRegisterValue(text), value) << text;
    // Text without a leading hex number throws. A minus sign is refused too, so "-1" can't wrap
    // round to a huge register number.
    for (const char* text : {"", "ZZ", " ", "-1", "x10"}) {
        try {
            CPUReader::parseRegisterValue(text);
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid stoul argument");
        }
    }
    try {
        // Nine hex digits make 2^32, one more than the largest accepted value, FFFFFFFF. This is a
        // range error, a different exception type from unreadable text.
        CPUReader::parseRegisterValue("100000000");
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "stoul argument out of range");
    }
}

// Builds one entry of a "Platforms" array. A null name leaves the "PlatformName" key out
// altogether instead of storing null.
json block(const json& name, const json& registers) {
    json b = {{"Registers", registers}};
    if (!name.is_null()) b["PlatformName"] = name;
    return b;
}

using List = CPUReader::RegisterList;

TEST(CpuReaderRegisterFiles, ThermalMergesCommonAndPlatformInDescendingKeyOrder) {
    const json document = {
        {"Platforms",
         {block("COMMON", {{"MSR_IA_PERF_LIMIT_REASONS", "0x690"}, {"MMIO_MAILBOX_IN", "5DA4"}}),
          block("ORVANE", {{"MSR_IA_PERF_LIMIT_REASONS", "0x6B0"}})}}};
    // ORVANE's 0x6B0 replaces the common 0x690, while the mailbox register, which ORVANE doesn't
    // set, is kept from COMMON. PELLOR has no block here and gets the common values alone.
    EXPECT_EQ(CPUReader::thermalRegisters(document, "ORVANE"),
              (List{{"MSR_IA_PERF_LIMIT_REASONS", 0x6B0}, {"MMIO_MAILBOX_IN", 0x5DA4}}));
    EXPECT_EQ(CPUReader::thermalRegisters(document, "PELLOR"),
              (List{{"MSR_IA_PERF_LIMIT_REASONS", 0x690}, {"MMIO_MAILBOX_IN", 0x5DA4}}));

    const json ordered = {
        {"Platforms",
         {block("PELLOR", {{"MMIO_MAILBOX_IN", "1"}, {"MSR_CLK_MOD", "2"}, {"MSR_THERM_STS", "3"}})}}};
    // The list order is part of the result: MSR_T sorts above MSR_C, and both above MMIO, so the
    // highest key comes first.
    EXPECT_EQ(CPUReader::thermalRegisters(ordered, "PELLOR"),
              (List{{"MSR_THERM_STS", 3}, {"MSR_CLK_MOD", 2}, {"MMIO_MAILBOX_IN", 1}}));

    // Blocks that are not taken: another spelling, no name, not an object, no register object.
    const json skipped = {
        {"Platforms",
         {block("Common", {{"A", "1"}}), block("orvane", {{"B", "2"}}), block(nullptr, {{"C", "3"}}), json(5),
          json{{"PlatformName", "ORVANE"}, {"Registers", json::array()}}, block("ORVANE", {{"D", "4"}}),
          block(nullptr, {{"E", "5"}})}}};
    // Unusable entries are passed over without an exception and don't end the walk: D is in the
    // sixth of seven entries, after five that are skipped.
    EXPECT_EQ(CPUReader::thermalRegisters(skipped, "ORVANE"), (List{{"D", 4}}));
    EXPECT_TRUE(CPUReader::thermalRegisters(skipped, "WENDRO").empty()) << "the library keeps its defaults";

    // A later matching block replaces an earlier one's register.
    const json twice = {{"Platforms", {block("QUILLET", {{"K", "1"}}), block("QUILLET", {{"K", "2"}})}}};
    EXPECT_EQ(CPUReader::thermalRegisters(twice, "QUILLET"), (List{{"K", 2}}));
}

TEST(CpuReaderRegisterFiles, FrequencyTakesOnlyPlatformBlocksUnmerged) {
    const json document = {{"Platforms",
                            {block("COMMON", {{"MSR_TSC", "0x10"}}),
                             block("PELLOR", {{"A", "1"}, {"B", "2"}}), block("PELLOR", {{"A", "3"}})}}};
    // Unlike the thermal list, COMMON is ignored and a repeated key is kept. The entries are read
    // as A=1, B=2, A=3 and come out in reverse, so the later block's A stands ahead of the earlier
    // one.
    EXPECT_EQ(CPUReader::frequencyRegisters(document, "PELLOR"), (List{{"A", 3}, {"B", 2}, {"A", 1}}));
    EXPECT_TRUE(CPUReader::frequencyRegisters(document, "ORVANE").empty());
}

TEST(CpuReaderRegisterFiles, FormatErrorsAndLongKeys) {
    struct Case {
        json document;
        const char* message;
    };
    const Case cases[] = {
        {json::array(), "Platforms key does not exist"},
        {json{{"platforms", json::array()}}, "Platforms key does not exist"},
        {json{{"Platforms", json::object()}}, "Platforms key value is not in required format"},
    };
    for (const auto& c : cases) {
        // Both builders must reject a malformed document with the same message, so they are run
        // through one function pointer.
        for (auto build : {&CPUReader::thermalRegisters, &CPUReader::frequencyRegisters}) {
            try {
                build(c.document, "PELLOR");
                ADD_FAILURE() << c.message;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
    // A register value must be text. A JSON number is not skipped like a bad block: it throws, so
    // no partial list is returned.
    const json number = {{"Platforms", {block("PELLOR", {{"MSR_TSC", 1680}})}}};
    EXPECT_THROW(CPUReader::thermalRegisters(number, "PELLOR"), json::type_error);
    EXPECT_THROW(CPUReader::frequencyRegisters(number, "PELLOR"), json::type_error);

    const std::string longKey(64, 'K');
    const json longKeys = {{"Platforms", {block("PELLOR", {{longKey, "1"}, {std::string(63, 'K'), "2"}})}}};
    // The longest key taken has 63 characters. The one with 64 is dropped silently and its
    // neighbour is still read.
    EXPECT_EQ(CPUReader::thermalRegisters(longKeys, "PELLOR"), (List{{std::string(63, 'K'), 2}}));
}

TEST(CpuReaderRegisterFiles, ShippedFilesHaveACommonBlockAndEveryFamily) {
    for (const char* file : {CPUReader::kThermalFile, CPUReader::kFrequencyFile}) {
        std::ifstream in(std::string(VORN_SOURCE_DIR "/readers/cpu/") + file);
        const json document = json::parse(in);
        for (const char* family : {"ORVANE", "WENDRO", "PELLOR", "QUILLET", "RENNIC"}) {
            // The frequency builder is used on the thermal file as well, on purpose: it ignores
            // COMMON, so a list that isn't empty proves the family has a block of its own. The
            // thermal builder could fill its list from COMMON alone.
            EXPECT_FALSE(CPUReader::frequencyRegisters(document, family).empty()) << file << " " << family;
            EXPECT_NO_THROW(CPUReader::thermalRegisters(document, family));
        }
    }
    std::ifstream in(std::string(VORN_SOURCE_DIR "/readers/cpu/") + CPUReader::kThermalFile);
    const json thermal = json::parse(in);
    // Position matters because a later matching block replaces an earlier one's registers: with
    // COMMON first, a family's values are laid over the common ones.
    EXPECT_EQ(thermal["Platforms"][0]["PlatformName"], "COMMON");
}

// Both bit 19 and bit 23 of eax must be set, and at least one of the register's two lowest bits.
// So 0x1, 0x2 and 0x3 pass, 0x4 fails because its low bits are 00, and the high bits in the last
// case change nothing. A register without a value counts as not supported.
TEST(CpuReaderVnt, NeedsBothCpuidBitsAndAnEnabledRegister) {
    constexpr std::uint32_t b19 = 1u << 19, b23 = 1u << 23;
    struct Case {
        std::uint32_t eax;
        std::optional<std::uint64_t> msr;
        bool supported;
    };
    const Case cases[] = {
        {b19, 0x3, false},       {b23, 0x3, false},
        {b19 | b23, 0x1, true},  {b19 | b23, 0x2, true},
        {b19 | b23, 0x3, true},  {b19 | b23, 0x0, false},
        {b19 | b23, 0x4, false}, {b19 | b23, std::nullopt, false},
        {6, 0x3, false},         {b19 | b23, 0xFFFFFFFC00000001ull, true},
    };
    for (const auto& c : cases) {
        // 0xDEAD only marks a missing register value in the failure message; it is not passed to
        // the check.
        EXPECT_EQ(CPUReader::vntSupported(c.eax, c.msr), c.supported)
            << std::hex << c.eax << " " << c.msr.value_or(0xDEAD);
    }
}

// The keys of a compact object in the order they are written.
std::vector<std::string> keysInTextOrder(const std::string& text) {
    // Works on the text because a parsed json object sorts its keys and would hide the written
    // order. Each match of ":1 starts at a key's closing quote, and the search back from there
    // finds the opening one: {"$A":1} gives $A. This needs every value to be 1 and no quotes
    // inside a key.
    std::vector<std::string> keys;
    for (std::size_t end = text.find("\":1"); end != std::string::npos; end = text.find("\":1", end + 1)) {
        const std::size_t start = text.rfind('"', end - 1);
        keys.push_back(text.substr(start + 1, end - start - 1));
    }
    return keys;
}

TEST(CpuReaderCapabilities, GroupsByFamilyLayoutAndSupport) {
    using In = CPUReader::CapabilityInputs;
    const std::string w1 = CPUReader::capabilityObject(In{1, false, false, false, true});
    const auto w1Keys = keysInTextOrder(w1);
    EXPECT_EQ(w1Keys.size(), 66u) << "W1, W2, P1 and P2";
    EXPECT_TRUE(std::is_sorted(w1Keys.begin(), w1Keys.end())) << "keys in byte order";
    // The blank test holds for this family because "$Gfx Component", a name with a blank in it, is
    // not among its keys.
    EXPECT_EQ(w1.find(' ') == std::string::npos ? 0 : 1, 0) << "compact, no blank but in a name";
    const json w1Object = json::parse(w1);
    EXPECT_TRUE(w1Object.contains("$MMIO_PL4_OffSET"));
    EXPECT_TRUE(w1Object.contains("$VCCIN_IMAX"));
    EXPECT_FALSE(w1Object.contains("$VR_OFFSET"));
    // Turning on the second, third and fourth inputs adds three keys to the 66 of the same family.
    EXPECT_EQ(keysInTextOrder(CPUReader::capabilityObject(In{1, true, true, true, true})).size(), 69u);

    const json hybrid = json::parse(CPUReader::capabilityObject(In{2, true, false, false, false, true}));
    // The groups add up to 56 keys. Here the P_ and E_ names stand in place of the plain ones, so
    // $HWP_HIGH_PERF is absent; the last case of this test shows the reverse.
    EXPECT_EQ(hybrid.size(), 15u + 18u + 21u + 1u + 1u) << "with the graphics limit reasons";
    EXPECT_TRUE(hybrid.contains("$GT_CLIP_REASON"));
    EXPECT_TRUE(hybrid.contains("$CORE_TYPE"));
    EXPECT_TRUE(hybrid.contains("$Gfx Component"));
    EXPECT_TRUE(hybrid.contains("$P_HWP_HIGH_PERF"));
    EXPECT_TRUE(hybrid.contains("$E_OSPM_ACTIVITY_WINDOW"));
    EXPECT_FALSE(hybrid.contains("$HWP_HIGH_PERF"));
    EXPECT_TRUE(hybrid.contains("$VR_OFFSET"));
    EXPECT_FALSE(hybrid.contains("$PSYS_ENABLE_STATUS"));
    EXPECT_FALSE(hybrid.contains("$CUR_PSTATE"));
    for (const auto& [key, value] : hybrid.items()) EXPECT_EQ(value, 1) << key;

    for (std::int32_t family : {5, 4, 7}) {
        // These three families share one layout of 72 keys.
        const json other = json::parse(CPUReader::capabilityObject(In{family, false, false, false, true}));
        EXPECT_EQ(other.size(), 21u + 36u + 15u) << family;
        EXPECT_TRUE(other.contains("$SA_VR_MAX_VOLT"));
        EXPECT_TRUE(other.contains("$CLR_VR_TDC_TAU"));
        EXPECT_FALSE(other.contains("$VCCIN_IMAX")) << "never P2";
        EXPECT_FALSE(other.contains("$VCCIN_SLEW_RATE")) << "never W1";
    }
    // A part without integrated graphics offers no graphics leaf, whatever its family.
    for (std::int32_t family : {0, 1, 2, 3, 5}) {
        // The two objects differ only in the last input, so a graphics key missing here but
        // present in the other comes from that input alone.
        const json without =
            json::parse(CPUReader::capabilityObject(In{family, true, true, false, true, false}));
        for (const char* name : {"$Gfx Component", "$PKG_GT_POWER", "$GFX_WORKLOAD", "$GT_CLIP_REASON"})
            EXPECT_FALSE(without.contains(name)) << family << " " << name;
        const json with = json::parse(CPUReader::capabilityObject(In{family, true, true, false, true, true}));
        EXPECT_TRUE(with.contains("$GT_CLIP_REASON")) << family;
        // With graphics, the limit reasons appear for each family tried, but the component leaf
        // only for 0, 2 and 3.
        EXPECT_EQ(with.contains("$Gfx Component"), family == 0 || family == 2 || family == 3) << family;
        EXPECT_EQ(without.contains("$HWP"), family != 5) << family;
    }
    // The groups add up to 48 keys, with the unprefixed names and the P-state key that the hybrid
    // case lacks.
    const json plain = json::parse(CPUReader::capabilityObject(In{0, false, true, true, false, true}));
    EXPECT_EQ(plain.size(), 15u + 9u + 2u + 21u + 1u);
    EXPECT_TRUE(plain.contains("$HWP_HIGH_PERF"));
    EXPECT_TRUE(plain.contains("$CORE_ACTIVE_FREQ"));
    EXPECT_TRUE(plain.contains("$CUR_PSTATE"));
}

}  // namespace
}  // namespace vorn::api
