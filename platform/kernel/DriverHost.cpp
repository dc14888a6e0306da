#include "platform/kernel/DriverHost.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/deviceio/DeviceIoProtocol.h"
#include "platform/deviceio/DeviceIoRing.h"
#include "platform/kernel/Intrinsics.h"
#include "platform/kernel/KernelRuntime.h"
#include "platform/kernel/RingDispatcher.h"
#include "platform/machine/PlatformState.h"
#include "platform/win/Power.h"

namespace vorn::kernel {

std::atomic<DriverHost::Runtime*> g_runtime{nullptr};

namespace {

void runDpcs(DriverHost::Runtime& rt) {
    std::unique_lock lock(rt.dpcMutex);
    for (;;) {
        rt.dpcCv.wait(lock, [&] { return rt.dpcStop || !rt.dpcQueue.empty(); });
        if (rt.dpcQueue.empty()) {
            return;  // stopping with nothing left
        }
        KDPC* dpc = rt.dpcQueue.front();
        rt.dpcQueue.pop_front();
        dpc->Inserted = 0;
        rt.dpcBusy = true;
        lock.unlock();
        beginDriverExecution(dpc->Targeted ? dpc->TargetProcessor : 0);
        currentIrql() = DISPATCH_LEVEL;
        try {
            if (dpc->DeferredRoutine != nullptr) {
                dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
            }
        } catch (const KxException& e) {
            DbgPrint("DPC raised 0x%08X outside an exception block\n", static_cast<unsigned>(e.code));
        }
        currentIrql() = PASSIVE_LEVEL;
        endDriverExecution();
        lock.lock();
        rt.dpcBusy = false;
        rt.dpcCv.notify_all();
    }
}

std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

}  // namespace

DriverHost::DriverHost(std::shared_ptr<platform::Machine> machine, PDRIVER_INITIALIZE entry)
    : runtime_(std::make_unique<Runtime>()) {
    if (!machine || entry == nullptr) {
        throw std::invalid_argument("a driver host needs a machine and an entry point");
    }
    runtime_->machine = std::move(machine);
    Runtime* expected = nullptr;
    if (!g_runtime.compare_exchange_strong(expected, runtime_.get())) {
        throw std::runtime_error("a driver host is already alive in this process");
    }
    runtime_->dpcThread = std::thread([rt = runtime_.get()] { runDpcs(*rt); });
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    UNICODE_STRING registryPath;
    RtlInitUnicodeString(&registryPath,
                         u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Plexadrv");
    setCurrentCpu(0);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::string problem;
    try {
        status = entry(&runtime_->driverObject, &registryPath);
    } catch (const KxException& e) {
        status = e.code;
        problem = "raised an exception";
    }
    if (NT_SUCCESS(status) && (!runtime_->device || runtime_->device->link.empty() || !runtime_->queue ||
                               !runtime_->device->finished)) {
        problem = "created no finished device with a symbolic link and a queue";
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        char text[64];
        std::snprintf(text, sizeof text, " (status 0x%08X)", static_cast<unsigned>(status));
        {
            std::lock_guard lock(runtime_->dpcMutex);
            runtime_->dpcStop = true;
        }
        runtime_->dpcCv.notify_all();
        runtime_->dpcThread.join();
        g_runtime = nullptr;
        if (wakeFd_ >= 0) {
            ::close(wakeFd_);
        }
        throw std::runtime_error("driver entry failed" + (problem.empty() ? "" : ": " + problem) + text);
    }
}

DriverHost::~DriverHost() {
    stop();
    {
        std::lock_guard queue(queueMutex_);  // no request is running while the driver unloads
        // Handles still open close first, as every handle does before a driver unloads.
        while (!runtime_->files.empty()) {
            closeFileLocked(runtime_->files.begin()->first);
        }
        if (runtime_->driver.unload != nullptr) {
            try {
                runtime_->driver.unload(&runtime_->driver);
            } catch (const KxException& e) {
                DbgPrint("unload raised 0x%08X\n", static_cast<unsigned>(e.code));
            }
        }
    }
    {
        std::lock_guard lock(runtime_->dpcMutex);
        runtime_->dpcStop = true;
    }
    runtime_->dpcCv.notify_all();
    runtime_->dpcThread.join();
    releaseUserMappings(*runtime_);
    g_runtime = nullptr;
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

platform::Machine& DriverHost::machine() {
    return *runtime_->machine;
}

std::string DriverHost::deviceName() const {
    const auto& link = runtime_->device->link;
    return narrow(link.substr(std::u16string(u"\\DosDevices\\").size()));
}

IoResult DriverHost::dispatch(const IoRequest& request) {
    IoResult result;
    const ULONG cpus = runtime_->machine->logicalCpuCount();
    // The caller's access must cover the code's required access, as the I/O manager checks
    // before the driver sees the request.
    const ULONG required = (request.code >> 14) & 3;
    if ((request.access & required) != required) {
        result.status = STATUS_ACCESS_DENIED;
        return result;
    }
    if (request.input.size() > platform::deviceio::kMaxBufferLength ||
        request.outputLength > platform::deviceio::kMaxBufferLength) {
        result.status = STATUS_INVALID_PARAMETER;
        return result;
    }
    WdfRequestObject r;
    r.inputLength = static_cast<ULONG>(request.input.size());
    r.outputLength = request.outputLength;
    r.processId = request.processId;
    try {
        r.buffer.resize(std::max<std::size_t>({request.input.size(), request.outputLength, 1}));
    } catch (const std::bad_alloc&) {
        result.status = STATUS_INSUFFICIENT_RESOURCES;
        return result;
    }
    std::copy(request.input.begin(), request.input.end(), r.buffer.begin());

    // Requests of several clients take turns here; a short spin before sleeping avoids a
    // sleep-and-wake hand-over for every request while others are queued.
    bool locked = false;
    for (int spin = 0; spin < 2000 && !locked; ++spin) {
        locked = queueMutex_.try_lock();
        if (!locked) {
            __builtin_ia32_pause();
        }
    }
    if (!locked) {
        queueMutex_.lock();
    }
    std::lock_guard queue(queueMutex_, std::adopt_lock);
    auto& file = runtime_->files[request.file];
    if (!file) {
        file = std::make_unique<WdfFileObject>();
        file->id = request.file;
    }
    r.file = file.get();
    beginDriverExecution(cpus == 0 ? 0 : request.callerCpu % cpus);
    currentIrql() = PASSIVE_LEVEL;
    currentRequest() = &r;
    std::string fault;
    try {
        runtime_->queue->deviceControl(runtime_->queue.get(), &r, r.outputLength, r.inputLength,
                                       request.code);
    } catch (const KxException& e) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(e.code));
        fault = text;
    } catch (const std::exception& e) {
        fault = e.what();
    }
    if (!fault.empty()) {
        // An exception no handler took would stop a real machine; here the request fails alone.
        DbgPrint("request 0x%08X raised %s outside an exception block\n", request.code, fault.c_str());
        if (!r.completed) {
            r.completed = true;
            r.status = STATUS_INTERNAL_ERROR;
            r.information = 0;
        }
    }
    currentRequest() = nullptr;
    currentIrql() = PASSIVE_LEVEL;
    endDriverExecution();
    if (!r.completed) {
        DbgPrint("request 0x%08X left uncompleted by the driver\n", request.code);
        r.status = STATUS_INTERNAL_ERROR;
        r.information = 0;
    }
    result.status = r.status;
    result.information = static_cast<ULONG>(std::min<ULONG_PTR>(r.information, 0xFFFFFFFFu));
    // The caller receives at most its output length, whatever the driver reported.
    const std::size_t n = std::min<std::size_t>({r.information, request.outputLength, r.buffer.size()});
    result.output.assign(r.buffer.begin(), r.buffer.begin() + static_cast<std::ptrdiff_t>(n));
    result.mappings = std::move(r.callerMappings);
    return result;
}

void DriverHost::closeFile(ULONG64 fileId) {
    std::lock_guard queue(queueMutex_);
    closeFileLocked(fileId);
}

// With the queue's lock held.
void DriverHost::closeFileLocked(ULONG64 fileId) {
    auto it = runtime_->files.find(fileId);
    if (it == runtime_->files.end()) {
        return;
    }
    WdfFileObject* file = it->second.get();
    const auto& callbacks = runtime_->device ? runtime_->device->files : WDF_FILEOBJECT_CONFIG{};
    beginDriverExecution(0);
    currentIrql() = PASSIVE_LEVEL;
    currentRequest() = nullptr;
    try {
        if (callbacks.EvtFileCleanup != nullptr) {
            callbacks.EvtFileCleanup(file);
        }
        if (callbacks.EvtFileClose != nullptr) {
            callbacks.EvtFileClose(file);
        }
    } catch (const KxException& e) {
        DbgPrint("file cleanup raised 0x%08X outside an exception block\n", static_cast<unsigned>(e.code));
    }
    endDriverExecution();
    runtime_->files.erase(it);
}

void DriverHost::stop() {
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(wakeFd_, &one, sizeof one);
    }
}

namespace {

constexpr std::size_t kMaxConnections = 1024;
// Descriptors a connection may hold for its life: its socket and, once it asked for one, its
// ring's doorbell.
constexpr std::size_t kDescriptorsPerConnection = 2;
// Descriptors kept free beside the connections: the ring memory on its way to a client, views of
// memory on their way, the files the driver and the machine open, a refused peer's socket.
constexpr std::size_t kSpareDescriptors = 64;
// Connections taken from the listener in one turn of the loop. Between two turns the loop serves
// what the connections it holds sent and lets go of those that ended, so that it never holds many
// more than are alive: when it falls behind, peers wait in the listener's backlog, which slows the
// clients that keep coming, and each is served in its turn.
constexpr int kAcceptsPerTurn = 16;
constexpr int kListenBacklog = 64;
// Events the loop takes from its wait at once.
constexpr int kEventsPerTurn = 64;
// Bytes read from one connection in one turn: a client that sends a large request does not hold
// the others for all of it.
constexpr std::size_t kBytesPerTurn = 256 * 1024;
constexpr std::size_t kReceiveChunk = 64 * 1024;
constexpr std::size_t kConnectionsPerTrim = 64;
// A connection keeps a receive or send buffer this large between requests; a larger one goes back.
constexpr std::size_t kKeptBuffer = 16 * 1024;

// What the loop's wait reports besides the connections, whose handle numbers count up from 1.
constexpr std::uint64_t kListenerTag = ~std::uint64_t{0};
constexpr std::uint64_t kWakeTag = kListenerTag - 1;
constexpr std::uint64_t kStopTag = kListenerTag - 2;

// As many connections as the descriptors the process may open leave room for, beside those it
// holds already and a spare few, up to kMaxConnections: a connection beyond is refused with
// STATUS_INSUFFICIENT_RESOURCES rather than accepted without room for its ring, or left in the
// backlog.
std::size_t connectionCap() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return kMaxConnections;
    }
    std::size_t inUse = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++inUse;
    }
    const std::size_t reserved = inUse + kSpareDescriptors;
    if (limit.rlim_cur <= reserved) {
        return 0;
    }
    return std::min(kMaxConnections,
                    static_cast<std::size_t>((limit.rlim_cur - reserved) / kDescriptorsPerConnection));
}

// Sends what the socket takes now, descriptors (SCM_RIGHTS) along with the first byte; the bytes
// sent, 0 when the socket takes nothing now, -1 when the peer is gone.
ssize_t sendSome(int fd, const std::uint8_t* data, std::size_t n, const std::vector<int>& fds) {
    iovec iov{const_cast<std::uint8_t*>(data), n};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control;
    if (!fds.empty()) {
        control.assign(CMSG_SPACE(sizeof(int) * fds.size()), 0);
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
        const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            return sent;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

}  // namespace

// One client connection. The host's serving loop reads its socket when it has something to read and
// presents each complete request to the sequential queue; the ring dispatcher does the same with
// the requests of its ring, once the client asked for one.
struct DriverHost::Connection {
    int fd = -1;
    ULONG pid = 0;
    ULONG64 file = 0;
    std::uint32_t watched = 0;  // the events the loop waits for on the socket; 0 until it waits
    bool started = false;       // its first request has come
    bool requested = false;     // the driver has seen its handle (a request, a ring)
    bool ended = false;
    std::vector<std::uint8_t> in;  // received bytes not yet a whole request
    // A request whose input is still coming: its input is received where the driver reads it.
    IoRequest pending;
    bool receiving = false;
    std::uint32_t expected = 0;  // the input length its header gave
    // A reply the socket did not take whole: its bytes, how many went, and the descriptors that go
    // with its first byte (kept open by `keep`, or by the ring).
    std::vector<std::uint8_t> out;
    std::size_t sent = 0;
    std::vector<int> outFds;
    std::vector<std::shared_ptr<const int>> keep;
    std::unique_ptr<platform::deviceio::RingHostEnd> ring;  // watched by the ring dispatcher once made
    // Replies of ring requests that made or removed views, until the client fetches them on the
    // socket: one per slot at most, so a client that never fetches cannot pile them up.
    struct Waiting {
        std::uint32_t sequence = 0;
        IoResult result;
    };
    std::mutex waitingMutex;  // guards waiting
    std::array<std::optional<Waiting>, platform::deviceio::kRingSlots> waiting;
};

void DriverHost::serveRingRequest(Connection& c, platform::deviceio::RingHostEnd::Request& request) {
    IoRequest req;
    req.code = request.header.code;
    req.input = std::move(request.input);
    req.outputLength = request.header.outputLength;
    req.callerCpu = request.header.callerCpu;
    req.access = request.header.access;
    req.processId = c.pid;
    req.file = c.file;
    IoResult res = dispatch(req);
    request.input = std::move(req.input);  // its buffer serves the next request
    if (res.mappings.empty()) {
        c.ring->complete(request.sequence, res.status, res.information, res.output.data(),
                         static_cast<std::uint32_t>(res.output.size()));
        return;
    }
    const NTSTATUS status = res.status;
    const ULONG information = res.information;
    {
        std::lock_guard lock(c.waitingMutex);
        c.waiting[request.sequence % platform::deviceio::kRingSlots] =
            Connection::Waiting{request.sequence, std::move(res)};
    }
    c.ring->complete(request.sequence, status, information, nullptr, 0, true);
}

// The host's serving loop: one thread takes the peers from the listener, reads and answers the
// sockets of every connection (none waits on a socket: what a socket cannot take now is sent when it
// can, and a connection whose reply waits sends nothing more until it went), and ends the
// connections whose client has gone. A connection costs its socket and a few bytes until it asks
// for a ring; a stalled or slow client holds up only itself.
class DriverHost::Server {
  public:
    Server(DriverHost& host, const std::filesystem::path& socketPath, int stopFd);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    void run();

  private:
    enum class Served { All, Waiting, Ended };
    void acceptTurn();
    void refuse(int fd, NTSTATUS status) const;
    // Serves what the connection sent and sends what waits; toTheEnd (its client has gone): all of
    // it, then ends the connection.
    void pump(Connection& c, bool toTheEnd = false);
    Served serveReceived(Connection& c);
    void serveRequest(Connection& c, IoRequest& request);
    // Reads what came on the socket: into the request whose input is coming, or into `in`. The bytes
    // read, 0 when nothing came, -1 once the stream has ended.
    ssize_t receive(Connection& c);
    void fetch(Connection& c, std::uint32_t sequence);
    void giveRing(Connection& c);
    // Queues a reply and sends what the socket takes; false when part of it waits.
    bool reply(Connection& c, NTSTATUS status, ULONG information, const std::vector<std::uint8_t>& bytes,
               const std::vector<CallerMapping>& mappings = {}, const std::vector<int>& fds = {});
    Served flush(Connection& c);
    void watch(Connection& c, std::uint32_t events);
    // Before a connection's first request: the connections accepted before it whose client has
    // gone are ended, so that what they held is back when it asks.
    void endGoneBefore(ULONG64 file);
    void end(Connection& c);
    void pauseListener(bool paused);

    DriverHost& host_;
    std::filesystem::path socketPath_;
    int listener_ = -1;
    int epoll_ = -1;  // the listener, the stop events, and each connection's socket as it needs
    int gone_ = -1;   // each connection's socket, ready once its client has gone
    // Kept for a peer that comes while every descriptor is taken: given up for a moment, it lets
    // the host accept the peer, refuse it and close it, rather than leave it in the backlog, where
    // the listener stays readable and the host would spin on it.
    int reserve_ = -1;
    bool listenerPaused_ = false;  // until a connection ends or a turn of the wait passes
    bool sweeping_ = false;
    std::uint32_t cpus_ = 0;
    std::size_t cap_ = 0;
    ULONG64 lastFile_ = 0;  // handles of the transport are numbered from 1; 0 is the in-process one
    std::size_t endedSinceTrim_ = 0;
    RingDispatcher rings_;  // outlives every connection: each one detaches its ring as it ends
    std::map<ULONG64, std::unique_ptr<Connection>> connections_;  // by handle: in the order accepted
    // Ended in this turn of the loop, freed at its end: a connection being served may end while an
    // event of it waits in the turn.
    std::vector<std::unique_ptr<Connection>> ended_;
    std::vector<std::uint8_t> chunk_;
    std::vector<std::uint8_t> frame_;
    std::vector<epoll_event> goneEvents_;
};

DriverHost::Server::Server(DriverHost& host, const std::filesystem::path& socketPath, int stopFd)
    : host_(host), socketPath_(socketPath), chunk_(kReceiveChunk), goneEvents_(kMaxConnections) {
    std::error_code ec;
    std::filesystem::create_directories(socketPath.parent_path(), ec);
    ::chmod(socketPath.parent_path().c_str(), 0700);
    // Bound under a name of its own and put in place once it listens: a client that finds the
    // device can connect to it, never a moment too early.
    const std::filesystem::path binding = socketPath.string() + "." + std::to_string(::getpid());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (binding.native().size() >= sizeof addr.sun_path) {
        throw std::runtime_error("device socket path too long: " + socketPath.string());
    }
    std::memcpy(addr.sun_path, binding.c_str(), binding.native().size() + 1);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    gone_ = ::epoll_create1(EPOLL_CLOEXEC);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const auto fail = [&](const std::string& what) {
        for (int fd : {listener_, epoll_, gone_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        throw std::runtime_error(what);
    };
    if (listener_ < 0 || epoll_ < 0 || gone_ < 0) {
        fail("cannot create the device socket");
    }
    ::unlink(binding.c_str());
    // Created with mode 0600 from the start: no window in which others could connect.
    const mode_t old = ::umask(0177);
    const int bound = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (bound != 0 || ::listen(listener_, kListenBacklog) != 0 ||
        ::rename(binding.c_str(), socketPath.c_str()) != 0) {
        const int e = errno;
        ::unlink(binding.c_str());
        fail("cannot listen on " + socketPath.string() + ": " + std::strerror(e));
    }
    const auto add = [&](int fd, std::uint64_t what) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = what;
        return fd < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
    };
    if (!add(listener_, kListenerTag) || !add(host_.wakeFd_, kWakeTag) || !add(stopFd, kStopTag)) {
        const int e = errno;
        ::unlink(socketPath.c_str());
        fail("cannot wait on " + socketPath.string() + ": " + std::strerror(e));
    }
    cpus_ = host_.runtime_->machine->logicalCpuCount();
    cap_ = connectionCap();
    reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

DriverHost::Server::~Server() {
    while (!connections_.empty()) {
        end(*connections_.begin()->second);
    }
    ended_.clear();
    for (int fd : {reserve_, listener_, epoll_, gone_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ::unlink(socketPath_.c_str());
}

void DriverHost::Server::run() {
    std::array<epoll_event, kEventsPerTurn> events{};
    for (;;) {
        const int n = ::epoll_wait(epoll_, events.data(), kEventsPerTurn, listenerPaused_ ? 1000 : -1);
        if (n < 0 && errno != EINTR) {
            return;
        }
        if (n == 0) {
            pauseListener(false);
        }
        bool acceptable = false;
        for (int i = 0; i < n; ++i) {
            const std::uint64_t what = events[i].data.u64;
            if (what == kWakeTag || what == kStopTag) {
                std::uint64_t v = 0;
                [[maybe_unused]] auto r = ::read(host_.wakeFd_, &v, sizeof v);
                return;
            }
            if (what == kListenerTag) {
                acceptable = true;
            } else if (const auto it = connections_.find(what); it != connections_.end()) {
                pump(*it->second);
            }
        }
        if (acceptable) {
            acceptTurn();
        }
        ended_.clear();
        // What a burst of connections freed goes back to the system, wherever it lies in the heap:
        // a block that outlives the burst above it would otherwise keep all of it.
        if (endedSinceTrim_ >= kConnectionsPerTrim) {
            ::malloc_trim(0);
            endedSinceTrim_ = 0;
        }
    }
}

void DriverHost::Server::pauseListener(bool paused) {
    if (paused == listenerPaused_) {
        return;
    }
    epoll_event ev{};
    ev.events = paused ? 0u : static_cast<std::uint32_t>(EPOLLIN);
    ev.data.u64 = kListenerTag;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &ev);
    listenerPaused_ = paused;
}

void DriverHost::Server::refuse(int fd, NTSTATUS status) const {
    platform::deviceio::Hello hello;
    hello.cpuCount = cpus_;
    hello.status = status;
    [[maybe_unused]] auto w = ::send(fd, &hello, sizeof hello, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

void DriverHost::Server::acceptTurn() {
    // Connections that ended go before more are taken.
    endGoneBefore(~ULONG64{0});
    for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            }
            if ((errno == EMFILE || errno == ENFILE) && reserve_ >= 0) {
                ::close(reserve_);
                const int refused = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (refused >= 0) {
                    refuse(refused, STATUS_INSUFFICIENT_RESOURCES);
                }
                reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (refused >= 0) {
                    continue;
                }
            }
            // Nothing to be taken from the listener now: it is left alone until a connection ends
            // or a turn of the wait has passed, rather than asked again at once.
            DbgPrint("cannot accept a connection: %s\n", std::strerror(errno));
            pauseListener(true);
            return;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        // The device admits Local System and Administrators only: root here.
        const bool root = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == 0;
        if (!root || connections_.size() >= cap_) {
            refuse(fd, root ? STATUS_INSUFFICIENT_RESOURCES : STATUS_ACCESS_DENIED);
            continue;
        }
        platform::deviceio::Hello hello;
        hello.cpuCount = cpus_;
        // A fresh socket takes the Hello whole.
        if (::send(fd, &hello, sizeof hello, MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(sizeof hello)) {
            ::close(fd);
            continue;
        }
        auto owned = std::make_unique<Connection>();
        Connection& c = *owned;
        c.fd = fd;
        c.pid = static_cast<ULONG>(cred.pid);
        c.file = ++lastFile_;
        connections_.emplace(c.file, std::move(owned));
        // What the client sent already is served now: many clients send their first request
        // before they are accepted.
        pump(c);
    }
}

void DriverHost::Server::watch(Connection& c, std::uint32_t events) {
    if (c.ended || c.watched == events) {
        return;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.file;
    if (c.watched == 0) {
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
        epoll_event hangup{};
        hangup.events = EPOLLRDHUP;
        hangup.data.u64 = c.file;
        ::epoll_ctl(gone_, EPOLL_CTL_ADD, c.fd, &hangup);
    } else {
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
    }
    c.watched = events;
}

void DriverHost::Server::pump(Connection& c, bool toTheEnd) {
    for (std::size_t read = 0;;) {
        Served s = c.out.empty() ? Served::All : flush(c);
        if (s == Served::All) {
            s = serveReceived(c);
        }
        if (s == Served::Ended) {
            return;
        }
        if (s == Served::Waiting) {
            if (toTheEnd) {
                end(c);  // its client neither reads nor sends any more
            } else {
                watch(c, EPOLLOUT);
            }
            return;
        }
        if (!toTheEnd && read >= kBytesPerTurn) {
            watch(c, EPOLLIN);  // the rest in a later turn
            return;
        }
        const ssize_t n = receive(c);
        if (n > 0) {
            read += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0 && !toTheEnd) {
            watch(c, EPOLLIN);
            return;
        }
        // However the connection ends (closed by its client, its process killed), this is where it
        // ends; a request it cut short is answered as one.
        if (!c.in.empty() || c.receiving) {
            reply(c, STATUS_INVALID_PARAMETER, 0, {});
        }
        end(c);
        return;
    }
}

ssize_t DriverHost::Server::receive(Connection& c) {
    std::size_t room = chunk_.size();
    if (c.receiving) {
        room = std::min<std::size_t>(room, c.expected - c.pending.input.size());
    }
    ssize_t n;
    do {
        n = ::recv(c.fd, chunk_.data(), room, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        auto& into = c.receiving ? c.pending.input : c.in;
        into.insert(into.end(), chunk_.begin(), chunk_.begin() + n);
        return n;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

DriverHost::Server::Served DriverHost::Server::flush(Connection& c) {
    while (c.sent < c.out.size()) {
        const ssize_t n = sendSome(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, c.outFds);
        if (n < 0) {
            end(c);  // the client left; its request has run, nothing else is lost
            return Served::Ended;
        }
        if (n == 0) {
            return Served::Waiting;
        }
        c.sent += static_cast<std::size_t>(n);
        c.outFds.clear();  // they went with the first byte
        c.keep.clear();
    }
    c.out.clear();
    c.sent = 0;
    if (c.out.capacity() > kKeptBuffer) {
        std::vector<std::uint8_t>().swap(c.out);
    }
    if (c.ring) {
        c.ring->closeMemoryFd();  // the client has it; the host keeps its view
    }
    return Served::All;
}

bool DriverHost::Server::reply(Connection& c, NTSTATUS status, ULONG information,
                               const std::vector<std::uint8_t>& bytes,
                               const std::vector<CallerMapping>& mappings, const std::vector<int>& fds) {
    namespace dio = platform::deviceio;
    dio::ReplyHeader h;
    h.magic = mappings.empty() ? dio::kReplyMagic : dio::kReplyMappedMagic;
    h.status = status;
    h.information = information;
    h.outputBytes = static_cast<std::uint32_t>(bytes.size());
    frame_.clear();
    const auto append = [this](const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        frame_.insert(frame_.end(), b, b + n);
    };
    append(&h, sizeof h);
    frame_.insert(frame_.end(), bytes.begin(), bytes.end());
    // Views made or removed in the caller follow the output as notes, the memory of each made view
    // passed along with the first bytes.
    c.outFds = fds;
    c.keep.clear();
    if (!mappings.empty()) {
        dio::MappingNotesHeader notes;
        notes.count =
            static_cast<std::uint32_t>(std::min<std::size_t>(mappings.size(), dio::kMaxMappingNotes));
        append(&notes, sizeof notes);
        for (std::uint32_t i = 0; i < notes.count; ++i) {
            const auto& m = mappings[i];
            dio::MappingNote n;
            n.address = m.address;
            n.size = m.size;
            n.kind = static_cast<std::uint32_t>(m.kind);
            n.pageOffset = static_cast<std::uint32_t>(m.offset / 4096);
            append(&n, sizeof n);
            if (m.kind == CallerMapping::Kind::Map) {
                c.outFds.push_back(m.fd ? *m.fd : -1);
                c.keep.push_back(m.fd);
            }
        }
    }
    const ssize_t n = sendSome(c.fd, frame_.data(), frame_.size(), c.outFds);
    if (n == static_cast<ssize_t>(frame_.size())) {
        c.outFds.clear();
        c.keep.clear();
        if (c.ring) {
            c.ring->closeMemoryFd();
        }
        if (frame_.capacity() > kReceiveChunk) {
            std::vector<std::uint8_t>().swap(frame_);
        }
        return true;
    }
    if (n > 0) {
        c.outFds.clear();
        c.keep.clear();
    }
    // What the socket did not take waits; a client that is gone is found so at the next send.
    c.out.assign(frame_.begin() + std::max<ssize_t>(n, 0), frame_.end());
    c.sent = 0;
    if (frame_.capacity() > kReceiveChunk) {
        std::vector<std::uint8_t>().swap(frame_);
    }
    return false;
}

DriverHost::Server::Served DriverHost::Server::serveReceived(Connection& c) {
    namespace dio = platform::deviceio;
    if (c.receiving) {
        if (c.pending.input.size() < c.expected) {
            return Served::All;
        }
        c.receiving = false;
        IoRequest request = std::move(c.pending);
        c.pending = IoRequest{};
        serveRequest(c, request);
        if (c.ended) {
            return Served::Ended;
        }
        if (!c.out.empty()) {
            return Served::Waiting;  // nothing more is served until the reply has gone
        }
    }
    std::size_t used = 0;
    Served result = Served::All;
    while (c.in.size() - used >= sizeof(dio::RequestHeader)) {
        dio::RequestHeader h;
        std::memcpy(&h, c.in.data() + used, sizeof h);
        if (h.magic == dio::kRingFetchMagic && h.inputLength == 0) {
            used += sizeof h;
            fetch(c, h.code);
        } else if (h.magic == dio::kRingAskMagic && h.inputLength == 0) {
            used += sizeof h;
            giveRing(c);
        } else if (h.magic != dio::kRequestMagic || h.inputLength > dio::kMaxBufferLength ||
                   h.outputLength > dio::kMaxBufferLength) {
            reply(c, STATUS_INVALID_PARAMETER, 0, {});
            // The stream cannot be resynchronised: what the reply could not send now is lost with it.
            end(c);
            return Served::Ended;
        } else {
            const std::uint8_t* input = c.in.data() + used + sizeof h;
            const std::size_t have = c.in.size() - used - sizeof h;
            IoRequest& r = c.pending;
            r.code = h.code;
            r.outputLength = h.outputLength;
            r.callerCpu = h.callerCpu;
            r.access = h.access;
            r.processId = c.pid;
            r.file = c.file;
            if (have < h.inputLength) {
                // The rest of its input is received straight into the request, which grows with
                // what comes: a header that only claims a large input holds no memory for it.
                r.input.assign(input, input + have);
                c.expected = h.inputLength;
                c.receiving = true;
                used = c.in.size();
                break;
            }
            r.input.assign(input, input + h.inputLength);
            used += sizeof h + h.inputLength;
            serveRequest(c, r);
        }
        if (c.ended) {
            return Served::Ended;
        }
        if (!c.out.empty()) {
            result = Served::Waiting;  // nothing more is served until the reply has gone
            break;
        }
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(used));
    if (c.in.capacity() > kKeptBuffer && c.in.size() <= kKeptBuffer) {
        // A large request has been served: its buffer goes back, the connection keeps a small one.
        std::vector<std::uint8_t>(c.in.begin(), c.in.end()).swap(c.in);
    }
    return result;
}

void DriverHost::Server::endGoneBefore(ULONG64 file) {
    if (sweeping_) {
        return;  // this one is being ended by a sweep that ends those before it first
    }
    const int n = ::epoll_wait(gone_, goneEvents_.data(), static_cast<int>(goneEvents_.size()), 0);
    if (n <= 0) {
        return;
    }
    std::vector<ULONG64> gone;
    for (int i = 0; i < n; ++i) {
        const std::uint64_t id = goneEvents_[i].data.u64;  // copied: the event is packed
        if (id < file) {
            gone.push_back(id);
        }
    }
    // In the order accepted: a connection's requests come after the ends of those it waits for.
    std::sort(gone.begin(), gone.end());
    sweeping_ = true;
    for (const ULONG64 id : gone) {
        if (const auto it = connections_.find(id); it != connections_.end()) {
            pump(*it->second, true);
        }
    }
    sweeping_ = false;
}

void DriverHost::Server::serveRequest(Connection& c, IoRequest& request) {
    if (!c.started) {
        c.started = true;
        endGoneBefore(c.file);
    }
    c.requested = true;
    const IoResult res = host_.dispatch(request);
    if (request.input.capacity() > kKeptBuffer) {
        request.input = {};  // a large input goes back at once
    }
    reply(c, res.status, res.information, res.output, res.mappings);
}

void DriverHost::Server::fetch(Connection& c, std::uint32_t sequence) {
    std::optional<Connection::Waiting> w;
    {
        std::lock_guard lock(c.waitingMutex);
        auto& slot = c.waiting[sequence % platform::deviceio::kRingSlots];
        if (slot && slot->sequence == sequence) {
            w.swap(slot);
        }
    }
    if (w) {
        reply(c, w->result.status, w->result.information, w->result.output, w->result.mappings);
    } else {
        reply(c, STATUS_INVALID_PARAMETER, 0, {});
    }
}

void DriverHost::Server::giveRing(Connection& c) {
    if (!c.started) {
        c.started = true;
        endGoneBefore(c.file);  // its ring's requests are its requests
    }
    if (c.ring) {
        reply(c, STATUS_INVALID_PARAMETER, 0, {});  // one ring a connection
        return;
    }
    try {
        c.ring = std::make_unique<platform::deviceio::RingHostEnd>();
    } catch (const std::system_error& e) {
        DbgPrint("no request ring for a connection: %s\n", e.what());  // the socket serves alone
        reply(c, STATUS_INSUFFICIENT_RESOURCES, 0, {});
        return;
    }
    // Watched from here on; a request the client publishes before the dispatcher looks rings the
    // doorbell.
    Connection* raw = &c;
    rings_.attach(
        *c.ring,
        [this, raw](platform::deviceio::RingHostEnd::Request& r) { host_.serveRingRequest(*raw, r); },
        [raw] { ::shutdown(raw->fd, SHUT_RDWR); });  // its connection ends
    c.requested = true;
    // The memory and the doorbell travel with the reply's first byte; the host keeps its view and the
    // doorbell, and lets go of the memory's descriptor once it went.
    reply(c, STATUS_SUCCESS, 0, {}, {}, {c.ring->memoryFd(), c.ring->doorbellFd()});
}

// However a connection ends (closed by its client, its process killed, a malformed request, the
// host stopping), this is where it ends: the peer sees the end now, and the driver's cleanup of the
// handle gives back whatever the client held in it.
void DriverHost::Server::end(Connection& c) {
    if (c.ended) {
        return;
    }
    c.ended = true;
    ::shutdown(c.fd, SHUT_RDWR);
    if (c.ring) {
        // No request of the ring runs or starts from here, so none comes after the cleanup.
        rings_.detach(*c.ring);
    }
    if (c.requested) {
        host_.closeFile(c.file);
    }
    if (c.watched != 0) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
        ::epoll_ctl(gone_, EPOLL_CTL_DEL, c.fd, nullptr);
    }
    ::close(c.fd);
    c.ring.reset();
    {
        std::lock_guard lock(c.waitingMutex);
        c.waiting = {};
    }
    c.in = {};
    c.pending = IoRequest{};
    c.out = {};
    c.outFds.clear();
    c.keep.clear();
    if (const auto it = connections_.find(c.file); it != connections_.end()) {
        ended_.push_back(std::move(it->second));
        connections_.erase(it);
    }
    ++endedSinceTrim_;
    pauseListener(false);  // a descriptor is free again
}

void DriverHost::serve(const std::filesystem::path& socketPath, int stopFd) {
    Server server(*this, socketPath, stopFd);
    server.run();
}

int runDriverHost(int argc, char** argv, PDRIVER_INITIALIZE entry) {
    (void)argc;
    (void)argv;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Each connection holds descriptors: the host takes all it is allowed, not the usual soft 1024.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    const int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
    // The allocator would keep what a burst of connections freed. A fixed threshold maps each block
    // of 64 KiB or more (a request's buffers) on its own and unmaps it when freed (the dynamic
    // threshold rises to the largest size freed). One arena for every thread (the serving loop, the
    // ring dispatcher, the DPCs): each arena keeps what it once held, and requests take turns in
    // one queue anyway.
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
    try {
        const auto& profile = platform::MachineProfile::current();
        auto machine = std::make_shared<platform::Machine>(
            profile, platform::MachineClock::shared(platform::stateDirectory()));
        // The processor follows the power scheme the OS applies, as a governor would.
        machine->setProcessorStateLimitSource(
            [] { return static_cast<unsigned>(win::processorStateLimitPercent()); });
        DriverHost host(machine, entry);
        host.serve(platform::deviceio::deviceSocketPath(host.deviceName()), sfd);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argc > 0 ? argv[0] : "driver host", e.what());
        if (sfd >= 0) {
            ::close(sfd);
        }
        return 1;
    }
    if (sfd >= 0) {
        ::close(sfd);
    }
    return 0;
}

}  // namespace vorn::kernel
