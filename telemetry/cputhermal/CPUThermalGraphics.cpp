// Graphics temperature, frequencies, p-state capability and limit, and the graphics and core
// target voltages.
#include <cmath>

#include "telemetry/cputhermal/CPUThermalInternal.h"

namespace cputhermal {
namespace {

// Turns raw register words into graphics temperatures, clocks, p-state values and voltages, and
// writes one of them, the p-state limit, back. The public functions at the end work under the
// state lock, test the output pointer where there is one, and choose by `Algo` a decoder from the
// unnamed namespace. The decoders take the bar address and register offsets from the shared
// library state, so the library must be initialised first. A failed register read goes back to the
// caller with its own status.
constexpr std::uint32_t kGraphicsThermalStatusMmio = 0x59C0;
// In the p-state limit register this value means that nothing is limited. Callers see and pass 0
// for the same thing, so both limit routines translate between the two.
constexpr std::uint32_t kNoLimit = 255;
constexpr std::uint32_t kSidebandReadOpcode = 6;

// A graphics ratio in MHz: ratio x PLL frequency / divider, to the nearest MHz. A register file
// with a zero divider gives no frequency.
HaldenStatus RatioToMHz(std::uint32_t ratio, std::uint32_t* mhz) {
    // The product is formed in double, so it cannot wrap, and the added 0.5 turns the truncating
    // cast into rounding. With a PLL frequency of 100 and a divider of 3, ratio 22 gives 733.33
    // and is stored as 733, while ratio 23 gives 766.67 and is stored as 767.
    const CPUThermalRegisters& r = Registers();
    if (r.GFX_PLL_CLOCK_DEV == 0) return kFailure;
    *mhz = static_cast<std::uint32_t>(
        static_cast<double>(ratio) * r.GFX_PLL_FREQUENCY_EBBET / r.GFX_PLL_CLOCK_DEV + 0.5);
    return kSuccess;
}

// The frequency and graphics voltage decoders built on MMIO share this one word and differ in the
// bits they take from it. With `traced` false a failure is still returned, but nothing is written
// to the trace.
HaldenStatus ReadCurrentPState(std::uint32_t* value, bool traced) {
    const HaldenStatus status =
        ReadMmio32(State().mchBar, Registers().MMIO_CURRENT_PSTATE_EBBET_OFFSET, value);
    if (status != kSuccess && traced) CT_TRACE(telemetry::kTraceError, "\n ReadMMIOStored failed");
    return status;
}

// The whole register is taken as degrees, without a mask or a valid bit. On failure `*temp` keeps
// its old value.
HaldenStatus GetGfxDtsAlgo1(std::int32_t* temp) {
    std::uint32_t value = 0;
    const HaldenStatus status = ReadMmio32(State().mchBar, Registers().MMIO_MCHBAR_PCU, &value);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n ReadMMIOStored failed");
        return status;
    }
    *temp = static_cast<std::int32_t>(value);
    return kSuccess;
}

// A reading without its valid bit is no temperature.
HaldenStatus GetGfxDtsAlgo_MRL(std::int32_t* temp) {
    std::uint32_t value = 0;
    // This register holds a distance below TjMax, not a temperature, so the result needs both
    // values. With a TjMax of 100 and 35 in bits 22 to 16, the temperature is 65.
    HaldenStatus status = ReadMmio32(State().mchBar, kGraphicsThermalStatusMmio, &value);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n ReadMMIOStored failed");
        return status;
    }
    std::uint32_t tjMax = 0;
    status = CachedTjMax("\n Read MSR failed", &tjMax);
    if (status != kSuccess) return status;
    // Tested after the TjMax read, so a failure of that read is reported with its own status even
    // when the reading is not valid. The subtraction that follows is signed: a distance larger
    // than TjMax gives a negative temperature instead of wrapping.
    if (Bits(value, 31, 31) == 0) return kFailure;
    *temp = static_cast<std::int32_t>(tjMax) - static_cast<std::int32_t>(Bits(value, 22, 16));
    return kSuccess;
}

// The low byte counts steps of 1/128 V: 128 is 1.0 V, and the largest code, 255, is just under 2
// V.
float GraphicsVoltageAlgo1(std::uint32_t value) {
    return static_cast<float>(Bits(value, 7, 0)) * (1.0f / 128.0f);
}

// Both ratios are nine bits wide, and the callers pass the lowest bit of each. With 17 and 8 the
// slice ratio is bits 25 to 17 and the unslice ratio bits 16 to 8. If the slice conversion fails,
// the unslice field is left as the caller set it.
HaldenStatus SliceAndUnslice(std::uint32_t value, unsigned sliceLow, unsigned unsliceLow,
                             GfxFrequency* freq) {
    HaldenStatus status = RatioToMHz(Bits(value, sliceLow + 8, sliceLow), &freq->curSliceGfxFreq);
    if (status == kSuccess)
        status = RatioToMHz(Bits(value, unsliceLow + 8, unsliceLow), &freq->curUnsliceGfxFreq);
    return status;
}

HaldenStatus GetGfxFrequencyAlgo1(GfxFrequency* freq) {
    *freq = GfxFrequency{};
    std::uint32_t value = 0;
    HaldenStatus status = ReadCurrentPState(&value, true);
    if (status != kSuccess) return status;
    // A voltage field of zero ends the call with success and both frequencies at the 0 set above,
    // so a caller must accept 0 MHz as a valid answer.
    if (GraphicsVoltageAlgo1(value) == 0.0f) return kSuccess;  // graphics idle
    // The ratios are decoded from this second read, not from the word whose voltage was tested.
    status = ReadCurrentPState(&value, true);
    if (status != kSuccess) return status;
    return SliceAndUnslice(value, 17, 8, freq);
}

// Takes the same two fields as GetGfxFrequencyAlgo1 but has no voltage test, so the ratios are
// reported even when the voltage field is 0.
HaldenStatus GetGfxFrequency_HLN(GfxFrequency* freq) {
    *freq = GfxFrequency{};
    std::uint32_t value = 0;
    const HaldenStatus status = ReadCurrentPState(&value, true);
    if (status != kSuccess) return status;
    return SliceAndUnslice(value, 17, 8, freq);
}

HaldenStatus GetGfxFrequency_MRL(GfxFrequency* freq) {
    *freq = GfxFrequency{};
    std::uint32_t value = 0;
    const HaldenStatus status = ReadCurrentPState(&value, true);
    if (status != kSuccess) return status;
    // Here both ratios sit three bits higher than in the other layouts: slice in bits 28 to 20,
    // unslice in bits 19 to 11.
    return SliceAndUnslice(value, 20, 11, freq);
}

HaldenStatus GetGfxFrequency_Xdl(GfxFrequency* freq) {
    *freq = GfxFrequency{};
    std::uint32_t value = 0;
    const HaldenStatus status = ReadCurrentPState(&value, false);
    if (status != kSuccess) return status;
    // The step is fixed at 50/3 MHz, so the PLL registers play no part and a zero divider cannot
    // fail the call. Multiplying before dividing keeps the precision, and the division truncates:
    // ratio 66 gives 1100, ratio 67 gives 1116.
    freq->curSliceGfxFreq = Bits(value, 25, 17) * 50 / 3;
    freq->curUnsliceGfxFreq = Bits(value, 16, 8) * 50 / 3;
    return kSuccess;
}

// n x num / den, rounded half up, in integers.
std::uint32_t RoundedRatio(std::uint32_t n, std::uint32_t num, std::uint32_t den) {
    // Adding half of the doubled divisor before dividing does the rounding. For 1 x 125 / 6, which
    // is 20.83, it computes (250 + 6) / 12 = 21. `den` must not be 0.
    return (2 * n * num + den) / (2 * den);
}

// The divider table of the low-power platform: 2 x PLL / (code + 1) for codes 1 to 31, with the
// one entry the firmware table sets apart.
std::uint32_t DividerFrequency(std::uint32_t code, std::uint32_t pllMHz) {
    if (code < 1 || code > 31) return 0;
    // The formula below would give 4000 / 4 = 1000 for this pair, so the test has to come first.
    if (code == 3 && pllMHz == 2000) return 1200;
    // Code 6 with a 1600 MHz PLL gives 3200 / 7 = 457.14, returned as 457.
    return RoundedRatio(2 * pllMHz, 1, code + 1);
}

// The high-code table: (code - 183) x K for codes 184 to 255, K by reference clock.
std::uint32_t HighCodeFrequency(std::uint32_t code, std::uint32_t referenceMHz) {
    if (code < 184 || code > 255) return 0;
    // The range test above keeps this subtraction from going below zero; the result runs from 1 to
    // 72. With a 333 MHz reference, code 200 is 17 steps, and 17 x 125 / 6 rounds to 354.
    const std::uint32_t steps = code - 183;
    switch (referenceMHz) {
        case 333:
            return RoundedRatio(steps, 125, 6);
        case 266:
            return RoundedRatio(steps, 200, 9);
        default:
            return RoundedRatio(steps, 20, 1);
    }
}

// Reads two words over the sideband instead of MMIO and writes the unslice frequency alone. Bit 4
// of the status word decides which of the two tables the code in bits 15 to 8 belongs to.
HaldenStatus GetGfxFrequencyAlgo2(GfxFrequency* freq) {
    const CPUThermalRegisters& r = Registers();
    std::uint32_t statusWord = 0;
    const HaldenStatus status = SidebandRead(static_cast<std::uint8_t>(r.MBI_PUNIT), r.PUNIT_GPU_FREQ_STATUS,
                                             31, 0, kSidebandReadOpcode, &statusWord);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n SideBandRead failed");
        CT_TRACE(telemetry::kTraceError, "\n return error : 0x%x", status);
        return status;
    }
    const std::uint32_t code = Bits(statusWord, 15, 8);
    if (Bits(statusWord, 4, 4) != 0) {
        static constexpr std::uint32_t kReference[] = {200, 200, 266, 333};
        // The two-bit field can index no further than the four entries. Codes outside 184 to 255
        // come back as 0 MHz with a success status.
        freq->curUnsliceGfxFreq = HighCodeFrequency(code, kReference[Bits(statusWord, 7, 6)]);
        return kSuccess;
    }
    // Starts at 0 because SidebandRead leaves its output alone on failure. In that case the
    // frequency is still stored, worked out from the first PLL entry, and the failing status is
    // returned, so callers must check the status before using the number.
    std::uint32_t clock = 0;
    const HaldenStatus clockStatus = SidebandRead(static_cast<std::uint8_t>(r.CCK_PORT), r.CCK_REGISTER, 31,
                                                  0, kSidebandReadOpcode, &clock);
    static constexpr std::uint32_t kPll[] = {800, 1600, 2000, 2400};
    freq->curUnsliceGfxFreq = DividerFrequency(code, kPll[Bits(clock, 1, 0)]);
    return clockStatus;
}

HaldenStatus GetGfxPStateCapabilityAlgo1(GfxPStateCapability* caps) {
    const std::uint32_t pll = Registers().GFX_PLL_FREQUENCY_EBBET;
    CT_TRACE(telemetry::kTraceParam, "MaxP0Freq %d MaxP1Freq %d MaxPNFreq %d GfxPLLFreq=%d", caps->MaxP0Freq,
             caps->MaxP1Freq, caps->MaxPNFreq, pll);
    std::uint32_t value = 0;
    const HaldenStatus status = ReadMmio32(State().mchBar, Registers().MMIO_RP_STATE_CAP, &value);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n ReadMMIOStored failed");
        return status;
    }
    // The capability ratios count half PLL steps: with a PLL frequency of 100 the step is 50, and
    // ratio 22 means 1100 MHz. The halving is done in integers before the multiplication, so an
    // odd PLL frequency loses its half MHz in the step.
    const std::uint32_t step = pll / 2;
    caps->MaxP0Freq = Bits(value, 7, 0) * step;
    caps->MaxP1Freq = Bits(value, 15, 8) * step;
    caps->MaxPNFreq = Bits(value, 23, 16) * step;
    CT_TRACE(telemetry::kTraceInfo, "MaxP0Freq %d MaxP1Freq %d MaxPNFreq %d", caps->MaxP0Freq,
             caps->MaxP1Freq, caps->MaxPNFreq);
    return kSuccess;
}

HaldenStatus GetGfxPStateCapability_Xdl(GfxPStateCapability* caps) {
    std::uint32_t value = 0;
    const HaldenStatus status = ReadMmio32(State().mchBar, Registers().GFXFREQ_LEVELS_MMIO, &value);
    if (status != kSuccess) return status;
    caps->MaxP0Freq = Bits(value, 23, 16) * 50 / 3;
    // This layout takes no separate P1 ratio from the register, so P1 is reported equal to P0.
    caps->MaxP1Freq = caps->MaxP0Freq;
    caps->MaxPNFreq = Bits(value, 7, 0) * 50 / 3;
    return kSuccess;
}

HaldenStatus GetGfxPStateLimitsAlgo1(std::uint32_t* limit) {
    // The full 16-bit value is compared with 255, which is handed out as 0. Other values are half
    // PLL steps, multiplied before the division: 20 with a PLL frequency of 100 is 1000 MHz.
    std::uint16_t value = 0;
    const HaldenStatus status = ReadMmio16(State().mchBar, Registers().MMIO_RP_STATE_LIMITS, &value);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n ReadMMIOStored failed");
        return status;
    }
    *limit = value == kNoLimit ? 0 : value * Registers().GFX_PLL_FREQUENCY_EBBET / 2;
    return kSuccess;
}

// A limit whose register value would reach 255 would read back as "no limit": refused.
HaldenStatus SetGfxPStateLimitsAlgo1(std::uint32_t limit) {
    CT_TRACE(telemetry::kTraceEntry, "Freq %d", limit);
    CPUThermalRegisters& r = State().registers;
    // The replacement is stored in the shared register map, which is why a writable reference is
    // taken above. It prevents a division by zero here, and later decoders see 100 as well.
    if (r.GFX_PLL_FREQUENCY_EBBET == 0) r.GFX_PLL_FREQUENCY_EBBET = 100;
    // Computed in 64 bits so that doubling a large limit cannot wrap, and truncated to whole
    // steps. With a PLL frequency of 100, a limit of 1049 MHz becomes 20, which reads back as
    // 1000. The highest accepted limit is 12749, as 12750 would give 255.
    const std::uint64_t value = limit == 0 ? kNoLimit : 2ull * limit / r.GFX_PLL_FREQUENCY_EBBET;
    if (limit != 0 && value >= kNoLimit) return telemetry::kInvalidArgument;
    const HaldenStatus status =
        WriteMmio16(State().mchBar, r.MMIO_RP_STATE_LIMITS, static_cast<std::uint16_t>(value));
    CT_TRACE(telemetry::kTraceExit, "\n return status : 0x%x", status);
    return status;
}

HaldenStatus GetGTTargetVoltage(std::int32_t algo, double* volts) {
    std::uint32_t value = 0;
    // Failures are traced for the base algorithms and stay silent for 2 and 3.
    const HaldenStatus status = ReadCurrentPState(&value, algo != 2 && algo != 3);
    if (status != kSuccess) return status;
    // Algo 2 counts 2.5 mV steps in eleven bits, so 400 is 1.0 V. Algo 3 counts 5 mV steps from an
    // offset of 49: code 151 is 1.0 V and code 0 is 0.245 V, so its answer is never zero.
    switch (algo) {
        case 2:
            *volts = Bits(value, 10, 0) * 2.5 / 1000.0;
            break;
        case 3:
            *volts = (Bits(value, 7, 0) + 49) * 5 / 1000.0;
            break;
        default:
            *volts = static_cast<double>(GraphicsVoltageAlgo1(value));
            break;
    }
    return kSuccess;
}

}  // namespace

HaldenStatus ReadMmio16(std::uint64_t base, std::uint32_t offset, std::uint16_t* value) {
    if (base == 0) return kFailure;  // a bar with no base: nothing to read
    return telemetry::Hardware().ReadMMIOStored(base, offset, value, sizeof(*value));
}

HaldenStatus WriteMmio16(std::uint64_t base, std::uint32_t offset, std::uint16_t value) {
    // Without a base the write would be aimed at the bare offset, so it is refused before it
    // reaches the hardware.
    if (base == 0) return kFailure;
    return telemetry::Hardware().WriteMMIOStored(base, offset, &value, sizeof(value));
}

}  // namespace cputhermal

using namespace cputhermal;

// Takes the lock itself instead of going through RunFacade, so it leaves no entry or exit trace. A
// null output is reported even before initialisation.
HaldenStatus GetGfxDts(std::int32_t Algo, std::int32_t* temp) {
    std::lock_guard<std::recursive_mutex> guard(StateLock());
    if (temp == nullptr) return kNullPointer;
    if (!State().initialised) return kFailure;
    if (IsBaseAlgo(Algo)) return GetGfxDtsAlgo1(temp);
    return Algo == 3 ? GetGfxDtsAlgo_MRL(temp) : kFailure;
}

HaldenStatus GetGfxFrequency(std::int32_t Algo, GfxFrequency* freq) {
    std::lock_guard<std::recursive_mutex> guard(StateLock());
    if (freq == nullptr) return kNullPointer;
    if (!State().initialised) return kFailure;
    // Each register layout has its own number here. 3 is not among them, although GetGfxDts
    // accepts it, and fails like any unknown value.
    switch (Algo) {
        case 0:
        case 1:
            return GetGfxFrequencyAlgo1(freq);
        case 2:
            return GetGfxFrequencyAlgo2(freq);
        case 4:
            return GetGfxFrequency_HLN(freq);
        case 5:
            return GetGfxFrequency_Xdl(freq);
        case 6:
            return GetGfxFrequency_MRL(freq);
        default:
            return kFailure;
    }
}

HaldenStatus GetGfxPStateCapability(std::int32_t Algo, GfxPStateCapability* caps) {
    return RunFacade(__func__, Algo, caps, true, [&]() -> HaldenStatus {
        // Must stay ahead of the trace below, which reads through `caps`.
        if (caps == nullptr) return kNullPointer;
        CT_TRACE(telemetry::kTraceParam, "MaxP0Freq %d MaxP1Freq %d MaxPNFreq %d", caps->MaxP0Freq,
                 caps->MaxP1Freq, caps->MaxPNFreq);
        if (IsBaseAlgo(Algo)) return GetGfxPStateCapabilityAlgo1(caps);
        return Algo == 5 ? GetGfxPStateCapability_Xdl(caps) : kFailure;
    });
}

HaldenStatus GetGfxPStateLimits(std::int32_t Algo, std::uint32_t* limit) {
    return RunBaseFacade(__func__, Algo, limit, GetGfxPStateLimitsAlgo1,
                         {nullptr, telemetry::FacadeTexts::Retunr::initialised});
}

HaldenStatus SetGfxPStateLimits(std::int32_t Algo, std::uint32_t limit) {
    // The trace on the next line uses the shared state before RunFacade takes the lock, so the
    // lock is needed here already. Taking it a second time inside RunFacade works because the
    // mutex is recursive.
    std::lock_guard<std::recursive_mutex> guard(StateLock());
    CT_TRACE(telemetry::kTraceEntry, "Algo %d set gfx Freq = %d MHZ", Algo, limit);
    return RunFacade(__func__, Algo, nullptr, true, [&]() -> HaldenStatus {
        return IsBaseAlgo(Algo) ? SetGfxPStateLimitsAlgo1(limit) : kFailure;
    });
}

HaldenStatus GetGTTargetVoltageMMIO(std::int32_t Algo, double* volts) {
    return RunFacade(__func__, Algo, volts, true, [&]() -> HaldenStatus {
        if (volts == nullptr) return kNullPointer;
        // GetGTTargetVoltage treats an unlisted number as the base algorithm, so unknown values
        // have to be stopped here.
        if (Algo < 0 || Algo > 3) return kFailure;
        return GetGTTargetVoltage(Algo, volts);
    });
}

HaldenStatus GetIATargetVoltageMsr(std::int32_t Algo, double* volts) {
    return RunFacade(__func__, Algo, volts, true, [&]() -> HaldenStatus {
        if (volts == nullptr) return kNullPointer;
        if (!IsBaseAlgo(Algo)) return kFailure;
        std::uint32_t high = 0, low = 0;
        // The voltage is in the low 16 bits of the high half, in steps of 2 to the power -13 V:
        // 8192 decodes to 1.0 V. `*volts` is untouched when the read fails.
        const HaldenStatus status = ReadSharedMsr(Registers().MSR_IA32_PERF_STS, &high, &low);
        if (status != kSuccess) {
            CT_TRACE(telemetry::kTraceError, "\n Read MSR failed");
            return status;
        }
        *volts = std::ldexp(static_cast<double>(Bits(high, 15, 0)), -13);
        return kSuccess;
    });
}
