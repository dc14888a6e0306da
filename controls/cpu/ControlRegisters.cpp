#include "controls/cpu/ControlRegisters.h"

#include "hardware/PlexaAccess.h"
#include "hardware/Topology.h"

namespace vorn {

ProcessorOfCore processorsOf(const Topology* topology) {
    return [topology](std::uint16_t core) -> std::int32_t {
        if (topology == nullptr) return -1;
        // The control sets number the machine's processors package after package; the topology
        // answers within one package, so a core past package 0 is looked up in the package holding it.
        // Without per-package counts the whole machine is taken as package 0.
        std::int32_t index = core;
        const std::int32_t packages = topology->getPackageCount();
        for (std::int32_t package = 0; package < packages; ++package) {
            const std::int32_t inPackage = topology->getThreadCount(package, -1);
            if (inPackage <= 0) break;
            if (index < inPackage) return topology->getOsThreadForLogicalCore(package, index);
            index -= inPackage;
        }
        return index == core ? topology->getOsThreadForLogicalCore(0, core) : -1;
    };
}

std::optional<std::uint64_t> readControlMsr(PlexaAccess& access, std::int32_t cpu, std::uint32_t msr) {
    if (cpu < 0) return std::nullopt;
    std::uint64_t value = 0;
    if (!access.readMsr(cpu, msr, &value)) return std::nullopt;
    return value;
}

MsrUpdate replaceMsrBits(PlexaAccess& access, std::int32_t cpu, std::uint32_t msr, std::uint64_t mask,
                         std::uint64_t bits) {
    const auto value = readControlMsr(access, cpu, msr);
    if (!value) return MsrUpdate::ReadFailed;
    const std::uint64_t updated = (*value & ~mask) | (bits & mask);
    return access.writeMsr(cpu, msr, updated) ? MsrUpdate::Written : MsrUpdate::WriteFailed;
}

std::optional<std::uint64_t> readControlMmio(PlexaAccess& access, std::uint64_t base, std::uint32_t offset,
                                             std::uint32_t size) {
    if (base == 0 || size > sizeof(std::uint64_t)) return std::nullopt;
    std::uint64_t value = 0;
    if (access.hardware().ReadMMIOStored(base, offset, &value, size) != 1) return std::nullopt;
    return value;
}

bool writeControlMmio(PlexaAccess& access, std::uint64_t base, std::uint32_t offset, std::uint32_t size,
                      std::uint64_t value) {
    if (base == 0 || size > sizeof(std::uint64_t)) return false;
    return access.hardware().WriteMMIOStored(base, offset, &value, size) == 1;
}

}  // namespace vorn
