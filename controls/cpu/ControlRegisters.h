#pragma once
// Register access shared by the CPU controls: a read that never passes a failure off as a zero,
// a read-modify-write of the control's own bits, the processor a per-core control addresses, and
// the processors through which a package-scoped control reaches every package.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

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

// The processors a package-scoped register (the package limits, the platform limits, PL4) is
// reached through: one of each package, in package order. A request on "any" processor lands on
// the package of whichever processor the calling thread happens to run on, so on a machine of
// several packages it would change one package at random and never the others.
using PackageProcessors = std::vector<std::int32_t>;
// The first processor of each package the topology knows; "any" processor alone without a topology
// (or without packages).
PackageProcessors packageProcessorsOf(const Topology* topology);
// "Any" processor alone: a machine taken as one package.
const PackageProcessors& anyPackage();

enum class MsrUpdate { Written, ReadFailed, WriteFailed };

// The register's value, or nothing when the read failed (or `cpu` is -1).
std::optional<std::uint64_t> readControlMsr(PlexaAccess& access, std::int32_t cpu, std::uint32_t msr);
// Reads the whole register, replaces the bits of `mask` with those of `bits` and writes the whole
// register back; nothing is written after a failed read.
MsrUpdate replaceMsrBits(PlexaAccess& access, std::int32_t cpu, std::uint32_t msr, std::uint64_t mask,
                         std::uint64_t bits);

// The register of every package, in package order; nothing when one of them cannot be read.
std::optional<std::vector<std::uint64_t>> readPackageMsrs(PlexaAccess& access,
                                                          const PackageProcessors& packages,
                                                          std::uint32_t msr);
// What a package's register becomes, from the package's index and the value read; nothing refuses
// the change (a locked register, above all).
using PackageChange = std::function<std::optional<std::uint64_t>(std::size_t package, std::uint64_t value)>;
// A change of every package or of none: each package is read and changed before anything is
// written (a failed read or a refusal writes nothing, answered ReadFailed), and a write that fails
// puts back the packages written before it.
MsrUpdate updatePackageMsrs(PlexaAccess& access, const PackageProcessors& packages, std::uint32_t msr,
                            const PackageChange& change);
// A reset: the bits of `mask` of each package back to those of `found` (one value per package, in
// place), every package tried whatever another answers. A register that `refuses` (one locked,
// above all) is not written: it counts as put back when it holds what was found. False when one of
// them could not be put back.
bool restorePackageMsrs(PlexaAccess& access, const PackageProcessors& packages, std::uint32_t msr,
                        std::uint64_t mask, const std::vector<std::uint64_t>& found,
                        const std::function<bool(std::uint64_t)>& refuses = {});

// The MMIO counterparts: `size` (4 or 8) bytes at `base` + `offset`, through the hardware seam.
std::optional<std::uint64_t> readControlMmio(PlexaAccess& access, std::uint64_t base, std::uint32_t offset,
                                             std::uint32_t size);
bool writeControlMmio(PlexaAccess& access, std::uint64_t base, std::uint32_t offset, std::uint32_t size,
                      std::uint64_t value);

}  // namespace vorn
