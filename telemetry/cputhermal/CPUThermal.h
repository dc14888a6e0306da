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

#include "sdk/plexa/Plexa.h"
#include "telemetry/common/KeyValueNode.h"
#include "telemetry/common/TelemetryStatus.h"
#include "telemetry/cputhermal/CPUThermalDeviceIds.h"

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

// ---- Temperatures ----
struct TccOffsetInfo {
    std::uint32_t tccOffsetClampingEnabled;  // 0 or 1
    double tccOffsetTimeWindow;              // s
};

HaldenStatus GetCPUCoreDts(std::int32_t Algo, std::int32_t core, std::uint32_t* temp);
// Algo 0, 1: the package sensor; 2: the memory-mapped package temperature; 3: the hottest core.
HaldenStatus GetPackageTemperature(std::int32_t Algo, std::uint32_t* temp);
HaldenStatus getCPUTJMax(std::int32_t Algo, std::uint32_t* tjMax);
HaldenStatus GetTCCOffsetValue(std::int32_t Algo, std::uint32_t* offset);
HaldenStatus GetTCCOffsetInfoValue(std::int32_t Algo, TccOffsetInfo* info);
HaldenStatus GetTControlOffsetValueMSR(std::int32_t Algo, std::uint32_t* offset);
HaldenStatus GetThermalMarginValueMSR(std::int32_t Algo, double* margin);
HaldenStatus GetTjAvgTemperature(std::int32_t Algo, double* temp);
HaldenStatus GetTjAvgTau(std::int32_t Algo, double* tau);

// ---- Thermal status and clip causes (raw bits; the caller names them) ----
struct ClipCauseRecord {
    std::uint64_t reserved;  // not written
    std::uint64_t clipCauses;
};

HaldenStatus GetIAThermalStatus(std::int32_t Algo, std::uint32_t* status);
HaldenStatus GetGTThermalStatus(std::int32_t Algo, std::uint32_t* status);
// Algo 0, 1: the limit-reasons word; 2: the same shifted up two bits, with the cross-domain and
// current limit status of the thermal status in bits 1 and 0.
HaldenStatus GetCpuClippingCauseMsr(std::int32_t Algo, ClipCauseRecord* record);
HaldenStatus GetGtClippingCauseMsr(std::int32_t Algo, ClipCauseRecord* record);
// Algo 5 only (the memory-mapped clip registers of the system-on-chip parts).
HaldenStatus GetCpuClippingCauseMMIO(std::int32_t Algo, ClipCauseRecord* record);
HaldenStatus GetGtClippingCauseMMIO(std::int32_t Algo, ClipCauseRecord* record);

// ---- Frequencies, ratios and processor features ----
struct CoreActFrq {
    std::uint32_t coreFrq[16];  // MHz with 1 to 16 active cores
    std::uint32_t LFMFreq;
    std::uint32_t HFMFreq;
    std::uint32_t PNFreq;
};

struct CPUPlatformInfo {
    std::uint32_t ConfigTDPSupported;
    std::uint32_t LPMSupported;
    std::uint32_t numberofConfigTDPLevels;
    std::uint32_t minimumOperatingFrequency;  // MHz
    std::uint32_t maximumNonTurboFrequency;   // MHz
};

struct ConfigTdpControl {
    std::uint8_t configTdpLocked;
    std::uint8_t currentTdpLevel;
};

struct ConfigTdpLevel {
    double minPower;  // W
    double maxPower;  // W
    double tdp;       // W
    std::uint8_t tdpRatio;
};

struct HwpCapabilities {
    std::uint32_t highestPerformance;
    std::uint32_t guaranteedPerformance;
    std::uint32_t mostEfficientPerformance;
    std::uint32_t lowestPerformance;
};

struct PkgHdcConfig {
    std::uint64_t hdcThreadEnable;
    std::uint64_t hdcMaxForceIdle;
    double hdcDirectCntl;  // percent
    std::uint64_t hdcMinActiveTime;
};

// A negative cpu reads whichever CPU runs the request.
HaldenStatus GetCurrentPStateRatio(std::int32_t Algo, std::int32_t cpu, std::uint32_t* ratio);
HaldenStatus GetPStateRequestRatio(std::int32_t Algo, std::uint32_t* ratio);
HaldenStatus GetTurboRatioLmtMsr(std::int32_t Algo, CoreActFrq* freqs);
HaldenStatus GetTurboActivationRatioMsr(std::int32_t Algo, std::uint32_t* ratio, std::uint32_t* locked);
HaldenStatus GetPlatformInfoMsr(std::int32_t Algo, CPUPlatformInfo* info);
HaldenStatus GetConfigTDPControlMsr(std::int32_t Algo, ConfigTdpControl* control);
HaldenStatus GetConfigTDPMsr(std::int32_t Algo, std::int32_t level, ConfigTdpLevel* out);
HaldenStatus GetConfigTDPNominalFreqMsr(std::int32_t Algo, std::uint32_t* freq);
// Algo 0, 1: on the first core that is not a small core; 2: on the first small core (6 when
// there is none); 3: on whichever CPU runs the request.
HaldenStatus GetHWPCapabilities(std::int32_t Algo, HwpCapabilities* caps);
HaldenStatus GetHWPCalabilityVersionMSR(std::int32_t Algo, std::uint8_t* version);
HaldenStatus GetOSPMRequestedHWPCapabilitiesMSR(std::int32_t Algo, std::uint64_t* request);
// `first` from CPU 0, `second` from CPU n + 1.
HaldenStatus GetOSPMRequestedHWPCapabilitiesMSR_Hybrid(std::int32_t Algo, std::uint64_t* first,
                                                       std::uint64_t* second, std::int32_t n);
HaldenStatus GetHDCStatus(std::int32_t Algo, std::uint32_t* status);
HaldenStatus GetPkgHDCConfig(std::int32_t Algo, PkgHdcConfig* config);
HaldenStatus GetCurrentRC6State(std::int32_t Algo, std::uint32_t* value);
HaldenStatus GetFirmwareVersion(std::int32_t Algo, std::uint32_t* version);
// Fills in CPU and register of both records and reads them: the caller decodes the contents.
// 1 read both; 6 when the turbo query or the ratio register failed; 5 when the core-count
// register failed. A part without turbo answers 1 without reading.
HaldenStatus GetCoreFreqMSR(std::uint8_t bigCore, MSRRecord* first, MSRRecord* second);
HaldenStatus IsQpeSupportEnabled(std::int32_t core, std::uint8_t* enabled);
// Answers the TSC frequency (MHz); both clocks are measured once per process.
double GetBusClockAndTsc(double* bus, double* tsc);

// ---- Graphics values, target voltages ----
struct GfxFrequency {
    std::uint32_t curSliceGfxFreq;    // MHz
    std::uint32_t curUnsliceGfxFreq;  // MHz
};

struct GfxPStateCapability {
    std::uint32_t MaxP0Freq;  // RP0, MHz
    std::uint32_t MaxP1Freq;  // RP1, MHz
    std::uint32_t MaxPNFreq;  // RPn, MHz
};

// Algo 0, 1: the raw sensor word; 3: degrees from the graphics thermal status (5 when not valid).
HaldenStatus GetGfxDts(std::int32_t Algo, std::int32_t* temp);
HaldenStatus GetGfxFrequency(std::int32_t Algo, GfxFrequency* freq);
HaldenStatus GetGfxPStateCapability(std::int32_t Algo, GfxPStateCapability* caps);
// MHz; 0 means no limit.
HaldenStatus GetGfxPStateLimits(std::int32_t Algo, std::uint32_t* limit);
HaldenStatus SetGfxPStateLimits(std::int32_t Algo, std::uint32_t limit);
HaldenStatus GetGTTargetVoltageMMIO(std::int32_t Algo, double* volts);
HaldenStatus GetIATargetVoltageMsr(std::int32_t Algo, double* volts);

// ---- Voltage regulators and current limits ----
// Rails: 0 core, 1 graphics, 2 system agent, 3 graphics unsliced, 4 the fifth regulator.
HaldenStatus GetVR(std::int32_t Algo, double* offset, double* slope);
HaldenStatus GetVRImaxInfo(std::int32_t Algo, std::int32_t rail, double* amps);
// out[0]: the current limit (A); out[1]: its time window (s).
HaldenStatus GetVRTDCInfo(std::int32_t Algo, std::uint32_t rail, double out[2]);
HaldenStatus getPsysPmaxVRInfo(std::int32_t Algo, double* pmax);
HaldenStatus getICCMaxMsr(std::int32_t Algo, double* amps);
HaldenStatus getICCMaxPECIMMIO(std::int32_t Algo, double* amps);
HaldenStatus getFIVRIccMaxFromMailBox(std::int32_t Algo, std::int32_t domain, double* amps);
// A regulator's 5-bit address; bit 4 set means the rail has none.
HaldenStatus GetVRAddress(std::int32_t rail, std::uint32_t* address);
HaldenStatus getVRSlewRateFromMailBox(std::int32_t rail, std::uint32_t* rate);
HaldenStatus getVRLoadLineFromMailBox(std::int32_t rail, std::uint32_t* value);
HaldenStatus getVRPsCutoffFromMailBox(std::int32_t rail, std::uint32_t* value);
HaldenStatus getAcousticMitigationFromMailBox(std::uint32_t* value);
// Algo 0: direct mailbox read; 1: solver read.
HaldenStatus getVRVoltageFromMailBox(std::int32_t Algo, std::int32_t rail, double* volts);
