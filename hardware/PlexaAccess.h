#pragma once
// PlexaAccess: the one object through which the object-oriented part of the program reaches
// hardware registers. It sits on the program's hardware seam (`telemetry::IHardwareAccess`) and
// keeps an optional call log in which every register access made through it is one text line.
//
// Readers and controls receive a PlexaAccess by their constructors and never call getInstance
// themselves: production hands them the process's instance (the SDK over the driver); a unit test
// builds one over the register fake of testing/, an integration test over the real driver host.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>

#include "sdk/plexa/Plexa.h"
#include "telemetry/common/TelemetryHardware.h"

namespace vorn {

// A location in PCI configuration space.
struct PciLocation {
    std::uint32_t bus = 0;
    std::uint32_t device = 0;
    std::uint32_t function = 0;
    std::uint32_t offset = 0;
};

// A PCI configuration write: the location and the 4-byte value.
struct PciWrite {
    std::uint32_t bus = 0;
    std::uint32_t device = 0;
    std::uint32_t function = 0;
    std::uint32_t offset = 0;
    std::uint32_t value = 0;
};

class PlexaAccess {
  public:
    // A processor number that runs a request on whichever processor takes it: for package registers.
    static constexpr std::int32_t kAnyCpu = static_cast<std::int32_t>(plexa::CPU_ANY);

    // A facade over `hardware`, which the caller keeps alive. Only the process's instance keeps
    // the call log.
    explicit PlexaAccess(telemetry::IHardwareAccess& hardware) : hardware_(hardware) {}
    ~PlexaAccess();
    PlexaAccess(const PlexaAccess&) = delete;
    PlexaAccess& operator=(const PlexaAccess&) = delete;

    // The process's facade over the production binding, created on first use. While the call log
    // is closed, every call looks for the marker file again and opens the log when it is there.
    static PlexaAccess* getInstance();

    telemetry::IHardwareAccess& hardware() const { return hardware_; }

    // Starts the hardware access library (and with it the driver service); 1 on success. On
    // success it logs the real CPU signature; a CPUID failure then throws "Failed to get CPU ID".
    std::uint32_t initialize();
    // Releases the library once, balancing a successful initialize; 1 on success, 2 when
    // initialize has not succeeded.
    std::uint32_t terminate();

    std::uint32_t realCpuSignature() const { return realCpuSignature_; }

    bool readMsr(std::int32_t cpu, std::uint32_t msr, std::uint64_t* value);
    // The same read of a status, limit or identity register, whose reply the calling thread's
    // poll shares (sdk/plexa/PlexaPoll.h); counters are read with readMsr.
    bool readSharedMsr(std::int32_t cpu, std::uint32_t msr, std::uint64_t* value);
    bool writeMsr(std::int32_t cpu, std::uint32_t msr, std::uint64_t value);
    // Several reads in as few driver requests as the hardware takes (a pass over every
    // processor), each logged and answered as readMsr answers it (readSharedMsr when `shared`):
    // `ok` and the value.
    struct MsrRead {
        std::int32_t cpu = 0;
        std::uint32_t msr = 0;
        std::uint64_t value = 0;
        bool ok = false;
    };
    void readMsrs(std::span<MsrRead> reads, bool shared);
    bool readPci(const PciLocation& location, std::uint32_t* value);
    bool writePci(const PciWrite& write);
    bool readMem(std::uint64_t base, std::int32_t size, void* out, std::uint32_t offset);
    bool readPciMem(std::uint64_t base, std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                    std::uint32_t offset, std::int32_t size, void* out);
    bool readDeviceMem(std::uint64_t base, std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                       std::uint32_t offset, std::int32_t size, void* out);
    bool writeMem(std::uint64_t base, std::int32_t size, const void* source);
    bool writePciMem(std::uint64_t base, std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                     std::uint32_t offset, std::int32_t size, const void* source);
    bool writeDeviceMem(std::uint64_t base, std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                        std::uint32_t offset, std::int32_t size, const void* source);
    bool readPciBar32(DynamicBarDescriptor descriptor, std::uint32_t* value);
    bool readPciBar64(DynamicBarDescriptor descriptor, std::uint64_t* value);

    // Writes one line to the call log when it is open.
    void logCall(const std::string& line);

    // The call log's folder: "C:\Temp" of the platform. The marker and the log are used only when
    // the folder is a real directory (not a link) owned by root or by this process's user and
    // writable by its owner alone, so another user can neither plant the marker nor redirect the
    // log; both files are opened without following links.
    static std::filesystem::path callLogFolder();
    static constexpr const char* kMarkerName = "PlexaDebug";
    static constexpr const char* kLogName = "PlexaCalls.txt";

    // For tests: closes the call log, so the next getInstance looks for the marker again.
    static void closeCallLogForTesting();

  private:
    void openCallLogIfMarked();
    bool readMsrLogged(std::int32_t cpu, std::uint32_t msr, std::uint64_t* value, bool shared);
    void logRealCpuId();

    telemetry::IHardwareAccess& hardware_;
    std::uint32_t realCpuSignature_ = 0;
    bool initialized_ = false;

    std::mutex logMutex_;  // guards logFd_: concurrent lines never interleave
    int logFd_ = -1;
};

}  // namespace vorn
