#pragma once
// MEM: the memory subsystem of one processor package. A generation class (MemGenerations.h) sets
// the geometry (controllers, channels per controller, slots per channel); everything else lives
// here and follows the processor generation: where each DIMM's and each channel's registers are,
// which slots hold a DIMM, the DRAM energy counter, DIMM temperatures and thresholds, and the
// channel transfer counters.
//
// Registers are located only where they are verified: a non-zero configuration base, a present
// memory-controller device (vendor id) and, on BAR layouts, a non-zero base address. A package
// without verified registers keeps its record tree but reads 0 and writes nothing.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vorn {

class CPU;
class MEMControllerInfo;
class PlexaAccess;
class Topology;

// Where one channel-level register lives: a PCI configuration register (configuration-space
// layout) or a physical address (BAR layouts).
struct RegisterLocation {
    std::uint32_t bus = 0;
    std::uint32_t device = 0;
    std::uint32_t function = 0;
    std::uint32_t offset = 0;
    std::uint64_t address = 0;
    bool valid = false;  // located on verified hardware
};

// One row of a built-in register table.
struct RegisterDescriptor {
    std::uint32_t device = 0;
    std::uint32_t function = 0;
    std::uint32_t offset = 0;
    std::uint32_t mmioOffset = 0;
};

struct DimmSlotRecord {
    bool populated = false;
    std::int32_t index = 0;
    std::int32_t temperature = 0;  // degrees Celsius, last reading
    std::int32_t lastTemperature = 0;
    std::int32_t statusBits = 0;
    double nvdimmTemperatureA = 0;
    double nvdimmTemperatureB = 0;
    double nvdimmPower0 = 0;
    double nvdimmPower1 = 0;
    double nvdimmPower2 = 0;
    std::uint64_t presenceAddress = 0;
    std::uint64_t temperatureAddress = 0;
    std::uint64_t thresholdAddress = 0;
    bool isNvdimm = false;
    std::int32_t nvdimmDeviceNumber = -1;
    void* nvdimmHandle = nullptr;  // the open NVDIMM device (a Windows handle), owned by the reader
    std::uint32_t slotId = 0;      // package << 12 | controller << 8 | channel << 4 | slot
};

// Register kinds 3 to 11 of a channel, by position kind - 3.
enum ChannelRegister : std::uint32_t {
    kBoxControl = 0,
    kCounterControl0 = 1,
    kCounter0 = 5,
};

struct MemoryChannelRecord {
    bool populated = false;
    std::int32_t index = 0;
    std::vector<DimmSlotRecord> slots;
    std::array<RegisterLocation, 9> registers{};
    std::int32_t maxTemperature = 0;
    std::int32_t statusBits = 0;
    double maxNvdimmTemperatureA = 0;
    double maxNvdimmTemperatureB = 0;
    double nvdimmPowerSum0 = 0;
    double nvdimmPowerSum1 = 0;
    double nvdimmPowerSum2 = 0;
    bool nvdimmSeen = false;
};

struct MemoryControllerRecord {
    bool populated = false;
    std::int32_t index = 0;
    std::vector<MemoryChannelRecord> channels;
};

struct ThermalGroup {
    bool present = false;
    std::int32_t index = 0;
};

class MEM {
  public:
    // None of the pointers is owned; all outlive the model.
    MEM(CPU* cpu, MEMControllerInfo* controllerInfo, PlexaAccess* access);
    virtual ~MEM() = default;
    MEM(const MEM&) = delete;
    MEM& operator=(const MEM&) = delete;

    // The raw 32-bit DRAM energy counter of the package (no unit scaling); nothing when the read
    // failed, so a failure is never taken for a counter value.
    virtual std::optional<std::uint32_t> ReadDramEnergyStatus();
    // The same counter and the time stamp of the processor it is read on, in one request: the
    // energy and the time that a power covers show one moment. Each is empty when not read.
    struct DramEnergyReading {
        std::optional<std::uint32_t> counter;
        std::optional<std::uint64_t> stamp;
    };
    DramEnergyReading ReadDramEnergyTogether();
    // Builds the record tree, locates the registers and finds the populated slots; once, first.
    virtual void BuildTopology();

    bool IsDramEnergySupported() const { return dramEnergySupported_; }
    bool IsDimmAccessSupported() const { return dimmAccessSupported_; }
    // Whether the package's DIMM temperature registers can be read at all: the generation has DIMM
    // access and a register layout to find them by. Without it no temperature or thermal status
    // exists to show.
    bool CanReadDimmTemperatures() const { return dimmAccessSupported_ && layout_ != Layout::None; }
    // Whether the generation has channel transfer counters: without them no bandwidth exists.
    bool HasChannelCounters() const { return layout_ != Layout::None; }
    std::int32_t GetControllerCount() const { return controllerCount_; }
    std::int32_t GetChannelCount() const { return channelCount_; }
    std::int32_t GetSlotCount() const { return slotCount_; }
    std::int32_t GetDimmCount() const { return dimmCount_; }
    std::int32_t GetThermalGroupCount() const { return thermalGroupCount_; }
    std::vector<MemoryControllerRecord>& GetControllers() { return controllers_; }
    const std::vector<MemoryControllerRecord>& GetControllers() const { return controllers_; }
    std::vector<ThermalGroup>& GetThermalGroups() { return thermalGroups_; }
    std::uint64_t GetConfigBase() const { return configBase_; }
    std::uint64_t GetBarBaseHigh() const { return barBaseHigh_; }
    std::uint32_t GetFamily() const { return family_; }

    // Bits 7:0 of the slot's temperature register (0 when unreadable or out of range).
    std::uint32_t ReadDimmTemperature(std::int32_t controller, std::int32_t channel, std::int32_t slot);
    // The whole temperature register (the status bits ride in 28:26).
    std::uint32_t ReadDimmTemperatureRegister(std::int32_t controller, std::int32_t channel,
                                              std::int32_t slot);
    // Byte `which` (0 low, 1 mid, 2 high) of the slot's threshold register.
    std::uint32_t ReadDimmThreshold(std::uint32_t which, std::int32_t controller, std::int32_t channel,
                                    std::int32_t slot);
    void ScanDimms();

    // Channel counters: the 64-bit transfer counter 0 to 3 (read, write, DDR-T read, DDR-T write),
    // 0 without an access when it cannot be read.
    std::uint64_t ReadChannelCounter(std::int32_t controller, std::int32_t channel, std::int32_t counter);
    void ProgramChannelCounters(std::int32_t controller, std::int32_t channel);

    void ReadBarBaseHigh();
    void LocateRegisters();
    // The base of one controller's registers; 0 when the base register is unreadable or holds 0.
    std::uint64_t ComputeBarAddress(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                    std::uint32_t offset);
    void WriteChannelRegister(const RegisterLocation& location, std::uint32_t value);

  protected:
    void SetGeometry(bool dimmAccess, std::int32_t controllers, std::int32_t channels, std::int32_t slots,
                     std::int32_t thermalGroups) {
        dimmAccessSupported_ = dimmAccess;
        controllerCount_ = controllers;
        channelCount_ = channels;
        slotCount_ = slots;
        thermalGroupCount_ = thermalGroups;
    }

  private:
    enum class Layout { None, ConfigSpace, Bar1, Bar2 };
    bool InRange(std::int32_t controller, std::int32_t channel, std::int32_t slot) const;
    std::optional<std::uint32_t> ReadSlotRegister(std::uint64_t address);
    void LocateRegisterKind(std::uint32_t kind, const RegisterDescriptor* table, std::size_t rows);
    bool DevicePresent(std::uint32_t bus, std::uint32_t device, std::uint32_t function);

    PlexaAccess* const access_;
    CPU* const cpu_;
    MEMControllerInfo* const controllerInfo_;
    std::uint32_t family_ = 0;
    Layout layout_ = Layout::None;
    bool dramEnergySupported_ = true;
    bool dimmAccessSupported_ = true;
    std::int32_t controllerCount_ = 1;
    std::int32_t channelCount_ = 0;
    std::int32_t slotCount_ = 0;
    std::int32_t dimmCount_ = 0;
    std::int32_t thermalGroupCount_ = 0;
    std::vector<MemoryControllerRecord> controllers_;
    std::vector<ThermalGroup> thermalGroups_;
    std::uint64_t configBase_ = 0;
    std::uint64_t barBaseHigh_ = 0;
    std::optional<std::uint32_t> registerBus_;  // bus number 0 (BAR) or 2 (configuration space)
};

// The model of the package's processor generation; the topology is not used.
std::unique_ptr<MEM> CreateMEM(CPU* cpu, MEMControllerInfo* controllerInfo, PlexaAccess* access,
                               Topology* topology);

}  // namespace vorn
