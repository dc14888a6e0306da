/*
 * Checks the power layer (GUID text, power schemes, processor clocks, line status and a management
 * query) against a machine profile that each test pins for itself. The fixture parses the scheme
 * and setting GUIDs before each test and can install a profile with another power source. The
 * scheme test writes separate AC and DC limits, then changes the source and reads the processor
 * clocks to see which limit applies. Its steps build on one another, so their order matters.
 */
#include <cstdlib>
#include <vector>

#include "WinTestSupport.h"
#include "platform/machine/MachineProfile.h"
#include "platform/win/Power.h"

using namespace vorn::win;
using vorn::platform::MachineProfile;

namespace {

class PowerTest : public vorn::win::testing::StateFolderTest {
  protected:
    // The base set-up runs first. A GUID that fails to parse is a fatal failure here, so the test
    // body doesn't run with zeroed members.
    void SetUp() override {
        StateFolderTest::SetUp();
        ASSERT_TRUE(guidFromText("{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C}", high_));
        ASSERT_TRUE(guidFromText("{54533251-82BE-4824-96C1-47B60B740D00}", subgroup_));
        ASSERT_TRUE(guidFromText("{893DEE8E-2BEF-41E0-89C6-B55D0929964C}", min_));
        ASSERT_TRUE(guidFromText("{BC5038F7-23E0-4960-96DA-33ABAF5935EC}", max_));
    }
    // Starts from a freshly loaded profile on each call and replaces one key, so an earlier
    // override doesn't carry over.
    void useSource(const char* source) {
        auto doc = MachineProfile::load("pellor-s").raw();
        doc["power_source"] = source;
        MachineProfile::useForThisProcess(MachineProfile::fromJson(doc));
    }
    GUID high_{}, subgroup_{}, min_{}, max_{};
};

}  // namespace

TEST_F(PowerTest, GuidTextRoundTrips) {
    EXPECT_EQ(guidToText(high_), "{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C}");
    GUID g{};
    // Lower case without braces is accepted too and gives the same GUID.
    EXPECT_TRUE(guidFromText("8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c", g));
    EXPECT_EQ(g, high_);
    // In order: empty text, a last group two digits short, a plus sign where a hyphen belongs, and
    // a digit that isn't hexadecimal.
    for (const char* bad :
         {"", "{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635}", "{8C5E7FDA+E8BF-4A96-9A85-A6E23A8C635C}",
          "{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635G}"}) {
        EXPECT_FALSE(guidFromText(bad, g)) << bad;
    }
}

TEST_F(PowerTest, SchemesAreSwitchedAndTheirValuesKept) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing power schemes needs root";
    }
    useSource("ac");
    GUID* active = nullptr;
    ASSERT_EQ(PowerGetActiveScheme(nullptr, &active), ERROR_SUCCESS);
    EXPECT_NE(*active, high_);
    // The call allocates the GUID it returns, so each result is freed before the pointer is
    // reused.
    LocalFree(active);
    ASSERT_EQ(PowerSetActiveScheme(nullptr, &high_), ERROR_SUCCESS);
    ASSERT_EQ(PowerGetActiveScheme(nullptr, &active), ERROR_SUCCESS);
    EXPECT_EQ(*active, high_);
    LocalFree(active);

    // The two values differ so that a mix-up of AC and DC would show in the clocks below.
    ASSERT_EQ(PowerWriteACValueIndex(nullptr, &high_, &subgroup_, &max_, 60), ERROR_SUCCESS);
    ASSERT_EQ(PowerWriteDCValueIndex(nullptr, &high_, &subgroup_, &max_, 40), ERROR_SUCCESS);
    DWORD ac = 0, dc = 0;
    ASSERT_EQ(PowerReadACValueIndex(nullptr, &high_, &subgroup_, &max_, &ac), ERROR_SUCCESS);
    ASSERT_EQ(PowerReadDCValueIndex(nullptr, &high_, &subgroup_, &max_, &dc), ERROR_SUCCESS);
    EXPECT_EQ(ac, 60u);
    EXPECT_EQ(dc, 40u);
    // The limit is a percentage, so 101 is refused and the 60 written above stays in force.
    EXPECT_EQ(PowerWriteACValueIndex(nullptr, &high_, &subgroup_, &max_, 101), ERROR_INVALID_PARAMETER);
    GUID unknown{};
    EXPECT_EQ(PowerSetActiveScheme(nullptr, &unknown), ERROR_FILE_NOT_FOUND);

    // The processors follow the pinned maximum state of the current power source.
    std::vector<PROCESSOR_POWER_INFORMATION> info(16);
    ASSERT_EQ(CallNtPowerInformation(ProcessorInformation, nullptr, 0, info.data(),
                                     static_cast<ULONG>(info.size() * sizeof info[0])),
              STATUS_SUCCESS);
    EXPECT_EQ(info[0].MaxMhz, 3000u);
    // 60 percent of 3000 MHz is 1800.
    EXPECT_EQ(info[0].CurrentMhz, 1800u);
    useSource("battery");
    ASSERT_EQ(CallNtPowerInformation(ProcessorInformation, nullptr, 0, info.data(),
                                     static_cast<ULONG>(info.size() * sizeof info[0])),
              STATUS_SUCCESS);
    // On battery the DC limit applies: 40 percent of 3000 is 1200. Index 15 is the last of 16
    // entries, which is why room for 15 is refused next.
    EXPECT_EQ(info[15].CurrentMhz, 1200u);
    EXPECT_EQ(CallNtPowerInformation(ProcessorInformation, nullptr, 0, info.data(), 15 * sizeof info[0]),
              STATUS_BUFFER_TOO_SMALL);
}

TEST_F(PowerTest, LineStatusComesFromTheProfile) {
    struct Case {
        const char* source;
        BYTE line;
    };
    for (const auto& c : {Case{"ac", 1}, Case{"battery", 0}, Case{"unknown", 255}}) {
        useSource(c.source);
        SYSTEM_POWER_STATUS s{};
        ASSERT_TRUE(GetSystemPowerStatus(&s));
        EXPECT_EQ(s.ACLineStatus, c.line) << c.source;
    }
}

TEST_F(PowerTest, PerformanceStatesReportListsTheProfileStates) {
    MachineProfile::useForThisProcess(MachineProfile::load("pellor-s"));
    std::string text;
    ASSERT_TRUE(managementQueryText("ROOT\\WMI", "SELECT PerfStates FROM ProcessorStatus", text));
    // Every state is flagged usable, the first one runs at the base frequency.
    auto first = text.find("Flags = 1;");
    // Fatal, because the searches below start from this position.
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find("Frequency = 3000;", first), std::string::npos);
    EXPECT_NE(text.find("PercentFrequency = 100;", first), std::string::npos);
    EXPECT_NE(text.find("Frequency = 800;"), std::string::npos);
    EXPECT_FALSE(managementQueryText("ROOT\\CIMV2", "SELECT * FROM Win32_Processor", text));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}
