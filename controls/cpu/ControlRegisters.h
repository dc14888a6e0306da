#pragma once
// Register access shared by the CPU controls: a read that never passes a failure off as a zero,
// a read-modify-write of the control's own bits, and the processor a per-core control addresses.

#include <cstdint>
#include <functional>
#include <optional>

namespace vorn {

class PlexaAccess;
class Topology;

// MSR_RAPL_POWER_UNIT: bits 19:16 hold the time-unit exponent a time-window list starts from.
inline constexpr std::uint32_t kPowerUnitMsr = 0x606;
// The enable bit of a power limit, within the limit's 16 bits.
inline constexpr std::uint64_t kLimitEnableBit = 0x8000;

// The operating-system processor of a logical core, looked up again for every access; -1 when
// there is none.
using ProcessorOfCore = std::function<std::int32_t(std::uint16_t core)>;
// The lookup through the topology object, the machine's processors numbered package after package
// (each package's processors counted once, when the lookup is made); every core has none without a
// topology.
ProcessorOfCore processorsOf(const Topology* topology);

enum class MsrUpdate { Written, ReadFailed, WriteFailed };

// The register's value, or nothing when the read failed (or `cpu` is -1).
std::optional<std::uint64_t> readControlMsr(PlexaAccess& access, std::int32_t cpu, std::uint32_t msr);
// Reads the whole register, replaces the bits of `mask` with those of `bits` and writes the whole
// register back; nothing is written after a failed read.
MsrUpdate replaceMsrBits(PlexaAccess& access, std::int32_t cpu, std::uint32_t msr, std::uint64_t mask,
                         std::uint64_t bits);

// The MMIO counterparts: `size` (4 or 8) bytes at `base` + `offset`, through the hardware seam.
std::optional<std::uint64_t> readControlMmio(PlexaAccess& access, std::uint64_t base, std::uint32_t offset,
                                             std::uint32_t size);
bool writeControlMmio(PlexaAccess& access, std::uint64_t base, std::uint32_t offset, std::uint32_t size,
                      std::uint64_t value);

}  // namespace vorn
