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
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vorn {
namespace {

// The most one look at a pipe reads: a worker that writes without pause cannot hold it.
constexpr std::size_t kReadBoundBytes = 64 * 1024;
// The longest unfinished line kept for its line end; a longer one is passed on in pieces of this
// size, each given a line end, so that no piece joins other text.
constexpr std::size_t kLongestLine = 64 * 1024;
// What one destination holds for a reader that is behind: a flood of every worker for a while, small
// beside this program's memory, and all that a reader that stopped costs.
constexpr std::size_t kHoldBytes = 1024 * 1024;
// The most one write to a stream carries: a write of up to PIPE_BUF bytes to a pipe is all or
// nothing, so a line in it never tears and this program's own messages go between lines.
constexpr std::size_t kChunkBytes = PIPE_BUF;
// How soon a route that has no room yet looks again; doubled while its reader takes nothing.
constexpr int kFirstRetryMs = 2;
constexpr int kLastRetryMs = 64;
// How long the exit goes on writing what is held; the rest is dropped.
constexpr std::chrono::milliseconds kStopBound{300};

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
//
// What the destination does not take at once is held, whole lines only, and written as it takes
// it, first come first written: a line partly written is finished before anything else goes.
// Lines that find the hold full are dropped, the newest ones: what is held goes out as it is, so
// a reader that lags gets an unbroken run of lines and then a gap, never a fragment.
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
        // A local socket's queue is counted in the units of its send buffer: it can be kept half
        // full as a pipe is. Another kind's count (bytes not yet acknowledged) is not.
        int domain = 0;
        socklen_t size = sizeof domain;
        measured_ = way_ == Way::Pipe ||
                    (way_ == Way::Socket && ::getsockopt(own_, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 &&
                     domain == AF_UNIX);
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

    // Everything below is the relay thread's alone.

    // Adds whole lines to what is held; those that do not fit are dropped.
    void hold(std::string_view lines) {
        if (way_ == Way::None) return;
        if (sent_ > 0 && sent_ * 2 >= held_.size()) {
            held_.erase(0, sent_);
            sent_ = 0;
        }
        const std::size_t room = kHoldBytes - (held_.size() - sent_);
        if (lines.size() > room) {
            const std::size_t end = room == 0 ? std::string_view::npos : lines.rfind('\n', room - 1);
            lines = lines.substr(0, end == std::string_view::npos ? 0 : end + 1);
        }
        held_.append(lines);
    }

    bool holding() const { return sent_ < held_.size(); }

    // Writes what is held as far as the destination takes it now. A failure (a gone reader, a
    // closed stream) drops all of it, as it would have lost the worker's own write too.
    void flush() {
        want_ = Want::Nothing;
        bool progress = false;
        while (holding()) {
            const std::size_t size = nextWrite();
            if (size == 0) {
                want_ = Want::Room;
                break;
            }
            const char* data = held_.data() + sent_;
            const ssize_t n = way_ == Way::Socket ? ::send(own_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                                  : ::write(own_, data, size);
            if (n > 0) {
                sent_ += static_cast<std::size_t>(n);
                progress = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && way_ != Way::File) {
                want_ = Want::Writable;
                break;
            }
            if (n < 0 && errno == EPIPE) takePipeSignal();
            drop();
            return;
        }
        if (!holding()) drop();
        retryMs_ = progress ? kFirstRetryMs : std::min(retryMs_ * 2, kLastRetryMs);
    }

    // Drops what is held: the destination has failed, or the relay stops.
    void drop() {
        held_.clear();
        sent_ = 0;
        want_ = Want::Nothing;
        // What a flood made room for is given back once it has gone.
        if (held_.capacity() > kReadBoundBytes) held_.shrink_to_fit();
    }

    // How the relay watches the route while it holds something: its descriptor, the events that
    // let it write more (none when only time makes room: a pipe reports room before it is half
    // empty), and how long to wait at most (-1: no limit). A gone reader shows as an error or a
    // hang-up either way.
    pollfd watch() const {
        return pollfd{own_, static_cast<short>(want_ == Want::Writable ? POLLOUT : 0), 0};
    }
    int retryMs() const { return want_ == Want::Room ? retryMs_ : -1; }

  private:
    enum class Way { None, File, Pipe, Device, Socket };
    enum class Want { Nothing, Writable, Room };
    static constexpr int kFirstOwn = 3;

    struct Room {
        std::size_t bytes;
        bool empty;  // the destination holds nothing
    };

    // What the destination takes without filling more than half of it: this program's own messages
    // on the stream still fit while a worker floods it and nobody reads. A pipe, and a local socket
    // against its send buffer; anything else, or a stream that cannot be counted, is written as it
    // takes it.
    Room room() const {
        constexpr Room unlimited{SIZE_MAX, true};
        if (!measured_) return unlimited;
        int size = 0;
        int queued = 0;
        if (way_ == Way::Pipe) {
            size = ::fcntl(own_, F_GETPIPE_SZ);
            if (size <= 0 || ::ioctl(own_, FIONREAD, &queued) != 0) return unlimited;
        } else {
            socklen_t length = sizeof size;
            if (::getsockopt(own_, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0 || size <= 0 ||
                ::ioctl(own_, TIOCOUTQ, &queued) != 0)  // a socket's SIOCOUTQ
                return unlimited;
        }
        const auto half = static_cast<std::size_t>(size) / 2;
        const auto held = static_cast<std::size_t>(std::max(queued, 0));
        return {held < half ? half - held : 0, held == 0};
    }

    // How much of what is held the next write carries: whole lines as far as one write and the
    // room take; nothing when the first line does not fit yet. A line too long for one write goes
    // in pieces; one longer than the room of an empty destination goes whole all the same.
    std::size_t nextWrite() const {
        const std::string_view held(held_.data() + sent_, held_.size() - sent_);
        const Room room = this->room();
        const std::size_t most = way_ == Way::File ? held.size() : kChunkBytes;
        const std::size_t limit = std::min({held.size(), most, room.bytes});
        // What is held ends with a line end.
        if (limit == held.size()) return limit;
        if (limit > 0) {
            const std::size_t end = held.rfind('\n', limit - 1);
            if (end != std::string_view::npos) return end + 1;
        }
        const std::size_t line = held.find('\n') + 1;
        if (line > most) return limit;
        return room.empty ? line : 0;
    }

    const int fd_;  // the program's descriptor, and the file it was open on
    const dev_t dev_;
    const ino_t ino_;
    Way way_ = Way::None;
    int own_ = -1;           // the route's own descriptor
    bool measured_ = false;  // kept half full
    std::string held_;       // what the destination has not taken yet, from sent_ on
    std::size_t sent_ = 0;
    Want want_ = Want::Nothing;
    int retryMs_ = kFirstRetryMs;
};

// The one thread of the process that passes every worker's output on. Made on first use; it is
// ended and joined when the process exits, after a last pass over what the pipes hold and a short
// while for what is held.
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
    using Clock = std::chrono::steady_clock;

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

    // Waits for a pipe with something to read, a route that can take more, a route's next look or
    // a wake; without any of them it waits without end.
    void loop() {
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        std::vector<std::shared_ptr<WorkerOutput>> watched;
        // The routes holding something, kept alive here until it is written or dropped.
        std::vector<std::shared_ptr<WorkerOutputRoute>> holding;
        std::vector<pollfd> fds;
        std::vector<std::size_t> place;  // the output of each pipe polled
        std::vector<bool> ready;
        std::optional<Clock::time_point> stopBy;  // set by the last pass over the pipes
        for (;;) {
            watched.clear();
            if (!stopBy) {
                std::lock_guard lock(mutex_);
                watched = outputs_;
            }
            fds.assign(1, pollfd{wake_, POLLIN, 0});
            place.clear();
            // What a look at the last line read meanwhile (a pipe's end, whole lines) is passed on
            // now: the wake that look sent may have been taken before this pass began.
            bool waiting = false;
            for (std::size_t i = 0; i < watched.size(); ++i) {
                std::lock_guard lock(watched[i]->mutex_);
                // Only this thread closes a read end: the descriptor stays valid across the poll.
                if (watched[i]->fd_ >= 0 && !watched[i]->ended_) {
                    fds.push_back(pollfd{watched[i]->fd_, POLLIN, 0});
                    place.push_back(i);
                }
                waiting = waiting || (watched[i]->fd_ >= 0 && watched[i]->ended_) ||
                          watched[i]->pending_.find('\n') != std::string::npos;
            }
            const std::size_t firstRoute = fds.size();
            const std::size_t polledRoutes = holding.size();
            int timeout = waiting ? 0 : -1;
            for (const auto& route : holding) {
                fds.push_back(route->watch());
                if (const int retry = route->retryMs(); retry >= 0 && (timeout < 0 || retry < timeout))
                    timeout = retry;
            }
            if (stopBy) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*stopBy - Clock::now()).count();
                const int bound = static_cast<int>(std::max<std::int64_t>(left, 0));
                if (timeout < 0 || bound < timeout) timeout = bound;
            }
            while (::poll(fds.data(), fds.size(), timeout) < 0 && errno == EINTR) {
            }
            if (fds[0].revents != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto n = ::read(wake_, &count, sizeof count);
            }
            // Stopping: the pipes are read once more, unfinished lines go with a line end, and
            // what is held then has until stopBy.
            const bool last = !stopBy && stopping_;
            if (last) stopBy = Clock::now() + kStopBound;
            ready.assign(watched.size(), false);
            for (std::size_t k = 1; k < firstRoute; ++k) ready[place[k - 1]] = fds[k].revents != 0;
            if (last) {
                // Every output, one added since the poll too, is read once more.
                std::lock_guard lock(mutex_);
                watched = outputs_;
                ready.assign(watched.size(), true);
            }
            bool anyClosed = false;
            for (std::size_t i = 0; i < watched.size(); ++i) {
                WorkerOutput& output = *watched[i];
                std::string lines;
                {
                    std::lock_guard lock(output.mutex_);
                    if (ready[i] && output.fd_ >= 0 && !output.ended_) output.readAvailableLocked();
                    lines = output.takeLinesLocked(output.ended_ || last);
                    if (output.ended_ && output.fd_ >= 0) {
                        ::close(output.fd_);
                        output.fd_ = -1;
                    }
                    anyClosed = anyClosed || output.fd_ < 0;
                }
                if (lines.empty()) continue;
                output.route_->hold(lines);
                if (output.route_->holding() &&
                    std::find(holding.begin(), holding.end(), output.route_) == holding.end())
                    holding.push_back(output.route_);
            }
            for (std::size_t j = 0; j < polledRoutes; ++j) {
                if ((fds[firstRoute + j].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) holding[j]->drop();
            }
            for (const auto& route : holding) route->flush();
            std::erase_if(holding, [](const auto& route) { return !route->holding(); });
            if (stopBy && (holding.empty() || Clock::now() >= *stopBy)) {
                for (const auto& route : holding) route->drop();
                return;
            }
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

std::string WorkerOutput::takeLinesLocked(bool all) {
    const std::size_t lastEnd = pending_.rfind('\n');
    std::size_t taken = lastEnd == std::string::npos ? 0 : lastEnd + 1;
    std::string lines = pending_.substr(0, taken);
    while (pending_.size() - taken >= kLongestLine || (all && taken < pending_.size())) {
        const std::size_t piece = std::min(pending_.size() - taken, kLongestLine);
        lines.append(pending_, taken, piece);
        lines += '\n';
        taken += piece;
    }
    pending_.erase(0, taken);
    return lines;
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
