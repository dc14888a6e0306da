// Register decoding of the older chipset generation (at the thermal bar) and the newer
// generation's throttle and temperature range reads (at the power-management base).
#include "telemetry/pchthermal/PCHThermalInternal.h"

namespace pchthermal {
namespace {

using telemetry::kFailure;
using telemetry::kNullPointer;
using telemetry::kSuccess;

constexpr std::uint32_t kMinTemperature = 0x1500;
constexpr std::uint32_t kMaxTemperature = 0x1504;

// A chipset without a thermal bar has nothing there to read.
HaldenStatus ReadThermalBar(std::uint32_t offset, void* value, std::uint32_t size) {
    if (State().thermalBar == 0) return kFailure;
    const HaldenStatus status = telemetry::Hardware().ReadMMIOStored(State().thermalBar, offset, value, size);
    if (status != kSuccess) PCH_TRACE(telemetry::kTraceError, "\n ReadMMIOStored failed ");
    return status;
}

// Half degrees with a 50 degree offset, rounded to the nearest degree (0 for an empty field).
std::int32_t RoundedHalfDegrees(std::uint32_t field) {
    // The cast cuts off the fraction, so adding 0.5 first makes it round: 301 is 100.5 degrees and
    // gives 101, 300 gives 100.
    return field == 0 ? 0 : static_cast<std::int32_t>(field * 0.5 + 0.5 - 50.0);
}

// The trip registers are read as 16 bits, of which the low nine are the temperature. When the read
// itself fails, *temperature is not written.
HaldenStatus ReadTrip(std::uint32_t offset, bool rounded, std::int32_t* temperature) {
    std::uint16_t word = 0;
    const HaldenStatus status = ReadThermalBar(offset, &word, sizeof(word));
    if (status != kSuccess) {
        PCH_TRACE(telemetry::kTraceError, "\n ReadMMIOStored - failed ");
        return status;
    }
    const std::uint32_t v = word & 0x1FFu;
    // An empty field would otherwise decode to about -50 degrees, so it is reported as a failure
    // with 0 in the output.
    if (v == 0) {
        *temperature = 0;
        return kFailure;
    }
    *temperature = static_cast<std::int32_t>(v * 0.5 + (rounded ? 0.5 : 0.0) - 50.0);
    return kSuccess;
}

HaldenStatus ReadPwrm32(std::uint32_t offset, std::uint32_t* value) {
    const HaldenStatus status =
        telemetry::Hardware().ReadMMIOStored(State().pwrmBase, offset, value, sizeof(*value));
    if (status != kSuccess) PCH_TRACE(telemetry::kTraceError, "\n ReadMMIOStored failed ");
    return status;
}

// Bits 8:0 as a 9-bit two's-complement number of degrees.
HaldenStatus ReadSignedDegrees(std::uint32_t offset, std::int32_t* temperature) {
    if (temperature == nullptr) return kNullPointer;
    // The two public callers do not go through RunFacade, so the lock is taken here. The
    // initialised flag is not checked either: before InitPCHThermalLib the read goes to
    // kDefaultPwrmBase.
    std::lock_guard<std::recursive_mutex> guard(StateLock());
    std::uint32_t word = 0;
    const HaldenStatus status = ReadPwrm32(offset, &word);
    if (status != kSuccess) return status;
    // Bit 8 is the sign: 0x1FB is 507, and 507 - 512 gives -5 degrees.
    const std::int32_t v = static_cast<std::int32_t>(word & 0x1FF);
    *temperature = (v & 0x100) != 0 ? v - 512 : v;
    return kSuccess;
}

}  // namespace

HaldenStatus GetDtsYRP(std::int32_t* temperature) {
    std::uint32_t word = 0;
    const HaldenStatus status = ReadThermalBar(State().registers.DTS_TEMPERATURE, &word, sizeof(word));
    if (status != kSuccess) return status;
    const std::uint32_t v = word & 0x1FF;
    // An empty field becomes -1, which the 0.5 and the cast below turn into 0, so here it is a
    // success, unlike in ReadTrip. A field of 181 is 40.5 degrees and gives 41.
    const float t = v == 0 ? -1.0f : static_cast<float>(v) * 0.5f - 50.0f;
    *temperature = static_cast<std::int32_t>(t + 0.5f);
    return kSuccess;
}

HaldenStatus GetHotTripTempYRP(std::int32_t* temperature) {
    // The two trip points differ in rounding: a field of 301 gives 101 here, but 100 for the
    // catastrophic trip, where the half degree is dropped.
    return ReadTrip(State().registers.HOT_TRIP_TEMPERATURE, true, temperature);
}

HaldenStatus GetCatTripTempYRP(std::int32_t* temperature) {
    return ReadTrip(State().registers.CAT_TRIP_TEMPERATURE, false, temperature);
}

HaldenStatus GetThrottleTempYRP(ThrottleLevels* levels) {
    if (levels == nullptr) {
        PCH_TRACE(telemetry::kTraceError, "\n invalid input params");
        return kNullPointer;
    }
    std::uint32_t word = 0;
    const HaldenStatus status = ReadThermalBar(State().registers.THERMAL_THROTTLING, &word, sizeof(word));
    if (status != kSuccess) return status;
    // Three 9-bit fields start at bits 0, 10 and 20, with the enable flag at bit 29. Fields of
    // 280, 300 and 320 give 90, 100 and 110 degrees.
    levels->T0L = RoundedHalfDegrees(word & 0x1FF);
    levels->T1L = RoundedHalfDegrees((word >> 10) & 0x1FF);
    levels->T2L = RoundedHalfDegrees((word >> 20) & 0x1FF);
    levels->enable = static_cast<std::uint8_t>((word >> 29) & 1);
    return kSuccess;
}

HaldenStatus GetThrottleTempMRP(ThrottleLevels* levels) {
    if (levels == nullptr) return kNullPointer;
    std::uint32_t word = 0;
    const HaldenStatus status = ReadPwrm32(State().registers.THERMAL_THROTTLING, &word);
    if (status != kSuccess) return status;
    // The same layout as the older register, but the fields are whole degrees without an offset:
    // 100 means 100 here, where GetThrottleTempYRP would make it 0.
    levels->T0L = static_cast<std::int32_t>(word & 0x1FF);
    levels->T1L = static_cast<std::int32_t>((word >> 10) & 0x1FF);
    levels->T2L = static_cast<std::int32_t>((word >> 20) & 0x1FF);
    levels->enable = static_cast<std::uint8_t>((word >> 29) & 1);
    return kSuccess;
}

// The layout is the same for both generations, so a change to the HLN decoding changes this one
// too.
HaldenStatus GetCrossThrottleInfoYRP(std::uint64_t base, CrossThrottleInfo* info) {
    return GetCrossThrottleInfoHLN(base, info);
}

}  // namespace pchthermal

HaldenStatus GetPCHMinTempMRP(std::int32_t* temperature) {
    return pchthermal::ReadSignedDegrees(pchthermal::kMinTemperature, temperature);
}

HaldenStatus GetPCHMaxTempMRP(std::int32_t* temperature) {
    return pchthermal::ReadSignedDegrees(pchthermal::kMaxTemperature, temperature);
}
