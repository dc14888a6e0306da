// Seam of the topology library for tests and tools: the hardware access library's lifecycle.
#pragma once

#include <cstdint>
#include <functional>

struct TopologyHardwareAccess {
    std::function<std::uint32_t()> initialize;
    std::function<std::uint32_t()> terminate;
};

// Replaces PlexaInitialize and PlexaTerminate; an empty record restores them.
void TopologySetHardwareAccess(TopologyHardwareAccess access);
