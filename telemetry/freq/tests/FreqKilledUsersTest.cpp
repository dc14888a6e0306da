// Users of the telemetry libraries that are killed while they hold what the libraries took (a use
// of the hardware access library, a counter pair on every logical CPU, the pcode mailbox in the
// middle of a transaction) cost the next user nothing. Through the real driver host, with the
// users in processes of their own (freq_user).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/win/Win.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaOs.h"
#include "telemetry/common/HostBridgeLocks.h"
#include "telemetry/freq/FreqInternal.h"
#include "telemetry/freq/FreqLib.h"
#include "telemetry/pstate/PStateLib.h"
#include "telemetry/pstate/PStateSystem.h"
#include "testing/DriverHost.h"
#include "testing/LineProgram.h"

namespace freq_test {
namespace {

using Clock = std::chrono::steady_clock;

bool serviceExists() {
    namespace win = vorn::win;
    win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_CONNECT);
    if (manager == nullptr) return false;
    win::SC_HANDLE service = win::OpenServiceA(manager, plexa::kDriverServiceName, win::SERVICE_QUERY_STATUS);
    if (service != nullptr) win::CloseServiceHandle(service);
    win::CloseServiceHandle(manager);
    return service != nullptr;
}

// Every counter pair's event select of every logical CPU reads 0: nobody holds a pair.
bool everyPairFree(std::uint32_t cpus) {
    for (std::uint32_t cpu = 0; cpu < cpus; ++cpu) {
        for (std::uint32_t msr = 0x186; msr <= 0x189; ++msr) {
            MSRRecord r{};
            r.cpu = cpu;
            r.msr = msr;
            if (ReadMSR(&r) != 1 || r.loContent != 0) return false;
        }
    }
    return true;
}

TEST(KilledTelemetryUsers, CostTheNextUserNothing) {
    vorn::test::DriverHost host("pellor-s");
    // Four pairs per CPU: the fifth user found none left while killed users kept theirs.
    for (int user = 0; user < 5; ++user) {
        vorn::test::LineProgram holder(VORN_BIN_DIR "/freq_user");
        EXPECT_EQ(holder.reply(), "held 1 1") << "user " << user;
    }  // killed here, holding everything

    freq::ResetFreqLibForTesting();
    pstate::ResetPStateLibForTesting();
    freq::BindSystem(nullptr);
    pstate::BindSystem(nullptr);
    ASSERT_EQ(PlexaInitialize(), 1u);
    EXPECT_EQ(plexa::sharedReferenceCount(), 1) << "the killed users are counted out";
    const std::uint32_t cpus = 16;  // pellor-s
    // The host gives a handle's pairs back once it has seen its connection end.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!everyPairFree(cpus) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(everyPairFree(cpus));
    FreqAlgoConfig config{1, FREQ_MODE_NON_TURBO, nullptr};
    FreqAlgoNode node{&config, nullptr};
    ASSERT_EQ(InitFreqLib(&node), 1u);
    ASSERT_EQ(freq::State().logicalCount, cpus);
    for (std::uint32_t cpu = 0; cpu < cpus; ++cpu) {
        EXPECT_EQ(freq::State().eventSelect[cpu], 0x186u) << "the first pair is free again on CPU " << cpu;
    }

    // The last user was killed in the middle of a mailbox transaction: the mailbox is had at once,
    // not after the wait for a hung holder.
    const auto start = Clock::now();
    {
        telemetry::MailboxTransaction transaction(telemetry::PcodeMailboxLock());
        EXPECT_TRUE(transaction.held());
    }
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(telemetry::MailboxLock::kPeerWaitMs / 2));

    // The last release stops and removes the service, and its device goes with it.
    while (PStateTerminate() == 1) {
    }
    while (PlexaTerminate() == 1) {
    }
    EXPECT_FALSE(serviceExists());
    EXPECT_FALSE(std::filesystem::exists(host.state() / "devices" / "Plexadrv.sock"));
    freq::ResetFreqLibForTesting();
    pstate::ResetPStateLibForTesting();
}

}  // namespace
}  // namespace freq_test
