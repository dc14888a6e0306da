#pragma once
// What the worker tests share beside kinspect: the host CPUs a simulated processor is pinned to
// (from the testing library), and the lanes of a vector register as kinspect reads it.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testing/WorkerMachine.h"
#include "workers/frame/FeatureGuard.h"
#include "workers/kview/KView.h"

namespace vorn::kinspect {

// Where every worker places its segment: 2^46 with 48-bit user addresses.
inline constexpr std::uint64_t kCentre = std::uint64_t{1} << 46;
// mmap's flag for an exact address: refusing the calls that carry it refuses every segment.
inline constexpr std::uint32_t kMapFixedNoReplace = 0x100000;

// Whether this processor lacks what the AVX-512 units need (their tests skip then). Inline: a
// test that asks links the frame itself.
inline bool lacksAvx512() {
    using namespace vorn::workers;
    return missingFeatures(featureAvx | featureFma | featureAvx512F | featureAvx512VL) != 0;
}

// A launch of the worker `executable` with `args` on the simulated machine `profile`; the
// worker's own leak check is off (LeakSanitizer cannot stop a traced process at its exit).
Launch workerLaunch(const std::string& executable, const std::vector<std::string>& args,
                    const std::string& profile);

// A symbol of the test's own image as an address the compiler makes no assumption about (the
// layout tests read before and past it).
inline const std::uint8_t* launder(const std::uint8_t* p) {
    asm("" : "+r"(p));
    return p;
}

inline std::uint64_t word(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

using vorn::test::hostCpusOf;

// Lane `i` (64-bit) of a register as Worker::vector returns it.
std::uint64_t lane(const std::array<std::uint8_t, 64>& v, int i);

}  // namespace vorn::kinspect
