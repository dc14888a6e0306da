// Vorn from an installation folder of its own with the real plr_stress, on a machine whose CPUs
// follow the host's load and whose own power limit is low: the simulated package power, read
// through the driver apart from Vorn, rises while the workers run (they load their CPUs and raise
// the limit to their level's) and falls after the stop (the limit is restored).
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/machine/MachineProfile.h"
#include "sdk/plexa/Plexa.h"
#include "testing/DriverHost.h"
#include "testing/ServiceInstall.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Process;

std::uint64_t msr(std::uint32_t number) {
    MSRRecord r{};
    r.msr = number;
    EXPECT_EQ(ReadMSR(&r), 1u) << number;
    return (std::uint64_t{r.hiContent} << 32) | r.loContent;
}

// Package power over `span`, from the 32-bit energy counter.
double packagePower(std::chrono::milliseconds span) {
    const double joulesPerUnit = std::ldexp(1.0, -static_cast<int>((msr(0x606) >> 8) & 0x1F));
    const auto e0 = msr(0x611);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const auto e1 = msr(0x611);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return static_cast<double>((e1 - e0) & 0xFFFFFFFFu) * joulesPerUnit / seconds;
}

// Polls the package power until `done` holds of a reading or `limit` passes; the last reading.
template <class Done>
double powerUntil(Done done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    double power = packagePower(500ms);
    while (!done(power) && std::chrono::steady_clock::now() < end) power = packagePower(500ms);
    return power;
}

// The number of host CPUs this process may use: a worker on each of the first that many
// simulated CPUs keeps every one of them busy.
int usableHostCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
}

class WorkloadPowerTest : public test::ServiceInstallTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(install(fs::path(VORN_BIN_DIR) / "plr_stress", {"plr_stress"}));
        // Each simulated CPU is as busy as the host CPU it maps to; PL1 is 30 W over a 16 ms window,
        // which a busy host cannot pass and level 90 of this 65 W part (59.9 W) lies well above.
        auto profile = platform::MachineProfile::load("pellor-s").raw();
        profile["load"] = "host";
        profile["msr"]["0x610"]["reset"] = "0x0042828A000880F0";
        std::ofstream(install_.path() / "machine.json") << profile.dump(2);
        ::setenv("QUORL_MACHINE_PROFILE", (install_.path() / "machine.json").c_str(), 1);
        platform::MachineProfile::useForThisProcess(
            platform::MachineProfile::load((install_.path() / "machine.json").string()));
    }
    void TearDown() override {
        while (PlexaTerminate() == 1) {
        }
        test::ServiceInstallTest::TearDown();
        ::unsetenv("QUORL_MACHINE_PROFILE");
    }
};

TEST_F(WorkloadPowerTest, PackagePowerRisesWhileTheWorkersRunAndFallsAfterTheStop) {
    Process vorn({(install_.path() / "Vorn").string(), "-ui"}, install_.path() / "vorn.out");
    ASSERT_TRUE(vorn.outputHas("waiting for client\n")) << vorn.output();
    ASSERT_TRUE(test::setDriverPath((install_.path() / "Plexadrv").string()));
    ASSERT_EQ(PlexaInitialize(), 1u);
    const double baseline = packagePower(1000ms);

    nlohmann::json cores = nlohmann::json::array();
    for (int i = 0; i < std::min(16, usableHostCpus()); ++i) cores.push_back(i);
    const std::string start =
        R"({"Command":"StartWorkload","params":[{"workload":"CPU","core-test":"AVX2","pkg-range":[0],"core-range":)" +
        cores.dump() + R"(,"pwr-level":90,"workload-str":"0;AVX2"}]})";
    const fs::path stopNow = install_.path() / "stop-now";
    Process client(
        {"/usr/bin/python3", test::kServiceClient, start, "@" + stopNow.string(),
         R"({"Command":"StopWorkload","params":[{"workload":"CPU","core-test":"AVX2","workload-str":"0;AVX2"}]})"},
        install_.path() / "client.out");
    ASSERT_TRUE(client.outputHas("WAITING")) << client.output();
    ASSERT_NE(client.output().find(R"("status":"Running")"), std::string::npos) << client.output();

    // At most 30 W before, near 59.9 W while running (less only where the workers' host CPUs
    // alone cannot ask for it: six busy cores still ask for 57.6 W).
    constexpr double kMargin = 10.0;
    const double running = powerUntil([&](double p) { return p > baseline + kMargin; }, 8s);
    std::ofstream(stopNow).close();
    ASSERT_EQ(client.wait(), 0) << client.output();
    EXPECT_NE(client.output().find(R"("status":"Stopped")"), std::string::npos) << client.output();
    const double midpoint = (baseline + running) / 2;
    const double stopped = powerUntil([&](double p) { return p < midpoint; }, 8s);
    EXPECT_EQ(vorn.wait(), 0) << vorn.output();

    EXPECT_GT(running, baseline + kMargin) << "baseline " << baseline << " W";
    EXPECT_LT(stopped, midpoint) << "baseline " << baseline << " W, running " << running << " W";
}

}  // namespace
}  // namespace vorn
