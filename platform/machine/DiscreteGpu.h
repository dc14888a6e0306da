#pragma once
// The simulated discrete GPUs of a machine profile ("discrete_gpus"): one device state shared by
// the simulated machine (the card registers behind each device's first BAR) and the simulated
// Level Zero driver library (Sysman values and power limits), so a limit set through one shows in
// the other: power, energy counter, clamp and limit-reason bits, temperatures and frequencies.
//
// Each device asks its idle power ("idle_w") and, with the busy share of the work that programs run on
// it (GraphicsLoad.h), up to its demand ("demand_w"); power settles at the lower of that and the
// enabled sustained and burst limits; energy is its integral from the machine's epoch; its temperatures
// follow its power through a first-order lag ("time_constant_s"). The limits, an energy checkpoint and
// the card's heat live in a file of the platform state folder, read and written record by record
// (never mapped, so a file that is cut short or overwritten faults no reader: it is made afresh with
// the profile's limits) by every process that uses the devices, under a lock of that file, shared
// for reading and exclusive for changes, each wait for it bounded.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine/GraphicsLoad.h"
#include "platform/machine/MachineClock.h"
#include "platform/machine/MachineProfile.h"

namespace vorn::platform {

// One device as the profile describes it.
struct DiscreteGpuConfig {
    std::string key;  // "bus:device.function"
    unsigned bus = 0, device = 0, function = 0;
    std::uint16_t deviceId = 0;
    std::uint64_t bar = 0;  // base of the 64-bit first BAR
    double demandW = 60;    // what the model asks fully busy
    double idleW = 6;       // and idle (a tenth of the demand unless given)
    double ambientC = 30, cPerW = 0.35, tjMaxC = 105;
    double gpuMinMhz = 300, gpuMaxMhz = 2400, memoryMhz = 1000;
    double timeConstantS = 8;  // how fast its temperatures follow its power
    int fans = 1;
    std::int32_t pl1Mw = 150000, pl1IntervalMs = 28000, pl2Mw = 180000, pl4AcMw = 300000, pl4DcMw = 250000;
};

struct DiscreteGpuLimits {
    std::int32_t pl1Enabled = 1, pl1Mw = 0, pl1IntervalMs = 0;
    std::int32_t pl2Enabled = 1, pl2Mw = 0;
    std::int32_t pl4AcMw = 0, pl4DcMw = 0;
};

// What the model shows at one moment.
struct DiscreteGpuReading {
    double powerW = 0, energyJ = 0;
    double gpuC = 0, memoryC = 0, socC = 0;
    double gpuMhz = 0;
    std::int32_t fanRpm = 0;
    bool pl1Clipping = false, pl2Clipping = false;
};

class DiscreteGpus {
  public:
    // Card registers within the first BAR.
    static constexpr std::uint64_t kRegisterWindow = 0x200000;
    static constexpr std::uint32_t kPerfLimitReasons = 0x145900, kThermalMargin = 0x1458A8,
                                   kTccRegister = 0x14599C, kPowerUnit = 0x145938, kEnergyCounter = 0x14593C,
                                   kPowerLimit = 0x1459A0, kThermalStatus = 0x1459C0;
    static constexpr std::uint32_t kEnergyUnitBits = 14;

    // The devices of a profile's "discrete_gpus" (throws ProfileError for a malformed entry).
    static std::vector<DiscreteGpuConfig> configs(const nlohmann::json& section, const std::string& where);

    // The devices of `profile` over the state file of `stateFolder` (created with the profile's
    // limits by the first process). Throws std::runtime_error when the file cannot be used.
    // The busy shares come from the graphics load of the folder, on the same clock.
    DiscreteGpus(const MachineProfile& profile, std::shared_ptr<MachineClock> clock,
                 const std::filesystem::path& stateFolder);
    ~DiscreteGpus();
    DiscreteGpus(const DiscreteGpus&) = delete;
    DiscreteGpus& operator=(const DiscreteGpus&) = delete;

    const std::vector<DiscreteGpuConfig>& devices() const { return configs_; }
    // The device at a PCI location, if any.
    std::optional<std::size_t> deviceAt(unsigned bus, unsigned device, unsigned function) const;

    DiscreteGpuLimits limits(std::size_t index) const;
    // Changes the limits from now on (the energy so far is kept).
    void setLimits(std::size_t index, const DiscreteGpuLimits& limits);
    DiscreteGpuReading reading(std::size_t index) const;
    // A card register (4 bytes, 8 at the power limit); nothing for an offset the card lacks.
    std::optional<std::uint64_t> readRegister(std::size_t index, std::uint32_t offset) const;

  private:
    struct Stored;
    class Lock;
    struct Checkpoint {
        double energyJ;
        std::int64_t ns, busyNs;  // when, and the device's busy time then
    };
    DiscreteGpuReading readingAt(std::size_t index, const DiscreteGpuLimits& limits,
                                 const Checkpoint& checkpoint, std::int64_t nowNs) const;
    std::uint32_t engine(std::size_t index) const;
    Stored initial(std::size_t index) const;
    std::size_t fileBytes() const;
    // Under a lock of the file: whether it has its size and header; makes it with the profile's
    // limits (exclusive lock).
    bool sound() const;
    bool makeAfresh();
    std::optional<Stored> readStored(std::size_t index) const;
    bool writeStored(std::size_t index, const Stored& r) const;
    // The device's record, the file made afresh first where it is damaged and may be written.
    Stored stored(std::size_t index) const;
    Stored keep(std::size_t index, const Stored& r) const;
    Stored lastGoodOf(std::size_t index) const;
    // Writes the heat `carried` took from `read` into the device's record, unless another process
    // carried it on (or changed the limits) since.
    void storeHeat(std::size_t index, const Stored& read, const Stored& carried) const;
    // The temperatures and fan of a card whose heat is that of heatW held steady.
    static void setHeat(const DiscreteGpuConfig& c, double heatW, DiscreteGpuReading& out);

    std::vector<DiscreteGpuConfig> configs_;
    std::shared_ptr<MachineClock> clock_;
    int fd_ = -1;
    bool writable_ = false;
    std::unique_ptr<GraphicsLoad> load_;
    mutable std::mutex lastGoodLock_;       // guards lastGood_
    mutable std::vector<Stored> lastGood_;  // per device, its last whole record
};

}  // namespace vorn::platform
