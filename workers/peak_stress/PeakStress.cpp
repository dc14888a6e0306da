// peak_stress: loads one logical processor with AVX-512-encoded fused multiply-adds and stores,
// 128-bit at six levels (test 3), 256-bit (test 4) or 512-bit (tests 5 and 6), the unit chosen by
// the processor's thread index within its core.

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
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

// Decimal: leading blanks and a sign, digits up to the first other character (none gives 0),
// saturated at the limits of `Int`.
template <typename Int>
Int decimal(const char* text) {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    constexpr auto high = static_cast<unsigned long long>(std::numeric_limits<Int>::max());
    const unsigned long long limit = negative ? high + 1 : high;
    unsigned long long value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        value = value * 10 + static_cast<unsigned>(*text - '0');
        if (value >= limit) {
            value = limit;
            while (std::isdigit(static_cast<unsigned char>(*text))) ++text;
            break;
        }
    }
    return negative ? static_cast<Int>(-static_cast<long long>(value - 1) - 1) : static_cast<Int>(value);
}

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
        std::printf("ERROR: Invalid number of parameters specified. Expected %d.\n", 7);
        return -1;
    }
    WorkerRecord record;
    record.signatures.push_back(kSupportedSignature);
    // Read as the processor's signature in hexadecimal; no unit depends on it.
    [[maybe_unused]] const auto signature = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 16));
    // Each number is whole before it is read: a malformed one would read as 0.
    static constexpr const char* kWords[] = {"test number",       "level",    "processor group",
                                             "logical processor", "SMT flag", "thread index"};
    for (int i = 2; i < 8; ++i) numberArgument(argv[i], kWords[i - 2]);
    record.test = decimal<std::int32_t>(argv[2]);
    record.level = decimal<std::int32_t>(argv[3]);
    const auto group = static_cast<std::uint16_t>(decimal<std::int32_t>(argv[4]));
    const auto processor = static_cast<std::uint64_t>(decimal<std::int64_t>(argv[5]));
    record.option5 = decimal<std::int32_t>(argv[6]);
    record.option6 = decimal<std::int32_t>(argv[7]);
    record.affinity = win::GROUP_AFFINITY{win::KAFFINITY{1} << (processor % 64), group, {0, 0, 0}};

    if (record.test < 1 || record.test > 8) {
        std::printf("Invalid test number %d specified.\n", record.test);
        return -1;
    }
    // Every unit uses the EVEX encoding (registers 16 to 31): without the set it would die of
    // SIGILL on its first instruction.
    requireFeatures(featureAvx | featureFma | featureAvx512F | featureAvx512VL, "AVX-512F/VL", -1);
    if (prepareWorker(record, false) != 0) {
        return -1;
    }
    const int result = runWorkerTest(record);
    releaseWorker(record);
    return result;
}
