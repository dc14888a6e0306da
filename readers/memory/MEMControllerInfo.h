#pragma once
// MEMControllerInfo: where a package's uncore registers are reached. It decodes, once, the base of
// the package's memory-mapped PCI configuration space (the configuration base) and reads the
// registers of device 30, function 3 on the package's uncore bus.
//
// A configuration base of 0 (the base register read failed or reads 0) means the package has no
// register access at all: nothing built on it reads or writes low physical memory.

#include <cstdint>
#include <initializer_list>
#include <optional>

namespace vorn {

class CPU;
class PlexaAccess;
class Topology;

class MEMControllerInfo {
  public:
    // `firstCpu` is package 0's model (the same object for package 0); none is owned.
    MEMControllerInfo(std::int32_t package, CPU* firstCpu, CPU* cpu, PlexaAccess* access, Topology* topology);

    std::uint64_t getConfigBase() const { return configBase_; }
    // Register n (0 to 9) of device 30, function 3; 0 for a register the processor lacks, a
    // failed read, or a package without register access.
    std::uint32_t readConfigRegister(std::uint32_t n) const;

    // The number of configuration groups the decode found (8, 4, 2 or 1) and the package slot it
    // used (when it looked one up); for diagnostics and tests.
    std::uint32_t groupCount() const { return groupCount_; }

  private:
    std::uint32_t readPci(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                          std::uint32_t offset) const;

    CPU* const cpu_;
    CPU* const firstCpu_;
    PlexaAccess* const access_;
    const std::int32_t package_;
    std::uint32_t signature_ = 0;
    std::uint64_t configBase_ = 0;
    std::uint32_t groupCount_ = 1;
    std::optional<std::uint32_t> deviceBus_;  // bus of device 30 function 3; none when unreadable
};

// The processor generation: the signature with the stepping nibble cleared.
constexpr std::uint32_t memFamily(std::uint32_t signature) {
    return signature & ~0xFu;
}

constexpr bool isOneOf(std::uint32_t family, std::initializer_list<std::uint32_t> families) {
    for (const auto f : families)
        if (family == f) return true;
    return false;
}

}  // namespace vorn
