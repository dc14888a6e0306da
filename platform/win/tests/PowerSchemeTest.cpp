// The power-scheme store, power status, processor power information and performance-state report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "platform/machine/MachineProfile.h"
#include "platform/win/PowerScheme.h"
#include "platform/win/SystemInfo.h"
#include "platform/win/tests/WinTestSupport.h"

namespace vorn::win {
namespace {

class PowerSchemeStore : public testing::StateFolderTest {
protected:
    // The overrides are set through free functions rather than kept in the fixture object, so they
    // are cleared here to keep one test's power source or frequency out of the next.
    void TearDown() override {
        setAcLineStatusForTesting(std::nullopt);
        setCurrentMhzForTesting(std::nullopt);
        setPerfStatesTextForTesting(std::nullopt);
        StateFolderTest::TearDown();
    }
    static GUID active() {
        // The call hands over an allocated GUID that the caller frees, so the value is copied out
        // first. If there is none, a zero GUID is returned and the caller's comparison fails as
        // well. The check is an EXPECT because ASSERT macros need a function returning void.
        GUID* g = nullptr;
        EXPECT_EQ(PowerGetActiveScheme(nullptr, &g), ERROR_SUCCESS);
        const GUID copy = g != nullptr ? *g : GUID{};
        LocalFree(g);
        return copy;
    }
};

TEST_F(PowerSchemeStore, StartsBalancedAndKeepsWhatIsWritten) {
    // The texts are spelled out to pin the constants themselves as well as the format: upper case,
    // in braces.
    EXPECT_EQ(guidText(active()), "{381B4222-F694-41F0-9685-FF5BB260DF2E}");
    EXPECT_EQ(guidText(GUID_MIN_POWER_SAVINGS), "{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C}");
    ASSERT_EQ(PowerSetActiveScheme(nullptr, &GUID_MIN_POWER_SAVINGS), ERROR_SUCCESS);
    EXPECT_EQ(active(), GUID_MIN_POWER_SAVINGS);

    const GUID* sub = &GUID_PROCESSOR_SETTINGS_SUBGROUP;
    // Mains and battery get different values, so a store that mixed up the two would be noticed
    // when they are read back.
    ASSERT_EQ(PowerWriteACValueIndex(nullptr, &GUID_MIN_POWER_SAVINGS, sub, &GUID_PROCESSOR_THROTTLE_MAXIMUM, 60),
              ERROR_SUCCESS);
    ASSERT_EQ(PowerWriteDCValueIndex(nullptr, &GUID_MIN_POWER_SAVINGS, sub, &GUID_PROCESSOR_THROTTLE_MAXIMUM, 40),
              ERROR_SUCCESS);
    DWORD ac = 0, dc = 0;
    ASSERT_EQ(PowerReadACValueIndex(nullptr, &GUID_MIN_POWER_SAVINGS, sub, &GUID_PROCESSOR_THROTTLE_MAXIMUM, &ac),
              ERROR_SUCCESS);
    ASSERT_EQ(PowerReadDCValueIndex(nullptr, &GUID_MIN_POWER_SAVINGS, sub, &GUID_PROCESSOR_THROTTLE_MAXIMUM, &dc),
              ERROR_SUCCESS);
    EXPECT_EQ(ac, 60u);
    EXPECT_EQ(dc, 40u);
    // Other schemes keep their own values.
    ASSERT_EQ(PowerReadACValueIndex(nullptr, &GUID_TYPICAL_POWER_SAVINGS, sub, &GUID_PROCESSOR_THROTTLE_MAXIMUM, &ac),
              ERROR_SUCCESS);
    // `ac` held 60 from the read before, so 100 shows both that the call wrote it and that the
    // change to the other scheme did not reach this one.
    EXPECT_EQ(ac, 100u);
}

TEST_F(PowerSchemeStore, RefusesBadArgumentsAndSurvivesABrokenStore) {
    const GUID unknown{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    const GUID* sub = &GUID_PROCESSOR_SETTINGS_SUBGROUP;
    // A well-formed but unknown scheme is reported as not found, whereas a null pointer is an
    // invalid parameter.
    EXPECT_EQ(PowerSetActiveScheme(nullptr, &unknown), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(PowerSetActiveScheme(nullptr, nullptr), ERROR_INVALID_PARAMETER);
    // The value is a percentage, and 101 is the first one above the range. The next call has a
    // valid 50 and fails because of its subgroup.
    EXPECT_EQ(PowerWriteACValueIndex(nullptr, &GUID_MIN_POWER_SAVINGS, sub, &GUID_PROCESSOR_THROTTLE_MAXIMUM, 101),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(PowerWriteACValueIndex(nullptr, &GUID_MIN_POWER_SAVINGS, &unknown, &GUID_PROCESSOR_THROTTLE_MAXIMUM, 50),
              ERROR_INVALID_PARAMETER);
    DWORD value = 0;
    EXPECT_EQ(PowerReadACValueIndex(nullptr, &unknown, sub, &GUID_PROCESSOR_THROTTLE_MAXIMUM, &value),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(PowerGetActiveScheme(nullptr, nullptr), ERROR_INVALID_PARAMETER);

    // A store that is not JSON starts again from the defaults.
    std::filesystem::create_directories(state_ / "power");
    // The stream is a temporary, closed at the end of the statement, so the text is in the file
    // before active() reads it.
    std::ofstream(state_ / "power" / "schemes.json") << "{ not json";
    EXPECT_EQ(active(), GUID_TYPICAL_POWER_SAVINGS);
    // A value of the wrong kind is bad data, not a crash.
    std::ofstream(state_ / "power" / "schemes.json")
        << R"({"active": "{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C}", "schemes": {"{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C}": )"
           R"({"{BC5038F7-23E0-4960-96DA-33ABAF5935EC}": {"ac": "high"}}}})";
    // active() has already read the store once, so this result depends on the file being read
    // again after it was rewritten. The stored text "high" stands where a number is needed, and
    // the scheme and setting asked for are the ones in that file.
    EXPECT_EQ(PowerReadACValueIndex(nullptr, &GUID_MIN_POWER_SAVINGS, sub, &GUID_PROCESSOR_THROTTLE_MAXIMUM, &value),
              ERROR_INVALID_DATA);
}

TEST_F(PowerSchemeStore, PowerSourceAndProcessorInformation) {
    SYSTEM_POWER_STATUS status{};
    ASSERT_TRUE(GetSystemPowerStatus(&status));
    EXPECT_EQ(status.ACLineStatus, AC_LINE_ONLINE);
    setAcLineStatusForTesting(AC_LINE_OFFLINE);
    ASSERT_TRUE(GetSystemPowerStatus(&status));
    EXPECT_EQ(status.ACLineStatus, AC_LINE_OFFLINE);

    const auto& profile = platform::MachineProfile::current();
    std::vector<PROCESSOR_POWER_INFORMATION> info(profile.logicalCpuCount());
    const auto bytes = static_cast<ULONG>(info.size() * sizeof(PROCESSOR_POWER_INFORMATION));
    // One byte less than the whole array needs is refused; the exact size is accepted.
    EXPECT_EQ(CallNtPowerInformation(ProcessorInformation, nullptr, 0, info.data(), bytes - 1),
              STATUS_BUFFER_TOO_SMALL_POWER);
    ASSERT_EQ(CallNtPowerInformation(ProcessorInformation, nullptr, 0, info.data(), bytes), STATUS_SUCCESS_POWER);
    // The ratio times the bus clock, for instance 30 * 100 = 3000 MHz. The cast comes before the
    // multiplication, so a fraction in the bus clock would be dropped first.
    const ULONG maxMhz = profile.pstates().baseRatio * static_cast<ULONG>(profile.pstates().busMhz);
    EXPECT_EQ(info[0].MaxMhz, maxMhz);
    EXPECT_EQ(info[0].CurrentMhz, maxMhz);  // Balanced, 100 % on battery too

    // The active scheme's maximum state for the power source sets the frequency.
    setAcLineStatusForTesting(AC_LINE_ONLINE);
    // Written before the scheme is made active, and on the mains side, because the line status was
    // just set to online. A battery value would not affect the result here.
    ASSERT_EQ(PowerWriteACValueIndex(nullptr, &GUID_MIN_POWER_SAVINGS, &GUID_PROCESSOR_SETTINGS_SUBGROUP,
                                     &GUID_PROCESSOR_THROTTLE_MAXIMUM, 50),
              ERROR_SUCCESS);
    ASSERT_EQ(PowerSetActiveScheme(nullptr, &GUID_MIN_POWER_SAVINGS), ERROR_SUCCESS);
    ASSERT_EQ(CallNtPowerInformation(ProcessorInformation, nullptr, 0, info.data(), bytes), STATUS_SUCCESS_POWER);
    // 50 % of the maximum, in whole MHz. Looking at the fourth entry shows that the limit reaches
    // processors beyond the first, and it needs a profile with at least four logical processors.
    EXPECT_EQ(info[3].CurrentMhz, maxMhz / 2);
    // The 50 % scheme is still active, so reading back exactly 2396 shows that the override wins
    // over the computed frequency.
    setCurrentMhzForTesting(2396);
    ASSERT_EQ(CallNtPowerInformation(ProcessorInformation, nullptr, 0, info.data(), bytes), STATUS_SUCCESS_POWER);
    EXPECT_EQ(info[0].CurrentMhz, 2396u);
}

TEST_F(PowerSchemeStore, PerformanceStateReport) {
    // The namespace is what gets reported, even though the output pointer is null too.
    EXPECT_EQ(WbemConnectServer("ROOT\\CIMV2", nullptr), WBEM_E_INVALID_NAMESPACE);
    WbemConnection* connection = nullptr;
    ASSERT_EQ(WbemConnectServer("ROOT\\WMI", &connection), S_OK);
    std::vector<std::string> objects;
    EXPECT_EQ(WbemExecQuery(connection, "WQL", "SELECT * FROM Other", &objects), WBEM_E_INVALID_QUERY);
    ASSERT_EQ(WbemExecQuery(connection, "WQL", "SELECT PerfStates FROM ProcessorStatus", &objects), S_OK);
    // The same vector went through the refused query, so a count of one also shows that nothing
    // from it remained.
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_NE(objects[0].find("Flags = 1;"), std::string::npos);
    // The semicolon is part of the search so that a longer number, such as 30000, does not match.
    EXPECT_NE(objects[0].find("Frequency = 3000;"), std::string::npos);
    EXPECT_NE(objects[0].find("PercentFrequency = 100;"), std::string::npos);
    WbemRelease(connection);
}

}  // namespace
}  // namespace vorn::win
