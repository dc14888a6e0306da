// plr_stress: loads one logical processor at a power level set through the package power limit
// PL1; also writes the platform's power-level catalogue ("s"), restores the limits after a run
// ("r") and starts one worker copy of itself per processor ("t", "tdp").

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/ProfileErrors.h"
#include "platform/win/Win.h"
#include "workers/frame/FeatureGuard.h"
#include "workers/frame/WorkerArguments.h"
#include "workers/frame/WorkerFrame.h"
#include "workers/plr_stress/PowerLevels.h"
#include "workers/plr_stress/PowerLimits.h"

extern "C" {
void plrUnit3();
void plrUnit10();
void plrUnit12();
void plrUnit13();
}

namespace {

using namespace vorn::workers;
using namespace vorn::workers::plr;
namespace win = vorn::win;

bool implemented(int test) {
    return test == 3 || test == 10 || test == 12 || test == 13;
}

bool validTest(std::int64_t test) {
    return (test >= 1 && test <= 8) || test == 10 || test == 12 || test == 13;
}

constexpr const char* kLevels = "50, 60, 70, 80, 90 or 100";

// A level of the catalogue: the worker takes no other.
std::int32_t levelArgument(const char* text) {
    const std::int64_t level = numberArgument(text, "level");
    if (level < 50 || level > 100 || level % 10 != 0) refuseArgument(text, "level", kLevels);
    return static_cast<std::int32_t>(level);
}

// Ends a form that has initialised the hardware access library.
[[noreturn]] void endAfterInit(int code) {
    terminateHardwareAccess();
    std::exit(code);
}

int runWorker(char** argv) {
    WorkerRecord record;
    kernelThrottleCallback = throttleThunk;  // published for the frame; no unit here calls it
    // Each number is checked against what the worker takes before anything is placed or changed:
    // cut to 32 or 16 bits, or taken modulo 64, it would run what nobody typed.
    const std::int64_t test = numberArgument(argv[1], "test number");
    if (!validTest(test)) refuseArgument(argv[1], "test number", "1 to 8, 10, 12 or 13");
    record.test = static_cast<std::int32_t>(test);
    record.level = levelArgument(argv[2]);
    const auto group =
        static_cast<std::uint16_t>(rangedArgument(argv[3], "processor group", 0, 65535, "0 to 65535"));
    // The mask names processor number modulo 64 of the group: only the group's own numbers.
    const std::int64_t first = std::int64_t{group} * 64;
    const std::string within = std::to_string(first) + " to " + std::to_string(first + 63) +
                               " (processor group " + std::to_string(group) + ")";
    const auto processor = static_cast<std::uint64_t>(
        rangedArgument(argv[4], "logical processor", first, first + 63, within.c_str()));
    record.option5 = static_cast<std::int32_t>(rangedArgument(argv[5], "SMT flag", 0, 1, "0 or 1"));
    record.option6 = static_cast<std::int32_t>(rangedArgument(argv[6], "thread index", 0, 1, "0 or 1"));

    if (const int refused = prepareWorker(record, true); refused != 0) {
        return refused;
    }
    // Decided before the hardware access library is used: a test without a unit must not leave
    // the power limits of the machine changed. Its closing terminate balances no start and fails,
    // which is the message this path has always ended with.
    if (!implemented(record.test)) {
        std::printf("** Not implemented **\n");
        std::fflush(stdout);
        terminateHardwareAccess();
        releaseWorker(record);
        return 1;
    }
    requireFeatures(featureAvx | featureFma, "AVX/FMA", -1);

    const std::uint32_t signature = getCpuSignature();
    if (!initHardwareAccess()) {
        std::cout << "driver init failed" << std::endl;
        return 1;
    }
    const std::uint32_t hostId = readHostDeviceId();
    PowerState state;
    if (!readPowerLimit(state) || !readTdp(state)) {
        endAfterInit(1);
    }
    const PlatformPowerLevels* row = lookUp(signature, hostId, state.tdpWatts);

    std::uint32_t pl1 = 0;
    if (record.level == 100) {
        pl1 = state.tdpWatts;
    } else if (row == nullptr) {
        std::cout << "Unable to find the pl data for cpuid:" << signature << ", hostid:" << hostId
                  << std::endl;
        endAfterInit(1);
    } else if (record.level >= 50 && record.level <= 90 && record.level % 10 == 0) {
        pl1 = static_cast<std::uint32_t>(
            std::lround(row->pl1[static_cast<std::size_t>(record.level / 10 - 5)]));
    }
    if (pl1 == 0 && record.level != 100) {
        std::cout << "failed to get the pl1 level for " << record.level << "%" << std::endl;
        endAfterInit(1);
    }
    changeOnce(state, record.level, pl1, row != nullptr ? std::optional(row->turbo) : std::nullopt);
    terminateHardwareAccess();

    publishKernelVariables(record);
    const win::GROUP_AFFINITY affinity{win::KAFFINITY{1} << (processor % 64), group, {0, 0, 0}};
    if (!setWorkerAffinity(record, affinity)) {
        std::printf("SetProcessAffinityMask error %d.\n", static_cast<int>(win::GetLastError()));
        std::fflush(stdout);
    }
    std::fflush(stdout);
    switch (record.test) {
        case 3:
            plrUnit3();
            break;
        case 10:
            plrUnit10();
            break;
        case 12:
            plrUnit12();
            break;
        case 13:
            plrUnit13();
            break;
    }
    return 0;  // the units never return
}

int spawnWorker(const std::string& executable, const std::string& commandLine) {
    win::Sleep(1000);
    win::STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    win::PROCESS_INFORMATION info{};
    std::string line = commandLine;
    if (!win::CreateProcessA(executable.c_str(), line.data(), nullptr, nullptr, win::FALSE,
                             win::CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
        std::cout << "CREATE PROCESS FAILED" << std::endl;
        return 1;
    }
    if (info.hProcess != nullptr) win::CloseHandle(info.hProcess);
    if (info.hThread != nullptr) win::CloseHandle(info.hThread);
    return 0;
}

void launchWorkers(char** argv, int bigTest, int smallTest) {
    // Counts up to the machine's logical processors: a larger one would start a worker for
    // processors nobody has.
    const auto processors =
        static_cast<std::int64_t>(win::GetActiveProcessorCount(win::ALL_PROCESSOR_GROUPS));
    const std::string counts = "0 to " + std::to_string(processors);
    const std::int64_t big = rangedArgument(argv[2], "big-core count", 0, processors, counts.c_str());
    const std::int64_t bigOn = rangedArgument(argv[3], "big-core switch", 0, 1, "0 or 1");
    const std::int64_t small = rangedArgument(argv[4], "small-core count", 0, processors, counts.c_str());
    const std::int64_t smallOn = rangedArgument(argv[5], "small-core switch", 0, 1, "0 or 1");
    const std::int64_t smt = rangedArgument(argv[6], "SMT flag", 0, 1, "0 or 1");
    const std::int64_t level = levelArgument(argv[7]);
    std::error_code ec;
    std::filesystem::remove(lockFile(), ec);
    std::filesystem::remove(resetFile(), ec);
    std::cout << "Big/Small/Smt : " << big << "/" << small << "/" << smt << std::endl;

    // The workers are this very executable, started by its own path with whole arguments: the
    // name it was invoked by may resolve to another program, and a cut command line would lose
    // numbers.
    char self[4096] = {};
    win::GetModuleFileNameA(nullptr, self, sizeof self);
    const std::int64_t n = (smt + 1) * big;
    for (std::int64_t i = 0; i < n + small; ++i) {
        const bool isBig = i < n;
        if ((isBig && bigOn != 1) || (!isBig && smallOn != 1)) continue;
        const int test = isBig ? bigTest : smallTest;
        std::string line = win::quoteArgument(argv[0]);
        for (std::int64_t v : {std::int64_t{test}, level, i / 64, i, smt, i % 2}) {
            line += " " + std::to_string(v);
        }
        spawnWorker(self, line);
        std::cout << "Running WL on core '" << i << "' with args : " << line << std::endl;
    }
    std::cout << "Done..." << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    // A machine profile the worker cannot run on is told first, with its one line, not through
    // what it would break later (pinning, the driver).
    vorn::platform::requireMachineProfile();
    const int count = argc - 1;
    // The mode words are matched whole: "salad" is no "s", and would rewrite the saved levels.
    if (count == 1) {
        const std::string_view mode = argv[1];
        if (mode == "s") return savePowerLevels();
        if (mode == "r") return restorePowerLevels();
        refuseArgument(argv[1], "mode", "s (save the power levels) or r (restore them)");
    }
    if (count == 7) {
        const std::string_view mode = argv[1];
        if (mode != "t" && mode != "tdp") refuseArgument(argv[1], "mode", "t or tdp");
        const bool tdp = mode == "tdp";
        launchWorkers(argv, tdp ? 12 : 3, tdp ? 13 : 10);
        return 0;
    }
    if (count == 6) {
        return runWorker(argv);
    }
    // Said with every form the program takes: a count alone would leave the caller to guess.
    refuseCount(
        count, 6,
        "Usage: plr_stress <test> <level> <processor group> <logical processor> <SMT flag> <thread index>\n"
        "       plr_stress s | r\n"
        "       plr_stress t|tdp <big-core count> <big-core switch> <small-core count> <small-core switch>"
        " <SMT flag> <level>\n");
}
