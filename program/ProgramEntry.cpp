#include "program/ProgramEntry.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string_view>

#include "app/AppHelpers.h"
#include "app/PlatformContext.h"
#include "app/ServiceManager.h"
#include "app/UserFolders.h"
#include "cli/CliOrchestrator.h"
#include "comm/CommunicationLib.h"
#include "platform/win/Console.h"
#include "platform/win/Handles.h"
#include "platform/win/Processes.h"
#include "program/ComWebSock.h"
#include "program/Program.h"
#include "workloads/CPUWorkload.h"

namespace vorn {

std::atomic<int> stopSignal{0};

namespace {

// The self-pipe between the signal handler and the stop watch: a byte says "look at the flag".
// Both ends are non-blocking, so a full pipe costs the handler nothing.
int stopPipe[2] = {-1, -1};

void wakeStopWatch() {
    const char byte = 1;
    if (stopPipe[1] >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(stopPipe[1], &byte, 1);
    }
}

}  // namespace

void onSignal(int) {
    // The interrupted code finds errno as it left it, whatever the calls below set.
    const int saved = errno;
    // SIGTERM (kill, a service manager, a time limit) and SIGHUP (a closed terminal) end the run
    // as Ctrl-C does: every loop ends when the flag holds SIGINT.
    stopSignal = SIGINT;
    // A receive or send blocked on a stalled peer would not see the flag: its socket is shut.
    ComWebSock::interruptClient();
    wakeStopWatch();
    errno = saved;
}

void installStopSignalHandler() {
    static const bool piped = ::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) == 0;
    (void)piped;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A run started to outlive its terminal (nohup) keeps SIGHUP ignored.
    struct sigaction hangUp {};
    if (sigaction(SIGHUP, nullptr, &hangUp) != 0 || hangUp.sa_handler != SIG_IGN)
        sigaction(SIGHUP, &action, nullptr);
}

StopSignalWatch::StopSignalWatch(std::function<void()> onStop) {
    if (::pipe2(end_, O_CLOEXEC | O_NONBLOCK) != 0) end_[0] = end_[1] = -1;
    thread_ = std::thread([this, onStop = std::move(onStop)] { run(onStop); });
}

StopSignalWatch::~StopSignalWatch() {
    done_ = true;
    const char byte = 1;
    if (end_[1] >= 0) [[maybe_unused]]
        const ssize_t n = ::write(end_[1], &byte, 1);
    thread_.join();
    for (const int fd : end_) {
        if (fd >= 0) ::close(fd);
    }
}

void StopSignalWatch::run(const std::function<void()>& onStop) {
    // The watch sleeps until the handler's byte or its own end comes; without one of the pipes the
    // flag and the end are looked at once a second.
    constexpr int kWaitMs = 1000;
    const bool woken = stopPipe[0] >= 0 && end_[0] >= 0;
    while (!done_) {
        if (stopSignal == SIGINT) {
            onStop();
            return;
        }
        pollfd wake[2] = {{stopPipe[0], POLLIN, 0}, {end_[0], POLLIN, 0}};
        if (::poll(wake, 2, woken ? -1 : kWaitMs) <= 0) continue;
        // The handler's byte stays for every other watch to see. One left from a stop signal of
        // before, whose flag was cleared since, is taken.
        if (stopSignal == SIGINT || (wake[0].revents & POLLIN) == 0) continue;
        char bytes[64];
        while (::read(stopPipe[0], bytes, sizeof bytes) > 0) {
        }
    }
}

void lowerArgument(std::string& argument) {
    for (const char* keep : {"-s=", "-m=", "-w=", "-a="}) {
        if (argument.find(keep) != std::string::npos) return;
    }
    std::transform(argument.begin(), argument.end(), argument.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
}

namespace {

namespace fs = std::filesystem;

// Depth first, the entries of each folder in ascending byte order; true once a file was printed.
bool printFirstMatch(const fs::path& folder, const std::string& name, std::ostream& out) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename().string() < b.path().filename().string();
    });
    for (const auto& entry : entries) {
        std::error_code typeError;
        if (entry.is_symlink(typeError)) continue;
        if (entry.is_directory(typeError)) {
            if (printFirstMatch(entry.path(), name, out)) return true;
            continue;
        }
        if (!entry.is_regular_file(typeError) || entry.path().filename() != name) continue;
        std::ifstream in(entry.path());
        if (!in) continue;
        std::string line;
        while (std::getline(in, line)) out << line << '\n';
        out.flush();
        return true;
    }
    return false;
}

CommServiceParams serviceParams(std::uint32_t port) {
    CommServiceParams params{};
    params.options = 0;
    std::strncpy(params.serviceName, "Vorn_Service", sizeof params.serviceName - 1);
    params.InterfaceType = COMM_INTERFACE_WEBSOCKET;
    params.reserved = 0;
    params.maskFrames = 0;
    params.maxConnections = 5;
    params.retryCount = 10;
    params.recvTimeoutSec = 0;
    params.eIpAddrType = COMM_IP_V4;
    std::strncpy(params.ipAddress, "127.0.0.1", sizeof params.ipAddress - 1);
    params.port = port;
    return params;
}

// The run's log, alert, workspace and script files go below the user's documents folder, which
// may hold none of their folders yet. A folder that cannot be made (a link or a file in its place,
// no right to make it) ends the start with its reason: a run never writes through a link, and no
// command fails later for a folder that was never made.
void prepareUserFolders() {
    createUserFolders(getUserFolders());
}

}  // namespace

void reportStartFailure(const std::string& line, bool serviceMode) {
    std::cerr << line << std::endl;
    // The launcher reads a service's standard output until it is ready: the reason goes there too,
    // unless both are the one file (a terminal) that already shows it.
    struct stat output {};
    struct stat error {};
    const bool same = ::fstat(STDOUT_FILENO, &output) == 0 && ::fstat(STDERR_FILENO, &error) == 0 &&
                      output.st_dev == error.st_dev && output.st_ino == error.st_ino;
    if (serviceMode && !same) std::cout << line << std::endl;
}

void printUsageFile(const std::string& usageFileName, std::ostream& out) {
    printFirstMatch(".", usageFileName, out);
}

int main_outproc(std::uint32_t port) {
    try {
        const CommServiceParams params = serviceParams(port);
        ServiceManager& dispatcher = ServiceManager::getInstance();
        dispatcher.setMode(ServiceManager::kServerMode);
        ComWebSock transport(params, stopSignal);
        // After Ctrl-C the client is told with a close frame; one that reads nothing cannot hold
        // the end of the service beyond the bound, nor can a workload start still launching.
        StopSignalWatch watch([&transport] {
            Program::stopWorkloadLaunches();
            transport.cutAfterCloseBound();
        });
        transport.messageReceiver();
        return 0;
    } catch (const std::exception& e) {
        reportStartFailure(std::string("Initialization failed. Details - ") + e.what(), true);
        return 1;
    }
}

int main_inproc(const CliCommandParser& parser) {
    ServiceManager& dispatcher = ServiceManager::getInstance();
    dispatcher.setMode(ServiceManager::kObserverMode);
    CliIo io{[&dispatcher](CommMsg message) { dispatcher.processCommand(std::move(message)); },
             &std::cout,
             &std::cerr,
             [] { return PlatformContext::getInstance().getSettings(); },
             &stopSignal,
             [] {
                 const auto cpu = CPUWorkload::existingInstance();
                 return cpu ? cpu->endedWorkers() : std::string();
             }};
    int status = 0;
    {
        CliOrchestrator orchestrator(parser, io);
        dispatcher.registerObserver(&orchestrator);
        {
            // Ctrl-C ends the loop's current wait instead of letting it run out, and a workload
            // start still launching its workers.
            StopSignalWatch watch([&orchestrator] {
                Program::stopWorkloadLaunches();
                orchestrator.interrupt();
            });
            status = runCli(orchestrator, std::cerr);
        }
        dispatcher.unregisterObserver(&orchestrator);
    }
    return status;
}

int runProgram(int argc, char** argv) {
    bool serviceMode = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        lowerArgument(argument);
        serviceMode = serviceMode || argument == "-ui";
    }
    try {
        // SIGINT, SIGTERM and SIGHUP interrupt a blocking wait instead of restarting it, so the
        // loops see them.
        installStopSignalHandler();
        signal(SIGPIPE, SIG_IGN);  // writes to a gone reader (the launcher's pipe, a socket) fail instead
        // Once told to end, no write of its own holds the end up: a reader that stalls (a terminal
        // held, a service manager's socket nobody reads) gets what it takes at once, and a write
        // already waiting on it ends.
        StopSignalWatch releaseStreams([] { win::ReleaseStandardStreams(); });
        // Each worker costs descriptors (the pipes its output passes through): a start on every
        // processor of a large machine needs more than the usual soft limit of 1024.
        win::RaiseOpenFileLimit();

        // Every bare file name of the program resolves against the executable's folder.
        setCurrentDirectory(getExecutablePath());

        // Every object of the run; its end is the run's teardown, whatever road the run takes.
        Program program;
        PlatformContext& context = program.context();
        std::string usageFile = kClientUsageFile;

        bool serverRun = false;
        if (context.isClientSku() == 0) {
            usageFile = kServerUsageFile;
            serverRun = true;
            if (argc < 2) {
                printUsageFile(usageFile, std::cout);
                return 1;
            }
        }

        std::vector<std::string> arguments;
        for (int i = 1; i < argc; ++i) {
            std::string argument = argv[i];
            // A script's file name after a whole "-s" keeps its case, like the "-s=" form.
            if (arguments.empty() || arguments.back() != "-s") lowerArgument(argument);
            arguments.push_back(std::move(argument));
        }
        CliCommandParser parser(std::move(arguments), serverRun);

        // The platform layer maps this to its best priority short of a realtime policy.
        win::SetPriorityClass(win::GetCurrentProcess(), win::REALTIME_PRIORITY_CLASS);

        if (parser.hasUiOption()) {
            prepareUserFolders();
            // A dispatcher that could not be built (the engine's database in use, say) ends the
            // run with a failure.
            return main_outproc(kServicePort);
        }
        if (parser.showVersion(std::cout)) {
            parser.clearArgs();
            return 0;
        }
        if (parser.validateArgs(std::cout) && !parser.hasHelpOption()) {
            prepareUserFolders();
            return main_inproc(parser);
        }
        // A refused argument has had its message; a help request is no failure.
        printUsageFile(usageFile, std::cout);
        parser.clearArgs();
        return parser.refused() ? 1 : 0;
    } catch (const std::exception& e) {
        // A run that cannot start says why (a machine profile, an unsupported processor, another
        // Vorn holding the database), as service mode does.
        reportStartFailure(std::string("Exiting application! Error occured. Details - ") + e.what(),
                           serviceMode);
        return 1;
    }
}

}  // namespace vorn
