#pragma once
// The layout of "graphics-load" (GraphicsLoad.h): what reporters write and readers read.
//
// The file is never mapped: it is read and written with whole-record pread/pwrite, so a file that
// another process truncates or fills with anything reads as damaged, never faults. Each record is
// written by one pwrite within one page (records are 64-byte aligned), which a killed process
// either completed or never began; a reader that meets a record torn by a write in progress sees
// its check fail and reads it again. Locks: a reporter holds, for as long as its file is open, a
// lock on one byte past the data for each slot it owns (it goes with the process however that
// ends); whole-file flock: shared for reading and for a reporter's writes of its own slot,
// exclusive for claiming a slot, folding a slot of an ended process and making the file afresh.

#include <cstddef>
#include <cstdint>

#include "platform/machine/RecordCheck.h"

namespace vorn::platform::graphics_load_file {

constexpr std::uint32_t kMagic = 0x4C584647;  // "GFXL"
constexpr std::uint32_t kVersion = 2;
constexpr unsigned kSlots = 64;
constexpr std::int64_t kIdle = -1;  // a slot's sinceNs with no work in flight

struct Header {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t slots;
    std::uint32_t reserved;
    std::uint64_t instance;  // new each time the file is made
    std::uint64_t reserved2[4];
    std::uint64_t check;
};

// The busy time of ended processes for one engine, and the claim of the slot folded into it last:
// a fold that was cut short (its slot not yet freed) is not counted twice.
struct Retired {
    std::uint32_t engine;  // 0: unused
    std::uint32_t reserved;
    std::int64_t busyNs;
    std::uint64_t lastClaim;
    std::uint64_t check;
};

struct Slot {
    std::uint64_t claim;  // 0: free; new at each claim
    std::int32_t pid;
    std::uint32_t engine;
    std::int64_t busyNs;   // finished work
    std::int64_t sinceNs;  // start of the work in flight, or kIdle
    std::int64_t aliveNs;  // the owner's last sign of life
    std::uint64_t check;
    std::uint64_t padding[2];
};

static_assert(sizeof(Header) == 64 && sizeof(Retired) == 32 && sizeof(Slot) == 64);

constexpr std::size_t kRetiredAt = sizeof(Header);
constexpr std::size_t kSlotsAt = kRetiredAt + kSlots * sizeof(Retired);
constexpr std::size_t kBytes = kSlotsAt + kSlots * sizeof(Slot);
// The owners' locks lie past the data, so that a record's lock never meets its reads.
constexpr std::size_t kOwnerLocksAt = 1u << 20;

constexpr std::size_t retiredAt(unsigned i) {
    return kRetiredAt + i * sizeof(Retired);
}
constexpr std::size_t slotAt(unsigned i) {
    return kSlotsAt + i * sizeof(Slot);
}

using record_check::sealed;
using record_check::valid;

}  // namespace vorn::platform::graphics_load_file
