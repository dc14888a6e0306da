#pragma once
// MEMStatistics: one package's memory values from its memory model: counts and presence, DIMM
// temperatures with per-controller averages, DRAM power from the DRAM energy counter, and read,
// write, DDR-T read and DDR-T write bandwidth from the channel transfer counters.
//
// Rates come from two successive readings of a counter on a monotonic clock the caller may inject:
// the first reading only primes a track; a counter that did not move gives 0; an interval of no
// time keeps the previous rate. A package is sampled at most once per sampling interval, so the
// features of one poll describe one interval and cost one set of register reads.
//
// Not thread-safe: the memory reader calls it under its own lock.

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "hardware/SampleRecords.h"

namespace vorn {

class CPU;
class MEM;
class MEMControllerInfo;
class PlexaAccess;
class Topology;

// Monotonic microseconds.
using MonotonicClockUs = std::function<std::uint64_t()>;
MonotonicClockUs steadyClockUs();

struct ChannelBandwidthSample {
    CounterTrack readTrack;
    CounterTrack writeTrack;
    CounterTrack ddrtReadTrack;
    CounterTrack ddrtWriteTrack;
    double readRate = 0;  // MB/s
    double writeRate = 0;
    double ddrtReadRate = 0;
    double ddrtWriteRate = 0;
};

// One package's sample state, kept between readings.
struct MEMExtSamples {
    CounterTrack energyTrack;                               // rate: watts
    std::array<std::uint32_t, 4> controllerTemperatures{};  // average DIMM temperature per controller
    // One record per controller x channel, controller c's channel h at c x channels + h.
    std::vector<ChannelBandwidthSample> channelRecords;
    double readTotal = 0;  // MB/s
    double writeTotal = 0;
    double ddrtReadTotal = 0;
    double ddrtWriteTotal = 0;
    // When each kind of value was last sampled (monotonic microseconds; 0 never).
    std::uint64_t powerSampledUs = 0;
    std::uint64_t bandwidthSampledUs = 0;
    std::uint64_t temperatureSampledUs = 0;
};

class MEMStatistics {
  public:
    static constexpr std::uint64_t kMinimumIntervalUs = 50'000;
    static constexpr double kMaximumPowerW = 1000.0;
    static constexpr double kMaximumBandwidthMBs = 999999.0;

    // None of the pointers is owned. `clock` gives monotonic microseconds.
    MEMStatistics(CPU* cpu, MEM* memModel, MEMControllerInfo* controllerInfo, PlexaAccess* access,
                  Topology* topology, MonotonicClockUs clock = steadyClockUs());

    // Programs the channel counters of every controller and channel, on the generations that have them.
    void InitChannelCounters();

    MEM* GetMemModel() const { return memModel_; }
    std::int32_t GetControllerCount() const;
    std::int32_t GetChannelCount() const;
    std::int32_t GetSlotsPerChannel() const;
    std::int32_t GetDimmCount() const;
    std::int32_t GetThermalGroupCount() const;
    // Outside the geometry: false.
    bool IsControllerPresent(std::int32_t controller) const;
    bool IsChannelPresent(std::int32_t controller, std::int32_t channel) const;
    bool IsSlotPopulated(std::int32_t controller, std::int32_t channel, std::int32_t slot) const;
    std::uint32_t GetActiveChannelCount() const;
    std::uint32_t GetDimmStatusBit(std::uint32_t type, std::int32_t controller, std::int32_t channel,
                                   std::int32_t slot) const;
    bool IsDelletEPPlatform7() const;

    // New samples, each at most once per sampling interval of the package.
    void UpdateDramPower(MEMExtSamples& samples);
    // The controller count, or 0 (nothing changed) when the model has no DIMM access.
    std::int32_t UpdateDimmTemperatures(MEMExtSamples& samples);
    void UpdateBandwidth(MEMExtSamples& samples);
    // The hottest populated slot of the last temperature update (0 when none).
    std::int32_t HottestSlotTemperature() const;

    // Rate steps. `nowUs` is the reading's monotonic time.
    void UpdateEnergyTrack(CounterTrack& track, std::uint32_t raw, std::uint64_t nowUs) const;
    static void UpdateBandwidthTrack(CounterTrack& track, std::uint64_t raw, std::uint64_t nowUs);

    std::uint64_t GetTimestampUs() const;

  private:
    bool Due(std::uint64_t& sampledUs, std::uint64_t nowUs) const;

    PlexaAccess* const access_;
    CPU* const cpu_;
    MEM* const memModel_;
    MEMControllerInfo* const controllerInfo_;
    Topology* const topology_;
    MonotonicClockUs clock_;
};

}  // namespace vorn
