// Prints the figures of service mode on the default simulated machine:
// 1. start-up: launch of `Vorn -ui` to its "waiting for client" line (several launches);
// 2. "GetSettings" round trip through a running `Vorn` (p50, p99) and commands per second from
//    one client, against a raw loopback TCP echo of the same request bytes in the same run;
// 3. the same command through the dispatcher in this process, without a transport, to tell the
//    command's own cost from the transport's.
// Run as root (the driver host needs it): build/default/bin/service_bench [rounds]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/AppSettingsManager.h"
#include "app/GlobalSettings.h"
#include "app/ServiceManager.h"
#include "bench/ServiceClient.h"
#include "bench/StreamSocket.h"

// Times one small command at three depths: through a freshly launched service, over a lasting
// WebSocket connection, and by direct calls to the dispatcher in this process. The main function
// runs these in order, and the round trips share one request frame, one service socket and one
// reply buffer. An echo thread answers frames of the same size to give the loopback baseline.
// Samples are gathered in vectors and reduced by percentile, and the service's exit code becomes
// the program's own once all figures are printed.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLaunches = 5;
// Trips run before samples count: untimed ahead of the alternating blocks, timed but dropped in
// the two later loops.
constexpr int kWarmUp = 200;
const std::string kRequest = R"({"Command":"GetSettings"})";

using vorn_bench::recvAll;
using vorn_bench::sendAll;

using vorn_bench::clientFrame;
using vorn_bench::closeWebSocket;
using vorn_bench::connectLoopback;
using vorn_bench::openWebSocket;
using vorn_bench::percentile;
using vorn_bench::readFrame;
using vorn_bench::Vorn;

// A raw loopback TCP echo: reads `size` bytes and sends them back.
struct Echo {
    int listener = -1;
    std::uint16_t port = 0;
    std::thread thread;

    explicit Echo(std::size_t size) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, so bind lets the kernel pick a free one and no
        // fixed port can clash.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Passed in as the buffer's size and overwritten by getsockname, which is how the port
        // picked by the kernel becomes known.
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ::listen(listener, 1);
        // Started after listen, so a client may connect before the thread reaches accept: the
        // connection waits in the backlog. One client is served, then the thread ends.
        thread = std::thread([this, size] {
            const int fd = ::accept(listener, nullptr, nullptr);
            // Turns off Nagle's algorithm, so that a small echo is not held back waiting for an
            // acknowledgement and counted as round-trip time.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::vector<std::uint8_t> b(size);
            while (recvAll(fd, b.data(), size) && sendAll(fd, b.data(), size)) {
            }
            ::close(fd);
        });
    }
    ~Echo() {
        // Waits for the echo loop, which ends when its connection does. The client socket
        // therefore has to be closed before the Echo is destroyed.
        thread.join();
        ::close(listener);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3000;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "service_bench: run as root (the driver host needs it)\n");
        return 1;
    }
    // Resolves the running executable, so Vorn is looked for beside it whatever the current
    // directory is.
    const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    const std::string vornPath = (bin / "Vorn").string();
    // A writable array, because mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/vorn-service-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return 1;
    ::setenv("QUORL_STATE_DIR", folder, 1);
    ::unsetenv("QUORL_MACHINE_PROFILE");

    // 1. Start-up.
    std::vector<double> startUp;
    for (int i = 0; i < kLaunches; ++i) {
        // Taken before the Vorn object is built, so the launch itself is part of the sample.
        const auto t0 = Clock::now();
        Vorn vorn(vornPath);
        if (!vorn.waitForReady()) return 1;
        startUp.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // The sample is already stored, so neither this short session nor the shutdown counts as
        // start-up.
        closeWebSocket(openWebSocket());
        vorn.finish();
    }
    std::printf(
        "start-up to \"waiting for client\" (default profile, %d launches): median %.1f ms, max %.1f ms\n",
        kLaunches, percentile(startUp, 0.5), percentile(startUp, 1.0));

    // 2. Round trips, the service and the echo in alternating blocks.
    Vorn vorn(vornPath);
    if (!vorn.waitForReady()) return 1;
    const int ws = openWebSocket();
    // Opcode 0x1 is a WebSocket text frame. It is built once, and its full length, header
    // included, sizes the echo.
    const auto request = clientFrame(0x1, kRequest);
    Echo echo(request.size());
    const int raw = connectLoopback(echo.port);
    std::vector<std::uint8_t> echoed(request.size());
    std::string reply;

    // Sends one request and waits for its reply, so a single command is in flight at a time. A
    // reply without the success text throws rather than becoming a sample.
    auto serviceTrip = [&] {
        sendAll(ws, request.data(), request.size());
        if (!readFrame(ws, reply) || reply.find("GetSettings Success") == std::string::npos) {
            throw std::runtime_error("bad reply: " + reply);
        }
    };
    auto echoTrip = [&] {
        sendAll(raw, request.data(), request.size());
        recvAll(raw, echoed.data(), echoed.size());
    };
    for (int i = 0; i < kWarmUp; ++i) {
        serviceTrip();
        echoTrip();
    }
    std::vector<double> serviceUs;
    std::vector<double> echoUs;
    double serviceTotal = 0;
    double echoTotal = 0;
    constexpr int kBlock = 100;
    // Alternating blocks let drift in the machine's load fall on both sides. Rounds are made up to
    // whole blocks: 250 gives 300 samples of each.
    for (int done = 0; done < rounds; done += kBlock) {
        for (int i = 0; i < kBlock; ++i) {
            const auto t0 = Clock::now();
            serviceTrip();
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            serviceUs.push_back(us);
            // Sums the timed trips alone, so the echo blocks in between do not lower the service's
            // rate.
            serviceTotal += us;
        }
        for (int i = 0; i < kBlock; ++i) {
            const auto t0 = Clock::now();
            echoTrip();
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            echoUs.push_back(us);
            echoTotal += us;
        }
    }
    // Kept now because the next loop overwrites the reply buffer.
    const std::size_t settingsReplyBytes = reply.size();
    // The cheapest reply the dispatcher gives, for the transport's share of a round trip.
    const auto unknown = clientFrame(0x1, R"({"Command":"X"})");
    std::vector<double> unknownUs;
    for (int i = 0; i < kWarmUp + rounds; ++i) {
        const auto t0 = Clock::now();
        sendAll(ws, unknown.data(), unknown.size());
        // The spelling is matched letter for letter against the reply, so it can change only
        // together with the service's text.
        if (!readFrame(ws, reply) || reply.find("unknwon command") == std::string::npos) return 1;
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (i >= kWarmUp) unknownUs.push_back(us);
    }
    ::shutdown(raw, SHUT_RDWR);
    ::close(raw);
    closeWebSocket(ws);
    const int exitCode = vorn.finish();

    // Totals are in microseconds: 3000 trips taking 150,000 us in all are 3000 / 0.15 = 20,000 per
    // second.
    const double serviceRate = static_cast<double>(serviceUs.size()) / (serviceTotal / 1e6);
    const double echoRate = static_cast<double>(echoUs.size()) / (echoTotal / 1e6);
    std::printf("\"GetSettings\" through Vorn (%zu requests of %zu bytes, replies of %zu bytes):\n",
                serviceUs.size(), request.size(), settingsReplyBytes);
    std::printf("  p50 %.1f us, p99 %.1f us, %.0f commands/s\n", percentile(serviceUs, 0.5),
                percentile(serviceUs, 0.99), serviceRate);
    std::printf("an unknown command through Vorn (error reply): p50 %.1f us, p99 %.1f us\n",
                percentile(unknownUs, 0.5), percentile(unknownUs, 0.99));
    std::printf("raw loopback TCP echo of the same request bytes:\n");
    std::printf("  p50 %.1f us, p99 %.1f us, %.0f round trips/s\n", percentile(echoUs, 0.5),
                percentile(echoUs, 0.99), echoRate);
    // The rate ratio is turned round, echo over service, so that both figures exceed 1 when Vorn
    // is slower: 60 us against 20 us prints 3.00x.
    std::printf("ratio (Vorn / echo): p50 %.2fx, rate %.2fx; Vorn exit code %d\n",
                percentile(serviceUs, 0.5) / percentile(echoUs, 0.5), echoRate / serviceRate, exitCode);

    // 3. The dispatcher alone, replies handed to a sender that drops them.
    fs::current_path(bin);
    vorn::GlobalSettings::instance().set(vorn::AppSettingsManager::getInstance().getSettings());
    vorn::ServiceManager& dispatcher = vorn::ServiceManager::getInstance();
    dispatcher.setMode(vorn::ServiceManager::kServerMode);
    std::size_t replyBytes = 0;
    // Notes the reply's size and drops the text, so no socket work enters the samples.
    dispatcher.setClientSender([&](vorn::CommConnectionHandle, const std::string& text) {
        replyBytes = text.size();
        return true;
    });
    std::vector<double> dispatchUs;
    for (int i = 0; i < kWarmUp + rounds; ++i) {
        const auto t0 = Clock::now();
        // Building the message from the request text is inside the timed span.
        dispatcher.processCommand(vorn::CommMsg(kRequest));
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (i >= kWarmUp) dispatchUs.push_back(us);
    }
    std::printf(
        "\"GetSettings\" through the dispatcher in process (reply %zu bytes): p50 %.1f us, p99 %.1f us\n",
        replyBytes, percentile(dispatchUs, 0.5), percentile(dispatchUs, 0.99));

    // Takes the error in place of an exception, so a folder that cannot be removed does not change
    // the exit code.
    std::error_code ec;
    fs::remove_all(folder, ec);
    return exitCode;
}
