// Power units, power SKU and the package, core and graphics power readings.
#include <algorithm>
#include <cmath>

#include "telemetry/cputhermal/CPUThermalInternal.h"

namespace cputhermal {
namespace {

// Turns the processor's energy counters into watts and then into running averages, after decoding
// the units that scale them; a unit exponent n means a step of 2^-n, so 3 gives 0.125.
// GetCPUPowerInfoMsr fetches units, has ReadPowerMoment sample three counters in one request, and
// feeds the results to CappedAverage. Both ReadPowerMoment and the single-counter path ReadEnergy
// go through ReadEnergyMoment and UpdateEnergy. Baselines live in EnergyReader objects in the
// shared state, so callers using the same reader shorten each other's intervals. The mode stored
// by GetCPUPowerInfoMsr also steers how later samples are scaled and filtered.
constexpr double Pow2Inverse(std::uint32_t exponent) {
    return 1.0 / static_cast<double>(1ull << exponent);
}

// Common first half of the three unit decoders; the name is the caller's, so the trace shows which
// variant ran. The record itself is not written here.
HaldenStatus ReadUnitsMsr(const char* name, PowerSkuUnits* units, std::uint32_t* low) {
    CT_TRACE(telemetry::kTraceEntry, "%s Units %p", name, static_cast<void*>(units));
    if (units == nullptr) return kNullPointer;
    // Traces what the record held before the read, so the null check has to come first.
    CT_TRACE(telemetry::kTraceParam, "TimeUnit %f PowerUnit %f EnergyUnit %f", units->timeUnit,
             units->powerUnit, units->energyUnit);
    std::uint32_t high = 0;
    const HaldenStatus status = ReadSharedMsr(State().registers.MSR_PACKAGE_POWER_SKU_UNIT, &high, low);
    if (status != kSuccess) CT_TRACE(telemetry::kTraceError, "\n Read MSR failed");
    return status;
}

void DecodePeciUnits(std::uint32_t reply, PowerSkuUnits* units) {
    // A zero reply carries no units. Decoded like any other it would give exponents of 0 and so
    // plausible steps of 1.0, which is why the record is cleared instead.
    if (reply == 0) {
        *units = PowerSkuUnits{};
        return;
    }
    units->powerUnit = Pow2Inverse(Bits(reply, 3, 0));
    units->timeUnit = Pow2Inverse(Bits(reply, 19, 16));
    // The factor 1000 is built in, unlike in the MSR variants, so counts per millisecond times
    // this unit are watts. A reply of 0x000A0E03 gives 1/8 for power, 1/1024 for time and
    // 1000/16384 for energy.
    units->energyUnit = 1000.0 * Pow2Inverse(Bits(reply, 12, 8));
}

// Which counter an energy reader follows and how it treats spikes.
struct EnergyCounter {
    std::uint32_t msr;
    const char* readName;  // the counter read's name in trace lines
    bool capped;           // core and graphics readers repeat their last power above the cap
};

// Not capped: UpdateEnergy stores the package rate as computed, where the core and graphics rates
// must first pass the spike test.
constexpr EnergyCounter kPackageCounter{0x611, "GetPackEnergyMsr", false};
constexpr EnergyCounter kCoreCounter{0x639, "GetPriEnergyMsr", true};
constexpr EnergyCounter kGraphicsCounter{0x641, "GetSecEnergyMsr", true};

// The time stamp that times the energy counters: processor 0's, read in their request.
constexpr std::uint32_t kTimeStampMsr = 0x10;
// Counters and stamp are asked of the same processor, so an offset between two processors' stamps
// cannot enter an interval.
constexpr std::uint32_t kTimeStampCpu = 0;
// Sizes the request array in ReadEnergyMoment, which cuts longer lists down to this number. Raise
// it before asking for a fourth counter, or that counter's value and status stay unwritten.
constexpr std::size_t kMostCounters = 3;

HaldenStatus ReadLimits(PowerLimitInfo* limits) {
    const HaldenStatus status = GetTurboPowerLimitMsr(1, limits);
    if (status != kSuccess) CT_TRACE(telemetry::kTraceError, "\n GetTurboPowerLimitMsrAlgo1 failed ");
    return status;
}

// One counter's new sample: the reader's power over the interval since its previous sample.
void UpdateEnergy(const EnergyCounter& counter, EnergyReader& reader, std::uint32_t value,
                  const EnergyMoment& moment, const PowerLimitInfo& limits, double energyUnit,
                  double* power) {
    // Runs for uncapped counters as well, because it also records the present cap; it must be
    // called once per sample.
    const double cap = IntervalCap(reader, SpikeCap(limits));
    // A flag marks the first sample rather than a zero counter, so a counter that really reads 0
    // is a valid baseline. Without an earlier sample the value is compared with itself and the
    // difference is 0.
    const std::uint32_t previous = reader.counted ? reader.previousCounter : value;
    const std::uint32_t delta = value - previous;  // modulo 2^32: the counter wraps
    // The Algo last given to GetCPUPowerInfoMsr, so it also affects samples requested through
    // ReadEnergy. Mode 2 leaves out the factor 1000, and mode 3 skips the cap and leaves lastPower
    // alone.
    const std::uint32_t mode = State().powerMode;
    const double elapsedMs = ElapsedMs(reader, moment);

    double result = 0.0;
    if (!counter.capped) {
        // For an uncapped counter, no counts means no news, and the last power is repeated. The
        // capped branch below treats the same case as a true 0.
        if (!(elapsedMs > 0.0) || delta == 0) {
            result = reader.lastPower;
        } else {
            result = delta * energyUnit / elapsedMs;
            // Energy over milliseconds times 1000 gives watts: with a unit of 1/16384 J, 32768
            // counts in 100 ms are 2 J, or 20 W.
            if (mode != 2) result *= 1000.0;
        }
        if (mode != 3) reader.lastPower = result;
    } else {
        if (!(elapsedMs > 0.0)) {
            *power = reader.lastPower;
            // Leaves before the baseline moves, so the counts gathered so far fall into the next
            // interval that has a length.
            return;
        }
        // With no counts the result stays 0, which stands as a reading of a resting unit and not
        // as a failure.
        if (delta != 0) {
            result = delta * energyUnit / elapsedMs;
            if (mode != 2) result *= 1000.0;
        }
        // The power of one count over this interval, scaled by the same mode as the result so that
        // the two can be compared.
        const double countPower = energyUnit / elapsedMs * (mode != 2 ? 1000.0 : 1.0);
        if (mode != 3) {
            if (AboveCap(result, cap, countPower)) {
                // A spike is replaced by the last accepted power and does not become the new one.
                result = reader.lastPower;
            } else {
                reader.lastPower = result;
            }
        }
    }
    // Also reached after a rejected spike, so its energy is dropped rather than carried into the
    // next interval.
    reader.previousCounter = value;
    reader.counted = true;
    reader.previousTime = moment.ms;
    reader.previousStamp = moment.stamp;
    // A result of 0 falls back to lastPower. For a capped counter outside mode 3 an accepted 0 was
    // just stored there, so 0 is still reported; in mode 3 the older power comes back.
    const bool report = counter.msr == kCoreCounter.msr ? result != 0.0 : result > 0.0;
    *power = report ? result : reader.lastPower;
}

HaldenStatus ReadEnergy(const EnergyCounter& counter, EnergyReader& reader, bool reset, double* power,
                        double energyUnit) {
    // Happens before the checks below, so a reset takes effect even if the call then fails.
    if (reset) reader = EnergyReader{};
    if (power == nullptr) return kNullPointer;
    if (!(energyUnit > 0.0)) return kFailure;
    PowerLimitInfo limits{};
    // Read ahead of the counter, so failed limits return with the reader's baseline and last power
    // as they were.
    HaldenStatus status = ReadLimits(&limits);
    if (status != kSuccess) return status;
    std::uint32_t value = 0;
    HaldenStatus counterStatus = kFailure;
    EnergyMoment moment;
    if ((status = ReadEnergyMoment(&counter.msr, 1, &value, &counterStatus, &moment)) != kSuccess)
        return status;
    // A failed counter carries the value 0; passing that to UpdateEnergy would set a false
    // baseline, so the reader is left alone.
    if (counterStatus != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n %s failed", counter.readName);
        return counterStatus;
    }
    UpdateEnergy(counter, reader, value, moment, limits, energyUnit, power);
    return kSuccess;
}

// The core, graphics and package powers from one request of their counters: each rate's energy
// and time, and the three of them, show one moment, so the rest of the package is what the
// package drew beside its cores and graphics. Answers which of them were read (bits 0, 1, 2);
// a counter that fails leaves its power 0.
std::uint32_t ReadPowerMoment(double energyUnit, double* core, double* graphics, double* package) {
    // An answer of 0 means that no power was read, and GetCPUPowerInfoMsr then repeats its stored
    // values. The negated test refuses NaN too.
    if (!(energyUnit > 0.0)) return 0;
    PowerLimitInfo limits{};
    if (ReadLimits(&limits) != kSuccess) return 0;
    // The arrays run in parallel and their order fixes the answer's bits: core 1, graphics 2,
    // package 4. GetCPUPowerInfoMsr tests those bits, so a new order here needs a change there.
    const EnergyCounter* counters[] = {&kCoreCounter, &kGraphicsCounter, &kPackageCounter};
    EnergyReader* readers[] = {&State().coreEnergy, &State().graphicsEnergy, &State().packageEnergy};
    double* powers[] = {core, graphics, package};
    const std::uint32_t msrs[] = {kCoreCounter.msr, kGraphicsCounter.msr, kPackageCounter.msr};
    std::uint32_t values[3] = {};
    HaldenStatus statuses[3] = {};
    EnergyMoment moment;
    if (ReadEnergyMoment(msrs, 3, values, statuses, &moment) != kSuccess) return 0;
    std::uint32_t read = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        // One failed counter does not spoil the others. Its reader keeps the old baseline, so its
        // next good sample covers the longer interval.
        if (statuses[i] != kSuccess) {
            CT_TRACE(telemetry::kTraceError, "\n %s failed", counters[i]->readName);
            continue;
        }
        UpdateEnergy(*counters[i], *readers[i], values[i], moment, limits, energyUnit, powers[i]);
        read |= 1u << i;
    }
    return read;
}

// The time-stamp counter's rate: the base ratio times the bus clock, as the processor runs it, or
// the measured rate where the ratio cannot be read.
double TimeStampHz() {
    LibraryState& state = State();
    // Once derived from the ratio, the rate is kept and the register is not read again.
    if (state.timeStampHz > 0.0) return state.timeStampHz;
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    // The bus clock is tested first, which spares the register read when there is nothing to
    // multiply; a ratio of 0 counts as unreadable.
    if (state.busClock > 0.0 && ReadSharedMsr(Registers().MSR_PLATFORM_INFO, &high, &low) == kSuccess &&
        Bits(low, 15, 8) != 0) {
        // The bus clock is in MHz: a ratio of 24 at 100 MHz gives 2.4e9 ticks per second.
        state.timeStampHz = Bits(low, 15, 8) * state.busClock * 1e6;
        return state.timeStampHz;
    }
    // The measured rate is not stored in timeStampHz, so the next call tries the ratio again.
    return state.tscFrequency * 1e6;
}

// Time-constant average: the stored value moves towards the current one by elapsed / tau, and
// never past it (a gap longer than the window lands on the current power).
double Average(double stored, double current, std::uint64_t elapsedMs, double tauSeconds) {
    // The window must be positive; callers pass one second or more. With 280 ms elapsed and a
    // window of 28 s the weight is 0.01, so a step from 20 W to 60 W moves the average to 20.4 W.
    // A gap of 30 s has its weight held at 1.0.
    const double weight = std::min(1.0, static_cast<double>(elapsedMs) / (tauSeconds * 1000.0));
    return stored + (current - stored) * weight;
}

}  // namespace

// Fetches the counters and the time stamp in one list and then the millisecond clock. The returned
// status is the clock's alone; each counter's outcome is in statuses, and callers must check it
// before using the value.
HaldenStatus ReadEnergyMoment(const std::uint32_t* msrs, std::size_t count, std::uint32_t* values,
                              HaldenStatus* statuses, EnergyMoment* moment) {
    telemetry::MsrListRead reads[kMostCounters + 1];
    count = std::min(count, kMostCounters);
    for (std::size_t i = 0; i < count; ++i) reads[i] = {kTimeStampCpu, msrs[i]};
    // The stamp takes the slot behind the counters, which is why the array has one more place than
    // kMostCounters.
    reads[count] = {kTimeStampCpu, kTimeStampMsr};
    telemetry::Hardware().ReadMSRList(reads, count + 1);
    for (std::size_t i = 0; i < count; ++i) {
        statuses[i] = reads[i].status;
        values[i] = reads[i].status == kSuccess ? reads[i].low : 0;
        if (reads[i].status != kSuccess) CT_TRACE(telemetry::kTraceError, "\n Read MSR failed");
    }
    const auto stamp = (std::uint64_t{reads[count].high} << 32) | reads[count].low;
    // A stamp of 0 means there is none, and ElapsedMs then falls back on the millisecond clock.
    moment->stamp = reads[count].status == kSuccess ? stamp : 0;
    // Read even when the stamp is good, since the next sample may lack one and will then need this
    // time as its starting point.
    const HaldenStatus status = NowMs(&moment->ms);
    if (status != kSuccess) CT_TRACE(telemetry::kTraceError, "\n osGetCurrentTimeinMilliSec failed");
    return status;
}

// Gives 0.0 whenever time did not move forward, which callers take as no interval to divide by.
double ElapsedMs(const EnergyReader& reader, const EnergyMoment& moment) {
    // Stamps can be used only if both ends of the interval have one; mixing a stamp with a clock
    // reading would compare different units.
    if (moment.stamp != 0 && reader.previousStamp != 0) {
        const double hz = TimeStampHz();
        if (hz > 0.0) {
            // At 2.4e9 ticks per second, 240,000,000 ticks are 100 ms. A stamp that is not larger
            // than the previous one, as after a counter restart, yields 0.0 instead of a wrapped
            // difference.
            return moment.stamp > reader.previousStamp
                       ? static_cast<double>(moment.stamp - reader.previousStamp) / hz * 1000.0
                       : 0.0;
        }
    }
    return moment.ms > reader.previousTime ? static_cast<double>(moment.ms - reader.previousTime) : 0.0;
}

// Returns the larger of the caps at the two ends of the interval, or 0.0 for no cap if either end
// had none. When a limit drops from 90 W to 45 W, this interval is still judged against 90 and the
// next against 45.
double IntervalCap(EnergyReader& reader, double capNow) {
    const double cap = capNow > 0.0 && reader.previousCap > 0.0 ? std::max(capNow, reader.previousCap) : 0.0;
    // Must follow the comparison above, which needs the cap of the previous sample.
    reader.previousCap = capNow;
    return cap;
}

// Updates the caller's stored average in place and returns it. A stored value of 0 or less means
// there is no average yet, which is how callers restart one.
double CappedAverage(double& stored, double current, std::uint64_t elapsedMs, double tauSeconds, double cap) {
    // A new average starts at the current power, but not above the cap: 150 W against a cap of 100
    // W starts at 100.
    if (stored <= 0.0) stored = cap > 0.0 ? std::min(current, cap) : current;
    double average = Average(stored, current, elapsedMs, tauSeconds);
    // Only a rise above the cap is refused. An average that is already higher, as after the limit
    // was lowered, can still fall: from 130 W towards 110 W it moves down although the cap is 100.
    if (cap > 0.0 && average > cap && average > stored) average = stored;
    stored = average;
    return average;
}

// Decodes three exponents from one register: watts, seconds and joules per count. The record is
// written only after a successful read, so users of the shared units keep the earlier ones when
// the register fails.
HaldenStatus GetPackagePowerSkuUnitMsrAlgo1(PowerSkuUnits* units) {
    std::uint32_t low = 0;
    const HaldenStatus status = ReadUnitsMsr(__func__, units, &low);
    if (status != kSuccess) return status;
    units->powerUnit = Pow2Inverse(Bits(low, 3, 0));
    units->timeUnit = Pow2Inverse(Bits(low, 19, 16));
    units->energyUnit = Pow2Inverse(Bits(low, 12, 8));
    return kSuccess;
}

HaldenStatus GetPackagePowerSkuUnitMsrAlgo2(PowerSkuUnits* units) {
    std::uint32_t low = 0;
    const HaldenStatus status = ReadUnitsMsr(__func__, units, &low);
    if (status != kSuccess) return status;
    units->powerUnit = Pow2Inverse(Bits(low, 3, 0));
    // This variant takes the time unit as a fixed 1.0 and decodes only power and energy.
    units->timeUnit = 1.0;
    units->energyUnit = Pow2Inverse(Bits(low, 12, 8));
    return kSuccess;
}

HaldenStatus GetPackagePowerSkuUnitMsrAlgo3(PowerSkuUnits* units) {
    std::uint32_t low = 0;
    const HaldenStatus status = ReadUnitsMsr(__func__, units, &low);
    if (status != kSuccess) return status;
    units->powerUnit = 0.032;
    units->timeUnit = 1.0;
    // Here the exponent counts upwards and the step is in thousandths: 5 gives 32 / 1000 = 0.032.
    // Power and time units are fixed in this variant.
    units->energyUnit = static_cast<double>(1ull << Bits(low, 12, 8)) / 1000.0;
    return kSuccess;
}

// Units for values that arrive through the PECI mailbox. A failed read leaves the record alone,
// while a zero reply clears it and still counts as success.
HaldenStatus GetPackagePECIPowerSkuUnitAlgo1(PowerSkuUnits* units) {
    if (units == nullptr) return kNullPointer;
    std::uint32_t reply = 0;
    const HaldenStatus status = GetPECIMmioMailBox(0x1E, 0, &reply);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n GetPECIMmioMailBox failed");
        return status;
    }
    DecodePeciUnits(reply, units);
    return kSuccess;
}

// Asks for the same index as the first variant through the other mailbox route; sharing
// DecodePeciUnits keeps the results of both alike.
HaldenStatus GetPackagePECIPowerSkuUnitAlgo2(PowerSkuUnits* units) {
    if (units == nullptr) return kNullPointer;
    std::uint32_t reply = 0;
    const HaldenStatus status =
        getMailBoxDataForSolver(MailboxRequest{0, 3, 0x1E}, kMailboxInterface, kMailboxData, &reply);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n getMailBoxDataForSolver failed");
        return status;
    }
    DecodePeciUnits(reply, units);
    return kSuccess;
}

// Gives the energy unit already multiplied by 1000, so counts per millisecond times this are
// watts. It is written only on success, and EnsureCalibration relies on that.
HaldenStatus GetCalibration(double* calibration) {
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    const HaldenStatus status = ReadSharedMsr(0x606, &high, &low);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n Read MSR failed");
        return status;
    }
    *calibration = 1000.0 * Pow2Inverse(Bits(low, 12, 8));
    return kSuccess;
}

// Expects a non-null record, which its facade caller has checked. The shared units are refreshed
// first because each field below is scaled by them.
HaldenStatus GetPackagePowerSkuMsrAlgo1(PowerSkuInfo* sku) {
    GetPackagePowerSkuUnitMsrAlgo1(&State().units);
    const PowerSkuUnits& units = State().units;
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    const HaldenStatus status = ReadSharedMsr(State().registers.MSR_PACKAGE_POWER_SKU, &high, &low);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n Read MSR failed");
        return status;
    }
    // The time is a small floating-point number: a power of two times 1 plus quarters. An exponent
    // of 15 with one quarter and a unit of 1/1024 s gives 32768 * 1.25 / 1024 = 40 s.
    sku->maxTime =
        static_cast<double>(1ull << Bits(high, 20, 16)) * (1.0 + Bits(high, 22, 21) * 0.25) * units.timeUnit;
    sku->maxPower = Bits(high, 14, 0) * units.powerUnit;
    sku->minPower = Bits(low, 30, 16) * units.powerUnit;
    sku->tdpPower = Bits(low, 14, 0) * units.powerUnit;
    return kSuccess;
}

// Uses the same reader as ReadPowerMoment, so a call between two samples of GetCPUPowerInfoMsr
// moves the baseline and shortens the interval of the next one.
HaldenStatus GetPackagePowerAlgo1(bool reset, double* power, double energyUnit) {
    return ReadEnergy(kPackageCounter, State().packageEnergy, reset, power, energyUnit);
}

HaldenStatus GetIACorePowerMsrAlgo1(bool reset, double* power, double energyUnit) {
    return ReadEnergy(kCoreCounter, State().coreEnergy, reset, power, energyUnit);
}

HaldenStatus GetGTCorePowerMsrAlgo1(bool reset, double* power, double energyUnit) {
    return ReadEnergy(kGraphicsCounter, State().graphicsEnergy, reset, power, energyUnit);
}

}  // namespace cputhermal

using namespace cputhermal;

// Takes the state lock itself and is also called from bodies in this file, which is why that lock
// has to be recursive. An unknown Algo fails and leaves the units as they were.
HaldenStatus GetPackagePowerSkuUnitMsr(std::int32_t Algo, PowerSkuUnits* units) {
    std::lock_guard<std::recursive_mutex> guard(StateLock());
    CT_TRACE(telemetry::kTraceEntry, "Algo %d Units %p", Algo, static_cast<void*>(units));
    HaldenStatus status = kFailure;
    if (units != nullptr) {
        switch (Algo) {
            case 0:
            case 1:
                status = GetPackagePowerSkuUnitMsrAlgo1(units);
                break;
            case 2:
                status = GetPackagePowerSkuUnitMsrAlgo2(units);
                break;
            case 3:
                status = GetPackagePowerSkuUnitMsrAlgo3(units);
                break;
            default:
                break;
        }
    }
    CT_TRACE(telemetry::kTraceExit, "\n return status : 0x%x", status);
    return status;
}

HaldenStatus GetPackagePowerSkuMsr(std::int32_t Algo, PowerSkuInfo* sku) {
    // The trace shows what the record holds on entry and dereferences it, so null is ruled out
    // here as well as inside the facade.
    if (sku != nullptr) {
        CT_TRACE(telemetry::kTraceParam, "Max Time %f Max Power %f Min Power %f TDPPower %f", sku->maxTime,
                 sku->maxPower, sku->minPower, sku->tdpPower);
    }
    return RunFacade(__func__, Algo, sku, true, [&]() -> HaldenStatus {
        if (sku == nullptr) return kNullPointer;
        if (Algo == 0 || Algo == 1) return GetPackagePowerSkuMsrAlgo1(sku);
        return kFailure;
    });
}

HaldenStatus GetCPUPowerInfoMsr(std::int32_t Algo, CPUPowerInfo* info) {
    return RunFacade(__func__, Algo, info, true, [&]() -> HaldenStatus {
        if (info == nullptr) return kNullPointer;
        LibraryState& state = State();
        LibraryState::PowerInfo& stored = state.powerInfo;
        if (Algo == 99) {
            // Clears the published powers, averages and sample time; the energy readers and the
            // stored mode stay as they are. The time then restarts at now, so this call returns
            // the cleared values.
            stored = LibraryState::PowerInfo{};
        } else if (Algo < 0 || Algo > 3) {
            return kFailure;
        } else {
            // Stored before any sampling because UpdateEnergy takes its scale and its cap handling
            // from it.
            state.powerMode = static_cast<std::uint32_t>(Algo);
        }
        CT_TRACE(telemetry::kTraceEntry, " powerConsumed Addr=0x%p", static_cast<void*>(info));

        std::uint64_t now = 0;
        HaldenStatus status = NowMs(&now);
        if (status != kSuccess) {
            CT_TRACE(telemetry::kTraceError, "\n osGetCurrentTimeInMilliSec failed");
            return status;
        }
        // The first call has no interval behind it: it starts the clock and returns the stored
        // values.
        if (stored.lastSampleTime == 0) stored.lastSampleTime = now;
        // Readings closer together than 2 ms repeat the stored values without a register access.
        if (now < stored.lastSampleTime + 2) {
            info->corePower = stored.core;
            info->graphicsPower = stored.graphics;
            info->packagePower = stored.package;
            info->restPower = stored.rest;
            info->avgCorePower = stored.avgCore;
            info->avgGraphicsPower = stored.avgGraphics;
            info->avgPackagePower = stored.avgPackage;
            info->avgRestPower = stored.avgRest;
            return kSuccess;
        }
        // Weighs the averages only; the powers are divided by the time between the counters' own
        // samples.
        const std::uint64_t elapsed = now - stored.lastSampleTime;

        PowerSkuUnits units{};
        // The status can be left aside because ReadPowerMoment refuses a unit that is not
        // positive, and the stored powers are then repeated.
        GetPackagePowerSkuUnitMsr(Algo, &units);
        double core = 0.0;
        double graphics = 0.0;
        double package = 0.0;
        // A reading that failed repeats the stored power; one that succeeded stands, 0 W included
        // (graphics at rest draw nothing: their counter stops).
        const std::uint32_t read = ReadPowerMoment(units.energyUnit, &core, &graphics, &package);
        if ((read & 1u) == 0) core = stored.core;
        if ((read & 2u) == 0) graphics = stored.graphics;
        if ((read & 4u) == 0) package = stored.package;
        info->corePower = stored.core = core;
        info->graphicsPower = stored.graphics = graphics;
        info->packagePower = stored.package = package;
        stored.lastSampleTime = now;
        // A failed reading mixes an older power with new ones, and the parts can then exceed the
        // whole. With 15 W for the package, 9 for the cores and 7 for graphics the difference is
        // -1, which is reported as 0.
        const double rest = std::max(0.0, package - (core + graphics));
        info->restPower = stored.rest = rest;

        PowerLimitInfo limits{};
        // The powers are already delivered and stored at this point, so failed limits cost only
        // the averages.
        status = GetTurboPowerLimitMsr(Algo, &limits);
        if (status != kSuccess) {
            CT_TRACE(telemetry::kTraceError, "\n GetTurboPowerLimitMsrAlgo1 failed ");
            return status;
        }
        // One table sends all four averages through the same rule, so a change to the window or
        // the cap applies to each of them.
        struct {
            double current;
            double* average;
            double* field;
        } const rows[] = {{package, &stored.avgPackage, &info->avgPackagePower},
                          {core, &stored.avgCore, &info->avgCorePower},
                          {graphics, &stored.avgGraphics, &info->avgGraphicsPower},
                          {rest, &stored.avgRest, &info->avgRestPower}};
        for (const auto& row : rows) {
            if (limits.pl1TimeWindow < 1.0) {
                // A window too short to average over (a power workload's run) has no average: one
                // from before it would stand for the whole run, so none is shown and the next
                // window starts afresh.
                *row.average = 0.0;
                *row.field = 0.0;
            } else if (row.current > 0.0) {
                *row.field = CappedAverage(*row.average, row.current, elapsed, limits.pl1TimeWindow,
                                           EnabledPl2Power(limits));
            }
        }
        return kSuccess;
    });
}

// Delivers only the average package power, over a window taken from the MMIO and PECI limits. Its
// energy reader sits in its own stored state, so it does not disturb the baselines of
// GetCPUPowerInfoMsr.
HaldenStatus GetCPUPowerInfoMmioPeci(std::int32_t Algo, CPUPowerInfo* info) {
    return RunFacade(__func__, Algo, info, true, [&]() -> HaldenStatus {
        if (info == nullptr) return kNullPointer;
        LibraryState::MmioPeciPower& stored = State().mmioPeci;
        if (Algo == 99) {
            // The energy reader is part of this record, so the counter baseline goes together with
            // the average.
            stored = LibraryState::MmioPeciPower{};
            info->avgPackagePower = 0.0;
            return kSuccess;
        }
        if (Algo != 0 && Algo != 1) return kFailure;

        std::uint64_t now = 0;
        HaldenStatus status = NowMs(&now);
        if (status != kSuccess) {
            CT_TRACE(telemetry::kTraceError, "\n osGetCurrentTimeInMilliSec failed");
            return status;
        }
        if (stored.lastSampleTime == 0) stored.lastSampleTime = now;
        // The order matters: a clock that stepped back is caught first, before the unsigned
        // subtraction could wrap to a huge interval.
        if (now <= stored.lastSampleTime || now - stored.lastSampleTime < 2) {
            info->avgPackagePower = stored.avgPackage;
            return kSuccess;
        }
        const std::uint64_t elapsed = now - stored.lastSampleTime;

        // The MSR limits supply only the PL2 cap used at the end; the window comes from the other
        // two sources.
        PowerLimitInfo msrLimits{};
        status = GetTurboPowerLimitMsr(Algo, &msrLimits);
        if (status != kSuccess) {
            CT_TRACE(telemetry::kTraceError, "\n GetTurboPowerLimitMsrAlgo1 failed ");
            return status;
        }
        PowerSkuUnits units{};
        GetPackagePowerSkuUnitMsr(Algo, &units);
        double package = 0.0;
        ReadEnergy(kPackageCounter, stored.packageEnergy, false, &package, units.energyUnit);
        // Set directly after the counter was sampled, so the time and the counter baseline stay in
        // step even if one of the limit reads below fails.
        stored.lastSampleTime = now;

        PowerLimitInfo mmioLimits{};
        status = GetTurboPowerLimitMmioAlgo1(&mmioLimits);
        if (status != kSuccess) {
            CT_TRACE(telemetry::kTraceError, "\n GetTurboPowerLimitMmioAlgo1 failed ");
            return status;
        }
        PowerLimitInfo peciLimits{};
        status = GetPkgTurboPowerLimitPeciMmioAlgo1(&peciLimits);
        if (status != kSuccess) {
            CT_TRACE(telemetry::kTraceError, "\n GetPackagePECIPowerSkuUnitAlgo1 failed ");
            return status;
        }

        // The tighter of the two windows that make sense (a second or more).
        const double m = mmioLimits.pl1TimeWindow;
        const double p = peciLimits.pl1TimeWindow;
        // Neither source names a window, so there is nothing to average over; the stored average
        // is kept for a later call.
        if (m == 0.0 && p == 0.0) return kFailure;
        double tau = 0.0;
        if (m >= 1.0 && p >= 1.0) {
            // With windows of 28 s and 8 s the average follows 8.
            tau = std::min(m, p);
        } else if (m >= 1.0 || p >= 1.0) {
            // Exactly one window is a second or longer, and the larger value must be that one: 28
            // and 0.5 give 28.
            tau = std::max(m, p);
        } else {
            // Both too short to average over (a power workload's run): no average, and the next
            // window starts afresh rather than from one taken before the run.
            stored.avgPackage = 0.0;
            info->avgPackagePower = 0.0;
            return kSuccess;
        }
        info->avgPackagePower =
            CappedAverage(stored.avgPackage, package, elapsed, tau, EnabledPl2Power(msrLimits));
        return kSuccess;
    });
}
