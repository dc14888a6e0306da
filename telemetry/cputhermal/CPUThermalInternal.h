#pragma once
// Internal state and routines of the CPU thermal library, shared by its topic files and its tests.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

#include "telemetry/common/TelemetryFacade.h"
#include "telemetry/common/TelemetryHardware.h"
#include "telemetry/common/TelemetryTrace.h"
#include "telemetry/cputhermal/CPUThermal.h"
#include "telemetry/cputhermal/CPUThermalRegisters.h"

namespace cputhermal {

using telemetry::kFailure;
using telemetry::kNotSupported;
using telemetry::kNullPointer;
using telemetry::kOutOfMemory;
using telemetry::kSuccess;

inline constexpr std::uint32_t kHostBridge = telemetry::PciBdf(0, 0, 0);
inline constexpr std::uint32_t kGraphicsDevice = telemetry::PciBdf(0, 2, 0);

// One energy counter turned into watts between calls. Each sample keeps the time stamp read in the
// same request as its counter, so that a rate's energy and time show one moment.
struct EnergyReader {
    double lastPower = 0.0;
    std::uint32_t previousCounter = 0;
    std::uint64_t previousTime = 0;   // ms
    std::uint64_t previousStamp = 0;  // time-stamp count read with the counter; 0: none
    // A baseline was taken. A counter that reads 0 is a baseline too: graphics at rest leave theirs
    // at 0, and their first interval of work must count from it.
    bool counted = false;
    // The spike cap in force at the previous sample: an interval across a change of limits may
    // hold power up to the higher of the two.
    double previousCap = 0.0;
    double previousAt = 0.0;  // ms, as of a firmware counter's read
};

// What one request of energy counters shows: the time stamp read with them (0 when it could not
// be read) and the millisecond clock right after the request.
struct EnergyMoment {
    std::uint64_t stamp = 0;
    std::uint64_t ms = 0;
};

struct LibraryState {
    LibraryState();

    bool initialised = false;
    CPUThermalRegisters registers;  // every field at its default until InitCPUThermalLib
    std::uint64_t mchBar = 0;
    std::uint64_t gttmBar = 0;  // 0 when there is no graphics device
    std::uint32_t logicalCoreCount = 1;
    PowerSkuUnits units{};      // refreshed by the power operations before each decode
    double busClock = 0.0;      // MHz, measured once per process
    double tscFrequency = 0.0;  // MHz
    double busClockCopy = 0.0;  // what GetBusClock answers
    double timeStampHz = 0.0;   // the time-stamp counter's rate, 0 until known
    std::uint32_t tjMax = 0;    // TjMax (degrees), 0 until first read
    telemetry::TraceHandle trace = nullptr;

    struct ClipDuration {
        bool programmed = false;
        std::uint32_t previousCounter3 = 0;
        std::uint32_t previousCounter0 = 0;
        std::uint32_t previousPercentage = 0;
    } clip;

    // Package power readings.
    EnergyReader packageEnergy, coreEnergy, graphicsEnergy;
    struct PowerInfo {
        double core = 0, graphics = 0, package = 0, rest = 0;
        double avgCore = 0, avgGraphics = 0, avgPackage = 0, avgRest = 0;
        std::uint64_t lastSampleTime = 0;
    } powerInfo;
    std::uint32_t powerMode = 0;  // the Algo of the last GetCPUPowerInfoMsr
    struct MmioPeciPower {
        double avgPackage = 0;
        std::uint64_t lastSampleTime = 0;
        // Its own package samples: sharing the power information's would split their interval.
        EnergyReader packageEnergy;
    } mmioPeci;

    // Platform power and firmware energies.
    EnergyReader platformEnergy;
    double calibration = 0.0;  // mJ per count, shared by the platform and psys readers
    struct PlatformInfo {
        std::uint64_t lastSampleTime = 0;
        double lastPower = 0;
        double average = 0;
    } platformInfo;
    EnergyReader psysPeci;
    EnergyReader edramEnergy, systemAgentEnergy, systemAgentEnergy2;
};

// One step of an averaged power held under a limit (`cap`, 0: none), stored in `stored`. A sample
// above the cap is a spike: it neither starts the average above the cap nor lifts the average above
// it. An average above the cap that comes down (the limits were lowered under it) follows the power.
double CappedAverage(double& stored, double current, std::uint64_t elapsedMs, double tauSeconds, double cap);

// The library's state and the one lock that guards it. Every facade holds the lock for its whole
// run (readings keep values between calls); the lock is recursive because facades call facades.
LibraryState& State();
std::recursive_mutex& StateLock();

// The register map in use (defaults with the list's overrides).
inline const CPUThermalRegisters& Registers() {
    return State().registers;
}

// Resets every stored value and the register map to the state of a fresh process (tests).
void ResetLibraryForTesting();

// Fills `registers` with the defaults, then applies the list's overrides.
HaldenStatus InitialiseCPUThermalData(const KeyValueNode* list, CPUThermalRegisters* registers);

// Host bridge and graphics bars.
HaldenStatus ReadMchBar(std::uint64_t* base);
HaldenStatus GetGTTMBarAddress(std::uint64_t* base);

// Bit field helpers.
constexpr std::uint32_t Bits(std::uint32_t value, unsigned high, unsigned low) {
    const unsigned width = high - low + 1;
    const std::uint32_t mask = width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u);
    return (value >> low) & mask;
}

// Register access through the bound hardware.
HaldenStatus ReadMsr(std::uint32_t msr, std::uint32_t* high, std::uint32_t* low, std::uint32_t cpu = CPU_ANY);
// The same read of a status, limit, unit or identity register, whose reply the calling thread's
// poll shares among the values that come from it; counters and mailboxes use ReadMsr.
HaldenStatus ReadSharedMsr(std::uint32_t msr, std::uint32_t* high, std::uint32_t* low,
                           std::uint32_t cpu = CPU_ANY);
HaldenStatus ReadMmio32(std::uint64_t base, std::uint32_t offset, std::uint32_t* value);
HaldenStatus WriteMmio32(std::uint64_t base, std::uint32_t offset, std::uint32_t value);
HaldenStatus NowMs(std::uint64_t* milliseconds);
void SleepMs(std::uint32_t milliseconds);

// ---- Mailboxes and sideband ----

// Request of the data-read forms; the word is 0x80000000 | param2 << 16 | param1 << 8 | command.
struct MailboxRequest {
    std::uint32_t param2;
    std::uint32_t command;
    std::uint32_t param1;
};

inline constexpr std::uint32_t kMailboxInterface = 0x5DA4;
inline constexpr std::uint32_t kMailboxData = 0x5DA0;

// The transaction routines; the caller holds telemetry::PcodeMailboxLock().
HaldenStatus MailBoxCommand(std::uint64_t base, std::uint32_t interfaceOffset, const std::uint32_t* word,
                            std::uint32_t size);

// Whole transactions; each takes the mailbox lock itself.
HaldenStatus ReadPcodeMailBox(std::uint8_t command, std::uint8_t param1, std::uint8_t param2,
                              std::uint32_t* out);
HaldenStatus WritePcodeMailBox(std::uint8_t command, std::uint8_t param1, std::uint8_t param2,
                               std::uint32_t data);
HaldenStatus GetPECIMmioMailBox(std::uint32_t index, std::uint32_t parameter, std::uint32_t* out);
HaldenStatus getDataFromMmioMailBox(MailboxRequest request, std::uint32_t interfaceOffset,
                                    std::uint32_t dataOffset, std::uint32_t* out);
HaldenStatus getMailBoxDataForSolver(MailboxRequest request, std::uint32_t interfaceOffset,
                                     std::uint32_t dataOffset, std::uint32_t* out);
// A transaction of a ready-made command word on MCHBAR and "MMIO_MAILBOX_IN", then the data read.
HaldenStatus PcodeCommandAndRead(std::uint32_t word, std::uint32_t* out);
HaldenStatus GetOCMailBoxInfo(std::uint8_t param1, std::uint8_t param2, std::uint8_t command,
                              std::uint32_t* out);
// The graphics mailbox at GTTMBAR: the RC6 residency class reply.
HaldenStatus ReadGraphicsMailBox(std::uint32_t* reply);
HaldenStatus SidebandRead(std::uint8_t port, std::uint32_t reg, std::uint8_t highBit, std::uint8_t lowBit,
                          std::uint8_t opcode, std::uint32_t* out);

// ---- Power units and readings ----
HaldenStatus GetPackagePowerSkuUnitMsrAlgo1(PowerSkuUnits* units);
HaldenStatus GetPackagePowerSkuUnitMsrAlgo2(PowerSkuUnits* units);
HaldenStatus GetPackagePowerSkuUnitMsrAlgo3(PowerSkuUnits* units);
HaldenStatus GetPackagePECIPowerSkuUnitAlgo1(PowerSkuUnits* units);
HaldenStatus GetPackagePECIPowerSkuUnitAlgo2(PowerSkuUnits* units);
HaldenStatus GetCalibration(double* calibration);
HaldenStatus GetPackagePowerSkuMsrAlgo1(PowerSkuInfo* sku);
HaldenStatus GetPackagePowerAlgo1(bool reset, double* power, double energyUnit);
HaldenStatus GetIACorePowerMsrAlgo1(bool reset, double* power, double energyUnit);
HaldenStatus GetGTCorePowerMsrAlgo1(bool reset, double* power, double energyUnit);
// Reads the energy counters `msrs` and the time stamp of processor 0 in one request: each
// counter's low dword and status, and the moment they show. Fails only when the clock fails.
HaldenStatus ReadEnergyMoment(const std::uint32_t* msrs, std::size_t count, std::uint32_t* values,
                              HaldenStatus* statuses, EnergyMoment* moment);
// Milliseconds from the reader's previous sample to `moment`: by the time stamps when both have
// one, else by the millisecond clock; 0 when no time passed.
double ElapsedMs(const EnergyReader& reader, const EnergyMoment& moment);
// Only an enabled limit holds the power: the power of an enabled PL1 or PL2, else 0 (none).
inline double EnabledPl1Power(const PowerLimitInfo& limits) {
    return limits.pl1Enabled != 0 ? limits.pl1Power : 0.0;
}
inline double EnabledPl2Power(const PowerLimitInfo& limits) {
    return limits.pl2Enabled != 0 ? limits.pl2Power : 0.0;
}
// The spike cap of limits: the enabled PL2, else twice the enabled PL1, else 0 (none).
inline double SpikeCap(const PowerLimitInfo& limits) {
    const double pl2 = EnabledPl2Power(limits);
    return pl2 != 0.0 ? pl2 : 2.0 * EnabledPl1Power(limits);
}

// Whether `power` is a spike above `cap` (0: none). A power held at its limit reads within a count
// of its counter of it (a count at each end of the interval): that is the limit, not above it.
inline bool AboveCap(double power, double cap, double countPower) {
    return cap > 0.0 && power > cap + 2.0 * countPower;
}

// The spike cap over the interval that ends with a sample whose limits cap at `capNow` (0: no
// limits read): the higher of the caps at the interval's two ends, and none when an end had no
// limits, as nothing held the power there. Keeps `capNow` for the next interval.
double IntervalCap(EnergyReader& reader, double capNow);

// ---- Power limits ----
double PowerPlaneContTimeWindowSizeAlgo1(std::uint32_t word, double timeUnit);
HaldenStatus DecodePowerLimitPair(std::uint32_t high, std::uint32_t low, const PowerSkuUnits& units,
                                  PowerLimitInfo* limits);
HaldenStatus GetTurboPowerLimitMmioAlgo1(PowerLimitInfo* limits);
HaldenStatus GetPkgTurboPowerLimitPeciMmioAlgo1(PowerLimitInfo* limits);

// ---- Voltage regulators ----
struct VrConfig {
    std::uint32_t iaVrAddress;
    std::uint32_t gtVrAddress;
    std::uint32_t saVrAddress;
    std::uint32_t gtuVrAddress;
    std::uint32_t clrVrAddress;
    std::uint8_t hwImonDisable;
    std::uint8_t svidDisable;
    std::uint8_t psysDisable;
};
HaldenStatus ReadVRConfigFromMailBox(VrConfig* config);

// ---- Temperatures ----
// TjMax from the cache, read into it on first need; `failureText` is traced when that read fails.
HaldenStatus CachedTjMax(const char* failureText, std::uint32_t* tjMax);

// Algo 0 and 1 select an operation's base algorithm.
constexpr bool IsBaseAlgo(std::int32_t algo) {
    return algo == 0 || algo == 1;
}

// 2-byte register access at MCHBAR-relative or absolute bases.
HaldenStatus ReadMmio16(std::uint64_t base, std::uint32_t offset, std::uint16_t* value);
HaldenStatus WriteMmio16(std::uint64_t base, std::uint32_t offset, std::uint16_t value);

}  // namespace cputhermal

// Trace through the library's package.
#define CT_TRACE(level, ...) TELEMETRY_TRACE(::cputhermal::State().trace, (level), __VA_ARGS__)

namespace cputhermal {

// The facade convention: entry trace with the Algo and output, the initialisation check, the
// dispatch done by `body` (which answers 5 for an Algo it does not list), the exit trace.
// A few facades trace texts of their own (`texts`).
template <class Body>
HaldenStatus RunFacade(const char* name, std::int32_t algo, const void* output, bool checkInit, Body&& body,
                       const telemetry::FacadeTexts& texts = {}) {
    const telemetry::FacadeLibrary<LibraryState> library{StateLock(), State(),
                                                         "\n CPUThermalLib not initialised"};
    return telemetry::RunFacade(library, __FILE__, __LINE__, name, algo, output, checkInit,
                                std::forward<Body>(body), texts);
}

// A facade with one output whose only algorithm is the base one: the output must be given, and
// Algo 0 or 1 runs `algo1`; any other Algo fails.
template <typename Out>
HaldenStatus RunBaseFacade(const char* name, std::int32_t algo, Out* output, HaldenStatus (*algo1)(Out*),
                           const telemetry::FacadeTexts& texts = {}) {
    return RunFacade(
        name, algo, output, true,
        [&]() -> HaldenStatus {
            if (output == nullptr) return kNullPointer;
            return IsBaseAlgo(algo) ? algo1(output) : kFailure;
        },
        texts);
}

}  // namespace cputhermal
