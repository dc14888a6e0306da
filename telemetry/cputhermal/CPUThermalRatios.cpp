// P-state ratios, turbo ratio limits, platform information, configurable TDP, hardware P-states,
// hardware duty cycling, the graphics RC6 class, the firmware version, the enclave enable bit and
// the bus clock.
#include "telemetry/cputhermal/CPUThermalInternal.h"

namespace cputhermal {
namespace {

// Reads ratio, platform, TDP, hardware P-state and duty cycling registers, cuts out their bit
// fields and scales them to MHz, power, percent or plain counts. Most public functions run inside
// RunFacade or RunBaseFacade, check their pointers and the Algo number, and then call a reader;
// the last three take the state lock themselves. Turbo frequencies are scaled by State().busClock,
// which GetBusClockAndTsc measures once, so it has to be set before GetTurboRatioLmtMsr gives
// meaningful numbers. Readers that need a certain kind of core first search the logical CPUs by
// CPUID core type.
constexpr std::uint32_t kSmallCoreTurboRatios = 0x650;
constexpr std::uint32_t kFeatureControlMsr = 0x3A;
constexpr std::uint32_t kMicrocodeRevisionMsr = 0x8B;
constexpr std::uint32_t kHybridLeaf = 0x1A;
// Compared with the core type field of leaf 0x1A; FirstBigCore treats every other value as a big
// core.
constexpr std::uint32_t kSmallCoreType = 0x20;
constexpr std::uint32_t kFirmwareVersionIndex = 0;
constexpr std::uint32_t kFirmwareVersionParameter = 4;

// Returns the read's status unchanged and only adds a trace line, so callers still have to test it
// before using high and low.
HaldenStatus ReadTraced(std::uint32_t msr, std::uint32_t cpu, const char* failureText, std::uint32_t* high,
                        std::uint32_t* low) {
    const HaldenStatus status = ReadSharedMsr(msr, high, low, cpu);
    if (status != kSuccess) CT_TRACE(telemetry::kTraceError, "%s", failureText);
    return status;
}

HaldenStatus ReadHwpTraced(std::uint32_t msr, std::uint32_t cpu, std::uint32_t* high, std::uint32_t* low) {
    const HaldenStatus status = ReadSharedMsr(msr, high, low, cpu);
    if (status != kSuccess) CT_TRACE(telemetry::kTraceError, "\n Read MSR failed  status=0x%x ", status);
    return status;
}

// Ratio x bus clock, to the nearest MHz.
std::uint32_t RatioToMHz(std::uint32_t ratio, double busClock) {
    // The cast truncates, so adding 0.5 first rounds to nearest: 36 * 99.77 = 3591.72 becomes 3592
    // rather than 3591.
    return static_cast<std::uint32_t>(ratio * busClock + 0.5);
}

void MeasureBusClockOnce() {
    LibraryState& state = State();
    // A bus clock of 0.0 marks "not measured yet". After the first run this returns at once, so
    // the TSC frequency, filled by the same call, is not refreshed either.
    if (state.busClock != 0.0) return;
    // Set before the measurement so that 100 MHz remains if the call below stores nothing, and so
    // that the 0.0 marker is gone afterwards.
    state.busClock = 100.0;
    telemetry::Hardware().GetBusClockFrequency(&state.busClock, &state.tscFrequency);
    // Only readings of exactly 99.0 or 101.0 are pulled to 100.0; a value such as 99.8 is kept.
    if (state.busClock == 99.0 || state.busClock == 101.0) state.busClock = 100.0;
}

// A negative CPU asks for whichever CPU runs the request.
HaldenStatus GetCurrentPStateRatioAlgo1(std::uint32_t* ratio, std::int32_t cpu) {
    const std::uint32_t target = cpu < 0 ? CPU_ANY : static_cast<std::uint32_t>(cpu);
    std::uint32_t high = 0, low = 0;
    const HaldenStatus status =
        ReadTraced(Registers().MSR_IA32_PERF_STS, target, "\n ReadMSR failed", &high, &low);
    // On failure the caller's ratio is left as it was. On success it is the seven-bit field in
    // bits 14 to 8, so a low word of 0x2400 gives 0x24 = 36.
    if (status != kSuccess) return status;
    *ratio = Bits(low, 14, 8);
    return kSuccess;
}

// Reads the requested ratio from the control register, in the same bit positions that
// GetCurrentPStateRatioAlgo1 uses for the ratio in effect.
HaldenStatus GetPStateRequestRatioAlgo1(std::uint32_t* ratio) {
    std::uint32_t high = 0, low = 0;
    const HaldenStatus status =
        ReadTraced(Registers().MSR_PERF_CTL, CPU_ANY, "\n ReadMSR failed", &high, &low);
    if (status != kSuccess) return status;
    *ratio = Bits(low, 14, 8);
    return kSuccess;
}

// Fills the per-core turbo table first and the LFM, HFM and PN frequencies last. A failure in the
// final read therefore returns an error with the turbo entries already changed.
HaldenStatus GetTurboRatioLmtMsrAlgo1(CoreActFrq* freqs) {
    // The facade passes null through to this point, so a null record is answered with kFailure
    // here and not with kNullPointer.
    if (freqs == nullptr) return kFailure;
    std::uint32_t turbo = 0;
    HaldenStatus status = telemetry::Hardware().IsTurboSupportEnabled(CPU_ANY, &turbo);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n IsTurboEnabled failed");
        return status;
    }
    // Taken as it stands, without measuring: while it is 0.0, each frequency computed below comes
    // out as 0.
    const double bus = State().busClock;
    std::uint32_t high = 0, low = 0;
    if (turbo != 0) {
        status = ReadTraced(Registers().MSR_TURBO_RATIO_LIMIT, CPU_ANY, "\n Read MSR failed", &high, &low);
        if (status != kSuccess) return status;
        for (unsigned i = 0; i < 8; ++i) {
            // One byte per entry, four to a word. Entry 5 comes from the high word, bits 15 to 8;
            // a byte of 42 at a 100 MHz bus clock becomes 4200.
            const std::uint32_t word = i < 4 ? low : high;
            freqs->coreFrq[i] = RatioToMHz(Bits(word, (i % 4) * 8 + 7, (i % 4) * 8), bus);
        }
        // Parts without the second register keep what the caller had there.
        if (ReadSharedMsr(kSmallCoreTurboRatios, &high, &low) == kSuccess) {
            // Same byte layout as above, stored eight places further on, in entries 8 to 15.
            for (unsigned i = 0; i < 8; ++i) {
                const std::uint32_t word = i < 4 ? low : high;
                freqs->coreFrq[8 + i] = RatioToMHz(Bits(word, (i % 4) * 8 + 7, (i % 4) * 8), bus);
            }
        }
    } else {
        *freqs = CoreActFrq{};
    }
    // Runs with turbo on or off. With turbo off the record has just been cleared, so these three
    // frequencies are the only ones that can be non-zero.
    status = ReadSharedMsr(Registers().MSR_PLATFORM_INFO, &high, &low);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n ReadMSR failed");
        CT_TRACE(telemetry::kTraceError, "\n GetLFMHFMFreq failed");
        return status;
    }
    freqs->LFMFreq = RatioToMHz(Bits(high, 23, 16), bus);
    freqs->HFMFreq = RatioToMHz(Bits(low, 15, 8), bus);
    freqs->PNFreq = RatioToMHz(Bits(high, 15, 8), bus);
    return kSuccess;
}

HaldenStatus GetTurboActivationRatioMsrAlgo1(std::uint32_t* ratio, std::uint32_t* locked) {
    std::uint32_t high = 0, low = 0;
    const HaldenStatus status =
        ReadTraced(Registers().MSR_TURBO_ACTIVATION_RATIO, CPU_ANY, "\n Read MSR failed", &high, &low);
    // The outputs are written only after a good read: the ratio from the low byte and the lock
    // flag from bit 31.
    if (status != kSuccess) return status;
    *ratio = Bits(low, 7, 0);
    *locked = Bits(low, 31, 31);
    return kSuccess;
}

HaldenStatus GetPlatformInfoMsrAlgo1(CPUPlatformInfo* info) {
    std::uint32_t high = 0, low = 0;
    const HaldenStatus status =
        ReadTraced(Registers().MSR_PLATFORM_INFO, CPU_ANY, "\n Read MSR failed", &high, &low);
    if (status != kSuccess) return status;
    // Two bits, so 0 to 3 levels; support is derived from the count being non-zero. In terms of
    // the whole MSR these are bits 34 and 33.
    const std::uint32_t levels = Bits(high, 2, 1);
    info->ConfigTDPSupported = levels != 0 ? 1 : 0;
    info->LPMSupported = Bits(high, 0, 0);
    info->numberofConfigTDPLevels = levels;
    info->minimumOperatingFrequency = Bits(high, 23, 16) * 100;  // a fixed 100 MHz, not the bus clock
    // A field of 24 gives 2400.
    info->maximumNonTurboFrequency = Bits(low, 15, 8) * 100;
    return kSuccess;
}

HaldenStatus GetConfigTDPControlMsrAlgo1(ConfigTdpControl* control) {
    std::uint32_t high = 0, low = 0;
    const HaldenStatus status =
        ReadTraced(Registers().MSR_CONFIG_TDP_CONTROL, CPU_ANY, "\n Read MSR failed", &high, &low);
    if (status != kSuccess) return status;
    // Bit 31 is the lock and the two lowest bits are the level in use, so the level ranges from 0
    // to 3.
    control->configTdpLocked = static_cast<std::uint8_t>(Bits(low, 31, 31));
    control->currentTdpLevel = static_cast<std::uint8_t>(Bits(low, 1, 0));
    return kSuccess;
}

HaldenStatus GetConfigTDPMsrAlgo1(std::int32_t level, ConfigTdpLevel* out) {
    // Only the low byte of level is looked at, and anything but 1 selects the LEVEL2 register, 0
    // included.
    const std::uint32_t msr = static_cast<std::uint8_t>(level) == 1 ? Registers().MSR_CONFIG_TDP_LEVEL1
                                                                    : Registers().MSR_CONFIG_TDP_LEVEL2;
    std::uint32_t high = 0, low = 0;
    HaldenStatus status = ReadTraced(msr, CPU_ANY, "\n Read MSR failed", &high, &low);
    if (status != kSuccess) return status;
    // The powers below are counts of the power unit, so the unit is loaded first. Its status is
    // what the function returns, and the record is written whichever way that read went.
    status = GetPackagePowerSkuUnitMsrAlgo1(&State().units);
    const double unit = State().units.powerUnit;
    // With a power unit of 0.125, a field of 120 gives 15.0. The minimum and maximum come from the
    // high word, the TDP and its ratio from the low one.
    out->minPower = Bits(high, 30, 16) * unit;
    out->maxPower = Bits(high, 14, 0) * unit;
    out->tdp = Bits(low, 14, 0) * unit;
    out->tdpRatio = static_cast<std::uint8_t>(Bits(low, 23, 16));
    return status;
}

HaldenStatus GetConfigTDPNominalFreqMsrAlgo1(std::uint32_t* freq) {
    std::uint32_t high = 0, low = 0;
    const HaldenStatus status =
        ReadTraced(Registers().MSR_CONFIG_TDP_NOMINAL, CPU_ANY, "\n Read MSR failed", &high, &low);
    if (status != kSuccess) return status;
    *freq = Bits(low, 7, 0) * 100;
    return kSuccess;
}

// Reports the CPUID status separately, since the returned type means something only if that status
// is kSuccess.
std::uint32_t CoreType(std::uint32_t cpu, HaldenStatus* status) {
    std::uint32_t regs[4] = {};
    *status = telemetry::SharedReadCPUID(telemetry::Hardware(), cpu, kHybridLeaf, 0, regs);
    return Bits(regs[0], 30, 24);
}

// The first CPU that is not a small core, searched over the topology's logical CPUs. A failed
// CPUID read ends the search at that CPU unless a small core was seen before it. Without such a
// CPU the request goes to whichever CPU runs it.
std::uint32_t FirstBigCore() {
    bool smallSeen = false;
    for (std::uint32_t cpu = 0; cpu < State().logicalCoreCount; ++cpu) {
        HaldenStatus status = kSuccess;
        const std::uint32_t type = CoreType(cpu, &status);
        if (status != kSuccess) {
            // With no small core seen so far, the failing CPU itself is the answer. If CPU 0 was
            // small and CPU 1 cannot be read, the search goes on to CPU 2 instead.
            if (!smallSeen) return cpu;
            continue;
        }
        // A type of 0 also ends the search here, so where the leaf reports no core type CPU 0 is
        // chosen.
        if (type != kSmallCoreType) return cpu;
        smallSeen = true;
    }
    return CPU_ANY;
}

// Unlike FirstBigCore, a CPU whose CPUID read fails is simply passed over, and finding none is an
// error. The output is written only on success.
HaldenStatus FirstSmallCore(std::uint32_t* found) {
    for (std::uint32_t cpu = 0; cpu < State().logicalCoreCount; ++cpu) {
        HaldenStatus status = kSuccess;
        // The call on the left of && runs first and sets status, so the test on the right sees
        // this CPU's result.
        if (CoreType(cpu, &status) == kSmallCoreType && status == kSuccess) {
            *found = cpu;
            return kSuccess;
        }
    }
    return kNotSupported;
}

HaldenStatus ReadHwpCapabilities(std::uint32_t cpu, HwpCapabilities* caps) {
    std::uint32_t high = 0, low = 0;
    const HaldenStatus status = ReadHwpTraced(Registers().IA32_HWP_CAPABILITIES, cpu, &high, &low);
    if (status != kSuccess) return status;
    // Four levels, one byte each from the bottom up. A low word of 0x010A1E30 gives highest 48,
    // guaranteed 30, most efficient 10 and lowest 1.
    caps->highestPerformance = Bits(low, 7, 0);
    caps->guaranteedPerformance = Bits(low, 15, 8);
    caps->mostEfficientPerformance = Bits(low, 23, 16);
    caps->lowestPerformance = Bits(low, 31, 24);
    return kSuccess;
}

// Exact lookup without interpolation: 13 gives 90, but 14 is not in the table and gives 0.
std::uint32_t Rc6Class(std::uint32_t reply) {
    static constexpr struct {
        std::uint32_t reply, value;
    } kClasses[] = {{6, 95}, {13, 90}, {32, 75}, {42, 67}, {64, 50}, {96, 25}};
    for (const auto& entry : kClasses) {
        if (entry.reply == reply) return entry.value;
    }
    return 0;
}

HaldenStatus GetFirmwareVersionAlgo2(std::uint32_t* version) {
    std::uint32_t regs[4] = {};
    // Executed for its effect on the revision register; the returned registers are not used. It
    // has to precede the MSR read, and a failure ends the request because the register could not
    // be relied on.
    HaldenStatus status = telemetry::Hardware().ReadCPUID(0, 1, 0, regs);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n ReadCPUID failed");
        return status;
    }
    // The revision register is loaded by the CPUID just executed: it is read afresh after it.
    std::uint32_t high = 0, low = 0;
    // The revision is in the upper half of the MSR, so high becomes the version and low is
    // dropped.
    status = ReadMsr(kMicrocodeRevisionMsr, &high, &low);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n Read MSR failed");
        return status;
    }
    *version = high;
    return kSuccess;
}

}  // namespace
}  // namespace cputhermal

using namespace cputhermal;

HaldenStatus GetCurrentPStateRatio(std::int32_t Algo, std::int32_t cpu, std::uint32_t* ratio) {
    return RunFacade(__func__, Algo, ratio, true,
                     [&]() -> HaldenStatus {
                         if (ratio == nullptr) return kNullPointer;
                         return IsBaseAlgo(Algo) ? GetCurrentPStateRatioAlgo1(ratio, cpu) : kFailure;
                     },
                     {nullptr, telemetry::FacadeTexts::Retunr::success});
}

HaldenStatus GetPStateRequestRatio(std::int32_t Algo, std::uint32_t* ratio) {
    return RunBaseFacade(__func__, Algo, ratio, GetPStateRequestRatioAlgo1,
                         {nullptr, telemetry::FacadeTexts::Retunr::success});
}

HaldenStatus GetTurboRatioLmtMsr(std::int32_t Algo, CoreActFrq* freqs) {
    return RunFacade(__func__, Algo, freqs, true, [&]() -> HaldenStatus {
        // Only the trace needs this guard. A null record goes on to GetTurboRatioLmtMsrAlgo1,
        // which rejects it.
        if (freqs != nullptr) {
            CT_TRACE(telemetry::kTraceParam,
                     "Core1Frq %d Core2Frq %d Core3Frq %d Core4Frq %d LFMFreq %d HFMFreq %d",
                     freqs->coreFrq[0], freqs->coreFrq[1], freqs->coreFrq[2], freqs->coreFrq[3],
                     freqs->LFMFreq, freqs->HFMFreq);
        }
        return IsBaseAlgo(Algo) ? GetTurboRatioLmtMsrAlgo1(freqs) : kFailure;
    });
}

HaldenStatus GetTurboActivationRatioMsr(std::int32_t Algo, std::uint32_t* ratio, std::uint32_t* locked) {
    return RunFacade(__func__, Algo, ratio, true, [&]() -> HaldenStatus {
        // RunFacade is given ratio alone, so locked has to be checked here before the reader
        // writes through it.
        if (ratio == nullptr || locked == nullptr) return kNullPointer;
        return IsBaseAlgo(Algo) ? GetTurboActivationRatioMsrAlgo1(ratio, locked) : kFailure;
    });
}

HaldenStatus GetPlatformInfoMsr(std::int32_t Algo, CPUPlatformInfo* info) {
    return RunBaseFacade(__func__, Algo, info, GetPlatformInfoMsrAlgo1);
}

HaldenStatus GetConfigTDPControlMsr(std::int32_t Algo, ConfigTdpControl* control) {
    return RunBaseFacade(__func__, Algo, control, GetConfigTDPControlMsrAlgo1);
}

HaldenStatus GetConfigTDPMsr(std::int32_t Algo, std::int32_t level, ConfigTdpLevel* out) {
    return RunFacade(__func__, Algo, out, true, [&]() -> HaldenStatus {
        if (out == nullptr) return kNullPointer;
        return IsBaseAlgo(Algo) ? GetConfigTDPMsrAlgo1(level, out) : kFailure;
    });
}

HaldenStatus GetConfigTDPNominalFreqMsr(std::int32_t Algo, std::uint32_t* freq) {
    return RunBaseFacade(__func__, Algo, freq, GetConfigTDPNominalFreqMsrAlgo1);
}

HaldenStatus GetHWPCapabilities(std::int32_t Algo, HwpCapabilities* caps) {
    return RunFacade(__func__, Algo, caps, true, [&]() -> HaldenStatus {
        if (caps == nullptr) return kNullPointer;
        // The base algorithms ask a big core, Algo 2 a small one and Algo 3 whichever CPU runs the
        // request. On a hybrid part the core types can report different performance levels, so the
        // choice of CPU matters.
        if (IsBaseAlgo(Algo)) return ReadHwpCapabilities(FirstBigCore(), caps);
        if (Algo == 2) {
            std::uint32_t cpu = 0;
            const HaldenStatus status = FirstSmallCore(&cpu);
            // Without a small core the kNotSupported from the search is returned and caps stays
            // untouched.
            return status == kSuccess ? ReadHwpCapabilities(cpu, caps) : status;
        }
        return Algo == 3 ? ReadHwpCapabilities(CPU_ANY, caps) : kFailure;
    });
}

HaldenStatus GetHWPCalabilityVersionMSR(std::int32_t Algo, std::uint8_t* version) {
    return RunFacade(__func__, Algo, version, true, [&]() -> HaldenStatus {
        if (version == nullptr) return kNullPointer;
        if (!IsBaseAlgo(Algo)) return kFailure;
        std::uint32_t high = 0, low = 0;
        const HaldenStatus status = ReadHwpTraced(Registers().MISC_PWR_MGMT, CPU_ANY, &high, &low);
        // A single bit, so the version is 0 or 1; it is not written when the read failed.
        if (status == kSuccess) *version = static_cast<std::uint8_t>(Bits(low, 12, 12));
        return status;
    });
}

HaldenStatus GetOSPMRequestedHWPCapabilitiesMSR(std::int32_t Algo, std::uint64_t* request) {
    return RunFacade(__func__, Algo, request, true, [&]() -> HaldenStatus {
        if (request == nullptr) return kNullPointer;
        if (!IsBaseAlgo(Algo)) return kFailure;
        std::uint32_t high = 0, low = 0;
        const HaldenStatus status = ReadHwpTraced(Registers().IA32_HWP_REQUEST, CPU_ANY, &high, &low);
        // Widening high to 64 bits before the shift is essential, as shifting a 32-bit value by 32
        // is undefined. High 0x1 and low 0x80002D01 combine to 0x180002D01.
        if (status == kSuccess) *request = std::uint64_t{high} << 32 | low;
        return status;
    });
}

HaldenStatus GetOSPMRequestedHWPCapabilitiesMSR_Hybrid(std::int32_t Algo, std::uint64_t* first,
                                                       std::uint64_t* second, std::int32_t n) {
    return RunFacade(__func__, Algo, first, true, [&]() -> HaldenStatus {
        if (first == nullptr || second == nullptr) return kNullPointer;
        if (!IsBaseAlgo(Algo)) return kFailure;
        // The range check keeps n + 1 from overflowing or going negative. With n = -1 both results
        // come from CPU 0, and with n = 7 the second comes from CPU 8.
        if (n < -1 || n == INT32_MAX) return telemetry::kInvalidArgument;  // CPU n + 1 must exist
        std::uint32_t high = 0, low = 0;
        HaldenStatus status = ReadHwpTraced(Registers().IA32_HWP_REQUEST, 0, &high, &low);
        if (status != kSuccess) return status;
        *first = std::uint64_t{high} << 32 | low;
        status = ReadHwpTraced(Registers().IA32_HWP_REQUEST, static_cast<std::uint32_t>(n + 1), &high, &low);
        // By now the first result has been stored, so a failure here leaves one output new and the
        // other old.
        if (status != kSuccess) return status;
        *second = std::uint64_t{high} << 32 | low;
        return kSuccess;
    });
}

HaldenStatus GetHDCStatus(std::int32_t Algo, std::uint32_t* status) {
    return RunFacade(__func__, Algo, status, true, [&]() -> HaldenStatus {
        if (status == nullptr) return kNullPointer;
        if (!IsBaseAlgo(Algo)) return kFailure;
        std::uint32_t high = 0, low = 0;
        const HaldenStatus result = ReadHwpTraced(Registers().MISC_PWR_MGMT, CPU_ANY, &high, &low);
        // Two bits taken as one number from 0 to 3, from the same register that holds the version
        // bit for GetHWPCalabilityVersionMSR.
        if (result == kSuccess) *status = Bits(low, 10, 9);
        return result;
    });
}

HaldenStatus GetPkgHDCConfig(std::int32_t Algo, PkgHdcConfig* config) {
    return RunFacade(__func__, Algo, config, true, [&]() -> HaldenStatus {
        if (config == nullptr) return kNullPointer;
        if (!IsBaseAlgo(Algo)) return kFailure;
        std::uint32_t high = 0, low = 0;
        const HaldenStatus status = ReadHwpTraced(Registers().PKG_HDC_CONFIG_CTL, CPU_ANY, &high, &low);
        if (status != kSuccess) return status;
        config->hdcThreadEnable = Bits(low, 2, 0);
        // The six-bit field counts steps of 50, so 63 gives 3150. The ull constant makes the
        // product 64 bits wide.
        config->hdcMaxForceIdle = Bits(low, 10, 5) * 50ull;
        // Turns a seven-bit field into percent: 127 gives 100.0 and 64 gives about 50.39. Dividing
        // by 127.0 keeps the arithmetic in floating point.
        config->hdcDirectCntl = Bits(low, 18, 12) / 127.0 * 100.0;
        config->hdcMinActiveTime = Bits(low, 26, 19) * 50ull;
        return kSuccess;
    });
}

HaldenStatus GetCurrentRC6State(std::int32_t Algo, std::uint32_t* value) {
    return RunFacade(__func__, Algo, value, true, [&]() -> HaldenStatus {
        if (value == nullptr) return kNullPointer;
        if (!IsBaseAlgo(Algo)) return kFailure;
        std::uint32_t reply = 0;
        const HaldenStatus status = ReadGraphicsMailBox(&reply);
        // Only a failed mailbox read is an error. A reply that Rc6Class does not know is still
        // kSuccess, with a value of 0.
        if (status != kSuccess) return status;
        *value = Rc6Class(reply);
        return kSuccess;
    });
}

HaldenStatus GetFirmwareVersion(std::int32_t Algo, std::uint32_t* version) {
    return RunFacade(__func__, Algo, version, true, [&]() -> HaldenStatus {
        if (version == nullptr) return kNullPointer;
        // Algo 2 takes the version from the microcode revision MSR, the base algorithms from the
        // mailbox.
        if (Algo == 2) return GetFirmwareVersionAlgo2(version);
        if (!IsBaseAlgo(Algo)) return kFailure;
        std::uint32_t reply = 0;
        const HaldenStatus status =
            GetPECIMmioMailBox(kFirmwareVersionIndex, kFirmwareVersionParameter, &reply);
        if (status != kSuccess) {
            CT_TRACE(telemetry::kTraceError, "\n GetPECIMmioMailBox failed");
            return status;
        }
        *version = reply;
        return kSuccess;
    });
}

// Hands back two raw turbo ratio records, for the big cores if bigCore is non-zero and otherwise
// from the PEBBLET registers. There is no Algo number, so it works without RunFacade and takes the
// lock itself.
HaldenStatus GetCoreFreqMSR(std::uint8_t bigCore, MSRRecord* first, MSRRecord* second) {
    if (first == nullptr || second == nullptr) return kNullPointer;
    std::lock_guard<std::recursive_mutex> guard(StateLock());
    std::uint32_t turbo = 0;
    if (telemetry::Hardware().IsTurboSupportEnabled(CPU_ANY, &turbo) != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n IsTurboEnabled failed");
        return kNotSupported;
    }
    // Turbo off is a success with both records untouched, so a caller that must tell the cases
    // apart should clear them beforehand.
    if (turbo == 0) return kSuccess;
    const CPUThermalRegisters& r = Registers();
    first->cpu = CPU_ANY;
    first->msr = bigCore != 0 ? r.MSR_TURBO_RATIO_LIMIT : r.MSR_PEBBLET_TURBO_RATIO_LIMIT;
    // The record's own cpu and msr are used for the read, so they have to be set first. Failure
    // here gives kNotSupported, while failure on the second register gives kFailure with the first
    // record already filled.
    if (ReadSharedMsr(first->msr, &first->hiContent, &first->loContent, first->cpu) != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n MSR1 failed");
        return kNotSupported;
    }
    second->cpu = CPU_ANY;
    second->msr = bigCore != 0 ? r.MSR_TURBO_RATIO_LIMIT_CORES : r.MSR_PEBBLET_TURBO_RATIO_LIMIT_CORES;
    if (ReadSharedMsr(second->msr, &second->hiContent, &second->loContent, second->cpu) != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n MSR2 failed");
        return kFailure;
    }
    return kSuccess;
}

// Reports bit 18 of kFeatureControlMsr for the given core.
HaldenStatus IsQpeSupportEnabled(std::int32_t core, std::uint8_t* enabled) {
    std::lock_guard<std::recursive_mutex> guard(StateLock());
    CT_TRACE(telemetry::kTraceEntry, "Core:%d :: pTurboSupportEnabled:%p", core, static_cast<void*>(enabled));
    if (enabled == nullptr) return kNullPointer;
    std::uint32_t high = 0, low = 0;
    const HaldenStatus status =
        ReadSharedMsr(kFeatureControlMsr, &high, &low, static_cast<std::uint32_t>(core));
    // A failed read counts as 0, so the output is always written as not enabled in that case and
    // the status tells the caller why.
    const std::uint32_t value = status == kSuccess ? low : 0;
    CT_TRACE(telemetry::kTraceInfo, "MSRValue = %d  \n", value);
    *enabled = static_cast<std::uint8_t>(Bits(value, 18, 18));
    CT_TRACE(telemetry::kTraceExit, "\n return status : 0x%x TurboSupportEnabled=%d", status, *enabled);
    return status;
}

// Measures on the first call and returns the stored values afterwards. Either pointer may be null
// if that value is not wanted; the TSC frequency is also the return value.
double GetBusClockAndTsc(double* bus, double* tsc) {
    std::lock_guard<std::recursive_mutex> guard(StateLock());
    MeasureBusClockOnce();
    if (bus != nullptr) *bus = State().busClock;
    if (tsc != nullptr) *tsc = State().tscFrequency;
    return State().tscFrequency;
}
