/*
 * Hands out page-aligned blocks of physical memory from ranges a caller adds, and keeps each
 * pool's free list in headers written at the start of the free blocks themselves. A header is
 * reached by mapping its page for one read or write. Slots fill in ascending address order and
 * empty from the last one, so those below count_ are the pools in use. Allocation takes the first
 * fitting block and records it in its slot; freeing finds that record, relinks the block by
 * address and merges it with adjacent free blocks. start must run first, since adding, allocating
 * and freeing are refused without the lock.
 */
#include "driver/TargetPool.h"

#include <algorithm>

namespace plexa::drv {

namespace {

// Rounds up to a page; false when that would pass the top of the address space.
bool roundUpPage(std::uint64_t& v) {
    // Compared before adding, because the sum could wrap to a small value. 4097 becomes 8192, 4096
    // stays, and 0 stays 0, so callers must deal with zero themselves.
    if (v > ~std::uint64_t{0} - (TargetPool::kPage - 1)) return false;
    v = (v + TargetPool::kPage - 1) & ~(TargetPool::kPage - 1);
    return true;
}

}  // namespace

// Holds the pool lock for a scope; released on every path, a fault inside included.
class TargetPool::Locked {
  public:
    // Accepts a null lock, so a caller can construct the guard first and then test it to learn
    // whether the pool was started.
    explicit Locked(PlatformLock* lock) : lock_(lock) {
        if (lock_) lock_->acquire();
    }
    ~Locked() {
        if (lock_) lock_->release();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    explicit operator bool() const { return lock_ != nullptr; }

  private:
    PlatformLock* lock_;
};

NtStatus TargetPool::start() {
    // Slots are not cleared here: a restart relies on stop having zeroed each base, since
    // AddTargetPool refuses a slot whose base is set.
    count_ = 0;
    cursor_ = 0;
    lock_ = platform_.createFastMutex();
    return lock_ ? kStatusSuccess : kStatusNoMemory;
}

void TargetPool::stop() {
    {
        // The inner scope releases the lock before reset() destroys it; otherwise the guard would
        // release a deleted lock.
        Locked held(lock_.get());
        for (std::uint32_t i = count_; i-- > 0;) teardown(slots_[i]);
        count_ = 0;
        cursor_ = 0;
    }
    lock_.reset();
}

bool TargetPool::readHeader(std::uint64_t address, Header& h) {
    auto m = platform_.mapIoSpace(address, kPage, CacheType::Cached);
    if (!m) return false;
    m->copyOut(0, &h, sizeof h);
    m->unmap();
    return true;
}

bool TargetPool::writeHeader(std::uint64_t address, const Header& h) {
    auto m = platform_.mapIoSpace(address, kPage, CacheType::Cached);
    if (!m) return false;
    m->copyIn(0, &h, sizeof h);
    m->unmap();
    return true;
}

// Forgets the slot's blocks without touching their memory. Zeroing base is what lets AddTargetPool
// take the slot again.
NtStatus TargetPool::teardown(Slot& s) {
    if (!(s.flags & kInUse)) return kStatusInvalidParameter;
    s.allocations.clear();
    s.hasArea = false;
    s.areaAddress = s.areaSize = 0;
    s.initialised = false;
    s.flags = 0;
    s.lower = s.upper = s.remaining = s.size = s.base = 0;
    return kStatusSuccess;  // the free-list descriptor stays; a later add rewrites it
}

NtStatus TargetPool::AddTargetPool(std::uint64_t lower, std::uint64_t upper) {
    Locked held(lock_.get());
    if (!held) return kStatusNotSupported;
    if (count_ >= kMaxPools || lower == 0 || upper <= lower) return kStatusInvalidParameter;
    // Pools must ascend without overlap. After a pool ending at 0x20000, the next may start at
    // 0x20000 but not at 0x1F000.
    if (count_ != 0 && lower < slots_[count_ - 1].upper) return kStatusInvalidParameter;
    Slot& s = slots_[count_];
    // A partial page at the top is dropped: 0x10000 to 0x12800 gives 0x2000 bytes. A range shorter
    // than a page gives 0 and is refused.
    const std::uint64_t size = (upper - lower) & ~(kPage - 1);
    if (s.base != 0 || size == 0) return kStatusInvalidParameter;

    // The whole range must map.
    if (auto probe = platform_.mapIoSpace(lower, size, CacheType::Cached)) {
        probe->unmap();
    } else {
        return kStatusInvalidParameter;
    }

    // Set before the header is tried, because teardown refuses a slot without this flag. Until
    // count_ is raised at the end, no other method sees the slot.
    s.flags |= kInUse;
    s.remaining = size;
    s.size = size;
    s.lower = lower;
    s.upper = upper;
    s.allocations.clear();
    s.initialised = true;
    // The one area record carves the whole size from what remains.
    s.areaAddress = lower + s.remaining - size;
    s.areaSize = size;
    // remaining started as size, so the area begins at lower and nothing is left over.
    s.remaining -= size;
    s.hasArea = true;
    s.base = s.areaAddress;

    s.listMagic = kFreeMagic;
    s.first = s.base;
    s.total = size;

    // One free block spans the whole pool. Reading it back through a second mapping rejects memory
    // that accepts a write but does not hold it.
    Header first{kFreeMagic, 0, size};
    Header back{};
    bool written = false;
    try {
        written =
            writeHeader(s.base, first) && readHeader(s.base, back) && back.next == 0 && back.size == size;
    } catch (const HardwareFault&) {
        written = false;  // memory that does not take the header is no pool
    }
    if (!written) {
        teardown(s);
        return kStatusInvalidParameter;
    }
    ++count_;
    return kStatusSuccess;
}

// Removes just the last added pool, which keeps the slots dense and sorted. Both bounds must equal
// those given to AddTargetPool, including an upper whose partial page was trimmed from the size.
NtStatus TargetPool::RemoveTargetPool(std::uint64_t lower, std::uint64_t upper) {
    Locked held(lock_.get());
    if (!held) return kStatusNotSupported;
    if (count_ == 0) return kStatusInvalidParameter;
    Slot& s = slots_[count_ - 1];
    if (s.lower != lower || s.upper != upper || !(s.flags & kInUse)) return kStatusInvalidParameter;
    // Blocks still handed out may be mapped by their clients: the pool stays until they are freed.
    if (!s.allocations.empty()) return kStatusInvalidParameter;
    teardown(s);
    --count_;
    return kStatusSuccess;
}

// An index past the last pool succeeds with both bounds 0. That cannot be mistaken for a pool,
// since a lower of 0 is refused when adding.
NtStatus TargetPool::GetTargetPoolBounds(std::uint32_t index, std::uint64_t* lower, std::uint64_t* upper) {
    if (!lower || !upper) return kStatusInvalidParameter;
    Locked held(lock_.get());
    if (!held) return kStatusNotSupported;
    if (index < count_) {
        *lower = slots_[index].lower;
        *upper = slots_[index].upper;
    } else {
        *lower = 0;
        *upper = 0;
    }
    return kStatusSuccess;
}

NtStatus TargetPool::ResetMemTargetStart() {
    Locked held(lock_.get());
    if (held) cursor_ = 0;
    return kStatusSuccess;
}

std::uint64_t TargetPool::AllocateTarget(std::uint64_t size, std::uint64_t lower, std::uint64_t upper,
                                         std::uint64_t owner) {
    const bool anywhere = lower == 0 && upper == kAnywhereUpper;
    Locked held(lock_.get());
    // A block of no pages cannot be handed out (and its end would lie before its start).
    if (!held || size == 0 || !roundUpPage(size)) return 0;
    // An anywhere request searches from the cursor, then once more from 0. A bounded request gets
    // one round and neither uses nor moves the cursor.
    for (int round = 0; round < 2; ++round) {
        for (std::uint32_t i = 0; i < count_; ++i) {
            Slot& s = slots_[i];
            if (!(s.flags & kInUse)) continue;
            const std::uint64_t a = allocateFromPool(s, size, kPage, lower, upper, anywhere);
            if (a != 0) {
                // The rounded size is recorded, so FreeTarget later returns the same number of
                // pages.
                s.allocations.push_back({a, size, owner});
                return a;
            }
        }
        if (!anywhere) break;
        cursor_ = 0;  // past the last free block: start again from the bottom of the pools
    }
    return 0;
}

std::uint64_t TargetPool::allocateFromPool(Slot& pool, std::uint64_t size, std::uint64_t alignment,
                                           std::uint64_t lower, std::uint64_t upper, bool anywhere) {
    // One cursor serves the whole set of pools; blocks lying wholly below it fail the fit test,
    // which moves the search on to higher ones.
    if (anywhere) lower = cursor_;
    if (lower >= upper) return 0;
    if (!roundUpPage(size) || !roundUpPage(alignment) || !roundUpPage(lower)) return 0;
    if (alignment == 0) alignment = kPage;
    // Makes upper the last byte of its page, matching the inclusive end used below: 0x12345
    // becomes 0x12FFF.
    upper |= kPage - 1;

    std::uint64_t previous = 0;  // 0: the descriptor
    Header prevHeader{};
    std::uint64_t current = pool.first;
    Header b{};
    std::uint64_t start = 0;
    bool chosen = false;
    // The step limit ends the walk even if damaged links form a loop.
    for (std::uint64_t steps = 0; current != 0 && steps < walkLimit(pool); ++steps) {
        if (!readHeader(current, b)) return 0;
        // Also guarantees that current + b.size cannot overflow in the sums below.
        if (b.size == 0 || b.size > ~std::uint64_t{0} - current) return 0;  // a damaged header
        start = std::max(lower, current);
        const std::uint64_t end = std::min(current + b.size - 1, upper);
        const std::uint64_t pad = start % alignment;
        bool fits = pad == 0 || start <= ~std::uint64_t{0} - (alignment - pad);
        if (fits && pad != 0) start += alignment - pad;
        // start <= end is tested first so that the subtraction cannot wrap, and comparing lengths
        // avoids computing start + size. For a block at 0x10000 of 0x4000 bytes, lower 0x11000 and
        // size 0x2000, end is 0x13FFF and 0x1FFF <= 0x2FFF fits.
        fits = fits && start <= end && size - 1 <= end - start;
        if (fits) {
            chosen = true;
            break;
        }
        previous = current;
        prevHeader = b;
        current = b.next;
    }
    if (!chosen) return 0;

    const std::uint64_t a = current;
    if (anywhere) cursor_ = start + size;
    const std::uint64_t tailAddress = start + size;
    // In that example the tail is 0x1000 bytes at 0x13000 and the head 0x1000 bytes at 0x10000.
    // The tail's header is written before anything links to it, so a failure there leaves the list
    // as it was.
    const std::uint64_t tail = (a + b.size) - tailAddress;
    if (tail != 0 && !writeHeader(tailAddress, Header{kFreeMagic, b.next, tail})) return 0;
    const std::uint64_t head = start - a;
    if (head != 0) {
        // The block stays in the list, shortened to the part before the allocation.
        Header shortened{kFreeMagic, tail != 0 ? tailAddress : b.next, head};
        if (!writeHeader(a, shortened)) return 0;
    } else {
        // With no head the block leaves the list, so whatever pointed to it, the descriptor or the
        // previous header, must now point to the tail or the successor.
        const std::uint64_t next = tail != 0 ? tailAddress : b.next;
        if (previous == 0) {
            pool.first = next;
        } else {
            prevHeader.next = next;
            if (!writeHeader(previous, prevHeader)) return 0;
        }
    }
    return start;
}

// Accepts just the exact start address of a recorded block and takes the size from the record.
// Freeing the same address twice therefore fails the second time.
NtStatus TargetPool::FreeTarget(std::uint64_t physical) {
    Locked held(lock_.get());
    if (!held) return kStatusNotSupported;
    for (std::uint32_t i = 0; i < count_; ++i) {
        Slot& s = slots_[i];
        if (!(s.flags & kInUse)) continue;
        auto it = std::find_if(s.allocations.begin(), s.allocations.end(),
                               [&](const Allocation& a) { return a.physical == physical; });
        if (it == s.allocations.end()) continue;
        freeToPool(s, it->physical, it->size);
        s.allocations.erase(it);
        return kStatusSuccess;
    }
    return kStatusInvalidParameter;
}

bool TargetPool::freeToPool(Slot& pool, std::uint64_t address, std::uint64_t size) {
    if (!roundUpPage(size)) return false;
    std::uint64_t previous = 0;
    Header prevHeader{};
    std::uint64_t current = pool.first;
    Header cur{};
    bool haveCurrent = false;
    for (std::uint64_t steps = 0; current != 0 && steps < walkLimit(pool); ++steps) {
        if (!readHeader(current, cur)) return false;
        haveCurrent = true;
        // Stops at the first free block at or above the address, with previous just below it.
        // Inserting between them keeps the list sorted, which both merges depend on.
        if (current >= address) break;
        previous = current;
        prevHeader = cur;
        current = cur.next;
        haveCurrent = false;
    }
    Header freed{kFreeMagic, current, size};
    if (!writeHeader(address, freed)) return false;
    if (previous == 0) {
        pool.first = address;
    } else {
        prevHeader.next = address;
        if (!writeHeader(previous, prevHeader)) return false;
    }
    // Merge with the following block.
    if (current != 0 && address + size == current) {
        // If the step limit ended the walk, cur still describes an earlier block and must be read
        // again.
        if (!haveCurrent && !readHeader(current, cur)) return false;
        freed.next = cur.next;
        freed.size += cur.size;
        if (!writeHeader(current, Header{}) || !writeHeader(address, freed)) return false;
    }
    // Merge with the preceding block.
    if (previous != 0 && previous + prevHeader.size == address) {
        // The following block was absorbed first, so one step takes over its link and size too.
        // Freeing 0x2000 bytes at 0x11000 between free pages at 0x10000 and 0x13000 gives 0x3000,
        // then a single block of 0x4000 at 0x10000.
        prevHeader.next = freed.next;
        prevHeader.size += freed.size;
        prevHeader.magic = kFreeMagic;
        if (!writeHeader(previous, prevHeader) || !writeHeader(address, Header{})) return false;
    }
    return true;
}

std::vector<TargetPool::FreeBlock> TargetPool::freeBlocks(std::uint32_t index) {
    std::vector<FreeBlock> out;
    Locked held(lock_.get());
    if (!held || index >= count_) return out;
    const Slot& s = slots_[index];
    std::uint64_t a = s.first;
    for (std::uint64_t steps = 0; a != 0 && steps < walkLimit(s); ++steps) {
        Header h;
        // An unreadable header ends the listing early, and the blocks found so far are returned.
        if (!readHeader(a, h)) break;
        out.push_back({a, h.size});
        a = h.next;
    }
    return out;
}

std::size_t TargetPool::outstandingAllocations() const {
    // Counts blocks, not bytes: a block of three pages adds one.
    std::size_t n = 0;
    for (std::uint32_t i = 0; i < count_; ++i) n += slots_[i].allocations.size();
    return n;
}

}  // namespace plexa::drv
