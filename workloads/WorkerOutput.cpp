#include "workloads/WorkerOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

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

// Writes all of `text` to this program's descriptor `fd`; a gone reader or a closed stream loses
// it, as it would have lost the worker's own write.
void passOn(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EPIPE) {
            // The relay blocks SIGPIPE: the one this write raised is taken, not left pending.
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            const timespec none{};
            ::sigtimedwait(&pipeSignal, nullptr, &none);
        }
        return;
    }
}

}  // namespace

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
                if (!text.empty()) passOn(output.passOnTo_, text);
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
    std::mutex mutex_;  // guards outputs_
    std::vector<std::shared_ptr<WorkerOutput>> outputs_;
};

std::shared_ptr<WorkerOutput> WorkerOutput::open(int& writeEnd, int passOnTo) {
    WorkerOutputRelay* relay = WorkerOutputRelay::instance();
    if (relay == nullptr) return nullptr;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    // Looks at the pipe never wait: the worker's end may stay open (a worker still running).
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    std::shared_ptr<WorkerOutput> output(new WorkerOutput(fds[0], passOnTo));
    relay->add(output);
    writeEnd = fds[1];
    return output;
}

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
