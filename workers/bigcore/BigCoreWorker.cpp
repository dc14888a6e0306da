// The big-core worker (ovnS_stress, ovnPS_stress, ovnP_stress, ovnM_stress): holds one big-core
// logical processor at a power level by running one kernel unit on a thread pinned to it. The four
// builds are this source with the calibration of each (Calibration.inc).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "platform/machine/ProfileErrors.h"
#include "platform/win/Win.h"
#include "workers/frame/WorkerArguments.h"
#include "workers/frame/WorkerFrame.h"

// This build's levels, level table and units.
#include "Calibration.inc"

namespace {

using namespace vorn::workers;
using namespace vorn::workers::bigcore;
namespace win = vorn::win;

// What the main thread hands to the worker thread.
struct WorkerLaunch {
    void (*setup)() = nullptr;
    void (*workload)(std::uint64_t, std::uint64_t, std::uint64_t) = nullptr;  // no build has one
    std::uint64_t segment = 0;
    std::uint64_t centre = 0;
    std::uint64_t auxPage = 0;
    std::int32_t processor = 0;
    std::int32_t option1 = 0;
    win::GROUP_AFFINITY affinity{};
};

WorkerLaunch launch;

extern "C" int pvCallback(std::int32_t, std::uint64_t, std::uint64_t, std::uint64_t) {
    std::printf("I am here, launched 90%% PV\n");
    return 0;
}

bool accepted(std::int64_t level) {
    for (int l : kAcceptedLevels) {
        if (l == level) return true;
    }
    return false;
}

// The build's levels as a refusal names them: "100", or "40, 50, ... or 100".
std::string acceptedLevels() {
    std::string text;
    const std::size_t count = std::size(kAcceptedLevels);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += i + 1 == count ? " or " : ", ";
        text += std::to_string(kAcceptedLevels[i]);
    }
    return text;
}

const UnitEntry* unitNumbered(int number) {
    for (const auto& u : kUnits) {
        if (u.number == number) return &u;
    }
    return nullptr;
}

// The unit the options choose, or null for a combination no unit serves: the workload routine
// of option 3 (no build has one) and the accepted levels without a row (40, 95) among them.
const UnitEntry* selectUnit(std::int64_t level, std::int64_t option1, std::int64_t option2, std::int64_t smt,
                            bool odd) {
    if (smt == 1) {
        if (option2 == 1 && option1 == 1) {
            for (const auto& row : kLevelTable) {
                if (row.level == level) return unitNumbered(odd ? row.odd : row.even);
            }
            return nullptr;
        }
        if (option2 == 1 && option1 == 2) return unitNumbered(odd ? 14 : 13);
        return nullptr;
    }
    if (option1 == 1 && level == 100) return unitNumbered(kLevelTable[0].even);
    if (option1 == 2) return unitNumbered(15);
    return nullptr;
}

void workerThread(WorkerLaunch record) {
    if (win::SetThreadGroupAffinity(win::GetCurrentThread(), &record.affinity, nullptr) == win::FALSE) {
        std::printf("Thread affinity error %d.\n", static_cast<int>(win::GetLastError()));
        std::fflush(stdout);
    }
    record.setup();  // never returns
}

}  // namespace

int main(int argc, char** argv) {
    // A machine profile the worker cannot run on is told first, with its one line, not through
    // what it would break later (pinning, the driver).
    vorn::platform::requireMachineProfile();
    if (kPublishHook) {
        kernelEndMarkerHook = reinterpret_cast<void*>(&pvCallback);
    }
    // A missing or extra argument is refused before anything is allocated, with what the worker
    // takes.
    if (argc != 8) {
        const std::string usage =
            std::string("Usage: ") + kBuildName +
            " <package> <logical processor> <big-core count> <level> <option 1> <option 2>"
            " <SMT flag>\n";
        refuseCount(argc - 1, 7, usage.c_str());
    }
    // A number outside what the worker takes is named with what was typed: the bare "Unsupported
    // options" would leave the caller to guess which.
    rangedArgument(argv[1], "package", 0, 0, "0");
    const std::int64_t processor =
        rangedArgument(argv[2], "logical processor", 0, 63, "0 to 63 (a processor of group 0)");
    (void)numberArgument(argv[3], "big-core count");  // converted, never used
    const std::int64_t level = numberArgument(argv[4], "level");
    if (!accepted(level)) refuseArgument(argv[4], "level", acceptedLevels().c_str());
    const std::int64_t option1 = rangedArgument(argv[5], "option 1", 1, 3, "1, 2 or 3");
    const std::int64_t option2 = rangedArgument(argv[6], "option 2", 0, 1, "0 or 1");
    const std::int64_t smt = rangedArgument(argv[7], "SMT flag", 0, 1, "0 or 1");
    if (level != 100 && option1 == 3) refuseArgument(argv[5], "option 1", "1 or 2 (3 only at level 100)");

    std::uint64_t auxPage = 0, segment = 0, centre = 0;
    switch (placeSegment(auxPage, segment, centre)) {
        case Placement::placed:
            break;
        case Placement::auxRefused:
            std::printf("ERROR: aux memory allocation failed.\n");
            std::fflush(stdout);
            return 1;
        case Placement::segmentRefused:
            std::printf("ERROR: segment memory allocation failed.\n");
            std::fflush(stdout);
            return 1;
    }
    publishKernelVariables(auxPage, segment, centre);
    launch.processor = static_cast<std::int32_t>(processor);
    launch.option1 = static_cast<std::int32_t>(option1);
    launch.affinity = win::GROUP_AFFINITY{win::KAFFINITY{1} << processor, 0, {0, 0, 0}};
    launch.auxPage = auxPage;
    launch.segment = segment;
    launch.centre = centre;

    const UnitEntry* unit = selectUnit(level, option1, option2, smt, (processor & 1) != 0);
    if (unit == nullptr) {
        std::fprintf(stderr, "Invalid CoreAVX options.\n");
        std::fflush(stderr);
        return -1;
    }
    // A processor without the unit's instruction sets would end in SIGILL.
    requireFeatures(unit->features, unit->featureNames, 1);
    launch.setup = unit->setup;

    std::thread worker;
    try {
        worker = std::thread(workerThread, launch);
    } catch (const std::system_error&) {
        return 1;
    }
    worker.join();
    return 0;
}
