/*
 * Runs services on Linux behind the Windows service control calls. Each service is one JSON record
 * in the "services" folder of the state directory, shared by every process that uses this code. A
 * call checks its handle, takes the folder's lock by creating a Store, reads the record, usually
 * brings it up to date with the real process through refresh, acts, and saves it. No daemon or
 * timer runs, so a process that died or a pending stop that ran out is noticed by the next call
 * that refreshes the record. Handles carry only a name, never state.
 */
#include "platform/win/ServiceManager.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/machine/PlatformState.h"
#include "platform/win/Paths.h"
#include "platform/win/Processes.h"

extern char** environ;

namespace vorn::win {

// What an SC_HANDLE points to. It holds the name and no copy of the record, so each call through
// it sees what other processes have changed since it was opened.
struct ServiceHandle {
    bool manager = false;
    std::string name;  // the service's name as created (empty for the manager)
    DWORD access = 0;
};

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Passes the number of the ready pipe's write end from spawnDetached to serviceReady in the
// started process.
constexpr const char* kReadyFdVariable = "QUORL_SERVICE_READY_FD";
// How long StartServiceA waits for a driver to report before it ends the process and answers
// ERROR_SERVICE_REQUEST_TIMEOUT.
constexpr int kReadyTimeoutMs = 10000;

std::mutex handlesLock;  // guards handles
std::set<SC_HANDLE> handles;

// Root stands for the administrator here: creating, starting, stopping, changing and deleting need
// it, while opening and querying a service do not.
bool isRoot() {
    return ::geteuid() == 0;
}

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Looks the pointer up in the set before reading through it, so a closed or made-up handle is
// refused without being dereferenced. The order of the conditions matters for that.
bool validHandle(SC_HANDLE h, bool manager) {
    std::lock_guard lock(handlesLock);
    return h != nullptr && handles.count(h) != 0 && h->manager == manager;
}

// The heap object belongs to the set from here on, until CloseServiceHandle takes it out and
// deletes it.
SC_HANDLE newHandle(ServiceHandle h) {
    auto* p = new ServiceHandle(std::move(h));
    std::lock_guard lock(handlesLock);
    handles.insert(p);
    return p;
}

// Makes file names independent of case: "MyDrv" and "MYDRV" both lead to mydrv.json. The unsigned
// char is needed because tolower is undefined for negative values.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The name becomes part of a file name, so separators, "." and ".." are refused: they would lead
// out of the services folder. The cast to unsigned char lets bytes from 0x80 up pass, as in UTF-8
// names; only control characters below 0x20 fail.
bool validName(const char* name) {
    if (name == nullptr) {
        return false;
    }
    std::string_view n(name);
    return !n.empty() && n.size() <= 256 && n.find_first_of("/\\") == std::string_view::npos && n != "." &&
           n != ".." &&
           std::all_of(n.begin(), n.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20; });
}

// Wall-clock time, because the value is saved in a record and compared later by other processes.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The services folder, and an exclusive lock over every record in it.
class Store {
  public:
    // Blocks until no other Store holds the lock. The lock belongs to the open file, not to the
    // process, so a second Store made by a thread that still has one waits for itself forever.
    Store() {
        reapFinishedChildren();
        try {
            dir_ = vorn::platform::stateDirectory() / "services";
        } catch (const std::exception&) {
            // Leaves fd_ at -1, so ok() is false and the callers report an error instead of
            // working without a folder.
            return;
        }
        std::error_code ec;
        // EEXIST is no failure: another process may have made the folder between the check and
        // mkdir.
        if (!fs::is_directory(dir_, ec) && ::mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) {
            return;
        }
        fd_ = ::open((dir_ / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // With mode 0644 a user who is not the owner cannot open the file for writing. flock also
        // works on a read-only descriptor, so such a user still waits in line for queries.
        if (fd_ < 0) {
            fd_ = ::open((dir_ / ".lock").c_str(), O_RDONLY | O_CLOEXEC);
        }
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    // Closing the descriptor releases the lock, so a Store's scope is exactly the time the records
    // are held.
    ~Store() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same descriptor twice and drop the lock while the other object still
    // relies on it.
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    bool ok() const { return fd_ >= 0; }
    fs::path file(const std::string& name) const { return dir_ / (lower(name) + ".json"); }
    fs::path log(const std::string& name) const { return dir_ / (lower(name) + ".log"); }

    // A missing file, broken JSON and a record without a name all answer nullopt, which callers
    // treat as a service that does not exist.
    std::optional<json> read(const std::string& name) const {
        std::ifstream in(file(name));
        if (!in) {
            return std::nullopt;
        }
        try {
            json j = json::parse(in);
            if (j.is_object() && j.contains("name")) {
                return j;
            }
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }

    // Writes a temporary file and renames it over the record, so a crash or a failed write leaves
    // the old record whole. The record must have a "name".
    bool write(const json& record) const {
        const std::string name = record["name"].get<std::string>();
        fs::path tmp = dir_ / (lower(name) + ".json.tmp");
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << record.dump(2) << '\n';
            // Flushing here brings out a late error, such as a full disk, before the rename could
            // replace a good record.
            if (!out.flush()) {
                return false;
            }
        }
        std::error_code ec;
        fs::rename(tmp, file(name), ec);
        return !ec;
    }

    // Removes only the record; the service's log file stays.
    void remove(const std::string& name) const {
        std::error_code ec;
        fs::remove(file(name), ec);
    }

  private:
    fs::path dir_;
    int fd_ = -1;
};

// Start time of a process in clock ticks since boot, and whether it is still running.
std::optional<std::uint64_t> startTimeOf(pid_t pid, bool* running = nullptr) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) {
        return std::nullopt;
    }
    // The second field is the program's name in parentheses and may itself contain spaces or ")",
    // so the last ")" is the only sure place to count from.
    auto close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    fields >> state;
    std::string skip;
    // The state just read is field 3. Skipping 18 fields passes 4 to 21, and the next one, field
    // 22, is the start time.
    for (int i = 0; i < 18; ++i) {
        fields >> skip;
    }
    std::uint64_t start = 0;
    fields >> start;
    // A zombie ("Z") still has its /proc entry until it is reaped, yet it has ended, so it must
    // not count as running.
    if (running != nullptr) {
        *running = state != "Z" && state != "X";
    }
    return start;
}

// True while the record's process is the one we started and has not ended.
bool processAlive(const json& record) {
    if (!record.contains("pid") || !record["pid"].is_number_integer()) {
        return false;
    }
    bool running = false;
    auto start = startTimeOf(record["pid"].get<pid_t>(), &running);
    // The kernel reuses process ids, so the start time must match too. If pid 4120 was saved with
    // start time 88001 and the process now under 4120 started at 95312, that is a stranger and the
    // service counts as ended.
    return start && running && record.value("start_time", std::uint64_t{0}) == *start;
}

// Milliseconds a process gets between SIGTERM and SIGKILL. The variable counts only if the whole
// text is a number from 0 to 600000: "250" gives 250, while "250ms" and an empty text give 5000.
int graceMs() {
    const char* env = std::getenv("QUORL_SERVICE_STOP_GRACE_MS");
    if (env != nullptr) {
        char* end = nullptr;
        long v = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && v >= 0 && v <= 600000) {
            return static_cast<int>(v);
        }
    }
    return 5000;
}

// Ends the record's process: asked first, killed after the grace period; returns once it exited.
void endProcess(const json& record) {
    if (!processAlive(record)) {
        reapFinishedChildren();
        return;
    }
    const pid_t pid = record["pid"].get<pid_t>();
    // A pidfd stays bound to this one process, so a signal sent through it cannot hit another
    // process that later gets the same id.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        return;
    }
    // The process may have been replaced between the check and the open: check again.
    if (processAlive(record)) {
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
        // A pidfd becomes readable when its process exits, which lets us wait even for a service
        // that another process started and that waitpid could not reach.
        pollfd p{pidfd, POLLIN, 0};
        if (::poll(&p, 1, graceMs()) != 1) {
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            p.revents = 0;
            // SIGKILL takes effect a little later, so its exit is awaited too, for up to 30
            // seconds per wait; a signal to us only restarts the wait.
            while (::poll(&p, 1, 30000) < 0 && errno == EINTR) {
            }
        }
    }
    ::close(pidfd);
    reapFinishedChildren();
}

// A driver's device (its socket in the state folder) that no process serves any more, as after its
// host was killed, goes with the stopped service. A socket that a live process listens on stays.
// The service's process is gone when this is called, but a killed process's other threads may
// still be ending, its listener open for a moment longer: that is waited for, a second at most.
void removeStaleDevice(const json& record) {
    const bool driver = (record.value("type", SERVICE_KERNEL_DRIVER) &
                         (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER)) != 0;
    if (!driver || !record.contains("name") || !record["name"].is_string()) {
        return;
    }
    const std::filesystem::path socketPath =
        platform::stateDirectory() / "devices" / (record["name"].get<std::string>() + ".sock");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, so a path exactly as long as the array is
    // already too long. The copy below takes size + 1 bytes for that reason.
    if (socketPath.native().size() >= sizeof addr.sun_path) {
        return;
    }
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.native().size() + 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return;
        }
        // Limits connect to 100 ms when the listener's queue is full; otherwise it could block
        // past the deadline while the store's lock is held.
        const timeval bound{0, 100000};  // a listener that takes no more connections
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        // ECONNREFUSED means that the socket file is there but nobody listens. Success or a
        // timeout points to a live listener, and a missing file gives another error. errno is read
        // before close can change it.
        const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
                             errno == ECONNREFUSED;
        ::close(fd);
        if (refused) {
            ::unlink(socketPath.c_str());
            return;
        }
        // Either there is nothing left to remove, or something still listens after the full second
        // and keeps its socket.
        if (!std::filesystem::exists(socketPath) || std::chrono::steady_clock::now() >= deadline) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Changes the record in memory only; the caller saves it. Without pid and start_time, processAlive
// answers false, so an old id is never signalled later. The "deleted" mark is kept, because
// callers check it afterwards.
void markStopped(json& record, DWORD exitCode = 0) {
    record["state"] = "stopped";
    record.erase("pid");
    record.erase("start_time");
    record.erase("stop_pending_until");
    record["exit_code"] = exitCode;
}

// Brings the record up to date with its process; saves and answers it.
json refresh(const Store& store, json record) {
    // "start_pending" is left alone below: StartServiceA decides how that state ends.
    const std::string state = record.value("state", "stopped");
    bool changed = false;
    // Finishes a stop that ControlService only announced. With pending_ms 3000 the process lives
    // on for those three seconds, and the first refresh after them ends it and records exit code
    // 0.
    if (state == "stop_pending" && nowMs() >= record.value("stop_pending_until", std::int64_t{0})) {
        endProcess(record);
        markStopped(record);
        changed = true;
    } else if ((state == "running" || state == "stop_pending") && !processAlive(record)) {
        // The process died on its own (killed, crashed): the device it served died with it.
        removeStaleDevice(record);
        markStopped(record, ERROR_PROCESS_ABORTED);
        changed = true;
    }
    if (changed) {
        // A service deleted while it ran loses its record now that it has stopped. The caller
        // still gets the record this once, with its "deleted" mark.
        if (record.value("deleted", false)) {
            store.remove(record["name"].get<std::string>());
        } else {
            store.write(record);
        }
    }
    return record;
}

// A missing or unknown state counts as stopped.
DWORD stateOf(const json& record) {
    const std::string s = record.value("state", "stopped");
    return s == "running"         ? SERVICE_RUNNING
           : s == "stop_pending"  ? SERVICE_STOP_PENDING
           : s == "start_pending" ? SERVICE_START_PENDING
                                  : SERVICE_STOPPED;
}

// The fields depend on the state: stop is accepted only while running, the wait hint is given only
// while a stop is pending, and the process id is 0 once stopped.
SERVICE_STATUS_PROCESS statusOf(const json& record) {
    SERVICE_STATUS_PROCESS s{};
    s.dwServiceType = record.value("type", SERVICE_KERNEL_DRIVER);
    s.dwCurrentState = stateOf(record);
    s.dwControlsAccepted = s.dwCurrentState == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    s.dwWin32ExitCode = record.value("exit_code", DWORD{0});
    s.dwWaitHint = s.dwCurrentState == SERVICE_STOP_PENDING ? record.value("wait_hint_ms", DWORD{0}) : 0;
    s.dwProcessId = s.dwCurrentState == SERVICE_STOPPED ? 0 : record.value("pid", DWORD{0});
    return s;
}

// Looks up the service of a handle; sets the error and answers nullopt when it is gone.
std::optional<json> recordOf(const Store& store, SC_HANDLE h) {
    // The handle is checked first because the name is read through it further down.
    if (!validHandle(h, false)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return std::nullopt;
    }
    if (!store.ok()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return std::nullopt;
    }
    auto r = store.read(h->name);
    if (!r) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return std::nullopt;
    }
    return refresh(store, *r);
}

// args[0] is the program's own path, as execve expects, so args is never empty.
struct Program {
    std::string path;
    std::vector<std::string> args;
};

// The binary a service runs, or the error StartService reports.
std::optional<Program> programOf(const std::string& binaryPath, DWORD& error) {
    auto absolute = [](std::string p) {
        return p.empty() || p[0] == '/' ? p : (installationFolder() / p).string();
    };
    std::error_code ec;
    // The whole text is tried as one path first, so an unquoted path with spaces works: if
    // "/opt/my app/host" is a file, it runs without arguments.
    std::string whole = absolute(executablePath(binaryPath));
    if (fs::is_regular_file(whole, ec)) {
        return Program{whole, {whole}};
    }
    // Otherwise the first word is the program and the rest its arguments, as in "/opt/host -k
    // net".
    auto args = splitCommandLine(binaryPath);
    if (!args.empty()) {
        std::string first = absolute(executablePath(args[0]));
        if (fs::is_regular_file(first, ec)) {
            args[0] = first;
            return Program{first, args};
        }
        whole = first;
    }
    // If the folder exists, only the file is missing; if not, the path itself is wrong.
    error = fs::is_directory(fs::path(whole).parent_path(), ec) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    return std::nullopt;
}

// readyFd is the read end of the ready pipe; whoever receives the struct must close it.
struct Spawned {
    pid_t pid = -1;
    int readyFd = -1;
};

// Starts the program detached from us (its parent is gone at once), stdio to the service log.
std::optional<Spawned> spawnDetached(const Program& program, const fs::path& logFile, DWORD& error) {
    // Two pipes with different jobs: errPipe tells the parent whether execve worked, and ready
    // later carries the service's own report to StartServiceA.
    int ready[2], errPipe[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        error = winErrorFromErrno(errno);
        return std::nullopt;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        error = winErrorFromErrno(errno);
        return std::nullopt;
    }
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
        // Drops a variable inherited from a starter that is itself a service, so the child finds
        // only the number of its own pipe.
        if (std::strncmp(*e, kReadyFdVariable, std::strlen(kReadyFdVariable)) != 0) {
            envText.emplace_back(*e);
        }
    }
    envText.push_back(std::string(kReadyFdVariable) + "=" + std::to_string(ready[1]));
    // These arrays point into envText and args, which must not change any more. All of it is built
    // before fork, because the child of a process with several threads should not allocate memory
    // before execve.
    std::vector<char*> envp, argv;
    for (auto& e : envText) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = program.args;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const std::string dir = fs::path(program.path).parent_path().string();
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Opened for appending, so the output of earlier runs is kept. If it fails, the child simply
    // keeps the output it inherited.
    int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

    // The service runs in a session of its own, so it outlives its starter and no terminal signal
    // reaches it; as our child it is reaped by this layer once it ends.
    pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        // The signal mask survives execve, as do ignored signals. Without this reset, a starter
        // that blocks or ignores SIGTERM would pass that on and the service could only be killed.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP}) {
            ::sigaction(s, &dfl, nullptr);
        }
        // Scheduling policy and nice value are inherited too, so a starter with raised priority
        // would otherwise hand it to the service.
        sched_param normal{};
        ::sched_setscheduler(0, SCHED_OTHER, &normal);
        ::setpriority(PRIO_PROCESS, 0, 0);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
        }
        // dup2 clears close-on-exec on the copies, so 0 to 2 survive execve. Everything from 3 up
        // is marked close-on-exec after this, and only then is the mark taken off ready[1]; in the
        // other order the service would lose its ready pipe.
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
        ::fcntl(ready[1], F_SETFD, 0);  // the one descriptor the service keeps
        if (::chdir(dir.c_str()) != 0) {
            (void)!::chdir("/");
        }
        ::execve(program.path.c_str(), argv.data(), envp.data());
        // Saved at once, since write may change errno. The parent turns this number into the error
        // StartService reports.
        int e = errno;
        (void)!::write(errPipe[1], &e, sizeof e);
        ::_exit(127);
    }
    // The parent must give up its write ends. While it held them, the read from errPipe below
    // would never see the end of the pipe, nor would StartServiceA notice a host that ended
    // without a word.
    for (int fd : {ready[1], errPipe[1], devnull, log}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Spawned s;
    s.pid = child;
    int childErrno = 0;
    // Blocks until the child has run execve or failed. Success closes the child's end and gives 0
    // bytes; failure delivers a whole int. After success the child's inherited copy of the store's
    // lock is closed as well, so the lock ends with our Store.
    ssize_t n = s.pid > 0 ? ::read(errPipe[0], &childErrno, sizeof childErrno) : -1;
    ::close(errPipe[0]);
    if (s.pid > 0) {
        reapLater(s.pid);
    }
    if (s.pid <= 0 || n == static_cast<ssize_t>(sizeof childErrno)) {
        ::close(ready[0]);
        reapFinishedChildren();
        error = s.pid <= 0 ? ERROR_NOT_ENOUGH_MEMORY : winErrorFromErrno(childErrno);
        return std::nullopt;
    }
    s.readyFd = ready[0];
    return s;
}

}  // namespace

// Anyone may connect for queries; only asking for the right to create services, or for bit
// 0x00010000, needs root. The machine and database names are ignored.
SC_HANDLE OpenSCManagerA(LPCSTR, LPCSTR, DWORD desiredAccess) {
    if ((desiredAccess & (SC_MANAGER_CREATE_SERVICE | 0x00010000u)) != 0 && !isRoot()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return newHandle(ServiceHandle{true, {}, desiredAccess});
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR serviceName, LPCSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCSTR binaryPathName,
                         LPCSTR loadOrderGroup, LPDWORD tagId, LPCSTR dependencies, LPCSTR serviceStartName,
                         LPCSTR) {
    if (!validHandle(manager, true)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!isRoot()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (!validName(serviceName)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // Start types run from 0 to SERVICE_DISABLED, and at least one of the known service type bits
    // must be set.
    if (binaryPathName == nullptr || *binaryPathName == '\0' || startType > SERVICE_DISABLED ||
        (serviceType & (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER | SERVICE_WIN32_OWN_PROCESS |
                        SERVICE_WIN32_SHARE_PROCESS)) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Store store;
    if (!store.ok()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The lookup ignores case. If a service marked for deletion has ended since, refresh removes
    // its record but this call still answers ERROR_SERVICE_MARKED_FOR_DELETE; the next one can
    // create the service.
    if (auto existing = store.read(serviceName)) {
        auto current = refresh(store, *existing);
        SetLastError(current.value("deleted", false) ? ERROR_SERVICE_MARKED_FOR_DELETE
                                                     : ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    // Optional texts that are null are saved as empty ones, except that the display name falls
    // back to the service name.
    json record = {
        {"name", serviceName},
        {"display_name", displayName != nullptr ? displayName : serviceName},
        {"type", serviceType},
        {"start_type", startType},
        {"error_control", errorControl},
        {"binary_path", binaryPathName},
        {"load_order_group", loadOrderGroup != nullptr ? loadOrderGroup : ""},
        {"tag_id", tagId != nullptr ? *tagId : 0},
        {"dependencies", dependencies != nullptr ? dependencies : ""},
        {"start_name", serviceStartName != nullptr ? serviceStartName : ""},
        {"state", "stopped"},
    };
    if (!store.write(record)) {
        SetLastError(ERROR_CANTWRITE);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return newHandle(ServiceHandle{false, serviceName, desiredAccess});
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD desiredAccess) {
    if (!validHandle(manager, true)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!validName(serviceName)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    Store store;
    auto record = store.ok() ? store.read(serviceName) : std::nullopt;
    if (!record) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    // Takes the name from the record, so the handle has the spelling the service was created with,
    // however the caller wrote it.
    return newHandle(ServiceHandle{false, (*record)["name"].get<std::string>(), desiredAccess});
}

// Works in three steps: start the process and save it under the lock, wait for a driver without
// the lock, then lock again and record the outcome. The start arguments are ignored.
BOOL StartServiceA(SC_HANDLE service, DWORD, LPCSTR*) {
    if (!validHandle(service, false)) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (!isRoot()) {
        return fail(ERROR_ACCESS_DENIED);
    }
    Spawned spawned;
    json record;
    fs::path logFile;
    {
        // This Store must be gone before the wait below. Otherwise every other service call on the
        // machine's records would block for up to ten seconds, and the serving host could not
        // query itself.
        Store store;
        auto r = recordOf(store, service);
        if (!r) {
            return FALSE;
        }
        record = *r;
        if (record.value("deleted", false)) {
            return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
        }
        // A pending start or stop also counts as already running, so there is never a second
        // process for one record.
        if (stateOf(record) != SERVICE_STOPPED) {
            return fail(ERROR_SERVICE_ALREADY_RUNNING);
        }
        if (record.value("start_type", SERVICE_DEMAND_START) == SERVICE_DISABLED) {
            return fail(ERROR_SERVICE_DISABLED);
        }
        DWORD error = ERROR_SUCCESS;
        auto program = programOf(record.value("binary_path", ""), error);
        if (!program) {
            return fail(error);
        }
        logFile = store.log(service->name);
        auto s = spawnDetached(*program, logFile, error);
        if (!s) {
            return fail(error);
        }
        spawned = *s;
        // Saved before the lock is released, so another caller can already find, check and stop
        // the process while a driver is still starting.
        record["pid"] = spawned.pid;
        record["start_time"] = startTimeOf(spawned.pid).value_or(0);
        record["exit_code"] = 0;
        const bool driver = (record.value("type", SERVICE_KERNEL_DRIVER) &
                             (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER)) != 0;
        // Only drivers report readiness; any other service counts as running as soon as execve has
        // worked.
        record["state"] = driver ? "start_pending" : "running";
        store.write(record);
        if (!driver) {
            ::close(spawned.readyFd);
            return TRUE;
        }
    }
    // A driver is started once its host says it is ready (or has closed the descriptor).
    pollfd p{spawned.readyFd, POLLIN, 0};
    int ready;
    do {
        // Returns 1 for the byte and also when the last write end closes; 0 means the time ran
        // out.
        ready = ::poll(&p, 1, kReadyTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    char byte = 0;
    // Reading tells the two cases apart: 1 byte is the report, 0 bytes mean the pipe was closed.
    const bool saidReady = ready == 1 && ::read(spawned.readyFd, &byte, 1) == 1;
    ::close(spawned.readyFd);
    if (ready == 1 && !saidReady) {
        // The descriptor closed without the ready byte: the host ended, or let it go on purpose.
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, spawned.pid, 0));
        if (pidfd >= 0) {
            // A host that is just ending closes its descriptors before it has fully exited. Up to
            // 200 ms are allowed for that, so the processAlive check below does not take it for
            // running. A host that only closed the pipe survives the check and counts as started.
            pollfd ended{pidfd, POLLIN, 0};
            ::poll(&ended, 1, 200);
            ::close(pidfd);
        }
    }
    Store store;
    // Read afresh, because others could change the record while it was unlocked. If someone
    // stopped the service meanwhile, its pid is gone and the start fails with
    // ERROR_PROCESS_ABORTED.
    auto current = store.read(service->name);
    if (!current) {
        return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    }
    if (ready != 1 || !processAlive(*current)) {
        endProcess(*current);
        markStopped(*current, ready == 1 ? ERROR_PROCESS_ABORTED : ERROR_SERVICE_REQUEST_TIMEOUT);
        store.write(*current);
        return fail(ready == 1 ? ERROR_PROCESS_ABORTED : ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    (*current)["state"] = "running";
    store.write(*current);
    return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
    if (!validHandle(service, false)) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (status == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_INTERROGATE) {
        return fail(ERROR_INVALID_SERVICE_CONTROL);
    }
    if (control == SERVICE_CONTROL_STOP && !isRoot()) {
        return fail(ERROR_ACCESS_DENIED);
    }
    Store store;
    auto record = recordOf(store, service);
    if (!record) {
        return FALSE;
    }
    // SERVICE_STATUS has the same fields as the start of SERVICE_STATUS_PROCESS, so copying its
    // size drops just the process id and the flags after it.
    auto fill = [&](const json& r) {
        auto s = statusOf(r);
        std::memcpy(status, &s, sizeof *status);
    };
    const DWORD state = stateOf(*record);
    // The status is filled in even though the call fails, so the caller can see the exit code.
    if (state == SERVICE_STOPPED) {
        if (control == SERVICE_CONTROL_STOP) {
            removeStaleDevice(*record);  // its host may have died without removing it
        }
        fill(*record);
        return fail(ERROR_SERVICE_NOT_ACTIVE);
    }
    // A second stop while one is pending changes nothing and does not extend the time.
    if (control == SERVICE_CONTROL_INTERROGATE || state == SERVICE_STOP_PENDING) {
        fill(*record);
        return TRUE;
    }
    // Set by setServiceStopBehaviourForTesting; without it the object is empty and the stop is
    // carried out at once.
    const json behaviour = record->value("stop_behaviour", json::object());
    if (behaviour.value("ignore", false)) {
        fill(*record);
        return TRUE;
    }
    // Only announces the stop: no signal is sent, and refresh ends the process once the time is
    // over.
    if (DWORD pending = behaviour.value("pending_ms", DWORD{0}); pending > 0) {
        (*record)["state"] = "stop_pending";
        (*record)["stop_pending_until"] = nowMs() + pending;
        (*record)["wait_hint_ms"] = behaviour.value("wait_hint_ms", DWORD{0});
        store.write(*record);
        fill(*record);
        return TRUE;
    }
    // The order matters: while the host still listens, its socket does not count as stale and
    // would stay. The lock is held throughout, so nobody sees a half-stopped service.
    endProcess(*record);
    removeStaleDevice(*record);
    markStopped(*record);
    fill(*record);
    if (record->value("deleted", false)) {
        store.remove(service->name);
    } else {
        store.write(*record);
    }
    return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, LPBYTE buffer, DWORD size,
                          LPDWORD needed) {
    if (!validHandle(service, false)) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (level != SC_STATUS_PROCESS_INFO || needed == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // A caller may pass a null buffer to learn the size it needs.
    if (buffer == nullptr || size < sizeof(SERVICE_STATUS_PROCESS)) {
        *needed = sizeof(SERVICE_STATUS_PROCESS);
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    Store store;
    auto record = recordOf(store, service);
    if (!record) {
        return FALSE;
    }
    auto s = statusOf(*record);
    std::memcpy(buffer, &s, sizeof s);
    *needed = sizeof s;
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
    if (status == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    SERVICE_STATUS_PROCESS full{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&full), sizeof full,
                              &needed)) {
        return FALSE;
    }
    std::memcpy(status, &full, sizeof *status);
    return TRUE;
}

// Fills one block: the structure first, then the five texts, with the structure's pointers leading
// into the same buffer. They are valid only as long as the caller keeps that buffer.
BOOL QueryServiceConfigA(SC_HANDLE service, LPQUERY_SERVICE_CONFIGA config, DWORD size, LPDWORD needed) {
    if (!validHandle(service, false)) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (needed == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    Store store;
    auto record = recordOf(store, service);
    if (!record) {
        return FALSE;
    }
    const std::string texts[] = {record->value("binary_path", ""), record->value("load_order_group", ""),
                                 record->value("dependencies", ""), record->value("start_name", ""),
                                 record->value("display_name", "")};
    // Each text counts with its terminator. With a path of 4 characters, a display name of 1 and
    // the rest empty, the texts take 5 + 1 + 1 + 1 + 2 bytes, plus 1, so 11 beyond the structure.
    DWORD total = sizeof(QUERY_SERVICE_CONFIGA);
    for (const auto& t : texts) {
        total += static_cast<DWORD>(t.size() + 1);
    }
    total += 1;  // dependencies end with a second terminator
    if (config == nullptr || size < total) {
        *needed = total;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    char* out = reinterpret_cast<char*>(config) + sizeof(QUERY_SERVICE_CONFIGA);
    LPSTR places[5];
    for (int i = 0; i < 5; ++i) {
        places[i] = out;
        std::memcpy(out, texts[i].c_str(), texts[i].size() + 1);
        out += texts[i].size() + 1;
        // Index 2 is the dependencies text; this extra zero is the one byte added to total above,
        // and the two must stay in step.
        if (i == 2) {
            *out++ = '\0';
        }
    }
    config->dwServiceType = record->value("type", SERVICE_KERNEL_DRIVER);
    config->dwStartType = record->value("start_type", SERVICE_DEMAND_START);
    config->dwErrorControl = record->value("error_control", SERVICE_ERROR_NORMAL);
    config->lpBinaryPathName = places[0];
    config->lpLoadOrderGroup = places[1];
    config->dwTagId = record->value("tag_id", DWORD{0});
    config->lpDependencies = places[2];
    config->lpServiceStartName = places[3];
    config->lpDisplayName = places[4];
    *needed = total;
    return TRUE;
}

BOOL ChangeServiceConfigA(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCSTR binaryPathName, LPCSTR loadOrderGroup, LPDWORD tagId, LPCSTR dependencies,
                          LPCSTR serviceStartName, LPCSTR, LPCSTR displayName) {
    if (!validHandle(service, false)) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (!isRoot()) {
        return fail(ERROR_ACCESS_DENIED);
    }
    // SERVICE_NO_CHANGE is the largest DWORD, so it has to be let through before the range check.
    if (startType != SERVICE_NO_CHANGE && startType > SERVICE_DISABLED) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    Store store;
    auto record = recordOf(store, service);
    if (!record) {
        return FALSE;
    }
    if (record->value("deleted", false)) {
        return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    }
    auto set = [&](const char* key, DWORD v) {
        if (v != SERVICE_NO_CHANGE) {
            (*record)[key] = v;
        }
    };
    // Null keeps the old text, while an empty text replaces it. A new binary path does not touch a
    // running process; StartServiceA reads it at the next start.
    auto setText = [&](const char* key, LPCSTR v) {
        if (v != nullptr) {
            (*record)[key] = v;
        }
    };
    set("type", serviceType);
    set("start_type", startType);
    set("error_control", errorControl);
    setText("binary_path", binaryPathName);
    setText("load_order_group", loadOrderGroup);
    setText("dependencies", dependencies);
    setText("start_name", serviceStartName);
    setText("display_name", displayName);
    if (tagId != nullptr) {
        (*record)["tag_id"] = *tagId;
    }
    return store.write(*record) ? TRUE : fail(ERROR_CANTWRITE);
}

BOOL DeleteService(SC_HANDLE service) {
    if (!validHandle(service, false)) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (!isRoot()) {
        return fail(ERROR_ACCESS_DENIED);
    }
    Store store;
    auto record = recordOf(store, service);
    if (!record) {
        return FALSE;
    }
    if (record->value("deleted", false)) {
        return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    }
    // A stopped service goes at once. One that is still active is only marked: it cannot be
    // started or changed any more, and its record is removed when it has stopped, by
    // ControlService or refresh.
    if (stateOf(*record) == SERVICE_STOPPED) {
        removeStaleDevice(*record);
        store.remove(service->name);
        return TRUE;
    }
    (*record)["deleted"] = true;
    return store.write(*record) ? TRUE : fail(ERROR_CANTWRITE);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    {
        std::lock_guard lock(handlesLock);
        // Erasing under the lock decides who owns the object: of two threads closing the same
        // handle, only one gets past this and deletes it. The service itself is not affected.
        if (handle == nullptr || handles.erase(handle) == 0) {
            return fail(ERROR_INVALID_HANDLE);
        }
    }
    delete handle;
    return TRUE;
}

// Called in the service's own process to tell the waiting StartServiceA that it is ready. Without
// the variable, as when started by hand, it does nothing; it also works only once, because the
// variable is removed.
void serviceReady() {
    const char* env = std::getenv(kReadyFdVariable);
    if (env == nullptr) {
        return;
    }
    char* end = nullptr;
    long fd = std::strtol(env, &end, 10);
    ::unsetenv(kReadyFdVariable);
    // Numbers below 3 are refused, so standard input and output are never written to or closed
    // here.
    if (end == env || *end != '\0' || fd < 3 || fd > 65535) {
        return;
    }
    // The starter of a service of its own process does not wait for the byte and has closed its
    // end: the write fails with EPIPE, and the SIGPIPE it raises must not end the service.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const char byte = 1;
    // The SIGPIPE is still pending because it is blocked. It has to be taken off with a zero wait
    // before the old mask returns, or it would be delivered then.
    if (::write(static_cast<int>(fd), &byte, 1) < 0 && errno == EPIPE) {
        const timespec none{};
        ::sigtimedwait(&pipeSignal, nullptr, &none);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(static_cast<int>(fd));
}

// Saves the behaviour in the record, so it also holds for a stop requested by another process, and
// for later starts, until it is set again or the service is deleted.
BOOL setServiceStopBehaviourForTesting(const std::string& serviceName,
                                       const ServiceStopBehaviour& behaviour) {
    if (!isRoot()) {
        return fail(ERROR_ACCESS_DENIED);
    }
    Store store;
    auto record = store.ok() ? store.read(serviceName) : std::nullopt;
    if (!record) {
        return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    }
    (*record)["stop_behaviour"] = {{"ignore", behaviour.ignoreStop},
                                   {"pending_ms", behaviour.pendingMs},
                                   {"wait_hint_ms", behaviour.waitHintMs}};
    return store.write(*record) ? TRUE : fail(ERROR_CANTWRITE);
}

}  // namespace vorn::win
