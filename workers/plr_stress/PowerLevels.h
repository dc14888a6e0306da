#pragma once
// The platforms `plr_stress` knows, their power limit per load level, and the identification of
// the running platform that the worker and the "s" form share.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vorn::workers::plr {

struct PlatformPowerLevels {
    std::uint32_t signature;
    std::uint32_t hostId;
    std::uint32_t graphicsId;
    std::uint32_t bigCores;
    std::uint32_t smallCores;
    std::uint32_t turbo;
    std::uint32_t tdp;
    std::array<float, 5> pl1;  // levels 50, 60, 70, 80, 90; 0 = not offered
};

std::span<const PlatformPowerLevels> catalogue();

// The first row whose signature, host id and TDP all match.
const PlatformPowerLevels* lookUp(std::uint32_t signature, std::uint32_t hostId, std::uint32_t tdp);

// CPUID leaf 1 EAX >> 4 with bits 11:8 cleared (processor 0 of the machine).
std::uint32_t getCpuSignature();
// Device id of 0:0.0 (0 after a failed read, with its message) and of 0:2.0 (0, silently).
std::uint32_t readHostDeviceId();
std::uint32_t readGraphicsDeviceId();
std::optional<std::string> getCpuName(std::uint32_t signature, std::uint32_t hostId);

// The "s" form: the exit code.
int savePowerLevels();

}  // namespace vorn::workers::plr
