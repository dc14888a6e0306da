// The small-core workers (ovn_smallcore_stress, ovnN_smallcore_stress, ovnPS_smallcore_stress):
// pin the whole process to one logical processor and run the unit of the level there. One source;
// each program is built with its own VORN_SMALLCORE_* definition and its own units.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/machine/ProfileErrors.h"
#include "platform/win/Win.h"
#include "sdk/numbers/Numbers.h"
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
constexpr const char* kProgram = "ovnN_smallcore_stress";
constexpr const char* kLevels = "80, 90 or 100";
}  // namespace
#elif defined(VORN_SMALLCORE_PS)
extern "C" void smallUnit16();
namespace {
constexpr LevelUnit kUnits[] = {{100, smallUnit16}};
constexpr bool kIpcHook = true;
constexpr const char* kProgram = "ovnPS_smallcore_stress";
constexpr const char* kLevels = "100";
}  // namespace
#else
extern "C" void smallUnit100();
namespace {
constexpr LevelUnit kUnits[] = {{100, smallUnit100}};
constexpr bool kIpcHook = false;
constexpr const char* kProgram = "ovn_smallcore_stress";
constexpr const char* kLevels = "100";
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
        const std::string usage = std::string("Usage: ") + kProgram + " <level: " + kLevels +
                                  "> <SMT flag: 0, 1, HT0 or HT1> LP<logical processor: 0 to 31>\n";
        refuseCount(argc - 1, 3, usage.c_str());
    }
    // Every word is checked before the process is pinned: a level without a unit, an SMT word that
    // is no flag, or a processor word that names no processor would pin or run what nobody asked.
    const std::int64_t levelArgument = numberArgument(argv[1], "level");
    void (*unit)() = nullptr;
    for (const auto& u : kUnits) {
        if (u.level == levelArgument) unit = u.setup;
    }
    if (unit == nullptr) refuseArgument(argv[1], "level", kLevels);
    level = static_cast<std::int32_t>(levelArgument);
    const std::string_view smt(argv[2]);
    if (smt != "0" && smt != "1" && smt != "HT0" && smt != "HT1") {
        refuseArgument(argv[2], "SMT flag", "0, 1, HT0 or HT1");
    }
    // The mask has 32 bits: the word names one of the processors it can hold.
    const auto processor =
        std::strncmp(argv[3], "LP", 2) == 0 ? vorn::numbers::whole(argv[3] + 2, 0, 31) : std::nullopt;
    if (!processor) refuseArgument(argv[3], "logical processor", "LP0 to LP31");
    affinityMask = std::uint32_t{1} << *processor;
    if (win::SetProcessAffinityMask(win::GetCurrentProcess(), affinityMask) == win::FALSE) {
        std::printf("Error setting affinity mask <%d>\n", static_cast<std::int32_t>(affinityMask));
        std::fflush(stdout);
        return 1;
    }
    win::Sleep(0);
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
