// The machine's counters against real time, through the host. The reference interval is taken
// from the machine's own time stamp counter, read right next to each reading, so scheduling
// delays of the test shift both ends of the interval alike instead of adding error.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cmath>
#include <set>

#include "platform/kernel/tests/HostTestSupport.h"

using namespace vorn;
using namespace vorn::kernel::testdriver;
using namespace vorn::kernel::testsupport;
namespace dio = vorn::platform::deviceio;

namespace {

struct Stamped {
    std::uint64_t value = 0;
    double tsc = 0;    // the TSC at the reading (midpoint of the bracket)
    double width = 0;  // the bracket's width in TSC ticks: the reading lies within half of it of `tsc`
};

// Reads a value between two TSC reads; retries until the bracket is narrow (200 us).
template <class Read>
Stamped stamped(dio::DeviceFile& f, Read read, double tscHz) {
    Stamped best;
    double bestWidth = 1e300;
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::uint64_t a = readMsr(f, 0, 0x10);
        const std::uint64_t v = read();
        const std::uint64_t b = readMsr(f, 0, 0x10);
        const double width = static_cast<double>(b - a);
        if (width < bestWidth) {
            bestWidth = width;
            best.value = v;
            best.tsc = (static_cast<double>(a) + static_cast<double>(b)) / 2;
            best.width = width;
        }
        if (width < 200e-6 * tscHz) {
            break;
        }
    }
    return best;
}

double tscHz(platform::Machine& m) {
    return m.profile().pstates().baseRatio * m.profile().pstates().busMhz * 1e6;
}

// Package power from the energy counter over about `seconds`.
double packagePower(dio::DeviceFile& f, platform::Machine& m, double seconds) {
    const double hz = tscHz(m);
    const double unit = std::ldexp(1.0, -static_cast<int>((readMsr(f, 0, 0x606) >> 8) & 0x1F));
    auto energy = [&] { return readMsr(f, 0, 0x611); };
    const Stamped e0 = stamped(f, energy, hz);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const Stamped e1 = stamped(f, energy, hz);
    const double joules = static_cast<double>((e1.value - e0.value) & 0xFFFFFFFFu) * unit;
    return joules / ((e1.tsc - e0.tsc) / hz);
}

std::uint64_t powerLimit(std::uint64_t old, double pl1W, unsigned y) {
    return (old & ~0x00FFFFFFull) | static_cast<std::uint64_t>(pl1W * 8.0) | (1u << 15) |
           (std::uint64_t{y} << 17);
}

}  // namespace

TEST(MachineRealTime, EnergyOverOneSecondGivesTheModelPower) {
    ServedHost served(profileWithLoad(0.25));
    auto f = served.open();
    ASSERT_NE(f, nullptr);
    const double measured = packagePower(*f, served.machine(), 1.0);
    // The model's power for the load alone: a step with no request running.
    served.machine().power();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double model = served.machine().power().packageW;
    EXPECT_NEAR(measured, model, model * 0.02);
}

TEST(MachineRealTime, PowerSettlesAtAWrittenPl1) {
    ServedHost served(profileWithLoad(1.0));
    auto f = served.open();
    ASSERT_NE(f, nullptr);
    const double demand = served.machine().power().demandW;
    const double pl1 = std::floor(demand * 0.6);
    std::uint32_t error = 0;
    ASSERT_TRUE(writeMsr(*f, 0, 0x610, powerLimit(readMsr(*f, 0, 0x610), pl1, 4), error));  // ~16 ms window
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    readMsr(*f, 0, 0x611);
    const double measured = packagePower(*f, served.machine(), 1.0);
    EXPECT_NEAR(measured, pl1, pl1 * 0.02);
    EXPECT_NE(readMsr(*f, 0, 0x690) & (1u << 10), 0u);
}

TEST(MachineRealTime, BusyLoopOnAMappedHostCpuRaisesPackagePower) {
    ServedHost served(profileWithLoad("host"));
    auto f = served.open();
    ASSERT_NE(f, nullptr);
    auto& m = served.machine();
    // Spin on host CPU 0: every simulated CPU n with n mod (host CPUs) == 0 follows it.
    std::atomic<bool> spin{true};
    std::thread busy([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(0, &set);
        ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
        volatile std::uint64_t x = 0;
        while (spin.load(std::memory_order_relaxed)) {
            x = x + 1;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double measured = packagePower(*f, m, 1.0);
    spin = false;
    busy.join();
    // With host CPU 0 at least half busy, the cores of the simulated CPUs mapped to it add at
    // least half their busy power on top of the idle power (other host load only adds more).
    const unsigned hostCpus = static_cast<unsigned>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    std::set<unsigned> cores;
    for (const auto& cpu : m.profile().logicalCpus()) {
        if (cpu.index % hostCpus == 0) {
            cores.insert(cpu.globalCore);
        }
    }
    const auto& p = m.profile().power();
    // (A spinning thread keeps host CPU 0 from ever idling, so its busy share is close to 1 however
    // loaded the host is.) The profile's PL1 may cap the package below that floor.
    const double pl1 = static_cast<double>(readMsr(*f, 0, 0x610) & 0x7FFF) / 8.0;
    const double floor = p.idleW + 0.5 * static_cast<double>(cores.size()) * p.busyWPerCore;
    EXPECT_GE(measured, std::min(floor, 0.98 * pl1)) << "cores mapped to host CPU 0: " << cores.size();
    EXPECT_GT(measured, p.idleW * 1.5);
}

TEST(MachineRealTime, PmTimerAndTscAgreeOverOneSecond) {
    ServedHost served(profileWithLoad(0.25));
    auto f = served.open();
    ASSERT_NE(f, nullptr);
    const double hz = tscHz(served.machine());
    auto pm = [&] {
        PortRecord r{kCpuAny, 0x1808, 4, 0};
        std::uint32_t returned = 0, error = 0;
        f->control(kReadPort, &r, sizeof r, &r, sizeof r, &returned, error);
        return static_cast<std::uint64_t>(r.value);
    };
    const Stamped a = stamped(*f, pm, hz);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Stamped b = stamped(*f, pm, hz);
    const double pmSeconds = static_cast<double>((b.value - a.value) & 0xFFFFFFFFu) / 3579545.0;
    const double tscSeconds = (b.tsc - a.tsc) / hz;
    // Both count one clock: they differ by no more than where in its bracket each reading fell (a
    // busy host widens the brackets), plus a tick of the PM timer.
    const double uncertainty = (a.width + b.width) / 2 / hz + 1.0 / 3579545.0;
    EXPECT_NEAR(pmSeconds, tscSeconds, uncertainty + 1e-5 * tscSeconds)
        << "brackets " << a.width / hz * 1e6 << " and " << b.width / hz * 1e6 << " us";
    EXPECT_NEAR(tscSeconds, 1.0, 0.5);
}
