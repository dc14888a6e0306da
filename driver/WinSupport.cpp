/*
 * Copies between a caller's buffer and a physical address by mapping the range non-cached,
 * transferring and unmapping within one call. The register routines use accesses of fixed width
 * and only log the processor number, while the memory routines bind to that processor and copy in
 * bulk. attach supplies the log package and the active count used for binding, so it belongs
 * before the first access. The closing log line is written on success alone, so an opening line
 * without one marks a call that returned early.
 */
#include "driver/WinSupport.h"

#include <atomic>
#include <cstring>

#include "driver/CpuLib.h"

namespace plexa::drv {

namespace {
constexpr const char* kWinSupportFile = "WinSupport";
// Takes null because the opening log line is written before the pointers are checked.
void* asPtr(const std::uint64_t* a) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(a ? *a : 0));
}
}  // namespace

NtStatus WinSupport::ReadMMIO(std::uint32_t cpu, const std::uint64_t* address, std::uint8_t* destination,
                              std::uint32_t size) {
    PLEXA_LOG(log_, log_handle_, kWinSupportFile, kLogStart,
              "ReadMemory: theCPU = %uaSourceAddress = %p aDestAddress  = %p size = %u", cpu, asPtr(address),
              static_cast<void*>(destination), size);
    // A null pointer and a failed mapping return different statuses, so a caller can tell them
    // apart.
    if (!address || !destination) return kStatusNoMoreEntries;
    auto map = platform_.mapIoSpace(*address, size, CacheType::NonCached);
    if (!map) return kStatusNoMemory;
    // A size of 7 reads one dword at offset 0, then single bytes at 4, 5 and 6.
    const std::uint32_t dwords = size / 4;
    for (std::uint32_t i = 0; i < dwords; ++i) {
        const std::uint32_t v = map->read32(i * 4u);
        // memcpy is used because the byte buffer need not be aligned for a dword.
        std::memcpy(destination + i * 4u, &v, 4);
    }
    for (std::uint32_t i = dwords * 4; i < size; ++i) destination[i] = map->read8(i);
    map->unmap();
    PLEXA_LOG(log_, log_handle_, kWinSupportFile, kLogDone,
              "ReadMemory: Status =%utheCPU = %uaSourceAddress = %p aDestAddress  = %p size = %u", 0u, cpu,
              asPtr(address), static_cast<void*>(destination), size);
    return kStatusSuccess;
}

NtStatus WinSupport::WriteMMIO(std::uint32_t cpu, const std::uint64_t* address, const std::uint8_t* source,
                               std::uint32_t size) {
    PLEXA_LOG(log_, log_handle_, kWinSupportFile, kLogStart,
              "WriteMemory: theCPU = %uaSourceAddress = %p aDestAddress  = %p size = %u", cpu,
              static_cast<const void*>(source), asPtr(address), size);
    if (!address || !source) return kStatusNoMoreEntries;
    auto map = platform_.mapIoSpace(*address, size, CacheType::NonCached);
    if (!map) return kStatusNoMemory;
    const std::uint32_t dwords = size / 4;
    for (std::uint32_t i = 0; i < dwords; ++i) {
        std::uint32_t v;
        std::memcpy(&v, source + i * 4u, 4);
        map->write32(i * 4u, v);
    }
    // A full fence separates the dword writes from the tail, and each tail write is followed by
    // its own before the next step or the unmapping.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::uint32_t at = dwords * 4;
    // The tail is at most 3 bytes, so bits 1 and 0 of size describe it fully. A size of 7 writes a
    // dword at 0, a word at 4 and a byte at 6; at is a multiple of 4 here, so the word sits at an
    // even offset.
    if (size & 2) {
        std::uint16_t v;
        std::memcpy(&v, source + at, 2);
        map->write16(at, v);
        at += 2;
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    if (size & 1) {
        map->write8(at, source[at]);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    map->unmap();
    PLEXA_LOG(log_, log_handle_, kWinSupportFile, kLogDone,
              "WriteMemory: theCPU = %uaSourceAddress = %p aDestAddress  = %p size = %u", cpu,
              static_cast<const void*>(source), asPtr(address), size);
    return kStatusSuccess;
}

NtStatus WinSupport::ReadMemory(std::uint32_t cpu, const std::uint64_t* address, std::uint8_t* destination,
                                std::uint32_t size) {
    PLEXA_LOG(log_, log_handle_, kWinSupportFile, kLogStart,
              "ReadMemory: theCPU = %uaSourceAddress = %p aDestAddress  = %p size = %u", cpu, asPtr(address),
              static_cast<void*>(destination), size);
    if (!address || !destination) return kStatusNoMoreEntries;
    // The binding stays in scope until the method returns, so mapping, copy and unmapping all
    // happen under it. A refused processor returns before any memory is mapped.
    CpuBinding bind(platform_, cpu, activeCount_);
    if (bind.status() != kStatusSuccess) return bind.status();
    auto map = platform_.mapIoSpace(*address, size, CacheType::NonCached);
    if (!map) return kStatusNoMemory;
    // The access width is left to copyOut, so registers that need dword reads belong in ReadMMIO.
    map->copyOut(0, destination, size);
    map->unmap();
    PLEXA_LOG(log_, log_handle_, kWinSupportFile, kLogDone,
              "ReadMemory: Status =%utheCPU = %uaSourceAddress = %p aDestAddress  = %p size = %u", 0u, cpu,
              asPtr(address), static_cast<void*>(destination), size);
    return kStatusSuccess;
}

// Mirrors ReadMemory with the roles swapped: the logged source is the caller's buffer and the
// destination the physical address.
NtStatus WinSupport::WriteMemory(std::uint32_t cpu, const std::uint64_t* address, const std::uint8_t* source,
                                 std::uint32_t size) {
    PLEXA_LOG(log_, log_handle_, kWinSupportFile, kLogStart,
              "WriteMemory: theCPU = %uaSourceAddress = %p aDestAddress  = %p size = %u", cpu,
              static_cast<const void*>(source), asPtr(address), size);
    if (!address || !source) return kStatusNoMoreEntries;
    // Bound before mapping, as in ReadMemory, so a failed binding leaves the target memory
    // unwritten.
    CpuBinding bind(platform_, cpu, activeCount_);
    if (bind.status() != kStatusSuccess) return bind.status();
    auto map = platform_.mapIoSpace(*address, size, CacheType::NonCached);
    if (!map) return kStatusNoMemory;
    // One bulk copy without the fences of WriteMMIO; nothing here fixes the width or order of the
    // individual writes.
    map->copyIn(0, source, size);
    map->unmap();
    PLEXA_LOG(log_, log_handle_, kWinSupportFile, kLogDone,
              "WriteMemory: theCPU = %uaSourceAddress = %p aDestAddress  = %p size = %u", cpu,
              static_cast<const void*>(source), asPtr(address), size);
    return kStatusSuccess;
}

}  // namespace plexa::drv
