// Target pools: ranges of physical memory a caller hands the driver, from which page-aligned
// blocks are carved for memory targets. The free blocks of a pool form a list sorted by address
// whose headers live in the free memory itself.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "driver/DriverPlatform.h"
#include "driver/PlexaIoctl.h"

namespace plexa::drv {

class TargetPool {
  public:
    static constexpr std::uint32_t kMaxPools = 20;
    static constexpr std::uint64_t kPage = 4096;
    static constexpr std::uint64_t kFreeMagic = 0xC0DEC0DEC0DEC0DEull;
    static constexpr std::uint64_t kAnywhereUpper = ~std::uint64_t{0};

    explicit TargetPool(DriverPlatform& platform) : platform_(platform) {}

    // Creates the pool lock; STATUS_NO_MEMORY when that fails (every pool operation then fails).
    NtStatus start();
    // Removes every pool, last added first, whatever it still holds, and deletes the lock.
    void stop();

    NtStatus AddTargetPool(std::uint64_t lower, std::uint64_t upper);
    NtStatus RemoveTargetPool(std::uint64_t lower, std::uint64_t upper);
    NtStatus GetTargetPoolBounds(std::uint32_t index, std::uint64_t* lower, std::uint64_t* upper);
    std::uint32_t GetNumberOfPools() const { return count_; }
    NtStatus ResetMemTargetStart();

    // A block of size bytes (rounded up to pages) inside [lower, upper], or anywhere for lower 0
    // and upper all ones; 0 when none. owner names the client the block is handed to.
    std::uint64_t AllocateTarget(std::uint64_t size, std::uint64_t lower, std::uint64_t upper,
                                 std::uint64_t owner);
    NtStatus FreeTarget(std::uint64_t physical);

    // The free list of a pool as its headers say (address, size), for diagnostics and tests.
    struct FreeBlock {
        std::uint64_t address;
        std::uint64_t size;
        bool operator==(const FreeBlock&) const = default;
    };
    std::vector<FreeBlock> freeBlocks(std::uint32_t index);
    std::uint64_t cursor() const { return cursor_; }
    std::size_t outstandingAllocations() const;

  private:
    struct Header {
        std::uint64_t magic = 0;
        std::uint64_t next = 0;
        std::uint64_t size = 0;
    };
    struct Allocation {
        std::uint64_t physical = 0;
        std::uint64_t size = 0;
        std::uint64_t owner = 0;
    };
    struct Slot {
        std::uint32_t flags = 0;  // bit 1: in use
        std::uint64_t lower = 0, upper = 0, size = 0, remaining = 0, base = 0;
        bool initialised = false;
        bool hasArea = false;  // the one area record, covering the whole pool
        std::uint64_t areaAddress = 0, areaSize = 0;
        std::vector<Allocation> allocations;
        // Free-list descriptor.
        std::uint64_t listMagic = 0, first = 0, total = 0;
    };
    static constexpr std::uint32_t kInUse = 2;

    class Locked;

    bool readHeader(std::uint64_t address, Header& h);
    bool writeHeader(std::uint64_t address, const Header& h);
    NtStatus teardown(Slot& slot);
    std::uint64_t allocateFromPool(Slot& pool, std::uint64_t size, std::uint64_t alignment,
                                   std::uint64_t lower, std::uint64_t upper, bool anywhere);
    bool freeToPool(Slot& pool, std::uint64_t address, std::uint64_t size);
    // Bound on a list walk: a pool holds at most size / page blocks; a longer walk is a damaged list.
    static std::uint64_t walkLimit(const Slot& s) { return s.size / kPage + 2; }

    DriverPlatform& platform_;
    std::unique_ptr<PlatformLock> lock_;  // the pool lock: guards everything below but count_ reads
    std::uint32_t count_ = 0;
    std::uint64_t cursor_ = 0;  // next-fit cursor of anywhere requests
    Slot slots_[kMaxPools];
};

}  // namespace plexa::drv
