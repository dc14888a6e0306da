// Memory services: physical address space of the simulated machine (RAM, ACPI tables and the
// memory-mapped device registers), contiguous memory and memory descriptor lists.
//
// MmMapIoSpace gives a kernel virtual address for a physical range. Register accessors
// (READ_REGISTER_* / WRITE_REGISTER_*) on such an address reach the simulated register
// immediately, with its width, side effects and faults. A range of plain RAM is mapped from the
// machine's own memory: plain loads and stores meet the machine at once, at any size, without a
// copy. On any other range plain loads, stores and memcpy work on a copy of the range taken at
// map time; bytes changed through them are written back to the machine at MmUnmapIoSpace. A register access
// (or a write-back) to a physical address the machine does not declare raises STATUS_ACCESS_VIOLATION (see
// Intrinsics.h).
#pragma once

#include "platform/kernel/KernelTypes.h"

enum MEMORY_CACHING_TYPE {
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
    MmHardwareCoherentCached = 3,
    MmNonCachedUnordered = 4,
    MmUSWCCached = 5,
    MmMaximumCacheType = 6
};
constexpr ULONG PAGE_READWRITE = 0x04;
constexpr ULONG PAGE_NOCACHE = 0x200;
constexpr SIZE_T PAGE_SIZE = 4096;

// Maps numberOfBytes at the physical address; null for size 0, a range beyond the machine's
// physical address width, or when the host cannot allocate the view.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, SIZE_T numberOfBytes, MEMORY_CACHING_TYPE cacheType);
PVOID MmMapIoSpaceEx(PHYSICAL_ADDRESS physicalAddress, SIZE_T numberOfBytes, ULONG protect);
// Writes back the bytes changed through plain stores and releases the view. A write-back that
// reaches an undeclared address raises STATUS_ACCESS_VIOLATION after releasing the view.
void MmUnmapIoSpace(PVOID baseAddress, SIZE_T numberOfBytes);
// The physical address behind a mapped or contiguous kernel address (0 for others).
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID baseAddress);

// Physically contiguous memory taken from the simulated RAM, below highestAcceptableAddress;
// returns its kernel view (a mapping as above that stays until freed), null when no RAM is left.
PVOID MmAllocateContiguousMemory(SIZE_T numberOfBytes, PHYSICAL_ADDRESS highestAcceptableAddress);
void MmFreeContiguousMemory(PVOID baseAddress);

// Register accessors (width-exact, with the register's behaviour; faults as above).
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* registerAddress);
USHORT READ_REGISTER_USHORT(volatile USHORT* registerAddress);
ULONG READ_REGISTER_ULONG(volatile ULONG* registerAddress);
ULONG64 READ_REGISTER_ULONG64(volatile ULONG64* registerAddress);
void WRITE_REGISTER_UCHAR(volatile UCHAR* registerAddress, UCHAR value);
void WRITE_REGISTER_USHORT(volatile USHORT* registerAddress, USHORT value);
void WRITE_REGISTER_ULONG(volatile ULONG* registerAddress, ULONG value);
void WRITE_REGISTER_ULONG64(volatile ULONG64* registerAddress, ULONG64 value);
// A full memory barrier.
void KeMemoryBarrier();

// Memory descriptor lists. MmMapLockedPagesSpecifyCache with KernelMode returns the kernel view.
// With UserMode, during a request, the view in the client's process maps the machine's RAM
// behind the descriptor list (Machine::ramLocation): the host hands the memory to the client with
// the reply, which maps the range's pages at the address returned (in a 4 GiB slot from
// 0x3E0000000000). It returns null outside a request or for a range that is not all plain RAM.
// MmUnmapLockedPages of that address, in a request, tells the client to drop its view.
//
// MmGetPhysicalMemoryRanges lists the machine's RAM: an array of (base, size) ending with an
// entry of zeros, freed with ExFreePool; null when the pool allocation fails.
struct MDL;
using PMDL = MDL*;
struct IRP;
using PIRP = IRP*;
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota,
                   PIRP irp);
void MmBuildMdlForNonPagedPool(PMDL mdl);
enum MM_PAGE_PRIORITY : ULONG { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE cacheType,
                                   PVOID requestedAddress, ULONG bugCheckOnFailure, ULONG priority);
void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl);
void IoFreeMdl(PMDL mdl);
ULONG MmGetMdlByteCount(PMDL mdl);

struct PHYSICAL_MEMORY_RANGE {
    PHYSICAL_ADDRESS BaseAddress;
    LARGE_INTEGER NumberOfBytes;
};
using PPHYSICAL_MEMORY_RANGE = PHYSICAL_MEMORY_RANGE*;
PPHYSICAL_MEMORY_RANGE MmGetPhysicalMemoryRanges();
