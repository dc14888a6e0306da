/*
 * Turns one package's memory registers and counters into presence flags, temperatures, DRAM watts
 * and MB/s. Geometry and register reads come from the MEM model, while rates and sample times live
 * in the MEMExtSamples that the caller passes back on each poll. An update first asks Due whether
 * the interval has passed, then reads, and for counters hands value and time to a track function
 * that compares them with the previous reading, so a rate needs two due calls on the same samples.
 * Slot temperatures are instead written into the model, where HottestSlotTemperature finds them.
 */
#include "readers/memory/MEMStatistics.h"

#include <algorithm>
#include <chrono>

#include "hardware/CPU.h"
#include "readers/memory/MEM.h"
#include "readers/memory/MEMControllerInfo.h"
#include "sdk/os/OsTimedRead.h"

namespace vorn {

namespace {

// A counter read through the driver takes well under 2 ms; a wider bracket had the host hold the
// reader up, and is tried again for up to a quarter of a second.
constexpr OsBracket kCounterBracketUs{2000, 250'000};

}  // namespace

// The steady clock does not follow wall-clock changes, but its starting point is unspecified, so
// its values serve only for differences.
MonotonicClockUs steadyClockUs() {
    return [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    };
}

// An empty clock passed explicitly is replaced too, because calling an empty std::function throws
// and GetTimestampUs calls clock_ unchecked.
MEMStatistics::MEMStatistics(CPU* cpu, MEM* memModel, MEMControllerInfo* controllerInfo, PlexaAccess* access,
                             Topology* topology, MonotonicClockUs clock)
    : access_(access),
      cpu_(cpu),
      memModel_(memModel),
      controllerInfo_(controllerInfo),
      topology_(topology),
      clock_(clock ? std::move(clock) : steadyClockUs()) {}

std::uint64_t MEMStatistics::GetTimestampUs() const {
    // 0 marks a track that was never read, so the clock's first microsecond counts as 1.
    return std::max<std::uint64_t>(clock_(), 1);
}

void MEMStatistics::InitChannelCounters() {
    if (memModel_ == nullptr || cpu_ == nullptr) return;
    const std::uint32_t family = memFamily(cpu_->getSignature());
    // On any other family nothing is programmed.
    if (family != 0x50650 && family != 0x606A0 && family != 0x606C0 && family != 0x806F0) return;
    for (std::int32_t c = 0; c < memModel_->GetControllerCount(); ++c)
        for (std::int32_t h = 0; h < memModel_->GetChannelCount(); ++h)
            memModel_->ProgramChannelCounters(c, h);
}

// This and the other geometry getters dereference the model, so they need a non-null memModel_.
std::int32_t MEMStatistics::GetControllerCount() const {
    return memModel_->GetControllerCount();
}
std::int32_t MEMStatistics::GetChannelCount() const {
    return memModel_->GetChannelCount();
}
std::int32_t MEMStatistics::GetSlotsPerChannel() const {
    return memModel_->GetSlotCount();
}
std::int32_t MEMStatistics::GetDimmCount() const {
    return memModel_->GetDimmCount();
}
std::int32_t MEMStatistics::GetThermalGroupCount() const {
    return memModel_->GetThermalGroupCount();
}

bool MEMStatistics::IsControllerPresent(std::int32_t controller) const {
    const auto& controllers = memModel_->GetControllers();
    if (controller < 0 || static_cast<std::size_t>(controller) >= controllers.size()) return false;
    return controllers[controller].populated;
}

// The answer rests on the channel's own flag; the controller's populated flag is not consulted.
bool MEMStatistics::IsChannelPresent(std::int32_t controller, std::int32_t channel) const {
    if (controller < 0 || controller >= GetControllerCount()) return false;
    const auto& channels = memModel_->GetControllers()[controller].channels;
    if (channel < 0 || static_cast<std::size_t>(channel) >= channels.size()) return false;
    return channels[channel].populated;
}

bool MEMStatistics::IsSlotPopulated(std::int32_t controller, std::int32_t channel, std::int32_t slot) const {
    if (controller < 0 || controller >= GetControllerCount()) return false;
    const auto& channels = memModel_->GetControllers()[controller].channels;
    if (channel < 0 || static_cast<std::size_t>(channel) >= channels.size()) return false;
    const auto& slots = channels[channel].slots;
    if (slot < 0 || static_cast<std::size_t>(slot) >= slots.size()) return false;
    return slots[slot].populated;
}

// A channel counts once if at least one of its slots is populated, however many are; the channel's
// own populated flag plays no part.
std::uint32_t MEMStatistics::GetActiveChannelCount() const {
    std::uint32_t active = 0;
    for (const auto& controller : memModel_->GetControllers()) {
        if (!controller.populated) continue;
        for (const auto& channel : controller.channels)
            if (std::any_of(channel.slots.begin(), channel.slots.end(),
                            [](const auto& s) { return s.populated; }))
                ++active;
    }
    return active;
}

// Types 0, 1 and 2 select bits 26, 27 and 28 of the slot's temperature register. A larger type
// gives 0 without a register read.
std::uint32_t MEMStatistics::GetDimmStatusBit(std::uint32_t type, std::int32_t controller,
                                              std::int32_t channel, std::int32_t slot) const {
    if (type > 2) return 0;
    return (memModel_->ReadDimmTemperatureRegister(controller, channel, slot) >> (26 + type)) & 1;
}

// An absent platform id counts as 0, so it never matches 7.
bool MEMStatistics::IsDelletEPPlatform7() const {
    return cpu_ != nullptr && memFamily(cpu_->getSignature()) == 0x306E0 &&
           cpu_->getPlatformId().value_or(0) == 7;
}

// Claims the interval as well as testing it: a true result has already moved sampledUs to nowUs. A
// caller whose read then fails still waits 50 ms before its next try. With a last sample at
// 1,000,000, a call at 1,049,999 is refused and one at 1,050,000 accepted. A sampledUs of 0 is due
// at once.
bool MEMStatistics::Due(std::uint64_t& sampledUs, std::uint64_t nowUs) const {
    if (sampledUs != 0 && nowUs - sampledUs < kMinimumIntervalUs) return false;
    sampledUs = nowUs;
    return true;
}

void MEMStatistics::UpdateDramPower(MEMExtSamples& samples) {
    if (!memModel_->IsDramEnergySupported()) return;
    const std::uint64_t now = GetTimestampUs();
    if (!Due(samples.powerSampledUs, now)) return;
    // The time stamp read with the counter times it; without one, this statistics' clock as of the
    // counter's own read, read on both sides of it. Times of the two kinds do not compare: a change
    // of kind measures from this reading on.
    const double hz = cpu_ != nullptr ? cpu_->getTimeStampHz() : 0;
    MEM::DramEnergyReading reading;
    // Without a known time stamp frequency a stamp could not be turned into microseconds, so this
    // read is skipped and the bracketed one below is used.
    if (hz > 0) reading = memModel_->ReadDramEnergyTogether();
    double at = 0.0;
    if (!reading.stamp) {
        const HaldenStatus read = osReadAtOneMoment(
            [this](std::uint64_t* us) {
                *us = GetTimestampUs();
                return HaldenStatus{HALDEN_SUCCESS};
            },
            [this](MEM::DramEnergyReading* fresh) {
                *fresh = memModel_->ReadDramEnergyTogether();
                return fresh->counter ? HaldenStatus{HALDEN_SUCCESS} : HaldenStatus{HALDEN_FAILURE};
            },
            &reading, &at, kCounterBracketUs);
        if (read != HALDEN_SUCCESS) return;
    }
    // A failed read is no reading: the previous power stays.
    if (!reading.counter) return;
    // The bracketed read may also bring back a stamp, which counts only if the frequency is known;
    // otherwise `at` is the time.
    const bool stamped = reading.stamp && hz > 0;
    CounterTrack& track = samples.energyTrack;
    if (track.stamped != stamped) {
        track = CounterTrack{};
        track.stamped = stamped;
    }
    // Stamp ticks become microseconds: 5,000,000,000 ticks at 2.5 GHz give 2,000,000. The product
    // is taken in floating point because in 64-bit integers it would overflow after about two
    // hours at that frequency. Both branches are held to at least 1, since a time of 0 would mark
    // the track as unread.
    const std::uint64_t time =
        stamped ? std::max<std::uint64_t>(
                      static_cast<std::uint64_t>(static_cast<long double>(*reading.stamp) * 1e6L / hz), 1)
                : std::max<std::uint64_t>(static_cast<std::uint64_t>(at), 1);
    UpdateEnergyTrack(track, *reading.counter, time);
}

// Power is the counter step divided by the seconds between readings and by the counts per joule.
// With 16,384 counts per joule, a step of 32,768 in 100,000 us is 2 J in 0.1 s, or 20 W.
void MEMStatistics::UpdateEnergyTrack(CounterTrack& track, std::uint32_t raw, std::uint64_t nowUs) const {
    if (track.currentTime == 0) {
        // The first reading has nothing to compare with.
        track.currentTime = nowUs;
        track.currentRaw = raw;
        return;
    }
    // This also protects the arithmetic below: equal times would divide by zero, and an earlier
    // time would wrap the unsigned difference.
    if (nowUs <= track.currentTime) return;  // no time passed: the previous power stays
    const double saved = track.rate;
    track.previousTime = track.currentTime;
    track.previousRaw = track.currentRaw;
    track.currentTime = nowUs;
    track.currentRaw = raw;
    // The counter is 32 bits wide: a wrap between two readings is an ordinary step.
    const std::uint32_t delta = raw - static_cast<std::uint32_t>(track.previousRaw);
    const double seconds = static_cast<double>(track.currentTime - track.previousTime) / 1e6;
    // With no usable unit, one count is taken as one joule.
    const double units = cpu_ != nullptr && cpu_->getDramEnergyUnits() > 0 ? cpu_->getDramEnergyUnits() : 1.0;
    track.rate = static_cast<double>(delta) / seconds / units;
    track.delta = delta;
    // Only the rate is restored after an implausible step. The track has already moved to the new
    // reading, so the next interval starts there and one bad value does not spoil later ones.
    if (track.rate > kMaximumPowerW || track.rate < 0) {
        track.rate = saved;
    } else {
        track.measured = true;
    }
}

// A step of 1,000,000 transfers in 100,000 us is 64,000,000 bytes, so 640 MB/s. There is no
// plausibility limit here; UpdateBandwidth applies it before using the rate.
void MEMStatistics::UpdateBandwidthTrack(CounterTrack& track, std::uint64_t raw, std::uint64_t nowUs) {
    if (track.currentTime == 0) {
        track.currentTime = nowUs;
        track.currentRaw = raw;
        return;
    }
    if (nowUs <= track.currentTime) return;
    track.previousTime = track.currentTime;
    track.previousRaw = track.currentRaw;
    track.currentTime = nowUs;
    track.currentRaw = raw;
    const std::uint64_t delta = raw - track.previousRaw;  // modulo 2^64
    const auto elapsedUs = static_cast<double>(track.currentTime - track.previousTime);
    // Each count is one 64-byte transfer: bytes per microsecond are MB/s.
    track.rate = delta == 0 ? 0.0 : static_cast<double>(delta) * 64.0 / elapsedUs;
    track.delta = static_cast<double>(delta);
}

std::int32_t MEMStatistics::UpdateDimmTemperatures(MEMExtSamples& samples) {
    if (!memModel_->IsDimmAccessSupported()) return 0;
    const std::int32_t count = GetControllerCount();
    // When called too soon, the count is still returned and the earlier averages and slot
    // temperatures stand.
    if (!Due(samples.temperatureSampledUs, GetTimestampUs())) return count;
    auto& controllers = memModel_->GetControllers();
    for (std::int32_t c = 0; c < count && static_cast<std::size_t>(c) < samples.controllerTemperatures.size();
         ++c) {
        auto& average = samples.controllerTemperatures[c];
        // Cleared before the presence check, so an unpopulated controller reports 0 and not an old
        // average.
        average = 0;
        if (!controllers[c].populated) continue;
        std::uint32_t n = 0;
        for (std::int32_t h = 0; h < GetChannelCount(); ++h)
            for (std::int32_t s = 0; s < GetSlotsPerChannel(); ++s) {
                auto& slot = controllers[c].channels[h].slots[s];
                if (!slot.populated) continue;
                const std::uint32_t t = memModel_->ReadDimmTemperature(c, h, s);
                // Stored in the model, not in the samples, for HottestSlotTemperature to read
                // later without touching a register.
                slot.temperature = static_cast<std::int32_t>(t);
                average += t;
                ++n;
            }
        // Avoids dividing by zero when no slot is populated. The division is integral and
        // truncates: 40, 41 and 41 average to 40.
        if (n == 0) n = 1;
        average /= n;
    }
    return count;
}

// Reads no registers, so the result is as old as the last temperature pass. The search starts from
// 0, so a negative temperature is never returned.
std::int32_t MEMStatistics::HottestSlotTemperature() const {
    std::int32_t hottest = 0;
    for (const auto& controller : memModel_->GetControllers()) {
        if (!controller.populated) continue;
        for (const auto& channel : controller.channels) {
            if (!channel.populated) continue;
            for (const auto& slot : channel.slots)
                if (slot.populated) hottest = std::max(hottest, slot.temperature);
        }
    }
    return hottest;
}

void MEMStatistics::UpdateBandwidth(MEMExtSamples& samples) {
    const std::uint64_t now = GetTimestampUs();
    if (!Due(samples.bandwidthSampledUs, now)) return;
    const std::int32_t channels = GetChannelCount();
    // Resizing to an unchanged size keeps the records, and with them the previous readings that
    // the next rates are measured from.
    samples.channelRecords.resize(static_cast<std::size_t>(std::max(0, GetControllerCount() * channels)));
    // Totals are cleared only once a sample is due, so a call that comes too soon leaves the last
    // totals readable.
    samples.readTotal = samples.writeTotal = samples.ddrtReadTotal = samples.ddrtWriteTotal = 0;
    for (std::int32_t c = 0; c < GetControllerCount(); ++c) {
        if (!IsControllerPresent(c)) continue;
        for (std::int32_t h = 0; h < channels; ++h) {
            // With 2 channels per controller, controller 2's channel 1 is record 5.
            auto& record = samples.channelRecords[static_cast<std::size_t>(c * channels + h)];
            CounterTrack* tracks[4] = {&record.readTrack, &record.writeTrack, &record.ddrtReadTrack,
                                       &record.ddrtWriteTrack};
            double* rates[4] = {&record.readRate, &record.writeRate, &record.ddrtReadRate,
                                &record.ddrtWriteRate};
            double* totals[4] = {&samples.readTotal, &samples.writeTotal, &samples.ddrtReadTotal,
                                 &samples.ddrtWriteTotal};
            // k is both the counter index passed to the model and the position in the three
            // arrays, so their order must agree: read, write, DDR-T read, DDR-T write. Totals add
            // the kept rate, so a channel whose new rate was rejected still contributes its
            // previous one.
            for (std::int32_t k = 0; k < 4; ++k) {
                // Each counter is timed by the clock as of its own read: the reads of a pass, or a
                // host that holds the reader up between them, take time the pass's start does not show.
                std::uint64_t raw = 0;
                double at = 0.0;
                osReadAtOneMoment(
                    [this](std::uint64_t* us) {
                        *us = GetTimestampUs();
                        return HaldenStatus{HALDEN_SUCCESS};
                    },
                    [&](std::uint64_t* value) {
                        *value = memModel_->ReadChannelCounter(c, h, k);
                        return HaldenStatus{HALDEN_SUCCESS};
                    },
                    &raw, &at, kCounterBracketUs);
                UpdateBandwidthTrack(*tracks[k], raw, static_cast<std::uint64_t>(at));
                // A counter that ran backwards or was reprogrammed gives an absurd rate: the
                // previous rate stays.
                if (tracks[k]->rate <= kMaximumBandwidthMBs) *rates[k] = tracks[k]->rate;
                *totals[k] += *rates[k];
            }
        }
    }
}

}  // namespace vorn
