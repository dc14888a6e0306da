#pragma once
// The frame of a driver host: loads a driver (its entry point), presents the requests of every
// client to the driver's sequential queue, and unloads it at stop.
//
// A host executable is a main() that calls runDriverHost with the driver's entry point:
//
//     int main(int argc, char** argv) { return vorn::kernel::runDriverHost(argc, argv, DriverEntry); }
//
// It loads the machine of the profile (QUORL_MACHINE_PROFILE), loads the driver, serves the
// device socket in the platform state folder (QUORL_STATE_DIR) until SIGTERM or SIGINT, and
// unloads the driver. Tests may instead construct a DriverHost and call dispatch() in process
// (the same records and checks, no socket).
//
// One driver per process: the framework functions (Wdf.h, Ke.h, ...) act on the host that is
// alive.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/deviceio/DeviceIoRing.h"
#include "platform/kernel/Wdf.h"
#include "platform/machine/Machine.h"

namespace vorn::kernel {

// A view of simulated RAM the driver made (Map) or removed (Unmap) in the caller's process during
// a request. The transport hands Map views to the client as shared memory (the machine's RAM
// itself), which maps `size` bytes of it from `offset` (whole pages) at `address`; fd is that
// memory (closed with the last copy of the note).
struct CallerMapping {
    enum class Kind : std::uint32_t { Map = 1, Unmap = 2 };
    Kind kind = Kind::Map;
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    std::shared_ptr<const int> fd;
    std::uint64_t offset = 0;
};

struct IoRequest {
    ULONG code = 0;
    std::vector<std::uint8_t> input;
    ULONG outputLength = 0;
    ULONG callerCpu = 0;  // the caller's current logical CPU (reduced modulo the CPU count)
    ULONG access = 3;     // granted access of the caller's handle: 1 read, 2 write
    ULONG processId = 0;
    ULONG64 file = 0;  // the handle the request comes through (a connection of the transport)
};

struct IoResult {
    NTSTATUS status = STATUS_SUCCESS;
    ULONG information = 0;                // what the driver reported
    std::vector<std::uint8_t> output;     // the first min(information, outputLength) bytes
    std::vector<CallerMapping> mappings;  // views made or removed in the caller
};

class DriverHost {
  public:
    // Creates the driver object and calls the entry point. Throws std::runtime_error when the
    // entry fails, when it created no device with a symbolic link and a queue, or when another
    // host is alive in this process.
    DriverHost(std::shared_ptr<platform::Machine> machine, PDRIVER_INITIALIZE entry);
    // Stops serving, runs the driver's unload callback and drains the DPCs.
    ~DriverHost();
    DriverHost(const DriverHost&) = delete;
    DriverHost& operator=(const DriverHost&) = delete;

    platform::Machine& machine();
    // The user-mode name of the device ("Plexadrv" for the link "\DosDevices\Plexadrv").
    std::string deviceName() const;

    // One request through the queue, serialised with every other request of the host.
    IoResult dispatch(const IoRequest& request);

    // Serves the device socket (created mode 0600, replacing a stale one) until stop() is called
    // or stopFd becomes readable. One thread, the caller's, accepts the clients, reads and answers
    // their sockets and ends their connections; a connection that asks for a request ring has it
    // served by one thread for every ring (RingDispatcher.h). Every request goes through dispatch().
    // A connection's first request is served once the cleanups of the connections whose client had
    // gone when it was accepted have run. Connections are capped by the descriptors the process
    // may open (two each); one beyond gets a Hello of STATUS_INSUFFICIENT_RESOURCES. Ended
    // connections are let go of before more are taken, so that peers the host has no time for wait
    // in the listener's backlog, not in the host. Throws std::runtime_error when the socket cannot
    // be created.
    void serve(const std::filesystem::path& socketPath, int stopFd = -1);
    // The handle closes: the driver's file cleanup and close callbacks run (serialised with the
    // requests). Nothing happens for a handle that made no request.
    void closeFile(ULONG64 file);
    void stop();

    struct Runtime;
    struct Connection;

  private:
    class Server;  // the serving loop: see DriverHost.cpp
    void serveRingRequest(Connection& connection, platform::deviceio::RingHostEnd::Request& request);
    void closeFileLocked(ULONG64 file);

    std::unique_ptr<Runtime> runtime_;
    std::mutex queueMutex_;  // the sequential queue: one request at a time
    int wakeFd_ = -1;        // eventfd that stop() signals
};

// The host executable's main: see above. Returns the process exit code.
int runDriverHost(int argc, char** argv, PDRIVER_INITIALIZE entry);

}  // namespace vorn::kernel
