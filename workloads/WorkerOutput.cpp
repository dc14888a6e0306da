#include "workloads/WorkerOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vorn {
namespace {

// The most one look at a pipe reads: a worker that writes without pause cannot hold it.
constexpr std::size_t kReadBoundBytes = 64 * 1024;

// Takes the SIGPIPE a write to a pipe without a reader raised: the relay blocks it, and a pending
// one would otherwise stay.
void takePipeSignal() {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    const timespec none{};
    ::sigtimedwait(&pipeSignal, nullptr, &none);
}

}  // namespace

// How the relay writes to one of this program's descriptors without ever waiting for its reader,
// through a descriptor of its own (one that code closing or redirecting the program's does not
// touch). The program's descriptor stays blocking: its open file description is shared with the
// terminal or the shell that gave it, which would see EAGAIN. A pipe or a device gets a
// non-blocking description of its own, a socket non-blocking sends; a regular file (shared offset,
// no reader to wait for) is written through a duplicate; anything else takes nothing.
class WorkerOutputRoute {
  public:
    WorkerOutputRoute(int fd, const struct stat& target) : fd_(fd), dev_(target.st_dev), ino_(target.st_ino) {
        const int flags = ::fcntl(fd, F_GETFL);
        // Not open for writing (or not open): a worker's own write would have failed too.
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return;
        Way way = Way::None;
        int own = -1;
        if (S_ISREG(target.st_mode) || S_ISSOCK(target.st_mode)) {
            way = S_ISREG(target.st_mode) ? Way::File : Way::Socket;
            own = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstOwn);
        } else if (S_ISFIFO(target.st_mode) || S_ISCHR(target.st_mode)) {
            // A pipe without a reader takes nothing: a named one does not open so, an anonymous one
            // fails each write.
            way = S_ISFIFO(target.st_mode) ? Way::Pipe : Way::Device;
            const std::string path = "/proc/self/fd/" + std::to_string(fd);
            own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            // Kept off the standard numbers: a program with one of them closed would hand it out.
            if (own >= 0 && own < kFirstOwn) {
                const int moved = ::fcntl(own, F_DUPFD_CLOEXEC, kFirstOwn);
                ::close(own);
                own = moved;
            }
        }
        if (own < 0) return;
        way_ = way;
        own_ = own;
    }
    ~WorkerOutputRoute() {
        if (own_ >= 0) ::close(own_);
    }
    WorkerOutputRoute(const WorkerOutputRoute&) = delete;
    WorkerOutputRoute& operator=(const WorkerOutputRoute&) = delete;

    // Whether this is the route to `fd` while it is open on `target`: a descriptor given another
    // file gets a route of its own.
    bool leadsTo(int fd, const struct stat& target) const {
        return fd == fd_ && target.st_dev == dev_ && target.st_ino == ino_;
    }

    // Writes what the destination takes at once; the rest is dropped, as is all of it after a
    // failure (a gone reader, a closed stream), which would have lost the worker's own write too.
    void passOn(const std::string& text) const {
        if (way_ == Way::None) return;
        const std::size_t size = way_ == Way::Pipe ? std::min(text.size(), pipeRoom()) : text.size();
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = way_ == Way::Socket
                                  ? ::send(own_, text.data() + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                                  : ::write(own_, text.data() + done, size - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EPIPE) takePipeSignal();
            return;
        }
    }

  private:
    enum class Way { None, File, Pipe, Device, Socket };
    static constexpr int kFirstOwn = 3;

    // What a pipe takes without filling more than half of it: this program's own messages on the
    // stream still fit while a worker floods it and nobody reads.
    std::size_t pipeRoom() const {
        const int size = ::fcntl(own_, F_GETPIPE_SZ);
        int queued = 0;
        if (size <= 0 || ::ioctl(own_, FIONREAD, &queued) != 0 || queued < 0) return 0;
        const auto half = static_cast<std::size_t>(size) / 2;
        const auto held = static_cast<std::size_t>(queued);
        return held < half ? half - held : 0;
    }

    const int fd_;  // the program's descriptor, and the file it was open on
    const dev_t dev_;
    const ino_t ino_;
    Way way_ = Way::None;
    int own_ = -1;  // the route's own descriptor
};

// The one thread of the process that passes every worker's output on. Made on first use; it is
// ended and joined when the process exits, after a last pass over what the pipes hold.
class WorkerOutputRelay {
  public:
    // Null when it cannot run (no wake descriptor or no thread) or the process is exiting.
    static WorkerOutputRelay* instance() {
        // Never destroyed, only stopped: a worker's handle may still ask for its last line while
        // the process ends.
        static WorkerOutputRelay* const relay = [] {
            auto* made = new WorkerOutputRelay;
            if (made->thread_.joinable() && std::atexit([] { relay->stop(); }) == 0) return made;
            made->stop();
            delete made;
            return static_cast<WorkerOutputRelay*>(nullptr);
        }();
        return relay != nullptr && !relay->stopping_ ? relay : nullptr;
    }

    void add(std::shared_ptr<WorkerOutput> output) {
        {
            std::lock_guard lock(mutex_);
            outputs_.push_back(std::move(output));
        }
        wake();
    }

    // The route to `fd` as it is open now; one per destination, shared by every output passed on to
    // it while one lives.
    std::shared_ptr<WorkerOutputRoute> routeTo(int fd) {
        struct stat target {};
        if (::fstat(fd, &target) != 0) target = {};
        std::lock_guard lock(mutex_);
        std::erase_if(routes_, [](const std::weak_ptr<WorkerOutputRoute>& route) { return route.expired(); });
        for (const auto& route : routes_) {
            if (auto held = route.lock(); held && held->leadsTo(fd, target)) return held;
        }
        auto made = std::make_shared<WorkerOutputRoute>(fd, target);
        routes_.push_back(made);
        return made;
    }

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
    }

  private:
    WorkerOutputRelay() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (wake_ < 0) return;
        try {
            thread_ = std::thread([this] { loop(); });
        } catch (const std::system_error&) {
            ::close(wake_);
            wake_ = -1;
        }
    }
    ~WorkerOutputRelay() {
        if (wake_ >= 0) ::close(wake_);
    }

    void stop() {
        stopping_ = true;
        // A forked child that exits has no copy of the thread to join.
        if (::getpid() != owner_) return;
        wake();
        if (thread_.joinable()) thread_.join();
    }

    void loop() {
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        std::vector<std::shared_ptr<WorkerOutput>> watched;
        std::vector<pollfd> fds;
        std::vector<bool> ready;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                watched = outputs_;
            }
            fds.assign(1, pollfd{wake_, POLLIN, 0});
            std::vector<std::size_t> place;  // the output of each pipe polled
            for (std::size_t i = 0; i < watched.size(); ++i) {
                std::lock_guard lock(watched[i]->mutex_);
                // Only this thread closes a read end: the descriptor stays valid across the poll.
                if (watched[i]->fd_ >= 0 && !watched[i]->ended_) {
                    fds.push_back(pollfd{watched[i]->fd_, POLLIN, 0});
                    place.push_back(i);
                }
            }
            while (::poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {
            }
            if (fds[0].revents != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto n = ::read(wake_, &count, sizeof count);
            }
            ready.assign(watched.size(), false);
            for (std::size_t k = 1; k < fds.size(); ++k) ready[place[k - 1]] = fds[k].revents != 0;
            bool anyClosed = false;
            for (std::size_t i = 0; i < watched.size(); ++i) {
                WorkerOutput& output = *watched[i];
                std::string text;
                {
                    std::lock_guard lock(output.mutex_);
                    if (ready[i] && output.fd_ >= 0) output.readAvailableLocked();
                    text.swap(output.pending_);
                    if (output.ended_ && output.fd_ >= 0) {
                        ::close(output.fd_);
                        output.fd_ = -1;
                    }
                    anyClosed = anyClosed || output.fd_ < 0;
                }
                if (!text.empty()) output.route_->passOn(text);
            }
            // Stopping: what the pipes held has just been passed on.
            if (stopping_) return;
            if (!anyClosed) continue;
            std::lock_guard lock(mutex_);
            std::erase_if(outputs_, [](const std::shared_ptr<WorkerOutput>& output) {
                std::lock_guard own(output->mutex_);
                return output->fd_ < 0;
            });
        }
    }

    int wake_;
    const pid_t owner_ = ::getpid();
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;  // guards outputs_ and routes_
    std::vector<std::shared_ptr<WorkerOutput>> outputs_;
    std::vector<std::weak_ptr<WorkerOutputRoute>> routes_;
};

std::shared_ptr<WorkerOutput> WorkerOutput::open(int& writeEnd, int passOnTo) {
    WorkerOutputRelay* relay = WorkerOutputRelay::instance();
    if (relay == nullptr) return nullptr;
    auto route = relay->routeTo(passOnTo);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    // Looks at the pipe never wait: the worker's end may stay open (a worker still running).
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    std::shared_ptr<WorkerOutput> output(new WorkerOutput(fds[0], std::move(route)));
    relay->add(output);
    writeEnd = fds[1];
    return output;
}

WorkerOutput::WorkerOutput(int readEnd, std::shared_ptr<WorkerOutputRoute> route)
    : route_(std::move(route)), fd_(readEnd) {}

WorkerOutput::~WorkerOutput() {
    if (fd_ >= 0) ::close(fd_);
}

std::string WorkerOutput::lastLine() {
    bool read = false;
    std::string line;
    {
        std::lock_guard lock(mutex_);
        if (fd_ >= 0 && !ended_) read = readAvailableLocked() || ended_;
        line = line_.empty() ? last_ : line_;
    }
    // What this look read is passed on by the relay, in order.
    if (read) {
        if (WorkerOutputRelay* relay = WorkerOutputRelay::instance()) relay->wake();
    }
    return line;
}

bool WorkerOutput::readAvailableLocked() {
    char buffer[4096];
    bool any = false;
    for (std::size_t total = 0; total < kReadBoundBytes;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            pending_.append(buffer, static_cast<std::size_t>(n));
            keepLinesLocked(buffer, static_cast<std::size_t>(n));
            total += static_cast<std::size_t>(n);
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The end of the pipe, or a pipe that cannot be read any more.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended_ = true;
        break;
    }
    return any;
}

void WorkerOutput::keepLinesLocked(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '\n') {
            if (!line_.empty()) last_ = std::move(line_);
            line_.clear();
        } else if (c == '\r') {
            continue;
        } else if (line_.size() < kLineChars) {
            // The line goes into replies as text: what is not printable ASCII is shown as '?'.
            line_ += c >= 0x20 && c < 0x7F ? c : '?';
        }
    }
}

}  // namespace vorn
