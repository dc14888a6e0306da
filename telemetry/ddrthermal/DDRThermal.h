#pragma once
// Memory thermal library: DIMM temperatures and thermal status, the memory controller's thermal
// and configuration registers, the memory frequency, and the DRAM power operations (power
// limits, budgets, thresholds, throttling, energy). A procedural library: free functions that
// return a status (1 success) and write their results through output pointers. Channel, DIMM
// and byte indices outside the registers' fields are refused with 2 before any register access.
#include <cstdint>

#include "telemetry/common/KeyValueNode.h"
#include "telemetry/common/TelemetryStatus.h"

struct DDRRAPLLimits {
    double window1;  // s
    double power1;   // W
    double window2;  // s
    double power2;   // W
};

struct DdrEnergyReading {
    double power;   // W over the last interval
    double energy;  // J, the counter
    double ewma;    // W, moving average over the PL1 time window
};

HaldenStatus InitDDRThermal(const KeyValueNode* list);

// ---- Thermal and configuration ----
HaldenStatus GetDDRdimmTemperartureMmio(std::int32_t Algo, std::uint8_t channel, std::uint8_t dimm,
                                        double* temperature);
HaldenStatus GetDDRdimmHotestAbsoluteMmio(std::int32_t Algo, double* temperature);
HaldenStatus GetDDRdimmStatusMmio(std::int32_t Algo, std::uint8_t channel, std::uint8_t dimm,
                                  std::uint32_t* status);
HaldenStatus GetDdrTempThresholdMmio(std::int32_t Algo, std::uint8_t channel, std::uint8_t dimm,
                                     std::uint8_t byte, double* threshold);
HaldenStatus GetDDRHaverineStatusMmmio(std::int32_t Algo, std::uint32_t* value);
HaldenStatus GetDdrPtmCtlStatus(std::int32_t Algo, std::uint32_t* value);
HaldenStatus GetPmPdwnConfig(std::int32_t Algo, std::uint32_t* value);
HaldenStatus GetMemoryFrequency(std::int32_t Algo, std::int32_t channel, std::uint32_t* frequency);
HaldenStatus MEMSideBandRead(std::uint8_t port, std::uint32_t reg, std::uint8_t highBit, std::uint8_t lowBit,
                             std::uint8_t opcode, std::uint32_t* value);

// ---- Power ----
HaldenStatus GetDDRRaplLimitsMmio(std::int32_t Algo, DDRRAPLLimits* limits);
HaldenStatus GetDDRRaplLimitsMsr(std::int32_t Algo, DDRRAPLLimits* limits);
HaldenStatus GetDDRPowerBudgetMmio(std::int32_t Algo, std::uint8_t channel, std::uint8_t dimm,
                                   std::uint8_t byte, double* budget);
HaldenStatus GetDDRminPowerBudgetMmmio(std::int32_t Algo, std::uint8_t channel, double* budget);
HaldenStatus GetDdrPowerThreshold(std::int32_t Algo, std::uint8_t channel, std::uint8_t dimm,
                                  std::uint8_t byte, double* threshold);
HaldenStatus GetDDRThrottleCounterMsr(std::int32_t Algo, std::uint32_t* count);
HaldenStatus GetDDRThrottleDurationMmmio(std::int32_t Algo, std::uint8_t channel, std::uint8_t dimm,
                                         double* duration);
HaldenStatus GetRaplPerfStatus(std::int32_t Algo, double* time);
HaldenStatus GetDdrEnergyStatus(std::int32_t Algo, DdrEnergyReading* reading);
