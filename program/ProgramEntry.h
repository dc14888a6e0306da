#pragma once
// The program entry of Vorn and the pieces it is made of.

#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <thread>
#include <vector>

namespace vorn {

// Set to SIGINT by the stop signals' handler; every long-running loop ends when it holds SIGINT.
// Atomic, as threads other than the one the handler interrupts read it; lock-free, so the handler
// may write it.
extern std::atomic<int> stopSignal;
static_assert(std::atomic<int>::is_always_lock_free);
// The handler of SIGINT, SIGTERM and SIGHUP: each of them stops the run as Ctrl-C does.
void onSignal(int signalNumber);

// Installs onSignal for SIGINT, SIGTERM and SIGHUP (unless SIGHUP is ignored, as under nohup), so
// that a blocking wait is interrupted instead of restarted, and the pipe through which the handler
// wakes a StopSignalWatch. Once per process is enough.
void installStopSignalHandler();

// Runs `onStop` once, on a thread of its own, as soon as stopSignal holds SIGINT (also when it did
// before the watch began); ends, without running it, when the watch is destroyed first. Several
// watches at once each run their own.
class StopSignalWatch {
  public:
    explicit StopSignalWatch(std::function<void()> onStop);
    ~StopSignalWatch();
    StopSignalWatch(const StopSignalWatch&) = delete;
    StopSignalWatch& operator=(const StopSignalWatch&) = delete;

  private:
    void run(const std::function<void()>& onStop);

    std::atomic<bool> done_{false};
    int end_[2] = {-1, -1};  // the pipe that tells the watch its end
    std::thread thread_;
};

inline constexpr const char* kClientUsageFile = "vorn_client_cli_usage.txt";
inline constexpr const char* kServerUsageFile = "vorn_server_cli_usage.txt";
inline constexpr std::uint32_t kServicePort = 64900;

// Lower-cases the argument unless it carries a file name ("-s=", "-m=", "-w=", "-a=").
void lowerArgument(std::string& argument);

// Prints the first readable regular file of that name found walking the working folder (entries
// of each folder in ascending byte order), line by line. Nothing when there is none.
void printUsageFile(const std::string& usageFileName, std::ostream& out);

// A start that failed: the line on standard error; in service mode also on standard output when
// that is another file (the launcher's pipe), so that the launcher can tell why.
void reportStartFailure(const std::string& line, bool serviceMode);

// Service mode on the port: 0 when the receive loop ended, 1 when it failed (the error goes to
// standard error after "Initialization failed. Details - ", and to the launcher's pipe).
int main_outproc(std::uint32_t port);

class CliCommandParser;

// Command-line mode over the process's dispatcher: 0 when the run ended normally, 1 when its
// request list could not be built.
int main_inproc(const CliCommandParser& parser);

// The whole program: returns the process exit code.
int runProgram(int argc, char** argv);

}  // namespace vorn
