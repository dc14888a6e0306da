#pragma once
// CPU thermal library: turns processor registers into power, energy, power-limit, temperature,
// clip-cause, frequency and voltage-regulator values. A procedural library: free functions that
// return a status (1 success) and write their results through output pointers.
//
// Every operation that takes `Algo` first follows one convention: trace entry, check that
// InitCPUThermalLib succeeded (5 when not), dispatch on `Algo` (0 and 1 select the base
// algorithm; a value the operation does not list returns 5 without touching a register), trace
// the exit status and return it.
#include <cstdint>

#include "telemetry/common/KeyValueNode.h"
#include "telemetry/common/TelemetryStatus.h"

// Running-average power limit units.
struct PowerSkuUnits {
  double powerUnit;   // W per count
  double timeUnit;    // s per count
  double energyUnit;  // J per count
};

struct PowerSkuInfo {
  double maxTime;   // s
  double maxPower;  // W
  double minPower;  // W
  double tdpPower;  // W
};

// The per-plane reads put the core-plane limit in the PL1 fields and the graphics-plane limit in
// the PL2 fields. The PL4 read over PECI writes PL4 (W) into pl2TimeWindow, the record's last
// double.
struct PowerLimitInfo {
  std::uint8_t pl1Enabled;
  std::uint8_t pl2Enabled;
  std::uint8_t pl1Clamp;
  std::uint8_t pl2Clamp;
  double pl1Power;       // W
  double pl1TimeWindow;  // s
  double pl2Power;       // W
  double pl2TimeWindow;  // s
};

// All W; the platform fields are written only by GetPlatformPowerInfoMsr.
struct CPUPowerInfo {
  double corePower;
  double graphicsPower;
  double packagePower;
  double restPower;
  double avgCorePower;
  double avgGraphicsPower;
  double avgPackagePower;
  double avgRestPower;
  double platformPower;
  double avgPlatformPower;
};

struct PlatformPowerLimitInfo {
  std::uint8_t enabled;
  std::uint8_t reserved;  // not written
  std::uint8_t locked;
  double dutyCycle;   // percent, at most 100
  double power;       // W
  double timeWindow;  // s
};

struct PsysLimitInfo {
  double power;  // W
  std::uint8_t enabled;
  std::uint8_t clamp;
  double timeWindow;  // s
};

// ---- Frame ----
HaldenStatus InitCPUThermalLib(const KeyValueNode* list);
double GetBusClock(double* busClockMHz);
HaldenStatus GetMCHBarAddress(std::uint64_t* base);
HaldenStatus GetLogicalCoreCount();

// ---- Mailboxes ----
HaldenStatus GetAvgPAlpaClipDurationPercentage(std::int32_t Algo, double* percentage);

// ---- Power units, power SKU and package power ----
HaldenStatus GetPackagePowerSkuUnitMsr(std::int32_t Algo, PowerSkuUnits* units);
HaldenStatus GetPackagePowerSkuMsr(std::int32_t Algo, PowerSkuInfo* sku);
// Algo 0 to 3: the reading (the Algo is also the power mode); 99: clears the stored values.
HaldenStatus GetCPUPowerInfoMsr(std::int32_t Algo, CPUPowerInfo* info);
HaldenStatus GetCPUPowerInfoMmioPeci(std::int32_t Algo, CPUPowerInfo* info);

// ---- Turbo power limits ----
HaldenStatus GetTurboPowerLimitMsr(std::int32_t Algo, PowerLimitInfo* limits);
HaldenStatus GetTurboPowerLimitMMIO(std::int32_t Algo, PowerLimitInfo* limits);
HaldenStatus GetPkgTurboPowerLimitPECIMMIO(std::int32_t Algo, PowerLimitInfo* limits);
HaldenStatus GetPerPlaneTurboPowerLimitMsr(std::int32_t Algo, PowerLimitInfo* limits);
HaldenStatus GetPerPlaneTurboPowerLimitPECIMMIO(std::int32_t Algo, PowerLimitInfo* limits);
HaldenStatus GetSystemTurboPowerLimitMsr(std::int32_t Algo, PowerLimitInfo* limits);

// ---- Platform power, PL4 and firmware-reported powers ----
HaldenStatus GetPlatformPowerInfoMsr(std::int32_t Algo, CPUPowerInfo* info);
HaldenStatus GetPlatformPowerLimitMsr(std::int32_t Algo, PlatformPowerLimitInfo* limit);
HaldenStatus GetPlatformPowerLimitPECIMMIO(std::int32_t Algo, PlatformPowerLimitInfo* limit);
HaldenStatus GetPsysPeciMmioPowerLimit1(std::int32_t Algo, PsysLimitInfo* limit);
HaldenStatus GetPsysPeciMmioPowerLimit2(std::int32_t Algo, PsysLimitInfo* limit);
HaldenStatus GetPsysPeciPower(std::int32_t Algo, double* power);
HaldenStatus IsPsysEnabled(std::int32_t Algo, std::uint8_t* enabled);
HaldenStatus GetPlatformPower4Msr(std::int32_t Algo, double* pl4);
HaldenStatus GetPlatformPowerLimit4PECIMMIO(std::int32_t Algo, PowerLimitInfo* record);
HaldenStatus getPl4OffsetMMIO(std::int32_t Algo, double* offset);
HaldenStatus getPeciPl4OffsetMMIO(std::int32_t Algo, double* offset);
HaldenStatus GetEDRAMPowerfromBiosMailBox(std::int32_t Algo, double* power);
HaldenStatus GetSAPowerfromBiosMailBox(std::int32_t Algo, double* power);
HaldenStatus GetEDRAMRatiofromMailBox(double* ratio);
