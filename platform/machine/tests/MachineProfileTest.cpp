/*
 * Parses profile documents into MachineProfile objects and checks the topology, ids and masks
 * worked out from them, then the documents that must be refused. Shipped profiles are loaded by
 * name or from the source tree, while the rule tests alter a small valid document and parse it
 * afresh with fromJson. Logical CPUs are numbered package by package, core by core and thread by
 * thread, and most of the expected numbers follow from that order. The last two tests work through
 * environment variables, which belong to the whole process, so they unset them before they end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/machine/MachineProfile.h"
#include "platform/machine/PlatformState.h"

using vorn::platform::MachineProfile;
using vorn::platform::ProfileError;
namespace fs = std::filesystem;

namespace {

// Reads the profiles of the source tree through a path fixed at build time, so neither the working
// directory nor QUORL_PROFILE_DIR changes which files are tested.
fs::path sourceProfiles() {
    return fs::path(VORN_SOURCE_DIR) / "platform/machine/profiles";
}

// The valid base that the rule tests alter: 1 package x 4 cores x 2 threads = 8 CPUs. It has to
// stay valid by itself, or a test that expects a refusal would pass for the wrong reason. Each
// call parses a new document, so changes do not leak between cases.
nlohmann::json minimal() {
    return nlohmann::json::parse(R"({
      "name": "t", "vendor": "GenuineQuorl", "signature": "0xB0671",
      "topology": { "packages": 1, "cores": [ { "type": "big", "threads": 2, "count": 4 } ], "groups": "auto" },
      "pstates": { "min_ratio": 8, "base_ratio": 30, "max_turbo_ratio": 50 },
      "power": { "idle_w": 4.0, "busy_w_per_core": 9.0, "tdp_w": 65, "thermal_resistance_c_per_w": 0.35, "time_constant_s": 8.0 },
      "pci": { "0:0.0": { "vendor": "0x7A11", "device": "0xA700" } },
      "msr": { "0x610": { "scope": "package", "reset": "0x1" } }
    })");
}

}  // namespace

TEST(MachineProfileTest, EveryShippedProfileLoadsUnderItsFileName) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(sourceProfiles())) {
        if (entry.path().extension() != ".json") {
            continue;
        }
        SCOPED_TRACE(entry.path().string());
        auto p = MachineProfile::fromFile(entry.path());
        // Profiles are asked for by name elsewhere, so a name that differs from the file's stem
        // would make the two ways of loading disagree.
        EXPECT_EQ(p.name(), entry.path().stem().string());
        EXPECT_GT(p.logicalCpuCount(), 0u);
        EXPECT_NE(p.hostBridgeId(), 0u);
        // The platform-information register reports the ratios the model runs at: the maximum
        // non-turbo ratio and the minimum operating ratio.
        const std::uint64_t info =
            std::stoull(p.raw().at("msr").at("0xCE").at("reset").get<std::string>(), nullptr, 16);
        // The ratios sit in single bytes of the register, the base at bit 8 and the minimum at bit
        // 48. A profile whose pstates are edited needs its 0xCE reset value edited too.
        EXPECT_EQ((info >> 8) & 0xFF, p.pstates().baseRatio);
        EXPECT_EQ((info >> 48) & 0xFF, p.pstates().minRatio);
        ++n;
    }
    // Without this floor a folder with no profiles in it would pass, as the loop would check
    // nothing. Raise it when profiles are added, lower it when they are taken away.
    EXPECT_GE(n, 11);
}

TEST(MachineProfileTest, DefaultProfileIsTheEightCorePellorClient) {
    auto p = MachineProfile::load(MachineProfile::kDefaultName);
    EXPECT_EQ(p.vendor(), "GenuineQuorl");
    EXPECT_EQ(p.signature(), 0xB0671u);
    // The signature splits at its lowest four bits: 0xB0671 gives the processor id 0xB067 and the
    // stepping 1.
    EXPECT_EQ(p.processorId(), 0xB067u);
    EXPECT_EQ(p.stepping(), 1u);
    EXPECT_EQ(p.hostBridgeId(), 0xA700u);
    ASSERT_TRUE(p.graphicsDeviceId().has_value());
    EXPECT_EQ(p.packages(), 1u);
    EXPECT_EQ(p.coresPerPackage(), 8u);
    EXPECT_EQ(p.logicalCpuCount(), 16u);
    EXPECT_FALSE(p.hybrid());
    ASSERT_EQ(p.groups().size(), 1u);
    EXPECT_EQ(p.groups()[0].mask(), 0xFFFFull);
    // Sibling threads are adjacent and share the core's APIC id but for the thread bit.
    const auto& c5 = p.cpu(5);
    // With two threads a core, CPU 5 is 2 x 2 + 1: core 2, thread 1.
    EXPECT_EQ(c5.core, 2u);
    EXPECT_EQ(c5.thread, 1u);
    EXPECT_EQ(c5.apicId, 5u);
    EXPECT_EQ(p.smtShift(), 1u);
    // One bit for the thread and three for eight cores, so the package number starts at bit 4.
    EXPECT_EQ(p.packageShift(), 4u);
    EXPECT_TRUE(p.section("msr").contains("0x610"));
    // An absent section comes back as JSON null and does not throw, so a caller can ask for an
    // optional one without testing for it first.
    EXPECT_TRUE(p.section("nothing").is_null());
    EXPECT_TRUE(p.hasAcpiTable("MCFG"));
    EXPECT_FALSE(p.hasAcpiTable("SDEV"));
}

// Eighty CPUs do not fit one 64-bit group mask, so each package's forty form a group. CPU 40 is
// then bit 0 of group 1, and cpuAt maps that pair back to 40. A bit past the group's end or a
// group past the last gives nullopt, not a neighbouring CPU.
TEST(MachineProfileTest, EightyCpusFormTwoGroupsOfForty) {
    auto p = MachineProfile::load("wendro-80");
    ASSERT_EQ(p.logicalCpuCount(), 80u);
    ASSERT_EQ(p.groups().size(), 2u);
    EXPECT_EQ(p.cpu(39).group, 0u);
    EXPECT_EQ(p.cpu(39).groupBit, 39u);
    EXPECT_EQ(p.cpu(40).group, 1u);
    EXPECT_EQ(p.cpu(40).groupBit, 0u);
    EXPECT_EQ(p.cpuAt(1, 0), 40u);
    EXPECT_EQ(p.cpuAt(1, 40), std::nullopt);
    EXPECT_EQ(p.cpuAt(2, 0), std::nullopt);
    ASSERT_EQ(p.numaNodes().size(), 2u);
    EXPECT_EQ(p.numaNodes()[1].group, 1u);
    EXPECT_EQ(p.numaNodes()[1].groupMask, (1ull << 40) - 1);
    EXPECT_EQ(p.cpu(40).package, 1u);
    // APIC ids are built from bit fields and so have gaps. Forty CPUs need at least six bits, so
    // the first CPU of package 1 has an id of 64 or more, not 40.
    EXPECT_EQ(p.cpu(40).apicId, 1u << p.packageShift());
}

TEST(MachineProfileTest, GroupsOfFortyAndTwentyFour) {
    auto p = MachineProfile::load("wendro-groups-40-24");
    ASSERT_EQ(p.groups().size(), 2u);
    EXPECT_EQ(p.groups()[1].count, 24u);
    EXPECT_EQ(p.cpuAt(0, 39), 39u);
    EXPECT_EQ(p.cpuAt(1, 0), 40u);
    EXPECT_EQ(p.cpuAt(1, 24), std::nullopt);
    ASSERT_EQ(p.numaNodes()[1].groupMasks.size(), 2u);  // the second package reaches both groups
    // The second package holds CPUs 32 to 63. Group 0 ends at CPU 39, so eight of them are its
    // bits 32 to 39 and the other 24 fill group 1.
    EXPECT_EQ(p.numaNodes()[1].groupMasks[0].mask, 0xFFull << 32);
}

// Fourteen cores with 20 threads make six big cores (CPUs 0 to 11) and eight small ones (CPUs 12
// to 19).
TEST(MachineProfileTest, HybridPartListsBigCoresWithTwoThreadsThenSmallCores) {
    auto p = MachineProfile::load("orvane-s");
    EXPECT_TRUE(p.hybrid());
    EXPECT_EQ(p.coresPerPackage(), 14u);
    EXPECT_EQ(p.logicalCpuCount(), 20u);
    EXPECT_EQ(p.cpu(11).core, 5u);
    EXPECT_EQ(p.coreTypes()[p.cpu(11).coreType].name, "big");
    EXPECT_EQ(p.cpu(12).core, 6u);
    EXPECT_EQ(p.coreTypes()[p.cpu(12).coreType].name, "small");
    EXPECT_EQ(p.coreTypes()[p.cpu(12).coreType].cpuidCoreType, 0x20);
    EXPECT_GT(p.coreTypes()[0].efficiencyClass, p.coreTypes()[1].efficiencyClass);
    EXPECT_EQ(p.cpu(19).core, 13u);
    // A small core has one thread but still leaves the thread bit free, so core 13 has id 26 and
    // not 19.
    EXPECT_EQ(p.cpu(19).apicId, 13u << 1);
}

TEST(MachineProfileTest, OddCaseProfilesCarryTheirFeature) {
    EXPECT_NE(MachineProfile::load("pellor-s-othervendor").vendor(), "GenuineQuorl");
    EXPECT_TRUE(MachineProfile::load("pellor-s-hypervisor").hypervisor());
    EXPECT_TRUE(MachineProfile::load("pellor-s-sdev").hasAcpiTable("SDEV"));
    EXPECT_FALSE(MachineProfile::load("pellor-s-nogfx").graphicsDeviceId().has_value());
    EXPECT_TRUE(MachineProfile::load("pellor-s-legacy").legacyTopologyLeaves());
    EXPECT_EQ(MachineProfile::load("wendro").packages(), 2u);
    // A copy is needed: the loaded profile is a temporary that is gone after this statement.
    auto doc = MachineProfile::load("orvane-n").raw();
    EXPECT_FALSE(MachineProfile::fromJson(doc).hybrid());
    doc["features"]["hybrid"] = true;
    EXPECT_TRUE(MachineProfile::fromJson(doc).hybrid());
    // The flag must be a real boolean; text is refused, not read as true.
    doc["features"]["hybrid"] = "yes";
    EXPECT_THROW(MachineProfile::fromJson(doc), ProfileError);
}

TEST(MachineProfileTest, AutomaticGroupsKeepNodesWholeAndSplitLargeNodesEvenly) {
    struct Case {
        unsigned packages, cores, threads;
        const char* numa;
        std::vector<unsigned> groups;
    };
    // A node above 64 CPUs takes as many groups as its count divided by 64, rounded up: 48 x 3 =
    // 144 needs three, of 48 each. In 25 x 3 = 75 two groups share 25 cores as 13 and 12, which
    // gives 39 and 36.
    const Case cases[] = {
        {2, 10, 2, "package", {40}},      // two nodes of 20 share a group
        {2, 20, 2, "package", {40, 40}},  // two nodes of 40 do not
        {1, 40, 2, "package", {40, 40}},  // one node of 80 splits in halves
        {1, 64, 2, "package", {64, 64}}, {1, 48, 3, "package", {48, 48, 48}},
        {1, 25, 3, "package", {39, 36}},  // cores stay whole
        {2, 20, 2, "1", {40, 40}},
    };
    for (const auto& c : cases) {
        auto doc = minimal();
        doc["topology"]["packages"] = c.packages;
        doc["topology"]["cores"][0]["count"] = c.cores;
        doc["topology"]["cores"][0]["threads"] = c.threads;
        // The table holds text only, so "1" is turned into the number the document expects for a
        // node count; "package" stays a word.
        doc["topology"]["numa"] = std::string(c.numa) == "1" ? nlohmann::json(1) : nlohmann::json(c.numa);
        auto p = MachineProfile::fromJson(doc);
        std::vector<unsigned> got;
        for (const auto& g : p.groups()) {
            got.push_back(g.count);
        }
        EXPECT_EQ(got, c.groups) << c.packages << "x" << c.cores << "x" << c.threads;
    }
}

TEST(MachineProfileTest, ExplicitGroupSizesAreHonouredAndChecked) {
    auto doc = minimal();
    doc["topology"]["groups"] = {4, 4};
    doc["topology"]["numa"] = "package";
    auto split = MachineProfile::fromJson(doc);
    ASSERT_EQ(split.numaNodes()[0].groupMasks.size(), 2u);  // the node reaches both groups
    // CPUs 4 to 7 are bits 0 to 3 of the second group, as bits are counted from each group's
    // start.
    EXPECT_EQ(split.numaNodes()[0].groupMasks[1].mask, 0xFull);
    doc["topology"]["packages"] = 2;
    doc["topology"]["groups"] = {8, 8};
    auto p = MachineProfile::fromJson(doc);
    EXPECT_EQ(p.cpu(8).group, 1u);
    // The sizes must add up to the CPU count: 8 + 7 = 15 against 2 x 4 x 2 = 16.
    doc["topology"]["groups"] = {8, 7};
    EXPECT_THROW(MachineProfile::fromJson(doc), ProfileError);
    // The sum is right here, but CPUs 6 and 7 are threads of one core and would land in different
    // groups.
    doc["topology"]["groups"] = {7, 9};  // splits a core
    EXPECT_THROW(MachineProfile::fromJson(doc), ProfileError);
    // A group of 65 does not fit a 64-bit mask, and the sum is not 16 either.
    doc["topology"]["groups"] = {65, 0};
    EXPECT_THROW(MachineProfile::fromJson(doc), ProfileError);
}

TEST(MachineProfileTest, BrokenProfilesAreRefusedWithTheirReason) {
    struct Case {
        const char* what;
        nlohmann::json::json_pointer at;
        nlohmann::json value;  // null removes the member
    };
    // Some values are wrong only beside a limit: the signature 0x1FFFFFFFF needs 33 bits, "B0671"
    // lacks its 0x, a base ratio of 60 is above the turbo ratio of 50, PCI device numbers end at
    // 31, and offset 0x1000 is the first past a 4 KB configuration space. Add a case for each new
    // rule of the parser.
    const std::vector<Case> cases = {
        {"name", nlohmann::json::json_pointer("/name"), nullptr},
        {"vendor", nlohmann::json::json_pointer("/vendor"), "Quorl"},
        {"signature", nlohmann::json::json_pointer("/signature"), "0x1FFFFFFFF"},
        {"signature", nlohmann::json::json_pointer("/signature"), "B0671"},
        {"signature", nlohmann::json::json_pointer("/signature"), -1},
        {"packages", nlohmann::json::json_pointer("/topology/packages"), 0},
        {"cores", nlohmann::json::json_pointer("/topology/cores"), nlohmann::json::array()},
        {"threads", nlohmann::json::json_pointer("/topology/cores/0/threads"), 0},
        {"groups", nlohmann::json::json_pointer("/topology/groups"), "manual"},
        {"pstates", nlohmann::json::json_pointer("/pstates/base_ratio"), 60},
        {"tdp_w", nlohmann::json::json_pointer("/power/tdp_w"), "65"},
        {"time_constant_s", nlohmann::json::json_pointer("/power/time_constant_s"), nullptr},
        {"pci", nlohmann::json::json_pointer("/pci/0:0.0"), nullptr},
        {"pci key", nlohmann::json::json_pointer("/pci/0:32.0"), {{"vendor", "0x7A11"}, {"device", "0x1"}}},
        {"vendor", nlohmann::json::json_pointer("/pci/0:0.0/vendor"), "0xFFFF"},
        {"config", nlohmann::json::json_pointer("/pci/0:0.0/config"), {{"0x1000", "0x1"}}},
        {"acpi", nlohmann::json::json_pointer("/acpi"), {{"mcfg", nlohmann::json::object()}}},
        {"msr", nlohmann::json::json_pointer("/msr"), nlohmann::json::array()},
        {"load", nlohmann::json::json_pointer("/load"), 1.5},
    };
    for (const auto& c : cases) {
        auto doc = minimal();
        if (c.value.is_null()) {
            // Null stands for removal, so this table cannot express a member that is present with
            // the value null.
            doc[c.at.parent_pointer()].erase(c.at.back());
        } else {
            // Assigning through a pointer also creates what is absent, which is how acpi, load and
            // the second PCI device get into the document.
            doc[c.at] = c.value;
        }
        try {
            MachineProfile::fromJson(doc, "case");
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted a broken " << c.what << " at " << c.at.to_string();
        } catch (const ProfileError& e) {
            // The source name given to fromJson must appear in the message, so that a reader can
            // tell which profile was refused.
            EXPECT_NE(std::string(e.what()).find("case"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(MachineProfile::fromJson(nlohmann::json::array()), ProfileError);
}

TEST(MachineProfileTest, SelectionByNameOrPathAndFromTheEnvironment) {
    // The process id keeps test runs at the same time out of each other's folder.
    auto dir = fs::path(::testing::TempDir()) / ("profiles-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto doc = minimal();
    doc["name"] = "mine";
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // load reads it.
    std::ofstream(dir / "mine.json") << doc.dump();
    std::ofstream(dir / "broken.json") << "{ not json";

    EXPECT_EQ(MachineProfile::load((dir / "mine.json").string()).name(), "mine");
    EXPECT_THROW(MachineProfile::load((dir / "broken.json").string()), ProfileError);
    EXPECT_THROW(MachineProfile::load((dir / "absent.json").string()), ProfileError);
    EXPECT_THROW(MachineProfile::load("bad name!"), ProfileError);
    EXPECT_THROW(MachineProfile::load(""), ProfileError);

    ::setenv("QUORL_PROFILE_DIR", dir.c_str(), 1);
    ::setenv("QUORL_MACHINE_PROFILE", "mine", 1);
    // The name comes from one variable and the folder to look in from the other.
    EXPECT_EQ(MachineProfile::current().name(), "mine");
    const auto& before = MachineProfile::current();
    // The environment still names "mine" here, so the profile set by this call must win over it.
    const auto& after =
        MachineProfile::useForThisProcess(MachineProfile::fromFile(sourceProfiles() / "wendro-80.json"));
    EXPECT_EQ(MachineProfile::current().logicalCpuCount(), 80u);
    EXPECT_EQ(before.name(), "mine");  // earlier references stay valid
    // The call hands back the installed object itself, not a copy of it.
    EXPECT_EQ(&after, &MachineProfile::current());
    ::unsetenv("QUORL_PROFILE_DIR");
    ::unsetenv("QUORL_MACHINE_PROFILE");
    fs::remove_all(dir);
}

TEST(MachineProfileTest, StateFolderComesFromTheEnvironment) {
    // Two levels are missing on purpose: stateDirectory has to create the parents as well, and the
    // clean-up removes the upper one.
    auto dir = fs::path(::testing::TempDir()) / ("state-" + std::to_string(::getpid())) / "nested";
    ::setenv("QUORL_STATE_DIR", dir.c_str(), 1);
    EXPECT_EQ(vorn::platform::stateDirectory(), dir);
    EXPECT_TRUE(fs::is_directory(dir));
    ::unsetenv("QUORL_STATE_DIR");
    fs::remove_all(dir.parent_path());
}
