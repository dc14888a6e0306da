// The units of peak_stress at work: each counted replica (the generator's unit with its loop
// closing counted down) runs pinned, at its real placement, after its real setup stub, against a
// peak fused multiply-add loop of the same width in the same run. Prints FMA/s, the share of that
// ceiling and the store bandwidth per unit, then the test-3 level curve and the time one throttle
// sleep takes.

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "workers/frame/FeatureGuard.h"
#include "workers/frame/WorkerFrame.h"

extern "C" {
void runCounted(void (*stub)(), std::uint64_t passes);
void peakFma128(std::uint64_t iterations);
void peakFma256(std::uint64_t iterations);
void peakFma512(std::uint64_t iterations);
void benchX100_0();
void benchX100_1();
void benchX90_0();
void benchX90_1();
void benchX80_0();
void benchX80_1();
void benchX70_0();
void benchX70_1();
void benchX60_0();
void benchX60_1();
void benchX50_0();
void benchX50_1();
void benchW0();
void benchW1();
void benchZ0();
void benchZ1();
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace vorn::workers;

struct Unit {
    const char* name;
    void (*stub)();
    int width;          // bits
    double fmaPerPass;  // per pass (level-80 thread 0: per turn of its short loop)
    double storeBytes;  // per pass
    double goal;        // share of the ceiling, 0 for none
};

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// FMA per second of `run(n)`, n grown until one run takes at least `target` seconds; best of 3.
template <typename Run>
double rate(Run run, double perStep, double target = 0.05) {
    std::uint64_t n = 1000;
    for (;;) {
        const auto t = Clock::now();
        run(n);
        const double s = seconds(t);
        if (s >= target / 4) {
            n = static_cast<std::uint64_t>(static_cast<double>(n) * target / s) + 1;
            break;
        }
        n *= 4;
    }
    double best = 0;
    for (int i = 0; i < 3; ++i) {
        const auto t = Clock::now();
        run(n);
        best = std::max(best, perStep * static_cast<double>(n) / seconds(t));
    }
    return best;
}

double ceiling(int width) {
    auto* loop = width == 128 ? peakFma128 : width == 256 ? peakFma256 : peakFma512;
    return rate([&](std::uint64_t n) { loop(n); }, 12);
}

double unitRate(const Unit& u) {
    return rate([&](std::uint64_t n) { runCounted(u.stub, n); }, u.fmaPerPass);
}

}  // namespace

int main() {
    if (missingFeatures(featureAvx | featureFma | featureAvx512F | featureAvx512VL) != 0) {
        std::printf("peak_kernels_bench: this processor lacks AVX-512F/VL; nothing measured.\n");
        return 0;
    }
    // Pinned to the first processor this run may use.
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) {
            CPU_ZERO(&set);
            CPU_SET(c, &set);
            sched_setaffinity(0, sizeof set, &set);
            std::printf("pinned to CPU %d\n", c);
            break;
        }
    }
    std::uint64_t aux = 0, segment = 0, centre = 0;
    if (placeSegment(aux, segment, centre) != Placement::placed) {
        std::printf("peak_kernels_bench: no segment\n");
        return 1;
    }
    publishKernelVariables(aux, segment, centre);
    kernelThrottleCallback = throttleThunk;
    kernelThrottlePeriod = 53000;
    kernelThrottleSleepNs = 225;

    const Unit units[] = {
        {"Z0 (test 5/6, thread 0)", benchZ0, 512, 204, 204 * 8, 0.85},
        {"Z1 (test 5/6, thread 1)", benchZ1, 512, 204, 204 * 8, 0.85},
        {"W0 (test 4, thread 0)", benchW0, 256, 240, 120 * 32, 0.60},
        {"W1 (test 4, thread 1)", benchW1, 256, 240, 240 * 32, 0.60},
        {"X100 (test 3, thread 0)", benchX100_0, 128, 240, 240 * 16, 0.45},
        {"X100 (test 3, thread 1)", benchX100_1, 128, 240, 240 * 16, 0.45},
    };
    std::printf("\n%-26s %12s %12s %8s %6s %12s\n", "unit", "FMA/s", "ceiling", "share", "goal", "store B/s");
    for (const Unit& u : units) {
        // Interleaved, best of each: the machine is shared and its clock moves.
        double peak = 0, r = 0;
        for (int i = 0; i < 10; ++i) {
            peak = std::max(peak, ceiling(u.width));
            r = std::max(r, unitRate(u));
        }
        const double share = r / peak;
        std::printf("%-26s %12.4g %12.4g %7.1f%% %5.0f%% %12.4g %s\n", u.name, r, peak, 100 * share,
                    100 * u.goal, r / u.fmaPerPass * u.storeBytes, share >= u.goal ? "" : "(below goal)");
    }

    std::printf("\ntest-3 level curve (FMA/s at the level / FMA/s at level 100)\n");
    struct Level {
        int level;
        void (*stub[2])();
        double fma[2];
    };
    const Level levels[] = {
        {100, {benchX100_0, benchX100_1}, {240, 240}}, {90, {benchX90_0, benchX90_1}, {240, 240}},
        {80, {benchX80_0, benchX80_1}, {2, 240}},      {70, {benchX70_0, benchX70_1}, {240, 240}},
        {60, {benchX60_0, benchX60_1}, {240, 238}},    {50, {benchX50_0, benchX50_1}, {240, 240}},
    };
    double passNs[2][6] = {};
    for (int thread = 0; thread < 2; ++thread) {
        double base = 0, previous = 1e300;
        int index = 0;
        std::printf("thread %d:", thread);
        bool rises = false;
        for (const Level& l : levels) {
            const double r = rate([&](std::uint64_t n) { runCounted(l.stub[thread], n); }, l.fma[thread]);
            if (l.level == 100) base = r;
            passNs[thread][index++] = l.fma[thread] / r * 1e9;
            rises = rises || r > previous * 1.03;  // beyond noise
            previous = r;
            std::printf("  %d: %.3f", l.level, r / base);
        }
        std::printf("%s\n", rises ? "  (rises as the level falls)" : "");
    }

    // What one pause costs here, from the level-70 units (level 100 and 8 pauses per pass).
    std::printf(
        "one pause: %.1f ns (thread 0), %.1f ns (thread 1); one throttle call per pass: %.1f ns "
        "(thread 0)\n",
        (passNs[0][3] - passNs[0][0]) / 8, (passNs[1][3] - passNs[1][0]) / 8, passNs[0][5] - passNs[0][0]);

    // One throttle sleep of 225 ns, as the callback makes it.
    constexpr int kSleeps = 2000;
    const auto t = Clock::now();
    for (int i = 0; i < kSleeps; ++i) std::this_thread::sleep_for(std::chrono::nanoseconds(225));
    const double perSleep = seconds(t) / kSleeps;
    std::printf(
        "\nlevel 50: one sleep per 53000 passes takes %.1f us (asked: 0.225 us); "
        "that is %.4f us per pass\n",
        perSleep * 1e6, perSleep * 1e6 / 53000);
    return 0;
}
