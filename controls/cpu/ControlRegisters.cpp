/*
 * Maps logical processor indexes to operating-system processors and performs the register reads
 * and writes that controls are built on. Two builders turn a topology into a lookup function and a
 * list with one processor per package. Model-specific register helpers then work on a single
 * processor or across that list, always through the access facade, and memory-mapped ones take a
 * base and offset. Package-wide values are matched to packages by position, so the same list, in
 * the same order, must be used for reading, updating and restoring. Failures come back as empty
 * values, false or a status.
 */
#include "controls/cpu/ControlRegisters.h"

#include <vector>

#include "hardware/PlexaAccess.h"
#include "hardware/Topology.h"

namespace vorn {

ProcessorOfCore processorsOf(const Topology* topology) {
    // Without a topology every lookup answers -1, which readControlMsr turns into a failed read.
    if (topology == nullptr) return [](std::uint16_t) -> std::int32_t { return -1; };
    // The control sets number the machine's processors package after package; the topology
    // answers within one package, so a core is looked up in the package holding it. A package's
    // processors are those the topology names, counted once here: its logical-per-package figure
    // is cores times threads per core, which leaves out processors of a part whose cores run
    // different numbers of threads.
    std::vector<std::int32_t> counts;
    const std::int32_t total = topology->getLogicalProcessorCount();
    const std::int32_t packages = topology->getPackageCount();
    std::int32_t counted = 0;
    for (std::int32_t package = 0; package < packages && counted < total; ++package) {
        std::int32_t inPackage = 0;
        // The first negative answer ends a package; the total bounds the scan even if the topology
        // never gives one.
        while (counted + inPackage < total && topology->getOsThreadForLogicalCore(package, inPackage) >= 0)
            ++inPackage;
        counts.push_back(inPackage);
        counted += inPackage;
    }
    const bool none = counted == 0;
    // The counts are moved into the function, but the topology is held as a plain pointer and is
    // asked on each call, so it must outlive every copy of the function.
    return [topology, none, counts = std::move(counts)](std::uint16_t core) -> std::int32_t {
        std::int32_t index = core;
        for (std::size_t package = 0; package < counts.size(); ++package) {
            if (index < counts[package])
                return topology->getOsThreadForLogicalCore(static_cast<std::int32_t>(package), index);
            // What remains is the index within the next package: with counts of 4 and 4, core 5
            // becomes index 1 of package 1.
            index -= counts[package];
        }
        // A topology that names no package's processors: the whole machine is taken as package 0.
        return none ? topology->getOsThreadForLogicalCore(0, core) : -1;
    };
}

// A package whose first processor is unknown is left out, so a position in this list need not
// equal the package number. The list is never empty: anyPackage stands in.
PackageProcessors packageProcessorsOf(const Topology* topology) {
    PackageProcessors processors;
    const std::int32_t packages = topology != nullptr ? topology->getPackageCount() : 0;
    for (std::int32_t package = 0; package < packages; ++package) {
        const std::int32_t first = topology->getOsThreadForLogicalCore(package, 0);
        if (first >= 0) processors.push_back(first);
    }
    return processors.empty() ? anyPackage() : processors;
}

const PackageProcessors& anyPackage() {
    static const PackageProcessors any{PlexaAccess::kAnyCpu};
    return any;
}

std::optional<std::uint64_t> readControlMsr(PlexaAccess& access, std::int32_t cpu, std::uint32_t msr) {
    if (cpu < 0) return std::nullopt;
    std::uint64_t value = 0;
    if (!access.readMsr(cpu, msr, &value)) return std::nullopt;
    return value;
}

// Only bits under the mask change, and stray ones in `bits` are dropped: 0xABCD with mask 0x00FF
// and bits 0x1234 becomes 0xAB34. Nothing is written when the read fails.
MsrUpdate replaceMsrBits(PlexaAccess& access, std::int32_t cpu, std::uint32_t msr, std::uint64_t mask,
                         std::uint64_t bits) {
    const auto value = readControlMsr(access, cpu, msr);
    if (!value) return MsrUpdate::ReadFailed;
    const std::uint64_t updated = (*value & ~mask) | (bits & mask);
    return access.writeMsr(cpu, msr, updated) ? MsrUpdate::Written : MsrUpdate::WriteFailed;
}

// All or nothing: one failed read discards the rest, so a returned list has exactly one value per
// package.
std::optional<std::vector<std::uint64_t>> readPackageMsrs(PlexaAccess& access,
                                                          const PackageProcessors& packages,
                                                          std::uint32_t msr) {
    std::vector<std::uint64_t> values;
    for (const std::int32_t cpu : packages) {
        const auto value = readControlMsr(access, cpu, msr);
        if (!value) return std::nullopt;
        values.push_back(*value);
    }
    return values;
}

// Reads every package, then computes every new value, and only then writes, so a failed read or a
// change that declines leaves all registers untouched.
MsrUpdate updatePackageMsrs(PlexaAccess& access, const PackageProcessors& packages, std::uint32_t msr,
                            const PackageChange& change) {
    const auto found = readPackageMsrs(access, packages, msr);
    if (!found) return MsrUpdate::ReadFailed;
    std::vector<std::uint64_t> updated;
    for (std::size_t package = 0; package < packages.size(); ++package) {
        const auto value = change(package, (*found)[package]);
        // A declined change is reported with the same status as a failed read.
        if (!value) return MsrUpdate::ReadFailed;
        updated.push_back(*value);
    }
    for (std::size_t package = 0; package < packages.size(); ++package) {
        if (access.writeMsr(packages[package], msr, updated[package])) continue;
        // If the third package refuses its write, the first two get back the whole values read at
        // the start.
        for (std::size_t done = 0; done < package; ++done)
            access.writeMsr(packages[done], msr, (*found)[done]);
        return MsrUpdate::WriteFailed;
    }
    return MsrUpdate::Written;
}

// Puts back only the masked bits, over a fresh read, so other bits changed since `found` was taken
// survive. A package that fails does not stop the ones after it.
bool restorePackageMsrs(PlexaAccess& access, const PackageProcessors& packages, std::uint32_t msr,
                        std::uint64_t mask, const std::vector<std::uint64_t>& found,
                        const std::function<bool(std::uint64_t)>& refuses) {
    bool all = true;
    for (std::size_t package = 0; package < packages.size() && package < found.size(); ++package) {
        const auto value = readControlMsr(access, packages[package], msr);
        if (!value) {
            all = false;
            continue;
        }
        const std::uint64_t restored = (*value & ~mask) | (found[package] & mask);
        if (refuses && refuses(*value)) {
            // A register that refuses writes counts as restored only if it already holds the
            // wanted bits.
            all = all && restored == *value;
            continue;
        }
        // The write stands left of `&&` so that an earlier failure cannot short-circuit it away.
        all = access.writeMsr(packages[package], msr, restored) && all;
    }
    // Lists of different lengths give false, even though the packages they share have been tried.
    return all && found.size() == packages.size();
}

std::optional<std::uint64_t> readControlMmio(PlexaAccess& access, std::uint64_t base, std::uint32_t offset,
                                             std::uint32_t size) {
    // The value lands in an eight-byte local, so a larger size would run past it; a zero base
    // means there is no region to reach.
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
