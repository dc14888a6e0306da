// The CPU utility library: identification, features, turbo, hyper-threading, throttling,
// hardware P-states, core types, brand string, caches, the bus clock and the time-stamp counter,
// from CPUID leaves and model-specific registers read through the hardware access library.
//
// Every operation answers a HaldenStatus: 1 success, 4 null output, otherwise the status of the
// failed hardware request or clock reading, passed on unchanged (0 when the driver refused it).
// Outputs are caller-owned. The queries do not test the use count: they work whenever the
// hardware access library is initialised.
//
// Concurrency: InitCPUUtility and UnInitCPUUtility are called from one thread at a time, and two
// GetBusClockFrequency calls must not overlap (the previous bus clock is process-wide). The
// queries may run on any thread.
#pragma once

#include <cstdint>

#include "sdk/status/HaldenStatus.h"

// Cache sizes and the level-1 data line size, in bytes.
struct CacheInfo {
    std::uint32_t l1DataSize;
    std::uint32_t l1InstructionSize;
    std::uint32_t l2Size;
    std::uint32_t l3Size;
    std::uint32_t l1DataLineSize;
};
static_assert(sizeof(CacheInfo) == 20);

// Three-state feature outputs (turbo, hardware P-states).
inline constexpr std::uint32_t CPU_FEATURE_NOT_SUPPORTED = 0;
inline constexpr std::uint32_t CPU_FEATURE_ENABLED = 2;
inline constexpr std::uint32_t CPU_FEATURE_DISABLED = 3;
// Throttling outputs.
inline constexpr std::uint32_t CPU_THROTTLE_ACTIVE = 2;
inline constexpr std::uint32_t CPU_THROTTLE_INACTIVE = 3;
// Core types of GetCoreType.
inline constexpr std::uint32_t CPU_CORE_BIG = 0;
inline constexpr std::uint32_t CPU_CORE_PEBBLET = 1;
inline constexpr std::uint32_t CPU_CORE_OTHER = 2;

// The brand string buffer holds at least this many bytes.
inline constexpr std::uint32_t CPU_BRAND_STRING_SIZE = 49;

// Lifecycle (reference-counted; the first also initialises the hardware access library).
HaldenStatus InitCPUUtility();
HaldenStatus UnInitCPUUtility();
HaldenStatus GetUsrCPUUtilityLibVersion(LibVersion* version);

// CPUID leaf 1 fields (asked on CPU 0; GetprocessorID on the calling thread's CPU).
HaldenStatus GetCPUSteppingID(std::uint32_t* pCpuStepID);
HaldenStatus GetCPUModel(std::uint32_t* pCpuModel);
HaldenStatus GetCPUFamily(std::uint32_t* pCpuFamily);
HaldenStatus GetCPUType(std::uint32_t* pCpuType);
HaldenStatus GetCPUExtendedModel(std::uint32_t* pCpuExtndModel);
HaldenStatus GetCPUExtendedFamily(std::uint32_t* pCpuExtndFamily);
HaldenStatus GetCPUBrandIndex(std::uint32_t* pCpuBrandIndex);
// Extended model in bits 15:12, family in 7:4, model in 3:0 (signature 0x906A3 gives 0x906A).
HaldenStatus GetprocessorID(std::uint32_t* pcpuID);

// CPUID feature flags: 1 yes, 0 no.
HaldenStatus IsMonitorMwaitSupported(std::uint32_t* pMonitorMwaitSupport);
HaldenStatus IsPaceShiftTechnologySupported(std::uint32_t* pPaceShiftTechSupport);
HaldenStatus IsHTSupported(std::uint32_t* pHTSupported);
HaldenStatus IsThrottleSupported(std::uint32_t* pThrottleSupported);
HaldenStatus GenuineQuorl(std::uint8_t* pQuorlProc);
HaldenStatus IsHybridCPU(std::uint8_t* pHybrid);
HaldenStatus GetCoreType(std::uint32_t* pCoreType);
// Byte 0: AVX; byte 1: AVX2; byte 2: AVX-512 family with the leaf-7 ECX bit 0. Bytes are only set.
HaldenStatus GetAVXSupport(std::uint8_t* pAvxSupport);

// Register-based queries and actions.
HaldenStatus IsTurboSupportEnabled(std::uint32_t Core, std::uint32_t* pTurboSupportEnabled);
HaldenStatus IsThrottleEnabled(std::uint32_t Core, std::uint32_t* pOnDemandThrottling,
                               std::uint32_t* pAutoThrottling);
HaldenStatus IsHWPsupported(std::uint32_t* pHWPSupport);
HaldenStatus EnablePaceShiftTech();
HaldenStatus GetCPUBrandString(char* CPUBrandString);
HaldenStatus GetCacheInfo(CacheInfo* pCache);
// Measures the time-stamp counter over one second (bound to CPU 1) and divides by the maximum
// non-turbo ratio; each end times its counter read by the clock read before and after it (tried
// again while the host holds the caller up between them), and an end whose moment a host held
// open is known no better than its bracket: then further readings follow, a fifth of a second
// apart for up to four seconds, and the two known best give the rate, so a busy host does not skew it. The
// reported bus clock moves halfway from the previous report to each new measurement. Blocks the caller for
// about one second, or, after BeginBusClockMeasurement, for what is left of the second since then: every
// later measurement starts where that one began.
HaldenStatus GetBusClockFrequency(double* baseClock, double* tscMHz);
// Takes the first reading of the process's measurements now (bound to CPU 1), so that the
// measurements of the libraries that start later overlap the work done in between instead of each
// sleeping its own second. A second call keeps the first reading.
HaldenStatus BeginBusClockMeasurement();
// The time-stamp counter of the machine, as MSR 0x10 reads it.
HaldenStatus ReadTSC(std::uint64_t* tsc);
