// The small-core workers (ovn_smallcore_stress, ovnN_smallcore_stress, ovnPS_smallcore_stress):
// pin the whole process to one logical processor and run the unit of the level there. One source;
// each program is built with its own VORN_SMALLCORE_* definition and its own units.

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/machine/ProfileErrors.h"
#include "platform/win/Win.h"
#include "workers/frame/FeatureGuard.h"
#include "workers/frame/WorkerArguments.h"
#include "workers/frame/WorkerFrame.h"

namespace {

struct LevelUnit {
    int level;
    void (*setup)();
};

}  // namespace

#if defined(VORN_SMALLCORE_N)
extern "C" void smallUnit80();
extern "C" void smallUnit90();
extern "C" void smallUnit100();
namespace {
constexpr LevelUnit kUnits[] = {{80, smallUnit80}, {90, smallUnit90}, {100, smallUnit100}};
constexpr bool kIpcHook = false;
}  // namespace
#elif defined(VORN_SMALLCORE_PS)
extern "C" void smallUnit16();
namespace {
constexpr LevelUnit kUnits[] = {{100, smallUnit16}};
constexpr bool kIpcHook = true;
}  // namespace
#else
extern "C" void smallUnit100();
namespace {
constexpr LevelUnit kUnits[] = {{100, smallUnit100}};
constexpr bool kIpcHook = false;
}  // namespace
#endif

namespace {

using namespace vorn::workers;
namespace win = vorn::win;

std::int32_t level = 100;
std::uint32_t affinityMask = 0xFFFFFFFF;

extern "C" int ipcCallback(std::int32_t value) {
    std::printf("IPC: %d\n", value);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A machine profile the worker cannot run on is told first, with its one line, not through
    // what it would break later (pinning, the driver).
    vorn::platform::requireMachineProfile();
    if (kIpcHook) {
        kernelEndMarkerHook = reinterpret_cast<void*>(&ipcCallback);
    }
    if (argc != 4) {
        // Not a run of the main program's: a failure, whatever was asked.
        std::printf("Not a command prompt version\n");
        std::printf("This library is part of the software utility!");
        std::fflush(stdout);
        return 1;
    }
    const std::int64_t levelArgument = numberArgument(argv[1], "level");
    level = levelArgument >= INT32_MIN && levelArgument <= INT32_MAX
                ? static_cast<std::int32_t>(levelArgument)
                : 0;
    if (std::strncmp(argv[3], "LP", 2) == 0) {
        // The mask has 32 bits: a processor it cannot name is refused with what was typed.
        std::int64_t n = 0;
        if (!wholeNumber(argv[3] + 2, n)) refuseNumber(argv[3], "logical processor");
        if (n < 0 || n > 31) refuseArgument(argv[3], "logical processor", "LP0 to LP31");
        affinityMask = std::uint32_t{1} << n;
    }
    if (win::SetProcessAffinityMask(win::GetCurrentProcess(), affinityMask) == win::FALSE) {
        std::printf("Error setting affinity mask <%d>\n", static_cast<std::int32_t>(affinityMask));
        std::fflush(stdout);
        return 1;
    }
    win::Sleep(0);
    void (*unit)() = nullptr;
    for (const auto& u : kUnits) {
        if (u.level == level) unit = u.setup;
    }
    if (unit == nullptr) {
        std::printf("Invalid power level specified by user.!\nEnter \"%s h\" for help\n", argv[0]);
        std::fflush(stdout);
        return 1;
    }
    // Both units are 256- or 128-bit fused multiply-adds: without them the worker would die of SIGILL.
    requireFeatures(featureAvx | featureFma, "AVX/FMA", 1);
    std::uint64_t auxPage = 0, segment = 0, centre = 0;
    if (placeSegment(auxPage, segment, centre) != Placement::placed) {
        std::printf(" memory can not be allocated\n");
        std::fflush(stdout);
        std::getchar();
        return 1;
    }
    publishKernelVariables(auxPage, segment, centre);
    unit();
    return 0;
}
