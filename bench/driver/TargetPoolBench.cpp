// Memory targets on the kernel framework in process: allocate + free of a 4 KiB pool block,
// against a fragmented pool (every other page handed out), and a map + unmap of 64 KiB and of
// 64 MiB of RAM into the caller. Each free-list step maps and unmaps one page header, so the cost grows with
// the walk.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/DriverEntry.h"
#include "driver/PlexaIoctl.h"
#include "platform/kernel/DriverHost.h"

namespace {

using Clock = std::chrono::steady_clock;
// Base of the range handed to the driver as its pool, and also the origin of the address that the
// mapping part uses.
constexpr std::uint64_t kPool = 0x20000000;

// Copies the object's raw bytes, padding included, so T must be trivially copyable.
template <class T>
std::vector<std::uint8_t> bytesOf(const T& r) {
    std::vector<std::uint8_t> v(sizeof r);
    std::memcpy(v.data(), &r, sizeof r);
    return v;
}

struct Rig {
    // Declared before host because members are initialized in declaration order and host's
    // initializer uses machine.
    std::shared_ptr<vorn::platform::Machine> machine = std::make_shared<vorn::platform::Machine>(
        vorn::platform::MachineProfile::load("pellor-s"), vorn::platform::MachineClock::monotonic());
    vorn::kernel::DriverHost host{machine, DriverEntry};
    // Sends the record as input and reads the reply back as the same type. ok reflects the status
    // alone; a reply shorter than a record leaves the returned one all zero.
    plexa::TargetRecord call(std::uint32_t code, const plexa::TargetRecord& t, bool& ok) {
        vorn::kernel::IoRequest req;
        req.code = code;
        req.input = bytesOf(t);
        req.outputLength = 72;
        const auto r = host.dispatch(req);
        ok = r.status == 0;
        plexa::TargetRecord out{};
        if (r.output.size() >= sizeof out) std::memcpy(&out, r.output.data(), sizeof out);
        return out;
    }
};

double perSecond(int n, Clock::duration d) {
    // The duration becomes fractional seconds, so 200 rounds in 50 ms give 4000 per second.
    return n / std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
    Rig rig;
    vorn::kernel::IoRequest add;
    add.code = plexa::kPlexaAddTargetPool;
    // The two bounds lie 1 MiB apart, room for 256 blocks of 4 KiB; the fragmented round holds at
    // most 128 at once.
    add.input = bytesOf(plexa::PoolRangeRequest{0, kPool, kPool + 0x100000, 0, 0});
    add.outputLength = 32;
    if (rig.host.dispatch(add).status != 0) {
        std::fprintf(stderr, "cannot add the pool\n");
        return 1;
    }
    plexa::TargetRecord block{};
    block.size = 4096;
    block.highest = ~0ull;
    for (int fragments : {0, 64}) {
        std::vector<plexa::TargetRecord> held;
        bool ok = true;
        for (int i = 0; i < 2 * fragments && ok; ++i)
            held.push_back(rig.call(plexa::kPlexaMemTargetAllocate, block, ok));
        // Releases the even entries and keeps the odd ones: of 128 blocks, 64 go back and 64 stay
        // out. With 0 fragments held is empty and nothing happens.
        for (std::size_t i = 0; i < held.size(); i += 2) rig.call(plexa::kPlexaMemTargetFree, held[i], ok);
        constexpr int kRounds = 200;
        const auto start = Clock::now();
        for (int i = 0; i < kRounds && ok; ++i) {
            // The reset runs inside the timed loop, so each reported pair costs three requests.
            vorn::kernel::IoRequest reset;
            reset.code = plexa::kPlexaResetMemTargetStart;
            rig.host.dispatch(reset);
            const auto t = rig.call(plexa::kPlexaMemTargetAllocate, block, ok);
            if (ok) rig.call(plexa::kPlexaMemTargetFree, t, ok);
        }
        std::printf("allocate+free 4 KiB, %3d free fragments before: %8.0f pairs/s%s\n", fragments,
                    perSecond(kRounds, Clock::now() - start), ok ? "" : " (failed)");
        // Gives back the odd entries only after the figure is printed, so their release is not
        // timed.
        for (std::size_t i = 1; i < held.size(); i += 2) rig.call(plexa::kPlexaMemTargetFree, held[i], ok);
    }
    // Map + unmap of RAM into the caller, each size for at least a second and 3 pairs.
    bool ok = true;
    for (const std::uint64_t size : {std::uint64_t{64} << 10, std::uint64_t{64} << 20}) {
        plexa::TargetRecord view{};
        // Starts 2 MiB above the pool base, beyond the 1 MiB range added above, so the view does
        // not overlap pool blocks.
        view.physical = kPool + 0x200000;
        view.size = size;
        int pairs = 0;
        const auto start = Clock::now();
        // A failure ends the loop at once and, as ok is shared by both sizes, the larger one then
        // runs no pairs.
        while (ok && (pairs < 3 || Clock::now() - start < std::chrono::seconds(1))) {
            const auto t = rig.call(plexa::kPlexaMapMemory, view, ok);
            if (ok) rig.call(plexa::kPlexaUnMapMemory, t, ok);
            ++pairs;
        }
        std::printf("map+unmap %2llu %s of RAM into the caller:        %8.1f pairs/s%s\n",
                    static_cast<unsigned long long>(size >= (1u << 20) ? size >> 20 : size >> 10),
                    size >= (1u << 20) ? "MiB" : "KiB", perSecond(pairs, Clock::now() - start),
                    ok ? "" : " (failed)");
    }
    return ok ? 0 : 1;
}
