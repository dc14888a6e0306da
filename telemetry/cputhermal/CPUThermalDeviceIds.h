#pragma once
// The PCI device identifiers of the integrated graphics (0:2.0) and of the host bridge (0:0.0).
// Part of the CPU thermal library; they need neither its initialisation nor its register map, so
// platform detection calls them first. `Algo` 0 and 1 select the one algorithm; any other value
// returns 5. Status 1 on success, 4 for a null output.

#include <cstdint>

std::uint32_t GetGraphicsDeviceID(std::int32_t Algo, std::uint32_t* id);
std::uint32_t GetHostDeviceID(std::int32_t Algo, std::uint32_t* id);
