/*
 * Reserves, commits, decommits and releases address ranges with mmap and mprotect, recording the
 * base and length of each reservation in `regions`. Commit and decommit work only inside one
 * recorded reservation, and release removes its entry. Being uncommitted is expressed as PROT_NONE
 * pages. One lock is held across both the map access and the system calls, so that the record and
 * the address space change together.
 */
#include "platform/win/VirtualMemory.h"

#include <sys/mman.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/win/NamedObjects.h"

namespace vorn::win {

namespace {

// Requested bases are rounded down to kGranularity, while the ends of ranges are rounded up to
// kPage.
constexpr std::uintptr_t kGranularity = 65536;
constexpr std::uintptr_t kPage = 4096;

std::mutex regionsLock;                         // guards regions
std::map<std::uintptr_t, std::size_t> regions;  // base -> length of each reservation

// Failure is reported through ok because PROT_NONE is itself a valid result. The match is exact,
// so a protection combined with further flags is refused.
int protection(DWORD protect, bool& ok) {
    ok = true;
    switch (protect) {
        case PAGE_NOACCESS:
            return PROT_NONE;
        case PAGE_READONLY:
            return PROT_READ;
        case PAGE_READWRITE:
            return PROT_READ | PROT_WRITE;
        case PAGE_EXECUTE_READ:
            return PROT_READ | PROT_EXEC;
        case PAGE_EXECUTE_READWRITE:
            return PROT_READ | PROT_WRITE | PROT_EXEC;
        default:
            ok = false;
            return PROT_NONE;
    }
}

// The reservation holding [address, address + size), if any.
std::map<std::uintptr_t, std::size_t>::iterator regionOf(std::uintptr_t address, std::size_t size) {
    // The entry before the first base above address is the only one that can hold it. With a
    // region at 0x10000 of length 0x3000, address 0x12000 fits with size 0x1000 but not 0x2000.
    // The caller must hold regionsLock.
    auto it = regions.upper_bound(address);
    if (it == regions.begin()) {
        return regions.end();
    }
    --it;
    return address + size <= it->first + it->second ? it : regions.end();
}

}  // namespace

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protect) {
    bool ok = false;
    const int prot = protection(protect, ok);
    if (size == 0 || !ok || (type & (MEM_COMMIT | MEM_RESERVE)) == 0 ||
        (type & ~(MEM_COMMIT | MEM_RESERVE)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const auto wanted = reinterpret_cast<std::uintptr_t>(address);
    std::lock_guard lock(regionsLock);
    if ((type & MEM_RESERVE) == 0) {
        // Commit inside an existing reservation.
        const std::uintptr_t start = wanted & ~(kPage - 1);
        // Widens the range to whole pages: 0x11FF0 with size 0x20 touches two pages, so start is
        // 0x11000 and length 0x2000.
        const std::size_t length = ((wanted + size + kPage - 1) & ~(kPage - 1)) - start;
        if (address == nullptr || regionOf(start, length) == regions.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return nullptr;
        }
        if (::mprotect(reinterpret_cast<void*>(start), length, prot) != 0) {
            SetLastError(winErrorFromErrno(errno));
            return nullptr;
        }
        return reinterpret_cast<LPVOID>(start);
    }
    const std::uintptr_t base = wanted & ~(kGranularity - 1);
    // Measured from the lowered base, so the requested end stays covered: 0x12345 with size 0x1000
    // gives base 0x10000 and length 0x4000.
    const std::size_t length = ((wanted + size + kPage - 1) & ~(kPage - 1)) - base;
    // A mere reservation is inaccessible until a later commit changes its protection.
    const int initial = (type & MEM_COMMIT) != 0 ? prot : PROT_NONE;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    if (address != nullptr) {
        // Makes mmap fail with EEXIST where a plain fixed mapping would replace whatever is
        // already there.
        flags |= MAP_FIXED_NOREPLACE;
    }
    void* p =
        ::mmap(address != nullptr ? reinterpret_cast<void*>(base) : nullptr, length, initial, flags, -1, 0);
    if (p == MAP_FAILED) {
        SetLastError(errno == EEXIST ? ERROR_INVALID_ADDRESS : winErrorFromErrno(errno));
        return nullptr;
    }
    if (address != nullptr && reinterpret_cast<std::uintptr_t>(p) != base) {
        // An older kernel took the address as a hint only.
        ::munmap(p, length);
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    regions[reinterpret_cast<std::uintptr_t>(p)] = length;
    return p;
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType) {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    std::lock_guard lock(regionsLock);
    if (freeType == MEM_RELEASE) {
        // Only the exact base of a reservation can be released, and only as a whole, hence the
        // size must be 0.
        auto it = regions.find(a);
        if (size != 0 || it == regions.end()) {
            SetLastError(size != 0 ? ERROR_INVALID_PARAMETER : ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        ::munmap(address, it->second);
        regions.erase(it);
        return TRUE;
    }
    if (freeType == MEM_DECOMMIT) {
        const std::uintptr_t start = a & ~(kPage - 1);
        auto it = regions.find(start);
        // Size 0 at the base of a reservation means all of it; other requests are widened to whole
        // pages as in a commit.
        const std::size_t length =
            size == 0 && it != regions.end() ? it->second : ((a + size + kPage - 1) & ~(kPage - 1)) - start;
        // The entry stays in the map afterwards, so the range can be committed again. Its contents
        // are dropped, and the pages then read as zeros.
        if (regionOf(start, length) == regions.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        ::madvise(reinterpret_cast<void*>(start), length, MADV_DONTNEED);
        ::mprotect(reinterpret_cast<void*>(start), length, PROT_NONE);
        return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

}  // namespace vorn::win
