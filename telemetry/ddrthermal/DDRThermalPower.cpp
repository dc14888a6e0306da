// DRAM power operations of the memory thermal library: power limits, budgets, thresholds,
// throttling and the energy counter with its moving average.
#include <algorithm>
#include <cmath>

#include "sdk/os/OsTimedRead.h"
#include "telemetry/ddrthermal/DDRThermalInternal.h"

using namespace ddrthermal;
using telemetry::kFailure;
using telemetry::kInvalidArgument;
using telemetry::kNullPointer;
using telemetry::kSuccess;

namespace {

// In these units 0x140 (320 counts) is 40 W. The memory-mapped limits and the byte-wide budgets
// and thresholds use this fixed unit; the MSR limits take theirs from a register instead.
constexpr double kMchPowerUnit = 0.125;        // W per count
// This is exactly 1/1024 s, so count deltas convert to seconds without rounding.
constexpr double kMchTimeUnit = 0.0009765625;  // s per count
constexpr double kEnergyUnit = 1.0 / 16384.0;  // J per count
constexpr std::uint32_t kMsrCpu = 0;

// The window is 2^exponent * (1 + fraction / 4) counts, with the exponent in bits 17-21 and the
// fraction in bits 22-23. For 0x00DC0140 the exponent is 14 and the fraction 3: 16384 * 1.75 /
// 1024 = 28 s. A zero word still gives one count, so a decoded window is never 0 and 0 can stand
// for "not read yet".
double MchWindow(std::uint32_t word) {
    return std::ldexp(1.0, static_cast<int>((word >> 17) & 0x1F)) * (1.0 + ((word >> 22) & 3) * 0.25) *
           kMchTimeUnit;
}

// Goes straight to the hardware rather than through the poll's shared replies, so a counter read
// here is fresh each time.
HaldenStatus ReadMsr(std::uint32_t msr, std::uint32_t* high, std::uint32_t* low) {
    const HaldenStatus status = telemetry::Hardware().ReadMSR(kMsrCpu, msr, high, low);
    if (status != kSuccess) DDR_TRACE(telemetry::kTraceError, "\n Read MSR failed ");
    return status;
}

// A unit or limit register, whose reply the calling thread's poll shares.
HaldenStatus ReadSharedMsr(std::uint32_t msr, std::uint32_t* high, std::uint32_t* low) {
    // The limit getter asks for the same register four times; within one poll those requests cost
    // one hardware access.
    const HaldenStatus status = telemetry::SharedReadMSR(telemetry::Hardware(), kMsrCpu, msr, high, low);
    if (status != kSuccess) DDR_TRACE(telemetry::kTraceError, "\n Read MSR failed ");
    return status;
}

// One half of the MSR limit: half 1 is the low dword, half 2 the high one.
HaldenStatus GetDDRShortDuration(int half, std::uint32_t* fraction, std::uint32_t* exponent,
                                 std::uint32_t* power) {
    std::uint32_t high = 0, low = 0;
    const HaldenStatus status = ReadSharedMsr(State().registers.DRAM_RAPL_LIMIT_MSR, &high, &low);
    if (status != kSuccess) return status;
    // A half other than 1 or 2 decodes as a zero word rather than failing.
    const std::uint32_t word = half == 1 ? low : half == 2 ? high : 0;
    // The two window fields are written only as a pair. Callers pass null for the part they don't
    // want, and a failed read has returned before any output is touched.
    if (fraction != nullptr && exponent != nullptr) {
        *fraction = (word >> 22) & 3;
        *exponent = (word >> 17) & 0x1F;
    }
    if (power != nullptr) *power = word & 0x7FFF;
    return kSuccess;
}

// The caller must already hold the library's lock, as the body of a Run does. Both the public
// getter and the energy reading come through here, and both depend on the stored PL1 window.
HaldenStatus GetDDRRaplLimitsMmioLocked(DDRRAPLLimits* limits) {
    LibraryState& state = State();
    std::uint32_t word = 0;
    HaldenStatus status = ReadSharedMch32(state.registers.DRAM_RAPL_LIMIT, &word);
    if (status != kSuccess) return status;
    limits->power1 = (word & 0x7FFF) * kMchPowerUnit;
    limits->window1 = MchWindow(word);
    // Kept for the energy average. It is stored before the second read, so a failure there still
    // leaves the PL1 window up to date, with the first limit filled in and the second not.
    state.pl1TimeWindow = limits->window1;
    // The second limit has the same layout in the next dword.
    status = ReadSharedMch32(state.registers.DRAM_RAPL_LIMIT + 4, &word);
    if (status != kSuccess) return status;
    limits->power2 = (word & 0x7FFF) * kMchPowerUnit;
    limits->window2 = MchWindow(word);
    return kSuccess;
}

// Byte `byte` of a register word, in 1/8 W.
HaldenStatus ReadPowerByte(std::uint32_t offset, unsigned byte, double* watts) {
    // The caller must have checked that byte is below 4, since a shift by 32 is undefined. Byte 2
    // of 0x10203040 is 0x20, 32 counts, which is 4 W.
    std::uint32_t word = 0;
    const HaldenStatus status = ReadSharedMch32(offset, &word);
    if (status != kSuccess) return status;
    *watts = ((word >> (byte * 8u)) & 0xFF) * kMchPowerUnit;
    return kSuccess;
}

}  // namespace

HaldenStatus GetDDRRaplLimitsMmio(std::int32_t, DDRRAPLLimits* limits) {
    return Run(limits, [&]() { return GetDDRRaplLimitsMmioLocked(limits); });
}

// The same limits from the MSR, scaled by the units the processor reports. This path does not
// touch the stored PL1 window, so the energy average follows the memory-mapped limit only.
HaldenStatus GetDDRRaplLimitsMsr(std::int32_t, DDRRAPLLimits* limits) {
    return Run(limits, [&]() -> HaldenStatus {
        std::uint32_t high = 0, low = 0;
        HaldenStatus status = ReadSharedMsr(State().registers.MSR_POWER_SKU_UNIT, &high, &low);
        if (status != kSuccess) {
            DDR_TRACE(telemetry::kTraceError, "\n Get package power sku units failed ");
            return status;
        }
        // Both units are negative powers of two. A low dword of 0x000A0003 gives 2^-3 = 1/8 W and
        // 2^-10 = 1/1024 s.
        const double powerUnit = std::ldexp(1.0, -static_cast<int>(low & 0xF));
        const double timeUnit = std::ldexp(1.0, -static_cast<int>((low >> 16) & 0xF));
        // The formula of MchWindow, with the time unit just read in place of the fixed one.
        auto window = [&](std::uint32_t fraction, std::uint32_t exponent) {
            return (1.0 + fraction * 0.25) * std::ldexp(1.0, static_cast<int>(exponent)) * timeUnit;
        };
        std::uint32_t fraction = 0, exponent = 0, power = 0;
        // Each value goes into the output as soon as it is read, so a failure further down leaves
        // the earlier fields already changed.
        if ((status = GetDDRShortDuration(1, &fraction, &exponent, nullptr)) != kSuccess) {
            DDR_TRACE(telemetry::kTraceError, "\n Get DDR Short duration time - 0 failed ");
            return status;
        }
        limits->window1 = window(fraction, exponent);
        if ((status = GetDDRShortDuration(2, &fraction, &exponent, nullptr)) != kSuccess) {
            DDR_TRACE(telemetry::kTraceError, "\n Get DDR Short duration time - 1 failed ");
            return status;
        }
        limits->window2 = window(fraction, exponent);
        if ((status = GetDDRShortDuration(1, nullptr, nullptr, &power)) != kSuccess) {
            DDR_TRACE(telemetry::kTraceError, "\n Get DDR Short duration power limit - 0 failed ");
            return status;
        }
        limits->power1 = power * powerUnit;
        if ((status = GetDDRShortDuration(2, nullptr, nullptr, &power)) != kSuccess) {
            DDR_TRACE(telemetry::kTraceError, "\n Get DDR Short duration power limit - 1 failed ");
            return status;
        }
        limits->power2 = power * powerUnit;
        return kSuccess;
    });
}

HaldenStatus GetDDRPowerBudgetMmio(std::int32_t, std::uint8_t channel, std::uint8_t dimm, std::uint8_t byte,
                                   double* budget) {
    return Run(budget, [&]() -> HaldenStatus {
        // Checked before any access: the indices form the register offset, and the byte becomes a
        // shift count.
        if (channel >= kChannels || dimm >= kDimmsPerChannel || byte >= 4) return kInvalidArgument;
        // Each channel takes 8 bytes and each DIMM 4 of them, so channel 1, DIMM 1 lies 12 bytes
        // in.
        return ReadPowerByte(State().registers.DDR_WARM_BUDGET + channel * 8u + dimm * 4u, byte, budget);
    });
}

HaldenStatus GetDDRminPowerBudgetMmmio(std::int32_t, std::uint8_t channel, double* budget) {
    return Run(budget, [&]() -> HaldenStatus {
        if (channel >= kChannels) return kInvalidArgument;
        // One register serves the four channels with a byte each, so the channel doubles as the
        // byte index: channel 3 is the top byte.
        return ReadPowerByte(State().registers.RAPL_CHANNEL_POWER_FLOOR, channel, budget);
    });
}

HaldenStatus GetDdrPowerThreshold(std::int32_t, std::uint8_t channel, std::uint8_t dimm, std::uint8_t byte,
                                  double* threshold) {
    return Run(threshold, [&]() -> HaldenStatus {
        if (channel >= kChannels || dimm >= kDimmsPerChannel || byte >= 4) return kInvalidArgument;
        // A dword per DIMM, two per channel: channel 1, DIMM 1 is index 3, 12 bytes in, the same
        // spacing as the budgets.
        return ReadPowerByte(State().registers.DDR_WARM_THRESHOLD + (dimm + 2u * channel) * 4u, byte,
                             threshold);
    });
}

// Hands out the raw low dword, unlike the two throttle times below, which are deltas. The caller
// has to compare readings itself.
HaldenStatus GetDDRThrottleCounterMsr(std::int32_t, std::uint32_t* count) {
    return Run(count, [&]() -> HaldenStatus {
        std::uint32_t high = 0, low = 0;
        const HaldenStatus status = ReadMsr(State().registers.DDR_RAPL_PERF_STATUS_MSR, &high, &low);
        if (status != kSuccess) return status;
        *count = low;
        return kSuccess;
    });
}

// The counters are 16 bits (durations) and 32 bits (RAPL throttle time) wide: deltas are taken
// in counts, modulo the width, so a wrap between two samples costs nothing.
HaldenStatus GetDDRThrottleDurationMmmio(std::int32_t, std::uint8_t channel, std::uint8_t dimm,
                                         double* duration) {
    return Run(duration, [&]() -> HaldenStatus {
        if (channel >= kChannels || dimm >= kDimmsPerChannel) return kInvalidArgument;
        LibraryState& state = State();
        std::uint32_t word = 0;
        // One word per channel carries both DIMMs, the first in the low 16 bits and the second in
        // the high 16. It is read afresh for each DIMM even within a poll.
        const HaldenStatus status = ReadMch32(state.registers.DDR_THROTTLE_DURATION + channel * 8u, &word);
        if (status != kSuccess) return status;
        const auto current = static_cast<std::uint16_t>(word >> (dimm * 16u));
        const unsigned index = dimm + 2u * channel;
        // Each DIMM has its own slot. Its first sample is compared with itself, so it reports 0
        // and only sets the baseline.
        const std::uint16_t previous = state.haveDuration[index] ? state.previousDuration[index] : current;
        state.haveDuration[index] = true;
        // Reached only after a successful read, so a failed one leaves the old baseline and its
        // time falls into the next delta. The subtraction below is done in int and has to be cut
        // back to 16 bits: 0x0400 after 0xFC00 gives 0x0800, 2048 counts or 2 s.
        state.previousDuration[index] = current;
        *duration = static_cast<std::uint16_t>(current - previous) * kMchTimeUnit;
        return kSuccess;
    });
}

HaldenStatus GetRaplPerfStatus(std::int32_t, double* time) {
    return Run(time, [&]() -> HaldenStatus {
        LibraryState& state = State();
        std::uint32_t current = 0;
        const HaldenStatus status = ReadMch32(state.registers.DDR_RAPL_PERF_STATUS, &current);
        if (status != kSuccess) return status;
        // As with the durations, the first call reports 0. Later, 0x00000400 after 0xFFFFFC00 is
        // 0x800 counts, 2 s.
        const std::uint32_t previous = state.haveRaplPerfStatus ? state.previousRaplPerfStatus : current;
        state.haveRaplPerfStatus = true;
        state.previousRaplPerfStatus = current;
        *time = static_cast<std::uint32_t>(current - previous) * kMchTimeUnit;
        return kSuccess;
    });
}

// The first sample after initialisation only records the baseline (power 0); each later one
// turns the counter delta, modulo the counter's 32 bits, into watts over the elapsed time.
HaldenStatus GetDdrEnergyStatus(std::int32_t, DdrEnergyReading* reading) {
    return Run(reading, [&]() -> HaldenStatus {
        LibraryState& state = State();
        // Cleared first, so a failed clock or counter read leaves zeros rather than the caller's
        // previous reading.
        reading->power = 0.0;
        reading->energy = 0.0;
        reading->ewma = 0.0;
        const auto readTime = [](std::uint64_t* ms) {
            const HaldenStatus timeStatus = telemetry::Hardware().GetCurrentTimeInMilliSec(ms);
            if (timeStatus != kSuccess)
                DDR_TRACE(telemetry::kTraceError, "\n OS Interface - Get Current System Time failed ");
            return timeStatus;
        };
        // The counter and the time it was read at, as one moment however long the host holds the
        // thread up between the two accesses.
        std::uint32_t counter = 0;
        double now = 0.0;
        const HaldenStatus status = osReadAtOneMoment(
            readTime,
            [&](std::uint32_t* value) { return ReadMch32(state.registers.DDR_ENERGY_STATUS, value); },
            &counter, &now);
        if (status != kSuccess) return status;
        // Stays 0 for the baseline and when the clock has not moved on, which gives the sample no
        // weight in the average below.
        double dt = 0.0;
        if (!state.haveEnergySample) {
            reading->energy = counter * kEnergyUnit;
            state.haveEnergySample = true;
            state.lastEnergyTime = now;
            state.lastEnergyCounter = counter;
        } else if (now > state.lastEnergyTime) {
            // When no time has passed this branch is skipped: the power stays 0 and the old
            // baseline is kept, so counts gathered meanwhile go to the next sample.
            dt = now - state.lastEnergyTime;
            reading->energy = counter * kEnergyUnit;
            // Unsigned subtraction carries across the wrap: 0x00001000 after 0xFFFFF000 is 8192
            // counts, 0.5 J.
            const std::uint32_t delta = counter - state.lastEnergyCounter;
            // The factor 1000 is there because dt is in milliseconds: 0.5 J over 500 ms is 1 W.
            reading->power = delta * kEnergyUnit * 1000.0 / dt;
            state.lastEnergyTime = now;
            state.lastEnergyCounter = counter;
        }
        // The first power above zero seeds the average. Started from 0, it would take many samples
        // to climb to the real level.
        if (!(state.ewma > 0.0)) state.ewma = reading->power;
        // Read once, when no window is known. A later change of the register is picked up only
        // through GetDDRRaplLimitsMmio; if this read fails the window stays 0 and the next sample
        // tries again.
        if (state.pl1TimeWindow == 0.0) {
            DDRRAPLLimits scratch{};
            GetDDRRaplLimitsMmioLocked(&scratch);
        }
        const double window = state.pl1TimeWindow;
        // A window of exactly 1 s is refused too. The power and energy already worked out still
        // reach the caller.
        if (!(window > 1.0)) {
            DDR_TRACE(telemetry::kTraceError, "\n PL1 time is invalid ");
            DDR_TRACE(telemetry::kTraceExit, "\n returning status : 0x%x", kFailure);
            // No window to average over: no average, and the next window starts afresh rather
            // than from one taken before it.
            state.ewma = 0.0;
            reading->ewma = 0.0;
            return kSuccess;
        }
        // A sample older than the window replaces the average rather than overshooting it.
        const double weight = std::min(1.0, dt / (window * 1000.0));
        // With a 28 s window, a sample 1400 ms long weighs 0.05, so an average of 1 W moves to 1.1
        // W on a 3 W reading.
        state.ewma += (reading->power - state.ewma) * weight;
        reading->ewma = state.ewma;
        return kSuccess;
    });
}
