// Views of simulated RAM in a client's process. The machine's RAM is shared memory; the client
// receives it with the request's reply and maps the range's pages at the address the driver was
// told. Nothing is copied, whatever the size: the view, the kernel's views and every physical
// access of the machine see the same bytes.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/kernel/Intrinsics.h"
#include "platform/kernel/KernelRuntime.h"

namespace vorn::kernel {

namespace {

constexpr std::uint64_t kSlotSize = std::uint64_t{1} << 32;
constexpr std::uint64_t kPage = 4096;

std::shared_ptr<const int> ownedFd(int fd) {
    return std::shared_ptr<const int>(new int(fd), [](const int* p) {
        if (*p >= 0) {
            ::close(*p);
        }
        delete p;
    });
}

}  // namespace

void* mapIntoCaller(DriverHost::Runtime& rt, std::uint64_t physical, std::size_t size) {
    WdfRequestObject* request = currentRequest();
    if (request == nullptr || size == 0 || size > kSlotSize - kPage) {
        return nullptr;
    }
    // RAM only: registers have no memory behind them that another process could map.
    const auto where = rt.machine->ramLocation(physical, size);
    if (!where) {
        return nullptr;
    }
    const std::uint64_t lead = where->offset % kPage;
    const std::uint64_t pages = (lead + size + kPage - 1) & ~(kPage - 1);
    const int handed = ::fcntl(where->fd, F_DUPFD_CLOEXEC, 0);
    if (handed < 0) {
        return nullptr;
    }
    std::uint64_t address = 0;
    {
        std::lock_guard lock(rt.mapMutex);
        for (std::uint64_t tries = 0; tries < kUserMappingSlots && address == 0; ++tries) {
            const std::uint64_t candidate =
                kUserMappingBase + (rt.nextUserSlot % kUserMappingSlots) * kSlotSize;
            ++rt.nextUserSlot;
            const auto next = rt.userMappings.lower_bound(candidate);
            if (next == rt.userMappings.end() || next->first >= candidate + kSlotSize) {
                address = candidate;
            }
        }
        if (address != 0) {
            rt.userMappings[address + lead] = {pages, physical};
        }
    }
    if (address == 0) {
        ::close(handed);
        return nullptr;
    }
    request->callerMappings.push_back(
        {CallerMapping::Kind::Map, address, pages, ownedFd(handed), where->offset - lead});
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address + lead));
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
    // In a request the caller is told to drop its view; at cleanup the caller is gone already.
    if (WdfRequestObject* request = currentRequest()) {
        request->callerMappings.push_back(
            {CallerMapping::Kind::Unmap, address & ~(kPage - 1), m.size, nullptr, 0});
    }
    return true;
}

void releaseUserMappings(DriverHost::Runtime& rt) {
    std::lock_guard lock(rt.mapMutex);
    rt.userMappings.clear();
    // Kernel views the driver left behind: those of the machine's memory are unmapped.
    for (const auto& [address, m] : rt.mappings) {
        if (m.shared != nullptr) {
            ::munmap(m.shared, m.sharedSize);
        }
    }
    rt.mappings.clear();
}

}  // namespace vorn::kernel
