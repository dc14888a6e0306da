// core_kernel_bench [CPU]: the big-core units against the processor's own limits, in one pinned run
// at their real placement. Counted replicas (each pass closes on a counter instead of for ever) of
// units 13, 14 and 15 against a 256-bit peak-FMA loop; then each build's level curve: the FMA rate
// of the unit of each level divided by that of its level-100 unit, flagging inversions.

#include <sched.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "workers/frame/FeatureGuard.h"
#include "workers/frame/WorkerFrame.h"
#include "workers/kview/KView.h"

// Calls a counted unit's setup stub with rbp = passes; the unit returns after them.
extern "C" void runCounted(void (*stub)(), std::uint64_t passes);
asm(R"(
        .text
        .globl runCounted
        .type runCounted, @function
runCounted:
        pushq %rbx
        pushq %rbp
        pushq %r12
        pushq %r13
        pushq %r14
        pushq %r15
        subq $8, %rsp
        movq %rsi, %rbp
        callq *%rdi
        emms
        vzeroupper
        addq $8, %rsp
        popq %r15
        popq %r14
        popq %r13
        popq %r12
        popq %rbp
        popq %rbx
        ret
        .size runCounted, . - runCounted
)");

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Twelve independent 256-bit chains of register-only FMAs: the width's peak instruction rate.
void peakFma256(std::uint64_t iterations) {
    asm volatile(
        "vpcmpeqd %%ymm12, %%ymm12, %%ymm12\n\t"
        "vpsrlq $54, %%ymm12, %%ymm12\n\t"  // 1.0 is 0x3FF0...; build it from all ones
        "vpsllq $52, %%ymm12, %%ymm12\n\t"
        "vxorpd %%ymm13, %%ymm13, %%ymm13\n\t"
        "vmovapd %%ymm12, %%ymm0\n\tvmovapd %%ymm12, %%ymm1\n\tvmovapd %%ymm12, %%ymm2\n\t"
        "vmovapd %%ymm12, %%ymm3\n\tvmovapd %%ymm12, %%ymm4\n\tvmovapd %%ymm12, %%ymm5\n\t"
        "vmovapd %%ymm12, %%ymm6\n\tvmovapd %%ymm12, %%ymm7\n\tvmovapd %%ymm12, %%ymm8\n\t"
        "vmovapd %%ymm12, %%ymm9\n\tvmovapd %%ymm12, %%ymm10\n\tvmovapd %%ymm12, %%ymm11\n\t"
        "1:\n\t"
        "vfmadd231pd %%ymm12, %%ymm13, %%ymm0\n\tvfmadd231pd %%ymm12, %%ymm13, %%ymm1\n\t"
        "vfmadd231pd %%ymm12, %%ymm13, %%ymm2\n\tvfmadd231pd %%ymm12, %%ymm13, %%ymm3\n\t"
        "vfmadd231pd %%ymm12, %%ymm13, %%ymm4\n\tvfmadd231pd %%ymm12, %%ymm13, %%ymm5\n\t"
        "vfmadd231pd %%ymm12, %%ymm13, %%ymm6\n\tvfmadd231pd %%ymm12, %%ymm13, %%ymm7\n\t"
        "vfmadd231pd %%ymm12, %%ymm13, %%ymm8\n\tvfmadd231pd %%ymm12, %%ymm13, %%ymm9\n\t"
        "vfmadd231pd %%ymm12, %%ymm13, %%ymm10\n\tvfmadd231pd %%ymm12, %%ymm13, %%ymm11\n\t"
        "decq %0\n\t"
        "jnz 1b\n\t"
        "vzeroupper"
        : "+r"(iterations)
        :
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
          "xmm12", "xmm13", "cc");
}

// Calls `run(n)` with n growing until one call lasts at least `least`; n and its seconds.
template <class Run>
std::pair<std::uint64_t, double> timed(Run run, std::uint64_t n, double least = 0.25) {
    for (;;) {
        const auto start = Clock::now();
        run(n);
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        if (s >= least) return {n, s};
        n = s > 0.01 ? static_cast<std::uint64_t>(static_cast<double>(n) * least * 1.2 / s) : n * 10;
    }
}

// Multiply-adds per pass of a unit, from its description and its build's exit point.
int fmaPerPass(const json& unit, const json& exit) {
    const std::string kind = unit["unit"];
    if (kind == "bigcore13" || kind == "bigcore14") return 184;
    if (kind == "bigcore15") return 256;
    if (kind == "bigcore16") return unit.contains("exitBlock") ? 4 * unit["exitBlock"].get<int>() + 4 : 240;
    if (exit.is_null()) return 216;
    const int k = exit[0], i = exit[1];
    // The multiply-adds are slots 1, 2, 8 and 9 of a block.
    return 4 * k + (i >= 1) + (i >= 2) + (i >= 8) + (i >= 9);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vorn::workers;
    const int cpu = argc > 1 ? std::atoi(argv[1]) : sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        std::perror("sched_setaffinity");
        return 1;
    }
    if (missingFeatures(featureAvx | featureFma | featureMmx) != 0) {
        std::printf("this processor lacks AVX, FMA or MMX: nothing to measure\n");
        return 0;
    }
    const bool avx512 = missingFeatures(featureAvx512F | featureAvx512VL) == 0;
    std::uint64_t aux = 0, segment = 0, centre = 0;
    if (placeSegment(aux, segment, centre) != Placement::placed) {
        std::printf("no segment\n");
        return 1;
    }
    publishKernelVariables(aux, segment, centre);
    const json calibrations = json::parse(std::ifstream(VORN_BIGCORE_CALIBRATIONS));
    const auto symbols = vorn::kinspect::symbolTable("/proc/self/exe");

    const auto [peakN, peakS] = timed(peakFma256, 100000);
    const double peak = 12.0 * static_cast<double>(peakN) / peakS;
    std::printf("CPU %d, centre 0x%llx\n256-bit peak: %.3f G FMA instructions/s\n\n", cpu,
                static_cast<unsigned long long>(centre), peak / 1e9);

    // The FMA rate of a build's unit: passes x multiply-adds per pass / time.
    auto rate = [&](const std::string& build, int unit) {
        const std::string symbol = build.substr(0, build.find('_')) + "Unit" + std::to_string(unit);
        auto* stub = reinterpret_cast<void (*)()>(symbols.at(symbol));
        const json& exit = calibrations["builds"][build]["exits"].value(std::to_string(unit), json());
        const int fma = fmaPerPass(calibrations["units"][std::to_string(unit)], exit);
        const auto [n, s] = timed([&](std::uint64_t passes) { runCounted(stub, passes); }, 1000);
        return static_cast<double>(n) * fma / s;
    };

    std::printf("unit  mix per pass                          G FMA/s   %% of peak (goal >= 60)\n");
    const struct {
        int unit;
        const char* mix;
    } option2[] = {{13, "184 FMA, 138 x 8 B stores, 138 NOP6"},
                   {14, "184 FMA, 138 x 8 B stores, 138 NOP6"},
                   {15, "256 FMA, 128 x 16 B stores, 256 NOP6"}};
    for (const auto& u : option2) {
        if (u.unit == 15 && !avx512) {
            std::printf("%4d  %-36s  (no AVX-512F/VL here)\n", u.unit, u.mix);
            continue;
        }
        const double r = rate("ovnP_stress", u.unit);
        std::printf("%4d  %-36s  %7.3f   %5.1f %s\n", u.unit, u.mix, r / 1e9, 100 * r / peak,
                    r >= 0.6 * peak ? "" : "below goal");
    }

    std::printf("\nlevel curves (SMT 1, both options 1): FMA rate / level-100 rate of the same parity\n");
    for (const auto& [build, row] : calibrations["builds"].items()) {
        std::printf("%s\n", build.c_str());
        for (int parity : {0, 1}) {
            std::map<int, int, std::greater<>> units;  // level -> unit, highest level first
            for (const auto& [level, pair] : row["table"].items()) units[std::stoi(level)] = pair[parity];
            const double full = rate(build, units.at(100));
            double previous = 1.0;
            std::printf("  %s:", parity == 0 ? "even" : "odd ");
            for (const auto& [level, unit] : units) {
                const double ratio = level == 100 ? 1.0 : rate(build, unit) / full;
                std::printf("  %d: unit %d %.3f%s", level, unit, ratio,
                            ratio > previous + 0.05 ? " INVERSION" : "");
                previous = ratio;
            }
            std::printf("\n");
        }
    }
    return 0;
}
