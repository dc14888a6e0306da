// Plexadrv: the driver hosted on the kernel framework, serving its device until it is stopped.
// Started as a service, it tells the service manager it is running once clients can connect.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "driver/DriverEntry.h"
#include "platform/deviceio/DeviceIoProtocol.h"
#include "platform/kernel/DriverHost.h"
#include "platform/win/ServiceManager.h"

namespace {

bool accepting(const std::filesystem::path& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socketPath.c_str(), sizeof(a.sun_path) - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// SIGHUP ends the host as the service stop's SIGTERM does: it is passed on to the process as
// SIGTERM, which the host's signal descriptor takes.
void onHangUp(int) {
    const int saved = errno;
    ::kill(::getpid(), SIGTERM);
    errno = saved;
}

}  // namespace

int main(int argc, char** argv) {
    // The host takes SIGTERM and SIGINT through a signal descriptor: no thread may take them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A host started to outlive its terminal (nohup) keeps SIGHUP ignored.
    struct sigaction hangUp {};
    if (::sigaction(SIGHUP, nullptr, &hangUp) != 0 || hangUp.sa_handler != SIG_IGN) {
        hangUp = {};
        hangUp.sa_handler = onHangUp;
        sigemptyset(&hangUp.sa_mask);
        hangUp.sa_flags = SA_RESTART;
        ::sigaction(SIGHUP, &hangUp, nullptr);
    }

    std::atomic<bool> hostEnded{false};
    std::thread readiness([&hostEnded] {
        const auto path = vorn::platform::deviceio::deviceSocketPath("Plexadrv");
        while (!hostEnded.load()) {
            if (accepting(path)) {
                vorn::win::serviceReady();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const int rc = vorn::kernel::runDriverHost(argc, argv, DriverEntry);
    hostEnded = true;
    readiness.join();
    return rc;
}
