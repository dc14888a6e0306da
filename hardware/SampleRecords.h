#pragma once
// What the per-package sampler measures, kept in plain records that the readers own: one
// CPUExtSamples per package holding one CPUCoreSamples per logical processor of that package,
// every sampled counter followed by a CounterTrack. Nothing resets a record between snapshots:
// every field keeps the value of the last pass that wrote it.

#include <cstdint>
#include <vector>

namespace vorn {

// One sampled counter: the previous and current reading and the rate derived from them. The time
// unit is microseconds of system time or time-stamp-counter ticks, by the kind of update.
struct CounterTrack {
    std::uint64_t previousTime = 0;
    std::uint64_t currentTime = 0;
    std::uint64_t previousRaw = 0;
    std::uint64_t currentRaw = 0;
    double rate = 0;
    double minimum = 1e10;
    double maximum = 0;
    double delta = 0;         // raw difference of the last update
    bool hasReading = false;  // a reading was taken
    bool measured = false;    // the rate and delta cover an interval between two readings
    bool stamped = false;     // its times are time-stamp microseconds, not system time
};

template <class T>
struct Triple {
    T current{};
    T minimum{};
    T maximum{};
    bool operator==(const Triple&) const = default;
};

// Current values are 0 or 1.
struct ThermalStatusBits {
    Triple<std::int32_t> thermalStatus{0, 1, 0};
    Triple<std::int32_t> prochot{0, 1, 0};
    Triple<std::int32_t> criticalTemperature{0, 1, 0};
    Triple<std::int32_t> thermalStatusLog{0, 0, 0};
    Triple<std::int32_t> prochotLog{0, 0, 0};
    Triple<std::int32_t> criticalTemperatureLog{0, 0, 0};
};

// One logical processor. Core-scope values (voltage, temperature, thermal bits, core C1 and C6)
// live in the record whose position equals the core number within the package; the others in
// the record whose position equals the logical-processor number within the package.
struct CPUCoreSamples {
    CounterTrack freqTscTrack;
    CounterTrack freqActiveTrack;     // APERF, or fixed counter 1
    CounterTrack freqReferenceTrack;  // MPERF, or fixed counter 2
    CounterTrack instructionsTrack;   // fixed counter 0
    CounterTrack cyclesTrack;         // fixed counter 1
    CounterTrack c0MperfTrack;
    CounterTrack c0Track;  // rate: C0 residency in percent
    CounterTrack c1Track;  // rate: C1 residency in percent
    CounterTrack c6Track;  // rate: core C6 residency in percent
    CounterTrack c0TscTrack;
    // Hertz; 0 until an interval with reference cycles was measured, then the last such measurement.
    double frequency = 0;
    bool frequencyMeasured = false;
    double minFrequency = 1e10;
    double maxFrequency = 0;
    double pairFrequency = 0;  // the average of the core's measured threads, in the record of its first
    bool pairFrequencyMeasured = false;
    CounterTrack utilReferenceTrack;
    CounterTrack utilTscTrack;
    double utilisation = 0;  // percent
    bool utilisationMeasured = false;
    double minUtilisation = 100.0;
    double maxUtilisation = 0;
    double pairUtilisation = 0;
    std::int32_t temperature = 0;  // degrees Celsius
    std::int32_t minTemperature = 200;
    std::int32_t maxTemperature = 0;
    std::int32_t dtsReadout = 0;  // degrees below TjMax
    std::int32_t minDtsReadout = 200;
    std::int32_t maxDtsReadout = 0;
    double voltage = 0;  // volts
    double minVoltage = 0;
    double maxVoltage = 0;
    double ipc = 0;
    bool ipcMeasured = false;
    double pairIpc = 0;  // the core's value in the record of its first thread
    double pairC0 = 0;
    double pairC1 = 0;
    std::uint32_t statusSummaries[3] = {0, 0, 0};  // filled by the CPU reader
    ThermalStatusBits thermalBits;
};

// One package.
struct CPUExtSamples {
    std::vector<CPUCoreSamples> cores;
    CounterTrack pkgEnergyTrack;    // rate: package power in watts
    CounterTrack pp0EnergyTrack;    // rate: core-domain power in watts
    CounterTrack uncorePowerTrack;  // rate: package power minus core power (set by the CPU reader)
    CounterTrack pkgC2Track;        // rate: percent
    CounterTrack pkgC6Track;        // rate: percent
    double avgDtsReadout = 0;
    double avgTemperature = 0;
    double avgUtilisation = 0;
    double avgFrequency = 0;
    double avgIpc = 0;
    double avgVoltage = 0;
    double maxFrequency = 0;  // highest logical-processor frequency of the last pass
    double pkgC0 = 0;
    double pkgC1 = 0;
    double avgCoreC6 = 0;
    // Whether each average holds a measurement over an interval: an average is taken over the
    // processors or cores that have one.
    bool frequencyMeasured = false;
    bool utilisationMeasured = false;
    bool ipcMeasured = false;
    bool c0Measured = false;
    bool c1Measured = false;
    bool c6Measured = false;
    Triple<double> packageVoltage{0, 10.0, 0};
    Triple<std::int32_t> packageTemperature{0, 200, 0};
    Triple<std::int32_t> packageDts{0, 200, 0};
    ThermalStatusBits thermalBits;                 // the sampler writes the first three current values
    std::uint32_t statusSummaries[3] = {0, 0, 0};  // filled by the CPU reader
};

}  // namespace vorn
