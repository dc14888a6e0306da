// Views of simulated RAM in a client's process. The host makes shared memory (a memfd) for the
// range, maps it itself and lends it to the machine as the range's RAM; the client receives the
// memory with the request's reply and maps it at the address the driver was told. Both then see
// the same bytes as every physical access of the machine.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "platform/kernel/Intrinsics.h"
#include "platform/kernel/KernelRuntime.h"

namespace vorn::kernel {

namespace {

constexpr std::uint64_t kSlotSize = std::uint64_t{1} << 32;

std::shared_ptr<const int> ownedFd(int fd) {
    return std::shared_ptr<const int>(new int(fd), [](const int* p) {
        if (*p >= 0) {
            ::close(*p);
        }
        delete p;
    });
}

void release(DriverHost::Runtime& rt, const UserMapping& m) {
    rt.machine->returnRam(m.physical);
    ::munmap(m.view, m.size);
    ::close(m.fd);
}

}  // namespace

void* mapIntoCaller(DriverHost::Runtime& rt, std::uint64_t physical, std::size_t size) {
    WdfRequestObject* request = currentRequest();
    if (request == nullptr || size == 0 || size > kSlotSize) {
        return nullptr;
    }
    const std::uint64_t pages = (size + 4095) & ~std::uint64_t{4095};
    const int fd = ::memfd_create("plexadrv-view", MFD_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    if (::ftruncate(fd, static_cast<off_t>(pages)) != 0) {
        ::close(fd);
        return nullptr;
    }
    void* view = ::mmap(nullptr, pages, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    UserMapping m;
    m.fd = fd;
    m.view = static_cast<std::uint8_t*>(view);
    m.size = pages;
    m.physical = physical;
    // RAM only, and not a range another view holds already.
    if (!rt.machine->lendRam(physical, size, m.view)) {
        ::munmap(view, pages);
        ::close(fd);
        return nullptr;
    }
    std::uint64_t address = 0;
    {
        std::lock_guard lock(rt.mapMutex);
        for (std::uint64_t tries = 0; tries < kUserMappingSlots && address == 0; ++tries) {
            const std::uint64_t candidate =
                kUserMappingBase + (rt.nextUserSlot % kUserMappingSlots) * kSlotSize;
            ++rt.nextUserSlot;
            if (rt.userMappings.count(candidate) == 0) {
                address = candidate;
            }
        }
        if (address != 0) {
            rt.userMappings[address] = m;
        }
    }
    if (address == 0) {
        release(rt, m);
        return nullptr;
    }
    const int handed = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    request->callerMappings.push_back({CallerMapping::Kind::Map, address, pages, ownedFd(handed)});
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
}

bool unmapFromCaller(DriverHost::Runtime& rt, std::uint64_t address) {
    UserMapping m;
    {
        std::lock_guard lock(rt.mapMutex);
        auto it = rt.userMappings.find(address);
        if (it == rt.userMappings.end()) {
            return false;
        }
        m = it->second;
        rt.userMappings.erase(it);
    }
    release(rt, m);
    // In a request the caller is told to drop its view; at cleanup the caller is gone already.
    if (WdfRequestObject* request = currentRequest()) {
        request->callerMappings.push_back({CallerMapping::Kind::Unmap, address, m.size, nullptr});
    }
    return true;
}

void releaseUserMappings(DriverHost::Runtime& rt) {
    std::map<std::uint64_t, UserMapping> left;
    {
        std::lock_guard lock(rt.mapMutex);
        left.swap(rt.userMappings);
    }
    for (const auto& [address, m] : left) {
        release(rt, m);
    }
}

}  // namespace vorn::kernel
