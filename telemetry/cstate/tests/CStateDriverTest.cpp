// The residencies through the hardware access library and the real driver host, on the default
// machine with one busy core. Real time passes here, so the margins are generous: the requests
// themselves keep a CPU busy for a moment, and on a loaded host the thread may be preempted between
// reading the time stamp and the residency counters of one sample.
#include <chrono>
#include <thread>
#include <vector>

#include "telemetry/cstate/CState.h"
#include "telemetry/cstate/CStateInternal.h"
#include "testing/DriverHost.h"

namespace {

void Sleep(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

double Sum(const CoreCStateResidency& r) {
    return r.C0 + r.C1 + r.C3 + r.C6 + r.C7;
}

class CStateDriverTest : public vorn::test::DriverHostTest {};

TEST_F(CStateDriverTest, BusyAndIdleCpusAddUpToAHundredPercent) {
    StartWith(std::vector<double>{1.0, 1.0});  // CPUs 0 and 1, one core, busy; the rest idle
    cstate::ResetLibraryForTesting();
    ASSERT_EQ(InitCStateLib(0, 16), 1u);
    CoreCStateResidency busy{}, idle{};
    for (int pass = 0; pass < 3; ++pass) {
        ASSERT_EQ(getCoreCStateResidencyInfo(2, 0, &busy), 1u);
        ASSERT_EQ(getCoreCStateResidencyInfo(2, 6, &idle), 1u);
        Sleep(pass < 2 ? 20 : 500);
    }
    ASSERT_EQ(getCoreCStateResidencyInfo(2, 0, &busy), 1u);
    ASSERT_EQ(getCoreCStateResidencyInfo(2, 6, &idle), 1u);
    EXPECT_NEAR(Sum(busy), 100.0, 5.0);
    EXPECT_NEAR(Sum(idle), 100.0, 5.0);
    EXPECT_GT(busy.C0, 90.0);
    EXPECT_LT(idle.C0, 20.0);
    PkgCStateResidency package{};
    ASSERT_EQ(getPkgCStateResidencyInfo(2, &package), 1u);
    Sleep(20);
    ASSERT_EQ(getPkgCStateResidencyInfo(2, &package), 1u);
    Sleep(300);
    ASSERT_EQ(getPkgCStateResidencyInfo(2, &package), 1u);
    EXPECT_GT(package.C0, 90.0);
}

}  // namespace
