#pragma once
// CPUID of each logical CPU of a machine profile: identity (vendor, signature, brand, feature
// bits), topology (initial and x2APIC ids, leaf 4 caches, leaf 0xB/0x1F levels, leaf 0x1A core
// types), generated from the profile's topology, with the profile's "cpuid" entries applied
// over the generated values ("leaf" or "leaf/subleaf" -> {"eax", "ebx", "ecx", "edx"}); the
// per-CPU fields (APIC ids, core types of a hybrid part) always come from the topology.

#include <cstdint>
#include <map>
#include <utility>

#include "platform/machine/MachineProfile.h"

namespace vorn::platform {

struct CpuidRegisters;

class CpuidModel {
  public:
    explicit CpuidModel(const MachineProfile& profile);
    // Leaves above the highest standard (extended) leaf read as zeros.
    void query(unsigned cpu, std::uint32_t leaf, std::uint32_t subleaf, std::uint32_t out[4]) const;
    std::uint32_t maxStandardLeaf() const { return maxLeaf_; }
    std::uint32_t maxExtendedLeaf() const { return maxExtLeaf_; }
    unsigned physicalAddressBits() const { return physBits_; }

  private:
    struct Override {
        bool has[4] = {false, false, false, false};
        std::uint32_t value[4] = {0, 0, 0, 0};
    };
    void generate(unsigned cpu, std::uint32_t leaf, std::uint32_t subleaf, std::uint32_t out[4]) const;

    const MachineProfile& profile_;
    std::map<std::pair<std::uint32_t, std::int64_t>, Override> overrides_;  // subleaf -1: every subleaf
    std::uint32_t maxLeaf_ = 0x20;
    std::uint32_t maxExtLeaf_ = 0x80000008;
    unsigned physBits_ = 39;
};

}  // namespace vorn::platform
