// Memory targets through the real device transport: a view handed to the client process, and a
// client killed with live targets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "driver/tests/HostFixture.h"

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

TEST(PlexadrvHostTargets, AKilledClientLeavesNoTargetBehind) {
    HostProcess host("pellor-s");
    auto send = host.sender();
    ASSERT_EQ(send(kPlexaAddTargetPool, poolRange(), 32).status, kStatusSuccess);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The client: its own handle, a block mapped into it, a mark written through the view.
        ::close(ready[0]);
        auto dev = host.open(dio::kGenericRead | dio::kGenericWrite);
        std::uint8_t ok = 0;
        if (dev) {
            TargetRecord t{};
            t.size = 8192;
            t.highest = ~0ull;
            const auto r = HostProcess::sendOn(*dev, kPlexaMemTargetAllocate, bytesOf(t), 72);
            t = recordOf<TargetRecord>(r);
            if (r.status == kStatusSuccess && t.physical == kPool) {
                *reinterpret_cast<volatile std::uint32_t*>(static_cast<std::uintptr_t>(t.userAddress + 64)) =
                    0x600DF00D;
                ok = 1;
            }
        }
        [[maybe_unused]] auto w = ::write(ready[1], &ok, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    std::uint8_t ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, 1) << "the client mapped its block";
    EXPECT_EQ(readPhysical32(send, kPool + 64), 0x600DF00Du) << "written through the client's view";
    EXPECT_EQ(send(kPlexaRemoveTargetPool, poolRange(), 32).status, kStatusInvalidParameter)
        << "the client's block is still out";

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The host sees the connection end and cleans up after its handle.
    NtStatus removed = kStatusInvalidParameter;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (removed != kStatusSuccess && std::chrono::steady_clock::now() < deadline) {
        removed = send(kPlexaRemoveTargetPool, poolRange(), 32).status;
        if (removed != kStatusSuccess) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(removed, kStatusSuccess) << "no block of the killed client is left";
    EXPECT_EQ(readPhysical32(send, kPool + 64), 0x600DF00Du) << "its bytes are back in the machine's RAM";
    EXPECT_TRUE(host.alive());
}

}  // namespace
}  // namespace plexa::drv::test
