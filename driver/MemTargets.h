// Memory a caller can touch from user mode, and the small per-processor and firmware services
// beside it: memory targets (pool blocks or page-aligned ranges mapped into the caller), the
// table of contiguous allocations, the trigger page, IPIs through per-processor DPCs, and the
// BIOS data query.
//
// Every target belongs to the client (open handle) that made it: unmap and free take back only
// a record that matches a live target of the same client, and a client's targets are released
// when its handle is cleaned up and at unload. A contiguous allocation remembers its client too:
// any client may free it by its address, and what is left of a client's goes with its handle.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "driver/CpuLib.h"
#include "driver/DriverPlatform.h"
#include "driver/IoLib.h"
#include "driver/PlexaIoctl.h"
#include "driver/TargetPool.h"

namespace plexa::drv {

class MemTargets {
  public:
    static constexpr std::size_t kMaxContiguous = 32;
    static constexpr std::uint32_t kBiosSignature = 0xBA5EBA11;
    static constexpr std::uint32_t kBiosHeaderMark = 0x5A7ECAFE;
    static constexpr std::uint32_t kBiosDataMark = 0x5E9D90B5;

    MemTargets(DriverPlatform& platform, TargetPool& pools, CpuLib& cpu, IoLib& io)
        : platform_(platform), pools_(pools), cpu_(cpu), io_(io) {}

    // Start of the pool module: the pool lock (its failure fails the start), the trigger page
    // and the DPC array (their absence is tolerated).
    NtStatus InitPerCPUDpcs();
    // Unload: every live target, the pools, the contiguous allocations, the trigger page, the DPCs.
    void stop();

    NtStatus MemTargetAllocate(TargetRecord& rec, std::uint64_t client);
    NtStatus MapMemory(TargetRecord& rec, std::uint64_t client);
    NtStatus UnMapMemory(const TargetRecord& rec, std::uint64_t client);
    NtStatus MemTargetFree(const TargetRecord& rec, std::uint64_t client);
    NtStatus GetTriggerMemory(TargetRecord& rec);
    NtStatus GenerateIPI(std::uint32_t cpu, std::uint32_t* queued);
    NtStatus GetBIOSGBTData(BiosGbtRecord& rec);
    NtStatus AllocatePhysicalMemory(PhysicalAllocation& rec, std::uint64_t client);
    NtStatus FreePhysicalMemory(const PhysicalAllocation& rec);

    // The handle of a client was cleaned up: its targets and contiguous allocations go.
    void releaseClient(std::uint64_t client);

    std::size_t liveTargets() const { return targets_.size(); }
    std::size_t liveTargets(std::uint64_t client) const;
    std::uint16_t contiguousCount() const { return contiguousCount_; }
    const std::array<std::uint64_t, kMaxContiguous>& contiguousTable() const { return contiguous_; }

  private:
    struct Target {
        std::uint64_t client = 0;
        std::uint64_t physical = 0;
        std::uint64_t size = 0;
        std::uint64_t user = 0;
        std::uint64_t kernel = 0;
        std::uint64_t mdl = 0;
        bool fromPool = false;  // made by MemTargetAllocate (freed), else by MapMemory (unmapped)
    };

    // Kernel view, descriptor list and user mapping of a range; fills the record's addresses.
    NtStatus mapTarget(TargetRecord& rec, std::uint64_t physical, CacheType cache, bool fromPool,
                       std::uint64_t client);
    void unmapTarget(const Target& t);
    void release(const Target& t);
    std::vector<Target>::iterator findTarget(const TargetRecord& rec, std::uint64_t client, bool fromPool);
    // Frees the live contiguous entry at `index`; the entries after it move down by one.
    void freeContiguousAt(std::size_t index);
    NtStatus readPhysical32(std::uint64_t address, std::uint32_t& value);
    NtStatus locateBiosTable(std::uint8_t lowIndex, std::uint8_t highIndex, std::uint64_t& address);

    DriverPlatform& platform_;
    TargetPool& pools_;
    CpuLib& cpu_;
    IoLib& io_;

    std::vector<Target> targets_;  // live targets of every client
    std::array<std::uint64_t, kMaxContiguous> contiguous_{};
    std::array<std::uint64_t, kMaxContiguous> contiguousClient_{};  // the client of each entry
    std::uint16_t contiguousCount_ = 0;
    ContiguousBlock trigger_{};
    std::uint32_t dpcCount_ = 0;  // 0: no DPC array
};

}  // namespace plexa::drv
