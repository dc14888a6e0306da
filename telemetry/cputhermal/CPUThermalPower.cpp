// Power units, power SKU and the package, core and graphics power readings.
#include <algorithm>
#include <cmath>

#include "telemetry/cputhermal/CPUThermalInternal.h"

namespace cputhermal {
namespace {

constexpr double Pow2Inverse(std::uint32_t exponent) {
    return 1.0 / static_cast<double>(1ull << exponent);
}

HaldenStatus ReadUnitsMsr(const char* name, PowerSkuUnits* units, std::uint32_t* low) {
    CT_TRACE(telemetry::kTraceEntry, "%s Units %p", name, static_cast<void*>(units));
    if (units == nullptr) return kNullPointer;
    CT_TRACE(telemetry::kTraceParam, "TimeUnit %f PowerUnit %f EnergyUnit %f", units->timeUnit,
             units->powerUnit, units->energyUnit);
    std::uint32_t high = 0;
    const HaldenStatus status = ReadSharedMsr(State().registers.MSR_PACKAGE_POWER_SKU_UNIT, &high, low);
    if (status != kSuccess) CT_TRACE(telemetry::kTraceError, "\n Read MSR failed");
    return status;
}

void DecodePeciUnits(std::uint32_t reply, PowerSkuUnits* units) {
    if (reply == 0) {
        *units = PowerSkuUnits{};
        return;
    }
    units->powerUnit = Pow2Inverse(Bits(reply, 3, 0));
    units->timeUnit = Pow2Inverse(Bits(reply, 19, 16));
    units->energyUnit = 1000.0 * Pow2Inverse(Bits(reply, 12, 8));
}

// Which counter an energy reader follows and how it treats spikes.
struct EnergyCounter {
    std::uint32_t msr;
    const char* readName;  // the counter read's name in trace lines
    bool capped;           // core and graphics readers repeat their last power above the cap
};

constexpr EnergyCounter kPackageCounter{0x611, "GetPackEnergyMsr", false};
constexpr EnergyCounter kCoreCounter{0x639, "GetPriEnergyMsr", true};
constexpr EnergyCounter kGraphicsCounter{0x641, "GetSecEnergyMsr", true};

HaldenStatus ReadEnergyCounter(const EnergyCounter& counter, std::uint32_t* value) {
    std::uint32_t high = 0;
    const HaldenStatus status = ReadMsr(counter.msr, &high, value);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n Read MSR failed");
        CT_TRACE(telemetry::kTraceError, "\n %s failed", counter.readName);
    }
    return status;
}

HaldenStatus ReadEnergy(const EnergyCounter& counter, EnergyReader& reader, bool reset, double* power,
                        double energyUnit) {
    if (reset) reader = EnergyReader{};
    if (power == nullptr) return kNullPointer;
    if (!(energyUnit > 0.0)) return kFailure;

    std::uint64_t now = 0;
    std::uint32_t value = 0;
    PowerLimitInfo limits{};
    auto readTime = [&]() {
        const HaldenStatus status = NowMs(&now);
        if (status != kSuccess) CT_TRACE(telemetry::kTraceError, "\n osGetCurrentTimeinMilliSec failed");
        return status;
    };
    auto readLimits = [&]() {
        const HaldenStatus status = GetTurboPowerLimitMsr(1, &limits);
        if (status != kSuccess) CT_TRACE(telemetry::kTraceError, "\n GetTurboPowerLimitMsrAlgo1 failed ");
        return status;
    };
    HaldenStatus status = kSuccess;
    if (!counter.capped) {
        if ((status = readTime()) != kSuccess || (status = readLimits()) != kSuccess ||
            (status = ReadEnergyCounter(counter, &value)) != kSuccess)
            return status;
    } else {
        if ((status = ReadEnergyCounter(counter, &value)) != kSuccess ||
            (status = readLimits()) != kSuccess || (status = readTime()) != kSuccess)
            return status;
    }

    const double cap = limits.pl2Power != 0.0 ? limits.pl2Power : 2.0 * limits.pl1Power;
    const std::uint32_t previous = reader.previousCounter == 0 ? value : reader.previousCounter;
    const std::uint32_t delta = value - previous;  // modulo 2^32: the counter wraps
    const std::uint32_t mode = State().powerMode;

    double result = 0.0;
    if (!counter.capped) {
        if (now <= reader.previousTime || delta == 0) {
            result = reader.lastPower;
        } else {
            result = delta * energyUnit / static_cast<double>(now - reader.previousTime);
            if (mode != 2) result *= 1000.0;
        }
        if (mode != 3) reader.lastPower = result;
    } else {
        if (now <= reader.previousTime) {
            *power = reader.lastPower;
            return kSuccess;
        }
        if (delta != 0) {
            result = delta * energyUnit / static_cast<double>(now - reader.previousTime);
            if (mode != 2) result *= 1000.0;
        }
        if (mode != 3) {
            if (cap > 0.0 && result > cap) {
                result = reader.lastPower;
            } else {
                reader.lastPower = result;
            }
        }
    }
    reader.previousCounter = value;
    reader.previousTime = now;
    const bool report = counter.msr == kCoreCounter.msr ? result != 0.0 : result > 0.0;
    *power = report ? result : reader.lastPower;
    return kSuccess;
}

// Time-constant average: the stored value moves towards the current one by elapsed / tau.
double Average(double stored, double current, std::uint64_t elapsedMs, double tauSeconds) {
    return stored + (current - stored) * static_cast<double>(elapsedMs) / (tauSeconds * 1000.0);
}

}  // namespace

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
    units->energyUnit = static_cast<double>(1ull << Bits(low, 12, 8)) / 1000.0;
    return kSuccess;
}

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
    sku->maxTime =
        static_cast<double>(1ull << Bits(high, 20, 16)) * (1.0 + Bits(high, 22, 21) * 0.25) * units.timeUnit;
    sku->maxPower = Bits(high, 14, 0) * units.powerUnit;
    sku->minPower = Bits(low, 30, 16) * units.powerUnit;
    sku->tdpPower = Bits(low, 14, 0) * units.powerUnit;
    return kSuccess;
}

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
            stored = LibraryState::PowerInfo{};
        } else if (Algo < 0 || Algo > 3) {
            return kFailure;
        } else {
            state.powerMode = static_cast<std::uint32_t>(Algo);
        }
        CT_TRACE(telemetry::kTraceEntry, " powerConsumed Addr=0x%p", static_cast<void*>(info));

        std::uint64_t now = 0;
        HaldenStatus status = NowMs(&now);
        if (status != kSuccess) {
            CT_TRACE(telemetry::kTraceError, "\n osGetCurrentTimeInMilliSec failed");
            return status;
        }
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
        const std::uint64_t elapsed = now - stored.lastSampleTime;

        PowerSkuUnits units{};
        GetPackagePowerSkuUnitMsr(Algo, &units);
        double core = 0.0;
        double graphics = 0.0;
        double package = 0.0;
        // A reading that failed repeats the stored power; one that succeeded stands, 0 W included
        // (graphics at rest draw nothing: their counter stops).
        if (GetIACorePowerMsrAlgo1(false, &core, units.energyUnit) != kSuccess) core = stored.core;
        if (GetGTCorePowerMsrAlgo1(false, &graphics, units.energyUnit) != kSuccess)
            graphics = stored.graphics;
        if (GetPackagePowerAlgo1(false, &package, units.energyUnit) != kSuccess) package = stored.package;
        info->corePower = stored.core = core;
        info->graphicsPower = stored.graphics = graphics;
        info->packagePower = stored.package = package;
        stored.lastSampleTime = now;
        const double rest = std::max(0.0, package - (core + graphics));
        info->restPower = stored.rest = rest;

        PowerLimitInfo limits{};
        status = GetTurboPowerLimitMsr(Algo, &limits);
        if (status != kSuccess) {
            CT_TRACE(telemetry::kTraceError, "\n GetTurboPowerLimitMsrAlgo1 failed ");
            return status;
        }
        struct {
            double current;
            double* average;
            double* field;
        } const rows[] = {{package, &stored.avgPackage, &info->avgPackagePower},
                          {core, &stored.avgCore, &info->avgCorePower},
                          {graphics, &stored.avgGraphics, &info->avgGraphicsPower},
                          {rest, &stored.avgRest, &info->avgRestPower}};
        for (const auto& row : rows) {
            if (*row.average <= 0.0 && row.current > 0.0) *row.average = row.current;
            if (row.current > 0.0 && limits.pl1TimeWindow >= 1.0) {
                double average = Average(*row.average, row.current, elapsed, limits.pl1TimeWindow);
                if (average > limits.pl2Power) average = *row.average;
                *row.average = average;
                *row.field = average;
            }
        }
        return kSuccess;
    });
}

HaldenStatus GetCPUPowerInfoMmioPeci(std::int32_t Algo, CPUPowerInfo* info) {
    return RunFacade(__func__, Algo, info, true, [&]() -> HaldenStatus {
        if (info == nullptr) return kNullPointer;
        LibraryState::MmioPeciPower& stored = State().mmioPeci;
        if (Algo == 99) {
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
        if (now <= stored.lastSampleTime || now - stored.lastSampleTime < 2) {
            info->avgPackagePower = stored.avgPackage;
            return kSuccess;
        }
        const std::uint64_t elapsed = now - stored.lastSampleTime;

        PowerLimitInfo msrLimits{};
        status = GetTurboPowerLimitMsr(Algo, &msrLimits);
        if (status != kSuccess) {
            CT_TRACE(telemetry::kTraceError, "\n GetTurboPowerLimitMsrAlgo1 failed ");
            return status;
        }
        PowerSkuUnits units{};
        GetPackagePowerSkuUnitMsr(Algo, &units);
        double package = 0.0;
        GetPackagePowerAlgo1(false, &package, units.energyUnit);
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

        // The tighter of the two windows that make sense.
        const double m = mmioLimits.pl1TimeWindow;
        const double p = peciLimits.pl1TimeWindow;
        double tau = 0.0;
        if (m == 0.0 && p == 0.0) return kFailure;
        if (m >= 1.0 && p >= 1.0) {
            tau = std::min(m, p);
        } else if (m < 1.0 && p > 1.0) {
            tau = p;
        } else if (m > 1.0 && p < 1.0) {
            tau = m;
        } else {
            return kFailure;
        }
        if (stored.avgPackage <= 0.0 && package > 0.0) stored.avgPackage = package;
        double average = Average(stored.avgPackage, package, elapsed, tau);
        if (average > msrLimits.pl2Power) average = stored.avgPackage;
        stored.avgPackage = average;
        info->avgPackagePower = average;
        return kSuccess;
    });
}
