#include "platform/kernel/DriverHost.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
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
#include <list>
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
// Descriptors a connection holds for its life: its socket and its ring's doorbell.
constexpr std::size_t kDescriptorsPerConnection = 2;
// Descriptors kept free beside the connections: the ring memory on its way to a client, views of
// memory on their way, the files the driver and the machine open, a refused peer's socket.
constexpr std::size_t kSpareDescriptors = 64;
// Connections taken from the listener in one turn before the host looks at its other events: under
// a flood of connections it still reaps those that ended and hears that it must stop.
constexpr int kAcceptsPerTurn = 32;
// The longest a connection's first request waits for the cleanup of connections that ended before
// it came (a cleanup waits at most for the request its connection is running).
constexpr auto kEarlierCleanupBound = std::chrono::seconds(10);
constexpr std::size_t kConnectionsPerTrim = 64;
constexpr std::size_t kKeptReceiveBuffer = 256 * 1024;

using platform::deviceio::sendAll;

// As many connections as the descriptors the process may open leave room for, beside those it
// holds already and a spare few, up to kMaxConnections: a connection beyond is refused with
// STATUS_INSUFFICIENT_RESOURCES rather than accepted without a ring, or left in the backlog.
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

// A reply; views made or removed in the caller follow it as notes, the shared memory of each
// made view passed along with the first bytes (SCM_RIGHTS).
bool sendReply(int fd, NTSTATUS status, ULONG information, const std::vector<std::uint8_t>& bytes,
               const std::vector<CallerMapping>& mappings = {}) {
    namespace dio = platform::deviceio;
    dio::ReplyHeader h;
    h.magic = mappings.empty() ? dio::kReplyMagic : dio::kReplyMappedMagic;
    h.status = status;
    h.information = information;
    h.outputBytes = static_cast<std::uint32_t>(bytes.size());
    std::vector<std::uint8_t> frame;
    const auto append = [&frame](const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        frame.insert(frame.end(), b, b + n);
    };
    append(&h, sizeof h);
    frame.insert(frame.end(), bytes.begin(), bytes.end());
    if (mappings.empty()) {
        return sendAll(fd, frame.data(), frame.size());
    }
    dio::MappingNotesHeader notes;
    notes.count = static_cast<std::uint32_t>(std::min<std::size_t>(mappings.size(), dio::kMaxMappingNotes));
    append(&notes, sizeof notes);
    std::vector<int> fds;
    for (std::uint32_t i = 0; i < notes.count; ++i) {
        const auto& m = mappings[i];
        dio::MappingNote n;
        n.address = m.address;
        n.size = m.size;
        n.kind = static_cast<std::uint32_t>(m.kind);
        n.pageOffset = static_cast<std::uint32_t>(m.offset / 4096);
        append(&n, sizeof n);
        if (m.kind == CallerMapping::Kind::Map) {
            fds.push_back(m.fd ? *m.fd : -1);
        }
    }
    return platform::deviceio::sendWithFds(fd, frame.data(), frame.size(), fds.data(), fds.size());
}

}  // namespace

// One client connection: its own thread reads its requests on the socket (so a slow or stalled
// client holds up only itself) and presents each complete one to the sequential queue; the ring
// dispatcher does the same with the requests of its ring.
struct DriverHost::Connection {
    int fd = -1;
    ULONG pid = 0;
    ULONG64 file = 0;
    int endedFd = -1;  // told when the connection has ended, so that it is reaped at once
    std::thread thread;
    std::atomic<bool> done{false};
    std::unique_ptr<platform::deviceio::RingHostEnd> ring;  // null when none could be made
    RingDispatcher* rings = nullptr;                        // serves `ring` once attached
    // Set once the driver's cleanup of the connection's handle has run.
    std::promise<void> cleaned;
    std::shared_future<void> cleanedFuture = cleaned.get_future().share();
    // The cleanups of the connections whose client had gone when this one was accepted: they have
    // run before this connection's first request, as a handle's cleanup has run by the time
    // CloseHandle returns, so whatever those clients held is back when this one asks.
    std::vector<std::shared_future<void>> earlier;
    // Replies of ring requests that made or removed views, until the client fetches them on the
    // socket: one per slot at most, so a client that never fetches cannot pile them up.
    struct Waiting {
        std::uint32_t sequence = 0;
        IoResult result;
    };
    std::mutex waitingMutex;  // guards waiting
    std::array<std::optional<Waiting>, platform::deviceio::kRingSlots> waiting;
};

namespace {

// A Hello that hands the client its ring: the memory and the doorbell travel with its bytes.
bool sendHello(int fd, const platform::deviceio::Hello& hello, const platform::deviceio::RingHostEnd* ring) {
    const int fds[2] = {ring != nullptr ? ring->memoryFd() : -1, ring != nullptr ? ring->doorbellFd() : -1};
    return platform::deviceio::sendWithFds(fd, &hello, sizeof hello, fds, ring != nullptr ? 2 : 0);
}

}  // namespace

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

namespace {

// True when the client has gone and left no request to read: nothing of its own waits on the
// cleanups of others.
bool goneWithNothingSent(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    int pending = 0;
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 &&
           ::ioctl(fd, FIONREAD, &pending) == 0 && pending == 0;
}

}  // namespace

// The connection's first request waits for the cleanups of the connections that had ended when
// it was accepted; a client that goes without a request does not, so that the cleanups of clients
// that come and go do not queue up one behind the other.
void DriverHost::awaitEarlierCleanups(Connection& c) {
    const auto deadline = std::chrono::steady_clock::now() + kEarlierCleanupBound;
    for (const auto& e : c.earlier) {
        while (e.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            if (goneWithNothingSent(c.fd) || std::chrono::steady_clock::now() >= deadline) {
                c.earlier.clear();
                return;
            }
        }
    }
    c.earlier.clear();
}

void DriverHost::serveConnection(Connection& c, RingDispatcher& rings) {
    awaitEarlierCleanups(c);
    if (c.ring) {
        // Watched from here on; a request the client published meanwhile rang the doorbell.
        Connection* raw = &c;
        rings.attach(
            *c.ring, [this, raw](platform::deviceio::RingHostEnd::Request& r) { serveRingRequest(*raw, r); },
            [raw] { ::shutdown(raw->fd, SHUT_RDWR); });  // its connection ends
        c.rings = &rings;
    }
    std::vector<std::uint8_t> in;
    std::uint8_t chunk[65536];
    bool open = true;
    while (open) {
        const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (!in.empty()) {
                sendReply(c.fd, STATUS_INVALID_PARAMETER, 0, {});  // a truncated request
            }
            break;
        }
        in.insert(in.end(), chunk, chunk + n);
        std::size_t used = 0;
        while (in.size() - used >= sizeof(platform::deviceio::RequestHeader)) {
            platform::deviceio::RequestHeader h;
            std::memcpy(&h, in.data() + used, sizeof h);
            if (h.magic == platform::deviceio::kRingFetchMagic && h.inputLength == 0) {
                used += sizeof h;
                std::optional<Connection::Waiting> w;
                {
                    std::lock_guard lock(c.waitingMutex);
                    auto& slot = c.waiting[h.code % platform::deviceio::kRingSlots];
                    if (slot && slot->sequence == h.code) {
                        w.swap(slot);
                    }
                }
                const bool sent = w ? sendReply(c.fd, w->result.status, w->result.information,
                                                w->result.output, w->result.mappings)
                                    : sendReply(c.fd, STATUS_INVALID_PARAMETER, 0, {});
                if (!sent) {
                    open = false;
                    break;
                }
                continue;
            }
            if (h.magic != platform::deviceio::kRequestMagic ||
                h.inputLength > platform::deviceio::kMaxBufferLength ||
                h.outputLength > platform::deviceio::kMaxBufferLength) {
                sendReply(c.fd, STATUS_INVALID_PARAMETER, 0, {});
                open = false;  // the stream cannot be resynchronised
                break;
            }
            if (in.size() - used < sizeof h + h.inputLength) {
                break;
            }
            IoRequest req;
            req.code = h.code;
            req.input.assign(in.begin() + static_cast<std::ptrdiff_t>(used + sizeof h),
                             in.begin() + static_cast<std::ptrdiff_t>(used + sizeof h + h.inputLength));
            req.outputLength = h.outputLength;
            req.callerCpu = h.callerCpu;
            req.access = h.access;
            req.processId = c.pid;
            req.file = c.file;
            used += sizeof h + h.inputLength;
            const IoResult res = dispatch(req);
            if (!sendReply(c.fd, res.status, res.information, res.output, res.mappings)) {
                open = false;  // the client left; its request has run, nothing else is lost
                break;
            }
        }
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
        if (in.capacity() > kKeptReceiveBuffer && in.size() <= kKeptReceiveBuffer) {
            // A large request has been served: its buffer goes back, the connection keeps a small one.
            std::vector<std::uint8_t>(in.begin(), in.end()).swap(in);
        }
    }
    endConnection(c);
}

// However a connection ended (closed by its client, its process killed, a malformed request, the
// host stopping), this is where it ends: the peer sees the end now (the descriptor is closed when
// the connection is reaped), and the driver's cleanup of the handle gives back whatever the client
// held in it.
void DriverHost::endConnection(Connection& c) {
    ::shutdown(c.fd, SHUT_RDWR);
    if (c.rings != nullptr) {
        // No request of the ring runs or starts from here, so none comes after the cleanup.
        c.rings->detach(*c.ring);
    }
    closeFile(c.file);
    c.cleaned.set_value();
    {
        std::lock_guard lock(c.waitingMutex);
        c.waiting = {};
    }
    c.ring.reset();
    c.done = true;
    // The thread's stack and the descriptor go when the connection is reaped: now, not at the
    // next accept or poll timeout.
    if (c.endedFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(c.endedFd, &one, sizeof one);
    }
}

void DriverHost::serve(const std::filesystem::path& socketPath, int stopFd) {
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
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        throw std::runtime_error("cannot create the device socket");
    }
    ::unlink(binding.c_str());
    // Created with mode 0600 from the start: no window in which others could connect.
    const mode_t old = ::umask(0177);
    const int bound = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (bound != 0 || ::listen(listener, 64) != 0 || ::rename(binding.c_str(), socketPath.c_str()) != 0) {
        const int e = errno;
        ::unlink(binding.c_str());
        ::close(listener);
        throw std::runtime_error("cannot listen on " + socketPath.string() + ": " + std::strerror(e));
    }
    const std::uint32_t cpus = runtime_->machine->logicalCpuCount();
    const std::size_t cap = connectionCap();
    const int ended = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Kept for a peer that comes while every descriptor is taken: given up for a moment, it lets
    // the host accept the peer, refuse it and close it, rather than leave it in the backlog, where
    // the listener stays readable and the host would spin on it.
    int reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    bool listenerPaused = false;  // until a connection ends or a turn of the poll passes
    RingDispatcher rings;         // outlives every connection: each one detaches its ring as it ends
    std::list<std::unique_ptr<Connection>> connections;  // owned by this thread
    ULONG64 lastFile = 0;  // handles of the transport are numbered from 1; 0 is the in-process one
    std::size_t endedSinceTrim = 0;
    // Each descriptor of a connection has one owner: the socket is this thread's and is closed
    // here, once, after the connection's thread has ended; the ring and its doorbell go with the
    // connection's end (endConnection).
    auto reap = [&](bool all) {
        for (auto it = connections.begin(); it != connections.end();) {
            auto& c = **it;
            if (all) {
                ::shutdown(c.fd, SHUT_RDWR);  // wakes a thread blocked in recv or send
            }
            if (all || c.done) {
                c.thread.join();
                ::close(c.fd);
                it = connections.erase(it);
                ++endedSinceTrim;
            } else {
                ++it;
            }
        }
        // What a burst of connections freed goes back to the system, wherever it lies in the heap:
        // a block that outlives the burst above it would otherwise keep all of it.
        if (endedSinceTrim >= kConnectionsPerTrim) {
            ::malloc_trim(0);
            endedSinceTrim = 0;
        }
    };
    const auto refuse = [&](int fd, NTSTATUS status) {
        platform::deviceio::Hello hello;
        hello.cpuCount = cpus;
        hello.status = status;
        [[maybe_unused]] auto w = ::send(fd, &hello, sizeof hello, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
    };
    // The cleanups a new connection waits for: those of the connections whose client has gone.
    std::vector<pollfd> peers;
    const auto goneBefore = [&] {
        std::vector<std::shared_future<void>> gone;
        peers.clear();
        std::vector<Connection*> open;
        for (auto& c : connections) {
            if (!c->done) {
                peers.push_back({c->fd, POLLRDHUP, 0});
                open.push_back(c.get());
            }
        }
        if (!peers.empty() && ::poll(peers.data(), peers.size(), 0) > 0) {
            for (std::size_t i = 0; i < peers.size(); ++i) {
                if (peers[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
                    gone.push_back(open[i]->cleanedFuture);
                }
            }
        }
        return gone;
    };
    for (;;) {
        pollfd fds[4] = {{listener, static_cast<short>(listenerPaused ? 0 : POLLIN), 0},
                         {wakeFd_, POLLIN, 0},
                         {stopFd, POLLIN, 0},
                         {ended, POLLIN, 0}};
        const int ready = ::poll(fds, 4, 1000);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready == 0) {
            listenerPaused = false;
        }
        if (fds[3].revents & POLLIN) {
            std::uint64_t v = 0;
            [[maybe_unused]] auto r = ::read(ended, &v, sizeof v);
            listenerPaused = false;
        }
        reap(false);
        if ((fds[1].revents & POLLIN) || (stopFd >= 0 && (fds[2].revents & POLLIN))) {
            std::uint64_t v = 0;
            [[maybe_unused]] auto r = ::read(wakeFd_, &v, sizeof v);
            break;
        }
        if (!(fds[0].revents & POLLIN)) {
            continue;
        }
        for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
            // Connections that ended during the turn are let go of at once, not after it: their
            // sockets would otherwise pile up for as long as peers keep coming.
            if (std::uint64_t v = 0; ::read(ended, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
                reap(false);
            }
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    break;
                }
                if ((errno == EMFILE || errno == ENFILE) && reserve >= 0) {
                    ::close(reserve);
                    const int refused = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                    if (refused >= 0) {
                        refuse(refused, STATUS_INSUFFICIENT_RESOURCES);
                    }
                    reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                    if (refused >= 0) {
                        continue;
                    }
                }
                // Nothing to be taken from the listener now: it is left alone until a connection
                // ends or a turn of the poll has passed, rather than asked again at once.
                DbgPrint("cannot accept a connection: %s\n", std::strerror(errno));
                listenerPaused = true;
                break;
            }
            ucred cred{};
            socklen_t len = sizeof cred;
            // The device admits Local System and Administrators only: root here.
            const bool root = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == 0;
            if (!root || connections.size() >= cap) {
                refuse(fd, root ? STATUS_INSUFFICIENT_RESOURCES : STATUS_ACCESS_DENIED);
                continue;
            }
            auto c = std::make_unique<Connection>();
            try {
                c->ring = std::make_unique<platform::deviceio::RingHostEnd>();
            } catch (const std::system_error& e) {
                DbgPrint("no request ring for a connection: %s\n", e.what());  // the socket serves alone
            }
            platform::deviceio::Hello hello;
            hello.cpuCount = cpus;
            if (!sendHello(fd, hello, c->ring.get())) {
                ::close(fd);
                continue;
            }
            if (c->ring) {
                c->ring->closeMemoryFd();  // the client has it; the host keeps its view
            }
            c->fd = fd;
            c->pid = static_cast<ULONG>(cred.pid);
            c->file = ++lastFile;
            c->endedFd = ended;
            c->earlier = goneBefore();
            Connection* raw = c.get();
            try {
                c->thread = std::thread([this, raw, &rings] { serveConnection(*raw, rings); });
            } catch (const std::system_error& e) {
                DbgPrint("no thread for a connection: %s\n", e.what());
                endConnection(*c);
                ::close(fd);
                continue;
            }
            connections.push_back(std::move(c));
        }
    }
    reap(true);
    if (ended >= 0) {
        ::close(ended);
    }
    if (reserve >= 0) {
        ::close(reserve);
    }
    ::close(listener);
    ::unlink(socketPath.c_str());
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
    // Every connection has a thread, and the allocator would keep what the threads freed. A fixed
    // threshold maps each block of 64 KiB or more (a request's buffers) on its own and unmaps it
    // when freed (the dynamic threshold rises to the largest size freed). One arena for every
    // thread: a burst of connections otherwise spreads its buffers over dozens of arenas, each of
    // which keeps what it once held, and the host grew with every burst; requests take turns in one
    // queue anyway.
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
