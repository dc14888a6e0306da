// neva_service: the NEVA stand-in as a program, serving the simulated machine's values.
//
//   neva_service [--port N]            serves on 127.0.0.1:N (8888) until SIGTERM or SIGINT
//   neva_service --install [--port N]  installs and starts it as the service "NEVA" through the
//                                      service manager; returns once it serves
//   neva_service --remove              stops and deletes that service (nothing to do: success)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "platform/machine/PlatformState.h"
#include "platform/vendor/neva/MachineNevaValues.h"
#include "platform/vendor/neva/NevaService.h"
#include "platform/win/Processes.h"
#include "platform/win/ServiceManager.h"

namespace {

using namespace vorn::win;

constexpr const char* kServiceName = "NEVA";

int usage() {
    std::fprintf(stderr, "usage: neva_service [--port N] | --install [--port N] | --remove\n");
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

int install(std::uint16_t port) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        return fail("cannot open the service manager");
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
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return ready ? 0 : 1;
}

int uninstall() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        return fail("cannot open the service manager");
    }
    const bool removed = removeService(manager);
    CloseServiceHandle(manager);
    return removed ? 0 : fail("cannot remove the NEVA service");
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
    enum class Mode { Serve, Install, Remove } mode = Mode::Serve;
    std::uint16_t port = vorn::neva::kDefaultNevaPort;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--install") {
            mode = Mode::Install;
        } else if (arg == "--remove") {
            mode = Mode::Remove;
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
                return install(port);
            case Mode::Remove:
                return uninstall();
            case Mode::Serve:
                return serve(port);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "neva_service: %s\n", e.what());
    }
    return 1;
}
