// Turbo power limits PL1 and PL2 from the MSR, the MCHBAR copy and the PECI-style reads; the
// per-plane and system (psys) limits.
#include "telemetry/cputhermal/CPUThermalInternal.h"

namespace cputhermal {
namespace {

// Fills a PowerLimitInfo record from raw limit words read through an MSR, the memory-mapped
// registers or a mailbox. The public functions at the end go through RunLimitFacade, which turns
// away a null record, and then pick a reader by Algo number. A reader fetches the words and the
// power and time units, and DecodePowerLimitPair or DecodePeciLimit scales the bit fields; the
// Algo3 readers unpack the fields themselves. Readers that use GetPackagePowerSkuUnitMsrAlgo1 keep
// the units in the shared State().units, while the others hold them in a local. Units have to be
// loaded before decoding, because a power field is only a count of units.
void TraceLimits(const char* name, const PowerLimitInfo* limits) {
    if (limits == nullptr) return;
    ::telemetry::TracePrint(State().trace, __FILE__, name, __LINE__, telemetry::kTraceParam,
                            "Power limit1 Enabled %d Power limit2 Enabled %d PowerLimit1 %f "
                            "PowerLimit1Time %f PowerLimit2 %f PowerLimit2Time %f ",
                            limits->pl1Enabled, limits->pl2Enabled, limits->pl1Power, limits->pl1TimeWindow,
                            limits->pl2Power, limits->pl2TimeWindow);
}

// Runs a power-limit facade: the caller's record is traced on entry, then the common convention.
template <class Body>
HaldenStatus RunLimitFacade(const char* name, std::int32_t algo, PowerLimitInfo* limits, Body&& body) {
    // Runs ahead of the null check below, which is why TraceLimits tolerates a null record. The
    // values traced are the ones the caller passed in, not the result.
    TraceLimits(name, limits);
    return RunFacade(name, algo, limits, true, [&]() -> HaldenStatus {
        // The readers dereference limits without a check of their own, so a null record has to
        // stop here, before body runs.
        if (limits == nullptr) return kNullPointer;
        return body();
    });
}

HaldenStatus ReadLimitMsr(std::uint32_t msr, std::uint32_t* high, std::uint32_t* low) {
    const HaldenStatus status = ReadSharedMsr(msr, high, low);
    if (status != kSuccess) CT_TRACE(telemetry::kTraceError, "\n Read MSR failed");
    return status;
}

// Takes the MSR number as a parameter so that the package and the system limit, which share one
// layout, can use the same reader. Each step runs only if the one before succeeded, so limits is
// untouched on failure.
HaldenStatus GetTurboPowerLimitMsrAlgo1On(std::uint32_t msr, PowerLimitInfo* limits) {
    CT_TRACE(telemetry::kTraceEntry, "Data 0x%x", msr);
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    HaldenStatus status = ReadLimitMsr(msr, &high, &low);
    if (status == kSuccess) status = GetPackagePowerSkuUnitMsrAlgo1(&State().units);
    if (status == kSuccess) status = DecodePowerLimitPair(high, low, State().units, limits);
    CT_TRACE(telemetry::kTraceExit, "\n return status : 0x%x", status);
    return status;
}

// Same power, enable and clamp decoding as Algo1, but with a different reading of the time
// windows.
HaldenStatus GetTurboPowerLimitMsrAlgo2(PowerLimitInfo* limits) {
    CT_TRACE(telemetry::kTraceEntry, "Data 0x%x", State().registers.MSR_TURBO_POWER_LIMIT);
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    HaldenStatus status = ReadLimitMsr(State().registers.MSR_TURBO_POWER_LIMIT, &high, &low);
    if (status == kSuccess) status = GetPackagePowerSkuUnitMsrAlgo1(&State().units);
    if (status == kSuccess) {
        DecodePowerLimitPair(high, low, State().units, limits);
        // Replaces the windows that DecodePowerLimitPair just stored, so it must come after that
        // call. The seven bits count plainly from one here: a field of 27 gives 28.0, whatever the
        // time unit is.
        limits->pl1TimeWindow = Bits(low, 23, 17) + 1.0;
        limits->pl2TimeWindow = Bits(high, 23, 17) + 1.0;
    }
    CT_TRACE(telemetry::kTraceExit, "\n return status : 0x%x", status);
    return status;
}

// Differs from Algo1 in that the units stay in a local, leaving State().units alone, and the clamp
// fields of the record are not written.
HaldenStatus GetTurboPowerLimitMsrAlgo3(PowerLimitInfo* limits) {
    CT_TRACE(telemetry::kTraceEntry, "Data 0x%x", State().registers.MSR_TURBO_POWER_LIMIT);
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    HaldenStatus status = ReadLimitMsr(State().registers.MSR_TURBO_POWER_LIMIT, &high, &low);
    PowerSkuUnits units{};
    if (status == kSuccess) status = GetPackagePowerSkuUnitMsrAlgo3(&units);
    if (status == kSuccess) {
        limits->pl1Enabled = static_cast<std::uint8_t>(Bits(low, 15, 15));
        limits->pl2Enabled = static_cast<std::uint8_t>(Bits(high, 15, 15));
        limits->pl1Power = Bits(low, 14, 0) * units.powerUnit;
        limits->pl2Power = Bits(high, 14, 0) * units.powerUnit;
        // The two windows use different scales: a field of 28 gives 28.0 for PL1 but 28 / 1000 =
        // 0.028 for PL2. The time unit plays no part in either.
        limits->pl1TimeWindow = Bits(low, 23, 17);
        limits->pl2TimeWindow = Bits(high, 23, 17) / 1000.0;
    }
    CT_TRACE(telemetry::kTraceExit, "\n return status : 0x%x", status);
    return status;
}

// One PECI-style limit word into the PL1 (first) or PL2 fields.
void DecodePeciLimit(std::uint32_t reply, const PowerSkuUnits& units, bool first, PowerLimitInfo* limits,
                     bool withClamp) {
    const auto enabled = static_cast<std::uint8_t>(Bits(reply, 15, 15));
    const auto clamp = static_cast<std::uint8_t>(Bits(reply, 16, 16));
    const double power = Bits(reply, 14, 0) * units.powerUnit;
    // The helper falls back to the MSR units when it is handed a time unit of 0.0, so a zero from
    // the mailbox does not by itself turn the window into 0.
    const double window = PowerPlaneContTimeWindowSizeAlgo1(reply, units.timeUnit);
    if (first) {
        limits->pl1Enabled = enabled;
        limits->pl1Power = power;
        limits->pl1TimeWindow = window;
        // With withClamp false the record keeps the clamp value the caller had in it.
        if (withClamp) limits->pl1Clamp = clamp;
    } else {
        limits->pl2Enabled = enabled;
        limits->pl2Power = power;
        limits->pl2TimeWindow = window;
        if (withClamp) limits->pl2Clamp = clamp;
    }
}

// Follows the same steps as GetPkgTurboPowerLimitPeciMmioAlgo1, but takes the units from the Algo2
// routine and sends its requests through getMailBoxDataForSolver.
HaldenStatus GetPkgTurboPowerLimitPeciMmioForSolver(PowerLimitInfo* limits) {
    CT_TRACE(telemetry::kTraceEntry, "Data 0x%x", State().registers.PACKEGE_POWER_LIMIT1_INDEX);
    PowerSkuUnits units{};
    HaldenStatus status = GetPackagePECIPowerSkuUnitAlgo2(&units);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n GetPackagePECIPowerSkuUnitAlgo2 failed");
        return status;
    }
    const std::uint32_t index = State().registers.PACKEGE_POWER_LIMIT1_INDEX;
    // PL1 and PL2 sit at consecutive indexes, index and index + 1. If the second request fails,
    // the PL1 fields have already been overwritten.
    for (std::uint32_t i = 0; i < 2; ++i) {
        std::uint32_t reply = 0;
        status =
            getMailBoxDataForSolver(MailboxRequest{0, 3, index + i}, kMailboxInterface, kMailboxData, &reply);
        if (status != kSuccess) {
            CT_TRACE(telemetry::kTraceError, "\n getMailBoxDataForSolver failed");
            return status;
        }
        DecodePeciLimit(reply, units, i == 0, limits, true);
    }
    CT_TRACE(telemetry::kTraceExit, "\n return status : 0x%x", kSuccess);
    return kSuccess;
}

// Reuses the PL1 and PL2 fields for two planes: PP0 goes into PL1 and PP1 into PL2. The status
// reports only the unit read and the decoding; a plane that could not be read shows up as disabled
// with a power of 0.
HaldenStatus GetPerPlaneTurboPowerLimitMsrAlgo1(PowerLimitInfo* limits) {
    CT_TRACE(telemetry::kTraceEntry, "Data 0x%x", State().registers.PP0_POWER_LIMIT);
    std::uint32_t high = 0;
    std::uint32_t pp0 = 0;
    std::uint32_t pp1 = 0;
    // Without plane MSRs in the register file the reads fail and the words stay 0.
    if (ReadSharedMsr(State().registers.PP0_POWER_LIMIT, &high, &pp0) != kSuccess) {
        pp0 = 0;
        CT_TRACE(telemetry::kTraceError, "\n Read MSR failed");
    }
    if (ReadSharedMsr(State().registers.PP1_POWER_LIMIT, &high, &pp1) != kSuccess) {
        pp1 = 0;
        CT_TRACE(telemetry::kTraceError, "\n Read MSR failed");
    }
    HaldenStatus status = GetPackagePowerSkuUnitMsrAlgo1(&State().units);
    // The plane words take the places of the high and low halves, so pp1 has to come first. A word
    // of 0 still decodes to a window of one time unit, since 2^0 * 1.0 = 1.
    if (status == kSuccess) status = DecodePowerLimitPair(pp1, pp0, State().units, limits);
    CT_TRACE(telemetry::kTraceExit, "\n return status : 0x%x", status);
    return status;
}

// Reports PP0 alone, in the PL1 fields; the PL2 and clamp fields keep what the caller had. A
// failed plane read counts as a word of 0, and the returned status is that of the unit read.
HaldenStatus GetPerPlaneTurboPowerLimitMsrAlgo3(PowerLimitInfo* limits) {
    CT_TRACE(telemetry::kTraceEntry, "Data 0x%x", State().registers.PP0_POWER_LIMIT);
    std::uint32_t high = 0;
    std::uint32_t pp0 = 0;
    if (ReadSharedMsr(State().registers.PP0_POWER_LIMIT, &high, &pp0) != kSuccess) {
        pp0 = 0;
        CT_TRACE(telemetry::kTraceError, "\n Read MSR failed");
    }
    PowerSkuUnits units{};
    const HaldenStatus status = GetPackagePowerSkuUnitMsrAlgo3(&units);
    if (status == kSuccess) {
        limits->pl1Enabled = static_cast<std::uint8_t>(Bits(pp0, 15, 15));
        limits->pl1Power = Bits(pp0, 14, 0) * units.powerUnit;
        const std::uint32_t w = Bits(pp0, 23, 17);
        // Stepwise window: 0 gives 1.0, 1 to 10 give 5.0 to 50.0 in steps of 5, and from 11 up the
        // answer is 255.0.
        limits->pl1TimeWindow = w == 0 ? 1.0 : (w <= 10 ? w * 5.0 : 255.0);
    }
    CT_TRACE(telemetry::kTraceExit, "\n return status : 0x%x", status);
    return status;
}

HaldenStatus GetPerPlaneTurboPowerLimitPeciMmioAlgo1(PowerLimitInfo* limits) {
    CT_TRACE(telemetry::kTraceEntry, "Data 0x%x", 0x19u);
    PowerSkuUnits units{};
    HaldenStatus status = GetPackagePECIPowerSkuUnitAlgo1(&units);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n GetPackagePECIPowerSkuUnitAlgo1 failed");
        return status;
    }
    for (std::uint32_t plane = 0; plane < 2; ++plane) {
        std::uint32_t reply = 0;
        // Here the index is fixed and the second argument selects the plane, whereas the package
        // reader varies the index and passes 0.
        status = GetPECIMmioMailBox(0x19, plane, &reply);
        if (status != kSuccess) {
            CT_TRACE(telemetry::kTraceError, "\n GetPECIMmioMailBox failed");
            return status;
        }
        // Plane 0 fills the PL1 fields and plane 1 the PL2 fields; clamps are left out.
        DecodePeciLimit(reply, units, plane == 0, limits, false);
    }
    CT_TRACE(telemetry::kTraceExit, "\n return status : 0x%x", kSuccess);
    return kSuccess;
}

}  // namespace

// Computes a window as 2^Y * (1 + F / 4) * timeUnit, with Y in bits 21 to 17 and F in bits 23 and
// 22. For Y = 10, F = 1 and a unit of 1/1024 this is 1024 * 1.25 / 1024 = 1.25.
double PowerPlaneContTimeWindowSizeAlgo1(std::uint32_t word, double timeUnit) {
    CT_TRACE(telemetry::kTraceEntry, "Data %u", word);
    // A unit of 0.0 means the caller has none, so State().units is loaded again and its time unit
    // used. This changes shared state.
    if (timeUnit == 0.0) {
        GetPackagePowerSkuUnitMsrAlgo1(&State().units);
        timeUnit = State().units.timeUnit;
    }
    // Y is at most 31, so the shift stays well inside 64 bits.
    return static_cast<double>(1ull << Bits(word, 21, 17)) * (1.0 + Bits(word, 23, 22) * 0.25) * timeUnit;
}

// Expects PL1 in low and PL2 in high, both laid out alike: power in bits 14 to 0, enable in 15,
// clamp in 16, window in 23 to 17. Neither pointer nor units are checked, and the answer is
// kSuccess in every case.
HaldenStatus DecodePowerLimitPair(std::uint32_t high, std::uint32_t low, const PowerSkuUnits& units,
                                  PowerLimitInfo* limits) {
    limits->pl1Enabled = static_cast<std::uint8_t>(Bits(low, 15, 15));
    limits->pl1Clamp = static_cast<std::uint8_t>(Bits(low, 16, 16));
    limits->pl2Enabled = static_cast<std::uint8_t>(Bits(high, 15, 15));
    limits->pl2Clamp = static_cast<std::uint8_t>(Bits(high, 16, 16));
    // With a power unit of 0.125, a field of 360 gives 45.0.
    limits->pl1Power = Bits(low, 14, 0) * units.powerUnit;
    limits->pl2Power = Bits(high, 14, 0) * units.powerUnit;
    limits->pl1TimeWindow = PowerPlaneContTimeWindowSizeAlgo1(low, units.timeUnit);
    limits->pl2TimeWindow = PowerPlaneContTimeWindowSizeAlgo1(high, units.timeUnit);
    return kSuccess;
}

HaldenStatus GetTurboPowerLimitMmioAlgo1(PowerLimitInfo* limits) {
    CT_TRACE(telemetry::kTraceEntry, "Data 0x%x", State().registers.MMIO_TURBO_POWER_LIMIT_1);
    std::uint32_t pl1 = 0;
    std::uint32_t pl2 = 0;
    // A word that cannot be read (a bar that is not enabled, above all) is no limit of 0 W: the
    // read's status is the answer and the record stays as it was.
    HaldenStatus status = ReadMmio32(State().mchBar, State().registers.MMIO_TURBO_POWER_LIMIT_1, &pl1);
    if (status == kSuccess)
        status = ReadMmio32(State().mchBar, State().registers.MMIO_TURBO_POWER_LIMIT_2, &pl2);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n ReadMMIOStored failed");
        return status;
    }
    status = GetPackagePowerSkuUnitMsrAlgo1(&State().units);
    // The two registers are separate words, so PL2 is passed as the high half and PL1 as the low
    // half to match the MSR layout.
    if (status == kSuccess) status = DecodePowerLimitPair(pl2, pl1, State().units, limits);
    return status;
}

HaldenStatus GetPkgTurboPowerLimitPeciMmioAlgo1(PowerLimitInfo* limits) {
    CT_TRACE(telemetry::kTraceEntry, "Data 0x%x", State().registers.PACKEGE_POWER_LIMIT1_INDEX);
    PowerSkuUnits units{};
    HaldenStatus status = GetPackagePECIPowerSkuUnitAlgo1(&units);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n GetPackagePECIPowerSkuUnitAlgo1 failed");
        return status;
    }
    const std::uint32_t index = State().registers.PACKEGE_POWER_LIMIT1_INDEX;
    for (std::uint32_t i = 0; i < 2; ++i) {
        std::uint32_t reply = 0;
        // Index moves from PL1 to PL2 while the parameter stays 0.
        status = GetPECIMmioMailBox(index + i, 0, &reply);
        if (status != kSuccess) {
            CT_TRACE(telemetry::kTraceError, "\n GetPECIMmioMailBox failed");
            return status;
        }
        DecodePeciLimit(reply, units, i == 0, limits, true);
    }
    CT_TRACE(telemetry::kTraceExit, "\n return status : 0x%x", kSuccess);
    return kSuccess;
}

}  // namespace cputhermal

using namespace cputhermal;

// Algo 0 and 1 mean the same reader; a number outside 0 to 3 gives kFailure and leaves the record
// alone.
HaldenStatus GetTurboPowerLimitMsr(std::int32_t Algo, PowerLimitInfo* limits) {
    return RunLimitFacade(__func__, Algo, limits, [&]() -> HaldenStatus {
        switch (Algo) {
            case 0:
            case 1:
                return GetTurboPowerLimitMsrAlgo1On(State().registers.MSR_TURBO_POWER_LIMIT, limits);
            case 2:
                return GetTurboPowerLimitMsrAlgo2(limits);
            case 3:
                return GetTurboPowerLimitMsrAlgo3(limits);
            default:
                return kFailure;
        }
    });
}

HaldenStatus GetTurboPowerLimitMMIO(std::int32_t Algo, PowerLimitInfo* limits) {
    return RunLimitFacade(__func__, Algo, limits, [&]() -> HaldenStatus {
        if (Algo == 0 || Algo == 1) return GetTurboPowerLimitMmioAlgo1(limits);
        return kFailure;
    });
}

HaldenStatus GetPkgTurboPowerLimitPECIMMIO(std::int32_t Algo, PowerLimitInfo* limits) {
    return RunLimitFacade(__func__, Algo, limits, [&]() -> HaldenStatus {
        switch (Algo) {
            case 0:
            case 1:
                return GetPkgTurboPowerLimitPeciMmioAlgo1(limits);
            // Algo 2 changes both the mailbox route and the source of the units, not the decoding.
            case 2:
                return GetPkgTurboPowerLimitPeciMmioForSolver(limits);
            default:
                return kFailure;
        }
    });
}

HaldenStatus GetPerPlaneTurboPowerLimitMsr(std::int32_t Algo, PowerLimitInfo* limits) {
    return RunLimitFacade(__func__, Algo, limits, [&]() -> HaldenStatus {
        switch (Algo) {
            case 0:
            case 1:
                return GetPerPlaneTurboPowerLimitMsrAlgo1(limits);
            // Algo 2 and 3 share a reader that fills only the PL1 fields, so a caller should not
            // expect PP1 from them.
            case 2:
            case 3:
                return GetPerPlaneTurboPowerLimitMsrAlgo3(limits);
            default:
                return kFailure;
        }
    });
}

HaldenStatus GetPerPlaneTurboPowerLimitPECIMMIO(std::int32_t Algo, PowerLimitInfo* limits) {
    return RunLimitFacade(__func__, Algo, limits, [&]() -> HaldenStatus {
        if (Algo == 0 || Algo == 1) return GetPerPlaneTurboPowerLimitPeciMmioAlgo1(limits);
        return kFailure;
    });
}

// Uses the package reader on the system MSR, so the fields and units are interpreted exactly as
// for GetTurboPowerLimitMsr with Algo 1.
HaldenStatus GetSystemTurboPowerLimitMsr(std::int32_t Algo, PowerLimitInfo* limits) {
    return RunLimitFacade(__func__, Algo, limits, [&]() -> HaldenStatus {
        if (Algo == 0 || Algo == 1)
            return GetTurboPowerLimitMsrAlgo1On(State().registers.MSR_SYSTEM_TURBO_POWER_LIMIT, limits);
        return kFailure;
    });
}
