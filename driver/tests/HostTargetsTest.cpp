// Memory targets through the real device transport: a view handed to the client process, and
// clients killed with live targets and whatever else they held in the driver.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "driver/tests/HostFixture.h"
#include "platform/deviceio/DeviceIoRing.h"
#include "testing/RawDeviceConnection.h"

namespace plexa::drv::test {
namespace {

constexpr std::uint64_t kPool = 0x20000000;

std::vector<std::uint8_t> poolRange() {
    return bytesOf(PoolRangeRequest{0, kPool, kPool + 0x10000, 0, 0});
}

std::uint32_t readPhysical32(const SendFn& send, std::uint64_t address) {
    PhysMemRequest req{};
    req.cpu = CPU_ANY;
    req.address = address;
    req.n = 4;
    const auto r = send(kPlexaPhysicalMemRead, bytesOf(req, 4), sizeof req + 4);
    EXPECT_EQ(r.status, kStatusSuccess);
    std::uint32_t v = 0;
    if (r.out.size() >= sizeof req + 4) std::memcpy(&v, r.out.data() + sizeof req, 4);
    return v;
}

TEST(PlexadrvHostTargets, TheCallerGetsAViewOfTheMachinesRam) {
    HostProcess host("pellor-s");
    auto send = host.sender();
    ASSERT_EQ(send(kPlexaAddTargetPool, poolRange(), 32).status, kStatusSuccess);
    TargetRecord t{};
    t.size = 4096;
    t.highest = ~0ull;
    auto r = send(kPlexaMemTargetAllocate, bytesOf(t), 72);
    ASSERT_EQ(r.status, kStatusSuccess);
    t = recordOf<TargetRecord>(r);
    ASSERT_NE(t.userAddress, 0u);
    // The user address is this process's view of the block.
    auto* view = reinterpret_cast<volatile std::uint32_t*>(static_cast<std::uintptr_t>(t.userAddress));
    view[4] = 0xC0FFEE11;
    EXPECT_EQ(readPhysical32(send, t.physical + 16), 0xC0FFEE11u);

    EXPECT_EQ(send(kPlexaMemTargetFree, bytesOf(t), 72).status, kStatusSuccess);
    // The view went with the target.
    errno = 0;
    EXPECT_NE(::msync(reinterpret_cast<void*>(static_cast<std::uintptr_t>(t.userAddress)), 4096, MS_ASYNC),
              0);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(send(kPlexaRemoveTargetPool, poolRange(), 32).status, kStatusSuccess);
}

// A client in a process of its own: `hold` runs there over a handle of its own (or `body` on its
// own) and answers one byte, which comes back here; the process then waits until killHard().
class ClientProcess {
  public:
    ClientProcess(HostProcess& host, const std::function<std::uint8_t(dio::DeviceFile&)>& hold)
        : ClientProcess([&] {
              static std::shared_ptr<dio::DeviceFile> dev;  // open until the process is killed
              dev = host.open(dio::kGenericRead | dio::kGenericWrite);
              return dev ? hold(*dev) : std::uint8_t{0};
          }) {}
    explicit ClientProcess(const std::function<std::uint8_t()>& body) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const std::uint8_t answer = body();
            [[maybe_unused]] auto w = ::write(ready[1], &answer, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        if (pid_ > 0 && ::read(ready[0], &answer_, 1) != 1) answer_ = 0;
        ::close(ready[0]);
    }
    ~ClientProcess() { killHard(); }
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    std::uint8_t answer() const { return answer_; }
    void killHard() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    std::uint8_t answer_ = 0;
};

// Removes the pool once no block of it is out (the host cleans up after a handle once it sees the
// connection end): the status of the last attempt, within 10 s.
NtStatus removePoolOnceFree(const SendFn& send) {
    NtStatus removed = kStatusInvalidParameter;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (removed != kStatusSuccess && std::chrono::steady_clock::now() < deadline) {
        removed = send(kPlexaRemoveTargetPool, poolRange(), 32).status;
        if (removed != kStatusSuccess) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return removed;
}

TEST(PlexadrvHostTargets, AKilledClientLeavesNoTargetBehind) {
    HostProcess host("pellor-s");
    auto send = host.sender();
    ASSERT_EQ(send(kPlexaAddTargetPool, poolRange(), 32).status, kStatusSuccess);

    // The client: its own handle, a block mapped into it, a mark written through the view.
    ClientProcess client(host, [](dio::DeviceFile& dev) -> std::uint8_t {
        TargetRecord t{};
        t.size = 8192;
        t.highest = ~0ull;
        const auto r = HostProcess::sendOn(dev, kPlexaMemTargetAllocate, bytesOf(t), 72);
        t = recordOf<TargetRecord>(r);
        if (r.status != kStatusSuccess || t.physical != kPool) return 0;
        *reinterpret_cast<volatile std::uint32_t*>(static_cast<std::uintptr_t>(t.userAddress + 64)) =
            0x600DF00D;
        return 1;
    });
    ASSERT_EQ(client.answer(), 1) << "the client mapped its block";
    EXPECT_EQ(readPhysical32(send, kPool + 64), 0x600DF00Du) << "written through the client's view";
    EXPECT_EQ(send(kPlexaRemoveTargetPool, poolRange(), 32).status, kStatusInvalidParameter)
        << "the client's block is still out";

    client.killHard();
    // The host sees the connection end and cleans up after its handle.
    EXPECT_EQ(removePoolOnceFree(send), kStatusSuccess) << "no block of the killed client is left";
    EXPECT_EQ(readPhysical32(send, kPool + 64), 0x600DF00Du) << "its bytes are back in the machine's RAM";
    EXPECT_TRUE(host.alive());
}

// What one killed client held: a 64 KiB view of RAM, a block of the pool, eight contiguous
// allocations and the counters' event selects of CPUs 0 and 1. Answers a bit per part it got.
std::uint8_t holdEverything(dio::DeviceFile& dev) {
    std::uint8_t got = 0;
    TargetRecord view{};
    view.physical = 0x30000000;
    view.size = 0x10000;
    if (HostProcess::sendOn(dev, kPlexaMapMemory, bytesOf(view), 72).status == kStatusSuccess) got |= 1;
    TargetRecord block{};
    block.size = 4096;
    block.highest = ~0ull;
    if (HostProcess::sendOn(dev, kPlexaMemTargetAllocate, bytesOf(block), 72).status == kStatusSuccess)
        got |= 2;
    bool allocated = true;
    for (int i = 0; i < 8; ++i) {
        allocated = HostProcess::sendOn(dev, kPlexaAllocatePhysicalMemory,
                                        bytesOf(PhysicalAllocation{0, 4096, ~0ull, 0, 0}), 40)
                            .status == kStatusSuccess &&
                    allocated;
    }
    if (allocated) got |= 4;
    bool programmed = true;
    for (std::uint32_t cpu : {0u, 1u}) {
        for (std::uint32_t msr = 0x186; msr <= 0x189; ++msr) {
            programmed =
                HostProcess::sendOn(dev, kPlexaWriteMSR, bytesOf(MSRRecord{0, cpu, msr, 0, 0x43003C}), 0)
                        .status == kStatusSuccess &&
                programmed;
        }
    }
    if (programmed) got |= 8;
    return got;
}

// A whole table of 32 contiguous allocations can be made (none is left of an earlier client), and
// freed again.
void expectRoomForAWholeTable(const SendFn& send) {
    std::vector<PhysicalAllocation> table;
    for (std::size_t i = 0; i < 32; ++i) {
        const auto r =
            send(kPlexaAllocatePhysicalMemory, bytesOf(PhysicalAllocation{0, 4096, ~0ull, 0, 0}), 40);
        EXPECT_EQ(r.status, kStatusSuccess) << "contiguous allocation " << i;
        if (r.status == kStatusSuccess) table.push_back(recordOf<PhysicalAllocation>(r));
    }
    for (const auto& a : table)
        EXPECT_EQ(send(kPlexaFreePhysicalMemory, bytesOf(a), 40).status, kStatusSuccess);
}

// Five clients in turn take everything above and are killed holding it (a client that ended by
// itself leaves its handle the same way). The next client finds the host as it was before the
// first: the selects back at 0, room for a whole table of 32 contiguous allocations, and no block
// left in the pool, which can be removed.
TEST(PlexadrvHostTargets, KilledClientsLeaveNothingOfTheirsInTheDriver) {
    HostProcess host("pellor-s");
    auto send = host.sender();
    ASSERT_EQ(send(kPlexaAddTargetPool, poolRange(), 32).status, kStatusSuccess);
    for (int i = 0; i < 5; ++i) {
        ClientProcess client(host, holdEverything);
        EXPECT_EQ(+client.answer(), 0xF) << "client " << i << " got every part (bit 4: contiguous memory)";
    }  // killed here, holding everything
    // The host cleans up after a handle once it sees the connection end.
    const auto selectsFree = [&] {
        for (std::uint32_t cpu : {0u, 1u}) {
            for (std::uint32_t msr = 0x186; msr <= 0x189; ++msr) {
                const auto r = send(kPlexaReadMSR, bytesOf(MSRRecord{0, cpu, msr, 0, 0}), 20);
                if (r.status != kStatusSuccess || recordOf<MSRRecord>(r).loContent != 0) return false;
            }
        }
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!selectsFree() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(selectsFree()) << "an event select of a killed client is still programmed";
    expectRoomForAWholeTable(send);
    EXPECT_EQ(send(kPlexaRemoveTargetPool, poolRange(), 32).status, kStatusSuccess) << "no block is out";
    EXPECT_TRUE(host.alive());
}

// A client that talks to its ring itself and is killed with replies that made views never fetched
// from the socket (a block of the pool, a 64 KiB view of RAM), six contiguous allocations, an event
// select programmed and a request published last that it never waited for. The host gives back
// everything of its handle: the block, the allocations (room for a whole table of 32 again), the
// select.
TEST(PlexadrvHostTargets, AClientKilledWithRequestsInItsRingLeavesNothingBehind) {
    HostProcess host("pellor-s");
    auto send = host.sender();
    ASSERT_EQ(send(kPlexaAddTargetPool, poolRange(), 32).status, kStatusSuccess);
    ClientProcess client([]() -> std::uint8_t {
        // Both open until the process is killed.
        static vorn::test::RawDeviceConnection c(dio::deviceSocketPath("Plexadrv"));
        static auto ring = c.clientEnd();
        std::uint8_t got = 0;
        const auto call = [&](std::uint32_t code, const std::vector<std::uint8_t>& in, bool waitForIt) {
            dio::RequestHeader h;
            h.code = code;
            h.inputLength = static_cast<std::uint32_t>(in.size());
            h.outputLength = h.inputLength;
            h.access = dio::kAccessRead | dio::kAccessWrite;
            const auto n = ring ? ring->submit(h, in.data()) : std::nullopt;
            if (!n || !waitForIt ||
                ring->wait(*n, [] { return false; }) != dio::RingClientEnd::Wait::Replied) {
                return dio::RingClientEnd::Reply{};
            }
            std::vector<std::uint8_t> out(in.size());
            return ring->collect(*n, out.data(), h.outputLength);
        };
        TargetRecord block{};
        block.size = 4096;
        block.highest = ~0ull;
        if (call(kPlexaMemTargetAllocate, bytesOf(block), true).onSocket) got |= 1;
        TargetRecord view{};
        view.physical = 0x30000000;
        view.size = 0x10000;
        if (call(kPlexaMapMemory, bytesOf(view), true).onSocket) got |= 2;
        bool allocated = true;
        for (int i = 0; i < 6; ++i) {
            const auto a =
                call(kPlexaAllocatePhysicalMemory, bytesOf(PhysicalAllocation{0, 4096, ~0ull, 0, 0}), true);
            allocated = a.valid && a.header.status == kStatusSuccess && allocated;
        }
        if (allocated) got |= 4;
        const auto select = call(kPlexaWriteMSR, bytesOf(MSRRecord{0, 0, 0x186, 0, 0x43003C}), true);
        if (select.valid && !select.onSocket && select.header.status == kStatusSuccess) got |= 8;
        call(kPlexaMemTargetAllocate, bytesOf(block), false);
        return got;
    });
    EXPECT_EQ(+client.answer(), 0xF)
        << "bits 1 and 2: replies waiting on the socket; 4: the allocations; 8: the select";
    client.killHard();

    EXPECT_EQ(removePoolOnceFree(send), kStatusSuccess) << "no block of the killed client is left";
    const auto r = send(kPlexaReadMSR, bytesOf(MSRRecord{0, 0, 0x186, 0, 0}), 20);
    EXPECT_EQ(recordOf<MSRRecord>(r).loContent, 0u) << "the event select is given back";
    expectRoomForAWholeTable(send);
    EXPECT_TRUE(host.alive());
}

}  // namespace
}  // namespace plexa::drv::test
