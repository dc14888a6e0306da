// kPlexaReadMSR through the Plexadrv host (its request ring) against a bare Unix-socket echo of the
// same bytes, in the same run: latency p50 / p99 and requests per second with 1 and 4 client
// threads; connections that come and go (cycles per second, the host's CPU time for each); then the
// host's CPU time while a client is connected and asks nothing.
// Usage: driver_bench [requests, default 20000] [idle seconds, default 10]
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/StreamSocket.h"
#include "driver/DriverEntry.h"
#include "driver/PlexaIoctl.h"
#include "platform/deviceio/DeviceIo.h"
#include "platform/deviceio/DeviceIoProtocol.h"
#include "platform/kernel/DriverHost.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace dio = vorn::platform::deviceio;

extern char** environ;

namespace {

// The size of one MSR read request, header plus record. The echo server and its clients must both
// use it, since a stream socket keeps no message boundaries and each side reads exactly this many
// bytes.
constexpr std::size_t kRequestBytes = sizeof(dio::RequestHeader) + sizeof(plexa::MSRRecord);

using vorn_bench::recvAll;
using vorn_bench::sendAll;

// A Unix-socket server that sends every request frame straight back; one thread per client.
class EchoServer {
  public:
    // The socket is bound and listening before the constructor returns, so a client can connect at
    // once. The acceptor thread is started last, in the body, when every member it uses has been
    // constructed.
    explicit EchoServer(fs::path path) : path_(std::move(path)) {
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Copies at most one byte less than the field, and the structure was zeroed, so the path
        // stays terminated.
        std::strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0) {
            std::perror("echo bind");
            std::exit(2);
        }
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    // The order matters. Shutting down the listening socket makes accept4 fail and ends the
    // acceptor; once it is joined, no client can be added. Shutting down the client sockets then
    // wakes threads blocked in a receive so they can be joined. Descriptors are closed only after
    // that, so no thread can still be using a number the system hands out again.
    ~EchoServer() {
        ::shutdown(listen_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard<std::mutex> lock(clientsMutex_);
            for (int fd : clientFds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : clients_) t.join();
        for (int fd : clientFds_) ::close(fd);
        ::close(listen_);
    }
    const fs::path& path() const { return path_; }

  private:
    void acceptLoop() {
        for (;;) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            // Any accept failure ends the loop, and this is also how the destructor stops it.
            if (fd < 0) return;
            std::lock_guard<std::mutex> lock(clientsMutex_);
            // Descriptor and thread are recorded under one lock. Both stay listed after their
            // client has gone, and the destructor joins and closes them.
            clientFds_.push_back(fd);
            clients_.emplace_back([fd] {
                char buf[kRequestBytes];
                // Ends when the client closes its side or the destructor shuts the socket down, as
                // the receive or the send then fails.
                while (recvAll(fd, buf, sizeof buf) && sendAll(fd, buf, sizeof buf)) {
                }
            });
        }
    }
    fs::path path_;
    int listen_ = -1;
    std::thread acceptor_;
    std::mutex clientsMutex_;  // guards clients_ and clientFds_
    std::vector<std::thread> clients_;
    std::vector<int> clientFds_;
};

// Latencies are in microseconds per request; perSecond is the combined rate of all client threads.
struct Figures {
    double p50us = 0, p99us = 0, perSecond = 0;
};

// Runs `threads` clients of `perThread` requests each; op(thread, i) performs one request.
template <class Setup>
Figures measure(unsigned threads, unsigned perThread, Setup setup) {
    // One vector per thread, sized up front, so each thread appends to its own without a lock.
    std::vector<std::vector<double>> lat(threads);
    std::vector<std::thread> pool;
    std::atomic<unsigned> ready{0};
    std::atomic<bool> go{false};
    Clock::time_point start, end;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // Runs on the client thread and returns the callable that performs one request.
            // Whatever setup opens, such as a connection, stays outside the timed part and is
            // released when the callable is destroyed.
            auto op = setup(t);
            // These calls are not in the latencies or the rate, yet the host does spend CPU time
            // on them; the per-cycle figure in main adds them back for that reason.
            for (unsigned i = 0; i < 200; ++i) op();  // warm-up
            lat[t].reserve(perThread);
            // Reported only after the warm-up, so the start time is taken when every thread is
            // ready to begin.
            ++ready;
            while (!go.load()) std::this_thread::yield();
            for (unsigned i = 0; i < perThread; ++i) {
                const auto a = Clock::now();
                op();
                lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
            }
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    // Taken before the flag is raised, so no timed request can begin ahead of it.
    start = Clock::now();
    go = true;
    for (auto& th : pool) th.join();
    end = Clock::now();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    Figures f;
    // With 20,000 samples, the median is the sorted element at index 10,000 and p99 the one at
    // 19,800. The samples of all threads are merged first, so a slow thread shows in the tail.
    f.p50us = all[all.size() / 2];
    f.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    // Requests of all threads over the one shared interval: 20,000 in half a second is 40,000 per
    // second, whatever the number of threads.
    f.perSecond = all.size() / std::chrono::duration<double>(end - start).count();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned total = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 20000;
    const unsigned idleSeconds = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 10;
    // The Plexadrv executable is looked up in the folder of this program, not in the current
    // directory.
    const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    // The process id in the name keeps runs at the same time from sharing a state folder.
    const fs::path state = fs::temp_directory_path() / ("plexadrv-bench-" + std::to_string(::getpid()));
    fs::create_directories(state);
    ::setenv("QUORL_STATE_DIR", state.c_str(), 1);
    // A profile chosen by the caller wins. The environment has to be complete before the spawn
    // below, because the host receives its copy there.
    if (!std::getenv("QUORL_MACHINE_PROFILE")) ::setenv("QUORL_MACHINE_PROFILE", "pellor-s", 1);

    // The host.
    const std::string host = (bin / "Plexadrv").string();
    char* hostArgv[] = {const_cast<char*>(host.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, host.c_str(), nullptr, nullptr, hostArgv, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", host.c_str());
        return 2;
    }
    // Kept open until the idle measurement is done: it is the one connected client of that part.
    std::shared_ptr<dio::DeviceFile> probe;
    std::uint32_t err = 0;
    // A successful spawn does not mean the device is being served yet, so opening is retried up to
    // 500 times with 10 ms between tries, about 5 seconds.
    for (int i = 0; i < 500 && !probe; ++i) {
        probe = dio::openDevice("\\\\.\\Plexadrv", dio::kGenericRead | dio::kGenericWrite, err);
        if (!probe) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!probe) {
        std::fprintf(stderr, "the host did not serve the device (error %u)\n", err);
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return 2;
    }

    EchoServer echo(state / "echo.sock");

    std::printf("%-30s %8s %10s %10s %12s\n", "path", "threads", "p50 (us)", "p99 (us)", "requests/s");
    // Index 0 holds the single-thread row and index 1 the four-thread row, for the ratios printed
    // after the loop.
    double hostRate[2] = {}, echoRate[2] = {}, hostP50[2] = {}, echoP50[2] = {};
    int row = 0;
    for (unsigned threads : {1u, 4u}) {
        // The total is shared out, so both rows perform about the same number of timed requests:
        // one thread with 20,000 or four with 5,000 each.
        const unsigned perThread = total / threads;
        const Figures e = measure(threads, perThread, [&](unsigned) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, echo.path().c_str(), sizeof(a.sun_path) - 1);
            // Each path exits with its own status: 3 for the echo client, 4 and 5 for opening the
            // device and reading through it, 6 for the in-process dispatch, 7 for the handle cycle
            // and 8 for the socket cycle.
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(3);
            // The holder closes the socket when the last copy of the callable goes away, which
            // ends the server's thread for this client.
            auto fdHolder = std::shared_ptr<int>(new int(fd), [](int* p) {
                ::close(*p);
                delete p;
            });
            return [fdHolder] {
                char buf[kRequestBytes] = {};
                if (!sendAll(*fdHolder, buf, sizeof buf) || !recvAll(*fdHolder, buf, sizeof buf))
                    std::exit(3);
            };
        });
        const auto readMsr = [&](std::uint32_t msr) {
            // Every client thread opens a handle of its own, so the four-thread row measures
            // separate clients rather than contention on one handle.
            return measure(threads, perThread, [&, msr](unsigned t) {
                std::uint32_t openErr = 0;
                auto dev =
                    dio::openDevice("\\\\.\\Plexadrv", dio::kGenericRead | dio::kGenericWrite, openErr);
                if (!dev) std::exit(4);
                return [dev, t, msr] {
                    plexa::MSRRecord rec{0, t % 4, msr, 0, 0};
                    std::uint32_t returned = 0, error = 0;
                    if (!dev->control(plexa::kPlexaReadMSR, &rec, sizeof rec, &rec, sizeof rec, &returned,
                                      error) ||
                        returned != sizeof rec)
                        std::exit(5);
                };
            });
        };
        // 0x606 is a plain register; 0x611 (package energy) runs the power model on every read.
        const Figures plain = readMsr(0x606);
        const Figures h = readMsr(0x611);
        std::printf("%-30s %8u %10.1f %10.1f %12.0f\n", "Unix-socket echo", threads, e.p50us, e.p99us,
                    e.perSecond);
        std::printf("%-30s %8u %10.1f %10.1f %12.0f\n", "kPlexaReadMSR 0x606 (plain)", threads, plain.p50us,
                    plain.p99us, plain.perSecond);
        std::printf("%-30s %8u %10.1f %10.1f %12.0f\n", "kPlexaReadMSR 0x611 (energy)", threads, h.p50us,
                    h.p99us, h.perSecond);
        // Only the plain register enters the comparison with the echo.
        hostRate[row] = plain.perSecond;
        echoRate[row] = e.perSecond;
        hostP50[row] = plain.p50us;
        echoP50[row] = e.p50us;
        ++row;
    }
    // The throughput ratio is turned over, echo by host, so that in both figures a value above 1
    // means the host is slower. Latencies of 12 us against 8 us print as 1.50x.
    for (int r = 0; r < 2; ++r)
        std::printf("threads %d, plain MSR: host/echo latency p50 %.2fx, echo/host throughput %.2fx\n",
                    r == 0 ? 1 : 4, hostP50[r] / echoP50[r], echoRate[r] / hostRate[r]);

    // The host's CPU time so far, every thread.
    const auto hostCpuSeconds = [pid] {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The command name in the second field may itself contain spaces or parentheses, so
        // parsing starts after the last ')'. Skipping it and the space behind it makes the first
        // token field 3.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        // The counter follows the field numbers of /proc/<pid>/stat, where 14 is user time and 15
        // is system time.
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        // Both are in clock ticks: at 100 ticks per second, 250 ticks are 2.5 s. A single tick is
        // long beside one request, so the figure means something only over many of them.
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    };

    // Connections that come and go: a handle of DeviceIoControl opened, one MSR read, closed; and a
    // plain socket that reads an MSR and closes, as a client that takes no ring. Each cycle's time,
    // cycles per second, and the host's CPU time for each.
    std::printf("%-30s %8s %10s %10s %12s %14s\n", "connection cycle", "threads", "p50 (us)", "p99 (us)",
                "cycles/s", "host us/cycle");
    // A tenth of the requests but at least 200, so with eight threads each still times 25 cycles
    // or more.
    const unsigned cycles = std::max(total / 10, 200u);
    const auto readOn = [](dio::DeviceFile& dev) {
        plexa::MSRRecord rec{0, 0, 0x606, 0, 0};
        std::uint32_t returned = 0, error = 0;
        if (!dev.control(plexa::kPlexaReadMSR, &rec, sizeof rec, &rec, sizeof rec, &returned, error))
            std::exit(7);
    };
    const auto handleCycle = [&](unsigned) {
        // The returned callable does the whole cycle itself, so unlike the request measurements
        // above, opening and closing are inside the timed part.
        return [&] {
            std::uint32_t openErr = 0;
            auto dev = dio::openDevice("\\\\.\\Plexadrv", dio::kGenericRead | dio::kGenericWrite, openErr);
            if (!dev) std::exit(7);
            readOn(*dev);
        };
    };
    const fs::path socketPath = dio::deviceSocketPath("Plexadrv");
    const auto socketCycle = [&](unsigned) {
        return [&] {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, socketPath.c_str(), sizeof(a.sun_path) - 1);
            // The host speaks first: its hello has to be read before the reply, or its bytes would
            // be taken for the start of the reply.
            dio::Hello hello;
            dio::RequestHeader h;
            h.code = plexa::kPlexaReadMSR;
            h.inputLength = h.outputLength = sizeof(plexa::MSRRecord);
            h.access = dio::kAccessRead | dio::kAccessWrite;
            // Header and record are joined in one buffer and sent together, the same layout and
            // size as the echo's frame.
            char frame[kRequestBytes] = {};
            std::memcpy(frame, &h, sizeof h);
            const plexa::MSRRecord rec{0, 0, 0x606, 0, 0};
            std::memcpy(frame + sizeof h, &rec, sizeof rec);
            char reply[sizeof(dio::ReplyHeader) + sizeof rec];
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                !recvAll(fd, &hello, sizeof hello) || !sendAll(fd, frame, sizeof frame) ||
                !recvAll(fd, reply, sizeof reply))
                std::exit(8);
            ::close(fd);
        };
    };
    // The two lambdas have different types, so std::function gives them a common one. The explicit
    // type of the first pair also lets the second be written in plain braces.
    for (const auto& [name, cycle] : {std::pair<const char*, std::function<std::function<void()>(unsigned)>>(
                                          "handle: open, MSR read, close", handleCycle),
                                      {"socket: connect, MSR read, close", socketCycle}}) {
        for (unsigned threads : {1u, 8u}) {
            const double cpuBefore = hostCpuSeconds();
            const Figures f = measure(threads, cycles / threads, cycle);
            // The 200 warm-up cycles of each thread are counted, since the host's CPU time
            // includes them. With 2,000 cycles and 8 threads that is (250 + 200) x 8 = 3,600, so
            // 0.36 s of CPU comes to 100 us per cycle.
            const double perCycle =
                1e6 * (hostCpuSeconds() - cpuBefore) / ((cycles / threads + 200) * threads);
            std::printf("%-30s %8u %10.1f %10.1f %12.0f %14.1f\n", name, threads, f.p50us, f.p99us,
                        f.perSecond, perCycle);
        }
    }

    // The host while a client holds its handle and asks nothing: its CPU time over the idle seconds.
    const double before = hostCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double idleCpu = hostCpuSeconds() - before;
    std::printf("idle host over %u s, one client connected: CPU %.3f s (%.2f %% of one CPU)\n", idleSeconds,
                idleCpu, 100.0 * idleCpu / idleSeconds);

    probe.reset();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // The host has been waited for, so its id may be reused; 0 keeps the kill at the end from
    // signalling it.
    pid = 0;

    // The same request dispatched in this process, without the socket: the driver's and the
    // framework's share of a round trip.
    {
        // Built only after the separate host has ended, so the two do not compete for the CPU
        // during this measurement.
        auto machine = std::make_shared<vorn::platform::Machine>(vorn::platform::MachineProfile::current(),
                                                                 vorn::platform::MachineClock::monotonic());
        vorn::kernel::DriverHost inProcess(machine, DriverEntry);
        for (std::uint32_t msr : {0x606u, 0x611u}) {
            const Figures f = measure(1, total, [&inProcess, msr](unsigned) {
                return [&inProcess, msr] {
                    // The request is built anew inside the timed callable, so these figures
                    // include filling the record and copying it into the input buffer.
                    vorn::kernel::IoRequest req;
                    req.code = plexa::kPlexaReadMSR;
                    plexa::MSRRecord rec{0, 1, msr, 0, 0};
                    req.input.assign(reinterpret_cast<const std::uint8_t*>(&rec),
                                     reinterpret_cast<const std::uint8_t*>(&rec) + sizeof rec);
                    req.outputLength = sizeof rec;
                    if (inProcess.dispatch(req).status != 0) std::exit(6);
                };
            });
            std::printf("%-30s %8u %10.2f %10.2f %12.0f\n",
                        msr == 0x606 ? "in-process dispatch 0x606" : "in-process dispatch 0x611", 1u, f.p50us,
                        f.p99us, f.perSecond);
        }
    }
    if (pid) ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::error_code ec;
    // With the error code argument, a failed removal does not throw and leaves the exit status at
    // 0.
    fs::remove_all(state, ec);
    return 0;
}
