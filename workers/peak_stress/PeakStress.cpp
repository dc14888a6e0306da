// peak_stress: loads one logical processor with AVX-512-encoded fused multiply-adds and stores,
// 128-bit at six levels (test 3), 256-bit (test 4) or 512-bit (tests 5 and 6), the unit chosen by
// the processor's thread index within its core.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/machine/ProfileErrors.h"
#include "platform/win/Win.h"
#include "workers/frame/FeatureGuard.h"
#include "workers/frame/WorkerArguments.h"
#include "workers/frame/WorkerFrame.h"

extern "C" {
void peakX100_0();
void peakX100_1();
void peakX90_0();
void peakX90_1();
void peakX80_0();
void peakX80_1();
void peakX70_0();
void peakX70_1();
void peakX60_0();
void peakX60_1();
void peakX50_0();
void peakX50_1();
void peakW0();
void peakW1();
void peakZ0_test5();
void peakZ1_test5();
void peakZ0_test6();
void peakZ1_test6();
}

namespace {

using namespace vorn::workers;
namespace win = vorn::win;

using Unit = void (*)();

// The signatures this worker was written for; kept, never compared (every signature runs).
constexpr std::uint32_t kSupportedSignature = 0x806F0;
constexpr std::uint32_t kThrottlePeriod = 53000;
constexpr std::uint64_t kThrottleSleepNs = 225;

// The unit of the record's test, level and thread index, or none.
Unit chooseUnit(const WorkerRecord& record) {
    const auto smt = static_cast<std::uint32_t>(record.option5);
    const auto thread = static_cast<std::uint32_t>(record.option6);
    if (smt > 1 || thread > 1) return nullptr;
    struct Row {
        std::int32_t test;
        std::int32_t level;  // 0: any level
        Unit units[2];
    };
    static constexpr Row kTable[] = {
        {3, 100, {peakX100_0, peakX100_1}},
        {3, 90, {peakX90_0, peakX90_1}},
        {3, 80, {peakX80_0, peakX80_1}},
        {3, 70, {peakX70_0, peakX70_1}},
        {3, 60, {peakX60_0, peakX60_1}},
        {3, 50, {peakX50_0, peakX50_1}},
        {4, 0, {peakW0, peakW1}},
        {5, 0, {peakZ0_test5, peakZ1_test5}},
        {6, 0, {peakZ0_test6, peakZ1_test6}},
    };
    for (const Row& row : kTable) {
        if (row.test == record.test && (row.level == 0 || row.level == record.level)) {
            return row.units[thread];
        }
    }
    return nullptr;
}

// The signature word: hexadecimal digits (the main program writes the signature's decimal digits,
// which read as such too), with or without "0x", within 32 bits.
std::uint32_t signatureArgument(const char* text) {
    const std::string_view word(text);
    const std::string_view digits =
        word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X') ? word.substr(2) : word;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        refuseArgument(text, "processor signature", "a hexadecimal number within 32 bits, such as 806F0");
    }
    return value;
}

// Enters the record's unit (never returns) or, when there is none, says so and gives 1.
int runWorkerTest(WorkerRecord& record) {
    publishKernelVariables(record);
    const win::GROUP_AFFINITY affinity = record.affinity;
    if (!setWorkerAffinity(record, affinity)) {
        std::printf("SetProcessAffinityMask error %d.\n", static_cast<int>(win::GetLastError()));
        std::fflush(stdout);
    }
    const Unit unit = chooseUnit(record);
    if (unit == nullptr) {
        std::printf("** Not implemented **\n");
        return 1;
    }
    if (record.test == 3 && record.level == 50) {
        kernelThrottlePeriod = kThrottlePeriod;
        kernelThrottleSleepNs = kThrottleSleepNs;
    }
    std::fflush(stdout);
    unit();
    return 0;  // never reached: the units do not return
}

}  // namespace

int main(int argc, char** argv) {
    // A machine profile the worker cannot run on is told first, with its one line, not through
    // what it would break later (pinning, the driver).
    vorn::platform::requireMachineProfile();
    kernelThrottleCallback = throttleThunk;
    if (argc != 8) {
        refuseCount(
            argc - 1, 7,
            "Usage: peak_stress <processor signature> <test> <level> <processor group> <logical processor>"
            " <SMT flag> <thread index>\n");
    }
    WorkerRecord record;
    record.signatures.push_back(kSupportedSignature);
    // The processor's signature in hexadecimal; no unit depends on it, but a word that is none is
    // a command line nobody meant.
    [[maybe_unused]] const std::uint32_t signature = signatureArgument(argv[1]);
    // Each number is checked against what the worker takes before anything is placed: cut to 32
    // or 16 bits, or taken modulo 64, it would run what nobody typed.
    const std::int64_t test = rangedArgument(argv[2], "test number", 1, 8, "1 to 8");
    record.test = static_cast<std::int32_t>(test);
    // A percentage; test 3 has units at 50 to 100 by tens, the other tests run every level alike.
    record.level = static_cast<std::int32_t>(rangedArgument(argv[3], "level", 0, 100, "0 to 100"));
    const auto group =
        static_cast<std::uint16_t>(rangedArgument(argv[4], "processor group", 0, 65535, "0 to 65535"));
    const auto processor = static_cast<std::uint64_t>(
        rangedArgument(argv[5], "logical processor", 0, 63, "0 to 63 (its number within the group)"));
    record.option5 = static_cast<std::int32_t>(rangedArgument(argv[6], "SMT flag", 0, 1, "0 or 1"));
    record.option6 = static_cast<std::int32_t>(rangedArgument(argv[7], "thread index", 0, 1, "0 or 1"));
    record.affinity = win::GROUP_AFFINITY{win::KAFFINITY{1} << processor, group, {0, 0, 0}};

    // Every unit uses the EVEX encoding (registers 16 to 31): without the set it would die of
    // SIGILL on its first instruction.
    requireFeatures(featureAvx | featureFma | featureAvx512F | featureAvx512VL, "AVX-512F/VL", -1);
    if (const int refused = prepareWorker(record, false); refused != 0) {
        return refused;
    }
    const int result = runWorkerTest(record);
    releaseWorker(record);
    return result;
}
