#include "hardware/HardwareRelease.h"

#include "hardware/PlexaAccess.h"
#include "hardware/Topology.h"

namespace vorn {

HardwareRelease::~HardwareRelease() {
    Topology::releaseLibrary();
    PlexaAccess* access = PlexaAccess::getInstance();
    access->terminate();
    // Each call drops one hold, so the loop ends with the last.
    for (int held = 0; held < kMaxHardwareHolds && access->hardware().PlexaTerminate() == 1; ++held) {
    }
}

}  // namespace vorn
