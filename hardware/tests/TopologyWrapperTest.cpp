// The topology wrapper over a topology library of the test's own.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "hardware/Topology.h"

namespace vorn {
namespace {

// One package; `cores` cores with first threads 0, 2, 4... and second threads 1, 3, 5... when
// two threads run per core, none otherwise.
class FakeTopologyLibrary : public TopologyLibrary {
  public:
    // With cores = 4 and smt set, the first threads are {0, 2, 4, 6}, the second {1, 3, 5, 7} and
    // the logical count is 8. Without smt the first threads are {0, 1, 2, 3} and each second entry
    // is kNoSecondThread.
    FakeTopologyLibrary(int cores, bool smt) {
        details.packageCount = 1;
        details.physicalCoreCount = static_cast<std::uint16_t>(cores);
        details.logicalProcessorCount = static_cast<std::uint16_t>(smt ? 2 * cores : cores);
        details.threadsPerCore = smt ? 2 : 1;
        details.coreCountOfPackage = {cores};
        details.logicalCountOfPackage = {details.logicalProcessorCount};
        for (int c = 0; c < cores; ++c) {
            details.firstThreadOfCore.push_back(static_cast<std::uint16_t>(smt ? 2 * c : c));
            details.secondThreadOfCore.push_back(smt ? static_cast<std::uint16_t>(2 * c + 1)
                                                     : kNoSecondThread);
        }
    }

    // Counts the call even when initStatus reports a failure, so `uses` balances only for a
    // library whose start succeeds.
    std::uint32_t LibTopologyInit() override {
        ++uses;
        return initStatus;
    }
    std::uint32_t LibTopologyTerminate() override {
        --uses;
        return 1;
    }
    // On a failing status `out` stays untouched, so the caller has nothing but the status to go
    // by.
    std::uint32_t LibTopologygetProcDetails(TopologyDetails* out) override {
        if (detailsStatus == 1) *out = details;
        return detailsStatus;
    }
    std::uint32_t IsHybridTopology(std::uint8_t* hybrid) override {
        *hybrid = hybridAnswer;
        return hybridStatus;
    }
    // Logical index and processor number are the same here. An index past the end still writes *p
    // and only the status 2 tells that the number is no good.
    std::uint32_t GetOSThreadforLogicalCore(std::int32_t, std::int32_t index, std::uint32_t* p) override {
        *p = static_cast<std::uint32_t>(index);
        return index < details.logicalProcessorCount ? 1 : 2;
    }
    // The range check comes before the table is read; with 4 cores, core 3 gives processor 6 and
    // core 4 gives status 2.
    std::uint32_t GetOSThreadforPhysicalCore(std::int32_t, std::int32_t core, std::uint32_t* p) override {
        if (core >= details.physicalCoreCount) return 2;
        *p = details.firstThreadOfCore[static_cast<std::size_t>(core)];
        return 1;
    }
    std::uint32_t GetHeteroCoreTypes(std::vector<std::string>* types) override {
        *types = coreTypes;
        return heteroStatus;
    }

    // Open to the tests, which must change it before they construct a Topology, because the
    // wrapper copies it then.
    TopologyDetails details;
    // Starts less terminations; 0 once the library has been given back.
    int uses = 0;
    // For this and the other statuses 1 is success; the tests use 5 as a failure.
    std::uint32_t initStatus = 1;
    std::uint32_t detailsStatus = 1;
    std::uint32_t hybridStatus = 1;
    std::uint8_t hybridAnswer = 0;
    std::uint32_t heteroStatus = 1;
    // One entry for each logical processor, not for each core: two cores with SMT need four
    // entries.
    std::vector<std::string> coreTypes;
};

TEST(TopologyWrapperTest, CountsComeFromTheCopiedDetails) {
    FakeTopologyLibrary library(4, true);
    Topology topology(library);
    EXPECT_EQ(topology.getPackageCount(), 1);
    EXPECT_EQ(topology.getCoreCount(-1), 4);
    EXPECT_EQ(topology.getCoreCount(0), 4);
    // Package 3 does not exist, which is answered with -1 and not with 0 cores.
    EXPECT_EQ(topology.getCoreCount(3), -1);
    // Package -1 stands for the whole machine, and the core argument 7 then plays no part: all 8
    // threads are counted.
    EXPECT_EQ(topology.getThreadCount(-1, 7), 8);
    EXPECT_EQ(topology.getThreadCount(0, 1), 2);
    EXPECT_EQ(topology.getThreadCount(0, -1), 8);
    EXPECT_EQ(topology.getLogicalProcessorCount(), 8);
    EXPECT_EQ(topology.getOsThreadForLogicalCore(0, 5), 5);
    EXPECT_EQ(topology.getOsThreadForLogicalCore(0, 8), -1);
    EXPECT_EQ(topology.getOsThreadForPhysicalCore(0, 3), 6);
    EXPECT_EQ(topology.getOsThreadForPhysicalCore(0, 4), -1);
    EXPECT_EQ(topology.getHybridFlag(), 0);
    // Later changes in the library are not seen.
    library.details.packageCount = 9;
    EXPECT_EQ(topology.getPackageCount(), 1);
}

// Each row builds a fresh two-core library and wrapper, so no answer carries over from one row to
// the next.
TEST(TopologyWrapperTest, CoreThreadListsFollowSmtAndCoreTypes) {
    struct Case {
        const char* name;
        bool smt;
        std::uint32_t hybridStatus;
        std::uint8_t hybrid;
        std::vector<std::string> coreTypes;
        std::vector<std::vector<std::int32_t>> threads;  // per core
        // A core counts here only when it lists two threads, and smtThreads is then twice this
        // number.
        std::int32_t smtCores;
        std::int32_t smtThreads;
        // On a machine that is not hybrid a core is big when it runs two threads; on a hybrid one
        // its type decides.
        std::vector<bool> big;  // per core
        std::int32_t bigCores;
    };
    // In the hybrid SMT row processors 0 and 1 are "Core" and 2 and 3 are "Pebblet", so core 0
    // lists {0, 1} and core 1 only {2}, though the details name 3 as its second thread. In the
    // last two rows the kind of core cannot be told, and no threads are listed at all.
    const Case cases[] = {
        {"no SMT", false, 1, 0, {}, {{0}, {1}}, 0, 0, {false, false}, 0},
        {"SMT", true, 1, 0, {}, {{0, 1}, {2, 3}}, 2, 4, {true, true}, 2},
        {"hybrid: a small core runs one thread",
         true,
         1,
         1,
         {"Core", "Core", "Pebblet", "Pebblet"},
         {{0, 1}, {2}},
         1,
         2,
         {true, false},
         1},
        // A big core runs the one thread it has, and is big by its type.
        {"hybrid without SMT", false, 1, 1, {"Core", "Pebblet"}, {{0}, {1}}, 0, 0, {true, false}, 1},
        {"hybrid question unanswered", true, 5, 0, {}, {{}, {}}, 0, 0, {false, false}, 0},
        {"hybrid without core types", true, 1, 1, {}, {{}, {}}, 0, 0, {false, false}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTopologyLibrary library(2, c.smt);
        library.hybridStatus = c.hybridStatus;
        library.hybridAnswer = c.hybrid;
        library.coreTypes = c.coreTypes;
        Topology topology(library);
        // Comes from the details alone, so it stays true even in the rows where the hybrid
        // question fails and the thread lists are empty.
        EXPECT_EQ(topology.hasSmt(), c.smt);
        for (std::size_t core = 0; core < c.threads.size(); ++core) {
            EXPECT_EQ(topology.getCoreThreads(static_cast<std::int32_t>(core)), c.threads[core])
                << "core " << core;
            EXPECT_EQ(topology.isBigCore(static_cast<std::int32_t>(core)), c.big[core]) << "core " << core;
        }
        EXPECT_TRUE(topology.getCoreThreads(2).empty()) << "a core beyond the details";
        EXPECT_FALSE(topology.isBigCore(2)) << "a core beyond the details";
        EXPECT_EQ(topology.getSmtCoreCount(), c.smtCores);
        EXPECT_EQ(topology.getSmtThreadCount(), c.smtThreads);
        EXPECT_EQ(topology.getBigCoreCount(), c.bigCores);
    }
}

// A second-thread entry that names no processor of the machine adds nothing to its core.
TEST(TopologyWrapperTest, ASecondThreadBeyondTheMachineIsNotListed) {
    FakeTopologyLibrary library(2, true);
    // The first value out of range, set before the wrapper takes its copy.
    library.details.secondThreadOfCore[1] = 4;  // the machine has processors 0 to 3
    Topology topology(library);
    EXPECT_EQ(topology.getCoreThreads(0), (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(topology.getCoreThreads(1), (std::vector<std::int32_t>{2}));
    // Core 1 is left with one thread, so only core 0 still counts.
    EXPECT_EQ(topology.getSmtCoreCount(), 1);
}

// The second half works on the library bound for the whole process, so its steps depend on each
// other: none bound, one that fails, one that works, then release.
TEST(TopologyWrapperTest, ConstructionFailuresGiveNoObject) {
    FakeTopologyLibrary initFails(2, true);
    initFails.initStatus = 5;
    // Braces are needed: with parentheses the statement would declare a variable named initFails
    // instead of constructing from it.
    EXPECT_THROW(Topology{initFails}, std::runtime_error);
    FakeTopologyLibrary detailsFail(2, true);
    detailsFail.detailsStatus = 5;
    EXPECT_THROW(Topology{detailsFail}, std::runtime_error);

    TopologyLibrary* const sdkLibrary = boundTopologyLibrary();
    bindTopologyLibrary(nullptr);
    EXPECT_EQ(Topology::getInstance(), nullptr) << "no library bound";
    bindTopologyLibrary(&initFails);
    EXPECT_EQ(Topology::getInstance(), nullptr);
    FakeTopologyLibrary good(2, false);
    bindTopologyLibrary(&good);
    Topology* topology = Topology::getInstance();
    ASSERT_NE(topology, nullptr) << "a later call tries again";
    EXPECT_EQ(Topology::getInstance(), topology);
    EXPECT_EQ(topology->getCoreCount(-1), 2);
    // Two calls of getInstance started the library once.
    EXPECT_EQ(good.uses, 1);
    EXPECT_EQ(Topology::releaseLibrary(), 1u);
    EXPECT_EQ(good.uses, 0) << "the end of the run gives the library back";
    // With nothing left to release the answer is 2, where the first release passed on the
    // library's 1.
    EXPECT_EQ(Topology::releaseLibrary(), 2u);
    EXPECT_EQ(topology->getCoreCount(-1), 2) << "the copied details stay";
    bindTopologyLibrary(sdkLibrary);  // the next test of this process has the SDK's library again
}

}  // namespace
}  // namespace vorn
