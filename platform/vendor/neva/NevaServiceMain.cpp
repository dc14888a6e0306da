// neva_service: the NEVA stand-in as a program, serving the simulated machine's values.
//
//   neva_service [--port N]            serves on 127.0.0.1:N (8888) until SIGTERM or SIGINT
//   neva_service --install [--port N] [--for PID]
//                                      installs and starts it as the service "NEVA" through the
//                                      service manager, for process PID if given; returns once it
//                                      serves. A service installed for a process that still runs
//                                      stays as it is.
//   neva_service --remove              stops and deletes that service (nothing to do: success)
//   neva_service --remove-after PID    waits, detached from the terminal, until process PID has
//                                      ended, then removes the service unless it was installed
//                                      for another process
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/machine/MachineProfile.h"
#include "platform/machine/PlatformState.h"
#include "platform/vendor/neva/MachineNevaValues.h"
#include "platform/vendor/neva/NevaService.h"
#include "platform/win/Processes.h"
#include "platform/win/ServiceManager.h"

namespace {

using namespace vorn::win;

constexpr const char* kServiceName = "NEVA";

int usage() {
    std::fprintf(
        stderr,
        "usage: neva_service [--port N] | --install [--port N] [--for PID] | --remove | --remove-after "
        "PID\n");
    return 2;
}

int fail(const char* what) {
    std::fprintf(stderr, "neva_service: %s (error %u)\n", what, static_cast<unsigned>(GetLastError()));
    return 1;
}

bool serving(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// The process a service was installed for: its id and start time (so a reused id is not it).
struct Owner {
    pid_t pid = 0;
    unsigned long long started = 0;
    bool operator==(const Owner&) const = default;
};

// The start time of a running process (field 22 of its stat), or none once it has ended (a
// process that has ended but is not yet reaped has ended too).
std::optional<unsigned long long> startTimeOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const auto end = line.rfind(')');
    if (end == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(end + 1));
    std::string field;
    if (!(fields >> field) || field == "Z" || field == "X") return std::nullopt;
    for (int i = 4; i < 22 && fields >> field; ++i) {
    }
    unsigned long long started = 0;
    if (!(fields >> started)) return std::nullopt;
    return started;
}

std::optional<Owner> ownerNow(pid_t pid) {
    const auto started = startTimeOf(pid);
    return started ? std::optional<Owner>(Owner{pid, *started}) : std::nullopt;
}

std::filesystem::path servicesFolder() {
    return vorn::platform::stateDirectory() / "services";
}
std::filesystem::path ownerFile() {
    return servicesFolder() / "neva.owner";
}

std::optional<Owner> recordedOwner() {
    std::ifstream in(ownerFile());
    Owner o;
    if (!(in >> o.pid >> o.started) || o.pid <= 0) return std::nullopt;
    return o;
}

void recordOwner(const std::optional<Owner>& owner) {
    std::error_code ec;
    if (!owner) {
        std::filesystem::remove(ownerFile(), ec);
        return;
    }
    const auto temporary = ownerFile().string() + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << owner->pid << ' ' << owner->started << '\n';
    }
    std::filesystem::rename(temporary, ownerFile(), ec);
}

// Installs, removals and the owner record of every neva_service of this state folder, one at a
// time: held until the process ends or the lock goes out of scope.
class OwnerLock {
  public:
    OwnerLock() {
        std::error_code ec;
        std::filesystem::create_directories(servicesFolder(), ec);
        fd_ = ::open((servicesFolder() / "neva.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~OwnerLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    OwnerLock(const OwnerLock&) = delete;
    OwnerLock& operator=(const OwnerLock&) = delete;

  private:
    int fd_ = -1;
};

// The running process the installed service belongs to, if any.
std::optional<Owner> liveOwner() {
    const auto owner = recordedOwner();
    if (owner && ownerNow(owner->pid) == owner) return owner;
    return std::nullopt;
}

bool serviceExists(SC_HANDLE manager) {
    SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_QUERY_STATUS);
    if (service == nullptr) return false;
    CloseServiceHandle(service);
    return true;
}

// Stops and deletes the service; true when it is gone (or was never there).
bool removeService(SC_HANDLE manager) {
    SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
    if (service == nullptr) {
        return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
    }
    SERVICE_STATUS status{};
    const bool stopped = ControlService(service, SERVICE_CONTROL_STOP, &status) != FALSE ||
                         GetLastError() == ERROR_SERVICE_NOT_ACTIVE;
    const bool deleted = DeleteService(service) != FALSE;
    CloseServiceHandle(service);
    return stopped && deleted;
}

int install(std::uint16_t port, pid_t forPid) {
    // A profile the service cannot run on is told here, not as a service that did not start.
    (void)vorn::platform::MachineProfile::current();
    std::optional<Owner> owner;
    if (forPid != 0 && !(owner = ownerNow(forPid))) {
        std::fprintf(stderr, "neva_service: process %d does not run\n", static_cast<int>(forPid));
        return 1;
    }
    const OwnerLock lock;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        return fail("cannot open the service manager");
    }
    // The service of an instance that still runs stays as it is: replacing it would cut that
    // instance's readings, and this run's end would take the service away from it.
    if (const auto running = liveOwner(); running && serviceExists(manager)) {
        CloseServiceHandle(manager);
        std::fprintf(stderr, "neva_service: the NEVA service stays with the running process %d\n",
                     static_cast<int>(running->pid));
        return 0;
    }
    // A service left by a run that was killed goes first.
    if (!removeService(manager)) {
        CloseServiceHandle(manager);
        return fail("cannot remove the earlier NEVA service");
    }
    const std::string binary =
        quoteArgument((vorn::platform::executableDirectory() / "neva_service").string()) + " --port " +
        std::to_string(port);
    SC_HANDLE service =
        CreateServiceA(manager, kServiceName, "NEVA platform thermal service", SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binary.c_str(),
                       nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service == nullptr) {
        CloseServiceHandle(manager);
        return fail("cannot create the NEVA service");
    }
    if (StartServiceA(service, 0, nullptr) == FALSE) {
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        return fail("cannot start the NEVA service");
    }
    // Clients connect right after this returns: wait (bounded) until the port answers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    SERVICE_STATUS status{};
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
        if (QueryServiceStatus(service, &status) == FALSE || status.dwCurrentState != SERVICE_RUNNING) {
            break;
        }
        ready = serving(port);
        if (!ready) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ready =
        ready && QueryServiceStatus(service, &status) != FALSE && status.dwCurrentState == SERVICE_RUNNING;
    if (!ready) {
        std::fprintf(stderr,
                     "neva_service: the NEVA service does not serve on 127.0.0.1:%u (state %u, exit code %u; "
                     "its log is in %s)\n",
                     static_cast<unsigned>(port), static_cast<unsigned>(status.dwCurrentState),
                     static_cast<unsigned>(status.dwWin32ExitCode),
                     (vorn::platform::stateDirectory() / "services").c_str());
        removeService(manager);
    }
    recordOwner(ready ? owner : std::nullopt);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return ready ? 0 : 1;
}

// Removes the service, unless `ended` (a process that has ended) is given and the service was
// installed for another process, or for one that runs under the same id now.
int uninstall(pid_t ended = 0) {
    const OwnerLock lock;
    if (const auto owner = recordedOwner(); ended != 0 && owner && (owner->pid != ended || liveOwner())) {
        return 0;  // installed for another run: not this run's to remove
    }
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        return fail("cannot open the service manager");
    }
    const bool removed = removeService(manager);
    CloseServiceHandle(manager);
    if (removed) recordOwner(std::nullopt);
    return removed ? 0 : fail("cannot remove the NEVA service");
}

int uninstallAfter(pid_t pid) {
    // Neither the terminal's Ctrl-C nor its hang-up ends the watch.
    ::setsid();
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        ::close(fd);
    }
    return uninstall(pid);
}

int serve(std::uint16_t port) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    vorn::neva::NevaServiceOptions options;
    options.port = port;
    vorn::neva::NevaService service(options, vorn::neva::MachineNevaValues::ofCurrentMachine());
    serviceReady();
    std::printf("neva_service: serving on 127.0.0.1:%u\n", static_cast<unsigned>(service.port()));
    std::fflush(stdout);
    int signal = 0;
    while (::sigwait(&set, &signal) != 0) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    enum class Mode { Serve, Install, Remove, RemoveAfter } mode = Mode::Serve;
    std::uint16_t port = vorn::neva::kDefaultNevaPort;
    pid_t watched = 0, owner = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--install") {
            mode = Mode::Install;
        } else if (arg == "--remove") {
            mode = Mode::Remove;
        } else if (arg == "--remove-after" && i + 1 < argc) {
            mode = Mode::RemoveAfter;
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || value < 1 || value > 0x3FFFFFFF) {
                return usage();
            }
            watched = static_cast<pid_t>(value);
        } else if (arg == "--for" && i + 1 < argc) {
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || value < 1 || value > 0x3FFFFFFF) {
                return usage();
            }
            owner = static_cast<pid_t>(value);
        } else if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || value < 1 || value > 65535) {
                return usage();
            }
            port = static_cast<std::uint16_t>(value);
        } else {
            return usage();
        }
    }
    try {
        switch (mode) {
            case Mode::Install:
                return install(port, owner);
            case Mode::Remove:
                return uninstall();
            case Mode::RemoveAfter:
                return uninstallAfter(watched);
            case Mode::Serve:
                return serve(port);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "neva_service: %s\n", e.what());
    }
    return 1;
}
