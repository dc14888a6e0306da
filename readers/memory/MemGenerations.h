/*
 * Defines one MEM subclass per processor generation from a single macro, so that the generations
 * differ only in the five values handed to SetGeometry.
 */
#pragma once
// The memory generation classes: each sets the geometry of its processor generation after the
// common construction; all behaviour is MEM's.

#include "readers/memory/MEM.h"

namespace vorn {

// The MEM constructor runs first and the geometry is set in the body, so code in that constructor
// cannot rely on these values.
#define VORN_MEM_GENERATION(Name, dimmAccess, controllers, channels, slots, groups)             \
    class Name final : public MEM {                                                             \
      public:                                                                                   \
        Name(CPU* cpu, MEMControllerInfo* info, PlexaAccess* access) : MEM(cpu, info, access) { \
            SetGeometry(dimmAccess, controllers, channels, slots, groups);                      \
        }                                                                                       \
    };

// Arguments are positional: DelletEPMEM has 2 controllers, 4 channels and 3 slots, giving 24
// slots.
VORN_MEM_GENERATION(GenericMEM, false, 2, 2, 3, 0)
VORN_MEM_GENERATION(CorrinMEM, false, 2, 4, 3, 0)
VORN_MEM_GENERATION(CorrinEPMEM, true, 2, 4, 3, 0)
VORN_MEM_GENERATION(DelletEPMEM, true, 2, 4, 3, 4)
VORN_MEM_GENERATION(FenwyrEPMEM, true, 2, 4, 3, 4)
VORN_MEM_GENERATION(HollinEPMEM, true, 2, 3, 2, 0)
VORN_MEM_GENERATION(MarrelSPMEM, true, 4, 2, 2, 0)
VORN_MEM_GENERATION(SorvelSPMEM, true, 4, 2, 2, 0)

#undef VORN_MEM_GENERATION

}  // namespace vorn
