// The scheduling-feedback reader over the register fake, on the topology of a simulated machine
// in this process: each processor's CPUID leaf 6, the table address and the table's bytes are the
// fake's, so every case sets exactly what it tests.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "hardware/tests/SimulatedPackage.h"
#include "readers/base/ReaderBase.h"
#include "readers/devices/VNTReader.h"
#include "testing/RegisterFake.h"

namespace {

using vorn::AppSettings;
using vorn::api::VNTReader;
using Answer = std::pair<std::int32_t, std::string>;

// Base address of the fake table. Its low bits are clear, so the constructor can set bit 0 in the
// address register and the tests can still expect exactly this value back from the reader.
constexpr std::uint64_t kTable = 0x7F000000;

// A CPU reader that answers "VNT_ENABLE" with a fixed text.
class CpuReaderStandIn : public vorn::api::ReaderBase {
  public:
    explicit CpuReaderStandIn(std::string answer)
        : ReaderBase("CPU", AppSettings{}, nullptr, nullptr), answer_(std::move(answer)) {}
    // The feature exists only after this has run, so FeedbackMachine::init calls it by hand before
    // it builds the VNT reader.
    std::int32_t Init() override {
        registerFeature("VNT_ENABLE", [this](nlohmann::json, std::string& out) {
            out = answer_;
            return kSuccess;
        });
        return kSuccess;
    }

  private:
    std::string answer_;
};

// A feedback table whose every byte holds the low byte of its own offset.
struct FeedbackMachine {
    // orvane-m: 12 logical processors. Every processor has 4 classes and its own row, its number + 1
    // (row 0 with only bit 0 set would mean no capabilities).
    explicit FeedbackMachine(const char* profile = "orvane-m") : package(profile) {
        const auto n = static_cast<std::uint32_t>(package.topology.getLogicalProcessorCount());
        // Processor 3, for example, gets edx 0x00040001: row 4 in the upper half and bit 0 set.
        // With 4 classes and 2 capabilities a row takes 8 bytes, so its row starts at 8 + 8 * (4 +
        // 1) = 48.
        for (std::uint32_t cpu = 0; cpu < n; ++cpu) setLeaf6(cpu, 0x00880000, 4, 1 | ((cpu + 1) << 16));
        fake.SetMsr(VNTReader::kTableAddressMsr, kTable | 0x1);
        fake.SetMsr(VNTReader::kConfigMsr, 0x1);
        // Since a byte's value is its own offset, the number a capability request returns tells
        // which byte was read. The value wraps at 256, but the highest offset the tests expect is
        // 119, so it stays unambiguous.
        for (std::uint32_t offset = 0; offset < 0x200; ++offset) fake.SetMmio(kTable + offset, offset & 0xFF);
    }
    // Replaces the whole leaf for one processor. The registers are stored in the order eax, ebx,
    // ecx, edx, with the class count from bit 8 of ecx upwards. Call it before init, because the
    // reader's processor list is already filled from the leaf when init returns.
    void setLeaf6(std::uint32_t cpu, std::uint32_t eax, std::uint32_t classes, std::uint32_t edx) {
        fake.cpuid[{cpu, 6}] = {eax, 0, classes << 8, edx};
    }
    std::int32_t init(const char* vntEnable = "Enabled") {
        auto cpu = std::make_shared<CpuReaderStandIn>(vntEnable);
        cpu->Init();
        reader = std::make_unique<VNTReader>("VNT", AppSettings{}, &access, &package.topology,
                                             [cpu] { return cpu; });
        return reader->Init();
    }
    // The text starts as "untouched", so a request that writes nothing can be told from one that
    // writes an empty string.
    Answer read(const nlohmann::json& request) {
        std::string out = "untouched";
        const std::int32_t status = reader->GetValue(request, out);
        return {status, out};
    }
    // Processor and class are passed as text so that a test can also build malformed requests such
    // as "x" or " 3". Any feature other than PERF_CPBLTY gets the energy efficiency prefix.
    static nlohmann::json capability(const char* feature, const std::string& cpu, const std::string& cls) {
        const char* prefix = std::string(feature) == "PERF_CPBLTY" ? "Performance capability-C"
                                                                   : "Energy Efficiency capability-C";
        return {{"feature", feature}, {"groupName", "VNT-CPU" + cpu}, {"name", prefix + cls}};
    }

    // The order of these members matters. The access object is bound to the fake, so it comes
    // after it, and the reader comes last so that it is destroyed before the topology and the
    // access object it was given pointers to.
    vorn::test::SimulatedPackage package;
    vorn::test::RegisterFake fake;
    vorn::PlexaAccess access{fake};
    std::unique_ptr<VNTReader> reader;
};

// Two capabilities are counted only when bit 0 of edx is set and the whole register is above 1.
// The row offset is then 8 + capabilities * classes * (row + 1), with the row taken from the upper
// half of edx: row 3 with 4 classes gives 8 + 2 * 4 * 4 = 40.
TEST(VNTReaderTest, CapabilityCountAndRowOffsetFollowLeaf6) {
    struct Case {
        std::uint32_t classes, edx;
        std::int32_t capabilities, rowOffset;
    };
    const Case cases[] = {
        {4, 0x00000001, 0, 8},   // bit 0 alone: row 0, no capabilities
        {4, 0x00010000, 0, 8},   // bit 0 clear
        {4, 0x00010001, 2, 24},  // bits 0 and 16: row 1 at 16 + 8
        {4, 0x00030001, 2, 40},  // row 3
        {0, 0x00030001, 2, 8},   // no classes
        {2, 0x00000003, 2, 12},  // bit 1 makes the whole register above 1: row 0 of 2 classes
    };
    for (const auto& c : cases) {
        FeedbackMachine m;
        m.setLeaf6(0, 0, c.classes, c.edx);
        ASSERT_EQ(m.init(), 0);
        const auto& p = m.reader->processors().at(0);
        EXPECT_EQ(p.capabilityCount, c.capabilities) << std::hex << c.edx;
        EXPECT_EQ(p.rowOffset, c.rowOffset) << std::hex << c.edx;
        // The register holds kTable with bit 0 set, so this also checks that the flag is stripped
        // from the address.
        EXPECT_EQ(p.tableAddress, kTable);
    }
}

// The answers are JSON objects whose keys are sorted as text, which is why "10" and "11" stand
// before "2".
TEST(VNTReaderTest, CountsAreKeyedByProcessorText) {
    FeedbackMachine m;
    m.setLeaf6(2, 0, 3, 0x00020000);  // no capability flag
    ASSERT_EQ(m.init(), 0);
    EXPECT_EQ(m.read({{"feature", "CLASSES"}}),
              Answer(0, R"({"0":4,"1":4,"10":4,"11":4,"2":3,"3":4,"4":4,"5":4,"6":4,"7":4,"8":4,"9":4})"));
    const auto capabilities = m.read({{"feature", "CAPABILITIES"}});
    // The first 31 characters end right after the key of processor 2, whose value is checked on
    // its own below.
    EXPECT_EQ(capabilities.second.substr(0, 31), R"({"0":2,"1":2,"10":2,"11":2,"2":)");
    EXPECT_NE(capabilities.second.find(R"("2":0)"), std::string::npos);
}

TEST(VNTReaderTest, CapabilityBytesComeFromTheProcessorsRow) {
    FeedbackMachine m;
    m.setLeaf6(5, 0, 4, 0x00000001);  // no capabilities: every class reads the head's bytes 8 and 9
    ASSERT_EQ(m.init(), 0);
    // The expected byte is the row offset plus class * capabilities, plus one for energy
    // efficiency. Processor 11 has row 12, so its row starts at 8 + 8 * 13 = 112 and class 3 lies
    // 6 further on, at 118 and 119. With no capabilities the step between classes is 0.
    struct Case {
        const char* feature;
        std::string cpu, cls;
        std::uint32_t offset;
    };
    const Case cases[] = {
        {"PERF_CPBLTY", "0", "0", 24},
        {"ENER_EFF_CPBLTY", "0", "0", 25},
        {"PERF_CPBLTY", "3", "1", 16 + 32 + 2},
        {"ENER_EFF_CPBLTY", "3", "1", 17 + 32 + 2},
        {"PERF_CPBLTY", "11", "3", 16 + 96 + 6},
        {"ENER_EFF_CPBLTY", "11", "3", 17 + 96 + 6},
        {"PERF_CPBLTY", "5", "2", 8},
        {"ENER_EFF_CPBLTY", "5", "3", 9},
        {"PERF_CPBLTY", " 3", "+1", 16 + 32 + 2},  // blanks and a sign before the numbers
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m.read(FeedbackMachine::capability(c.feature, c.cpu, c.cls)),
                  Answer(0, std::to_string(c.offset)))
            << c.feature << " cpu " << c.cpu << " class " << c.cls;
    }
    // Neither "name" nor "groupName": class 0 of processor 0.
    EXPECT_EQ(m.read({{"feature", "PERF_CPBLTY"}}), Answer(0, "24"));
    // A failed read answers 0.
    m.fake.failingMmio.insert(kTable + 25);
    // The status stays 0 here, unlike a request that is out of range, so the text "0" alone does
    // not tell a failed read from a table byte of zero.
    EXPECT_EQ(m.read(FeedbackMachine::capability("ENER_EFF_CPBLTY", "0", "0")), Answer(0, "0"));
}

TEST(VNTReaderTest, RequestsOutsideTheProcessorsRowReadNothing) {
    FeedbackMachine m;
    m.setLeaf6(7, 0, 0, 0x00070001);  // no classes
    ASSERT_EQ(m.init(), 0);
    // Processor 12 and class 4 are the first numbers past the end. Processor 7 has no classes, so
    // even class 0 is refused there. The last three requests carry a group name that is cut short,
    // one that is not a string, and a class number too large for 32 bits.
    const nlohmann::json bad[] = {
        FeedbackMachine::capability("PERF_CPBLTY", "999", "0"),
        FeedbackMachine::capability("PERF_CPBLTY", "12", "0"),
        FeedbackMachine::capability("PERF_CPBLTY", "-1", "0"),
        FeedbackMachine::capability("PERF_CPBLTY", "x", "0"),
        FeedbackMachine::capability("ENER_EFF_CPBLTY", "0", "99"),
        FeedbackMachine::capability("ENER_EFF_CPBLTY", "0", "4"),
        FeedbackMachine::capability("ENER_EFF_CPBLTY", "0", "-1"),
        FeedbackMachine::capability("ENER_EFF_CPBLTY", "0", "x"),
        FeedbackMachine::capability("PERF_CPBLTY", "7", "0"),
        {{"feature", "PERF_CPBLTY"}, {"groupName", "VNT-CP"}},
        {{"feature", "PERF_CPBLTY"}, {"groupName", 3}},
        {{"feature", "PERF_CPBLTY"}, {"name", "Performance capability-C99999999999"}},
    };
    // The count is taken after Init and compared after the loop, which proves that a bad request
    // is turned down before any table access.
    const auto before = m.fake.Count("mmior");
    for (const auto& request : bad) EXPECT_EQ(m.read(request), Answer(1, "Invalid")) << request.dump();
    EXPECT_EQ(m.fake.Count("mmior"), before);
}

TEST(VNTReaderTest, NoTableAddressReadsNothing) {
    FeedbackMachine m;
    m.fake.failingMsr.insert(VNTReader::kTableAddressMsr);
    // A failed address read does not fail Init; it shows up later, when a capability is requested.
    ASSERT_EQ(m.init(), 0);
    EXPECT_EQ(m.read(FeedbackMachine::capability("PERF_CPBLTY", "0", "0")), Answer(1, "Invalid"));
    EXPECT_EQ(m.fake.Count("mmior"), 0u);
}

TEST(VNTReaderTest, ChecksFollowLeaf6AndTheConfigRegister) {
    struct Case {
        std::uint32_t eax;
        bool configFails;
        std::uint64_t config;
        const char *hfi, *msr, *enabled;
    };
    // HFICheck needs both bit 19 and bit 23 of eax, and VNTMSRCHECK needs either of the two low
    // bits of the config register. VNTENABLECHECK is "Yes" only if both are, so a config read that
    // fails gives "Invalid" for the register and "No" for the whole.
    const Case cases[] = {
        {0x00880000, false, 0x1, "Yes", "Yes", "Yes"}, {0x00880000, false, 0x2, "Yes", "Yes", "Yes"},
        {0x00880000, false, 0x4, "Yes", "No", "No"},   {0x00880000, true, 0x1, "Yes", "Invalid", "No"},
        {0x00080000, false, 0x3, "No", "Yes", "No"},   {0x00800000, false, 0x3, "No", "Yes", "No"},
    };
    for (const auto& c : cases) {
        FeedbackMachine m;
        // Only processor 0 changes. The others keep both bits, so a "No" shows that its leaf alone
        // decides.
        m.setLeaf6(0, c.eax, 4, 1);
        m.fake.SetMsr(VNTReader::kConfigMsr, c.config);
        if (c.configFails) m.fake.failingMsr.insert(VNTReader::kConfigMsr);
        ASSERT_EQ(m.init(), 0);
        EXPECT_EQ(m.read({{"feature", "HFICheck"}}), Answer(0, c.hfi));
        EXPECT_EQ(m.read({{"feature", "VNTMSRCHECK"}}), Answer(0, c.msr));
        EXPECT_EQ(m.read({{"feature", "VNTENABLECHECK"}}), Answer(0, c.enabled));
    }
}

TEST(VNTReaderTest, InitNeedsTheCpuReaderNotDisabled) {
    // Only the text "Disabled" stops Init; an empty or "Invalid" answer lets it go on. A missing
    // CPU reader, tested below, fails it too.
    const std::pair<const char*, std::int32_t> cases[] = {
        {"Enabled", 0}, {"", 0}, {"Invalid", 0}, {"Disabled", 1}};
    for (const auto& [answer, expected] : cases) {
        FeedbackMachine m;
        EXPECT_EQ(m.init(answer), expected) << answer;
    }
    FeedbackMachine m;
    VNTReader orphan("VNT", AppSettings{}, &m.access, &m.package.topology, [] { return nullptr; });
    EXPECT_EQ(orphan.Init(), 1);
}

TEST(VNTReaderTest, SupportedFeaturesLeaveTheTextAsItWas) {
    FeedbackMachine m;
    ASSERT_EQ(m.init(), 0);
    std::string text = "kept";
    m.reader->GetSupportedFeatures(text);
    EXPECT_EQ(text, "kept");
}

}  // namespace
