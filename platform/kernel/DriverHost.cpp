#include "platform/kernel/DriverHost.h"

#include "platform/kernel/Intrinsics.h"
#include "platform/kernel/KernelRuntime.h"
#include "platform/machine/PlatformState.h"
#include "platform/win/DeviceIoProtocol.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <stdexcept>

namespace vorn::kernel {

std::atomic<DriverHost::Runtime*> g_runtime{nullptr};

namespace {

void runDpcs(DriverHost::Runtime& rt)
{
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
        setCurrentCpu(dpc->Targeted ? dpc->TargetProcessor : 0);
        currentIrql() = DISPATCH_LEVEL;
        try {
            if (dpc->DeferredRoutine != nullptr) {
                dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
            }
        } catch (const KxException& e) {
            DbgPrint("DPC raised 0x%08X outside an exception block\n", static_cast<unsigned>(e.code));
        }
        currentIrql() = PASSIVE_LEVEL;
        lock.lock();
        rt.dpcBusy = false;
        rt.dpcCv.notify_all();
    }
}

std::string narrow(const std::u16string& s)
{
    std::string out;
    for (char16_t c : s) {
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

}  // namespace

DriverHost::DriverHost(std::shared_ptr<platform::Machine> machine, PDRIVER_INITIALIZE entry)
    : runtime_(std::make_unique<Runtime>())
{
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
    RtlInitUnicodeString(&registryPath, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Plexadrv");
    setCurrentCpu(0);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::string problem;
    try {
        status = entry(&runtime_->driverObject, &registryPath);
    } catch (const KxException& e) {
        status = e.code;
        problem = "raised an exception";
    }
    if (NT_SUCCESS(status) &&
        (!runtime_->device || runtime_->device->link.empty() || !runtime_->queue || !runtime_->device->finished)) {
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

DriverHost::~DriverHost()
{
    stop();
    {
        std::lock_guard queue(queueMutex_);  // no request is running while the driver unloads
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
    g_runtime = nullptr;
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

platform::Machine& DriverHost::machine() { return *runtime_->machine; }

std::string DriverHost::deviceName() const
{
    const auto& link = runtime_->device->link;
    return narrow(link.substr(std::u16string(u"\\DosDevices\\").size()));
}

IoResult DriverHost::dispatch(const IoRequest& request)
{
    IoResult result;
    const ULONG cpus = runtime_->machine->logicalCpuCount();
    // The caller's access must cover the code's required access, as the I/O manager checks
    // before the driver sees the request.
    const ULONG required = (request.code >> 14) & 3;
    if ((request.access & required) != required) {
        result.status = STATUS_ACCESS_DENIED;
        return result;
    }
    if (request.input.size() > platform::deviceio::kMaxBufferLength || request.outputLength > platform::deviceio::kMaxBufferLength) {
        result.status = STATUS_INVALID_PARAMETER;
        return result;
    }
    WdfRequestObject r;
    r.inputLength = static_cast<ULONG>(request.input.size());
    r.outputLength = request.outputLength;
    r.processId = request.processId;
    r.buffer.assign(std::max<std::size_t>({request.input.size(), request.outputLength, 1}), 0);
    std::copy(request.input.begin(), request.input.end(), r.buffer.begin());

    std::lock_guard queue(queueMutex_);
    setCurrentCpu(cpus == 0 ? 0 : request.callerCpu % cpus);
    currentIrql() = PASSIVE_LEVEL;
    currentRequest() = &r;
    try {
        runtime_->queue->deviceControl(runtime_->queue.get(), &r, r.outputLength, r.inputLength, request.code);
    } catch (const KxException& e) {
        // An exception no handler took would stop a real machine; here the request fails alone.
        DbgPrint("request 0x%08X raised 0x%08X outside an exception block\n", request.code,
                 static_cast<unsigned>(e.code));
        if (!r.completed) {
            r.completed = true;
            r.status = STATUS_INTERNAL_ERROR;
            r.information = 0;
        }
    }
    currentRequest() = nullptr;
    currentIrql() = PASSIVE_LEVEL;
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
    return result;
}

void DriverHost::stop()
{
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(wakeFd_, &one, sizeof one);
    }
}

namespace {

struct Connection {
    int fd = -1;
    ULONG pid = 0;
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
    std::size_t outSent = 0;
    bool closing = false;  // close once out is sent
};

void appendReply(Connection& c, NTSTATUS status, ULONG information, const std::vector<std::uint8_t>& bytes)
{
    platform::deviceio::ReplyHeader h;
    h.status = status;
    h.information = information;
    h.outputBytes = static_cast<std::uint32_t>(bytes.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(&h);
    c.out.insert(c.out.end(), p, p + sizeof h);
    c.out.insert(c.out.end(), bytes.begin(), bytes.end());
}

void flush(Connection& c)
{
    while (c.outSent < c.out.size()) {
        const ssize_t w = ::send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            c.outSent += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        c.closing = true;  // the peer is gone
        c.out.clear();
        c.outSent = 0;
        return;
    }
    c.out.clear();
    c.outSent = 0;
}

}  // namespace

void DriverHost::serve(const std::filesystem::path& socketPath, int stopFd)
{
    std::error_code ec;
    std::filesystem::create_directories(socketPath.parent_path(), ec);
    ::chmod(socketPath.parent_path().c_str(), 0700);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.native().size() >= sizeof addr.sun_path) {
        throw std::runtime_error("device socket path too long: " + socketPath.string());
    }
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.native().size() + 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        throw std::runtime_error("cannot create the device socket");
    }
    ::unlink(socketPath.c_str());
    // Created with mode 0600 from the start: no window in which others could connect.
    const mode_t old = ::umask(0177);
    const int bound = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (bound != 0 || ::listen(listener, 64) != 0) {
        ::close(listener);
        throw std::runtime_error("cannot listen on " + socketPath.string() + ": " + std::strerror(errno));
    }
    // Drain a stop that was signalled before serving began only if it came from an earlier serve.
    const std::uint32_t cpus = runtime_->machine->logicalCpuCount();
    std::list<Connection> connections;
    std::vector<pollfd> fds;
    bool running = true;
    while (running) {
        fds.clear();
        fds.push_back({listener, POLLIN, 0});
        fds.push_back({wakeFd_, POLLIN, 0});
        fds.push_back({stopFd, POLLIN, 0});
        for (auto& c : connections) {
            short events = c.closing ? 0 : POLLIN;
            if (!c.out.empty()) {
                events |= POLLOUT;
            }
            fds.push_back({c.fd, events, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if ((fds[1].revents & POLLIN) || (stopFd >= 0 && (fds[2].revents & POLLIN))) {
            std::uint64_t v = 0;
            [[maybe_unused]] auto r = ::read(wakeFd_, &v, sizeof v);
            running = false;
            break;
        }
        std::size_t i = 3;
        for (auto it = connections.begin(); it != connections.end(); ++i) {
            auto& c = *it;
            const short re = fds[i].revents;
            if (re & POLLOUT) {
                flush(c);
            }
            if ((re & (POLLIN | POLLHUP | POLLERR)) && !c.closing) {
                std::uint8_t chunk[65536];
                bool eof = false;
                for (;;) {
                    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
                    if (n > 0) {
                        c.in.insert(c.in.end(), chunk, chunk + n);
                        if (static_cast<std::size_t>(n) < sizeof chunk) {
                            break;
                        }
                        continue;
                    }
                    if (n < 0 && errno == EINTR) {
                        continue;
                    }
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                        break;
                    }
                    eof = true;
                    break;
                }
                // Every complete request, in order.
                while (!c.closing && c.in.size() >= sizeof(platform::deviceio::RequestHeader)) {
                    platform::deviceio::RequestHeader h;
                    std::memcpy(&h, c.in.data(), sizeof h);
                    if (h.magic != platform::deviceio::kRequestMagic || h.inputLength > platform::deviceio::kMaxBufferLength ||
                        h.outputLength > platform::deviceio::kMaxBufferLength) {
                        appendReply(c, STATUS_INVALID_PARAMETER, 0, {});
                        c.closing = true;  // the stream cannot be resynchronised
                        break;
                    }
                    if (c.in.size() < sizeof h + h.inputLength) {
                        break;
                    }
                    IoRequest req;
                    req.code = h.code;
                    req.input.assign(c.in.begin() + sizeof h, c.in.begin() + static_cast<std::ptrdiff_t>(sizeof h + h.inputLength));
                    req.outputLength = h.outputLength;
                    req.callerCpu = h.callerCpu;
                    req.access = h.access;
                    req.processId = c.pid;
                    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(sizeof h + h.inputLength));
                    const IoResult res = dispatch(req);
                    appendReply(c, res.status, res.information, res.output);
                }
                if (eof && !c.closing) {
                    if (!c.in.empty()) {
                        appendReply(c, STATUS_INVALID_PARAMETER, 0, {});  // truncated request
                    }
                    c.closing = true;
                }
                flush(c);
            }
            if (c.closing && c.out.empty()) {
                ::close(c.fd);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        if (fds[0].revents & POLLIN) {
            for (;;) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    break;
                }
                ucred cred{};
                socklen_t len = sizeof cred;
                platform::deviceio::Hello hello;
                hello.cpuCount = cpus;
                const bool ok = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == 0;
                if (!ok) {
                    // The device admits Local System and Administrators only: root here.
                    hello.status = STATUS_ACCESS_DENIED;
                    [[maybe_unused]] auto w = ::send(fd, &hello, sizeof hello, MSG_NOSIGNAL | MSG_DONTWAIT);
                    ::close(fd);
                    continue;
                }
                Connection c;
                c.fd = fd;
                c.pid = static_cast<ULONG>(cred.pid);
                const auto* p = reinterpret_cast<const std::uint8_t*>(&hello);
                c.out.assign(p, p + sizeof hello);
                connections.push_back(std::move(c));
                flush(connections.back());
            }
        }
    }
    for (auto& c : connections) {
        ::close(c.fd);
    }
    ::close(listener);
    ::unlink(socketPath.c_str());
}

int runDriverHost(int argc, char** argv, PDRIVER_INITIALIZE entry)
{
    (void)argc;
    (void)argv;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
    try {
        const auto& profile = platform::MachineProfile::current();
        auto machine = std::make_shared<platform::Machine>(profile, platform::MachineClock::shared(platform::stateDirectory()));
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
