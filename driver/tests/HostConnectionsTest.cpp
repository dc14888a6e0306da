// The Plexadrv host under many connections: clients that come and go, well-formed or not, and
// clients that leave without giving back what they hold.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/tests/HostFixture.h"
#include "platform/deviceio/DeviceIoProtocol.h"

namespace plexa::drv::test {
namespace {

using Clock = std::chrono::steady_clock;

// A plain connection to the device socket: it asks for no ring, every request goes over the
// socket. Reads are bounded.
class SocketClient {
  public:
    explicit SocketClient(const std::filesystem::path& socket, int boundSeconds = 10) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        timeval bound{boundSeconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~SocketClient() { ::close(fd_); }
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    // The Hello's status, or an empty answer when none came.
    std::optional<std::int32_t> hello() {
        dio::Hello h;
        if (!readAll(&h, sizeof h) || h.magic != dio::kHelloMagic) return std::nullopt;
        return h.status;
    }
    // Sends bytes as they are; false (errno kept) when the host is gone.
    bool sendRaw(const void* p, std::size_t n) {
        const auto* c = static_cast<const char*>(p);
        while (n > 0) {
            const ssize_t w = ::send(fd_, c, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            c += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    bool sendRequest(std::uint32_t code, const std::vector<std::uint8_t>& input, std::uint32_t outputLength) {
        dio::RequestHeader h;
        h.code = code;
        h.inputLength = static_cast<std::uint32_t>(input.size());
        h.outputLength = outputLength;
        h.access = dio::kAccessRead | dio::kAccessWrite;
        std::vector<std::uint8_t> frame(sizeof h + input.size());
        std::memcpy(frame.data(), &h, sizeof h);
        std::copy(input.begin(), input.end(), frame.begin() + sizeof h);
        return sendRaw(frame.data(), frame.size());
    }
    // A reply of the socket: its status and output, or nothing when none came.
    std::optional<std::pair<std::int32_t, std::vector<std::uint8_t>>> reply() {
        dio::ReplyHeader r;
        if (!readAll(&r, sizeof r) || r.magic != dio::kReplyMagic) return std::nullopt;
        std::vector<std::uint8_t> out(r.outputBytes);
        if (!readAll(out.data(), out.size())) return std::nullopt;
        return std::make_pair(r.status, std::move(out));
    }

  private:
    bool readAll(void* p, std::size_t n) {
        auto* b = static_cast<std::uint8_t*>(p);
        while (n > 0) {
            const ssize_t k = ::recv(fd_, b, n, 0);
            if (k <= 0) return false;
            b += k;
            n -= static_cast<std::size_t>(k);
        }
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
};

// What one churning client does on its connection before it closes it.
void churnOnce(SocketClient& c, std::mt19937& random) {
    std::uniform_int_distribution<int> byte(0, 255);
    const auto randomBytes = [&](std::size_t n) {
        std::vector<std::uint8_t> v(n);
        for (auto& b : v) b = static_cast<std::uint8_t>(byte(random));
        return v;
    };
    dio::RequestHeader h;
    h.access = dio::kAccessRead | dio::kAccessWrite;
    switch (std::uniform_int_distribution<int>(0, 6)(random)) {
        case 6:  // gone before it is greeted
            break;
        case 0: {  // bytes of no meaning
            const auto bytes = randomBytes(std::uniform_int_distribution<std::size_t>(1, 200)(random));
            c.sendRaw(bytes.data(), bytes.size());
            break;
        }
        case 1:  // a code of no meaning
            c.sendRequest(static_cast<std::uint32_t>(random()), randomBytes(20), 20);
            break;
        case 2:  // a known code with input of no meaning
            c.sendRequest(kPlexaReadMSR, randomBytes(20), 20);
            break;
        case 3:  // a header cut short
            c.sendRaw(&h, sizeof h / 2);
            break;
        case 4:  // a header with a wrong magic
            h.magic = 0x12345678;
            c.sendRaw(&h, sizeof h);
            break;
        default:  // twenty well-formed reads
            for (int i = 0; i < 20; ++i) {
                if (!c.sendRequest(kPlexaReadMSR, bytesOf(MSRRecord{0, 0, 0x606, 0, 0}), sizeof(MSRRecord)) ||
                    !c.reply())
                    break;
            }
            break;
    }
}

// The threads a process runs (its /proc status).
std::size_t threadsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    return 0;
}

// The host's process, asked of a connection that has ended by the time this returns; 0 when none
// answered.
pid_t hostPidOf(const std::filesystem::path& socket) {
    pid_t pid = 0;
    {
        SocketClient probe(socket);
        ucred cred{};
        socklen_t len = sizeof cred;
        if (!probe.connected() || ::getsockopt(probe.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
            return 0;
        pid = cred.pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the host sees the probe go
    return pid;
}

// One well-formed client on a fresh connection: Hello, MSR 0xCE of processor 0, reply of success.
// What went wrong, or an empty text.
std::string checkOnce(const std::filesystem::path& socket) {
    SocketClient c(socket);
    if (!c.connected()) return "connect: " + std::string(std::strerror(errno));
    if (const auto hello = c.hello(); !hello || *hello != 0)
        return hello ? "Hello of status " + std::to_string(*hello) : "no Hello";
    if (!c.sendRequest(kPlexaReadMSR, bytesOf(MSRRecord{0, 0, 0xCE, 0, 0}), sizeof(MSRRecord)))
        return "send: " + std::string(std::strerror(errno));
    const auto r = c.reply();
    if (!r) return "no reply";
    if (r->first != kStatusSuccess || r->second.size() != sizeof(MSRRecord))
        return "reply of status " + std::to_string(r->first);
    return "";
}

// Threads connect, send something malformed, cut short or well-formed (or nothing), and close, again
// and again; meanwhile a well-formed client connects anew every 10 ms, reads MSR 0xCE and closes.
// Each of its connections is served, and the host lets go of the connections that ended while
// others keep coming: its descriptors stay near what the live connections hold. (The host once took
// connection after connection from a listener that never emptied and let go of none that ended; at
// 1024 it refused every new one, a well-formed client's too.)
TEST(PlexadrvHostConnections, AWellFormedClientIsServedWhileOthersChurn) {
    HostProcess host("pellor-s");
    const auto socket = dio::deviceSocketPath("Plexadrv");
    const pid_t hostPid = hostPidOf(socket);
    ASSERT_GT(hostPid, 0);
    const std::size_t idle = descriptorsOf(hostPid);
    constexpr int kChurners = 8;
    // Each live connection holds two (its socket and its doorbell); the rest is room for a loaded
    // machine, where the host sees a connection end late. Without the reaping the host went past
    // 300 within the churn on a busy machine, and on to its cap.
    constexpr std::size_t kDescriptorMargin = 160;
    std::atomic<bool> stop{false};
    std::vector<std::thread> churners;
    for (int t = 0; t < kChurners; ++t) {
        churners.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 17u);
            while (!stop) {
                SocketClient c(socket);
                if (c.connected()) churnOnce(c, random);
            }
        });
    }
    int checks = 0;
    std::vector<std::string> failures;
    std::size_t most = 0;
    Clock::duration slowest{};
    const auto end = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < end) {
        ++checks;
        const auto began = Clock::now();
        if (const auto failure = checkOnce(socket); !failure.empty())
            failures.push_back("check " + std::to_string(checks) + ": " + failure);
        slowest = std::max(slowest, Clock::now() - began);
        most = std::max(most, descriptorsOf(hostPid));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    for (auto& t : churners) t.join();
    // What the run saw, for a reading on a small or loaded machine.
    std::printf(
        "host descriptors: %zu idle, %zu at most; %d checks, the slowest %lld ms\n", idle, most, checks,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    EXPECT_GT(checks, 5);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << checks << " checks failed, the first "
                                  << failures.front();
    EXPECT_LE(most, idle + kDescriptorMargin)
        << "descriptors of the host: " << idle << " idle, " << most << " at most while clients churned";
    EXPECT_EQ(checkOnce(socket), "");
    EXPECT_TRUE(host.alive());
}

// 200 connections that ask for no ring are greeted, then each sends a request: the host serves
// them with the threads it had and holds one descriptor for each, its socket; a handle of
// DeviceIoControl asks for its ring and adds its doorbell; once all have closed, the host holds
// what it held before. (The host once gave every connection a thread, a request ring and a doorbell
// as it accepted it; on a small machine it could not end them as fast as churning clients made
// them, and held hundreds.)
TEST(PlexadrvHostConnections, AConnectionCostsItsSocketUntilItAsksForARing) {
    HostProcess host("pellor-s");
    const auto socket = dio::deviceSocketPath("Plexadrv");
    const pid_t hostPid = hostPidOf(socket);
    ASSERT_GT(hostPid, 0);
    const std::size_t idleThreads = threadsOf(hostPid), idleDescriptors = descriptorsOf(hostPid);
    constexpr std::size_t kConnections = 200;
    constexpr std::size_t kSlack = 4;  // files the host may have open for a moment
    std::vector<std::unique_ptr<SocketClient>> clients;
    for (std::size_t i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<SocketClient>(socket));
        ASSERT_EQ(clients.back()->hello(), std::optional<std::int32_t>(0)) << "connection " << i;
    }
    EXPECT_EQ(threadsOf(hostPid), idleThreads) << "with " << kConnections << " connections greeted";
    EXPECT_LE(descriptorsOf(hostPid), idleDescriptors + kConnections + kSlack);
    std::size_t served = 0;
    for (auto& c : clients) {
        c->sendRequest(kPlexaReadMSR, bytesOf(MSRRecord{0, 0, 0xCE, 0, 0}), sizeof(MSRRecord));
        const auto r = c->reply();
        served += r && r->first == kStatusSuccess ? 1 : 0;
    }
    EXPECT_EQ(served, kConnections);
    EXPECT_EQ(threadsOf(hostPid), idleThreads) << "with " << kConnections << " connections served";
    EXPECT_LE(descriptorsOf(hostPid), idleDescriptors + kConnections + kSlack);
    auto dev = host.open(dio::kGenericRead | dio::kGenericWrite);
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(dev->hasRing());
    EXPECT_EQ(
        HostProcess::sendOn(*dev, kPlexaReadMSR, bytesOf(MSRRecord{0, 0, 0xCE, 0, 0}), sizeof(MSRRecord))
            .status,
        kStatusSuccess);
    const std::size_t withRing = descriptorsOf(hostPid);
    EXPECT_GE(withRing, idleDescriptors + kConnections + 2) << "its socket and its ring's doorbell";
    EXPECT_LE(withRing, idleDescriptors + kConnections + 2 + kSlack);
    clients.clear();
    dev.reset();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (descriptorsOf(hostPid) > idleDescriptors && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(descriptorsOf(hostPid), idleDescriptors);
    EXPECT_EQ(threadsOf(hostPid), idleThreads);
    EXPECT_TRUE(host.alive());
}

// Connection after connection maps a 1 MiB view, takes two blocks of a quarter of a 1 MiB pool
// and closes its handle without giving back anything: the next connection's blocks are there,
// cycle after cycle, as a handle's cleanup has run on Windows by the time CloseHandle returns.
// (The next connection's request once came before the cleanup of the last one, and found the pool
// taken within a few hundred cycles.)
TEST(PlexadrvHostConnections, WhatAClosedConnectionHeldIsBackForTheNext) {
    HostProcess host("pellor-s");
    constexpr std::uint64_t kPool = 0x20000000, kPoolSize = 1 << 20, kView = 0x30000000;
    const auto pool = bytesOf(PoolRangeRequest{0, kPool, kPool + kPoolSize, 0, 0});
    ASSERT_EQ(host.sender()(kPlexaAddTargetPool, pool, 8).status, kStatusSuccess);
    constexpr int kCycles = 400;
    int cycle = 0;
    std::string failure;
    for (; cycle < kCycles && failure.empty(); ++cycle) {
        auto dev = host.open(dio::kGenericRead | dio::kGenericWrite);
        if (!dev) {
            failure = "no handle";
            break;
        }
        const auto send = [&](std::uint32_t code, const std::vector<std::uint8_t>& in) {
            return HostProcess::sendOn(*dev, code, in, sizeof(TargetRecord));
        };
        std::vector<std::pair<std::uint64_t, std::uint64_t>> views;  // made in this process
        for (int i = 0; i < 2 && failure.empty(); ++i) {
            TargetRecord t{};
            t.size = kPoolSize / 4;
            t.highest = ~0ull;
            const auto r = send(kPlexaMemTargetAllocate, bytesOf(t));
            if (r.status != kStatusSuccess)
                failure = "block " + std::to_string(i) + ": status " + std::to_string(r.status);
            else
                views.emplace_back(recordOf<TargetRecord>(r).userAddress, kPoolSize / 4);
        }
        TargetRecord view{};
        view.physical = kView;
        view.size = kPoolSize;
        const auto r = send(kPlexaMapMemory, bytesOf(view));
        if (r.status != kStatusSuccess && failure.empty())
            failure = "the view: status " + std::to_string(r.status);
        else if (r.status == kStatusSuccess)
            views.emplace_back(recordOf<TargetRecord>(r).userAddress, kPoolSize);
        dev.reset();  // closed holding all of it
        // This process lets go of its own views: the addresses are the driver's to hand out again.
        for (const auto& [address, size] : views)
            if (address != 0) ::munmap(reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), size);
    }
    EXPECT_EQ(failure, "") << "in cycle " << cycle << " of " << kCycles;
    EXPECT_EQ(cycle, kCycles);
    EXPECT_TRUE(host.alive());
}

// The CPU time a process has spent (user and system), in clock ticks.
std::uint64_t cpuTicksOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    std::uint64_t ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stoull(field);
    return ticks;
}

// A host started under the usual soft limit of 1024 descriptors takes 600 connections, each of
// which holds two of its descriptors: every connection is answered, served (an MSR read) when the
// host could raise its limit, and beyond the descriptors it has refused with
// STATUS_INSUFFICIENT_RESOURCES when it could not; with the connections staying, the host is idle.
// (It once gave the 509th connection no Hello and spun a CPU on a listener it could take nothing
// from.)
TEST(PlexadrvHostConnections, ConnectionsBeyondTheDescriptorLimitAreAnsweredWithoutSpinning) {
    rlimit mine{};
    ::getrlimit(RLIMIT_NOFILE, &mine);
    if (mine.rlim_cur < 1024) GTEST_SKIP() << "this side of 600 connections needs 600 descriptors";
    struct Case {
        const char* name;
        rlim_t hard;
        bool allServed;
    };
    const Case cases[] = {{"hard limit 4096: raised to it", 4096, true},
                          {"hard limit 1024: as it is", 1024, false}};
    constexpr int kConnections = 600;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = std::make_unique<HostProcess>("pellor-s", nullptr, std::make_pair(rlim_t{1024}, c.hard));
        const auto socket = dio::deviceSocketPath("Plexadrv");
        const pid_t hostPid = hostPidOf(socket);
        ASSERT_GT(hostPid, 0);
        std::vector<std::unique_ptr<SocketClient>> clients;
        int served = 0, refused = 0, unanswered = 0, firstRefused = -1;
        std::string failure;
        for (int i = 0; i < kConnections && unanswered < 3; ++i) {
            auto client = std::make_unique<SocketClient>(socket, 2);
            const auto hello = client->connected() ? client->hello() : std::nullopt;
            if (!hello) {
                ++unanswered;
                continue;
            }
            if (*hello == static_cast<std::int32_t>(0xC000009A)) {
                ++refused;
                if (firstRefused < 0) firstRefused = i;
                continue;
            }
            if (*hello != 0 || firstRefused >= 0) {
                failure = "connection " + std::to_string(i) + ": Hello of status " + std::to_string(*hello);
                break;
            }
            client->sendRequest(kPlexaReadMSR, bytesOf(MSRRecord{0, 0, 0xCE, 0, 0}), sizeof(MSRRecord));
            const auto r = client->reply();
            if (!r || r->first != kStatusSuccess) {
                failure = "connection " + std::to_string(i) + ": the MSR read was not served";
                break;
            }
            ++served;
            clients.push_back(std::move(client));
        }
        EXPECT_EQ(failure, "");
        EXPECT_EQ(unanswered, 0);
        EXPECT_EQ(served + refused, kConnections);
        if (c.allServed) {
            EXPECT_EQ(served, kConnections);
        } else {
            // 1024 descriptors, two a connection, a few for the host's own use.
            EXPECT_GE(served, 400);
            EXPECT_LE(served, 511);
        }
        // The connections stay: the host waits for them and spends nothing meanwhile.
        const std::uint64_t before = cpuTicksOf(hostPid);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::uint64_t spent = cpuTicksOf(hostPid) - before;
        const long perSecond = ::sysconf(_SC_CLK_TCK);
        EXPECT_LT(spent * 4, static_cast<std::uint64_t>(perSecond))
            << "the host spent " << spent << " of " << perSecond << " ticks in a second of waiting";
        clients.clear();
        const auto r = HostProcess::sendOn(host->device(), kPlexaReadMSR,
                                           bytesOf(MSRRecord{0, 0, 0xCE, 0, 0}), sizeof(MSRRecord));
        EXPECT_EQ(r.status, kStatusSuccess);
        EXPECT_TRUE(host->alive());
        host.reset();
    }
}

}  // namespace
}  // namespace plexa::drv::test
