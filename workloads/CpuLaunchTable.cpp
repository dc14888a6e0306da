/*
 * Picks the worker program for one logical processor, builds its command line, and tells
 * beforehand whether a platform can run a test at a level. cpuWorkerCommand decides by family,
 * then variant, then core class, and cpuTestRunsOn probes that same function, so both agree on the
 * program. The chosen level goes into the command line without being compared with
 * coreWorkerLevels, which a caller has to ask separately. Nothing is started here, and the only
 * state carried between calls is the small-core count the caller owns.
 */
#include "workloads/CpuLaunchTable.h"

#include <array>
#include <cstdio>
#include <utility>
#include <vector>

namespace vorn {
namespace {

constexpr std::int32_t kPellorFamily = 2;
constexpr std::size_t kCommandBufferChars = 256;

// These numbers go into the package worker's command line. Only 3 to 6 have a load in
// packageWorkerHasLoad, so the other names are refused wherever that worker is the choice.
constexpr std::array<std::pair<std::string_view, std::int32_t>, 9> kTestNumbers = {{
    {"Thermal Workload", 1},
    {"ntdp", 2},
    {"AVX1", 3},
    {"AVX2", 4},
    {"avx512", 5},
    {"pmax", 6},
    {"pmax-app", 7},
    {"TurboTest Big Core", 11},
    {"TurboTest Small Core", 12},
}};

// The levels of the core workers, as they take them: the big-core builds' level tables (their
// calibrations) and the small-core programs' own levels. A test of the workers holds this table
// against the workers' calibrations and programs.
struct CoreWorker {
    std::string_view program;
    bool bigCore;  // without SMT only the level-100 unit runs
    std::vector<std::int32_t> levels;
};

const std::vector<CoreWorker>& coreWorkers() {
    static const std::vector<CoreWorker> workers = {
        {"ovnS_stress.exe", true, {50, 60, 70, 80, 90, 100}},
        {"ovnPS_stress.exe", true, {100}},
        {"ovnP_stress.exe", true, {50, 60, 70, 80, 90, 100}},
        {"ovnM_stress.exe", true, {50, 60, 70, 80, 90, 100}},
        {"ovn_smallcore_stress.exe", false, {100}},
        {"ovnN_smallcore_stress.exe", false, {80, 90, 100}},
        {"ovnPS_smallcore_stress.exe", false, {100}},
    };
    return workers;
}

// The format is built at run time and passed through C varargs, so the number, width and
// signedness of the arguments must match its conversions by hand. `level` and `smt` are only
// recorded in the result and must equal what the text gives the program.
template <class... Args>
CpuLaunchCommand command(std::string_view program, std::int32_t level, bool smt, const char* format,
                         Args... args) {
    char buffer[kCommandBufferChars];
    // A longer text is cut, as the worker's command buffer would cut it.
    std::snprintf(buffer, sizeof buffer, format, args...);
    return {std::string(program), buffer, level, smt};
}

// Package 0, processor 4, 8 big cores, level 80 with SMT gives "ovnP_stress.exe 0 4 8 80 1 1 1".
CpuLaunchCommand bigCoreWorker(std::string_view program, const CpuLaunchInputs& in) {
    std::string format = std::string(program) + " %u %u %u %d %d %d %d";
    return command(program, in.level, in.smt, format.c_str(), in.package, in.processor, in.bigCount, in.level,
                   1, 1, in.smt ? 1 : 0);
}

// `level` is separate from in.level because some variants run a fixed 100. Level 90 on processor
// 17 with SMT ends in "90 HT1 LP17 " with `ht`, else in "90 1 LP17 ".
CpuLaunchCommand smallCoreWorker(std::string_view program, std::int32_t level, bool ht,
                                 const CpuLaunchInputs& in) {
    std::string format = std::string(program) + (ht ? " %d HT%d LP%u " : " %d %d LP%u ");
    return command(program, level, in.smt, format.c_str(), level, in.smt ? 1 : 0, in.processor);
}

// Variant 2 loads one, two or three small-core threads at 70, 80 and 90, all of them at 100.
bool smallCoreRuleAllows(std::int32_t level, std::uint32_t count) {
    // `count` is the number before this start: at 80, counts 0 and 1 pass and the third processor
    // gets nothing. Levels 50 and 60 start none.
    switch (level) {
        case 100:
            return true;
        case 70:
            return count < 1;
        case 80:
            return count < 2;
        case 90:
            return count < 3;
        default:
            return false;
    }
}

}  // namespace

std::int32_t cpuCoreTestNumber(std::string_view test) {
    for (const auto& [name, number] : kTestNumbers) {
        if (name == test) return number;
    }
    return 0;
}

// Each workerTest must be spelled as in kTestNumbers, since the lookup is exact; the three give 3,
// 4 and 5.
const std::array<TurboCheckPass, 3>& turboCheckPasses() {
    static constexpr std::array<TurboCheckPass, 3> passes = {{
        {"sse", "AVX1"},
        {"avx2", "AVX2"},
        {"avx512", "avx512"},
    }};
    return passes;
}

// Outside Pellor this is the package worker even for variants whose processors get core workers,
// so it need not be the program a processor is given.
std::string_view cpuCheckedProgram(std::int32_t family) {
    return family == kPellorFamily ? "plr_stress.exe" : kPackageWorker;
}

bool packageWorkerHasLoad(std::int32_t testNumber, std::int32_t level) {
    switch (testNumber) {
        case 3:
            // Level 95 is refused here but accepted by the percentage tests below.
            return level >= 50 && level <= 100 && level % 10 == 0;
        case 4:
        case 5:
        case 6:
            // A percentage: the worker refuses any other level and ends at once.
            return level >= 0 && level <= 100;
        default:
            return false;
    }
}

bool cpuTestRunsOn(std::int32_t family, std::int32_t variant, std::string_view test,
                   std::optional<std::int32_t> level) {
    if (test == "turbo-bin") {
        // Its passes run the vector tests at full level, whatever the request's level.
        for (const TurboCheckPass& pass : turboCheckPasses()) {
            if (!cpuTestRunsOn(family, variant, pass.workerTest, 100)) return false;
        }
        return true;
    }
    // The program is the launch table's own choice; only the package worker depends on the test.
    CpuLaunchInputs in;
    // in.level keeps its default of 100, at which the small-core rule allows a start at any count,
    // so the probe finds the program whatever the requested level.
    in.family = family;
    in.variant = variant;
    in.test = std::string(test);
    in.currentTest = in.test;
    in.inBig = true;
    std::uint32_t smallCount = 0;
    auto command = cpuWorkerCommand(in, smallCount);
    // Variant 3 starts nothing on big cores, so its program only shows up when asked as a small
    // core. inBig has to be cleared because the table looks at it first.
    if (!command) {
        in.inBig = false;
        in.inSmall = true;
        command = cpuWorkerCommand(in, smallCount);
    }
    if (command && command->program == "plr_stress.exe") {
        // The power-level worker takes 50 to 100 in steps of ten, for every test.
        return !level || (*level >= 50 && *level <= 100 && *level % 10 == 0);
    }
    if (!command || command->program != kPackageWorker) return true;
    const std::int32_t number = cpuCoreTestNumber(test);
    if (level) return packageWorkerHasLoad(number, *level);
    // Every test number that has a load at all has one at 50, so these levels are enough to find
    // it; "ntdp" (2) fails them all.
    for (const std::int32_t each : {50, 60, 70, 80, 90, 100}) {
        if (packageWorkerHasLoad(number, each)) return true;
    }
    return false;
}

std::vector<std::int32_t> coreWorkerLevels(std::string_view program, bool smt) {
    for (const CoreWorker& worker : coreWorkers()) {
        if (worker.program != program) continue;
        // Must come before the table's levels: "ovnP_stress.exe" without SMT yields 100 alone, not
        // 50 to 100.
        if (worker.bigCore && !smt) return {100};
        return worker.levels;
    }
    return {};
}

// False also covers programs that are no core worker, so it does not prove a small-core one.
bool isBigCoreWorker(std::string_view program) {
    for (const CoreWorker& worker : coreWorkers()) {
        if (worker.program == program) return worker.bigCore;
    }
    return false;
}

// A processor in both core sets counts as big, since inBig is tested first throughout.
std::optional<CpuLaunchCommand> cpuWorkerCommand(const CpuLaunchInputs& in, std::uint32_t& smallCoreCount) {
    const int s = in.smt ? 1 : 0;
    if (in.family == kPellorFamily) {
        int t = 3;
        if (in.inBig) {
            // The first argument follows currentTest, not `test`, which only the package worker's
            // number uses. A processor in neither set keeps 3 and still gets a command.
            t = in.currentTest == "TurboTest Big Core" ? 12 : 3;
        } else if (in.inSmall) {
            t = in.currentTest == "TurboTest Small Core" ? 13 : 10;
        }
        return command("plr_stress.exe", in.level, in.smt, "plr_stress.exe %d %d %u %u %d %d", t, in.level,
                       in.group, in.processor, s, in.threadIndex);
    }
    switch (in.variant) {
        case 2:
            if (in.inBig) return bigCoreWorker("ovnM_stress.exe", in);
            // The count moves only when a command is returned, so one counter must serve all
            // processors of a launch. At level 80 the first two small cores get a worker and the
            // third none. Each worker is told 100, because the number of loaded threads makes the
            // difference.
            if (in.inSmall && smallCoreRuleAllows(in.level, smallCoreCount)) {
                ++smallCoreCount;
                return smallCoreWorker("ovn_smallcore_stress.exe", 100, false, in);
            }
            return std::nullopt;
        case 0:
        case 1:
            if (in.inBig) return bigCoreWorker("ovnP_stress.exe", in);
            // A request of 80 still runs the small-core program at 100, while 60 and 70 leave
            // these cores idle.
            if (in.inSmall && in.level != 70 && in.level != 60) {
                return smallCoreWorker("ovn_smallcore_stress.exe", 100, false, in);
            }
            return std::nullopt;
        case 3:
            if (in.inBig) return std::nullopt;
            // The requested level is passed on unchanged, so 70 yields a command although
            // coreWorkerLevels lists only 80, 90 and 100 for this program.
            if (in.inSmall) return smallCoreWorker("ovnN_smallcore_stress.exe", in.level, true, in);
            return std::nullopt;
        case 5:
            // The big cores get the requested level, though this program lists only 100; the small
            // cores are given 100 whatever was asked.
            if (in.inBig) return bigCoreWorker("ovnPS_stress.exe", in);
            if (in.inSmall) return smallCoreWorker("ovnPS_smallcore_stress.exe", 100, false, in);
            return std::nullopt;
        case 4:
            if (in.inBig) return bigCoreWorker("ovnS_stress.exe", in);
            if (in.inSmall) return smallCoreWorker("ovn_smallcore_stress.exe", 100, true, in);
            return std::nullopt;
        default:
            // Core class plays no part here. The processor is named by group and number within it,
            // not by its system-wide number, and an unknown test name is passed as 0.
            return command(kPackageWorker, in.level, in.smt, "peak_stress.exe %u %d %d %u %u %d %d",
                           in.signature, cpuCoreTestNumber(in.test), in.level, in.group, in.number, s,
                           in.threadIndex);
    }
}

}  // namespace vorn
