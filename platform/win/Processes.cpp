#include "platform/win/Processes.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/ExitJoinedThread.h"
#include "platform/win/Files.h"
#include "platform/win/Paths.h"
#include "platform/win/TestRecording.h"
#include "platform/win/WideText.h"

extern char** environ;

namespace vorn::win {

namespace {

namespace fs = std::filesystem;

constexpr DWORD ERROR_DIRECTORY_NAME = 267;  // ERROR_DIRECTORY

// The OpenCL drivers a program may load are registered with the system on Windows; here the
// loader reads the folder of its drivers' records from OCL_ICD_VENDORS. A program that sits beside
// the stand-in's folder ("opencl-vendors", written by the build) gets it in the caller's
// environment, unless the caller names a folder already: however the program's starter was
// started, its graphics workers find the stand-in.
constexpr char kOpenClVendorsVariable[] = "OCL_ICD_VENDORS";
constexpr char kOpenClVendorsFolder[] = "opencl-vendors";

std::optional<std::string> openClVendorsFor(const std::string& program) {
    if (std::getenv(kOpenClVendorsVariable) != nullptr) return std::nullopt;
    std::error_code ec;
    const fs::path vendors = fs::absolute(program, ec).parent_path() / kOpenClVendorsFolder;
    if (ec || !fs::is_directory(vendors, ec)) return std::nullopt;
    return vendors.string();
}

std::vector<std::string> callerEnvironment() {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) out.emplace_back(*entry);
    return out;
}

int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Children whose handles were closed before they were reaped (a worker still ending after its
// kill's bound, a service host let go): a thread of this layer reaps each as it ends, woken by its
// end through a descriptor that names it, so none stays a zombie until some later call and the
// thread sleeps while none ends. A child for which no such descriptor can be had is looked at once
// a second.
class OrphanReaper : public ExitJoinedThread<OrphanReaper> {
  public:
    static OrphanReaper& instance() {
        static OrphanReaper* const reaper = new OrphanReaper;
        return *reaper;
    }

    void add(pid_t pid) {
        std::lock_guard lock(mutex_);
        if (wakeFd_ < 0 && !stoppingLocked()) wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (!runningLocked()) {
            // Without the thread the later calls of this layer still reap it.
            orphans_.push_back({pid, -1});
            reapLocked(!looping_);
            return;
        }
        orphans_.push_back({pid, pidfdOpen(pid)});
        wakeLoop();
    }

    void reapNow() {
        std::lock_guard lock(mutex_);
        reapLocked(!looping_);
    }

  private:
    friend class ExitJoinedThread<OrphanReaper>;

    struct Orphan {
        pid_t pid;  // -1 once reaped, while the loop may still watch its descriptor
        int fd;     // its pidfd, readable once it has ended; -1 when none could be had
    };

    static constexpr int kLookEveryMs = 1000;  // at a child without a descriptor
    static constexpr char kThreadName[] = "orphan-reaper";

    OrphanReaper() = default;

    void wakeLoop() {
        const std::uint64_t one = 1;
        if (wakeFd_ >= 0) [[maybe_unused]]
            const auto n = ::write(wakeFd_, &one, sizeof one);
    }

    // Reaps every orphan that has ended. Its descriptor is closed by the loop alone while the loop
    // runs (`closing` false elsewhere): one it polls never goes, nor does its number go to another.
    void reapLocked(bool closing) {
        for (Orphan& orphan : orphans_) {
            if (orphan.pid < 0) continue;
            int status;
            const pid_t r = ::waitpid(orphan.pid, &status, WNOHANG);
            if (r == orphan.pid || (r < 0 && errno == ECHILD)) orphan.pid = -1;
        }
        std::erase_if(orphans_, [closing](const Orphan& orphan) {
            if (orphan.pid >= 0 || (orphan.fd >= 0 && !closing)) return false;
            if (orphan.fd >= 0) ::close(orphan.fd);
            return true;
        });
    }

    void loop() {
        std::vector<pollfd> fds;
        std::unique_lock lock(mutex_);
        looping_ = true;
        while (!stoppingLocked()) {
            reapLocked(true);
            fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
            bool blind = wakeFd_ < 0;
            for (const Orphan& orphan : orphans_) {
                if (orphan.fd >= 0) {
                    fds.push_back(pollfd{orphan.fd, POLLIN, 0});
                } else {
                    blind = true;
                }
            }
            lock.unlock();
            while (::poll(fds.data(), fds.size(), blind ? kLookEveryMs : -1) < 0 && errno == EINTR) {
            }
            if (fds[0].revents != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto n = ::read(wakeFd_, &count, sizeof count);
            }
            lock.lock();
        }
        looping_ = false;
        reapLocked(true);
    }

    // Wakes the loop for a new orphan or the stop; made with the thread (-1: none could be made).
    // Guarded by mutex_, as is orphans_; the loop reads it once the thread runs.
    int wakeFd_ = -1;
    std::vector<Orphan> orphans_;
    bool looping_ = false;  // the loop runs, and it alone closes the orphans' descriptors
};

void reapOrphans() {
    OrphanReaper::instance().reapNow();
}

bool readTextFile(const std::string& path, std::string& text) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Whether process `pid` (not reaped) is ending: it has begun to exit, it is a zombie, or a kill
// signal is pending for it (the kernel keeps it pending, for the whole process, until the process
// is gone). False when it cannot be told.
bool exitUnderWay(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid);
    std::string stat;
    if (!readTextFile(folder + "/stat", stat)) {
        return false;
    }
    // The fields after the command name: state, ppid, pgrp, session, tty, tpgid, flags.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string state, skip;
    unsigned long long flags = 0;
    fields >> state >> skip >> skip >> skip >> skip >> skip >> flags;
    constexpr unsigned long long kExiting = 0x4;  // PF_EXITING
    if (state == "Z" || state == "X" || state == "x" || (fields && (flags & kExiting) != 0)) {
        return true;
    }
    std::string status;
    if (!readTextFile(folder + "/status", status)) {
        return false;
    }
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("ShdPnd:", 0) != 0 && line.rfind("SigPnd:", 0) != 0) {
            continue;
        }
        const unsigned long long pending = std::strtoull(line.c_str() + 7, nullptr, 16);
        if ((pending & (1ull << (SIGKILL - 1))) != 0) {
            return true;
        }
    }
    return false;
}

// A descriptor a wait opened on a child for itself, closed when the wait ends.
struct WaitDescriptor {
    int fd = -1;
    bool tried = false;
    ~WaitDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// The longest TerminateProcess waits for the end of the process it killed.
constexpr DWORD kTerminateBoundMs = 10000;

// A process handle. A child holds no descriptor while nobody waits on it: it is ours and not yet
// reaped, so its number names it alone, and hundreds of workers would otherwise cost as many
// descriptors. A wait opens one for its own length. Any other process is held by a descriptor,
// so that its number, reused after its end, never names another.
class ProcessObject : public HandleObject {
  public:
    ProcessObject(pid_t pid, bool child) : pid_(pid), child_(child), pidfd_(child ? -1 : pidfdOpen(pid)) {}
    ~ProcessObject() override {
        if (child_ && !ended_) {
            OrphanReaper::instance().add(pid_);
        }
        if (pidfd_ >= 0) {
            ::close(pidfd_);
        }
        reapOrphans();
    }

    DWORD wait(DWORD milliseconds) override {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        WaitDescriptor opened;
        for (;;) {
            if (poll()) {
                return WAIT_OBJECT_0;
            }
            if (milliseconds == 0 ||
                (milliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline)) {
                return WAIT_TIMEOUT;
            }
            if (child_ && !opened.tried) {
                opened.tried = true;
                opened.fd = pidfdOpen(pid_);
            }
            // Without a descriptor (none left) the wait looks at the process at short intervals.
            const int waitOn = child_ ? opened.fd : pidfd_;
            int step = 50;
            if (milliseconds != INFINITE) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                step = static_cast<int>(std::clamp<long long>(left.count(), 1, 50));
            }
            if (waitOn >= 0) {
                pollfd p{waitOn, POLLIN, 0};
                ::poll(&p, 1, step);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(step, 2)));
            }
        }
    }

    // True once the process has ended (a child is reaped here).
    bool poll() {
        std::lock_guard lock(lock_);
        return pollLocked();
    }

    // Kills the process and waits for it to end. A process that ended on its own first (a child
    // not yet reaped among them) keeps its own exit code and the answer is FALSE, as on Windows.
    BOOL terminate(UINT exitCode) {
        std::unique_lock lock(lock_);
        if (!sendLocked(SIGKILL)) {
            return FALSE;
        }
        killedWith_ = exitCode;
        if (child_) {
            // Bounded: a process the kernel holds (frozen, in an uninterruptible wait) takes the
            // kill only later. It is then reaped once it has ended, by a look or by the reaper.
            lock.unlock();
            wait(kTerminateBoundMs);
            lock.lock();
            if (ended_ && !endedByKill_) {
                // It had ended before the kill reached it.
                SetLastError(ERROR_ACCESS_DENIED);
                return FALSE;
            }
            return TRUE;
        }
        ended_ = true;
        exitCode_ = exitCode;
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            ::poll(&p, 1, kTerminateBoundMs);
        }
        return TRUE;
    }

    // Kills the process and returns at once; its exit code becomes `exitCode` once it has ended.
    BOOL kill(UINT exitCode) {
        std::lock_guard lock(lock_);
        if (!sendLocked(SIGKILL)) {
            return FALSE;
        }
        killedWith_ = exitCode;
        return TRUE;
    }

    // Asks the process to end; it ends by its own handler, or at once without one.
    BOOL requestEnd() {
        std::lock_guard lock(lock_);
        return sendLocked(SIGTERM);
    }

    // True once the process has ended or its end is under way (killed, or exiting).
    bool ending() {
        std::lock_guard lock(lock_);
        return pollLocked() || exitUnderWay(pid_);
    }

    DWORD exitCode() {
        if (!poll()) {
            return STILL_ACTIVE;
        }
        std::lock_guard lock(lock_);
        return exitCode_;
    }

    pid_t pid() const { return pid_; }

  private:
    // True once the process has ended; a child that has ended is reaped with its own exit code.
    bool pollLocked() {
        if (ended_) {
            return true;
        }
        if (child_) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                ended_ = true;
                endedByKill_ = killedWith_ && killedBySignal(status);
                exitCode_ = codeOf(status);
            } else if (r < 0) {
                ended_ = true;  // reaped elsewhere: only a kill of ours tells its code
                endedByKill_ = killedWith_.has_value();
                exitCode_ = killedWith_.value_or(0);
            }
            return ended_;
        }
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            ended_ = ::poll(&p, 1, 0) == 1;
        } else {
            ended_ = ::kill(pid_, 0) != 0 && errno == ESRCH;
        }
        // Not our child: no status to read, so a process killed here ends with its killer's code.
        if (ended_ && killedWith_) {
            exitCode_ = *killedWith_;
        }
        return ended_;
    }

    // Whether the child ended by the kill signal, the one a kill of ours sends.
    static bool killedBySignal(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

    // A kill of ours gives its exit code only to a child that the kill ended: one that had exited
    // on its own (its end not yet reaped when the kill was sent) keeps its own.
    DWORD codeOf(int status) const {
        if (killedWith_ && killedBySignal(status)) {
            return *killedWith_;
        }
        return WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status))
                                 : 128u + static_cast<DWORD>(WTERMSIG(status));
    }

    // FALSE with ERROR_ACCESS_DENIED once the process has ended (a child that has ended but is not
    // yet reaped included, though a signal would still reach it), or with the error of the send.
    BOOL sendLocked(int signal) {
        if (pollLocked()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        // A child not yet reaped keeps its number: the plain kill reaches it alone.
        const int sent = pidfd_ >= 0
                             ? static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0))
                             : ::kill(pid_, signal);
        if (sent != 0 && errno != ESRCH) {
            SetLastError(winErrorFromErrno(errno));
            return FALSE;
        }
        return TRUE;
    }

    const pid_t pid_;
    const bool child_;
    const int pidfd_;
    std::mutex lock_;  // guards ended_, endedByKill_, exitCode_, killedWith_ and the reaping of the child
    bool ended_ = false;
    bool endedByKill_ = false;  // a child ended by a kill of ours, not on its own
    DWORD exitCode_ = 0;
    std::optional<DWORD> killedWith_;  // the exit code of a kill sent
};

bool isExecutableFile(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Finds the program; ERROR_FILE_NOT_FOUND or ERROR_ACCESS_DENIED when it cannot run.
std::string resolveProgram(const std::string& name, const std::string& workingDir, DWORD& error) {
    std::string mapped = executablePath(name);
    std::vector<fs::path> candidates;
    if (mapped.find('/') != std::string::npos) {
        candidates.push_back(mapped);
    } else {
        candidates.push_back(installationFolder() / mapped);
        candidates.push_back(fs::path(workingDir.empty() ? fs::current_path().string() : workingDir) /
                             mapped);
        if (const char* path = std::getenv("PATH")) {
            std::string p(path);
            std::size_t start = 0;
            while (start <= p.size()) {
                std::size_t end = p.find(':', start);
                std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
                if (!dir.empty()) {
                    candidates.push_back(fs::path(dir) / mapped);
                }
                if (end == std::string::npos) {
                    break;
                }
                start = end + 1;
            }
        }
    }
    bool existsButNotRunnable = false;
    for (const auto& c : candidates) {
        if (isExecutableFile(c)) {
            return c.string();
        }
        std::error_code ec;
        existsButNotRunnable |= fs::exists(c, ec);
    }
    error = existsButNotRunnable ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    return {};
}

int niceOfClass(DWORD priorityClass) {
    switch (priorityClass) {
        case IDLE_PRIORITY_CLASS:
            return 19;
        case BELOW_NORMAL_PRIORITY_CLASS:
            return 10;
        case ABOVE_NORMAL_PRIORITY_CLASS:
            return -5;
        case HIGH_PRIORITY_CLASS:
            return -10;
        case REALTIME_PRIORITY_CLASS:
            return -20;
        default:
            return 0;
    }
}

constexpr DWORD kPriorityClasses = IDLE_PRIORITY_CLASS | BELOW_NORMAL_PRIORITY_CLASS | NORMAL_PRIORITY_CLASS |
                                   ABOVE_NORMAL_PRIORITY_CLASS | HIGH_PRIORITY_CLASS |
                                   REALTIME_PRIORITY_CLASS;

struct Launch {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool ownEnvironment = false;
    std::string workingDir;
    int stdFds[3] = {-1, -1, -1};  // -1: inherit ours
    bool nullStd[3] = {false, false, false};
    int nice = 0;
    bool tied = false;                   // killed when this process ends
    rlim_t descriptors = RLIM_INFINITY;  // the child's soft open-files limit; RLIM_INFINITY: ours
};

// The soft open-files limit this process began with, once RaiseOpenFileLimit has raised it; its
// children begin with it again. RLIM_INFINITY while it was not raised: children then get ours.
std::atomic<rlim_t> startingFileLimit{RLIM_INFINITY};

// The thread that creates the tied children: the kernel sends the parent-death signal when the
// creating thread ends, so it must live as long as the process. Once the process is exiting (or in
// a forked child) the calling thread creates them: they end with the process then anyway.
class TiedSpawner : public ExitJoinedThread<TiedSpawner> {
  public:
    static TiedSpawner& instance() {
        static TiedSpawner* const spawner = new TiedSpawner;
        return *spawner;
    }

    // Runs `work` on the spawner thread and waits for it.
    void run(const std::function<void()>& work) {
        std::unique_lock lock(mutex_);
        if (!runningLocked()) {
            lock.unlock();
            work();
            return;
        }
        const std::uint64_t ticket = ++posted_;
        queue_.push_back({&work, ticket});
        wake_.notify_all();
        wake_.wait(lock, [&] { return done_ >= ticket; });
    }

  private:
    friend class ExitJoinedThread<TiedSpawner>;

    struct Job {
        const std::function<void()>* work;
        std::uint64_t ticket;
    };

    static constexpr char kThreadName[] = "tied-spawner";

    TiedSpawner() = default;
    void wakeLoop() {}

    // Runs every job posted, also those posted before the stop.
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stoppingLocked() || !queue_.empty(); });
            if (queue_.empty()) return;
            Job job = queue_.front();
            queue_.erase(queue_.begin());
            lock.unlock();
            (*job.work)();
            lock.lock();
            done_ = job.ticket;
            wake_.notify_all();
        }
    }

    std::vector<Job> queue_;  // guarded by mutex_, as are the tickets
    std::uint64_t posted_ = 0;
    std::uint64_t done_ = 0;
};

BOOL launch(const Launch& l, LPPROCESS_INFORMATION info) {
    std::vector<char*> argv;
    for (const auto& a : l.args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (l.ownEnvironment) {
        for (const auto& e : l.env) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
    }
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int devnullErrno = devnull < 0 ? errno : 0;
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        SetLastError(winErrorFromErrno(errno));
        if (devnull >= 0) {
            ::close(devnull);
        }
        return FALSE;
    }
    char** childEnv = l.ownEnvironment ? envp.data() : environ;
    const pid_t parent = ::getpid();
    // The child's side, from fork to exec: only async-signal-safe calls.
    const auto childSide = [&]() {
        if (l.tied) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);  // the parent is gone already
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP}) {
            ::sigaction(s, &dfl, nullptr);
        }
        // Never hand a raised policy or priority down.
        sched_param normal{};
        normal.sched_priority = 0;
        ::sched_setscheduler(0, SCHED_OTHER, &normal);
        ::setpriority(PRIO_PROCESS, 0, l.nice);
        // A child whose streams cannot be set up never runs: with one of ours in their place it
        // would write into this process's own output.
        const auto fail = [&](int e) {
            (void)!::write(errorPipe[1], &e, sizeof e);
            ::_exit(127);
        };
        // The streams move first, while this process's raised limit still holds: the copies go
        // past 2 (so that moving one onto 0-2 never overwrites another's source), and with hundreds
        // of workers' pipes open they lie far past the limit the child begins with.
        int sources[3];
        for (int i = 0; i < 3; ++i) {
            const int src = l.nullStd[i] ? devnull : l.stdFds[i];
            if (l.nullStd[i] && devnull < 0) fail(devnullErrno);
            sources[i] = src >= 0 ? ::fcntl(src, F_DUPFD_CLOEXEC, 3) : -1;
            if (src >= 0 && sources[i] < 0) fail(errno);
        }
        for (int i = 0; i < 3; ++i) {
            if (sources[i] >= 0 && ::dup2(sources[i], i) < 0) fail(errno);
        }
        // Nothing else of ours reaches the child.
        ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
        if (l.descriptors != RLIM_INFINITY) {
            rlimit files{};
            if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && l.descriptors <= files.rlim_max) {
                files.rlim_cur = l.descriptors;
                ::setrlimit(RLIMIT_NOFILE, &files);
            }
        }
        if (!l.workingDir.empty() && ::chdir(l.workingDir.c_str()) != 0) fail(errno);
        ::execve(l.program.c_str(), argv.data(), childEnv);
        fail(errno);
    };
    pid_t pid = -1;
    int forkErrno = 0;
    const auto forkChild = [&] {
        // A tied child starts without copying this process's memory: it runs only the
        // async-signal-safe steps up to exec, and this thread waits until it has.
        pid = l.tied ? ::vfork() : ::fork();
        if (pid == 0) childSide();
        forkErrno = errno;
    };
    if (l.tied) {
        // Forked on the spawner thread, so the child is tied to a thread that lives as long as we do.
        TiedSpawner::instance().run(forkChild);
    } else {
        forkChild();
    }
    ::close(errorPipe[1]);
    if (devnull >= 0) {
        ::close(devnull);
    }
    if (pid < 0) {
        SetLastError(winErrorFromErrno(forkErrno));
        ::close(errorPipe[0]);
        return FALSE;
    }
    int childErrno = 0;
    ssize_t n;
    do {
        n = ::read(errorPipe[0], &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    ::close(errorPipe[0]);
    if (n == static_cast<ssize_t>(sizeof childErrno)) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        SetLastError(childErrno == ENOENT && !l.workingDir.empty() ? ERROR_DIRECTORY_NAME
                                                                   : winErrorFromErrno(childErrno));
        return FALSE;
    }
    auto process = std::make_shared<ProcessObject>(pid, true);
    info->hProcess = insertHandle(process);
    info->hThread = insertHandle(process);
    info->dwProcessId = static_cast<DWORD>(pid);
    info->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}

int stdFdOf(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        return -1;
    }
    auto f = lookupHandleAs<FileDescriptorObject>(h);
    return f ? f->fd() : -1;
}

template <class Startup>
BOOL createProcess(const std::string* applicationName, const std::string* commandLine, DWORD flags,
                   std::vector<std::string> environment, bool haveEnvironment,
                   const std::string* currentDirectory, const Startup* startup, LPPROCESS_INFORMATION info) {
    reapOrphans();
    if (info == nullptr || (applicationName == nullptr && (commandLine == nullptr || commandLine->empty()))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Launch l;
    l.args = commandLine != nullptr ? splitCommandLine(*commandLine) : std::vector<std::string>{};
    std::string program =
        applicationName != nullptr ? *applicationName : (l.args.empty() ? std::string() : l.args[0]);
    if (program.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (l.args.empty()) {
        l.args.push_back(program);
    }
    if (recordProcessCreation(program, l.args, info, sizeof *info)) {
        return TRUE;
    }
    if (currentDirectory != nullptr && !currentDirectory->empty()) {
        l.workingDir = mapWindowsPath(*currentDirectory);
        std::error_code ec;
        if (!fs::is_directory(l.workingDir, ec)) {
            SetLastError(ERROR_DIRECTORY_NAME);
            return FALSE;
        }
    }
    DWORD error = ERROR_SUCCESS;
    l.program = resolveProgram(program, l.workingDir, error);
    if (l.program.empty()) {
        SetLastError(error);
        return FALSE;
    }
    l.ownEnvironment = haveEnvironment;
    l.env = std::move(environment);
    if (!haveEnvironment) {
        if (auto vendors = openClVendorsFor(l.program)) {
            l.env = callerEnvironment();
            l.env.push_back(std::string(kOpenClVendorsVariable) + "=" + *vendors);
            l.ownEnvironment = true;
        }
    }
    const bool noConsole = (flags & (CREATE_NO_WINDOW | DETACHED_PROCESS)) != 0;
    if (startup != nullptr && (startup->dwFlags & STARTF_USESTDHANDLES) != 0) {
        HANDLE handles[3] = {startup->hStdInput, startup->hStdOutput, startup->hStdError};
        for (int i = 0; i < 3; ++i) {
            l.stdFds[i] = stdFdOf(handles[i]);
            l.nullStd[i] = l.stdFds[i] < 0;
        }
    } else if (noConsole) {
        l.nullStd[0] = l.nullStd[1] = l.nullStd[2] = true;
    }
    l.nice = niceOfClass(flags & kPriorityClasses);
    l.descriptors = startingFileLimit.load();
    l.tied = (flags & CREATE_TIED_TO_CALLER) != 0;
    return launch(l, info);
}

std::vector<std::string> narrowEnvironment(LPVOID block, bool wide) {
    std::vector<std::string> out;
    if (wide) {
        for (auto* p = static_cast<const wchar_t*>(block); *p != L'\0'; p += std::wcslen(p) + 1) {
            out.push_back(wideToUtf8(p));
        }
    } else {
        for (auto* p = static_cast<const char*>(block); *p != '\0'; p += std::strlen(p) + 1) {
            out.emplace_back(p);
        }
    }
    return out;
}

std::shared_ptr<ProcessObject> processOf(HANDLE h) {
    auto p = lookupHandleAs<ProcessObject>(h);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return p;
}

// The process whose priority a call sets or reads: 0 for the current one, else a process handle's
// id; false (with the error set by the lookup) for any other handle.
bool priorityTarget(HANDLE process, pid_t* pid) {
    if (process == GetCurrentProcess()) {
        *pid = 0;
    } else if (auto p = processOf(process)) {
        *pid = p->pid();
    } else {
        return false;
    }
    return true;
}

}  // namespace

bool RaiseOpenFileLimit() {
    static std::mutex once;  // guards the raise
    std::lock_guard lock(once);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
        return false;
    }
    if (files.rlim_cur == files.rlim_max) {
        return true;
    }
    const rlim_t first = files.rlim_cur;
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
        return false;
    }
    // A second raise keeps the limit of the first start.
    if (startingFileLimit.load() == RLIM_INFINITY) {
        startingFileLimit = first;
    }
    return true;
}

void reapLater(int pid) {
    OrphanReaper::instance().add(static_cast<pid_t>(pid));
}

void reapFinishedChildren() {
    reapOrphans();
}

std::vector<std::string> splitCommandLine(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (true) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        if (i >= n) {
            break;
        }
        std::string arg;
        bool quoted = false;
        while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            if (line[i] == '\\') {
                std::size_t slashes = 0;
                while (i < n && line[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && line[i] == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(slashes, '\\');
                }
            } else if (line[i] == '"') {
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    arg += '"';  // "" inside quotes is a literal quote
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += line[i++];
            }
        }
        out.push_back(std::move(arg));
    }
    return out;
}

std::string quoteArgument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) {
        return std::string(arg);
    }
    std::string out = "\"";
    std::size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
        } else if (c == '"') {
            out.append(2 * slashes + 1, '\\');
            slashes = 0;
        } else {
            out.append(slashes, '\\');
            slashes = 0;
        }
        if (c != '\\') {
            out += c;
        }
    }
    out.append(2 * slashes, '\\');
    out += '"';
    return out;
}

BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL, DWORD flags, LPVOID environment, LPCSTR currentDirectory,
                    LPSTARTUPINFOA startupInfo, LPPROCESS_INFORMATION info) {
    std::string app = applicationName != nullptr ? applicationName : "";
    std::string cmd = commandLine != nullptr ? commandLine : "";
    std::string dir = currentDirectory != nullptr ? currentDirectory : "";
    auto env = environment != nullptr
                   ? narrowEnvironment(environment, (flags & CREATE_UNICODE_ENVIRONMENT) != 0)
                   : std::vector<std::string>{};
    return createProcess(applicationName != nullptr ? &app : nullptr, commandLine != nullptr ? &cmd : nullptr,
                         flags, std::move(env), environment != nullptr,
                         currentDirectory != nullptr ? &dir : nullptr, startupInfo, info);
}

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL, DWORD flags, LPVOID environment, LPCWSTR currentDirectory,
                    LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION info) {
    std::string app = applicationName != nullptr ? wideToUtf8(applicationName) : "";
    std::string cmd = commandLine != nullptr ? wideToUtf8(commandLine) : "";
    std::string dir = currentDirectory != nullptr ? wideToUtf8(currentDirectory) : "";
    auto env = environment != nullptr
                   ? narrowEnvironment(environment, (flags & CREATE_UNICODE_ENVIRONMENT) != 0)
                   : std::vector<std::string>{};
    return createProcess(applicationName != nullptr ? &app : nullptr, commandLine != nullptr ? &cmd : nullptr,
                         flags, std::move(env), environment != nullptr,
                         currentDirectory != nullptr ? &dir : nullptr, startupInfo, info);
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
    if (process == GetCurrentProcess()) {
        ::_exit(static_cast<int>(exitCode));
    }
    auto p = processOf(process);
    return p ? p->terminate(exitCode) : FALSE;
}

BOOL TerminateProcesses(DWORD count, const HANDLE* processes, UINT exitCode, DWORD milliseconds) {
    if (count != 0 && processes == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::shared_ptr<ProcessObject>> killed;
    BOOL all = TRUE;
    DWORD error = ERROR_SUCCESS;
    // Every kill first: the processes then end side by side, not one after the other.
    for (DWORD i = 0; i < count; ++i) {
        auto p = processOf(processes[i]);
        if (p && p->kill(exitCode)) {
            killed.push_back(std::move(p));
        } else {
            all = FALSE;
            error = GetLastError();
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (const auto& p : killed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (p->wait(static_cast<DWORD>(std::max<long long>(left.count(), 0))) != WAIT_OBJECT_0) {
            all = FALSE;
            error = WAIT_TIMEOUT;
        }
    }
    if (!all) {
        SetLastError(error);
    }
    return all;
}

BOOL RequestProcessEnd(HANDLE process) {
    auto p = processOf(process);
    return p ? p->requestEnd() : FALSE;
}

BOOL ProcessEndUnderWay(HANDLE process) {
    auto p = processOf(process);
    return p && p->ending() ? TRUE : FALSE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    reapOrphans();
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (process == GetCurrentProcess()) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    auto p = processOf(process);
    if (!p) {
        return FALSE;
    }
    *exitCode = p->exitCode();
    return TRUE;
}

DWORD GetProcessId(HANDLE process) {
    if (process == GetCurrentProcess()) {
        return GetCurrentProcessId();
    }
    auto p = processOf(process);
    return p ? static_cast<DWORD>(p->pid()) : 0;
}

HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
    if (processId == 0 || processId > static_cast<DWORD>(INT32_MAX) ||
        ::kill(static_cast<pid_t>(processId), 0) != 0) {
        SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return insertHandle(std::make_shared<ProcessObject>(static_cast<pid_t>(processId), false));
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(::getpid());
}
DWORD GetCurrentThreadId() {
    return static_cast<DWORD>(::syscall(SYS_gettid));
}

void ExitProcess(UINT exitCode) {
    std::exit(static_cast<int>(exitCode));
}

BOOL SetPriorityClass(HANDLE process, DWORD priorityClass) {
    pid_t pid;
    if (!priorityTarget(process, &pid)) {
        return FALSE;
    }
    if (priorityClass == 0 || (priorityClass & ~kPriorityClasses) != 0 || std::popcount(priorityClass) != 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The best nice value the OS grants, from the one asked for towards normal; never a realtime policy.
    const int wanted = niceOfClass(priorityClass);
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    for (int n = wanted;; n += (wanted < current ? 1 : -1)) {
        if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), n) == 0) {
            return TRUE;
        }
        if (errno == ESRCH) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (n == current) {
            return TRUE;
        }
    }
}

DWORD GetPriorityClass(HANDLE process) {
    pid_t pid;
    if (!priorityTarget(process, &pid)) {
        return 0;
    }
    errno = 0;
    int n = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    if (n == -1 && errno != 0) {
        SetLastError(winErrorFromErrno(errno));
        return 0;
    }
    if (n <= -20) {
        return REALTIME_PRIORITY_CLASS;
    }
    if (n <= -10) {
        return HIGH_PRIORITY_CLASS;
    }
    if (n < 0) {
        return ABOVE_NORMAL_PRIORITY_CLASS;
    }
    if (n < 10) {
        return NORMAL_PRIORITY_CLASS;
    }
    return n < 19 ? BELOW_NORMAL_PRIORITY_CLASS : IDLE_PRIORITY_CLASS;
}

DWORD GetModuleFileNameA(HANDLE module, LPSTR fileName, DWORD size) {
    if (module != nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::error_code ec;
    std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) {
        SetLastError(winErrorFromErrno(ec.value()));
        return 0;
    }
    if (fileName == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (exe.size() >= size) {
        std::memcpy(fileName, exe.data(), size - 1);
        fileName[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(fileName, exe.c_str(), exe.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(exe.size());
}

}  // namespace vorn::win
