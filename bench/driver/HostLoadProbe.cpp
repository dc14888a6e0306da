// The Plexadrv host under large requests, as a separate process (started here with a state
// folder of its own):
// 1. MSR reads of one client while another maps and unmaps 64 MiB of RAM into itself: the
//    reads' latency (p50, p99, max) and the map + unmap pairs per second.
// 2. Resident memory of the host over rounds of connections that declare 16 MiB buffers (a whole
//    16 MiB input with a 16 MiB output, a small input with a 16 MiB output, a 16 MiB input cut
//    off after 1 MiB), 4 connections at a time.
// 3. Resident memory of the host over rounds of malformed and abandoned traffic, each measured
//    once the host has ended the round's connections: requests cut short, lengths that lie, a bad
//    magic, the 16 MiB-declared requests of 2, client processes that end holding a 64 MiB view, a
//    memory target, contiguous allocations and an event select, 1,100 connections at once (above
//    the host's limit) each with a 16 MiB-declared request cut off after 96 KiB, and a peer that
//    is not root.
// 4. Resident memory of the host over rounds of random well-formed requests with embedded-controller
//    flashes among them ("LockAndFlashKsc", both variants, images of random sizes up to 512 KiB),
//    beside MSR reads, port reads and port writes to the controller's ports.
// Arguments: the rounds of 2 (16 by default), of 3 (7 by default) and of 4 (7 by default).
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/PlexaIoctl.h"
#include "platform/deviceio/DeviceIo.h"
#include "platform/deviceio/DeviceIoProtocol.h"
#include "platform/machine/ProfileErrors.h"

extern char** environ;

namespace {

namespace dio = vorn::platform::deviceio;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t k64MiB = 64ull << 20;

template <class T>
std::vector<std::uint8_t> bytesOf(const T& r) {
    std::vector<std::uint8_t> v(sizeof r);
    std::memcpy(v.data(), &r, sizeof r);
    return v;
}

bool control(dio::DeviceFile& f, std::uint32_t code, void* record, std::uint32_t size) {
    std::uint32_t returned = 0, error = 0;
    return f.control(code, record, size, record, size, &returned, error) && f.lastStatus() == 0;
}

// A value of the process's /proc status (`label` with its colon), or the lines of its map.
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
std::uint64_t threadsOf(pid_t pid) {
    return procCount(pid, "status", "Threads:");
}
std::uint64_t residentKiB(pid_t pid) {
    return procCount(pid, "status", "VmRSS:");
}
std::uint64_t mappingsOf(pid_t pid) {
    return procCount(pid, "maps", "");
}

std::uint64_t descriptorsOf(pid_t pid) {
    std::uint64_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// What the host holds when it serves no connection but the probe's own.
struct Idle {
    std::uint64_t threads, mappings, descriptors;
};
Idle idleOf(pid_t pid) {
    return {threadsOf(pid), mappingsOf(pid), descriptorsOf(pid)};
}

// Waits (60 s at most) until the host has ended every connection and let go of it: its threads and
// descriptors are back to what they were, and the mappings of the ended ones are gone (the
// allocator keeps a few).
void awaitIdle(pid_t pid, const Idle& idle) {
    constexpr std::uint64_t kCachedStacks = 16;  // a stack and its guard are two mappings
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while ((threadsOf(pid) > idle.threads || mappingsOf(pid) > idle.mappings + kCachedStacks ||
            descriptorsOf(pid) > idle.descriptors) &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A raw connection that has received its hello; -1 when the host refused or did not answer.
int rawConnection(const std::filesystem::path& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    timeval bound{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    dio::Hello hello;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::recv(fd, &hello, sizeof hello, MSG_WAITALL) != static_cast<ssize_t>(sizeof hello) ||
        hello.status != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One raw connection that declares 16 MiB buffers; see the file's comment.
void declaredLarge(const std::filesystem::path& socketPath, int kind) {
    const int fd = rawConnection(socketPath);
    if (fd < 0) return;
    dio::RequestHeader h;
    h.code = plexa::kPlexaReadMSR;
    h.access = dio::kAccessRead | dio::kAccessWrite;
    h.outputLength = dio::kMaxBufferLength;
    h.inputLength = kind == 1 ? sizeof(plexa::MSRRecord) : dio::kMaxBufferLength;
    const std::size_t sent = kind == 0   ? dio::kMaxBufferLength
                             : kind == 1 ? sizeof(plexa::MSRRecord)
                                         : 1u << 20;
    std::vector<std::uint8_t> input(sent, 0);
    const plexa::MSRRecord msr{0, 0, 0x606, 0, 0};
    std::memcpy(input.data(), &msr, sizeof msr);
    dio::sendAll(fd, &h, sizeof h);
    dio::sendAll(fd, input.data(), input.size());
    if (kind != 2) {
        dio::ReplyHeader r;
        if (::recv(fd, &r, sizeof r, MSG_WAITALL) == static_cast<ssize_t>(sizeof r)) {
            std::vector<std::uint8_t> out(r.outputBytes);
            ::recv(fd, out.data(), out.size(), MSG_WAITALL);
        }
    }
    ::close(fd);
}

// Requests the host must refuse or cut off, each on a connection of its own.
void malformedRequests(const std::filesystem::path& socketPath) {
    struct Case {
        std::uint32_t magic, inputLength, outputLength;
        std::size_t sent;
    };
    constexpr std::uint32_t kMax = dio::kMaxBufferLength;
    const Case cases[] = {
        {dio::kRequestMagic, 4096, 64, 100},  // cut inside the input
        {dio::kRequestMagic, 2, 20, 2},       // an input shorter than the record
        {dio::kRequestMagic, sizeof(plexa::MSRRecord), kMax, sizeof(plexa::MSRRecord)},  // output lies
        {dio::kRequestMagic, kMax + 1, 0, 0},        // above the largest length
        {0x21212121, 20, 20, 20},                    // not a request at all
        {dio::kRequestMagic, kMax, kMax, 4u << 20},  // 16 MiB declared, 4 MiB sent
    };
    for (const Case& c : cases) {
        const int fd = rawConnection(socketPath);
        if (fd < 0) continue;
        dio::RequestHeader h;
        h.magic = c.magic;
        h.code = plexa::kPlexaReadMSR;
        h.inputLength = c.inputLength;
        h.outputLength = c.outputLength;
        h.access = dio::kAccessRead | dio::kAccessWrite;
        std::vector<std::uint8_t> input(c.sent, 0);
        dio::sendAll(fd, &h, sizeof h);
        dio::sendAll(fd, input.data(), input.size());
        ::shutdown(fd, SHUT_WR);
        char sink[4096];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        ::close(fd);
    }
}

// A client process that takes a 64 MiB view (and writes every page of it), a memory target of the
// pool at 512 MiB, two contiguous allocations and an event select of CPU 0, and ends without giving
// any back.
void abandoningClient() {
    const pid_t child = ::fork();
    if (child != 0) {
        if (child > 0) ::waitpid(child, nullptr, 0);
        return;
    }
    std::uint32_t error = 0;
    auto f = dio::openDevice("\\\\.\\Plexadrv", dio::kGenericRead | dio::kGenericWrite, error);
    if (f) {
        plexa::TargetRecord view{};
        view.physical = 0x20000000;
        view.size = k64MiB;
        if (control(*f, plexa::kPlexaMapMemory, &view, sizeof view) && view.userAddress != 0) {
            auto* bytes =
                reinterpret_cast<volatile std::uint8_t*>(static_cast<std::uintptr_t>(view.userAddress));
            for (std::uint64_t o = 0; o < k64MiB; o += 4096) bytes[o] = 1;  // written through
        }
        plexa::TargetRecord target{};
        target.size = 1u << 20;
        target.highest = ~0ull;
        control(*f, plexa::kPlexaMemTargetAllocate, &target, sizeof target);
        for (int i = 0; i < 2; ++i) {
            plexa::PhysicalAllocation a{};
            a.size = 1u << 20;
            a.upperLimit = ~0ull;
            control(*f, plexa::kPlexaAllocatePhysicalMemory, &a, sizeof a);
        }
        plexa::MSRRecord select{0, 0, 0x186, 0, 0x43003C};
        control(*f, plexa::kPlexaWriteMSR, &select, sizeof select);
    }
    ::_exit(0);
}

// More connections at once than the host serves, each with an MSR read and then a 16 MiB-declared
// request cut off after 96 KiB; all closed together.
void connectionFlood(const std::filesystem::path& socketPath, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            fds.push_back(fd);
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    const std::vector<std::uint8_t> part(96u << 10, 0);
    for (int fd : fds) {
        dio::Hello hello;
        timeval bound{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        if (::recv(fd, &hello, sizeof hello, MSG_WAITALL) != static_cast<ssize_t>(sizeof hello) ||
            hello.status != 0) {
            continue;  // refused: the host serves so many at once
        }
        dio::RequestHeader h;
        h.code = plexa::kPlexaReadMSR;
        h.inputLength = sizeof(plexa::MSRRecord);
        h.outputLength = sizeof(plexa::MSRRecord);
        h.access = dio::kAccessRead | dio::kAccessWrite;
        const plexa::MSRRecord msr{0, 0, 0x606, 0, 0};
        dio::sendAll(fd, &h, sizeof h);
        dio::sendAll(fd, &msr, sizeof msr);
        h.inputLength = dio::kMaxBufferLength;
        h.outputLength = dio::kMaxBufferLength;
        dio::sendAll(fd, &h, sizeof h);
        dio::sendAll(fd, part.data(), part.size());
    }
    for (int fd : fds) ::close(fd);
}

// A peer that is not root: the device's folder and socket are opened to everyone for the moment
// of its connection, so that the host's own check is what refuses it.
void nonRootPeer(const std::filesystem::path& socketPath) {
    const auto folder = socketPath.parent_path();
    ::chmod(folder.c_str(), 0777);
    ::chmod(socketPath.c_str(), 0777);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            dio::RequestHeader h;
            h.code = plexa::kPlexaReadMSR;
            h.inputLength = sizeof(plexa::MSRRecord);
            h.outputLength = sizeof(plexa::MSRRecord);
            dio::sendAll(fd, &h, sizeof h);
            char sink[256];
            timeval bound{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            while (::recv(fd, sink, sizeof sink, 0) > 0) {
            }
        }
        ::_exit(0);
    }
    if (child > 0) ::waitpid(child, nullptr, 0);
    ::chmod(socketPath.c_str(), 0600);
    ::chmod(folder.c_str(), 0700);
}

// One flash request: the record (header length, image length, variant), a header block and the
// image, two bytes of padding. A standard image carries its programming length at 0x2240.
std::vector<std::uint8_t> flashRequest(std::mt19937& random, bool base, std::uint32_t imageLength) {
    constexpr std::size_t kImageAt = sizeof(plexa::KscFlashRequest) - 2;
    std::vector<std::uint8_t> in(kImageAt + imageLength + 2, 0);
    const std::uint32_t headerLength = random() % 2048;
    std::memcpy(in.data(), &headerLength, 4);
    std::memcpy(in.data() + 4, &imageLength, 4);
    in[8] = base ? 1 : 0;
    for (std::size_t i = 10; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(random());
    if (!base) {
        const std::uint32_t program = imageLength - 0x2000;
        for (int i = 0; i < 4; ++i)
            in[kImageAt + 0x2240 + i] = static_cast<std::uint8_t>(program >> (24 - 8 * i));
    }
    return in;
}

// A round of random well-formed requests on one connection.
void randomRound(dio::DeviceFile& f, std::mt19937& random) {
    for (int i = 0; i < 600; ++i) {
        std::uint32_t returned = 0, error = 0;
        switch (random() % 20) {
            case 0: {
                const bool base = random() % 2 == 0;
                const std::uint32_t length =
                    base ? 1 + random() % (512u << 10) : 0x2300 + random() % (256u << 10);
                auto in = flashRequest(random, base, length);
                std::uint32_t result = 0;
                f.control(plexa::kPlexaLockAndFlashKsc, in.data(), static_cast<std::uint32_t>(in.size()),
                          &result, sizeof result, &returned, error);
                break;
            }
            case 1:
            case 2: {
                static constexpr std::uint32_t kPorts[] = {0x62, 0x66, 0x6A0, 0x6A4};
                plexa::PortRequest r{0, 0, kPorts[random() % 4], 1,
                                     static_cast<std::uint32_t>(random() & 0xFF)};
                f.control(random() % 2 ? plexa::kPlexaWritePort : plexa::kPlexaReadPort, &r, sizeof r, &r,
                          sizeof r, &returned, error);
                break;
            }
            default: {
                plexa::MSRRecord m{0, 0, random() % 2 ? 0x606u : 0x611u, 0, 0};
                control(f, plexa::kPlexaReadMSR, &m, sizeof m);
                break;
            }
        }
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    // A machine profile it cannot run on is told first, with its one line and status 1, not
    // through what it would break later.
    vorn::platform::requireMachineProfile();
    if (::geteuid() != 0) {
        std::fprintf(stderr, "the device admits root only\n");
        return 1;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 16;
    const int malformedRounds = argc > 2 ? std::atoi(argv[2]) : 7;
    const int randomRounds = argc > 3 ? std::atoi(argv[3]) : 7;
    char tmpl[] = "/tmp/host-load-probe-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    ::setenv("QUORL_STATE_DIR", tmpl, 1);
    const std::string exe =
        (std::filesystem::canonical("/proc/self/exe").parent_path() / "Plexadrv").string();
    char* args[] = {const_cast<char*>(exe.c_str()), nullptr};
    pid_t host = 0;
    if (::posix_spawn(&host, exe.c_str(), nullptr, nullptr, args, environ) != 0) return 1;
    std::shared_ptr<dio::DeviceFile> reader, mapper;
    std::uint32_t error = 0;
    for (int i = 0; i < 2000 && !mapper; ++i) {
        reader = dio::openDevice("\\\\.\\Plexadrv", dio::kGenericRead | dio::kGenericWrite, error);
        mapper = reader ? dio::openDevice("\\\\.\\Plexadrv", dio::kGenericRead | dio::kGenericWrite, error)
                        : nullptr;
        if (!mapper) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int status = 0;
    if (mapper) {
        std::atomic<bool> done{false};
        int pairs = 0;
        const auto start = Clock::now();
        std::thread large([&] {
            while (pairs < 3 || Clock::now() - start < std::chrono::seconds(3)) {
                plexa::TargetRecord t{};
                t.physical = 0x20000000;
                t.size = k64MiB;
                if (!control(*mapper, plexa::kPlexaMapMemory, &t, sizeof t)) break;
                if (!control(*mapper, plexa::kPlexaUnMapMemory, &t, sizeof t)) break;
                ++pairs;
            }
            done = true;
        });
        std::vector<double> us;
        while (!done) {
            plexa::MSRRecord m{0, 0, 0x606, 0, 0};
            const auto t0 = Clock::now();
            control(*reader, plexa::kPlexaReadMSR, &m, sizeof m);
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        large.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf(
            "64 MiB map+unmap beside MSR reads: %.1f pairs/s; %zu MSR reads, p50 %.1f us, p99 %.1f us, "
            "max %.1f us\n",
            pairs / seconds, us.size(), percentile(us, 0.5), percentile(us, 0.99),
            us.empty() ? 0.0 : *std::max_element(us.begin(), us.end()));
        reader.reset();
        mapper.reset();

        const auto socketPath = dio::deviceSocketPath("Plexadrv");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the two connections end
        const Idle served = idleOf(host);
        std::printf("host RSS before the 16 MiB-declared rounds: %llu KiB\n",
                    static_cast<unsigned long long>(residentKiB(host)));
        for (int round = 1; round <= rounds; ++round) {
            for (int kind = 0; kind < 3; ++kind) {
                std::vector<std::thread> clients;
                for (int c = 0; c < 4; ++c)
                    clients.emplace_back([&, kind] { declaredLarge(socketPath, kind); });
                for (auto& c : clients) c.join();
            }
            awaitIdle(host, served);
            std::printf("round %2d: host RSS %llu KiB\n", round,
                        static_cast<unsigned long long>(residentKiB(host)));
        }

        // The pool that the abandoning clients' targets come from.
        if (auto setup = dio::openDevice("\\\\.\\Plexadrv", dio::kGenericRead | dio::kGenericWrite, error)) {
            plexa::PoolRangeRequest pool{0, 0x20000000, 0x20000000 + (64ull << 20), 0, 0};
            control(*setup, plexa::kPlexaAddTargetPool, &pool, sizeof pool);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const Idle idle = idleOf(host);
        std::printf("host RSS before the malformed rounds: %llu KiB\n",
                    static_cast<unsigned long long>(residentKiB(host)));
        for (int round = 1; round <= malformedRounds; ++round) {
            malformedRequests(socketPath);
            for (int kind = 0; kind < 3; ++kind) {
                std::vector<std::thread> clients;
                for (int c = 0; c < 4; ++c)
                    clients.emplace_back([&, kind] { declaredLarge(socketPath, kind); });
                for (auto& c : clients) c.join();
            }
            for (int c = 0; c < 4; ++c) abandoningClient();
            connectionFlood(socketPath, 1100);
            nonRootPeer(socketPath);
            awaitIdle(host, idle);
            std::printf("malformed round %d: host RSS %llu KiB\n", round,
                        static_cast<unsigned long long>(residentKiB(host)));
        }
        if (auto f = dio::openDevice("\\\\.\\Plexadrv", dio::kGenericRead | dio::kGenericWrite, error)) {
            std::mt19937 random(64);
            std::printf("host RSS before the random rounds: %llu KiB\n",
                        static_cast<unsigned long long>(residentKiB(host)));
            for (int round = 1; round <= randomRounds; ++round) {
                randomRound(*f, random);
                std::printf("random round %d (flashes among the requests): host RSS %llu KiB\n", round,
                            static_cast<unsigned long long>(residentKiB(host)));
                std::fflush(stdout);
            }
        }
    } else {
        std::fprintf(stderr, "the host did not serve its device (error %u)\n", error);
        status = 1;
    }
    ::kill(host, SIGTERM);
    ::waitpid(host, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return status;
}
