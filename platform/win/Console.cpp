#include "platform/win/Console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/win/ExitJoinedThread.h"
#include "platform/win/Files.h"

namespace vorn::win {

namespace {

std::mutex standardLock;  // guards standard
HANDLE standard[3] = {nullptr, nullptr, nullptr};
std::weak_ptr<HandleObject> standardObjects[3];

// The console's mode while _getch waits, put back by a signal that ends the program.
termios savedConsole{};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restoreConsoleAndEnd(int signal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedConsole);
    ::raise(signal);  // the handler was reset: the signal's own action now
}

// Ends a write that waits on a stalled stream: delivered to the thread, it makes the write return
// (EINTR, or the part already written). Its handler does nothing, and its default is to be ignored.
constexpr int kWriteWakeSignal = SIGURG;

extern "C" void onWriteWake(int) {}

// Puts a non-blocking way to the same file in place of `fd`; a regular file, which never holds a
// write up, stays as it is.
void releaseStream(int fd) {
    struct stat target {};
    if (::fstat(fd, &target) != 0 || S_ISREG(target.st_mode)) return;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) != 0) return;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int own =
        S_ISSOCK(target.st_mode) ? -1 : ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own < 0) {
        // A socket, a pipe without a reader (which fails every write and holds none up) or a file
        // that cannot be opened anew: its own description becomes non-blocking.
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        return;
    }
    ::dup2(own, fd);
    ::close(own);
}

// The threads of this process, but the calling one, that wait in a write to standard output or
// error, as the kernel tells them ("/proc/self/task/<id>/syscall": the call's number, then its
// arguments, the descriptor first).
std::vector<pid_t> threadsWritingToStandardStreams() {
    static constexpr long kWriteCalls[] = {SYS_write,   SYS_writev, SYS_pwrite64,
                                           SYS_pwritev, SYS_sendto, SYS_sendmsg};
    std::vector<pid_t> writers;
    const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        const pid_t thread = static_cast<pid_t>(std::strtol(it->path().filename().c_str(), nullptr, 10));
        if (thread <= 0 || thread == self) continue;
        std::ifstream in(it->path() / "syscall");
        long call = -1;
        std::string first;
        if (!(in >> call >> first)) continue;  // "running", or gone
        const long descriptor = std::strtol(first.c_str(), nullptr, 16);
        if ((descriptor == STDOUT_FILENO || descriptor == STDERR_FILENO) &&
            std::find(std::begin(kWriteCalls), std::end(kWriteCalls), call) != std::end(kWriteCalls))
            writers.push_back(thread);
    }
    return writers;
}

// Once the streams are released, a write that reached the stream before its release and waits
// on it only now (its thread was held up on a busy machine between the two) is woken too: looked
// for every few milliseconds until the process ends, which it is about to.
class StreamWriterWaker : public ExitJoinedThread<StreamWriterWaker> {
  public:
    static StreamWriterWaker& instance() {
        static StreamWriterWaker* const waker = new StreamWriterWaker;
        return *waker;
    }
    void start() {
        std::lock_guard lock(mutex_);
        runningLocked();
    }

  private:
    friend class ExitJoinedThread<StreamWriterWaker>;
    static constexpr char kThreadName[] = "stream-waker";
    static constexpr auto kLookEvery = std::chrono::milliseconds(20);

    StreamWriterWaker() = default;
    void wakeLoop() {}

    void loop() {
        std::unique_lock lock(mutex_);
        while (!stoppingLocked()) {
            lock.unlock();
            for (const pid_t thread : threadsWritingToStandardStreams())
                ::syscall(SYS_tgkill, ::getpid(), thread, kWriteWakeSignal);
            lock.lock();
            wake_.wait_for(lock, kLookEvery, [&] { return stoppingLocked(); });
        }
    }
};

}  // namespace

void ReleaseStandardStreams() {
    static std::mutex once;  // one release at a time
    std::lock_guard lock(once);
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) releaseStream(fd);
    struct sigaction wake {};
    wake.sa_handler = onWriteWake;
    sigemptyset(&wake.sa_mask);
    wake.sa_flags = 0;  // no restart: the write returns
    ::sigaction(kWriteWakeSignal, &wake, nullptr);
    // A write that waits took the stream before it was replaced: it is woken, and what it has left
    // goes to the replacement, which takes it or drops it. One that was about to wait when looked
    // at is seen by a later look: here until two find none, then by a thread of the layer until the
    // process ends.
    constexpr int kLooks = 100;
    constexpr auto kBetweenLooks = std::chrono::milliseconds(5);
    int quiet = 0;
    for (int look = 0; look < kLooks && quiet < 2; ++look) {
        const std::vector<pid_t> writers = threadsWritingToStandardStreams();
        quiet = writers.empty() ? quiet + 1 : 0;
        for (const pid_t thread : writers) ::syscall(SYS_tgkill, ::getpid(), thread, kWriteWakeSignal);
        std::this_thread::sleep_for(kBetweenLooks);
    }
    StreamWriterWaker::instance().start();
}

BOOL GetConsoleMode(HANDLE console, LPDWORD mode) {
    const auto file = lookupHandleAs<FileDescriptorObject>(console);
    termios t{};
    if (!file || ::tcgetattr(file->fd(), &t) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (mode != nullptr) {
        *mode = ((t.c_lflag & ICANON) != 0 ? ENABLE_LINE_INPUT : 0) |
                ((t.c_lflag & ECHO) != 0 ? ENABLE_ECHO_INPUT : 0);
    }
    return TRUE;
}

int _getch() {
    if (::tcgetattr(STDIN_FILENO, &savedConsole) != 0) return -1;
    struct sigaction restore {};
    restore.sa_handler = restoreConsoleAndEnd;
    restore.sa_flags = SA_RESETHAND;
    struct sigaction previous[std::size(kEndingSignals)]{};
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
        ::sigaction(kEndingSignals[i], &restore, &previous[i]);
    termios raw = savedConsole;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    unsigned char key = 0;
    ssize_t got = -1;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
        do {
            got = ::read(STDIN_FILENO, &key, 1);
        } while (got < 0 && errno == EINTR);
    }
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedConsole);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
        ::sigaction(kEndingSignals[i], &previous[i], nullptr);
    return got == 1 ? key : -1;
}

HANDLE GetStdHandle(DWORD stdHandle) {
    if (stdHandle != STD_INPUT_HANDLE && stdHandle != STD_OUTPUT_HANDLE && stdHandle != STD_ERROR_HANDLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const int fd = static_cast<int>(STD_INPUT_HANDLE - stdHandle);
    std::lock_guard lock(standardLock);
    // The handle given out before, while it is still open on the same object.
    if (auto previous = standardObjects[fd].lock(); previous && lookupHandle(standard[fd]) == previous) {
        return standard[fd];
    }
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
        standard[fd] = nullptr;
        standardObjects[fd].reset();
        return nullptr;
    }
    struct stat st {};
    const bool pipe = ::fstat(copy, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    auto object = std::make_shared<FileDescriptorObject>(
        copy, pipe ? FileDescriptorObject::Kind::Pipe : FileDescriptorObject::Kind::File);
    standardObjects[fd] = object;
    standard[fd] = insertHandle(std::move(object));
    return standard[fd];
}

}  // namespace vorn::win
