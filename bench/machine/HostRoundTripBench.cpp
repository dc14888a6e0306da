// Round trip of one register request through the driver host (test driver, MSR read, over the
// device socket) against a bare Unix-socket echo of the same bytes, in the same run; then
// requests per second from 1 and 4 client threads for both.
//
// Prints one line per figure. Usage: machine_host_bench [requests per thread, default 20000]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/kernel/tests/HostTestSupport.h"

using namespace vorn;
using namespace vorn::kernel::testdriver;
using namespace vorn::kernel::testsupport;
namespace dio = vorn::platform::deviceio;
using Clock = std::chrono::steady_clock;

namespace {

// Both sides move these exact sizes: a request is a header and one MsrRecord, a reply is a header
// of its own type and one MsrRecord. The server and the client must agree on them, since a stream
// socket keeps no message boundaries.
constexpr std::size_t kRequestBytes = sizeof(dio::RequestHeader) + sizeof(MsrRecord);
constexpr std::size_t kReplyBytes = sizeof(dio::ReplyHeader) + sizeof(MsrRecord);

// Loops because recv on a stream may hand over only part of a frame. Returns true once all n bytes
// are in; end of stream or an error gives false, even after a partial read.
bool readAll(int fd, void* p, std::size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
        const ssize_t r = ::recv(fd, c, n, 0);
        if (r <= 0) {
            return false;
        }
        c += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// A bare echo server: one thread per connection, blocking reads; answers each request frame
// with a reply frame of the size the host's reply has.
class EchoServer {
  public:
    explicit EchoServer(const std::filesystem::path& path) : path_(path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, and the copy below stops one byte short of the array, so sun_path keeps its
        // terminator.
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        ::unlink(path.c_str());
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 16) != 0) {
            std::perror("echo listen");
        }
        // Started in the constructor body, when the mutex and both vectors, declared after
        // acceptor_, already exist.
        acceptor_ = std::thread([this] {
            for (;;) {
                // Blocks until a client connects; the destructor's shutdown of the listener makes
                // it fail, which ends the thread.
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) {
                    return;
                }
                // Held until the end of this loop pass, so the descriptor and its worker are added
                // together.
                std::lock_guard lock(mutex_);
                fds_.push_back(fd);
                // Captures fd by value, because the loop variable is gone while the worker still
                // runs.
                workers_.emplace_back([fd] {
                    char in[kRequestBytes];
                    // The reply header stays zero; only the record behind it is filled in for each
                    // request.
                    char out[kReplyBytes] = {};
                    while (readAll(fd, in, sizeof in)) {
                        std::memcpy(out + sizeof(dio::ReplyHeader), in + sizeof(dio::RequestHeader),
                                    sizeof(MsrRecord));
                        // A short or failed send ends this worker, as does a failed read. The
                        // descriptor stays open until the destructor closes it.
                        if (::send(fd, out, sizeof out, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof out)) {
                            return;
                        }
                    }
                });
            }
        });
    }
    ~EchoServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        // Joined before the vectors are walked, so no connection can be added after this point.
        acceptor_.join();
        std::lock_guard lock(mutex_);
        // Shutting a connection down wakes a worker blocked in recv, without which the joins below
        // would wait for the clients to hang up. Closing comes only after the joins, so no worker
        // can use a descriptor number that has been handed out again.
        for (int fd : fds_) {
            ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& w : workers_) {
            w.join();
        }
        for (int fd : fds_) {
            ::close(fd);
        }
        ::unlink(path_.c_str());
    }

  private:
    std::filesystem::path path_;
    int listener_ = -1;
    std::thread acceptor_;
    std::mutex mutex_;  // guards fds_ and workers_
    std::vector<int> fds_;
    std::vector<std::thread> workers_;
};

// Returns a connected blocking socket that the caller owns, or -1 after closing the socket if the
// connection fails.
int connectTo(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Figures {
    double p50Us = 0, p99Us = 0, meanUs = 0;
};

// Sorts the caller's samples in place and needs at least one.
Figures latencies(std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    Figures f;
    f.p50Us = us[us.size() / 2];
    // Index by integer division: 20000 samples give element 19800, and 100 samples give element
    // 99, the largest.
    f.p99Us = us[us.size() * 99 / 100];
    double sum = 0;
    for (double v : us) {
        sum += v;
    }
    f.meanUs = sum / static_cast<double>(us.size());
    return f;
}

// Runs `threads` clients doing `perThread` round trips each; returns requests per second.
template <class MakeClient>
double throughput(int threads, int perThread, MakeClient make) {
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        // Each thread calls make itself and so works on its own connection. Opening it, and
        // starting the thread, fall inside the measured time and are spread over perThread trips.
        clients.emplace_back([&] {
            auto roundTrip = make();
            for (int i = 0; i < perThread; ++i) {
                roundTrip();
            }
        });
    }
    for (auto& c : clients) {
        c.join();
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return threads * perThread / s;
}

}  // namespace

int main(int argc, char** argv) {
    // The floor of 100 also catches text that atoi reads as 0; it keeps the sample vectors filled
    // and leaves 25 requests per thread when four threads share n.
    const int n = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
    ServedHost served(profileWithLoad(0.25));
    // Declared after served, so it is destroyed first, while the state folder that holds its
    // socket is still in use by served.
    EchoServer echo(served.state() / "echo.sock");

    // A factory: each call opens the device anew and returns a closure that does one round trip on
    // it. The latency loop uses one such closure, and throughput makes one per thread.
    auto hostClient = [&] {
        auto f = served.open();
        return [f] {
            // Built afresh for each call, because the same record serves as input and output
            // buffer and the reply would otherwise become the next request.
            MsrRecord r{0, 0, 0x611, 0, 0};
            std::uint32_t returned = 0, error = 0;
            f->control(kReadMsr, &r, sizeof r, &r, sizeof r, &returned, error);
        };
    };
    auto echoClient = [&] {
        auto fd = std::make_shared<int>(connectTo(served.state() / "echo.sock"));
        return [fd] {
            // The same bytes the device client sends: one frame out, one frame back.
            char frame[kRequestBytes] = {};
            char reply[kReplyBytes];
            ::send(*fd, frame, sizeof frame, MSG_NOSIGNAL);
            readAll(*fd, reply, sizeof reply);
        };
    };

    // Interleaved latency samples so both see the same machine conditions.
    auto host = hostClient();
    auto bare = echoClient();
    // A thousand unrecorded trips on each side, so that first-use costs stay out of the samples.
    for (int i = 0; i < 1000; ++i) {
        host();
        bare();
    }
    std::vector<double> hostUs, echoUs;
    hostUs.reserve(static_cast<std::size_t>(n));
    echoUs.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        host();
        // t1 ends the host sample and starts the echo sample, so three clock reads time both
        // trips.
        auto t1 = Clock::now();
        bare();
        auto t2 = Clock::now();
        hostUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        echoUs.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    const Figures h = latencies(hostUs), e = latencies(echoUs);
    std::printf("round trip, host MSR read : p50 %.1f us  p99 %.1f us  mean %.1f us\n", h.p50Us, h.p99Us,
                h.meanUs);
    std::printf("round trip, bare echo     : p50 %.1f us  p99 %.1f us  mean %.1f us\n", e.p50Us, e.p99Us,
                e.meanUs);
    std::printf("host / echo (p50)         : %.2f (goal <= 1.5)\n", h.p50Us / e.p50Us);
    for (int threads : {1, 4}) {
        // Total work stays near n whatever the thread count: 20000 requests are 20000 on one
        // thread or 5000 on each of four.
        const double hq = throughput(threads, n / threads, hostClient);
        const double eq = throughput(threads, n / threads, echoClient);
        std::printf("%d client thread%s          : host %.0f requests/s, echo %.0f round trips/s\n", threads,
                    threads == 1 ? " " : "s", hq, eq);
    }
    return 0;
}
