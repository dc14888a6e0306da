// The reader and workload factories, with readers and workloads of the test's own.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/ReaderApiFactory.h"
#include "app/WorkloadApiFactory.h"

namespace vorn {
namespace {

// A reader whose Init gives whatever result the test chose, so a failing start can be staged
// without any hardware.
class TestReader : public api::IReaderApi {
  public:
    TestReader(std::string name, std::int32_t initResult) : initResult_(initResult) {
        // The name is a member of the base class, so it is assigned in the body; a derived
        // constructor cannot name it in its initialiser list.
        name_ = std::move(name);
    }
    std::int32_t Init() override { return initResult_; }
    std::int32_t GetValue(nlohmann::json, std::string&) override { return 1; }
    std::int32_t GetFeatureValues(std::map<std::int32_t, std::string>&) override { return 0; }
    void SetUIDstoFeatures(nlohmann::json) override {}
    void GetSupportedFeatures(std::string&) override {}
    void UpdateComponentFeatureSet(std::int32_t, bool) override {}

  private:
    std::int32_t initResult_;
};

class TestWorkload : public api::IWorkloadApi {
  public:
    std::int32_t Init() override { return 0; }
    std::int32_t Run(nlohmann::json&) override { return 0; }
    std::int32_t Stop(nlohmann::json&) override { return 0; }
    nlohmann::json GetStatus() override { return nullptr; }
};

// A reader table of the test's own, counting constructions: "Memory" makes "MEM", "iVPU" makes
// "IVPU", "DG" waits for the loader, "NVMe" has no constructor, "PCH" fails its start.
class FactoriesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The check reads the flag each time it is called, so a test can make the loader appear
        // halfway through.
        ReaderApiFactory::setLoaderCheck([this] { return loaderPresent; });
    }
    // The check is set through the class and not through one factory, and it captures this
    // fixture. Left in place, it would point to a destroyed object once the next test starts.
    void TearDown() override { ReaderApiFactory::setLoaderCheck(nullptr); }

    // Builds a table row whose constructor counts its calls under the reader name. Only "PCH" gets
    // the non-zero Init result, 5.
    ReaderRow row(std::string_view readerName, std::string_view requestName, bool loader = false) {
        return {readerName, requestName, loader,
                [this](const std::string& name, const AppSettings&, PlexaAccess*, PlatformContext*) {
                    ++constructions[name];
                    return std::make_shared<TestReader>(name, name == "PCH" ? 5 : 0);
                }};
    }

    std::map<std::string, int> constructions;
    bool loaderPresent = true;
    // Must stay above the factory, which is initialised from it; members are initialised in the
    // order of their declaration.
    const std::vector<ReaderRow> table = {
        row("CPU", "CPU"),    row("Topology", "Topology"), row("PCH", "PCH"),
        row("KORU", "KORU"),  row("DG", "DG", true),       {"NVMe", "NVMe", false, {}},
        row("MEM", "Memory"), row("Battery", "Battery"),   row("IVPU", "iVPU"),
    };
    ReaderApiFactory readers{table, nullptr, nullptr, AppSettings{}};
};

TEST_F(FactoriesTest, ReadersAreCreatedOnceUnderTheirOwnNames) {
    struct Case {
        const char* asked;
        std::int32_t status;
        const char* readerName;  // nullptr: no reader
    };
    // A request matches by exact case. "Memory" and "MEM" both reach one reader, but "iVPU" works
    // while its reader name "IVPU" does not. An unmatched name, the empty one included, gives
    // 2005.
    const Case cases[] = {
        {"CPU", 0, "CPU"},         {"Memory", 0, "MEM"}, {"MEM", 0, "MEM"},      {"iVPU", 0, "IVPU"},
        {"IVPU", 2005, nullptr},   {"KORU", 0, "KORU"},  {"cpu", 2005, nullptr}, {"Topology", 0, "Topology"},
        {"Battery", 0, "Battery"}, {"", 2005, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        // Starts with a reader already in the output, so the test shows that a refused request
        // clears it instead of leaving the caller with an old one.
        std::shared_ptr<api::IReaderApi> reader = std::make_shared<TestReader>("stale", 0);
        EXPECT_EQ(readers.getReader(c.asked, reader), c.status);
        if (c.readerName == nullptr) {
            EXPECT_EQ(reader, nullptr);
            continue;
        }
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->getName(), c.readerName);
        std::shared_ptr<api::IReaderApi> again;
        EXPECT_EQ(readers.getReader(c.asked, again), 0);
        EXPECT_EQ(again, reader) << "one reader of each kind";
        EXPECT_EQ(constructions[c.readerName], 1);
        // Creating a reader a second time reports 1, although getting it goes on reporting 0.
        EXPECT_EQ(readers.createReader(c.asked), 1) << "already created";
    }
}

TEST_F(FactoriesTest, MemAndMemoryNameOneReader) {
    for (const char* first : {"MEM", "Memory"}) {
        SCOPED_TRACE(first);
        // Each order of the two names needs its own factory, since a factory keeps the reader it
        // made. The counts live in the fixture and are cleared for the same reason.
        ReaderApiFactory fresh{table, nullptr, nullptr, AppSettings{}};
        constructions.clear();
        std::shared_ptr<api::IReaderApi> a, b;
        ASSERT_EQ(fresh.getReader(first, a), 0);
        ASSERT_EQ(fresh.getReader(std::string(first) == "MEM" ? "Memory" : "MEM", b), 0);
        EXPECT_EQ(a, b);
        EXPECT_EQ(constructions["MEM"], 1) << "one construction, one Init";
    }
}

TEST_F(FactoriesTest, AFailedInitialisationIsNeverRetried) {
    std::shared_ptr<api::IReaderApi> reader;
    EXPECT_EQ(readers.getReader("PCH", reader), 5);
    EXPECT_EQ(reader, nullptr);
    // Only the first request reports the result of Init itself. The failure is remembered, so
    // later requests get the general 1 and the constructor does not run again.
    EXPECT_EQ(readers.getReader("PCH", reader), 1);
    EXPECT_EQ(readers.getReader("PCH", reader), 1);
    EXPECT_EQ(constructions["PCH"], 1);
}

TEST_F(FactoriesTest, TheGraphicsReaderWaitsForTheLoader) {
    loaderPresent = false;
    std::shared_ptr<api::IReaderApi> reader;
    EXPECT_EQ(readers.getReader("DG", reader), 1);
    EXPECT_EQ(readers.getReader("DG", reader), 1);
    // The loader is checked before anything is constructed, and its absence is not remembered as a
    // failure. That is what lets the same factory succeed later, unlike after a failed Init.
    EXPECT_EQ(constructions["DG"], 0);
    loaderPresent = true;
    EXPECT_EQ(readers.getReader("DG", reader), 0) << "the first request after the loader appeared creates it";
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->getName(), "DG");
}

TEST_F(FactoriesTest, ARowWithoutAConstructorIsNotAvailable) {
    std::shared_ptr<api::IReaderApi> reader = std::make_shared<TestReader>("stale", 0);
    EXPECT_EQ(readers.getReader("NVMe", reader), 1);
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(readers.getReader("NVMe", reader), 1) << "nothing was cached for it";
    EXPECT_EQ(readers.getReader("dVPU", reader), 2005) << "not in the table";
}

TEST_F(FactoriesTest, WorkloadsAreSharedSingletons) {
    auto shared = std::make_shared<TestWorkload>();
    int calls = 0;
    // One accessor serves several rows and counts its calls, so the test can tell a cached
    // workload from one fetched again.
    const WorkloadInstance instance = [&](const AppSettings&, PlexaAccess*, PlatformContext*) {
        ++calls;
        return shared;
    };
    // "DG" has no accessor: not available.
    const std::vector<WorkloadRow> table = {
        {"CPU", instance}, {"MEM", instance}, {"GFX", instance}, {"DG", {}}};
    WorkloadApiFactory workloads(table, nullptr, nullptr, AppSettings{});
    std::shared_ptr<api::IWorkloadApi> first;
    std::shared_ptr<api::IWorkloadApi> second;
    EXPECT_EQ(workloads.getWorkload("GFX", first), 0);
    EXPECT_EQ(workloads.getWorkload("GFX", second), 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(calls, 1);
    // Creating a workload that exists reports success, where the reader factory reports 1 in the
    // same case.
    EXPECT_EQ(workloads.createWorkload("GFX"), 0);
    EXPECT_EQ(workloads.getWorkload("gfx", first), 2006);
    EXPECT_EQ(first, nullptr);
    // Workloads have no second name: "MEM" is known and "Memory" is not. An unknown name gives
    // 2006, a row without an accessor gives 1.
    EXPECT_EQ(workloads.createWorkload("Memory"), 2006);
    EXPECT_EQ(workloads.getWorkload("DG", first), 1);
    EXPECT_EQ(workloads.getWorkload("MEM", first), 0);
}

}  // namespace
}  // namespace vorn
