// The host under requests of the largest sizes it accepts: one client's large request never holds
// another's for its duration, and buffers declared at the maximum do not stay in the host's memory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/tests/HostFixture.h"
#include "platform/deviceio/DeviceIoProtocol.h"
#include "platform/win/ServiceManager.h"
#include "testing/RawDeviceConnection.h"

namespace plexa::drv::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kRam = 0x20000000;
constexpr std::uint64_t kBeyondRam = 0x100000000ull;  // the default profile has 2 GiB of RAM
constexpr std::uint64_t k64MiB = 64ull << 20;

NtStatus readPackageMsr(const SendFn& send) {
    return send(kPlexaReadMSR, bytesOf(MSRRecord{0, 0, 0x606, 0, 0}), sizeof(MSRRecord)).status;
}

// One client maps 64 MiB of RAM (and writes through its view), tries 64 MiB beyond RAM and
// allocates 64 MiB of contiguous memory, while another reads an MSR again and again: no read
// waits anywhere near the time those requests took when the view was filled byte by byte (4 s
// and more each); 1 s leaves room for a loaded 2-core machine.
TEST(PlexadrvHostRobustness, LargeMemoryRequestsDoNotHoldAnotherClient) {
    HostProcess host("pellor-s");
    auto big = host.open(dio::kGenericRead | dio::kGenericWrite);
    ASSERT_NE(big, nullptr);
    const SendFn bigSend = [&](std::uint32_t code, const std::vector<std::uint8_t>& in, std::uint32_t out) {
        return HostProcess::sendOn(*big, code, in, out);
    };
    const SendFn reader = host.sender();
    ASSERT_EQ(readPackageMsr(reader), kStatusSuccess);

    std::atomic<bool> done{false};
    NtStatus mapped = 0, unmapped = 0, beyond = 0, allocated = 0, freed = 0;
    std::uint32_t seen = 0;
    std::thread large([&] {
        for (int round = 0; round < 2; ++round) {
            TargetRecord t{};
            t.physical = kRam;
            t.size = k64MiB;
            auto r = bigSend(kPlexaMapMemory, bytesOf(t), 72);
            mapped |= r.status;
            t = recordOf<TargetRecord>(r);
            if (r.status == kStatusSuccess && t.userAddress != 0) {
                auto* view =
                    reinterpret_cast<volatile std::uint32_t*>(static_cast<std::uintptr_t>(t.userAddress));
                view[(k64MiB - 4096) / 4] = 0x5EEDF00D + round;
                PhysMemRequest q{};
                q.cpu = CPU_ANY;
                q.address = kRam + k64MiB - 4096;
                q.n = 4;
                const auto back = bigSend(kPlexaPhysicalMemRead, bytesOf(q, 4), sizeof q + 4);
                if (back.out.size() >= sizeof q + 4) std::memcpy(&seen, back.out.data() + sizeof q, 4);
                unmapped |= bigSend(kPlexaUnMapMemory, bytesOf(t), 72).status;
            }
            TargetRecord outside{};
            outside.physical = kBeyondRam;
            outside.size = k64MiB;
            beyond = bigSend(kPlexaMapMemory, bytesOf(outside), 72).status;

            PhysicalAllocation a{};
            a.size = k64MiB;
            a.upperLimit = ~0ull;
            r = bigSend(kPlexaAllocatePhysicalMemory, bytesOf(a), sizeof a);
            allocated |= r.status;
            a = recordOf<PhysicalAllocation>(r);
            freed |= bigSend(kPlexaFreePhysicalMemory, bytesOf(a), sizeof a).status;
        }
        done = true;
    });
    Clock::duration longest{};
    int reads = 0;
    while (!done) {
        const auto start = Clock::now();
        EXPECT_EQ(readPackageMsr(reader), kStatusSuccess);
        longest = std::max(longest, Clock::now() - start);
        ++reads;
    }
    large.join();
    EXPECT_EQ(mapped, kStatusSuccess);
    EXPECT_EQ(unmapped, kStatusSuccess);
    EXPECT_EQ(seen, 0x5EEDF00Du + 1) << "the view is the machine's RAM";
    EXPECT_EQ(beyond, kStatusNoMoreEntries) << "a range beyond RAM cannot be mapped into the caller";
    EXPECT_EQ(allocated, kStatusSuccess);
    EXPECT_EQ(freed, kStatusSuccess);
    EXPECT_GT(reads, 0);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count(), 1000)
        << "an MSR read waited for another client's 64 MiB request";
    EXPECT_TRUE(host.alive());
}

// A raw connection to the device socket, speaking the transport's own records.
class RawClient {
  public:
    explicit RawClient(const std::filesystem::path& socket) : connection_(socket) {}
    bool ok() const { return connection_.ok(); }
    pid_t hostPid() const { return connection_.hostPid(); }
    void sendRequest(std::uint32_t inputLength, std::uint32_t outputLength, std::size_t bytesSent) {
        dio::RequestHeader h;
        h.code = kPlexaReadMSR;
        h.inputLength = inputLength;
        h.outputLength = outputLength;
        h.access = dio::kAccessRead | dio::kAccessWrite;
        dio::sendAll(connection_.fd(), &h, sizeof h);
        std::vector<std::uint8_t> input(bytesSent, 0);
        const MSRRecord msr{0, 0, 0x606, 0, 0};
        std::memcpy(input.data(), &msr, std::min(sizeof msr, input.size()));
        dio::sendAll(connection_.fd(), input.data(), input.size());
    }
    // The reply's header and output; false when none came.
    bool readReply() {
        dio::ReplyHeader r;
        if (!readAll(&r, sizeof r)) return false;
        std::vector<std::uint8_t> out(r.outputBytes);
        return readAll(out.data(), out.size());
    }

  private:
    bool readAll(void* p, std::size_t n) {
        auto* b = static_cast<std::uint8_t*>(p);
        while (n > 0) {
            const ssize_t k = ::recv(connection_.fd(), b, n, 0);
            if (k <= 0) return false;
            b += k;
            n -= static_cast<std::size_t>(k);
        }
        return true;
    }
    vorn::test::RawDeviceConnection connection_;
};

// A number the /proc status or map of a process gives: the value after `label`, or the lines.
std::uint64_t procCount(pid_t pid, const char* file, const std::string& label) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    std::uint64_t lines = 0;
    while (std::getline(in, line)) {
        if (!label.empty() && line.rfind(label, 0) == 0) return std::stoull(line.substr(label.size()));
        ++lines;
    }
    return label.empty() ? lines : 0;
}

std::uint64_t residentKiB(pid_t pid) {
    return procCount(pid, "status", "VmRSS:");
}

// Rounds of connections that declare 16 MiB buffers, 4 at a time: a whole 16 MiB input with a
// 16 MiB output, a small input with a 16 MiB output, and a 16 MiB input that stops after 1 MiB.
// The host's resident memory after the first round stays where it was (it grew by ~120 MB over
// the next rounds when every declared buffer was allocated whole and kept by the arenas of the
// connection threads).
TEST(PlexadrvHostRobustness, DeclaredLargeBuffersDoNotStayInTheHost) {
    HostProcess host("pellor-s");
    const auto socket = dio::deviceSocketPath("Plexadrv");
    constexpr std::uint32_t kMax = dio::kMaxBufferLength;
    std::atomic<pid_t> pid{0};
    const auto one = [&](int kind) {
        RawClient c(socket);
        EXPECT_TRUE(c.ok());
        if (!c.ok()) return;
        pid = c.hostPid();
        if (kind == 0) {
            c.sendRequest(kMax, kMax, kMax);
            EXPECT_TRUE(c.readReply());
        } else if (kind == 1) {
            c.sendRequest(sizeof(MSRRecord), kMax, sizeof(MSRRecord));
            EXPECT_TRUE(c.readReply());
        } else {
            c.sendRequest(kMax, kMax, 1u << 20);  // closed inside its request
        }
    };
    const auto round = [&] {
        for (int kind = 0; kind < 3; ++kind) {
            std::vector<std::thread> clients;
            for (int i = 0; i < 4; ++i) clients.emplace_back(one, kind);
            for (auto& t : clients) t.join();
        }
        // The host is still serving: the next client is answered.
        EXPECT_EQ(readPackageMsr(host.sender()), kStatusSuccess);
    };
    round();
    ASSERT_GT(pid.load(), 0);
    const std::uint64_t settled = residentKiB(pid);
    for (int i = 0; i < 10; ++i) round();
    const std::uint64_t after = residentKiB(pid);
    EXPECT_LT(after, settled + 32 * 1024)
        << "resident memory grew from " << settled << " KiB to " << after << " KiB over 10 rounds";
    EXPECT_TRUE(host.alive());
}

// Bursts of connections at once, each with a 16 MiB-declared request cut off after 96 KiB and
// closed, as a flood of hostile or dying clients sends them. Once the host has ended every
// connection of a burst and let go of it (its threads and descriptors are back to what they were,
// and so are its mappings but for the few stacks the allocator keeps), its resident memory is back
// near where it was before the first burst, burst after burst: what a connection held goes with it
// (the receive buffers of the bursts' threads once stayed behind in the allocator's per-thread
// arenas, and the host grew by several MB with every burst).
TEST(PlexadrvHostRobustness, BurstsOfCutRequestsLeaveNothingInTheHost) {
    HostProcess host("pellor-s");
    const auto socket = dio::deviceSocketPath("Plexadrv");
    pid_t pid = 0;
    {
        RawClient probe(socket);
        ASSERT_TRUE(probe.ok());
        pid = probe.hostPid();
    }
    ASSERT_EQ(readPackageMsr(host.sender()), kStatusSuccess);
    const auto threads = [&] { return procCount(pid, "status", "Threads:"); };
    const auto mappings = [&] { return procCount(pid, "maps", ""); };
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the probe's connection ends
    const std::uint64_t idleThreads = threads(), idleMappings = mappings(),
                        idleDescriptors = descriptorsOf(pid);
    const std::uint64_t before = residentKiB(pid);
    constexpr int kConnections = 128;
    constexpr std::uint64_t kKeptStacks = 16;  // a stack and its guard are two mappings
    for (int burst = 0; burst < 3; ++burst) {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < kConnections; ++i) {
            clients.push_back(std::make_unique<RawClient>(socket));
            clients.back()->sendRequest(dio::kMaxBufferLength, dio::kMaxBufferLength, 96u << 10);
        }
        clients.clear();
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while ((threads() > idleThreads || mappings() > idleMappings + kKeptStacks ||
                descriptorsOf(pid) > idleDescriptors) &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_LE(threads(), idleThreads)
            << "burst " << burst << ": the host's connection threads did not end";
        ASSERT_LE(descriptorsOf(pid), idleDescriptors) << "burst " << burst << ": connections not ended";
        EXPECT_LE(mappings(), idleMappings + kKeptStacks)
            << "burst " << burst << ": connections not let go of";
        const std::uint64_t after = residentKiB(pid);
        EXPECT_LT(after, before + 4 * 1024)
            << "burst " << burst << ": from " << before << " KiB to " << after;
    }
    EXPECT_EQ(readPackageMsr(host.sender()), kStatusSuccess);
    EXPECT_TRUE(host.alive());
}

// True when a connection to the socket is refused: nothing listens on it any more.
bool refusesConnections(const std::filesystem::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket.native().size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, socket.c_str(), socket.native().size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool refused =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

// A host killed outside the service's control leaves its device socket behind; stopping the
// service removes it, so no stale device stays in the state folder.
TEST(PlexadrvService, StoppingAServiceWhoseHostWasKilledRemovesItsDevice) {
    using namespace vorn::win;
    if (::geteuid() != 0) GTEST_SKIP() << "services need root";
    HostService host;
    ASSERT_TRUE(host.installed());
    const SC_HANDLE service = host.service();
    ASSERT_TRUE(StartServiceA(service, 0, nullptr));
    const auto socket = dio::deviceSocketPath("Plexadrv");
    pid_t pid = 0;
    {
        RawClient probe(socket);
        ASSERT_TRUE(probe.ok());
        pid = probe.hostPid();
    }
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    // Dead once its device refuses connections: the process may show as a zombie while other
    // threads of it still hold the listening socket.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!refusesConnections(socket)) {
        ASSERT_LT(Clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(socket)) << "the killed host could not remove its socket";
    SERVICE_STATUS st{};
    ControlService(service, SERVICE_CONTROL_STOP, &st);
    EXPECT_FALSE(std::filesystem::exists(socket));
    ASSERT_TRUE(QueryServiceStatus(service, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
}

}  // namespace
}  // namespace plexa::drv::test
