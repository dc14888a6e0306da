/*
 * Ends a worker early when the processor or the OS lacks an instruction set it needs. A feature
 * counts as present when its CPUID bit is set and, for the AVX family, XCR0 also shows that the OS
 * saves the registers involved. Callers must ask before the first such instruction runs.
 */
#include "workers/frame/FeatureGuard.h"

#include <cpuid.h>

#include <cstdio>
#include <cstdlib>

namespace vorn::workers {

namespace {

struct Leaf {
    unsigned a = 0, b = 0, c = 0, d = 0;
};

Leaf cpuid(unsigned leaf, unsigned subleaf) {
    Leaf r;
    if (__get_cpuid_count(leaf, subleaf, &r.a, &r.b, &r.c, &r.d) == 0) {
        // A leaf the processor does not offer reads as all zeros, so its features count as
        // missing.
        return Leaf{};
    }
    return r;
}

std::uint64_t xcr0() {
    std::uint32_t lo = 0, hi = 0;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t{hi} << 32) | lo;
}

}  // namespace

std::uint32_t missingFeatures(std::uint32_t wanted) {
    const Leaf l1 = cpuid(1, 0);
    const Leaf l7 = cpuid(7, 0);
    const bool osxsave = (l1.c & (1u << 27)) != 0;
    // Without OSXSAVE, xgetbv itself would raise an invalid-opcode fault; 0 leaves only MMX to be
    // found.
    const std::uint64_t enabled = osxsave ? xcr0() : 0;
    const bool avxState = (enabled & 0x6) == 0x6;                // SSE and AVX state
    const bool zmmState = avxState && (enabled & 0xE0) == 0xE0;  // opmask, ZMM_Hi256, Hi16_ZMM
    std::uint32_t present = 0;
    if ((l1.d & (1u << 23)) != 0) present |= featureMmx;
    if (avxState && (l1.c & (1u << 28)) != 0) present |= featureAvx;
    if (avxState && (l1.c & (1u << 12)) != 0) present |= featureFma;
    if (avxState && (l7.b & (1u << 5)) != 0) present |= featureAvx2;
    if (zmmState && (l7.b & (1u << 16)) != 0) present |= featureAvx512F;
    if (zmmState && (l7.b & (1u << 31)) != 0) present |= featureAvx512VL;
    return wanted & ~present;
}

void requireFeatures(std::uint32_t wanted, const std::string& setName, int exitCode) {
    if (missingFeatures(wanted) != 0) {
        std::printf("ERROR: processor lacks %s.\n", setName.c_str());
        std::fflush(stdout);
        std::exit(exitCode);
    }
}

}  // namespace vorn::workers
