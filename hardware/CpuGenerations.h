/*
 * Stamps out final subclasses of CPU from one macro, so all of them take the same constructor
 * arguments and add no members or overrides. One can differ from another only through what its
 * constructor does.
 */
#pragma once
// The processor generation classes that createCpuModel chooses from by CPUID signature.

#include "hardware/CPU.h"

namespace vorn {

#define VORN_CPU_GENERATION(Name)                                            \
    class Name final : public CPU {                                          \
      public:                                                                \
        Name(std::int32_t package, PlexaAccess* access, Topology* topology); \
        ~Name() override = default;                                          \
    };

// Each name listed here needs its own constructor definition, since the macro only declares it.
VORN_CPU_GENERATION(CorrinCPU)
VORN_CPU_GENERATION(CorrinEPCPU)
VORN_CPU_GENERATION(FenwyrEPCPU)
VORN_CPU_GENERATION(GarrowUCPU)
VORN_CPU_GENERATION(HollinUCPU)
VORN_CPU_GENERATION(HollinEPCPU)
VORN_CPU_GENERATION(MarrelSPCPU)
VORN_CPU_GENERATION(SorvelSPCPU)
VORN_CPU_GENERATION(GenericQuorlCPU)

#undef VORN_CPU_GENERATION

}  // namespace vorn
