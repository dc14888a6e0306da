#pragma once
// The memory controllers of a server profile ("server_memory"): per package the populated DIMMs
// by controller, channel and slot, their thresholds and the traffic of each channel, presented as
// the registers of one of three layouts:
//   "config_space": per-channel PCI functions on the package's bus 2 (DIMM registers reached
//                   through ECAM, channel counters in configuration space);
//   "bar1", "bar2": registers behind one base address register per controller (bus 0 device 0
//                   function 1, offsets 0xD8 + 4 x controller), mapped in physical memory.
// It also places what locates them: the bus-number MSR per package, the configuration base
// register, the configuration group registers of bus 1 device 29 function 1, and device 30
// function 3. DIMM temperatures follow the thermal model; transfer counters run from the moment
// their control register is programmed with an event; every write to a channel register is
// logged.
//
// Not thread-safe: the machine calls it under its lock.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine/BoundedRecord.h"
#include "platform/machine/PowerModel.h"

namespace vorn::platform {

// One write to a memory-controller channel register: the PCI function and offset
// ("config_space") or the physical address ("bar1", "bar2"), and the value.
struct MemoryRegisterWrite {
    std::uint32_t bus = 0, device = 0, function = 0, offset = 0;
    std::uint64_t address = 0;
    std::uint32_t value = 0;
    bool operator==(const MemoryRegisterWrite&) const = default;
};

class ServerMemory {
  public:
    enum class Layout { ConfigSpace, Bar1, Bar2 };

    // A PCI function the layout needs, with the configuration bytes it starts with.
    struct Function {
        unsigned bus = 0, device = 0, function = 0;
        std::map<unsigned, std::uint32_t> dwords;  // offset -> value (vendor and device id at 0)
    };

    // `section` is the profile's "server_memory"; throws std::invalid_argument on what it
    // cannot use. `packages` is the profile's package count.
    ServerMemory(const nlohmann::json& section, unsigned packages);

    Layout layout() const { return layout_; }
    std::uint32_t busMsr() const { return busMsr_; }
    // The bus-number MSR's value of each package: bus number n in byte n.
    std::uint64_t busMsrValue(unsigned package) const;
    // The functions to add to configuration space (absent ones are created, present ones get the
    // dwords written over them).
    const std::vector<Function>& functions() const { return functions_; }

    // Configuration registers whose value lives here (temperatures, counters, channel controls).
    bool ownsConfig(unsigned bus, unsigned device, unsigned function, unsigned offset) const;
    std::uint32_t readConfig(unsigned bus, unsigned device, unsigned function, unsigned offset,
                             std::int64_t nowNs);
    void writeConfig(unsigned bus, unsigned device, unsigned function, unsigned offset, std::uint32_t value,
                     std::int64_t nowNs);
    // Physical addresses of the controllers' register windows. An undeclared register in a window
    // faults (std::out_of_range).
    bool ownsPhysical(std::uint64_t address) const;
    std::uint64_t readPhysical(std::uint64_t address, unsigned size, std::int64_t nowNs);
    void writePhysical(std::uint64_t address, unsigned size, std::uint64_t value, std::int64_t nowNs);

    // The base temperature of a package's DIMMs (degrees), from the machine's thermal model.
    void setDimmBase(std::function<double(unsigned package)> base) { dimmBase_ = std::move(base); }
    // The traffic of a package above its traffic at rest, now (MB/s) and integrated over time
    // (MB): spread evenly over the channels that hold a DIMM, as the addresses interleave. Without
    // it, the traffic at rest throughout.
    void setExtraTraffic(std::function<MemoryTraffic<double>(unsigned package)> now,
                         std::function<MemoryTraffic<long double>(unsigned package)> integral) {
        extra_ = std::move(now);
        extraMB_ = std::move(integral);
    }

    // The last kWriteRecordLimit writes to box and counter controls.
    static constexpr std::size_t kWriteRecordLimit = 4096;
    std::vector<MemoryRegisterWrite> writes() const { return writes_.entries(); }
    void clearWrites() { writes_.clear(); }
    // The simulated traffic of one channel in MB/s (read, write, DDR-T read, DDR-T write), now.
    std::array<double, 4> traffic(unsigned package, unsigned controller, unsigned channel) const;
    // The memory of a package: each populated DIMM's background power, the traffic at rest of the
    // channels that hold one, and what those channels carry at most.
    PackageMemory memory(unsigned package) const;
    static constexpr double kDimmBackgroundW = 1.5;
    // The temperature register value of one slot as it reads now (0 when empty).
    std::uint32_t dimmTemperature(unsigned package, unsigned controller, unsigned channel,
                                  unsigned slot) const;
    unsigned controllers() const { return controllers_; }
    unsigned channels() const { return channels_; }
    unsigned slots() const { return slots_; }

  private:
    struct Dimm {
        bool populated = false;
        double riseC = 0;
        std::array<std::uint8_t, 3> thresholds{};
    };
    struct Channel {
        std::vector<Dimm> dimms;
        std::array<double, 4> trafficMBs{};
        std::uint32_t boxControl = 0;
        std::array<std::uint32_t, 4> controls{};
        std::array<std::optional<std::int64_t>, 4> runningSinceNs;  // counters run once programmed
        std::array<long double, 4> runningSinceExtraMB{};           // the package's extra traffic then
    };
    struct Package {
        std::array<std::uint32_t, 6> buses{};
        std::vector<std::vector<Channel>> channels;  // [controller][channel]
        std::vector<std::uint64_t> barBase;          // per controller; 0 disabled
    };
    // A register that lives here: its package, controller, channel, kind and slot or counter.
    enum class Kind { Presence, Temperature, PresenceTemperature, Threshold, BoxControl, Control, Counter };
    struct Register {
        unsigned package = 0, controller = 0, channel = 0, index = 0;
        Kind kind = Kind::Presence;
        unsigned bytes = 4;
    };

    const Register* configRegister(unsigned bus, unsigned device, unsigned function, unsigned offset,
                                   unsigned& within) const;
    const Register* physicalRegister(std::uint64_t address, unsigned& within) const;
    std::uint64_t value(const Register& r, std::int64_t nowNs) const;
    void write(const Register& r, std::uint32_t value, std::int64_t nowNs);

    Layout layout_ = Layout::Bar2;
    std::uint32_t busMsr_ = 0x128;
    unsigned controllers_ = 0, channels_ = 0, slots_ = 0;
    std::vector<Package> packages_;
    std::vector<Function> functions_;
    std::map<std::uint64_t, Register> configRegisters_;    // (bdf << 12 | offset) -> register
    std::map<std::uint64_t, Register> physicalRegisters_;  // address -> register
    std::vector<std::pair<std::uint64_t, std::uint64_t>> windows_;
    std::function<double(unsigned)> dimmBase_;
    std::function<MemoryTraffic<double>(unsigned)> extra_;
    std::function<MemoryTraffic<long double>(unsigned)> extraMB_;
    double channelPeakMBs_ = 25600;  // a channel of 3200 MT/s
    // The channels of a package that hold a DIMM.
    unsigned populatedChannels(unsigned package) const;
    static bool populated(const Channel& channel);
    // The package's traffic above rest so far (MB) that counter `index` counts (0 reads, 1 writes).
    long double extraMBOf(unsigned package, unsigned index) const {
        if (!extraMB_ || index > 1) return 0;
        const auto mb = extraMB_(package);
        return index == 0 ? mb.read : mb.write;
    }
    BoundedRecord<MemoryRegisterWrite> writes_{kWriteRecordLimit};
};

}  // namespace vorn::platform
