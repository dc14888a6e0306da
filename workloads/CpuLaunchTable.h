#pragma once
// Which worker program a logical processor gets, and its command line, by platform family and
// variant and by the processor's core class.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// The worker test numbers of the CPU test names (exact, case-sensitive); 0 for any other text.
std::int32_t cpuCoreTestNumber(std::string_view test);

// One pass of the turbo check: the instruction-set name it publishes (its test number is that of
// the name, so 0 for "sse" and "avx2"), and the core test whose worker number the package worker
// gets, so that it runs 128-, 256- and 512-bit units in turn.
struct TurboCheckPass {
    std::string_view name;
    std::string_view workerTest;
};
// The passes of the turbo check, in their order.
const std::array<TurboCheckPass, 3>& turboCheckPasses();

// The program whose presence every CPU start checks first: the power-level worker on Pellor, the
// package worker elsewhere.
std::string_view cpuCheckedProgram(std::int32_t family);

// The package worker, which serves the platforms the other CPU workers do not.
inline constexpr std::string_view kPackageWorker = "peak_stress.exe";

// Whether the package worker has a load for a worker test number at a level: the 128-bit test at
// 50 to 100 in steps of ten, the 256-bit and 512-bit tests and pmax at 0 to 100. Any other test
// it reports as not implemented, and any other level as invalid, and ends at once.
bool packageWorkerHasLoad(std::int32_t testNumber, std::int32_t level);

// Whether the worker program a platform's processors get has a load for the CPU test `test`: at
// `level`, or at some level when none is given. The catalogue offers no other test there, and a
// start refuses it. The power-level worker (Pellor) takes levels 50 to 100 in steps of ten. The
// core workers of the Orvane variants run every test; the levels they take depend on the processor
// and SMT (coreWorkerLevels), which a start asks of each worker it would launch.
bool cpuTestRunsOn(std::int32_t family, std::int32_t variant, std::string_view test,
                   std::optional<std::int32_t> level = std::nullopt);

// The levels a core worker program of the Orvane variants (file name with ".exe") runs at as the
// launch table starts it, `smt` being the SMT flag its command line gives it, in ascending order:
// a big-core build those of its level table with SMT (both CoreAVX options 1), its level-100 unit
// alone without; a small-core program its own levels. Any other level ends the worker at its
// start. Empty for a program that is no core worker.
std::vector<std::int32_t> coreWorkerLevels(std::string_view program, bool smt);
// Whether `program` is one of the big-core builds.
bool isBigCoreWorker(std::string_view program);

struct CpuLaunchInputs {
    std::int32_t family = 0;
    std::int32_t variant = 0;
    bool inBig = false;       // a member of the big-core set
    bool inSmall = false;     // a member of the small-core set
    std::string currentTest;  // the "core-test" of the last Run
    std::string test;         // the test whose number a package worker gets
    std::uint32_t package = 0;
    std::uint32_t processor = 0;  // logical processor number of the whole system
    std::int32_t threadIndex = 0;
    bool smt = false;
    std::uint32_t signature = 0;
    std::int32_t level = 100;
    std::uint32_t group = 0;     // processor group of the processor
    std::uint32_t number = 0;    // its number within the group
    std::uint32_t bigCount = 0;  // members of the big-core set
};

struct CpuLaunchCommand {
    std::string program;      // file name, as the installation names it (".exe")
    std::string commandLine;  // program name first, at most 255 characters
    std::int32_t level = 0;   // the level the command line gives the program
    bool smt = false;         // the SMT flag it gives
};

// The worker for one processor; nothing when the table starts none there. `smallCoreCount` is the
// variant-2 count of small-core workers started since the last stop, moved on when one starts.
std::optional<CpuLaunchCommand> cpuWorkerCommand(const CpuLaunchInputs& in, std::uint32_t& smallCoreCount);

}  // namespace vorn
