// Core and package temperatures, TjMax and its cache, the TCC and T-control offsets, the thermal
// margin and the averaged junction temperature.
#include <cmath>

#include "telemetry/cputhermal/CPUThermalInternal.h"

namespace cputhermal {
namespace {

// Bit 31 of a thermal status word; while it is clear, the distance field in the same word must not
// be used.
constexpr std::uint32_t kReadingValid = 1u << 31;
// These three offsets are fixed here rather than taken from the register map, and are read
// relative to State().mchBar.
constexpr std::uint32_t kPackageTemperatureMmio = 0x5978;
constexpr std::uint32_t kTjAverageMmio = 0x6200;
constexpr std::uint32_t kTjAverageTauMmio = 0x5820;

// Reads one MSR and logs the caller's text on failure. The text goes through "%s", so it must not
// be null, and a percent sign in it is printed as it stands.
HaldenStatus ReadMsrTraced(std::uint32_t msr, std::uint32_t cpu, const char* failureText, std::uint32_t* low,
                           std::uint32_t* high = nullptr) {
    std::uint32_t hi = 0;
    const HaldenStatus status = ReadSharedMsr(msr, &hi, low, cpu);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "%s", failureText);
        return status;
    }
    // The high half is stored only on success and only for a caller that passed a pointer for it.
    if (high != nullptr) *high = hi;
    return kSuccess;
}

// 2^X x (1 + Y / 4) time units: the window encoding of the temperature target and the Tj average.
double TimeWindow(std::uint32_t exponent, std::uint32_t fraction, double timeUnit) {
    // Exponent 3 and fraction 1 give 8 x 1.25 = 10 time units; the result is in whatever unit
    // timeUnit is expressed in.
    return std::ldexp(1.0, static_cast<int>(exponent)) * (1.0 + fraction * 0.25) * timeUnit;
}

// TjMax is the byte at bits 23 to 16: a low word of 0x00640000 gives 100. The output is left alone
// when the read fails.
HaldenStatus GetTjMaxAlgo1(std::uint32_t* tjMax) {
    std::uint32_t low = 0;
    const HaldenStatus status =
        ReadMsrTraced(Registers().MSR_IA32_TEMP_OFFSET, CPU_ANY, "\n Read MSR failed", &low);
    if (status != kSuccess) return status;
    *tjMax = Bits(low, 23, 16);
    return kSuccess;
}

// The sensor reports a distance below TjMax, not a temperature. With TjMax 100, a status word of
// 0x80200000 is valid and holds a distance of 32, so the core is at 68.
HaldenStatus GetCpuDtsAlgo1(std::int32_t core, std::uint32_t* temp) {
    std::uint32_t low = 0;
    HaldenStatus status =
        ReadMsrTraced(Registers().MSR_THERM_STS, static_cast<std::uint32_t>(core), "\n ReadMsr failed", &low);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceExit, "\n retunrn status : 0x%x", status);
        return status;
    }
    std::uint32_t tjMax = 0;
    status = CachedTjMax("\n Read MSR failed", &tjMax);
    if (status != kSuccess) return status;
    // Tested after TjMax is fetched, so a TjMax error is returned in preference to kFailure, and
    // the cache is filled even if this reading is invalid.
    if ((low & kReadingValid) == 0) return kFailure;
    *temp = tjMax - Bits(low, 23, 16);
    return kSuccess;
}

// Same conversion as for a core, but from the package's own status register, which can be read on
// whichever CPU is at hand.
HaldenStatus GetPackageTempAlgo1(std::uint32_t* temp) {
    std::uint32_t low = 0;
    HaldenStatus status = ReadMsrTraced(Registers().MSR_PACKAGE_TEMP, CPU_ANY, "\n Read MSR failed", &low);
    if (status != kSuccess) return status;
    std::uint32_t tjMax = 0;
    status = CachedTjMax("\n Read MSR failed", &tjMax);
    if (status != kSuccess) return status;
    if ((low & kReadingValid) == 0) return kFailure;
    *temp = tjMax - Bits(low, 22, 16);
    return kSuccess;
}

// The low byte is used as the temperature itself, so this path needs neither TjMax nor a valid
// bit.
HaldenStatus GetPackageTempMmio(std::uint32_t* temp) {
    std::uint32_t value = 0;
    const HaldenStatus status = ReadMmio32(State().mchBar, kPackageTemperatureMmio, &value);
    if (status == kSuccess) *temp = Bits(value, 7, 0);
    return status;
}

// The package is as hot as its hottest core: the smallest distance below TjMax among the valid
// readings. A package with no valid reading has no temperature.
HaldenStatus GetPackageTempAlgo3(std::uint32_t count, std::uint32_t* temp) {
    // A separate flag is needed because a distance of 0 is a real reading: it means the core is at
    // TjMax.
    bool haveReading = false;
    std::uint32_t smallest = 0;
    // Testing before decrementing lets the unsigned index visit count - 1 down to 0 and stop. A
    // count of 0 skips the loop and ends in kFailure below.
    for (std::uint32_t cpu = count; cpu-- > 0;) {
        std::uint32_t low = 0;
        const HaldenStatus status = ReadMsrTraced(Registers().MSR_THERM_STS, cpu, "\n Read MSR failed", &low);
        // A failed read ends the whole scan, whereas a reading that is merely not valid is
        // skipped.
        if (status != kSuccess) return status;
        if ((low & kReadingValid) == 0) continue;
        const std::uint32_t readout = Bits(low, 22, 16);
        // Distances of 30, 12 and 25 leave 12, which with TjMax 100 gives a package temperature of
        // 88.
        if (!haveReading || readout < smallest) smallest = readout;
        haveReading = true;
    }
    std::uint32_t tjMax = 0;
    const HaldenStatus status = CachedTjMax("\n Get TjMax failed", &tjMax);
    if (status != kSuccess) return status;
    if (!haveReading) return kFailure;
    *temp = tjMax - smallest;
    return kSuccess;
}

// The offset is the 7-bit field at bits 30 to 24, so it ranges from 0 to 127.
HaldenStatus GetTCCOffsetValueAlgo1(std::uint32_t* offset) {
    std::uint32_t low = 0;
    const HaldenStatus status =
        ReadMsrTraced(Registers().TEMPERATURE_TARGET, CPU_ANY, "\n Read MSR failed", &low);
    if (status != kSuccess) return status;
    *offset = Bits(low, 30, 24);
    return kSuccess;
}

HaldenStatus GetTCCOffsetinfoValueAlgo1(TccOffsetInfo* info) {
    std::uint32_t low = 0;
    const HaldenStatus status =
        ReadMsrTraced(Registers().TEMPERATURE_TARGET, CPU_ANY, "\n Read MSR failed", &low);
    if (status != kSuccess) return status;
    GetPackagePowerSkuUnitMsrAlgo1(&State().units);
    // A single bit, so the stored value is 0 or 1.
    info->tccOffsetClampingEnabled = Bits(low, 7, 7);
    // Exponent 10 and fraction 2 give 1024 x 1.5 = 1536 time units.
    info->tccOffsetTimeWindow = TimeWindow(Bits(low, 4, 0), Bits(low, 6, 5), State().units.timeUnit);
    return kSuccess;
}

// Takes the byte at bits 15 to 8. Unlike the TCC readers it logs the status code, which is why it
// calls ReadSharedMsr directly.
HaldenStatus GetTControlOffsetValueMSRAlgo1(std::uint32_t* offset) {
    std::uint32_t high = 0, low = 0;
    const HaldenStatus status = ReadSharedMsr(Registers().MSR_TEMPERATURE_TARGET, &high, &low);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n Read MSR failed  status=0x%x ", status);
        return status;
    }
    *offset = Bits(low, 15, 8);
    return kSuccess;
}

// The low 16 bits are reinterpreted as signed before the division: 0x0A00 gives 10.0 and 0xFE80
// gives -384 / 256 = -1.5.
HaldenStatus GetThermalMarginValueMSRAlgo1(double* margin) {
    std::uint32_t high = 0, low = 0;
    const HaldenStatus status = ReadSharedMsr(Registers().MSR_PACKAGE_THERMAL_MARGIN, &high, &low);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n Read MSR failed  status=0x%x ", status);
        return status;
    }
    // Signed, 8 fraction bits: a package above its control temperature has a negative margin.
    *margin = static_cast<std::int16_t>(Bits(low, 15, 0)) / 256.0;
    return kSuccess;
}

// The register holds the averaged distance below TjMax. Both terms become double before the
// subtraction, so the result is signed.
HaldenStatus GetTjAvgTemperatureAlgo1(double* temp) {
    std::uint32_t value = 0;
    HaldenStatus status = ReadMmio32(State().mchBar, kTjAverageMmio, &value);
    if (status != kSuccess) return status;
    std::uint32_t tjMax = 0;
    // With no text given, CachedTjMax adds no trace of its own; a failed MSR read is still logged
    // inside GetTjMaxAlgo1.
    status = CachedTjMax(nullptr, &tjMax);
    if (status != kSuccess) return status;
    *temp = static_cast<double>(tjMax) - static_cast<double>(Bits(value, 22, 16));
    return kSuccess;
}

HaldenStatus GetTjAvgTauAlgo1(double* tau) {
    std::uint32_t value = 0;
    HaldenStatus status = ReadMmio32(State().mchBar, kTjAverageTauMmio, &value);
    if (status != kSuccess) return status;
    // The time unit must be current before the window is computed, so a failure here returns
    // without writing tau.
    status = GetPackagePowerSkuUnitMsrAlgo1(&State().units);
    if (status != kSuccess) return status;
    *tau = TimeWindow(Bits(value, 29, 25), Bits(value, 31, 30), State().units.timeUnit);
    return kSuccess;
}

}  // namespace

// Zero marks an empty cache, so a register value of 0 is read again on the next call. A failed
// read leaves the cache as it was, and a later call tries again.
HaldenStatus CachedTjMax(const char* failureText, std::uint32_t* tjMax) {
    if (State().tjMax == 0) {
        std::uint32_t value = 0;
        const HaldenStatus status = GetTjMaxAlgo1(&value);
        if (status != kSuccess) {
            if (failureText != nullptr) CT_TRACE(telemetry::kTraceError, "%s", failureText);
            return status;
        }
        State().tjMax = value;
    }
    *tjMax = State().tjMax;
    return kSuccess;
}

}  // namespace cputhermal

using namespace cputhermal;

// The null test comes before the algorithm test, so within the callback a null pointer is reported
// as kNullPointer even for an unsupported Algo.
HaldenStatus GetCPUCoreDts(std::int32_t Algo, std::int32_t core, std::uint32_t* temp) {
    return RunFacade(__func__, Algo, temp, true, [&]() -> HaldenStatus {
        if (temp == nullptr) return kNullPointer;
        return IsBaseAlgo(Algo) ? GetCpuDtsAlgo1(core, temp) : kFailure;
    });
}

HaldenStatus GetPackageTemperature(std::int32_t Algo, std::uint32_t* temp) {
    return RunFacade(__func__, Algo, temp, true, [&]() -> HaldenStatus {
        if (temp == nullptr) return kNullPointer;
        // 0 and 1 convert the package MSR, 2 reads the temperature over MMIO, and 3 derives it
        // from the per-CPU readings.
        switch (Algo) {
            case 0:
            case 1:
                return GetPackageTempAlgo1(temp);
            case 2:
                return GetPackageTempMmio(temp);
            case 3:
                return GetPackageTempAlgo3(State().logicalCoreCount, temp);
            default:
                return kFailure;
        }
    });
}

// Always reads the register: the cache serves the temperature conversions only.
HaldenStatus getCPUTJMax(std::int32_t Algo, std::uint32_t* tjMax) {
    // The value goes straight to the caller and does not refresh the cache, so the two can differ
    // if the register changes.
    return RunBaseFacade(__func__, Algo, tjMax, GetTjMaxAlgo1);
}

HaldenStatus GetTCCOffsetValue(std::int32_t Algo, std::uint32_t* offset) {
    return RunBaseFacade(__func__, Algo, offset, GetTCCOffsetValueAlgo1);
}

// Reports the clamping flag and time window stored in the same register as the offset itself.
HaldenStatus GetTCCOffsetInfoValue(std::int32_t Algo, TccOffsetInfo* info) {
    return RunBaseFacade(__func__, Algo, info, GetTCCOffsetinfoValueAlgo1);
}

HaldenStatus GetTControlOffsetValueMSR(std::int32_t Algo, std::uint32_t* offset) {
    return RunBaseFacade(__func__, Algo, offset, GetTControlOffsetValueMSRAlgo1);
}

HaldenStatus GetThermalMarginValueMSR(std::int32_t Algo, double* margin) {
    return RunBaseFacade(__func__, Algo, margin, GetThermalMarginValueMSRAlgo1);
}

HaldenStatus GetTjAvgTemperature(std::int32_t Algo, double* temp) {
    return RunBaseFacade(__func__, Algo, temp, GetTjAvgTemperatureAlgo1);
}

// The result is a duration, not a temperature: the averaging window scaled by the package's time
// unit.
HaldenStatus GetTjAvgTau(std::int32_t Algo, double* tau) {
    return RunBaseFacade(__func__, Algo, tau, GetTjAvgTauAlgo1);
}
