/*
 * Each non-empty RAM range gets its own sparse memfd, sized and mapped shared by the constructor,
 * and stays listed in ranges_ until release() unmaps and closes it. at() and locate() walk that
 * list to turn a machine address into a host pointer, and discard() builds on locate() to zero a
 * stretch. Pointers and descriptors handed out belong to this object and end with it.
 */
#include "platform/machine/SharedRam.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace vorn::platform {

SharedRam::SharedRam(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
    for (const auto& [base, size] : ranges) {
        if (size == 0) {
            continue;
        }
        Range r;
        r.base = base;
        r.size = size;
        r.fd = ::memfd_create("quorl-ram", MFD_CLOEXEC);
        if (r.fd >= 0 && ::ftruncate(r.fd, static_cast<off_t>(size)) == 0) {
            // NORESERVE: the range is sparse; only written pages take memory.
            void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, r.fd, 0);
            r.bytes = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
        }
        // This range is not in ranges_ yet, so its descriptor is closed here; release() frees the
        // earlier ranges, because a throwing constructor never reaches the destructor. The errno
        // text is copied first, before close can change it.
        if (r.bytes == nullptr) {
            const std::string why = std::strerror(errno);
            if (r.fd >= 0) {
                ::close(r.fd);
            }
            release();
            throw std::runtime_error("cannot reserve the machine's RAM: " + why);
        }
        ranges_.push_back(r);
    }
}

SharedRam::~SharedRam() {
    release();
}

void SharedRam::release() {
    for (const Range& r : ranges_) {
        ::munmap(r.bytes, r.size);
        ::close(r.fd);
    }
    ranges_.clear();
}

std::uint8_t* SharedRam::at(std::uint64_t address) const {
    for (const Range& r : ranges_) {
        if (address >= r.base && address - r.base < r.size) {
            return r.bytes + (address - r.base);
        }
    }
    return nullptr;
}

std::optional<RamLocation> SharedRam::locate(std::uint64_t address, std::uint64_t size) const {
    for (const Range& r : ranges_) {
        // Comparing with the room left in the range avoids computing address + size, which could
        // wrap.
        if (address >= r.base && address - r.base < r.size && size <= r.size - (address - r.base)) {
            return RamLocation{r.bytes + (address - r.base), r.fd, address - r.base};
        }
    }
    return std::nullopt;
}

void SharedRam::discard(std::uint64_t address, std::uint64_t size) {
    const auto where = locate(address, size);
    if (!where || size == 0) {
        return;
    }
    // Whole pages are punched out (they read zero and are freed); the edges are cleared by hand.
    const std::uint64_t first = (where->offset + 4095) & ~std::uint64_t{4095};
    // With offset 0x1800 and size 0x2000, first is 0x2000 and last 0x3000: one page is punched and
    // 0x800 bytes are cleared on either side.
    const std::uint64_t last = (where->offset + size) & ~std::uint64_t{4095};
    bool punched = false;
    if (last > first) {
        punched = ::fallocate(where->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                              static_cast<off_t>(first), static_cast<off_t>(last - first)) == 0;
    }
    // Taken when no whole page lies inside, or when fallocate fails; then the pages stay allocated
    // but read zero.
    if (!punched) {
        std::memset(where->bytes, 0, size);
        return;
    }
    std::memset(where->bytes, 0, first - where->offset);
    std::memset(where->bytes + (last - where->offset), 0, where->offset + size - last);
}

}  // namespace vorn::platform
