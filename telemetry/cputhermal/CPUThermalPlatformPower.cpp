// Platform (psys) power and limits, PL4 and its offsets, and the powers that the power-control
// firmware reports through the pcode mailbox.
#include <algorithm>

#include "sdk/os/OsTimedRead.h"
#include "telemetry/common/HostBridgeLocks.h"
#include "telemetry/cputhermal/CPUThermalInternal.h"

namespace cputhermal {
namespace {

// Turns differences of energy counters into watts and unpacks limit words into records, reaching
// the hardware through MSRs, memory-mapped registers and the PECI and pcode mailboxes. Each energy
// source has its own EnergyReader in State(), holding the previous counter, its time and the last
// power, so one call sets the baseline and later calls report the rate since then. The entry
// points that touch this state run their bodies inside a facade, and the two facades defined here
// hold the state lock for the body's whole run. ReadVRConfigFromMailBox stands outside them and
// takes the pcode mailbox lock instead. Raw words mean nothing without their scale, so the bodies
// fetch units or calibration before they convert.
constexpr std::uint32_t kPlatformEnergyMsr = 0x64D;
constexpr std::uint32_t kPl4OffsetMmio = 0x5B08;
constexpr std::uint32_t kPl4OffsetCommand = 0x80004803;
constexpr std::uint32_t kEdramEnergyCommand = 0x8000032E;
constexpr std::uint32_t kSystemAgentEnergyCommand = 0x8000002E;
constexpr std::uint32_t kSystemAgentEnergyCommand2 = 0x8000052E;
constexpr std::uint32_t kEdramRatioCommand = 0x80000033;

// The caller passes the trace text, so the log shows the wording of the entry point that failed;
// the clock's status goes back unchanged.
HaldenStatus ReadTime(std::uint64_t* now, const char* failure) {
    const HaldenStatus status = NowMs(now);
    if (status != kSuccess) CT_TRACE(telemetry::kTraceError, "%s", failure);
    return status;
}

// The calibration is read once and kept, with 0.0 meaning not read yet. GetCalibration writes its
// result only on success, so a failed read leaves 0.0 and the next caller tries again.
HaldenStatus EnsureCalibration() {
    if (State().calibration != 0.0) return kSuccess;
    const HaldenStatus status = GetCalibration(&State().calibration);
    if (status != kSuccess) CT_TRACE(telemetry::kTraceError, "\n GetCalibration failed");
    return status;
}

// Divides the counter's growth by the time between two samples and scales it to watts, repeating
// the last accepted power when there is no growth or the figure is a spike. The first sample after
// a reset has no growth, so it reports the cleared last power.
HaldenStatus GetPlatformPowerAlgo1(bool reset, double* power) {
    EnergyReader& reader = State().platformEnergy;
    if (reset) reader = EnergyReader{};
    PowerLimitInfo psys{};
    // The limits come before the counter, so a failure here returns with the counter baseline not
    // yet moved.
    HaldenStatus status = GetSystemTurboPowerLimitMsr(1, &psys);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n GetTurboPowerLimitMsrAlgo1 failed ");
        return status;
    }
    // The counter and the time stamp that times it, from one request.
    std::uint32_t counter = 0;
    HaldenStatus counterStatus = kFailure;
    EnergyMoment moment;
    status = ReadEnergyMoment(&kPlatformEnergyMsr, 1, &counter, &counterStatus, &moment);
    if (status != kSuccess) return status;
    if (counterStatus != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n GetPlatformEnergyMsr failed");
        return counterStatus;
    }
    // Zero stands for no sample yet: the first counter becomes its own baseline and the difference
    // below is 0.
    if (reader.previousCounter == 0) reader.previousCounter = counter;
    if ((status = EnsureCalibration()) != kSuccess) return status;

    // The interval may span a change of the psys limits: only a power above the limits at both of
    // its ends is a spike, and only an enabled limit holds the platform.
    const double cap = IntervalCap(reader, SpikeCap(psys));
    double result = 0.0;
    const double elapsedMs = ElapsedMs(reader, moment);
    // A counter that stood still, wrapped or restarted gives no rate for this sample. The unsigned
    // subtraction below relies on this test.
    if (elapsedMs > 0.0 && counter > reader.previousCounter) {
        // The calibration already holds the factor 1000 from milliseconds to seconds. With a
        // calibration of 1000/16384, 16384 counts in 100 ms give 163.84 * 0.061035 = 10 W.
        result = (counter - reader.previousCounter) / elapsedMs * State().calibration;
        // The power that a single count stands for over this interval, which is the resolution of
        // the result; the shorter the interval, the coarser it gets.
        const double countPower = State().calibration / elapsedMs;
        // Without psys limits there is nothing to call a spike.
        if (AboveCap(result, cap, countPower)) {
            // The spike is replaced by the last accepted power and is not stored itself, so it
            // cannot become the value that later samples repeat.
            result = reader.lastPower;
        } else {
            reader.lastPower = result;
        }
    }
    // The baseline moves even when the sample was rejected; otherwise the energy of the spike
    // would be counted again in the next interval.
    reader.previousCounter = counter;
    reader.previousTime = moment.ms;
    reader.previousStamp = moment.stamp;
    *power = result > 0.0 ? result : reader.lastPower;
    return kSuccess;
}

// Firmware-reported energy counters (EDRAM, system agent): watts between two readings.
HaldenStatus FirmwareEnergyPower(std::uint32_t command, EnergyReader& reader, double* power) {
    // Refreshes the shared units. A failed read leaves the earlier values in place, because the
    // units are written only after the register was read.
    GetPackagePowerSkuUnitMsrAlgo1(&State().units);
    const double energyUnit = State().units.energyUnit;
    // Written as a negation so that a NaN unit is refused along with zero and negative ones.
    if (!(energyUnit > 0.0)) return kFailure;
    std::uint64_t now = 0;
    HaldenStatus status = NowMs(&now);
    if (status != kSuccess) return status;
    if (reader.previousTime == 0) reader.previousTime = now;
    if (now < reader.previousTime + 2) return kSuccess;
    // The counter and the time it was read at, as one moment: neither the mailbox's wait nor a
    // host that holds the thread up between the accesses moves the one away from the other.
    std::uint32_t reply = 0;
    double at = 0.0;
    status = osReadAtOneMoment(
        NowMs, [command](std::uint32_t* value) { return PcodeCommandAndRead(command, value); }, &reply, &at,
        kOsMailboxBracketMs);
    if (status != kSuccess) return status;
    // The first reading sets both the counter and its time, so the difference and the interval
    // below are zero and the last power is reported.
    if (reader.previousCounter == 0) {
        reader.previousCounter = reply;
        reader.previousAt = at;
    }
    // Unsigned arithmetic carries the difference across a wrap: from 0xFFFFFFF0 to 0x10 is 0x20,
    // or 32 counts.
    const std::uint32_t delta = reply - reader.previousCounter;
    double result = 0.0;
    if (at > reader.previousAt && delta > 0) {
        // This energy unit is in joules per count, so the factor 1000 from milliseconds to seconds
        // is applied here. With a unit of 1/16384 J, 8192 counts in 50 ms are 0.5 J in 0.05 s, or
        // 10 W.
        result = delta / (at - reader.previousAt) * energyUnit * 1000.0;
        reader.lastPower = result;
    }
    // Two times are kept: previousTime only spaces the samples at least 2 ms apart, while
    // previousAt belongs to the counter and is the one the rate divides by.
    reader.previousTime = now;
    reader.previousAt = at;
    reader.previousCounter = reply;
    *power = result > 0.0 ? result : reader.lastPower;
    return kSuccess;
}

// Shared by the MSR and the PECI route, which deliver the same bit layout. It does not write the
// locked field; GetPlatformPowerLimitMsr adds that from bit 31.
void DecodePlatformLimit(std::uint32_t word, double timeUnit, PlatformPowerLimitInfo* limit) {
    // The field has seven bits and could say up to 127, so it is held at 100 percent.
    limit->dutyCycle = std::min<double>(Bits(word, 30, 24), 100.0);
    limit->enabled = static_cast<std::uint8_t>(Bits(word, 15, 15));
    // The step is a fixed 1/8 W, independent of the power unit the processor reports: a field of
    // 800 is 100 W.
    limit->power = Bits(word, 14, 0) * 0.125;
    limit->timeWindow = PowerPlaneContTimeWindowSizeAlgo1(word, timeUnit);
}

// The index alone selects which psys limit is read. A failed mailbox read leaves the record
// untouched; a failed unit read still fills it, with the default units, and returns that failure,
// so the caller must look at the status before using power or time window.
HaldenStatus PsysPeciLimit(std::uint32_t index, PsysLimitInfo* limit) {
    std::uint32_t reply = 0;
    HaldenStatus status = GetPECIMmioMailBox(index, 0, &reply);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n GetPECIMmioMailBox failed");
        return status;
    }
    PowerSkuUnits units{};
    status = GetPackagePECIPowerSkuUnitAlgo1(&units);
    limit->enabled = static_cast<std::uint8_t>(Bits(reply, 15, 15));
    limit->clamp = static_cast<std::uint8_t>(Bits(reply, 16, 16));
    // Unlike DecodePlatformLimit, this scales by the reported power unit: 800 steps of 0.125 W are
    // 100 W.
    limit->power = Bits(reply, 14, 0) * units.powerUnit;
    limit->timeWindow = PowerPlaneContTimeWindowSizeAlgo1(reply, units.timeUnit);
    return status;
}

// Facade of the "no" kind: no entry trace, no initialisation check, the exit status traced.
template <class Body>
HaldenStatus RunUncheckedFacade(Body&& body) {
    // The lock covers the whole body, so a reader's counter, time and last power change together.
    // It is recursive, which lets a body call an entry point that takes it again.
    std::lock_guard<std::recursive_mutex> guard(StateLock());
    const HaldenStatus status = body();
    CT_TRACE(telemetry::kTraceExit, "\n return status : 0x%x", status);
    return status;
}

// Facade of the "check only" kind: only a failed initialisation check is traced.
template <class Body>
HaldenStatus RunCheckOnlyFacade(Body&& body) {
    std::lock_guard<std::recursive_mutex> guard(StateLock());
    // Tested under the lock, in the same hold as the body that depends on it.
    if (!State().initialised) {
        CT_TRACE(telemetry::kTraceError, "\n CPUThermalLib not initialised");
        CT_TRACE(telemetry::kTraceExit, "\n return status : 0x%x", kFailure);
        return kFailure;
    }
    return body();
}

// The value in watts is delivered in pl2TimeWindow, and the record's other fields keep what the
// caller had in them. With a power unit of 0.125 W, a 13-bit field of 1280 gives 160.
HaldenStatus Pl4FromPeciReply(std::uint32_t reply, const PowerSkuUnits& units, PowerLimitInfo* record) {
    record->pl2TimeWindow = Bits(reply, 12, 0) * units.powerUnit;
    return kSuccess;
}

}  // namespace

// Sends one command and cuts all the fields out of its single reply, so they describe the same
// moment. The record is written only after the whole exchange has succeeded.
HaldenStatus ReadVRConfigFromMailBox(VrConfig* config) {
    if (config == nullptr) return kNullPointer;
    const LibraryState& state = State();
    std::uint32_t reply = 0;
    {
        // Command and reply must stay under one hold of the lock, or another user of the mailbox
        // could replace the reply in between. The inner block ends the hold before decoding, which
        // works on a local copy.
        telemetry::MailboxTransaction mailbox(telemetry::PcodeMailboxLock());
        // Without the lock the mailbox is not touched at all.
        if (!mailbox.held()) return telemetry::kFailure;
        const std::uint32_t word = 0x80000018u;
        if (MailBoxCommand(state.mchBar, state.registers.MMIO_MAILBOX_IN, &word, sizeof(word)) != kSuccess)
            return kFailure;
        // The transaction has completed; a data read that fails leaves the record untouched.
        const HaldenStatus status = ReadMmio32(state.mchBar, state.registers.MMIO_MAILBOX_OUT, &reply);
        if (status != kSuccess) return status;
    }
    const CPUThermalRegisters& r = state.registers;
    // Shifts and masks come from the register table, so the layout can change without a change
    // here. The remainder keeps the shift below 32, since shifting a 32-bit value by 32 or more is
    // undefined; a shift of 40 acts as 8.
    auto field = [reply](std::uint32_t shift, std::uint32_t mask) { return (reply >> (shift % 32)) & mask; };
    config->iaVrAddress = field(r.IAVR_SHIFT, r.IAVR_MASK);
    config->gtVrAddress = field(r.GTVR_SHIFT, r.GTVR_MASK);
    config->saVrAddress = field(r.SAVR_SHIFT, r.SAVR_MASK);
    config->gtuVrAddress = field(r.GTUVR_SHIFT, r.GTUVR_MASK);
    config->clrVrAddress = field(r.VRCLR_SHIFT, r.VRCLR_MASK);
    // The mask is cut to eight bits before the cast, so it states exactly which bits the one-byte
    // field can hold.
    config->hwImonDisable = static_cast<std::uint8_t>(field(r.HWIMON_DIS_SHIFT, r.HWIMON_DIS_MASK & 0xFF));
    config->svidDisable = static_cast<std::uint8_t>(field(r.SVID_DIS_SHIFT, r.SVID_DIS_MASK & 0xFF));
    config->psysDisable = static_cast<std::uint8_t>(field(r.PSYS_DIS_SHIFT, r.PSYS_DIS_MASK & 0xFF));
    return kSuccess;
}

}  // namespace cputhermal

using namespace cputhermal;

// Works on two pieces of state: platformEnergy holds the counter baseline, and platformInfo the
// published power, its time and the average. The first call only records the time and returns the
// stored values; a later call takes the sample.
HaldenStatus GetPlatformPowerInfoMsr(std::int32_t Algo, CPUPowerInfo* info) {
    return RunFacade(__func__, Algo, info, true, [&]() -> HaldenStatus {
        if (info == nullptr) return kNullPointer;
        const bool reset = Algo == 99;
        if (!reset && Algo != 0 && Algo != 1) return kFailure;
        LibraryState::PlatformInfo& stored = State().platformInfo;
        // Both pieces are cleared together, since an average built on one baseline does not fit
        // the next. The sample time then restarts at now, so the resetting call itself returns the
        // cleared values.
        if (reset) {
            stored = LibraryState::PlatformInfo{};
            State().platformEnergy = EnergyReader{};
        }
        std::uint64_t now = 0;
        HaldenStatus status = ReadTime(&now, "\n osGetCurrentTimeInMilliSec failed");
        if (status != kSuccess) return status;
        if (stored.lastSampleTime == 0) stored.lastSampleTime = now;
        // Calls too close together repeat the stored values: after a sample at 1000 ms, a call at
        // 1002 repeats it and one at 1003 takes a new one.
        if (now <= stored.lastSampleTime + 2) {
            info->platformPower = stored.lastPower;
            info->avgPlatformPower = stored.average;
            return kSuccess;
        }
        // Taken before lastSampleTime is overwritten below, because the average needs the length
        // of this interval as its weight.
        const std::uint64_t elapsed = now - stored.lastSampleTime;
        double power = 0.0;
        status = GetPlatformPowerAlgo1(reset, &power);
        if (status != kSuccess) {
            CT_TRACE(telemetry::kTraceError, "\n GetPlatformPowerAlgo1 failed");
            return status;
        }
        info->platformPower = power;
        stored.lastPower = power;
        stored.lastSampleTime = now;
        // GetPlatformPowerAlgo1 keeps the limits it read to itself, so they are read again for the
        // averaging window and the cap. The new power and its time are already stored, and a
        // failure here does not undo them.
        PowerLimitInfo psys{};
        status = GetSystemTurboPowerLimitMsr(Algo == 99 ? 0 : Algo, &psys);
        if (status != kSuccess) {
            CT_TRACE(telemetry::kTraceError, "\n GetTurboPowerLimitMsrAlgo1 failed ");
            return status;
        }
        if (psys.pl1TimeWindow < 1.0) {
            // No window to average over (a psys PL1 window under a second, or no psys limits at
            // all): no average, and the next window starts afresh.
            stored.average = 0.0;
            info->avgPlatformPower = 0.0;
        } else if (power > 0.0) {
            // The average may not climb above twice the enabled PL1 power: a PL1 of 60 W gives a
            // cap of 120 W. CappedAverage treats a cap of 0 as no cap.
            info->avgPlatformPower = CappedAverage(stored.average, power, elapsed, psys.pl1TimeWindow,
                                                   2.0 * EnabledPl1Power(psys));
        } else {
            info->avgPlatformPower = stored.average;
        }
        return kSuccess;
    });
}

// Algo 0 and 1 take the same path. The record is filled even when the register cannot be read, so
// the returned status tells a real limit from a placeholder.
HaldenStatus GetPlatformPowerLimitMsr(std::int32_t Algo, PlatformPowerLimitInfo* limit) {
    return RunFacade(__func__, Algo, limit, true, [&]() -> HaldenStatus {
        if (limit == nullptr) return kNullPointer;
        if (Algo != 0 && Algo != 1) return kFailure;
        GetPackagePowerSkuUnitMsrAlgo1(&State().units);
        std::uint32_t high = 0;
        std::uint32_t low = 0;
        const HaldenStatus status = ReadSharedMsr(State().registers.MSR_PLATFORM_POWER_LIMIT, &high, &low);
        // Decoding a zero word yields a limit that is disabled, unlocked and 0 W, rather than
        // whatever the failed read left behind.
        if (status != kSuccess) low = 0;
        DecodePlatformLimit(low, State().units.timeUnit, limit);
        limit->locked = static_cast<std::uint8_t>(Bits(low, 31, 31));
        return status;
    });
}

// A failed mailbox read leaves the record untouched. When only the units fail, the record is still
// decoded: power, duty cycle and the enable bit do not depend on them, but the time window does.
HaldenStatus GetPlatformPowerLimitPECIMMIO(std::int32_t Algo, PlatformPowerLimitInfo* limit) {
    return RunFacade(__func__, Algo, limit, true, [&]() -> HaldenStatus {
        if (limit == nullptr) return kNullPointer;
        if (Algo != 0 && Algo != 1) return kFailure;
        std::uint32_t reply = 0;
        HaldenStatus status =
            GetPECIMmioMailBox(State().registers.PLATFORM_POWER_LIMIT_PECI_INDEX, 0, &reply);
        if (status != kSuccess) {
            CT_TRACE(telemetry::kTraceError, "\n GetPECIMmioMailBox failed");
            return status;
        }
        PowerSkuUnits units{};
        status = GetPackagePECIPowerSkuUnitAlgo1(&units);
        DecodePlatformLimit(reply, units.timeUnit, limit);
        return status;
    });
}

// Differs from GetPsysPeciMmioPowerLimit2 only in the mailbox index handed to PsysPeciLimit.
HaldenStatus GetPsysPeciMmioPowerLimit1(std::int32_t Algo, PsysLimitInfo* limit) {
    return RunUncheckedFacade([&]() -> HaldenStatus {
        if (limit == nullptr) return kNullPointer;
        if (Algo != 0 && Algo != 1) return kFailure;
        return PsysPeciLimit(0x3A, limit);
    });
}

HaldenStatus GetPsysPeciMmioPowerLimit2(std::int32_t Algo, PsysLimitInfo* limit) {
    return RunUncheckedFacade([&]() -> HaldenStatus {
        if (limit == nullptr) return kNullPointer;
        if (Algo != 0 && Algo != 1) return kFailure;
        return PsysPeciLimit(0x3B, limit);
    });
}

// Psys power from the counter behind the PECI mailbox. It has a reader of its own, so calls here
// do not move the baseline of GetPlatformPowerInfoMsr, and it applies no spike cap.
HaldenStatus GetPsysPeciPower(std::int32_t Algo, double* power) {
    return RunUncheckedFacade([&]() -> HaldenStatus {
        if (power == nullptr) return kNullPointer;
        if (Algo != 0 && Algo != 1) return kFailure;
        EnergyReader& reader = State().psysPeci;
        // The counter and the time it was read at, as one moment (see FirmwareEnergyPower).
        std::uint32_t counter = 0;
        double at = 0.0;
        // Tells a failed mailbox read from a failed clock, which ReadTime has traced already, so
        // each failure is logged under its own cause.
        bool counterFailed = false;
        HaldenStatus status = osReadAtOneMoment(
            [](std::uint64_t* ms) { return ReadTime(ms, "\n osGetCurrentTimeinMilliSec failed"); },
            [&](std::uint32_t* value) {
                const HaldenStatus read = GetPECIMmioMailBox(3, 0xFE, value);
                counterFailed = read != kSuccess;
                return read;
            },
            &counter, &at, kOsMailboxBracketMs);
        if (status != kSuccess) {
            if (counterFailed) CT_TRACE(telemetry::kTraceError, "\n GetPeciPsysEnergy failed");
            return status;
        }
        if (reader.previousCounter == 0) reader.previousCounter = counter;
        if ((status = EnsureCalibration()) != kSuccess) return status;
        double result = 0.0;
        if (at > reader.previousAt && counter > reader.previousCounter) {
            // No factor 1000 here, unlike FirmwareEnergyPower, because the calibration already
            // contains it.
            result = (counter - reader.previousCounter) / (at - reader.previousAt) * State().calibration;
            reader.lastPower = result;
        }
        // The baseline moves on even when no rate came out, so a counter that restarted is
        // measured from its new value next time.
        reader.previousCounter = counter;
        reader.previousTime = static_cast<std::uint64_t>(at);
        reader.previousAt = at;
        *power = result > 0.0 ? result : reader.lastPower;
        return kSuccess;
    });
}

// Psys counts as enabled only if none of the three disable fields is set; a single non-zero one
// gives 0.
HaldenStatus IsPsysEnabled(std::int32_t Algo, std::uint8_t* enabled) {
    return RunUncheckedFacade([&]() -> HaldenStatus {
        if (enabled == nullptr) return kNullPointer;
        if (Algo != 0 && Algo != 1) return kFailure;
        VrConfig config{};
        const HaldenStatus status = ReadVRConfigFromMailBox(&config);
        *enabled = config.hwImonDisable == 0 && config.svidDisable == 0 && config.psysDisable == 0;
        return status;
    });
}

// PL4 is the low 13 bits of the register in power units: 1280 steps of 0.125 W are 160 W. The
// output is written only after the register was read.
HaldenStatus GetPlatformPower4Msr(std::int32_t Algo, double* pl4) {
    return RunFacade(__func__, Algo, pl4, true, [&]() -> HaldenStatus {
        if (pl4 == nullptr) return kNullPointer;
        std::uint32_t msr = 0;
        if (Algo == 0 || Algo == 1) {
            msr = State().registers.MSR_PLATFORM_POWER_4;
        } else if (Algo == 2) {
            msr = 0x601;  // this generation keeps PL4 there whatever the register file says
        } else {
            return kFailure;
        }
        std::uint32_t high = 0;
        std::uint32_t low = 0;
        const HaldenStatus status = ReadSharedMsr(msr, &high, &low);
        if (status != kSuccess) {
            CT_TRACE(telemetry::kTraceError, "\n Read MSR failed");
            return status;
        }
        GetPackagePowerSkuUnitMsrAlgo1(&State().units);
        *pl4 = Bits(low, 12, 0) * State().units.powerUnit;
        return kSuccess;
    });
}

// Reads the same index by two mailbox routes, chosen by Algo. Both end in Pl4FromPeciReply, so the
// value is found in the same field of the record.
HaldenStatus GetPlatformPowerLimit4PECIMMIO(std::int32_t Algo, PowerLimitInfo* record) {
    return RunFacade(__func__, Algo, record, true, [&]() -> HaldenStatus {
        if (record == nullptr) return kNullPointer;
        const std::uint32_t index = State().registers.PLATFORM_POWER_LIMIT_PECI_INDEX_2;
        std::uint32_t reply = 0;
        PowerSkuUnits units{};
        HaldenStatus status = kFailure;
        if (Algo == 0 || Algo == 1) {
            status = GetPECIMmioMailBox(index, 0, &reply);
            if (status != kSuccess) {
                CT_TRACE(telemetry::kTraceError, "\n GetPECIMmioMailBox failed");
                return status;
            }
            status = GetPackagePECIPowerSkuUnitAlgo1(&units);
            // The helper cannot fail, so what is returned below is the status of the unit read.
            // The record is filled in either case on this route, whereas Algo 2 leaves it alone
            // when the units fail.
            Pl4FromPeciReply(reply, units, record);
            return status;
        }
        if (Algo == 2) {
            status =
                getMailBoxDataForSolver(MailboxRequest{0, 3, index}, kMailboxInterface, kMailboxData, &reply);
            if (status != kSuccess) {
                CT_TRACE(telemetry::kTraceError, "\n getMailBoxDataForSolver failed");
                return status;
            }
            status = GetPackagePECIPowerSkuUnitAlgo2(&units);
            if (status != kSuccess) {
                CT_TRACE(telemetry::kTraceError, "\n GetPackagePECIPowerSkuUnitAlgo2 failed");
                return status;
            }
            return Pl4FromPeciReply(reply, units, record);
        }
        return kFailure;
    });
}

// Takes the whole register value as a count of power units, so 16 steps of 0.125 W are 2 W. The
// offset is written only on success.
HaldenStatus getPl4OffsetMMIO(std::int32_t Algo, double* offset) {
    return RunCheckOnlyFacade([&]() -> HaldenStatus {
        if (offset == nullptr) return kNullPointer;
        if (Algo != 0 && Algo != 1) return kFailure;
        GetPackagePowerSkuUnitMsrAlgo1(&State().units);
        std::uint32_t value = 0;
        const HaldenStatus status = ReadMmio32(State().mchBar, kPl4OffsetMmio, &value);
        if (status == kSuccess) *offset = value * State().units.powerUnit;
        return status;
    });
}

HaldenStatus getPeciPl4OffsetMMIO(std::int32_t Algo, double* offset) {
    return RunCheckOnlyFacade([&]() -> HaldenStatus {
        if (offset == nullptr) return kNullPointer;
        if (Algo != 0 && Algo != 1) return kFailure;
        GetPackagePowerSkuUnitMsrAlgo1(&State().units);
        std::uint32_t reply = 0;
        const HaldenStatus status = PcodeCommandAndRead(kPl4OffsetCommand, &reply);
        // Only the low 13 bits of the mailbox reply are the offset; the bits above them must not
        // reach the multiplication.
        if (status == kSuccess) *offset = Bits(reply, 12, 0) * State().units.powerUnit;
        return status;
    });
}

HaldenStatus GetEDRAMPowerfromBiosMailBox(std::int32_t Algo, double* power) {
    return RunUncheckedFacade([&]() -> HaldenStatus {
        if (power == nullptr) return kNullPointer;
        if (Algo != 0 && Algo != 1) return kFailure;
        return FirmwareEnergyPower(kEdramEnergyCommand, State().edramEnergy, power);
    });
}

HaldenStatus GetSAPowerfromBiosMailBox(std::int32_t Algo, double* power) {
    return RunUncheckedFacade([&]() -> HaldenStatus {
        if (power == nullptr) return kNullPointer;
        if (Algo == 0 || Algo == 1)
            return FirmwareEnergyPower(kSystemAgentEnergyCommand, State().systemAgentEnergy, power);
        // The second command has a reader of its own: a baseline taken from one counter would give
        // a meaningless difference against the other.
        if (Algo == 2)
            return FirmwareEnergyPower(kSystemAgentEnergyCommand2, State().systemAgentEnergy2, power);
        return kFailure;
    });
}

// The low six bits count tenths, so 25 reads as 2.5 and the largest result is 6.3. A failed
// command reports 0.0 together with its status.
HaldenStatus GetEDRAMRatiofromMailBox(double* ratio) {
    return RunUncheckedFacade([&]() -> HaldenStatus {
        if (ratio == nullptr) return kNullPointer;
        std::uint32_t reply = 0;
        const HaldenStatus status = PcodeCommandAndRead(kEdramRatioCommand, &reply);
        *ratio = status == kSuccess ? Bits(reply, 5, 0) / 10.0 : 0.0;
        return status;
    });
}
