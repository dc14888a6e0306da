// The topology library over the driver's dispatch in process, on simulated machines, each test
// case in its own platform state folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/win/Win.h"
#include "sdk/os/OsLayer.h"
#include "sdk/topology/TopologyLib.h"
#include "sdk/topology/TopologySeams.h"
#include "testing/InProcessDriver.h"
#include "testing/TempFolder.h"

namespace {

using nlohmann::json;
using vorn::platform::MachineClock;
using vorn::platform::MachineProfile;
using vorn::test::InProcessDriver;
using vorn::test::StateFolder;
using vorn::test::useProfile;
namespace win = vorn::win;

// The hardware access lifecycle as a counter: the in-process driver needs no service.
struct CountingAccess {
    // The callbacks capture this, so the object must stay at its address for as long as they are
    // installed. Both report success, so that initialisation goes on to the enumeration.
    CountingAccess() {
        TopologySetHardwareAccess({[this] {
                                       ++initialized;
                                       return std::uint32_t{HALDEN_SUCCESS};
                                   },
                                   [this] {
                                       ++terminated;
                                       return std::uint32_t{HALDEN_SUCCESS};
                                   }});
    }
    // Takes out the callbacks before the counters they point to are gone.
    ~CountingAccess() { TopologySetHardwareAccess({}); }
    int initialized = 0;
    int terminated = 0;
};

// Used before and after initialisation to show that the calling thread gets its old binding back.
win::GROUP_AFFINITY threadAffinity() {
    win::GROUP_AFFINITY a{};
    win::GetThreadGroupAffinity(win::GetCurrentThread(), &a);
    return a;
}

// One simulated machine with its state folder, access counters and driver. The member order
// matters: the driver is built from state.path(), so the folder is declared before it and
// destroyed after it.
struct Rig {
    explicit Rig(std::string_view profile, const json& changes = json::object())
        : driver(useProfile(profile, changes), MachineClock::shared(state.path())) {}
    ~Rig() {
        // LibTopologyTerminate returns HALDEN_FAILURE both while users remain and when there is no
        // instance, so the result alone cannot end the loop in a test that never initialised.
        // Success ends it at once; otherwise the counter stops it after 65 calls. The body runs
        // before the members are destroyed, so the driver and the callbacks still work here.
        while (LibTopologyTerminate() == HALDEN_FAILURE && users-- > 0) {
        }
    }
    StateFolder state;
    CountingAccess access;
    InProcessDriver driver;
    int users = 64;
    const MachineProfile& profile() const { return MachineProfile::current(); }
};

// Copies a thread list up to and including its end mark, which is why the expected vectors below
// finish with 255. The table size bounds the loop if no mark is found.
std::vector<std::uint16_t> listOf(const std::uint16_t* list) {
    std::vector<std::uint16_t> out;
    for (std::uint32_t i = 0; i < TOPOLOGY_MAX_PROCESSORS; ++i) {
        out.push_back(list[i]);
        if (list[i] == TOPOLOGY_LIST_END) {
            break;
        }
    }
    return out;
}

std::unique_ptr<ProcDetails> details() {
    auto d = std::make_unique<ProcDetails>();
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void. After a failure the caller still gets a record, with its values zeroed.
    EXPECT_EQ(LibTopologygetProcDetails(d.get()), HALDEN_SUCCESS);
    return d;
}

// ---- The default client: 8 cores x 2 threads ---------------------------------------------------

TEST(TopologyDefault, ThreadListsCoresAndOsView) {
    // One package whose processors are numbered core by core, so processor p is thread p % 2 of
    // core p / 2. The lists and the loop below follow from that.
    Rig rig("pellor-s");
    const win::GROUP_AFFINITY before = threadAffinity();
    ASSERT_EQ(LibTopologyInit(), HALDEN_SUCCESS);
    // The calling thread is not left bound to the last processor the walk visited.
    const win::GROUP_AFFINITY after = threadAffinity();
    EXPECT_EQ(after.Group, before.Group);
    EXPECT_EQ(after.Mask, before.Mask);

    const auto d = details();
    EXPECT_EQ(d->LogicalCoreCount, 16);
    EXPECT_EQ(d->PhysicalCoreCount, 8);
    EXPECT_EQ(d->PhysicalProcessorCount, 1);
    EXPECT_EQ(listOf(d->primaryThreads), (std::vector<std::uint16_t>{0, 2, 4, 6, 8, 10, 12, 14, 255}));
    EXPECT_EQ(listOf(d->secondaryThreads), (std::vector<std::uint16_t>{1, 3, 5, 7, 9, 11, 13, 15, 255}));
    EXPECT_EQ(d->packageCount, 1u);
    EXPECT_EQ(d->threadsPerCore, 2);
    EXPECT_EQ(d->coresPerPackage[0], 8);
    EXPECT_EQ(d->logicalPerPackage[0], 16);
    for (std::uint32_t p = 0; p < 16; ++p) {
        EXPECT_EQ(d->apicView[p].osProcessor, p);
        // The expected id comes from the simulated machine's own profile, so the test holds no
        // copy of its numbering.
        EXPECT_EQ(d->apicView[p].apicId, rig.profile().cpu(p).apicId);
        EXPECT_EQ(d->apicView[p].core, p / 2);
        EXPECT_EQ(d->apicView[p].thread, p % 2);
    }
    // Only the caller's copy points at the full OS view.
    ASSERT_NE(d->serverProcInfo, nullptr);
    const ProcDetails& os = *d->serverProcInfo;
    EXPECT_EQ(os.activeGroupCount, 1u);
    // Sixteen set bits, one for each processor of the only group.
    EXPECT_EQ(os.groupMask[0], 0xFFFFu);
    EXPECT_EQ(os.groupProcessorCount[0], 16);
    EXPECT_EQ(os.activeProcessorCount, 16u);
    EXPECT_EQ(os.osView[5].apicId, rig.profile().cpu(5).apicId);
    // Processor 5 is the second thread of core 2, as 5 = 2 * 2 + 1.
    EXPECT_EQ(os.osView[5].core, 2u);
    EXPECT_EQ(os.osView[5].indexInPackage, 5u);
    EXPECT_EQ(os.osView[5].stepping, 1u);
    EXPECT_EQ(d->activeGroupCount, 0u);  // the library details carry only part of the OS view

    // Starts at -1, a value no lookup writes here, so a call that left it alone would show.
    std::int32_t out = -1;
    EXPECT_EQ(GetOSThreadforPhysicalCore(0, 3, &out), HALDEN_SUCCESS);
    EXPECT_EQ(out, 6);
    EXPECT_EQ(GetOSThreadforLogicalCore(0, 3, &out), HALDEN_SUCCESS);
    EXPECT_EQ(out, 3);

    // Starts at a value that is neither answer, so the 0 below must have been written by the call.
    std::uint32_t hybrid = 7;
    EXPECT_EQ(IsHybridTopology(&hybrid), HALDEN_SUCCESS);
    EXPECT_EQ(hybrid, 0u);
    // A non-null pointer that is never followed. It shows that the call itself sets the list to
    // null, and the 9 below does the same for the count.
    CoreTypeInfo** types = reinterpret_cast<CoreTypeInfo**>(&hybrid);
    std::uint32_t count = 9;
    EXPECT_EQ(GetHeteroCoreTypes(&types, &count), HALDEN_SUCCESS);
    EXPECT_EQ(types, nullptr);
    EXPECT_EQ(count, 0u);
}

// One lookup with its expected result; `physical` picks the function and `what` is printed when
// the case fails.
struct LookupCase {
    const char* what;
    bool physical;
    std::uint32_t socket;
    std::uint32_t n;
    HaldenStatus status;
    std::int32_t out;
};

TEST(TopologyDefault, LookupsRefuseWhatIsNotThere) {
    Rig rig("pellor-s");
    ASSERT_EQ(LibTopologyInit(), HALDEN_SUCCESS);
    // The cases sit on both sides of each limit. Core 7 is entry 14, the last first thread, while
    // core 8 would be entry 16 of 16. A package that does not exist is never found in the scan.
    // Refused lookups expect 0, since the functions clear the result before they look.
    const LookupCase cases[] = {
        {"first core", true, 0, 0, HALDEN_SUCCESS, 0},
        {"last core", true, 0, 7, HALDEN_SUCCESS, 14},
        {"core beyond the package", true, 0, 8, HALDEN_FAILURE, 0},
        {"package nobody has", true, 3, 0, HALDEN_FAILURE, 0},
        {"last logical", false, 0, 15, HALDEN_SUCCESS, 15},
        {"logical beyond the package", false, 0, 16, HALDEN_FAILURE, 0},
        {"logical of a package nobody has", false, 1, 0, HALDEN_FAILURE, 0},
    };
    for (const LookupCase& c : cases) {
        // Set again for each case, so an expected 0 cannot be a leftover from the case before.
        std::int32_t out = -1;
        const HaldenStatus status = c.physical ? GetOSThreadforPhysicalCore(c.socket, c.n, &out)
                                               : GetOSThreadforLogicalCore(c.socket, c.n, &out);
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(out, c.out) << c.what;
    }
    // The null check comes before all others, so this status is returned although the library is
    // initialised and the core exists.
    EXPECT_EQ(GetOSThreadforPhysicalCore(0, 0, nullptr), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(GetOSThreadforLogicalCore(0, 0, nullptr), HALDEN_NULL_OR_EMPTY);
}

// Follows the use count through a whole life: calls before any initialisation, two users, release
// by the last one, and a fresh start.
TEST(TopologyLifecycle, CountsUsersAndReleasesWithTheLast) {
    Rig rig("pellor-s");
    LibVersion version{};
    ASSERT_EQ(GetTopologyLibVersion(&version), HALDEN_SUCCESS);
    EXPECT_STREQ(version.revision, "");  // zeros until the first initialisation
    EXPECT_EQ(GetTopologyLibVersion(nullptr), HALDEN_NULL_OR_EMPTY);

    EXPECT_EQ(LibTopologygetProcDetails(nullptr), HALDEN_NULL_OR_EMPTY);
    auto untouched = std::make_unique<ProcDetails>();
    // A marker value: the failing call below must leave the caller's record as it was.
    untouched->LogicalCoreCount = 4242;
    EXPECT_EQ(LibTopologygetProcDetails(untouched.get()), HALDEN_FAILURE);
    EXPECT_EQ(untouched->LogicalCoreCount, 4242);
    std::int32_t out = -1;
    EXPECT_EQ(GetOSThreadforPhysicalCore(0, 0, &out), HALDEN_FAILURE);
    EXPECT_EQ(out, 0);
    // Reset so that the second lookup has to clear the result by itself.
    out = -1;
    EXPECT_EQ(GetOSThreadforLogicalCore(0, 0, &out), HALDEN_FAILURE);
    EXPECT_EQ(out, 0);

    ASSERT_EQ(LibTopologyInit(), HALDEN_SUCCESS);
    // The second call only adds a user, so the hardware access library is still initialised once.
    ASSERT_EQ(LibTopologyInit(), HALDEN_SUCCESS);
    EXPECT_EQ(rig.access.initialized, 1);
    ASSERT_EQ(GetTopologyLibVersion(&version), HALDEN_SUCCESS);
    EXPECT_STREQ(version.major, "04");
    EXPECT_STREQ(version.revision, "1017");

    EXPECT_EQ(LibTopologyTerminate(), HALDEN_FAILURE);  // users still present
    EXPECT_EQ(rig.access.terminated, 0);
    // The count went from two to one although the call returned a failure, and the data stays
    // available to the user that is left.
    EXPECT_EQ(details()->LogicalCoreCount, 16);
    EXPECT_EQ(LibTopologyTerminate(), HALDEN_SUCCESS);
    EXPECT_EQ(rig.access.terminated, 1);
    EXPECT_EQ(LibTopologyTerminate(), HALDEN_FAILURE);  // no instance
    EXPECT_EQ(LibTopologygetProcDetails(untouched.get()), HALDEN_FAILURE);

    // A later first initialisation enumerates again.
    ASSERT_EQ(LibTopologyInit(), HALDEN_SUCCESS);
    EXPECT_EQ(rig.access.initialized, 2);
    EXPECT_EQ(details()->PhysicalCoreCount, 8);
    EXPECT_EQ(LibTopologyTerminate(), HALDEN_SUCCESS);
}

// ---- Hybrid: 6 big cores x 2 threads + 8 small cores ------------------------------------------

TEST(TopologyHybrid, CountsCoresAndNamesCoreTypes) {
    // Six cores of two threads and eight of one give 6 * 2 + 8 = 20 logical processors on 14
    // cores.
    Rig rig("orvane-s");
    ASSERT_EQ(LibTopologyInit(), HALDEN_SUCCESS);
    const auto d = details();
    EXPECT_EQ(d->LogicalCoreCount, 20);
    EXPECT_EQ(d->PhysicalCoreCount, 14);
    EXPECT_EQ(d->PhysicalProcessorCount, 1);
    EXPECT_EQ(d->threadsPerCore, 1);  // 20 / 14 rounded down
    EXPECT_EQ(d->coresPerPackage[0], 14);
    // The big cores start on even numbers up to 10; from 12 on each processor is a core of its own
    // and so counts as a first thread. Only the big cores appear in the second list.
    EXPECT_EQ(listOf(d->primaryThreads),
              (std::vector<std::uint16_t>{0, 2, 4, 6, 8, 10, 12, 13, 14, 15, 16, 17, 18, 19, 255}));
    EXPECT_EQ(listOf(d->secondaryThreads), (std::vector<std::uint16_t>{1, 3, 5, 7, 9, 11, 255}));

    std::uint32_t hybrid = 0;
    ASSERT_EQ(IsHybridTopology(&hybrid), HALDEN_SUCCESS);
    EXPECT_EQ(hybrid, 1u);
    CoreTypeInfo** types = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(GetHeteroCoreTypes(&types, &count), HALDEN_SUCCESS);
    ASSERT_EQ(count, 20u);
    ASSERT_NE(types, nullptr);
    for (std::uint32_t n = 0; n < count; ++n) {
        EXPECT_EQ(types[n]->number, n);
        // Processors 0 to 11 are the threads of the six big cores, the rest are small cores. The
        // list has one entry for each logical processor, not one for each core.
        EXPECT_STREQ(types[n]->name, n < 12 ? "Core" : "Pebblet") << n;
        const auto& type = rig.profile().coreTypes()[rig.profile().cpu(n).coreType];
        // The native model id is a 24-bit field, so the profile's value is cut to that width
        // before the comparison.
        EXPECT_EQ(types[n]->nativeModelId, type.nativeModelId & 0xFFFFFFu);
    }
    // The list belongs to the caller and is released with this one call; its entries are not freed
    // one by one.
    os_free(types);

    // The n-th core's first thread, with cores of one and of two threads in one package.
    const std::pair<std::uint32_t, std::int32_t> cores[] = {{0, 0}, {5, 10}, {6, 12}, {13, 19}};
    for (const auto& [core, os] : cores) {
        std::int32_t out = -1;
        EXPECT_EQ(GetOSThreadforPhysicalCore(0, core, &out), HALDEN_SUCCESS) << core;
        EXPECT_EQ(out, os) << core;
    }
    std::int32_t out = -1;
    // The package has 14 first threads, numbered 0 to 13, so the scan ends without a match.
    EXPECT_EQ(GetOSThreadforPhysicalCore(0, 14, &out), HALDEN_FAILURE);
}

TEST(TopologyHybrid, UnknownCoreTypeIsNone) {
    // Keeps the shape of the hybrid machine but gives the single-thread cores a core type other
    // than the two named in the test above. The enumeration must still succeed, with only the name
    // falling back.
    Rig rig(
        "orvane-s",
        {{"topology",
          {{"cores",
            json::array({{{"type", "big"}, {"threads", 2}, {"count", 6}, {"cpuid_core_type", "0x40"}},
                         {{"type", "odd"}, {"threads", 1}, {"count", 8}, {"cpuid_core_type", "0x50"}}})}}}});
    ASSERT_EQ(LibTopologyInit(), HALDEN_SUCCESS);
    CoreTypeInfo** types = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(GetHeteroCoreTypes(&types, &count), HALDEN_SUCCESS);
    ASSERT_EQ(count, 20u);
    EXPECT_STREQ(types[0]->name, "Core");
    EXPECT_STREQ(types[19]->name, "None");
    os_free(types);
}

// ---- Two processor groups of 40 ----------------------------------------------------------------

TEST(TopologyGroups, EightyProcessorsInTwoGroups) {
    Rig rig("wendro-80");
    const win::GROUP_AFFINITY before = threadAffinity();
    ASSERT_EQ(LibTopologyInit(), HALDEN_SUCCESS);
    // The walk visits the second group as well, so the group has to be restored along with the
    // mask.
    EXPECT_EQ(threadAffinity().Group, before.Group);
    EXPECT_EQ(threadAffinity().Mask, before.Mask);
    const auto d = details();
    EXPECT_EQ(d->LogicalCoreCount, 80);
    const ProcDetails& os = *d->serverProcInfo;
    EXPECT_EQ(os.activeGroupCount, 2u);
    EXPECT_EQ(os.groupProcessorCount[0] + os.groupProcessorCount[1], 80);
    // Entries 39 and 40 lie on either side of the group boundary.
    EXPECT_EQ(os.osView[40].group, 1u);
    EXPECT_EQ(os.osView[39].group, 0u);
    // The APIC ids follow global index order: OS processor 40 is group 1 bit 0.
    const auto cpu40 = rig.profile().cpuAt(1, 0);
    ASSERT_TRUE(cpu40.has_value());
    EXPECT_EQ(*cpu40, 40u);
    for (std::uint32_t p = 0; p < 80; ++p) {
        EXPECT_EQ(d->apicView[p].apicId, rig.profile().cpu(p).apicId) << p;
        // The two views are filled in different ways, apicView by parsing on each processor and
        // osView from the table read during the record walk, so both are compared with the
        // profile.
        EXPECT_EQ(os.osView[p].apicId, rig.profile().cpu(p).apicId) << p;
    }
    std::uint32_t expectedCores = 0;
    for (const auto& type : rig.profile().coreTypes()) {
        // Core counts in the profile are given per package, hence the product.
        expectedCores += type.count * rig.profile().packages();
    }
    EXPECT_EQ(d->PhysicalCoreCount, expectedCores);
    EXPECT_EQ(d->PhysicalProcessorCount, rig.profile().packages());
}

TEST(TopologyGroups, APackageAcrossTwoGroups) {
    // Groups of 40 and 24: the second package's 32 processors lie in both groups.
    Rig rig("wendro-groups-40-24");
    // Package 1 holds processors 32 to 63: eight at the end of group 0 and all 24 of group 1. Its
    // cores can only be counted right if masks are matched group by group.
    ASSERT_EQ(LibTopologyInit(), HALDEN_SUCCESS);
    const auto d = details();
    EXPECT_EQ(d->LogicalCoreCount, 64);
    EXPECT_EQ(d->PhysicalCoreCount, 32);
    EXPECT_EQ(d->PhysicalProcessorCount, 2);
    EXPECT_EQ(d->coresPerPackage[0], 16);
    EXPECT_EQ(d->coresPerPackage[1], 16);
    const ProcDetails& os = *d->serverProcInfo;
    EXPECT_EQ(os.groupProcessorCount[0], 40);
    EXPECT_EQ(os.groupProcessorCount[1], 24);
    std::int32_t out = -1;
    // The first entry of package 1 is 32, so its core 0 is processor 32 and its logical core 9 is
    // processor 41, already in the second group.
    EXPECT_EQ(GetOSThreadforPhysicalCore(1, 0, &out), HALDEN_SUCCESS);
    EXPECT_EQ(out, 32);
    EXPECT_EQ(GetOSThreadforLogicalCore(1, 9, &out), HALDEN_SUCCESS);
    EXPECT_EQ(out, 41);
}

// ---- APIC id fields from the legacy leaves and from leaf 0xB ---------------------------------

struct ShapeCase {
    // Becomes part of the test's name, so it must be unique and made of letters and digits only.
    const char* what;
    const char* profile;
    // Changes applied on top of the named profile; an empty object leaves it as it is.
    json changes;
    std::uint16_t logical, cores, packages;
    // Expected thread lists including the end mark, so {255} stands for an empty list.
    std::vector<std::uint16_t> primary, secondary;
};

class TopologyShape : public ::testing::TestWithParam<ShapeCase> {};

// One body for all shapes: whichever CPUID leaves the machine offers, the counts and both thread
// lists must come out as the case states.
TEST_P(TopologyShape, Enumerates) {
    const ShapeCase& c = GetParam();
    Rig rig(c.profile, c.changes);
    ASSERT_EQ(LibTopologyInit(), HALDEN_SUCCESS);
    const auto d = details();
    EXPECT_EQ(d->LogicalCoreCount, c.logical);
    EXPECT_EQ(d->PhysicalCoreCount, c.cores);
    EXPECT_EQ(d->PhysicalProcessorCount, c.packages);
    EXPECT_EQ(listOf(d->primaryThreads), c.primary);
    EXPECT_EQ(listOf(d->secondaryThreads), c.secondary);
}

// A profile change that describes the machine's cores as a single type with the given number of
// threads and cores.
json coresOf(unsigned threads, unsigned count) {
    return {
        {"topology",
         {{"cores",
           json::array(
               {{{"type", "big"}, {"threads", threads}, {"count", count}, {"cpuid_core_type", "0x40"}}})}}}};
}

// Merges by key: objects are joined at each level and b wins where both set the same value. a is
// taken by value, so the argument passed in stays unchanged.
json with(json a, const json& b) {
    a.merge_patch(b);
    return a;
}

// The cases differ in which CPUID leaves can separate threads, cores and packages. An ebx of 0 in
// a subleaf of 0xB marks that level as absent, which leaves the SMT level alone. In leaf 1, edx
// 0xAFEBFBFF has bit 28, the HTT flag, cleared. The function at the end turns `what` into the test
// name.
INSTANTIATE_TEST_SUITE_P(
    Cases, TopologyShape,
    ::testing::Values(
        // Highest standard leaf 3, no leaf 0xB: without leaf 4 the identification tells no cores
        // apart, so the OS view's threads per core split the eight logical processors into the
        // machine's four cores of two threads.
        ShapeCase{"Legacy", "pellor-s-legacy", json::object(), 8, 4, 1, {0, 2, 4, 6, 255}, {1, 3, 5, 7, 255}},
        // Leaf 4 present, leaf 0xB absent: leaves 1 and 4 give the fields.
        ShapeCase{"LegacyWithLeafFour",
                  "pellor-s-legacy",
                  {{"cpuid", {{"0x0", {{"eax", "0x4"}}}}}},
                  8,
                  4,
                  1,
                  {0, 2, 4, 6, 255},
                  {1, 3, 5, 7, 255}},
        // Highest leaf 3 and four logical processors of one core: the OS view agrees, one core of
        // four threads.
        ShapeCase{
            "LegacyOneCoreFourThreads", "pellor-s-legacy", coresOf(4, 1), 4, 1, 1, {0, 255}, {1, 2, 3, 255}},
        // Leaf 0xB with an SMT level only: every package has one core.
        ShapeCase{"LeafBSmtOnly",
                  "pellor-s",
                  with(coresOf(2, 1), {{"cpuid", {{"0xB/1", {{"ebx", "0x0"}}}}}}),
                  2,
                  1,
                  1,
                  {0, 255},
                  {1, 255}},
        // No HTT: the whole APIC id is the package id.
        ShapeCase{"NoHyperThreadingBit",
                  "pellor-s",
                  with(coresOf(1, 1), {{"cpuid", {{"0x1", {{"edx", "0xAFEBFBFF"}}}}}}),
                  1,
                  1,
                  1,
                  {0, 255},
                  {255}},
        ShapeCase{
            "HybridWithoutSmt", "rennic-m", json::object(), 8, 8, 1, {0, 1, 2, 3, 4, 5, 6, 7, 255}, {255}}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.what); });

struct RefusalCase {
    const char* what;
    const char* profile;
    // The change that makes the named machine one the library must refuse.
    json changes;
};

class TopologyRefusal : public ::testing::TestWithParam<RefusalCase> {};

// A refused initialisation must look as if it had never been tried: the thread's binding is back,
// each opened access is closed, and no user is counted.
TEST_P(TopologyRefusal, FailsWithFiveAndLeavesNothingBehind) {
    const RefusalCase& c = GetParam();
    Rig rig(c.profile, c.changes);
    // Taken before the attempt, since a refusal may come after the thread has already been moved.
    const win::GROUP_AFFINITY before = threadAffinity();
    EXPECT_EQ(LibTopologyInit(), HALDEN_FAILURE);
    EXPECT_EQ(threadAffinity().Group, before.Group);
    EXPECT_EQ(threadAffinity().Mask, before.Mask);
    // The hardware access library is balanced and the library is not initialised.
    EXPECT_EQ(rig.access.initialized, rig.access.terminated);
    auto d = std::make_unique<ProcDetails>();
    EXPECT_EQ(LibTopologygetProcDetails(d.get()), HALDEN_FAILURE);
    // Fails because there is no instance; a success here would mean the refused call had left a
    // user behind.
    EXPECT_EQ(LibTopologyTerminate(), HALDEN_FAILURE);
}

// In leaf 0xB, bits 8 to 15 of ecx give the level type, so 0x200 makes the first subleaf a core
// level, and the zero ebx ends the list after it. The last case has 8 packages * 128 cores * 2
// threads = 2048 processors.
INSTANTIATE_TEST_SUITE_P(
    Cases, TopologyRefusal,
    ::testing::Values(
        // Leaf 0xB lists a core level and no SMT level.
        RefusalCase{
            "LeafBWithoutSmtLevel",
            "pellor-s",
            {{"cpuid", {{"0xB/0", {{"eax", "0x4"}, {"ecx", "0x200"}}}, {"0xB/1", {{"ebx", "0x0"}}}}}}},
        // Two or more packages without the HTT bit: the package shift is 0.
        RefusalCase{
            "PackagesWithoutHyperThreadingBit", "pellor-s", {{"cpuid", {{"0x1", {{"edx", "0xAFEBFBFF"}}}}}}},
        // As many active processors as the tables have entries.
        RefusalCase{
            "TwoThousandFortyEightProcessors",
            "pellor-s",
            {{"topology",
              {{"packages", 8},
               {"cores",
                json::array(
                    {{{"type", "big"}, {"threads", 2}, {"count", 128}, {"cpuid_core_type", "0x40"}}})}}}}}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.what); });

// ---- Bit operations and generic masks ----------------------------------------------------------

TEST(TopologyBits, CreateMaskTable) {
    // The width is the number of bits needed to number `count` things from 0: five things use 0 to
    // 4 and need 3 bits, and one thing needs none. The mask has that many low bits set, except at
    // width 31, where all 32 are expected. A count of 0 is expected to give that widest result
    // too.
    const struct {
        std::uint32_t count, width, mask;
    } cases[] = {{1, 0, 0x0},  {2, 1, 0x1},         {3, 2, 0x3},
                 {4, 2, 0x3},  {5, 3, 0x7},         {8, 3, 0x7},
                 {16, 4, 0xF}, {0, 31, 0xFFFFFFFF}, {(1u << 30) + 1, 31, 0xFFFFFFFF}};
    for (const auto& c : cases) {
        // Starts at a value no row expects, so a width that was not written would fail, above all
        // in the row that expects 0.
        std::uint32_t width = 99;
        EXPECT_EQ(createMask(c.count, &width), c.mask) << c.count;
        EXPECT_EQ(width, c.width) << c.count;
    }
    // Both bit positions are inclusive and the field is shifted down: bits 8 to 15 of 0xABCD1234
    // are 0x12.
    EXPECT_EQ(getBitsFromDWORD(0xABCD1234u, 8, 15), 0x12u);
    EXPECT_EQ(getBitsFromDWORD(0xABCD1234u, 28, 31), 0xAu);
    EXPECT_EQ(getBitsFromDWORD(0xABCD1234u, 0, 3), 0x4u);
    // For a value without set bits the scan returns 0 and leaves the index alone, so callers must
    // test the return value before they use it.
    std::uint32_t index = 77;
    EXPECT_EQ(myBitScanReverse(&index, 0), 0u);
    EXPECT_EQ(index, 77u);
    EXPECT_EQ(myBitScanReverse(&index, 0x80000001u), 1u);
    // Bits 31 and 0 are both set, and the highest one is reported.
    EXPECT_EQ(index, 31u);
    EXPECT_EQ(myBitScanReverse(&index, 1), 1u);
    EXPECT_EQ(index, 0u);
}

TEST(TopologyBits, GenericAffinityMask) {
    GenericAffinityMask mask{};
    // Room for processor 80 takes 80 / 8 + 1 = 11 bytes, which makes 87 the last processor
    // accepted and 88 the first refused.
    ASSERT_EQ(AllocateGenericAffinityMask(&mask, 80), HALDEN_SUCCESS);
    EXPECT_EQ(mask.byteCount, 11u);
    EXPECT_EQ(SetGenericAffinityBit(&mask, 40), HALDEN_SUCCESS);
    EXPECT_EQ(TestGenericAffinityBit(&mask, 40), 1u);
    EXPECT_EQ(TestGenericAffinityBit(&mask, 41), 0u);
    EXPECT_EQ(SetGenericAffinityBit(&mask, 88), HALDEN_FAILURE);
    // Outside the mask the answer is 255, so it cannot be mistaken for a clear bit.
    EXPECT_EQ(TestGenericAffinityBit(&mask, 88), 255u);
    EXPECT_EQ(SetGenericAffinityBit(&mask, 87), HALDEN_SUCCESS);
    FreeGenericAffinityMask(&mask);
    EXPECT_EQ(mask.bytes, nullptr);
}

}  // namespace
