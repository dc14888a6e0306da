// What one frequency reading of every logical CPU costs through the Plexadrv host, on the
// default profile and on the 80-CPU profile (fixed load 0.5): wall time, driver requests, and
// how many non-turbo measurements (each holding the driver's single queue for about 750 us) one
// reading takes. Each profile runs in a child process with a platform state folder of its own,
// since the topology library enumerates the machine once per process. Prints its figures.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/machine/MachineProfile.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaDevice.h"
#include "telemetry/freq/FreqInternal.h"
#include "telemetry/freq/FreqLib.h"
#include "telemetry/freq/FreqSystem.h"
#include "telemetry/pstate/PStateLib.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kNonTurboCode = 0x8024009C;

double Milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Counts the requests of whatever runs while it is in place, passing each on.
class CountingDevice final : public plexa::DeviceIo {
  public:
    bool control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                 uint32_t* bytesReturned) override {
        ++requests;
        if (code == kNonTurboCode) ++measurements;
        return plexa::openedDevice().control(code, in, inLength, out, outLength, bytesReturned);
    }
    unsigned long requests = 0, measurements = 0;
};

template <class Call>
void Measure(const char* what, int rounds, Call call) {
    CountingDevice counter;
    plexa::DeviceIo* previous = plexa::exchangeDevice(&counter);
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        if (call() != 1) {
            std::fprintf(stderr, "%s failed\n", what);
            std::exit(1);
        }
        samples.push_back(Milliseconds(Clock::now() - start));
    }
    plexa::exchangeDevice(previous);
    std::sort(samples.begin(), samples.end());
    const double measurements = static_cast<double>(counter.measurements) / rounds;
    std::printf(
        "  %-34s p50 %9.2f ms  max %9.2f ms  requests %8.1f  non-turbo %6.1f (queue held ~%6.2f ms)\n", what,
        samples[samples.size() / 2], samples.back(), static_cast<double>(counter.requests) / rounds,
        measurements, measurements * 0.75);
}

int RunProfile(const char* name) {
    char folder[] = "/tmp/freq-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return 2;
    ::setenv("QUORL_STATE_DIR", folder, 1);
    nlohmann::json document = vorn::platform::MachineProfile::load(name).raw();
    document["load"] = 0.5;
    const std::string profilePath = std::string(folder) + "/profile.json";
    std::ofstream(profilePath) << document.dump();
    ::setenv("QUORL_MACHINE_PROFILE", profilePath.c_str(), 1);

    FreqAlgoConfig config{1, FREQ_MODE_BOTH, nullptr};
    FreqAlgoNode node{&config, nullptr};
    const auto start = Clock::now();
    if (InitFreqLib(&node) != 1) {
        std::fprintf(stderr, "InitFreqLib failed (is Plexadrv beside this program?)\n");
        return 1;
    }
    const double initMs = Milliseconds(Clock::now() - start);
    const std::uint32_t cpus = freq::State().logicalCount;
    std::printf("%s: %u logical CPUs, InitFreqLib %.0f ms (includes the one-second bus-clock measurement)\n",
                name, cpus, initMs);
    std::vector<std::uint32_t> mhz(cpus, 0);
    const int rounds = cpus > 32 ? 3 : 10;
    for (const auto& [calculation, label] : {std::pair{FREQ_CALC_NON_TURBO, "all CPUs (2036), non-turbo"},
                                             std::pair{FREQ_CALC_TURBO, "all CPUs (2036), turbo"},
                                             std::pair{FREQ_CALC_HYBRID, "all CPUs (2036), hybrid"}}) {
        Measure(label, rounds, [&, calculation = calculation] {
            FrequencyRequest all{calculation, FREQ_ALL_CPUS, mhz.data()};
            return GetFrequency(1, &all);
        });
    }
    // What the CPU reader's per-core frequency feature does for every core: one hybrid request each.
    Measure("each CPU alone, hybrid", rounds, [&] {
        for (std::uint32_t cpu = 0; cpu < cpus; ++cpu) {
            FrequencyRequest one{FREQ_CALC_HYBRID, static_cast<std::int32_t>(cpu), &mhz[cpu]};
            if (GetFrequency(1, &one) != 1) return 0u;
        }
        return 1u;
    });
    Measure("one CPU alone, non-turbo", rounds * 10, [&] {
        FrequencyRequest one{FREQ_CALC_NON_TURBO, 1, &mhz[0]};
        return GetFrequency(1, &one);
    });
    while (PStateTerminate() == 1) {
    }
    while (PlexaTerminate() == 1) {
    }
    std::filesystem::remove_all(folder);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) return RunProfile(argv[1]);
    int failures = 0;
    for (const char* profile : {"pellor-s", "wendro-80"}) {
        const pid_t child = ::fork();
        if (child == 0) {
            const int result = RunProfile(profile);
            std::fflush(stdout);
            ::_exit(result);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        failures += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }
    return failures == 0 ? 0 : 1;
}
