// The Plexadrv host under large requests, as a separate process (started here with a state
// folder of its own):
// 1. MSR reads of one client while another maps and unmaps 64 MiB of RAM into itself: the
//    reads' latency (p50, p99, max) and the map + unmap pairs per second.
// 2. Resident memory of the host over rounds of connections that declare 16 MiB buffers (a whole
//    16 MiB input with a 16 MiB output, a small input with a 16 MiB output, a 16 MiB input cut
//    off after 1 MiB), 4 connections at a time.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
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
#include <string>
#include <thread>
#include <vector>

#include "driver/PlexaIoctl.h"
#include "platform/win/DeviceIo.h"
#include "platform/win/DeviceIoProtocol.h"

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

std::uint64_t residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}

// One raw connection that declares 16 MiB buffers; see the file's comment.
void declaredLarge(const std::filesystem::path& socketPath, int kind) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    timeval bound{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    dio::Hello hello;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::recv(fd, &hello, sizeof hello, MSG_WAITALL) != static_cast<ssize_t>(sizeof hello)) {
        ::close(fd);
        return;
    }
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

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "the device admits root only\n");
        return 1;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 16;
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
        std::printf("host RSS before the 16 MiB-declared rounds: %llu KiB\n",
                    static_cast<unsigned long long>(residentKiB(host)));
        for (int round = 1; round <= rounds; ++round) {
            for (int kind = 0; kind < 3; ++kind) {
                std::vector<std::thread> clients;
                for (int c = 0; c < 4; ++c)
                    clients.emplace_back([&, kind] { declaredLarge(socketPath, kind); });
                for (auto& c : clients) c.join();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // connection threads reaped
            std::printf("round %2d: host RSS %llu KiB\n", round,
                        static_cast<unsigned long long>(residentKiB(host)));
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
