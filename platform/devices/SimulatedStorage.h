#pragma once
// The simulated storage stack: disks ("\\.\PhysicalDriveN" and their disk-class interfaces) and
// SCSI ports ("\\.\ScsiN:"), answering the storage I/O controls of StorageIoctl.h. A port with
// "csmi" is the maker's RAID controller: it answers the CSMI RAID requests and the maker's NVMe
// pass-through for its member drives.
//
// The drives come from the machine profile's "drives" section (format in README.md); tests may
// replace them with setSimulatedDrives. installSimulatedStorage() makes CreateFile and
// DeviceIoControl reach them; the SetupAPI stand-in (SetupApi.h) calls it.

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/win/StorageIoctl.h"

namespace vorn::platform::devices {

// A "drives" section that does not describe drives.
class DrivesError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What an NVMe controller answers: Identify (controller, namespace), the health and temperature
// statistics logs and the two features the system reads.
struct SimulatedNvme {
    std::vector<std::uint8_t> identifyController;  // 4096 bytes
    std::vector<std::uint8_t> identifyNamespace;   // 4096 bytes
    std::vector<std::uint8_t> healthLog;           // log 0x02, 512 bytes
    std::vector<std::uint8_t> temperatureLog;      // log 0xC5, 512 bytes
    std::uint32_t powerState = 0;                  // feature 0x02, completion dword 0
    std::uint32_t temperatureThreshold = 0;        // feature 0x04, completion dword 0 (kelvin)
};

struct SimulatedScsiAddress {
    std::uint8_t port = 0;
    std::uint8_t pathId = 0;
    std::uint8_t targetId = 0;
    std::uint8_t lun = 0;
};

struct SimulatedDisk {
    std::uint32_t number = 0;
    bool accessDenied = false;
    std::uint32_t deviceType = 7;  // FILE_DEVICE_DISK
    bool removable = false;
    std::uint32_t busType = 0;
    std::string vendor;
    std::string product;
    std::string revision;
    std::optional<std::string> serial;  // none: the descriptor has no serial number
    SimulatedScsiAddress address;
    bool protocolQueries = true;  // answers the NVMe protocol-specific property
    std::optional<SimulatedNvme> nvme;
    std::string interfacePath;  // its disk-class interface ("\\?\...")
};

struct SimulatedRaidMember {
    std::string model;
    std::string firmware;
    std::string serial;
    SimulatedScsiAddress address;  // SAS address bytes 3..0
    SimulatedNvme nvme;
};

struct SimulatedScsiPort {
    std::uint32_t port = 0;
    bool csmi = false;
    std::vector<std::vector<SimulatedRaidMember>> raidSets;
};

struct SimulatedDrives {
    std::vector<SimulatedDisk> disks;
    std::vector<SimulatedScsiPort> ports;
};

// Builds the drives of a "drives" section (null: no drives). Throws DrivesError.
SimulatedDrives parseSimulatedDrives(const nlohmann::json& section);

// What the stack saw, for tests.
struct StorageActivity {
    std::map<std::uint32_t, unsigned> protocolQueries;  // per disk number
    std::map<std::uint32_t, unsigned> passThroughs;     // per SCSI port
    std::map<std::uint32_t, unsigned> csmiRequests;     // per SCSI port
    std::optional<win::NVME_PASS_THROUGH_REQUEST> lastPassThrough;
};

class SimulatedStorage {
  public:
    static SimulatedStorage& instance();

    // Replaces the drives (a "drives" section) until useProfileDrives(); clears the activity.
    void setDrives(const nlohmann::json& section);
    void useProfileDrives();
    StorageActivity activity() const;
    // After `after` more successful ones, the next `count` pass-through requests on the port fail
    // with that Windows error.
    void failPassThroughs(std::uint32_t port, unsigned count, std::uint32_t win32Error, unsigned after = 0);
    // A misbehaving driver: answers whose offsets point past what they return (offsetBeyond), or
    // whose lengths claim more than they return (lengthBeyond).
    enum class Corruption { none, offsetBeyond, lengthBeyond };
    void corruptAnswers(Corruption corruption);

    // The open paths of CreateFile; nullopt when the path is not the stack's.
    enum class Kind { disk, port };
    struct Target {
        Kind kind;
        std::uint32_t number;
    };
    std::optional<Target> resolve(std::string_view path, std::uint32_t& win32Error);
    std::vector<std::string> interfacePaths();

    bool control(const Target& target, std::uint32_t code, const void* input, std::uint32_t inputLength,
                 void* output, std::uint32_t outputLength, std::uint32_t& returned,
                 std::uint32_t& win32Error);

  private:
    SimulatedStorage() = default;
    void loadLocked();
    bool diskControl(const SimulatedDisk& disk, std::uint32_t code, const std::uint8_t* in,
                     std::uint32_t inLen, std::uint8_t* out, std::uint32_t outLen, std::uint32_t& returned,
                     std::uint32_t& error);
    bool portControl(const SimulatedScsiPort* port, std::uint32_t number, const std::uint8_t* in,
                     std::uint32_t inLen, std::uint8_t* out, std::uint32_t outLen, std::uint32_t& returned,
                     std::uint32_t& error);

    mutable std::mutex mutex_;  // guards everything below
    bool loaded_ = false;
    SimulatedDrives drives_;
    StorageActivity activity_;
    struct InjectedFailure {
        unsigned passing = 0;  // requests that still pass first
        unsigned failing = 0;
        std::uint32_t error = 0;
    };
    std::map<std::uint32_t, InjectedFailure> failures_;  // by port
    Corruption corruption_ = Corruption::none;
};

// Makes CreateFile and DeviceIoControl reach the simulated stack (idempotent).
void installSimulatedStorage();

// Test shorthands over the instance.
inline void setSimulatedDrives(const nlohmann::json& section) {
    SimulatedStorage::instance().setDrives(section);
}
inline StorageActivity simulatedStorageActivity() {
    return SimulatedStorage::instance().activity();
}

}  // namespace vorn::platform::devices
