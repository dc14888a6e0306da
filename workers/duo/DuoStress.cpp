// duo_stress: loads one logical processor with two kernel threads at once, thread A with 128-bit
// multiply-subtracts, loads and shuffles, thread B with 128-bit multiply-adds and stores, at one
// of six levels. Usage: duo_stress level cpu third.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/machine/ProfileErrors.h"
#include "platform/win/Win.h"
#include "workers/frame/FeatureGuard.h"
#include "workers/frame/WorkerArguments.h"
#include "workers/frame/WorkerFrame.h"

extern "C" {
void duoA100();
void duoA90();
void duoA80();
void duoA70();
void duoA60();
void duoA50();
void duoB100();
void duoB90();
void duoB80();
void duoB70();
void duoB60();
void duoB50();
}

namespace {

using namespace vorn::workers;
namespace win = vorn::win;
using Unit = void (*)();

std::int32_t level = 0;  // written before the threads start, only read afterwards

Unit unitOf(bool threadA) {
    struct Row {
        std::int32_t level;
        Unit a, b;
    };
    static constexpr Row kTable[] = {{100, duoA100, duoB100}, {90, duoA90, duoB90}, {80, duoA80, duoB80},
                                     {70, duoA70, duoB70},    {60, duoA60, duoB60}, {50, duoA50, duoB50}};
    for (const Row& row : kTable) {
        if (row.level == level) return threadA ? row.a : row.b;
    }
    return nullptr;
}

// A kernel thread: pins itself to `mask`, tells the main thread whether that worked, then runs
// its unit for ever, or returns at once when the level has none.
void kernelThread(bool threadA, win::DWORD_PTR mask, std::promise<bool> pinned) {
    pinned.set_value(win::SetThreadAffinityMask(win::GetCurrentThread(), mask) != 0);
    if (const Unit unit = unitOf(threadA)) unit();
}

// Nothing is printed: one character is read, and the process ends with 1 whatever its threads do.
[[noreturn]] void failurePath() {
    std::getchar();
    std::fflush(stdout);
    std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    // A machine profile the worker cannot run on is told first, with its one line, not through
    // what it would break later (pinning, the driver).
    vorn::platform::requireMachineProfile();
    // An extra argument is as much a mistake as a missing one.
    if (argc != 4) refuseCount(argc - 1, 3, "Usage: duo_stress <level> <logical processor> <third>\n");
    const std::int64_t levelArgument = numberArgument(argv[1], "level");
    // A level past 32 bits is no level of the table either.
    level = levelArgument >= INT32_MIN && levelArgument <= INT32_MAX
                ? static_cast<std::int32_t>(levelArgument)
                : 0;
    // A level without units would start two threads that end at once and load nothing.
    if (unitOf(true) == nullptr) refuseArgument(argv[1], "level", "50, 60, 70, 80, 90 or 100");
    const std::int64_t cpu = rangedArgument(argv[2], "logical processor", 0, 63, "0 to 63");
    [[maybe_unused]] const std::int64_t third = numberArgument(argv[3], "third argument");
    // Every unit names registers 16 to 31: without AVX-512F/VL it would die of SIGILL.
    requireFeatures(featureAvx | featureFma | featureAvx512F | featureAvx512VL, "AVX-512F/VL", 1);

    std::uint64_t aux = 0, segment = 0, centre = 0;
    if (placeSegment(aux, segment, centre) != Placement::placed) failurePath();
    publishKernelVariables(aux, segment, centre);

    const auto mask = win::DWORD_PTR{1} << cpu;
    std::promise<bool> pinnedA, pinnedB;
    auto resultA = pinnedA.get_future();
    auto resultB = pinnedB.get_future();
    std::thread a, b;
    try {
        a = std::thread(kernelThread, true, mask, std::move(pinnedA));
        b = std::thread(kernelThread, false, mask, std::move(pinnedB));
    } catch (const std::system_error&) {
        failurePath();
    }
    const bool pinned = resultA.get();
    if (!resultB.get() || !pinned) failurePath();
    a.join();
    b.join();
    return 1;  // the units never return: a thread that ended loaded nothing
}
